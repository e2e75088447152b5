/*
 * Turns finished tool results into tool messages for the model by encoding each one to JSON bytes
 * and wrapping them as text with the call id that ties the answer to its call.
 */
#include "ai/gateway/AIOpsToolResult.h"

#include "ai/llm/LLMTextHelpers.h"

namespace tw {

void AIOpsToolResult::appendModelMessages(const std::vector<AIOpsToolResult>& results,
                                          std::vector<AIWireMessage>& messages)
{
    for (const AIOpsToolResult& result : results)
        messages.push_back(modelMessage(result.callID, result.result.encodedJSON()));
}

AIWireMessage AIOpsToolResult::modelMessage(const QString& callID, const QByteArray& encodedResult)
{
    AIWireMessage message;
    message.role = AIWireMessage::Role::tool;
    message.text = decodeUTF8Repairing(encodedResult);
    message.callID = callID;
    return message;
}

} // namespace tw
