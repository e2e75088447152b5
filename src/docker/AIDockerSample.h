#pragma once

// The Docker side of the assistant's container sample: the parsed state
// line, the sample's errors, what one sampling brings back, and the
// redaction every sample text passes before it leaves this computer. The
// sample itself (its asset, fingerprint and text) is the assistant's
// (ai/reads/AIDockerLiveSample).

#include "foundation/Date.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tw {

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
    // Known secrets first (each non-empty one once, longest first), then
    // the program's one table of redaction rules (redactSecretValues in
    // foundation/SecretRedaction.h). Each hit becomes "[REDACTED]".
    static QString redacted(const QString& text, const QStringList& secrets);
};

// What the Docker store's sampling brings back: the parsed state and the
// cut logs, and the login password of the connection they were read over
// (the sample's redaction removes it from the logs).
struct DockerAISampleTaken {
    DockerAISampleOutput output;
    QString sshPassword;
};

} // namespace tw
