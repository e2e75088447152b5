#pragma once

// The answer to one tool call of the model: the call it answers, the device
// read result that answers it (a read, a device list page, an error result
// or an action outcome) and the selected device it is attributed to.

#include "ai/ops/model/AIOpsModelValues.h"
#include "ai/reads/AIDeviceReadResult.h"
#include "ai/scope/AIAssetID.h"

#include <QString>

#include <optional>
#include <vector>

namespace tw {

struct AIOpsToolResult {
    QString callID;
    AIDeviceReadResult result;
    // None for device lists.
    std::optional<AIAssetID> deviceID;

    // One tool message per result, in order: role tool, the result's JSON
    // (sorted keys, dates as Internet date-time text) as its text, the call's
    // id; nothing else of the result goes to the model. Throws the encoding
    // error of a result that cannot be written; the messages appended for
    // earlier results stay.
    static void appendModelMessages(const std::vector<AIOpsToolResult>& results, std::vector<AIWireMessage>& messages);
    // The tool message of a result already encoded (its encodedJSON()).
    static AIWireMessage modelMessage(const QString& callID, const QByteArray& encodedResult);

    friend bool operator==(const AIOpsToolResult&, const AIOpsToolResult&) = default;
};

} // namespace tw
