/*
 * Feeds byte strings to TerminalStreamScanner and checks, in order, the bytes it passes through
 * and the events it reports. scan() cuts an input into chunks for one scanner and collects the
 * results in a Recorder, and describe() turns them into one line of text to compare. Each table
 * row runs whole, cut at each position and byte by byte, so the scanner has to carry its state
 * from one feed() to the next. Separate tests cover very long strings and the scrolling region
 * flag.
 */
#include "terminal/TerminalStreamScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tw;

namespace {

// What the scanner produced: passthrough text (adjacent pieces merged) and
// events, in order.
using Item = std::variant<std::string, TerminalStreamEvent>;

// Collects the scanner's calls in the order they arrive, so a test can check where an event falls
// within the text.
struct Recorder : TerminalStreamScanner::Sink {
    std::vector<Item> items;
    void passthrough(const char* data, std::size_t length) override
    {
        // How many passthrough calls a text takes depends on the chunking. Joining neighbours
        // makes equal output compare equal, while an event in between still starts a new text
        // item.
        if (!items.empty()) {
            if (auto* text = std::get_if<std::string>(&items.back())) {
                text->append(data, length);
                return;
            }
        }
        items.emplace_back(std::string(data, length));
    }
    void event(const TerminalStreamEvent& event) override { items.emplace_back(event); }
};

// Each cut is an offset into the input, and the cuts must ascend and stay within its size, because
// cut - begin is unsigned and would wrap. For ten bytes and a cut at 5, feed() gets bytes 0 to 4
// and then 5 to 9. The same scanner takes all the chunks, so a sequence can begin in one and end
// in another.
std::vector<Item> scan(const std::string& input, const std::vector<std::size_t>& cuts = {})
{
    TerminalStreamScanner scanner;
    Recorder recorder;
    std::size_t begin = 0;
    for (std::size_t cut : cuts) {
        scanner.feed(input.data() + begin, cut - begin, recorder);
        begin = cut;
    }
    scanner.feed(input.data() + begin, input.size() - begin, recorder);
    return recorder.items;
}

// Writes each item as a word with its content in brackets and a space after it, so expected
// strings end in a space too. Only passthrough text has its control and high bytes escaped; titles
// and other event contents appear as they are.
std::string describe(const std::vector<Item>& items)
{
    std::string out;
    for (const auto& item : items) {
        if (auto* text = std::get_if<std::string>(&item)) {
            out += "text[";
            // Reading the bytes as unsigned keeps 0xff at 255, which prints as \xff. A negative
            // char would be widened to an int and print more than two digits.
            for (unsigned char c : *text) {
                if (c < 0x20 || c >= 0x7f) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
                    out += buffer;
                } else {
                    out += char(c);
                }
            }
            out += "] ";
            continue;
        }
        // An event type without a branch here adds nothing to the text, so a new one needs its own
        // branch before the table can notice it. The exit code is written only when there is one,
        // which gives mark[A] but mark[D;2].
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, TerminalTitleEvent>)
                    out.append("title[").append(e.title.toStdString()).append("] ");
                else if constexpr (std::is_same_v<E, TerminalWorkingDirectoryEvent>)
                    out.append("cwd[").append(e.directory ? e.directory->toStdString() : std::string("<none>")).append("] ");
                else if constexpr (std::is_same_v<E, TerminalHyperlinkEvent>)
                    out.append("link[").append(e.uri.toStdString()).append("|").append(e.id.toStdString()).append("] ");
                else if constexpr (std::is_same_v<E, TerminalClipboardWriteEvent>)
                    out.append("clipboard[").append(e.data.toStdString()).append("] ");
                else if constexpr (std::is_same_v<E, TerminalPromptMarkEvent>)
                    out.append("mark[").append(1, e.mark).append(e.exitCode ? std::string(";").append(std::to_string(*e.exitCode)) : std::string()).append("] ");
                else if constexpr (std::is_same_v<E, TerminalSynchronizedOutputEvent>)
                    out += e.active ? "sync[on] " : "sync[off] ";
                else if constexpr (std::is_same_v<E, TerminalEraseScrollbackEvent>)
                    out += "erase-scrollback ";
            },
            std::get<TerminalStreamEvent>(item));
    }
    return out;
}

// The expected text is in the form describe() writes, so an escape byte appears there as a
// backslash followed by x1b.
struct ScanCase {
    const char* name;
    std::string input;
    std::string expected;
};

