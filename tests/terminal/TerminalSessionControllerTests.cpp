/*
 * Drives a TerminalSessionController through a fake transport and checks the connection states,
 * buffered output and shell bookkeeping that follow. The fake's connect waits on a gate, so a test
 * can stop in the connecting state, act, then open the gate and check the outcome on the next
 * line. Output sent while no renderer is attached is kept in a bounded buffer, which a table of
 * chunk sizes probes. The last tests feed raw input bytes to AICommandCandidateTracker directly,
 * after the earlier ones have used it through the controller's send().
 */
#include "terminal/TerminalSessionController.h"

#include "terminal/FakeTerminalTransport.h"

#include <gtest/gtest.h>

using namespace tw;
using tw::test::FakeTerminalTransport;

namespace {

using Kind = TerminalConnectionState::Kind;

// Keeps the fake and the task of its connect together for the length of a test. Members are
// destroyed in reverse order, so the task goes before this reference to the transport.
struct Connected {
    std::shared_ptr<FakeTerminalTransport> transport = std::make_shared<FakeTerminalTransport>();
    QCoro::Task<void> task;
};

// The gate stays closed, so connect() is still waiting when this returns. The caller can then set
// a failure, disconnect or terminate before it opens the gate.
Connected startConnect(TerminalSessionController& controller)
{
    Connected c;
    c.task = controller.connect(c.transport);
    return c;
}

// Opens the gate before connect() reaches it, so there is nothing to wait for and the caller can
// emit output at once.
Connected connectNow(TerminalSessionController& controller)
{
    Connected c;
    c.transport->gate->open();
    c.task = controller.connect(c.transport);
    return c;
}

TEST(TerminalConnectionState, EqualityComparesCaseAndPayload)
{
    // A disconnect without a reason is not equal to one whose reason is a null string, so
    // comparing with disconnected() matches only the case without a reason.
    EXPECT_NE(TerminalConnectionState::disconnected(), TerminalConnectionState::disconnected(QString()));
    EXPECT_EQ(TerminalConnectionState::disconnected(QStringLiteral("x")), TerminalConnectionState::disconnected(QStringLiteral("x")));
    EXPECT_NE(TerminalConnectionState::failed(QStringLiteral("a")), TerminalConnectionState::failed(QStringLiteral("b")));
    EXPECT_NE(TerminalConnectionState::reconnecting(1), TerminalConnectionState::reconnecting(2));
    EXPECT_EQ(TerminalTermination{}, TerminalTermination{});
    // A 0 in the first field is a value and differs from an unset field. The extra parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_NE((TerminalTermination{0, {}, {}}), TerminalTermination{});
}

TEST(TerminalSessionController, ConnectsAndReportsEachStateOnce)
{
    TerminalSessionController controller(QStringLiteral("web-01"));
    std::vector<TerminalConnectionState> states;
    // Has to be set before the connect starts, because connecting is reported while connect() is
    // still being called.
    controller.onStateChange = [&](const TerminalConnectionState& s) { states.push_back(s); };
    auto c = startConnect(controller);
    EXPECT_EQ(controller.state(), TerminalConnectionState::connecting());
    // With no resize beforehand, the controller connects with its starting size of 80 by 24.
    EXPECT_EQ(c.transport->connectedWith, (TerminalGridSize{80, 24}));
    c.transport->gate->open();
    EXPECT_EQ(controller.state(), TerminalConnectionState::connected());
    // Compares the whole list, so a state reported twice fails as well as one left out.
    EXPECT_EQ(states, (std::vector{TerminalConnectionState::connecting(), TerminalConnectionState::connected()}));
    EXPECT_EQ(controller.connectionGeneration(), 1);
}

TEST(TerminalSessionController, IgnoresConnectWhileConnecting)
{
    TerminalSessionController controller(QStringLiteral("t"));
    auto first = startConnect(controller);
    auto second = startConnect(controller);
    // The second connect returns without touching its own transport. The first attempt keeps its
    // place, and the generation does not advance.
    EXPECT_EQ(second.transport->connectCount, 0);
    EXPECT_EQ(controller.transport(), first.transport);
    EXPECT_EQ(controller.connectionGeneration(), 1);
}

TEST(TerminalSessionController, FailureAfterDisconnectStaysDisconnected)
{
    TerminalSessionController controller(QStringLiteral("t"));
    auto c = startConnect(controller);
    // Set while connect() is still waiting, so the attempt fails only once the gate opens, which
    // is after the disconnect below.
    c.transport->failure = QStringLiteral("refused");
    controller.disconnect();
    EXPECT_EQ(c.transport->closeCount, 1);
    c.transport->gate->open();
    // The late failure belongs to an attempt the user has already ended. If it were applied, the
    // state would be failed with "refused".
    EXPECT_EQ(controller.state(), TerminalConnectionState::disconnected());
}

TEST(TerminalSessionController, FailureShowsTheErrorText)
{
    TerminalSessionController controller(QStringLiteral("t"));
    auto c = startConnect(controller);
    c.transport->failure = QStringLiteral("连接被拒绝");
    c.transport->gate->open();
    EXPECT_EQ(controller.state(), TerminalConnectionState::failed(QStringLiteral("连接被拒绝")));
    // The failed transport is kept until the next disconnect, which tells it.
    EXPECT_EQ(controller.transport(), c.transport);
    // The first disconnect closes the kept transport and lets go of it, so the second finds
    // nothing to close and the count stays at 1.
    controller.disconnect();
    EXPECT_EQ(c.transport->closeCount, 1);
    EXPECT_EQ(controller.state(), TerminalConnectionState::disconnected());
    controller.disconnect();
    EXPECT_EQ(c.transport->closeCount, 1);
    EXPECT_EQ(controller.state(), TerminalConnectionState::disconnected());
}

TEST(TerminalSessionController, TerminationDuringConnectWins)
{
    TerminalSessionController controller(QStringLiteral("t"));
    auto c = startConnect(controller);
    // Ends the session while connect() is still waiting. The reason goes into the state and the
    // transport is released at once.
    c.transport->emitTermination({std::nullopt, std::nullopt, QStringLiteral("主机关闭了连接")});
    EXPECT_EQ(controller.state(), TerminalConnectionState::disconnected(QStringLiteral("主机关闭了连接")));
    EXPECT_EQ(controller.transport(), nullptr);
    // Now the waiting connect succeeds, but its transport is no longer the controller's, so it
    // must not replace the disconnected state or its reason.
    c.transport->gate->open();
    EXPECT_EQ(controller.state(), TerminalConnectionState::disconnected(QStringLiteral("主机关闭了连接")));
    EXPECT_EQ(c.transport->closeCount, 0); // released without disconnect
}

TEST(TerminalSessionController, OutputOfAnOldTransportReachesNobody)
{
    TerminalSessionController controller(QStringLiteral("t"));
    int received = 0;
    controller.onBytesReceived = [&](const QByteArray&) { ++received; };
    auto old = connectNow(controller);
    old.transport->emitTermination({0, std::nullopt, std::nullopt});
    auto fresh = connectNow(controller);
    EXPECT_EQ(controller.connectionGeneration(), 2);
    // These bytes come from the transport of generation 1 after generation 2 has begun. They must
    // neither reach the callback nor take up room in the new session's buffer.
    old.transport->emitRawBytes("stale");
    EXPECT_EQ(received, 0);
    EXPECT_EQ(controller.pendingByteCount(), 0);
    fresh.transport->emitBytes("fresh");
    EXPECT_EQ(received, 1);
    // No renderer is attached, so the five bytes of "fresh" are kept as well as reported.
    EXPECT_EQ(controller.pendingByteCount(), 5);
    // After the driver's disconnect, nothing more is reported.
    controller.disconnect();
    fresh.transport->emitBytes("late");
    fresh.transport->emitTermination({});
    EXPECT_EQ(received, 1);
    EXPECT_EQ(controller.state(), TerminalConnectionState::disconnected());
}

// One row of the buffer table: the chunk sizes sent in order, the frame sizes expected to remain,
// and whether the controller must report a loss.
struct BufferCase {
    const char* name;
    std::vector<qint64> chunks;
    std::vector<qint64> kept;
    bool dropped;
};

class PendingBuffer : public testing::TestWithParam<BufferCase> {};

// No renderer is attached here, so each chunk stays pending until the limit forces something out.
// Frames are dropped whole, oldest first, and are not trimmed to fit.
TEST_P(PendingBuffer, KeepsAtMostTwoMebibytes)
{
    TerminalSessionController controller(QStringLiteral("t"));
    auto c = connectNow(controller);
    for (qint64 size : GetParam().chunks)
        c.transport->emitBytes(QByteArray(size, 'x'));
    std::vector<qint64> kept;
    for (const auto& frame : controller.pendingFrames())
        kept.push_back(frame.size());
    EXPECT_EQ(kept, GetParam().kept);
    // The byte count must match the frames that are left. An eviction that forgot to subtract the
    // dropped frame would show up here.
    qint64 total = 0;
    for (qint64 k : kept)
        total += k;
    EXPECT_EQ(controller.pendingByteCount(), total);
    EXPECT_EQ(controller.didDropBufferedOutput(), GetParam().dropped);
}

constexpr qint64 MiB = 1024 * 1024;
// In oldestOut the three chunks come to one byte over 2 MiB, so the whole first chunk goes and MiB
// + 1 bytes remain. In tooLargeAlone the second chunk exceeds the limit by itself, so neither it
// nor the 10 bytes before it are kept. A total of exactly 2 MiB still fits and sets no dropped
// flag.
INSTANTIATE_TEST_SUITE_P(
    Chunks, PendingBuffer,
    testing::Values(BufferCase{"oldestOut", {MiB, MiB, 1}, {MiB, 1}, true},
                    BufferCase{"tooLargeAlone", {10, 2 * MiB + 1}, {}, true},
                    BufferCase{"exactlyTheLimit", {2 * MiB}, {2 * MiB}, false},
                    BufferCase{"fits", {MiB, MiB}, {MiB, MiB}, false}),
    [](const testing::TestParamInfo<BufferCase>& p) { return std::string(p.param.name); });

TEST(TerminalSessionController, AttachedViewReceivesKeptOutputInOrder)
{
    TerminalSessionController controller(QStringLiteral("t"));
    auto c = connectNow(controller);
    c.transport->emitBytes("one ");
    c.transport->emitBytes("two ");
    QByteArray rendered;
    // Attaching hands over the kept frames in arrival order and empties the buffer before it
    // returns. Later output then goes straight to the renderer, so "three" lands after the older
    // text.
    controller.attachRenderer({[&](const QByteArray& b) { rendered += b; }, {}, {}});
    EXPECT_EQ(rendered, QByteArray("one two "));
    EXPECT_EQ(controller.pendingByteCount(), 0);
    EXPECT_TRUE(controller.pendingFrames().isEmpty());
    c.transport->emitBytes("three");
    EXPECT_EQ(rendered, QByteArray("one two three"));
    // From here output is buffered again, which leaves the four bytes of "four" pending.
    controller.detachRenderer();
    c.transport->emitBytes("four");
    EXPECT_EQ(controller.pendingByteCount(), 4);
}

TEST(TerminalSessionController, SendsOnlyWhileConnectedButAlwaysTracksInput)
{
    TerminalSessionController controller(QStringLiteral("t"));
    auto c = startConnect(controller);
    // Nothing is sent while the connect is waiting, and opening the gate later does not send it
    // either: the list then holds just "ls\r". The tracker still records the command.
    controller.send("uptime\r", false);
    EXPECT_TRUE(c.transport->sent.empty());
    EXPECT_EQ(controller.shellIntegration().lastSubmittedCommand, QStringLiteral("uptime"));

    c.transport->gate->open();
    controller.send("ls\r", false);
    ASSERT_EQ(c.transport->sent.size(), 1u);
    EXPECT_EQ(c.transport->sent[0], QByteArray("ls\r"));
    EXPECT_EQ(controller.shellIntegration().lastSubmittedCommand, QStringLiteral("ls"));

    controller.secureInputActive = true;
    // Secure input reaches the transport, as the count of 2 shows, but it is not recorded as a
    // command. Sending it also clears the secure flag.
    controller.send("hunter2\r", true);
    EXPECT_FALSE(controller.secureInputActive);
    EXPECT_EQ(controller.shellIntegration().lastSubmittedCommand, QStringLiteral("ls"));
    EXPECT_EQ(c.transport->sent.size(), 2u);

    // A send that fails moves the connected session to failed, with the transport's error as the
    // text.
    c.transport->sendFailure = QStringLiteral("通道已关闭");
    controller.send("x", false);
    EXPECT_EQ(controller.state(), TerminalConnectionState::failed(QStringLiteral("通道已关闭")));
}

TEST(TerminalSessionController, ResizeOnlyPassesChangesAndRemembersForTheNextConnection)
{
    TerminalSessionController controller(QStringLiteral("t"));
    controller.resize({80, 24});
    controller.resize({100, 30});
    EXPECT_EQ(controller.latestSize(), (TerminalGridSize{100, 30}));
    auto c = startConnect(controller);
    EXPECT_EQ(c.transport->connectedWith, (TerminalGridSize{100, 30}));
    // A transport that is still connecting is told of the new size too. The repeat of the same
    // size is not passed on, so one resize is recorded.
    controller.resize({120, 40}); // while connecting
    controller.resize({120, 40});
    ASSERT_EQ(c.transport->resizes.size(), 1u);
    c.transport->gate->open();
    controller.disconnect();
    // After the disconnect there is no transport to tell, so the old one's list stays at one entry
    // and the size is used by the next connect.
    controller.resize({90, 20});
    EXPECT_EQ(c.transport->resizes.size(), 1u);
    auto next = startConnect(controller);
    EXPECT_EQ(next.transport->connectedWith, (TerminalGridSize{90, 20}));
}

TEST(TerminalSessionController, DisconnectOfANewControllerKeepsItIdle)
{
    TerminalSessionController controller(QStringLiteral("t"));
    int changes = 0;
    controller.onStateChange = [&](const TerminalConnectionState&) { ++changes; };
    controller.disconnect();
    EXPECT_TRUE(controller.state().isIdle());
    EXPECT_EQ(changes, 0);
}

TEST(TerminalSessionController, SnapshotTextDropsNulCharacters)
{
    TerminalSessionController controller(QStringLiteral("t"));
    EXPECT_EQ(controller.snapshotText(), QString());
    // The length is given because the literal contains a NUL that would otherwise end it after
    // "a". Of the five bytes, the NUL is dropped and the invalid 0xff becomes U+FFFD.
    controller.snapshotBytes = [] { return std::optional<QByteArray>(QByteArray("a\0b \xff", 5)); };
    EXPECT_EQ(controller.snapshotText(), QStringLiteral("ab \uFFFD"));
    // A provider that returns no value gives the same empty text as having no provider.
    controller.snapshotBytes = [] { return std::optional<QByteArray>(); };
    EXPECT_EQ(controller.snapshotText(), QString());
}

TEST(ShellIntegration, RecordsBellsDirectoriesAndModes)
{
    TerminalSessionController controller(QStringLiteral("t"));
    int changes = 0;
    QObject::connect(&controller, &TerminalSessionController::shellIntegrationChanged, [&] { ++changes; });
    controller.recordBell(Date::fromReferenceSeconds(10));
    controller.recordBell(Date::fromReferenceSeconds(20));
    EXPECT_EQ(controller.shellIntegration().bellCount, 2);
    EXPECT_EQ(controller.shellIntegration().lastBellAt, Date::fromReferenceSeconds(20));

    controller.updateCurrentDirectory(QStringLiteral("/srv"));
    // An unset directory clears the earlier "/srv" in both places instead of leaving it as it was.
    controller.updateCurrentDirectory(std::nullopt);
    EXPECT_FALSE(controller.currentDirectory());
    EXPECT_FALSE(controller.shellIntegration().currentDirectory);

    controller.updateTerminalModes(true, false, std::nullopt, ShellPromptBoundary::promptActive);
    EXPECT_EQ(controller.shellIntegration().mouseReportingActive, true);
    // Unset modes overwrite the true and false set before. They do not mean "leave unchanged".
    controller.updateTerminalModes(std::nullopt, std::nullopt, std::nullopt, ShellPromptBoundary::unavailable);
    EXPECT_FALSE(controller.shellIntegration().mouseReportingActive);
    EXPECT_FALSE(controller.shellIntegration().synchronizedOutputActive);
    EXPECT_EQ(controller.shellIntegration().promptBoundary, ShellPromptBoundary::unavailable);
    const int before = changes;
    controller.updateTerminalModes(std::nullopt, std::nullopt, std::nullopt, ShellPromptBoundary::unavailable);
    EXPECT_EQ(changes, before); // an equal value notifies nobody

    controller.updateRemoteTitle(QStringLiteral("vim"));
    EXPECT_EQ(controller.title(), QStringLiteral("vim"));
    EXPECT_EQ(controller.shellIntegration().remoteTitle, QStringLiteral("vim"));
}

TEST(ShellIntegration, ContextCutsTheSelectionAtFourThousandCharacters)
{
    TerminalSessionController controller(QStringLiteral("t"));
    controller.send("df -h\r", false);
    QString selection;
    // Alternates a character of one UTF-16 unit with one of two, an e and its combining accent.
    // The first 4000 characters hold 2000 of each, so the cut text has 2000 + 4000 = 6000 units,
    // which shows that the limit counts whole characters and not units.
    for (int i = 0; i < 5000; ++i)
        selection += (i % 2) ? QStringLiteral("e\u0301") : QStringLiteral("中");
    auto context = controller.terminalContext(QStringLiteral("web"), selection, true);
    ASSERT_TRUE(context.selectedText);
    EXPECT_EQ(context.selectedText->size(), 2000 + 2000 * 2);
    EXPECT_EQ(context.lastSubmittedCommand, QStringLiteral("df -h"));
    EXPECT_FALSE(context.lastExitCode);
    EXPECT_FALSE(controller.terminalContext(QStringLiteral("web"), selection, false).selectedText);
    // An empty selection is left unset, not passed on as an empty text, even when including it is
    // allowed.
    EXPECT_FALSE(controller.terminalContext(QStringLiteral("web"), QString(), true).selectedText);
}

struct TrackerCase {
    const char* name;
    QByteArray input;
    std::optional<QString> expected;
};

class CommandTracker : public testing::TestWithParam<TrackerCase> {};

TEST_P(CommandTracker, FindsTheSubmittedCommand)
{
    AICommandCandidateTracker tracker;
    tracker.consume(GetParam().input, false);
    EXPECT_EQ(tracker.lastSubmittedCommand, GetParam().expected);
}

// A command counts once a carriage return or line feed arrives, and is trimmed first. In
// backspaceWholeCharacter one 0x08 removes all three UTF-8 bytes of the character, leaving "ls "
// and then "ls". Escape sequences are skipped without being acted on, so the arrow key in "l", ESC
// [ D, "s" does not move the insertion point. A line of spaces records nothing.
INSTANTIATE_TEST_SUITE_P(
    Input, CommandTracker,
    testing::Values(TrackerCase{"plain", "uptime\r", QStringLiteral("uptime")},
                    TrackerCase{"trimmed", "  ls -l \n", QStringLiteral("ls -l")},
                    TrackerCase{"backspace", "lss\x7f\r", QStringLiteral("ls")},
                    TrackerCase{"backspaceWholeCharacter", "ls \xe4\xb8\xad\x08\r", QStringLiteral("ls")},
                    TrackerCase{"arrowKeysIgnored", "l\x1b[Ds\r", QStringLiteral("ls")},
                    TrackerCase{"oscIgnored", "\x1b]0;x\x07pwd\r", QStringLiteral("pwd")},
                    TrackerCase{"oscWithST", "\x1b]0;x\x1b\\pwd\r", QStringLiteral("pwd")},
                    TrackerCase{"emptyLine", "   \r", std::nullopt},
                    TrackerCase{"notSubmitted", "ls", std::nullopt}),
    [](const testing::TestParamInfo<TrackerCase>& p) { return std::string(p.param.name); });

TEST(CommandTrackerSecure, DiscardsPendingInputAndKeepsTheLastCommand)
{
    AICommandCandidateTracker tracker;
    tracker.consume("ls\r", false);
    tracker.consume("sudo x", false);
    // The secure call discards the unfinished "sudo x" along with its own bytes. Otherwise the
    // return would submit the two joined together.
    tracker.consume("secret\r", true);
    EXPECT_EQ(tracker.lastSubmittedCommand, QStringLiteral("ls"));
    EXPECT_TRUE(tracker.pendingBytes.isEmpty());
    // Leaves the tracker inside an escape sequence. Without the reset, the start of "id" would be
    // read as part of that sequence.
    tracker.consume("\x1b[", false);
    tracker.reset();
    EXPECT_EQ(tracker.escapeState, AICommandCandidateTracker::EscapeState::normal);
    tracker.consume("id\r", false);
    EXPECT_EQ(tracker.lastSubmittedCommand, QStringLiteral("id"));
}

} // namespace
