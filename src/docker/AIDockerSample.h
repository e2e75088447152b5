#pragma once

// The assistant's records of a Docker container sample, lent to the Docker
// area, which takes the sample: the asset reference that names the
// container, the parsed state line, the sample's errors and the finished
// sample with its text, and the redaction every sample text passes before
// it leaves this computer.

#include "foundation/Date.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace tw {

enum class AIAssetKind { dockerContainer };

struct AIAssetID {
    AIAssetKind kind = AIAssetKind::dockerContainer;
    QString stableID;
    friend bool operator==(const AIAssetID&, const AIAssetID&) = default;
};

struct AIAssetReference {
    AIAssetKind kind = AIAssetKind::dockerContainer;
    QString stableID;
    QString displayName;

    // None when the stable identifier (trimmed) is empty, longer than 256
    // characters or holds control characters, or the display name (trimmed)
    // is empty or holds control characters; the name is cut to 256 characters.
    static std::optional<AIAssetReference> make(AIAssetKind kind, const QString& stableID, const QString& displayName);
    AIAssetID assetID() const { return {kind, stableID}; }
    friend bool operator==(const AIAssetReference&, const AIAssetReference&) = default;
};

class DockerAISampleError : public Error {
public:
    enum class Case { targetUnavailable, targetChanged, invalidState, permissionDenied, timeout, readFailed };
    explicit DockerAISampleError(Case value) : case_(value) {}
    Case value() const { return case_; }
    QString userMessage() const override;
    friend bool operator==(const DockerAISampleError& a, const DockerAISampleError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

struct DockerAISampleOutput {
    struct State {
        // Docker's state word: running, exited, paused, restarting, created,
        // dead or unknown.
        QString status;
        qint64 exitCode = 0;
        QString startedAt;
        QString finishedAt;
        friend bool operator==(const State&, const State&) = default;
    };

    State state;
    QString logs;
    bool logsTruncated = false;

    // The state command's output: exactly four "|"-separated fields (at most
    // 64 characters each, no line break), a known state word, a whole
    // number, two ISO-8601 times. Anything else throws invalidState.
    static State parse(const QByteArray& standardOutput);
    // Known secrets first (each non-empty one, longest first), then every
    // credential-looking value: private-key blocks, bearer tokens and
    // Authorization values, URL user information, password=/secret=/token=
    // style pairs and JSON members of those names, provider keys. Each
    // becomes "[REDACTED]".
    static QString redacted(const QString& text, const QStringList& secrets);
};

struct AIDockerLiveSample {
    QUuid id;
    AIAssetID assetID;
    QUuid serverID;
    QString containerID;
    QString serverFingerprint;
    Date sampledAt;
    QString text;
    bool truncated = false;
};

// The hexadecimal SHA-256 of a server's identity fields joined with "|".
QString aiServerFingerprint(const QStringList& identityFields);

} // namespace tw