class ScannerTable : public testing::TestWithParam<ScanCase> {};

// The same expected text must come out however the input is cut, including inside an escape
// sequence or a UTF-8 character.
TEST_P(ScannerTable, SameResultWhateverTheChunking)
{
    const ScanCase& c = GetParam();
    const std::string whole = describe(scan(c.input));
    EXPECT_EQ(whole, c.expected);
    // Split into two chunks at every byte.
    for (std::size_t cut = 1; cut < c.input.size(); ++cut)
        EXPECT_EQ(describe(scan(c.input, {cut})), c.expected) << "split at " << cut;
    // One byte at a time.
    std::vector<std::size_t> every;
    for (std::size_t cut = 1; cut < c.input.size(); ++cut)
        every.push_back(cut);
    EXPECT_EQ(describe(scan(c.input, every)), c.expected) << "byte by byte";
}

// Literals such as "\x07" "b" are split because a hex escape would otherwise take in the b as
// another digit. The row with NULs gives its length of 15, since the bytes would otherwise end at
// the first one. In seventeenArgumentsDropped the sixteen arguments have already gone through when
// the next separator arrives, so \x18 cancels them, the rest up to the m is dropped and x is text
// again. In longArgumentDropped nine digits pass and the tenth triggers the cancel. Mode sequences
// are passed through and reported as well, text first.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ScannerTable,
    testing::Values(
        ScanCase{"plain", "hello\r\n", "text[hello\\x0d\\x0a] "},
        ScanCase{"colours", "\x1b[31mred\x1b[0m", "text[\\x1b[31mred\\x1b[0m] "},
        ScanCase{"titleBel", "a\x1b]0;Build \xe2\x9c\x93\x07" "b", "text[a] title[Build \xe2\x9c\x93] text[b] "},
        ScanCase{"titleST", "\x1b]2;T\x1b\\", "title[T] "},
        ScanCase{"titleInvalidUtf8", "\x1b]0;a\xff" "b\x07", "title[a\xef\xbf\xbd" "b] "},
        ScanCase{"iconNameDropped", "\x1b]1;icon\x07x", "text[x] "},
        ScanCase{"directory", "\x1b]7;file://host/home/ops/my%20dir\x07", "cwd[/home/ops/my dir] "},
        ScanCase{"directoryEmpty", "\x1b]7;\x07", "cwd[<none>] "},
        ScanCase{"hyperlink", "\x1b]8;id=f1;https://example.org/a;b\x1b\\ls\x1b]8;;\x1b\\",
                 "link[https://example.org/a;b|f1] text[ls] link[|] "},
        ScanCase{"clipboard", "\x1b]52;c;aGVsbG8=\x07", "clipboard[hello] "},
        ScanCase{"clipboardQuery", "\x1b]52;c;?\x07x", "text[x] "},
        ScanCase{"clipboardBadBase64", "\x1b]52;c;!!!\x07x", "text[x] "},
        ScanCase{"promptMarks", "\x1b]133;A\x07$ \x1b]133;B\x07", "mark[A] text[$ ] mark[B] "},
        ScanCase{"commandFinished", "\x1b]133;D;2\x07", "mark[D;2] "},
        ScanCase{"unknownOscDropped", "\x1b]11;?\x07x", "text[x] "},
        ScanCase{"apcDropped", "x\x1b_Gf=100;AAAA\x1b\\y", "text[xy] "},
        ScanCase{"pmAndSosDropped", "\x1b^private\x1b\\\x1bXstring\x1b\\z", "text[z] "},
        ScanCase{"dcsPassed", "\x1bP$qm\x1b\\", "text[\\x1bP$qm\\x1b\\] "},
        ScanCase{"syncOn", "\x1b[?2026h", "text[\\x1b[?2026h] sync[on] "},
        ScanCase{"syncOffAmongModes", "\x1b[?25;2026l", "text[\\x1b[?25;2026l] sync[off] "},
        ScanCase{"otherModes", "\x1b[?1049h\x1b[?20260h", "text[\\x1b[?1049h\\x1b[?20260h] "},
        ScanCase{"eraseSavedLines", "\x1b[3J", "text[\\x1b[3J] erase-scrollback "},
        ScanCase{"eraseScreenOnly", "\x1b[2J", "text[\\x1b[2J] "},
        ScanCase{"oscCancelled", "\x1b]0;abc\x18x", "text[x] "},
        ScanCase{"oscCutByEscape", "\x1b]0;abc\x1b[31m", "text[\\x1b[31m] "},
        ScanCase{"charsetAndKeypad", "\x1b(B\x1b=\x1b]0;t\x07", "text[\\x1b(B\\x1b=] title[t] "},
        ScanCase{"doubleEscape", "\x1b\x1b]0;t\x07x", "title[t] text[x] "},
        ScanCase{"fullResetEndsLinkAndSync", "\x1b]8;;https://x\x07l\x1b" "c" "b",
                 "link[https://x|] text[l\\x1bc] sync[off] link[|] text[b] "},
        ScanCase{"charsetIsNoReset", "\x1b(c", "text[\\x1b(c] "},
        ScanCase{"invalidUtf8Text", "\xff\xfe\xc3", "text[\\xff\\xfe\\xc3] "},
        // Strings start wherever the engine's parser starts them: after ESC,
        // controls are executed and NUL, DEL and high bytes skipped.
        ScanCase{"oscAfterEscapeAndControl", "\x1b\x0e]2;t\x07x", "text[\\x0e] title[t] text[x] "},
        ScanCase{"oscAfterEscapeAndDelete", "\x1b\x7f]2;t\x07x", "title[t] text[x] "},
        ScanCase{"oscAfterEscapeAndHighByte", "\x1b\xc3\x80_apc\x1b\\x", "text[x] "},
        ScanCase{"bracketAfterIntermediateEndsTheEscape", "\x1b#]x", "text[\\x1b#]x] "},
        // Inside a DCS, ESC ] is an escape of its own; ESC BEL or ESC and a
        // high byte leave the engine waiting for an escape, where ] starts an
        // OSC: the engine's escape is cancelled and the OSC taken out.
        ScanCase{"escapeBracketInDcs", "\x1bPq\x1b]2;t\x07", "text[\\x1bPq\\x1b]2;t\\x07] "},
        ScanCase{"oscAfterBellInDcs", "\x1bPq\x1b\x07]2;t\x07x", "text[\\x1bPq\\x1b\\x07\\x18] title[t] text[x] "},
        ScanCase{"oscAfterHighByteInDcs", "\x1bPq\x1b\xff]2;t\x07", "text[\\x1bPq\\x1b\\xff\\x18] title[t] "},
        ScanCase{"oscInterruptingCsi", "\x1b[31\x1b]2;t\x07", "text[\\x1b[31\\x1b\\x18] title[t] "},
        // CSI shapes kept from the engine: dropped, and cancelled with CAN.
        ScanCase{"sixteenArgumentsPass", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16m",
                 "text[\\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16m] "},
        ScanCase{"seventeenArgumentsDropped", "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17mx",
                 "text[\\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16\\x18x] "},
        ScanCase{"manySeparatorsThenDcs", "\x1b[;;;;;;;;;;;;;;;;;;;;;;5\x1bPq\x1b\\",
                 "text[\\x1b[;;;;;;;;;;;;;;;\\x1bPq\\x1b\\] "},
        ScanCase{"longArgumentDropped", "\x1b[1234567890;2Hx", "text[\\x1b[123456789\\x18x] "},
        // Leading zeros count for nothing: all but one are left out.
        ScanCase{"leadingZerosLeftOut", "\x1b[00000000004;000000000012Hx", "text[\\x1b[04;012Hx] "},
        ScanCase{"loneZeroKept", "\x1b[0;00Jx", "text[\\x1b[0;0Jx] "},
        ScanCase{"zerosThenTooManyDigits", "\x1b[001234567890Hx", "text[\\x1b[0123456789\\x18x] "},
        ScanCase{"repeatBeforeAnyCharacter", "\x1b[3bx", "text[\\x1b[3\\x18x] "},
        ScanCase{"repeatAfterCharacter", "a\r\n\x1b[3b", "text[a\\x0d\\x0a\\x1b[3b] "},
        ScanCase{"repeatAfterNonAsciiCharacter", "a\xe2\x80\x8b\x1b[3b", "text[a\\xe2\\x80\\x8b\\x1b[3b] "},
        ScanCase{"repeatAfterReset", "a\x1b" "c\x1b[3b", "text[a\\x1bc] sync[off] link[|] text[\\x1b[3\\x18] "},
        ScanCase{"nulAndDeleteKeptFromSequences", std::string("\x1bPq\x00" "a\x7f\x1b\x00\\\x1b[3\x7f\x00m", 15),
                 "text[\\x1bPqa\\x1b\\\\x1b[3m] "},
        ScanCase{"privateFinalBIsNoRepeat", "\x1b[?3b", "text[\\x1b[?3b] "}),
    [](const testing::TestParamInfo<ScanCase>& p) { return std::string(p.param.name); });

