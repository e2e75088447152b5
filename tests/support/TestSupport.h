#pragma once

#include "foundation/SettingsStore.h"

#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace tw::test {

// Installs a store in a fresh temporary file, with "language" set to
// "zh-Hans", as the settings of the language helper and returns it. Called
// by the test main; tests that change the language call it again to start
// clean.
std::shared_ptr<SettingsStore> installPrivateLanguageSettings();

// A settings store in its own temporary file.
std::shared_ptr<SettingsStore> makeTemporarySettings();

// A temporary directory that lives until the end of the test process.
QString scratchDirectory();

// Runs the event loop until the condition holds or the timeout passes; true
// when it holds. (QTRY_* macros report to QTest, not to GoogleTest.)
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

// Delivers what is already queued (layout requests, the window geometry
// changes they cause, repaints), a few rounds deep, without waiting for any
// timer: what a view needs to stand still once nothing animates.
void processPendingEvents();

// Runs the event loop for the time given while the condition holds; false as
// soon as it stops holding. For checks that something does not happen (a
// second termination, a write after a cancel): the fault, when it comes,
// ends the wait at once, and the window is the longest a late event could
// take on this machine.
bool holdsFor(const std::function<bool()>& condition, int milliseconds);

// The id of a process that has ended and been reaped: what a lock or a
// folder left by a crashed process names.
int endedProcessId();

// The processes on this machine now (the numbered folders of /proc). Other
// programs start and end meanwhile, so a test that compares a process list
// read remotely from this host counts before and after the read and allows
// the range between the two counts.
qsizetype runningProcessCount();
struct ProcessCountRange {
    qsizetype low = 0;
    qsizetype high = 0;
    bool contains(qsizetype count, qsizetype tolerance) const
    {
        return count >= low - tolerance && count <= high + tolerance;
    }
};
ProcessCountRange processCountAround(const std::function<void()>& read);

// Peers: the programs integration tests start on loopback (sshd, the keyring
// daemon, a D-Bus bus) and what the machine set-up installs for them. A test
// whose peer is missing skips through TW_SKIP_MISSING_PEER; the shared test
// main then exits with skipExitCode, which CTest shows as skipped, so a run
// without the peer never looks like a passed one. With the environment
// variable TARNWICK_REQUIRE_PEERS=1 (CI sets it) a missing peer fails the
// test instead.
constexpr int skipExitCode = 77;
bool peersRequired();
// Records one test skipped for a missing peer (the macro does this).
void noteMissingPeer(const std::string& reason);
int missingPeerCount();

} // namespace tw::test

// Skips the current test (or, under TARNWICK_REQUIRE_PEERS=1, fails it)
// because a peer it needs is missing. Use in a void function: SetUp, a test
// body, an environment's SetUp.
#define TW_SKIP_MISSING_PEER(reason)                                                              \
    do {                                                                                          \
        const std::string twMissingPeerReason_ = (reason);                                        \
        if (::tw::test::peersRequired())                                                          \
            GTEST_FAIL() << "peer missing while TARNWICK_REQUIRE_PEERS=1: " << twMissingPeerReason_; \
        ::tw::test::noteMissingPeer(twMissingPeerReason_);                                        \
        GTEST_SKIP() << "peer missing: " << twMissingPeerReason_;                                 \
    } while (false)
