#pragma once

// What the data kept on this computer without an account (the guest data)
// would become in an account: the vault payloads of everything that can be
// expressed as a synced record, and one issue for each record (or source)
// that cannot move, in the order met. Made by
// DesktopCloudRepositoryAdapter::snapshot (DesktopCloudRepositoryAdapter.h),
// read by the data preview. Nothing in it is ever shown or logged: its
// description names only the counts.

#include "cloud/vault/VaultPayload.h"

#include <QString>

#include <exception>
#include <optional>
#include <vector>

class QDebug;

namespace tw {

struct DesktopCloudMigrationIssue {
    // Where the record came from; the raw text is the case name.
    enum class Source {
        models, // the model profiles, or the single earlier configuration
        servers, // the server directory
        rdp, // the remote-desktop directory
        operations, // the assistant's conversation history
        legacy, // the earlier chat history
    };
    // Why the record does not become a payload, or what is held back; the
    // raw text is the case name.
    enum class Reason {
        // The value or file cannot be read as a list of records: no data
        // value, no JSON, wrong shape or version, too large, too many records.
        invalidContainer,
        // One record does not decode, or does not make a valid payload.
        invalidRecord,
        // A history file exists but cannot be read safely (a link, a second
        // hard link, not a regular file, another user's, over 32 MiB, or
        // refused by the system).
        unreadableSource,
        // Valid, but cannot move without knowing which kind of credential it
        // uses: every Proxmox server and every remote desktop.
        credentialMetadataRequired,
        // A conversation names a device of no known server (the reference is
        // dropped; the conversation moves).
        missingRelation,
        // The conversation is running a turn (it does not move).
        liveSession,
        // The conversation has evidence, which stays on this computer (the
        // conversation moves without it).
        localOnlyEvidence,
    };

    Source source = Source::models;
    // The zero-based position in the source's record list; none when the
    // issue concerns the source as a whole.
    std::optional<qsizetype> recordIndex;
    Reason reason = Reason::invalidRecord;

    friend bool operator==(const DesktopCloudMigrationIssue&, const DesktopCloudMigrationIssue&) = default;
};

QString rawValue(DesktopCloudMigrationIssue::Source source);
QString rawValue(DesktopCloudMigrationIssue::Reason reason);
// "servers[1]: credentialMetadataRequired", "operations: unreadableSource".
QDebug operator<<(QDebug debug, const DesktopCloudMigrationIssue& issue);

struct DesktopCloudGuestSnapshot {
    // Conversation, connection and model-profile payloads, in the order
    // produced: model profiles, servers, the assistant's conversations, the
    // earlier conversations.
    std::vector<VaultPayload> payloads;
    std::vector<DesktopCloudMigrationIssue> issues;
    // Evidence entries of the assistant's conversations that are not running
    // a turn; evidence never moves.
    qint64 excludedEvidenceCount = 0;

    // "DesktopCloudGuestSnapshot(<redacted>, records: 3, issues: 1)": never
    // any content.
    QString description() const;
};

QDebug operator<<(QDebug debug, const DesktopCloudGuestSnapshot& snapshot);

// Ends a whole snapshot (no partial result). Carries no user text: the data
// preview says what it means to the user.
class DesktopCloudMigrationError : public std::exception {
public:
    enum class Case {
        duplicateIdentity, // two payloads would have the same kind and identifier
        tooManyConversations, // more than 1,000 conversation payloads
    };

    explicit DesktopCloudMigrationError(Case value) : case_(value) {}
    Case value() const { return case_; }
    // The case name.
    const char* what() const noexcept override;
    friend bool operator==(const DesktopCloudMigrationError& a, const DesktopCloudMigrationError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

} // namespace tw