TEST(TerminalStreamScanner, OverLongOscIsDroppedWholeAndTheStreamGoesOn)
{
    const std::size_t max = TerminalStreamScanner::maximumOSCBytes;
    // "0;" plus the title fills the limit exactly: delivered.
    std::string fits = "\x1b]0;" + std::string(max - 2, 'a') + "\x07" + "after";
    // Cuts inside the title, so its length has to be counted across three chunks and not per
    // feed().
    auto items = scan(fits, {100, 70000});
    ASSERT_EQ(items.size(), 2u);
    // The two bytes of "0;" count towards the limit but are not part of the title, hence max - 2.
    EXPECT_EQ(std::get<TerminalTitleEvent>(std::get<TerminalStreamEvent>(items[0])).title.size(), qsizetype(max - 2));
    EXPECT_EQ(std::get<std::string>(items[1]), "after");

    // One byte more: nothing of it reaches the engine or the events.
    std::string tooLong = "\x1b]0;" + std::string(max - 1, 'a') + "\x1b\\" + "after";
    // The text between ESC ] and the terminator is now max + 1 bytes. The cut at 5 falls after the
    // first a, and the one at max + 3 falls exactly between the last a and the terminator, so
    // there the limit is passed before the end of the string is seen.
    for (const auto& cuts : std::vector<std::vector<std::size_t>>{{}, {5}, {4096, max}, {max + 3}}) {
        items = scan(tooLong, cuts);
        // A single item means no title event and no leaked bytes. The terminator must be swallowed
        // too, or it would stand in front of "after".
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(std::get<std::string>(items[0]), "after");
    }
}

