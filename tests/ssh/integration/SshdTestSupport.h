#pragma once

// Shared set-up of the SSH integration tests: the process's loopback sshd,
// pins that name its host key, and credentials of its login user.

#include "ssh/NativeSSHClient.h"
#include "ssh/SSHHostKeyPins.h"
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace tw::test {

// Skips the test when the server cannot run (and, with needsUser, when the
// tests do not run as root and so have no login user); fails it instead under
// TARNWICK_REQUIRE_PEERS=1.
#define TW_REQUIRE_SSHD(needsUser)                                                 \
    if (const std::string missing = SshdFixture::sharedMissingReason(needsUser);   \
        !missing.empty())                                                          \
        TW_SKIP_MISSING_PEER(missing);                                             \
    [[maybe_unused]] SshdFixture* sshd = SshdFixture::shared();

// Pins of the process: the fixture's ed25519 key for its endpoint (or the
// key given), nothing for any other endpoint.
class ScopedPins {
public:
    ScopedPins(const SshdFixture& sshd, std::optional<QString> pinnedKey = std::nullopt)
    {
        const QString host = sshd.host();
        const int port = sshd.port();
        const QString key = pinnedKey.value_or(sshd.hostKey());
        setHostKeyPinLookup([host, port, key](const QString& h, qint64 p) -> std::optional<QString> {
            if (h == host && p == port)
                return key;
            return std::nullopt;
        });
    }
    ~ScopedPins() { setHostKeyPinLookup({}); }
};

// A test that logs in to the loopback sshd, with the process's pins naming
// its key for the whole test; skipped when the server or its login user is
// missing.
class SshdLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        sshd_ = SshdFixture::shared();
        pins_.emplace(*sshd_);
    }
    void TearDown() override { pins_.reset(); }

    SshdFixture* sshd_ = nullptr;
    std::optional<ScopedPins> pins_;
};

inline ServerEndpoint endpointOf(const SshdFixture& sshd)
{
    return ServerEndpoint{sshd.host(), sshd.port()};
}

inline NativeSSHClient::Credentials credentialsOf(const SshdFixture& sshd)
{
    return NativeSSHClient::Credentials{sshd.username(), sshd.password(), sshd.hostKey()};
}

// Waits (briefly) until the server's log since the mark satisfies the check.
inline QString waitForLog(const SshdFixture& sshd, qint64 mark, const std::function<bool(const QString&)>& check,
                          int milliseconds = 2000)
{
    QElapsedTimer timer;
    timer.start();
    QString text = sshd.logSince(mark);
    while (!check(text) && timer.elapsed() < milliseconds) {
        QThread::msleep(20);
        text = sshd.logSince(mark);
    }
    return text;
}

// A different, valid ed25519 key that the server does not hold.
inline QString foreignHostKey()
{
    return QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5");
}

} // namespace tw::test
