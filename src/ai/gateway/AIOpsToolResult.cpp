#include "ai/gateway/AIOpsToolResult.h"

#include "ai/llm/LLMTextHelpers.h"

namespace tw {

void AIOpsToolResult::appendModelMessages(const std::vector<AIOpsToolResult>& results,
                                          std::vector<AIWireMessage>& messages)
{
    for (const AIOpsToolResult& result : results) {
        const QByteArray bytes = result.result.encodedJSON();
        AIWireMessage message;
        message.role = AIWireMessage::Role::tool;
        message.text = decodeUTF8Repairing(bytes);
        message.callID = result.callID;
        messages.push_back(std::move(message));
    }
}

} // namespace tw