TEST(TerminalStreamScanner, ClipboardPayloadAtTheDefaultPolicyLimitGetsThrough)
{
    // 65537 bytes decoded: the scanner hands it on; the policy refuses it.
    const QByteArray payload(65537, 'x');
    // 65537 bytes make 21846 Base64 groups, or 87384 characters, and "52;c;" brings the string to
    // 87389 bytes. maximumOSCBytes must be at least that, or the write would be dropped as too
    // long.
    const std::string input = "\x1b]52;c;" + payload.toBase64().toStdString() + "\x07";
    // The payload starts at offset 7, so both cuts fall inside a group of four Base64 characters.
    // Decoding each chunk by itself would give wrong data.
    const auto items = scan(input, {9, 30000});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<TerminalClipboardWriteEvent>(std::get<TerminalStreamEvent>(items[0])).data, payload);
}

} // namespace

// DECCOLM resets the margins, so the scrolling region the screen's resize
// looks at is gone after it; other private modes leave it.
TEST(TerminalStreamScanner, ColumnModeEndsTheScrollingRegion)
{
    // Ignores all output, because this test asks only for the state the scanner keeps.
    struct Sink : TerminalStreamScanner::Sink {
        void passthrough(const char*, std::size_t) override {}
        void event(const TerminalStreamEvent&) override {}
    } sink;
    // Setting and resetting the mode both end the region, and so does a 3 that comes after another
    // mode in the same sequence.
    for (const char* mode : {"\x1b[?3h", "\x1b[?3l", "\x1b[?25;3h"}) {
        // A fresh scanner for each mode, so no flag is left over from the round before.
        TerminalStreamScanner scanner;
        scanner.feed(QByteArray("\x1b[2;5r"), sink);
        EXPECT_TRUE(scanner.scrollingRegionSet());
        // Checked before the column mode is sent, so the flag cleared at the end can only be due
        // to that sequence.
        scanner.feed(QByteArray("\x1b[?25h\x1b[?1049h"), sink);
        EXPECT_TRUE(scanner.scrollingRegionSet());
        scanner.feed(QByteArray(mode), sink);
        EXPECT_FALSE(scanner.scrollingRegionSet()) << mode;
    }
}
