#pragma once

// One proposed remote action (AIActionProposal), the outcome of one run or
// re-check of it (AIActionReceipt), and the record the repository keeps of
// it (AIActionRecord): its proposal, current state and latest receipt.
//
// Stored form (the action store files), common to the three: one JSON object
// per value with exactly the keys below, optional members left out when
// absent and read as absent when missing or null, keys not listed ignored;
// UUIDs upper-case hyphenated, dates as seconds since 2001-01-01 00:00:00
// UTC; the target as the asset identity's own object; a read result
// (precheck, verification) as its object with its date as seconds since
// 2001 like every other date of the store. A wrong type, malformed UUID,
// unknown action or state name (letter case counts) or missing required key
// fails the whole read with a DecodingError.
//
// Equality compares every field: dates exactly, texts as Unicode text
// (canonically equivalent forms are equal), read results member by member,
// and an absent optional equals only an absent one (absent is not false).

#include "ai/actions/AIAction.h"
#include "ai/reads/AIDeviceReadResult.h"
#include "ai/scope/AIAssetID.h"
#include "foundation/Date.h"
#include "foundation/Json.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>

namespace tw {

// A proposal is built once, complete, by the tool gateway and never changed.
struct AIActionProposal {
    QUuid id;
    QUuid sessionID;
    QUuid turnID;
    QString scopeRevision;
    QString modelFingerprint;
    AIAssetID target;
    QUuid ownerServerID;
    QString targetName;
    QString ownerName;
    QString connectionFingerprint;
    AIAction action = AIAction::executeSSHCommand;
    QString reason;
    AIDeviceReadResult precheck;
    Date createdAt;
    Date expiresAt;
    // executeSSHCommand only: the exact command and the model's statement of
    // its effect.
    std::optional<QString> command;
    std::optional<QString> commandImpact;
    // True when the run's outcome answers the tool call that proposed it.
    std::optional<bool> returnsToToolCall;

    // The lower-case hexadecimal SHA-256 (64 characters) of the stored form
    // written compact with the members of every object sorted by name; the
    // digest of no bytes when the proposal cannot be encoded. Binds approvals
    // and execution tickets to this exact proposal, within one process.
    QString digest() const;

    friend bool operator==(const AIActionProposal& a, const AIActionProposal& b);
};

struct AIActionReceipt {
    QUuid proposalID;
    AIActionState state = AIActionState::outcomeUnknown; // one of the receipt states (isReceiptState)
    Date recordedAt;
    QString detail;
    std::optional<AIDeviceReadResult> verification;
    std::optional<qint64> exitCode;
    std::optional<QString> standardOutput;
    std::optional<QString> errorOutput;
    std::optional<bool> outputTruncated;

    friend bool operator==(const AIActionReceipt& a, const AIActionReceipt& b);
};

struct AIActionRecord {
    AIActionProposal proposal;
    AIActionState state = AIActionState::proposed;
    std::optional<AIActionReceipt> receipt;

    // The record's identity: its proposal's id.
    const QUuid& id() const { return proposal.id; }

    friend bool operator==(const AIActionRecord& a, const AIActionRecord& b);
};

namespace json {

// The stored form of a read result inside the action store: the members of
// AIDeviceReadResult::encodedJSON() with `sampledAt` as seconds since 2001
// (exact), so a stored proposal reads back equal to the one written.
struct AIActionStoredReadResultCodec {
    static AIDeviceReadResult decode(const Json& j, const std::string& path);
    static Json encode(const AIDeviceReadResult& result);
};

template <>
struct Codec<AIActionProposal> {
    static AIActionProposal decode(const Json& j, const std::string& path);
    static Json encode(const AIActionProposal& proposal);
};

template <>
struct Codec<AIActionReceipt> {
    static AIActionReceipt decode(const Json& j, const std::string& path);
    static Json encode(const AIActionReceipt& receipt);
};

template <>
struct Codec<AIActionRecord> {
    static AIActionRecord decode(const Json& j, const std::string& path);
    static Json encode(const AIActionRecord& record);
};

} // namespace json
} // namespace tw
