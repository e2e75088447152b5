// The command tracker over typed byte sequences: escape sequences skipped
// also when a chunk boundary cuts them, backspace over whole UTF-8
// characters, lines that are not UTF-8, secret input and the bound of the
// pending line.

#include "terminal/AICommandCandidateTracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tw {
namespace {

using State = AICommandCandidateTracker::EscapeState;

struct ByteCase {
    const char* name;
    std::vector<QByteArray> chunks; // fed one consume() call each
    std::optional<QString> command; // lastSubmittedCommand afterwards
    QByteArray pending;             // pendingBytes afterwards
    State state = State::normal;
};

class TrackerBytes : public testing::TestWithParam<ByteCase> {};

TEST_P(TrackerBytes, LeavesTheExpectedCommandAndLine)
{
    const ByteCase& c = GetParam();
    AICommandCandidateTracker tracker;
    for (const QByteArray& chunk : c.chunks)
        tracker.consume(chunk, false);
    EXPECT_EQ(tracker.lastSubmittedCommand, c.command);
    EXPECT_EQ(tracker.pendingBytes, c.pending);
    EXPECT_EQ(tracker.escapeState, c.state);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TrackerBytes,
    testing::Values(
        ByteCase{"lineFeedAndCarriageReturn", {"ls -la\r\n"}, QStringLiteral("ls -la"), ""},
        ByteCase{"blankLineKeepsLastCommand", {"ls -la\r", "    \r"}, QStringLiteral("ls -la"), ""},
        ByteCase{"leftArrowInTheMiddle", {"cd /t\x1b[Dmp\r"}, QStringLiteral("cd /tmp"), ""},
        ByteCase{"allArrowsAndHomeEnd", {"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[H\x1b[Fid\r"}, QStringLiteral("id"), ""},
        ByteCase{"bracketedPaste", {"\x1b[200~echo pasted\x1b[201~\r"}, QStringLiteral("echo pasted"), ""},
        ByteCase{"oscEndedByBell", {"ab\x1b]0;title\x07"}, std::nullopt, "ab"},
        ByteCase{"oscEndedByStringTerminator", {"ab\x1b]52;c;Zm9v\x1b\\"}, std::nullopt, "ab"},
        ByteCase{"oscEscapeOtherThanBackslashStaysInside", {"\x1b]0;a\x1b\x1bx\x07ok\r"}, QStringLiteral("ok"), ""},
        ByteCase{"escapeThenOtherByteDropsIt", {"a\x1bxb"}, std::nullopt, "ab"},
        ByteCase{"controlBytesIgnoredTabKept", {"a\x01\x02\tb"}, std::nullopt, "a\tb"},
        ByteCase{"cjkBackspaceRemovesWholeCharacter", {"ls \xe4\xb8\xad\x7f"}, std::nullopt, "ls "},
        ByteCase{"fourByteCharacterBackspace", {"x\xf0\x9f\x98\x80\x08"}, std::nullopt, "x"},
        ByteCase{"strayContinuationBytesOnlyAreRemoved", {"a\x80\x80\x7f"}, std::nullopt, "a"},
        ByteCase{"backspaceOnEmptyLine", {"\x7f\x7f"}, std::nullopt, ""},
        ByteCase{"invalidUtf8SubmitsNothingAndClears", {"ok\r", "bad\xff\r"}, QStringLiteral("ok"), ""},
        ByteCase{"truncatedUtf8SubmitsNothing", {"ok\r", "x\xe4\xb8\r"}, QStringLiteral("ok"), ""},
        ByteCase{"cjkCommand", {"echo \xe4\xbd\xa0\xe5\xa5\xbd\r"}, QStringLiteral("echo 你好"), ""},
        ByteCase{"controlSequenceSplitAcrossChunks", {"cd /t\x1b", "[", "D", "mp\r"}, QStringLiteral("cd /tmp"), ""},
        ByteCase{"oscSplitInsideTerminator", {"a\x1b]0;t\x1b", "\\b"}, std::nullopt, "ab"},
        ByteCase{"chunkEndsInsideEscape", {"a\x1b["}, std::nullopt, "a", State::controlSequence},
        ByteCase{"chunkEndsInsideOsc", {"a\x1b]2;x\x1b"}, std::nullopt, "a", State::operatingSystemCommandEscape},
        ByteCase{"utf8CharacterSplitAcrossChunks", {"echo \xe4", "\xb8\xad\r"}, QStringLiteral("echo 中"), ""}),
    [](const testing::TestParamInfo<ByteCase>& p) { return std::string(p.param.name); });

TEST(TrackerSecureInput, NeverKeepsSecretBytesAndDropsWhatWasTypedBefore)
{
    AICommandCandidateTracker tracker;
    tracker.consume("ls\r", false);
    tracker.consume("sudo -", false);
    tracker.consume("hunter2", true);
    EXPECT_TRUE(tracker.pendingBytes.isEmpty());
    tracker.consume("\r", true);
    EXPECT_EQ(tracker.lastSubmittedCommand, QStringLiteral("ls"));

    // An empty chunk leaves the line alone, secure or not.
    tracker.consume("pw", false);
    tracker.consume(QByteArray(), true);
    EXPECT_EQ(tracker.pendingBytes, "pw");

    // A reset ends an escape sequence cut short and keeps the last command.
    tracker.consume("\x1b[", false);
    tracker.reset();
    EXPECT_EQ(tracker.escapeState, State::normal);
    EXPECT_TRUE(tracker.pendingBytes.isEmpty());
    EXPECT_EQ(tracker.lastSubmittedCommand, QStringLiteral("ls"));
}

TEST(TrackerPendingBound, ALineLongerThanTheBoundIsDroppedWhole)
{
    AICommandCandidateTracker tracker;
    tracker.consume("uptime\r", false);
    const QByteArray full(AICommandCandidateTracker::maximumPendingBytes, 'a');
    tracker.consume(full, false);
    EXPECT_EQ(tracker.pendingBytes.size(), AICommandCandidateTracker::maximumPendingBytes);
    EXPECT_FALSE(tracker.pendingOverflowed);

    // One byte more: the line is dropped and stays dropped, however much
    // more is pasted, until Return; nothing of it is submitted.
    for (int i = 0; i < 8; ++i)
        tracker.consume(QByteArray(1024 * 1024, 'b'), false);
    EXPECT_TRUE(tracker.pendingBytes.isEmpty());
    EXPECT_TRUE(tracker.pendingOverflowed);
    tracker.consume("\x7f\r", false);
    EXPECT_EQ(tracker.lastSubmittedCommand, QStringLiteral("uptime"));
    EXPECT_FALSE(tracker.pendingOverflowed);

    // The next line is tracked again.
    tracker.consume("id\r", false);
    EXPECT_EQ(tracker.lastSubmittedCommand, QStringLiteral("id"));
}

TEST(TerminalContextValue, SelectedTextTakesPartInEquality)
{
    AITerminalContext a{QStringLiteral("web"), QStringLiteral("/tmp"), QStringLiteral("ls"), 0, std::nullopt};
    AITerminalContext b = a;
    EXPECT_EQ(a, b);
    b.selectedText = QStringLiteral("x");
    EXPECT_NE(a, b);
}

} // namespace
} // namespace tw
