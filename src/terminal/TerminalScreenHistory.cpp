/*
 * Packs screen rows into a ring of StoredLine slots and unpacks the newest one on request.
 * storeLine() trims the blank tail, keeps one 16-bit unit per cell, turns styles into runs and
 * moves link spans and whatever does not fit into optional extras. restoreLine() goes the other
 * way through readStoredLine(), the decoder that reading history uses too. historyStart_ and
 * historyCount_ tell which slots are live and in what order, while droppedLines_ counts the lines
 * given up.
 */
#include "terminal/TerminalScreen.h"

#include <vterm.h>

#include <algorithm>
#include <cstring>

// The scrollback: rows that leave the top of the screen, kept compactly
// up to the history limit, and given back when the screen grows.

namespace tw {

// --- history ---------------------------------------------------------------

TerminalScreen::StoredLine& TerminalScreen::historyAt(std::size_t index)
{
    // Index 0 is the oldest line. With 1000 slots and historyStart_ at 3, index 999 lands in slot
    // 1002 % 1000 = 2. The ring must not be empty, as the modulo would divide by zero.
    return history_[(historyStart_ + index) % history_.size()];
}

const TerminalScreen::StoredLine& TerminalScreen::historyAt(std::size_t index) const
{
    return history_[(historyStart_ + index) % history_.size()];
}

void TerminalScreen::storeLine(const ScreenRow& row)
{
    if (scrollbackLimit_ == 0) {
        ++droppedLines_;
        return;
    }
    StoredLine* line;
    if (historyCount_ < std::size_t(scrollbackLimit_)) {
        if (history_.size() < std::size_t(scrollbackLimit_) && historyStart_ == 0) {
            history_.emplace_back();
            line = &history_.back();
        } else {
            line = &historyAt(historyCount_);
        }
        ++historyCount_;
    } else {
        // A full ring reuses its oldest slot: with A B C and start 0, D replaces A and start
        // becomes 1, so the order reads B C D.
        line = &history_[historyStart_];
        historyStart_ = (historyStart_ + 1) % history_.size();
        ++droppedLines_;
    }

    const auto& cells = row.cells;
    const int columns = int(cells.size());
    int used = columns;
    while (used > 0) {
        const ScreenCell& c = cells[std::size_t(used - 1)];
        // The foreground is left out of the test because a blank shows none. A background, a line
        // through or under the cell, or a link does count, so such cells survive the trimming.
        const bool blank = (c.character == 0 || c.character == U' ') && c.background == TerminalColor::defaultColor
                           && (c.attributes & (TerminalAttribute::reverse | TerminalAttribute::underlineMask
                                               | TerminalAttribute::strike)) == 0
                           && c.link == 0;
        if (!blank)
            break;
        --used;
    }

    // The full width is kept beside the trimmed text, since lineWraps() compares the two: "ls" on
    // an 80-column row stores 2 characters and columns 80.
    line->columns = std::uint16_t(columns);
    line->characters.resize(std::size_t(used));
    // The slot may still hold an older line, so its extras have to go before new ones are added.
    line->extras.reset();
    runScratch_.clear();
    std::uint32_t link = 0;
    int linkStart = 0;
    auto closeLink = [&](int end) {
        if (link == 0)
            return;
        if (!line->extras)
            line->extras = std::make_unique<LineExtras>();
        line->extras->links.push_back(LinkSpan{std::uint16_t(linkStart), std::uint16_t(end), link});
    };
    for (int i = 0; i < used; ++i) {
        const ScreenCell& cell = cells[std::size_t(i)];
        const char32_t c = cell.character;
        char16_t stored;
        if (c == continuationCharacter) {
            stored = continuationMark;
        } else if (c != 0 && ((cell.flags & combiningFlag) || c > 0xffff || (c >= 0xd800 && c <= 0xdfff) || c == 0xffff)) {
            if (!line->extras)
                line->extras = std::make_unique<LineExtras>();
            const std::u32string* marks = (cell.flags & combiningFlag) ? row.marks(i) : nullptr;
            const std::size_t count = 1 + (marks ? marks->size() : 0);
            // Each entry is its length followed by its characters: an e with one combining accent
            // becomes 2, e, accent. Entries carry no column, so the reader must take them in cell
            // order.
            line->extras->characters.push_back(char32_t(count));
            line->extras->characters.push_back(c);
            if (marks)
                line->extras->characters.append(*marks);
            stored = extraMark;
        } else {
            stored = char16_t(c);
        }
        line->characters[std::size_t(i)] = stored;

        // Links are tracked before the style check, whose continue skips the rest of the loop
        // body.
        if (cell.link != link) {
            closeLink(i);
            link = cell.link;
            linkStart = i;
        }
        // A run records only where it starts and lasts until the next one: ten plain cells and
        // five bold ones give runs at 0 and 10.
        if (!runScratch_.empty()) {
            const StyleRun& last = runScratch_.back();
            if (last.attributes == cell.attributes && last.foreground == cell.foreground
                && last.background == cell.background)
                continue;
        }
        runScratch_.push_back(StyleRun{std::uint16_t(i), cell.attributes, cell.foreground, cell.background});
    }
    // A link that reaches the last kept cell has no following change to close it.
    closeLink(used);
    line->runs.assign(runScratch_.begin(), runScratch_.end());
}

bool TerminalScreen::restoreLine(ScreenRow& row)
{
    if (historyCount_ == 0) {
        row.clear(columns_, ScreenCell{});
        return false;
    }
    const StoredLine& line = historyAt(historyCount_ - 1);
    // The line is decoded at the present width, so cells beyond columns_ are cut and a shorter
    // line leaves default cells at its end.
    std::vector<TerminalCell> cells(static_cast<std::size_t>(columns_));
    readStoredLine(line, cells);
    row.clear(columns_, ScreenCell{});
    for (int i = 0; i < columns_; ++i) {
        const TerminalCell& from = cells[std::size_t(i)];
        ScreenCell& to = row.cells[std::size_t(i)];
        to.character = from.width == 0 ? continuationCharacter : (from.characterCount ? from.characters[0] : 0);
        to.width = from.width;
        to.attributes = from.attributes;
        to.foreground = from.foreground;
        to.background = from.background;
        to.link = from.link;
        if (from.characterCount > 1) {
            row.setMarks(i, std::u32string(from.characters.data() + 1, from.characterCount - 1));
            to.flags |= combiningFlag;
        }
    }
    // The slot is given up only after decoding, because line refers into the ring.
    --historyCount_;
    if (historyCount_ == 0) {
        historyStart_ = 0;
        history_.clear();
    }
    everythingDirty_ = true;
    return true;
}

void TerminalScreen::clearHistory()
{
    // The count has to be added before it is reset below.
    droppedLines_ += qint64(historyCount_);
    history_.clear();
    history_.shrink_to_fit();
    historyStart_ = 0;
    historyCount_ = 0;
    everythingDirty_ = true;
}

void TerminalScreen::clearScreenAndHistory()
{
    clearHistory();
    static const char sequence[] = "\x1b[2J\x1b[3J\x1b[H";
    // The size leaves out the terminating NUL, which is not part of the sequence.
    feed(sequence, sizeof sequence - 1);
}

std::size_t TerminalScreen::historyMemoryBytes() const
{
    // Capacities are summed rather than sizes, over every slot of the ring, including those
    // outside the live range.
    std::size_t total = history_.capacity() * sizeof(StoredLine);
    for (const auto& line : history_) {
        total += line.characters.capacity() * sizeof(char16_t);
        total += line.runs.capacity() * sizeof(StyleRun);
        if (line.extras) {
            total += sizeof(LineExtras) + line.extras->characters.capacity() * sizeof(char32_t)
                     + line.extras->links.capacity() * sizeof(LinkSpan);
        }
    }
    return total;
}

} // namespace tw
