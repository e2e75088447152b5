#pragma once

// A command executor that answers each script with the next scripted reply
// (an output or a failure) and keeps what it was asked to run; and a consent
// that answers with a fixed yes or no and counts the questions.

#include "foundation/Error.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxElevationConsent.h"
#include "ssh/NativeSSHClient.h"

#include <deque>
#include <exception>
#include <stdexcept>
#include <vector>

namespace tw::test {

struct ScriptRun {
    QString script;
    double timeout = 0;
    std::optional<QString> standardInput;
};

class ScriptedExecutor final : public LinuxCommandExecuting {
public:
    QCoro::Task<QString> run(QString script, LinuxCommandConnection, double timeoutSeconds,
                             std::optional<QString> standardInput, std::stop_token stop) override
    {
        runs.push_back({script, timeoutSeconds, standardInput});
        if (replies.empty())
            throw std::runtime_error("unexpected script");
        Reply reply = replies.front();
        replies.pop_front();
        if (reply.stopBefore)
            reply.stopBefore->request_stop();
        if (stop.stop_requested())
            throw CancellationError();
        if (reply.failure)
            std::rethrow_exception(reply.failure);
        co_return reply.output;
    }

    void answer(QString output) { replies.push_back({std::move(output), nullptr, nullptr}); }
    // The remote command ran and failed with this text on standard error.
    void failWith(const QString& remoteText)
    {
        replies.push_back({{}, std::make_exception_ptr(NativeSSHClient::Error::commandFailed(remoteText)), nullptr});
    }
    void fail(std::exception_ptr failure) { replies.push_back({{}, std::move(failure), nullptr}); }
    // Requests a stop on `source` as the run starts, so the run is cancelled.
    void stopDuringRun(std::stop_source* source) { replies.push_back({{}, nullptr, source}); }

    struct Reply {
        QString output;
        std::exception_ptr failure;
        std::stop_source* stopBefore = nullptr;
    };
    std::deque<Reply> replies;
    std::vector<ScriptRun> runs;
};

class FixedConsent final : public LinuxElevationConsenting {
public:
    explicit FixedConsent(bool answer) : answer_(answer) {}
    QCoro::Task<bool> mayElevate(LinuxCommandConnection, QString) override
    {
        ++questions;
        co_return answer_;
    }
    int questions = 0;

private:
    bool answer_;
};

inline LinuxCommandConnection testConnection()
{
    LinuxCommandConnection connection;
    connection.endpoint = {QStringLiteral("host.example"), 22};
    connection.username = QStringLiteral("ops");
    connection.password = QStringLiteral("s3cret pass'word");
    connection.hostPublicKey = QStringLiteral("ssh-ed25519 AAAA");
    return connection;
}

} // namespace tw::test
