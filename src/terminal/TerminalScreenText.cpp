/*
 * Reads the screen and its history as one run of numbered lines, from firstLine() up to but not
 * including endLine(), with the screen starting at screenTopLine(). readLine() turns a line from
 * either source into the same row of TerminalCell values, and cellsText() turns cells into text,
 * optionally with a map from text index back to column. Copying, searching, word selection and
 * link detection are built on these two. Links are stored in cells as numbers, which
 * registerLink() hands out and hyperlinkURI() resolves.
 */
#include "terminal/TerminalScreen.h"

#include <QList>
#include <QRegularExpression>

#include <vterm.h>

#include <algorithm>

// What is read off the screen and its history: cells and texts of lines,
// the styled copy of the buffer, links, selections and search.

namespace tw {

namespace {

bool isWordCharacter(char32_t c)
{
    if (c == 0 || c == ' ')
        return false;
    // The accepted punctuation keeps paths, addresses and options whole, so /usr/lib/a.so is one
    // word. Everything outside ASCII counts as part of a word.
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               || std::u32string_view(U"-_.~/:@%+#?&=,").find(c) != std::u32string_view::npos;
    }
    return true;
}

} // namespace

// --- reading ---------------------------------------------------------------

void TerminalScreen::readStoredLine(const StoredLine& line, std::vector<TerminalCell>& cells) const
{
    // Both positions only move forward, so the cells must be decoded from left to right. The
    // caller passes at least columns_ cells in their default state, since fields without stored
    // data are left untouched.
    std::size_t run = 0;
    std::size_t extra = 0;
    const int stored = int(line.characters.size());
    const int used = std::min(stored, columns_);
    for (int i = 0; i < used; ++i) {
        TerminalCell& cell = cells[std::size_t(i)];
        const char16_t c = line.characters[std::size_t(i)];
        if (c == continuationMark) {
            cell.width = 0;
            cell.characterCount = 0;
        } else if (c == extraMark) {
            const auto& extras = line.extras->characters;
            const int count = int(extras[extra]);
            // Characters beyond the cell's capacity are dropped, but the position still moves by
            // the full stored count; otherwise the next entry would be read from the middle of
            // this one. A count of 2 moves it by 3.
            const int kept = std::min(count, TerminalCell::maximumCharacters);
            for (int k = 0; k < kept; ++k)
                cell.characters[std::size_t(k)] = extras[extra + 1 + std::size_t(k)];
            cell.characterCount = std::uint8_t(kept);
            extra += 1 + std::size_t(count);
        } else if (c != 0) {
            cell.characters[0] = c;
            cell.characterCount = 1;
        }
        // The width is not stored but seen from the mark in the next cell. When the line is wider
        // than the screen and the cut falls between the halves, the left half becomes a single
        // cell.
        if (c != continuationMark && i + 1 < stored && line.characters[std::size_t(i + 1)] == continuationMark)
            cell.width = i + 1 < columns_ ? 2 : 1;
        // Moves on once the next run's start is reached: with runs at 0 and 10, column 9 still
        // uses the first and column 10 the second.
        while (run + 1 < line.runs.size() && line.runs[run + 1].start <= i)
            ++run;
        if (run < line.runs.size()) {
            cell.attributes = line.runs[run].attributes;
            cell.foreground = line.runs[run].foreground;
            cell.background = line.runs[run].background;
        }
    }
    if (line.extras) {
        for (const auto& span : line.extras->links) {
            // The span's end is exclusive, and spans may reach past the present width.
            for (int i = span.start; i < span.end && i < columns_; ++i)
                cells[std::size_t(i)].link = span.link;
        }
    }
}

void TerminalScreen::readScreenRow(int rowIndex, std::vector<TerminalCell>& cells) const
{
    const ScreenRow& row = activeRows()[std::size_t(rowIndex)];
    // The row's own length may differ from columns_, so only the columns that both have are read.
    const int count = std::min(int(row.cells.size()), columns_);
    for (int column = 0; column < count; ++column) {
        const ScreenCell& cell = row.cells[std::size_t(column)];
        TerminalCell& out = cells[std::size_t(column)];
        if (cell.character == continuationCharacter) {
            out.width = 0;
        } else {
            // Wide while its right half is still there.
            out.width = column + 1 < count && row.cells[std::size_t(column + 1)].character == continuationCharacter ? 2 : 1;
            if (cell.character != 0) {
                out.characters[0] = cell.character;
                out.characterCount = 1;
                if (cell.flags & combiningFlag) {
                    if (const auto* marks = row.marks(column)) {
                        for (char32_t mark : *marks) {
                            // Marks beyond the cell's capacity are left out, as they are for
                            // stored lines.
                            if (out.characterCount >= TerminalCell::maximumCharacters)
                                break;
                            out.characters[out.characterCount++] = mark;
                        }
                    }
                }
            }
        }
        out.attributes = cell.attributes;
        out.foreground = cell.foreground;
        out.background = cell.background;
        out.link = cell.link;
    }
}

void TerminalScreen::readLine(qint64 line, std::vector<TerminalCell>& cells) const
{
    // The cells are reset even for a line out of range, which therefore reads as a blank row.
    // Callers can index up to columns_ - 1 without checking the line first.
    cells.assign(std::size_t(columns_), TerminalCell{});
    if (line < firstLine() || line >= endLine())
        return;
    const qint64 top = screenTopLine();
    if (line >= top)
        readScreenRow(int(line - top), cells);
    else
        readStoredLine(historyAt(std::size_t(line - firstLine())), cells);
}

QString TerminalScreen::cellsText(const std::vector<TerminalCell>& cells, int from, int to,
                                  std::vector<int>* columnOfIndex) const
{
    QString text;
    to = std::min(to, int(cells.size()));
    for (int column = std::max(from, 0); column < to; ++column) {
        const TerminalCell& cell = cells[std::size_t(column)];
        // The right half of a wide character adds no text, so a range that starts on one misses
        // the character unless the caller steps back first.
        if (cell.width == 0)
            continue;
        const qsizetype before = text.size();
        if (cell.characterCount == 0)
            text.append(QLatin1Char(' '));
        else
            text.append(QString::fromUcs4(cell.characters.data(), cell.characterCount));
        // One entry per UTF-16 unit, not per cell: a character in column 4 that needs a surrogate
        // pair adds 4 twice. Entries are appended, so a vector that is used again must be cleared
        // by the caller.
        if (columnOfIndex) {
            for (qsizetype i = before; i < text.size(); ++i)
                columnOfIndex->push_back(column);
        }
    }
    return text;
}

QString TerminalScreen::lineText(qint64 line) const
{
    std::vector<TerminalCell> cells;
    readLine(line, cells);
    QString text = cellsText(cells, 0, columns_, nullptr);
    qsizetype end = text.size();
    // Cells never written also read as spaces, so the unused right part of the line goes away
    // here.
    while (end > 0 && text.at(end - 1) == QLatin1Char(' '))
        --end;
    text.truncate(end);
    return text;
}

bool TerminalScreen::lineWraps(qint64 line) const
{
    // The last line has nothing to run on into, which also ends the loop in lineAt().
    if (line < firstLine() || line + 1 >= endLine())
        return false;
    const qint64 top = screenTopLine();
    if (line >= top) {
        // Wrapping is judged by the last cell: anything in it other than a space counts as running
        // on into the next line.
        const ScreenCell& last = activeRows()[std::size_t(line - top)].cells.back();
        return last.character != 0 && last.character != U' ';
    }
    const StoredLine& stored = historyAt(std::size_t(line - firstLine()));
    // storeLine() cuts blank tails, so as many characters as columns means that nothing was cut.
    // The stored width must also match the present one: a line stored at 80 columns does not count
    // as wrapped at 100.
    return stored.columns == columns_ && int(stored.characters.size()) == stored.columns
           && stored.characters.back() != u' ';
}

QString TerminalScreen::bufferText() const
{
    // The alternate screen is copied without the history before it.
    const qint64 begin = alternateScreen_ ? screenTopLine() : firstLine();
    QStringList lines;
    for (qint64 line = begin; line < endLine(); ++line)
        lines.append(lineText(line));
    // Only empty lines at the end are removed; those in between keep their place.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.join(QLatin1Char('\n'));
}

namespace {

// A cell that shows nothing, not even a colour or a line under or through it.
bool showsNothing(const TerminalCell& cell)
{
    return cell.isBlank() && cell.background == TerminalColor::defaultColor
           && (cell.attributes
               & (TerminalAttribute::reverse | TerminalAttribute::underlineMask | TerminalAttribute::strike))
                  == 0;
}

void appendColorParameters(QByteArray& out, std::uint32_t color, bool background)
{
    const std::uint32_t kind = color & TerminalColor::kindMask;
    if (kind == TerminalColor::indexedKind) {
        const int index = int(color & 0xff);
        // Palette colours use the short codes where they exist: foreground 1 gives 31, background
        // 9 gives 100 + 9 - 8 = 101, and foreground 200 gives 38;5;200. A default colour adds
        // nothing, as the reset that opens the sequence already covers it.
        if (index < 8)
            out += ';' + QByteArray::number((background ? 40 : 30) + index);
        else if (index < 16)
            out += ';' + QByteArray::number((background ? 100 : 90) + index - 8);
        else
            out += (background ? ";48;5;" : ";38;5;") + QByteArray::number(index);
    } else if (kind == TerminalColor::rgbKind) {
        out += (background ? ";48;2;" : ";38;2;") + QByteArray::number((color >> 16) & 0xff) + ';'
               + QByteArray::number((color >> 8) & 0xff) + ';' + QByteArray::number(color & 0xff);
    }
}

// One SGR sequence that sets exactly the cell's look, starting from a reset.
void appendStyle(QByteArray& out, const TerminalCell& cell)
{
    namespace A = TerminalAttribute;
    // Every parameter after this 0 brings its own semicolon, so they can follow in any
    // combination: bold with foreground 1 becomes 0;1;31.
    out += "\x1b[0";
    if (cell.attributes & A::bold)
        out += ";1";
    if (cell.attributes & A::italic)
        out += ";3";
    // The three styles are single, double and curly; the last needs the colon form.
    switch (cell.underline()) {
    case 1:
        out += ";4";
        break;
    case 2:
        out += ";21";
        break;
    case 3:
        out += ";4:3";
        break;
    default:
        break;
    }
    if (cell.attributes & A::blink)
        out += ";5";
    if (cell.attributes & A::reverse)
        out += ";7";
    if (cell.attributes & A::conceal)
        out += ";8";
    if (cell.attributes & A::strike)
        out += ";9";
    appendColorParameters(out, cell.foreground, false);
    appendColorParameters(out, cell.background, true);
    out += 'm';
}

bool sameStyle(const TerminalCell& a, const TerminalCell& b)
{
    // Text, width and link are not compared, so a change of link alone starts no new sequence.
    return a.attributes == b.attributes && a.foreground == b.foreground && a.background == b.background;
}

} // namespace

QByteArray TerminalScreen::styledBufferBytes() const
{
    const qint64 begin = alternateScreen_ ? screenTopLine() : firstLine();
    const TerminalCursor at = cursor();
    std::vector<TerminalCell> cells;
    // Measures whatever row readLine() last put into cells, so it must be called after each read
    // and before the next.
    const auto usedColumns = [&] {
        int used = int(cells.size());
        while (used > 0 && showsNothing(cells[std::size_t(used - 1)]))
            --used;
        return used;
    };
    qint64 last = endLine() - 1;
    // Empty rows below the cursor are left out, but never the cursor's own line or those above it.
    while (last >= begin && last > at.line) {
        readLine(last, cells);
        if (usedColumns() > 0)
            break;
        --last;
    }

    QByteArray out;
    const TerminalCell plain;
    TerminalCell style = plain;
    for (qint64 line = begin; line <= last; ++line) {
        readLine(line, cells);
        int used = usedColumns();
        // The cursor's line is written at least up to the cursor: a prompt of $ and a space with
        // the cursor in column 2 would otherwise lose its space, since trailing blanks are not
        // counted as used.
        if (line == at.line)
            used = std::min(std::max(used, at.column), columns_);
        for (int column = 0; column < used; ++column) {
            const TerminalCell& cell = cells[std::size_t(column)];
            if (cell.width == 0)
                continue;
            // A sequence is written only where the look changes. style holds what the output last
            // set, across line breaks too.
            if (!sameStyle(cell, style)) {
                appendStyle(out, cell);
                style = cell;
            }
            if (cell.characterCount == 0)
                out += ' ';
            else
                out += QString::fromUcs4(cell.characters.data(), cell.characterCount).toUtf8();
        }
        // A wrapped line gets no break, so its text runs straight on into the next line.
        if (line < last && !lineWraps(line)) {
            // A line feed under a background colour would paint the new line.
            if (!sameStyle(style, plain)) {
                out += "\x1b[0m";
                style = plain;
            }
            out += "\r\n";
        }
    }
    // Leaves the receiver in the plain style, whatever the last cell had.
    if (!sameStyle(style, plain))
        out += "\x1b[0m";
    return out;
}

TerminalCursor TerminalScreen::cursor() const
{
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    TerminalCursor cursor;
    // libvterm counts rows from the top of the screen; adding the top line gives the numbering
    // that readLine() uses.
    cursor.line = screenTopLine() + pos.row;
    // The engine keeps a double-width line's cursor within half the columns:
    // on a screen one column wide that is column -1.
    cursor.column = std::clamp(pos.col, 0, std::max(columns_ - 1, 0));
    cursor.visible = cursorVisible_;
    cursor.blinking = cursorBlink_;
    cursor.shape = cursorShape_;
    return cursor;
}

std::optional<qint64> TerminalScreen::promptStartLine() const
{
    // The remembered line may have left the buffer since it was set, and is then no longer
    // reported.
    if (promptStart_ && *promptStart_ >= firstLine() && *promptStart_ < endLine())
        return promptStart_;
    return std::nullopt;
}

// --- links -----------------------------------------------------------------

std::uint32_t TerminalScreen::registerLink(const QString& uri, const QString& id)
{
    // Cells of one id (or of the same address without id) share a number.
    const QString key = id.isEmpty() ? QString(QStringLiteral("\x01") + uri) : QString(id + QLatin1Char('\x02') + uri);
    if (auto it = linkNumbers_.find(key); it != linkNumbers_.end())
        return it->second;
    constexpr std::size_t maximumLinks = 4096;
    if (links_.size() >= maximumLinks) {
        // begin() is the oldest entry as long as links_ is ordered by number, since numbers are
        // handed out in rising order.
        const auto oldest = links_.begin();
        // The key must go along with the number: left behind, it would keep returning a number
        // that hyperlinkURI() no longer finds. It goes first because the comparison still reads
        // the entry erased below.
        std::erase_if(linkNumbers_, [&](const auto& entry) { return entry.second == oldest->first; });
        links_.erase(oldest);
    }
    const std::uint32_t number = nextLinkNumber_++;
    links_.emplace(number, uri);
    linkNumbers_.emplace(key, number);
    return number;
}

std::optional<QString> TerminalScreen::hyperlinkURI(std::uint32_t link) const
{
    // Cells can still carry the number of a link that was pushed out of the table; they then give
    // no address.
    if (auto it = links_.find(link); it != links_.end())
        return it->second;
    return std::nullopt;
}

std::optional<QString> TerminalScreen::hyperlinkAt(TerminalPoint point) const
{
    // The column must be checked before it is used as an index below.
    if (!containsLine(point.line) || point.column < 0 || point.column >= columns_)
        return std::nullopt;
    std::vector<TerminalCell> cells;
    readLine(point.line, cells);
    const std::uint32_t link = cells[std::size_t(point.column)].link;
    if (link == 0)
        return std::nullopt;
    return hyperlinkURI(link);
}

std::optional<QString> TerminalScreen::linkAt(TerminalPoint point) const
{
    // A link set by the remote side wins over an address that merely appears in the text.
    if (auto link = hyperlinkAt(point))
        return link;
    std::vector<TerminalCell> cells;
    readLine(point.line, cells);
    std::vector<int> columns;
    const QString text = cellsText(cells, 0, columns_, &columns);
    static const QRegularExpression address(QStringLiteral(R"(https?://[^\s<>"'`]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    auto matches = address.globalMatch(text);
    while (matches.hasNext()) {
        const auto match = matches.next();
        QString url = match.captured();
        // Punctuation that ends a sentence or closes a quotation is not taken as part of the
        // address.
        while (!url.isEmpty() && QStringLiteral(".,;:!?'\"").contains(url.back()))
            url.chop(1);
        // A closing bracket goes only if the address has no opening one, so an address in brackets
        // loses it while a balanced pair stays. This comes after the punctuation, so a bracket
        // followed by a full stop loses both.
        if (url.endsWith(QLatin1Char(')')) && !url.contains(QLatin1Char('(')))
            url.chop(1);
        const qsizetype start = match.capturedStart();
        const qsizetype end = start + url.size();
        if (start >= qsizetype(columns.size()) || end == start)
            continue;
        // Text index and column differ after wide characters, so the hit is compared in columns.
        const int firstColumn = columns[std::size_t(start)];
        const int lastColumn = columns[std::size_t(end - 1)];
        if (point.column >= firstColumn && point.column <= lastColumn)
            return url;
    }
    return std::nullopt;
}

// --- selection and search --------------------------------------------------

QString TerminalScreen::text(const TerminalRange& range, bool rectangular) const
{
    TerminalPoint start = range.start;
    TerminalPoint end = range.end;
    // A selection dragged upwards arrives with its ends reversed.
    if (end < start)
        std::swap(start, end);
    if (start.line < firstLine())
        start = TerminalPoint{firstLine(), 0};
    if (end.line >= endLine())
        end = TerminalPoint{endLine() - 1, columns_};
    // A range wholly outside the buffer ends up reversed by the clamping: if it lies above the
    // first line, start moves to that line while end stays before it.
    if (end < start)
        return {};
    const int left = std::min(range.start.column, range.end.column);
    const int right = std::max(range.start.column, range.end.column);

    QString result;
    std::vector<TerminalCell> cells;
    for (qint64 line = start.line; line <= end.line; ++line) {
        readLine(line, cells);
        int from = rectangular ? left : (line == start.line ? start.column : 0);
        int to = rectangular ? right : (line == end.line ? end.column : columns_);
        // A wide character is taken whole when either half is selected.
        if (from > 0 && from < columns_ && cells[std::size_t(from)].width == 0)
            --from;
        QString piece = cellsText(cells, from, to, nullptr);
        // Wrapped lines are joined without a break and keep their trailing spaces, which belong to
        // the running text. A rectangular selection breaks after every line.
        const bool wraps = !rectangular && line != end.line && to >= columns_ && lineWraps(line);
        if (!wraps) {
            qsizetype trimmed = piece.size();
            while (trimmed > 0 && piece.at(trimmed - 1) == QLatin1Char(' '))
                --trimmed;
            piece.truncate(trimmed);
        }
        result += piece;
        if (line != end.line && !wraps)
            result += QLatin1Char('\n');
    }
    return result;
}

TerminalRange TerminalScreen::wordAt(TerminalPoint point) const
{
    std::vector<TerminalCell> cells;
    readLine(point.line, cells);
    int column = std::clamp(point.column, 0, columns_ - 1);
    // The right half has no text of its own, so the search starts from the character it belongs
    // to.
    if (cells[std::size_t(column)].width == 0 && column > 0)
        --column;
    auto wordCell = [&](int c) {
        const TerminalCell& cell = cells[std::size_t(c)];
        if (cell.width == 0)
            return true; // right half of a wide character
        return cell.characterCount > 0 && isWordCharacter(cell.characters[0]);
    };
    // Off a word, the range covers just the one cell, or both halves of a wide character.
    if (!wordCell(column)) {
        const int end = column + (cells[std::size_t(column)].width == 2 ? 2 : 1);
        return TerminalRange{{point.line, column}, {point.line, std::min(end, columns_)}};
    }
    int start = column;
    while (start > 0 && wordCell(start - 1))
        --start;
    // Right halves always pass the test, so the walk can stop on one whose left half does not
    // belong to the word. That column is given back.
    if (cells[std::size_t(start)].width == 0)
        ++start;
    int end = column + 1;
    while (end < columns_ && wordCell(end))
        ++end;
    return TerminalRange{{point.line, start}, {point.line, end}};
}

TerminalRange TerminalScreen::lineAt(TerminalPoint point) const
{
    qint64 first = point.line;
    while (first > firstLine() && lineWraps(first - 1))
        --first;
    qint64 last = point.line;
    while (lineWraps(last))
        ++last;
    // The end column is exclusive, so columns_ takes in the last cell.
    return TerminalRange{{first, 0}, {last, columns_}};
}

std::optional<TerminalRange> TerminalScreen::find(const QString& needle, TerminalPoint from, bool backwards,
                                                  bool caseSensitive) const
{
    if (needle.isEmpty())
        return std::nullopt;
    const Qt::CaseSensitivity sensitivity = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const qint64 first = alternateScreen_ ? screenTopLine() : firstLine();
    const qint64 count = endLine() - first;
    if (count <= 0)
        return std::nullopt;
    // A starting line outside the buffer is pulled to its nearest end. It then no longer equals
    // from.line, so no column limit applies and every match on that line qualifies.
    qint64 startLine = std::clamp(from.line, first, endLine() - 1);

    std::vector<TerminalCell> cells;
    std::vector<int> columns;
    // The starting line is visited twice. With 100 lines and a start at 40, step 0 takes only
    // matches beyond the given column, steps 1 to 99 cover the other lines, and step 100 returns
    // to 40 for the remaining matches.
    for (qint64 step = 0; step <= count; ++step) {
        qint64 line = backwards ? startLine - step : startLine + step;
        // The second modulo keeps the offset from going negative when searching backwards: with
        // 100 lines, offset -1 becomes (-1 + 100) % 100 = 99.
        line = first + ((line - first) % count + count) % count;
        readLine(line, cells);
        // cellsText() only appends, so entries of the previous line would shift every lookup.
        columns.clear();
        const QString text = cellsText(cells, 0, columns_, &columns);
        auto rangeAt = [&](qsizetype index) {
            const int startColumn = columns[std::size_t(index)];
            const qsizetype lastIndex = index + needle.size() - 1;
            const int lastColumn = columns[std::size_t(lastIndex)];
            // A match that ends on a wide character covers both of its columns.
            const int end = lastColumn + (cells[std::size_t(lastColumn)].width == 2 ? 2 : 1);
            return TerminalRange{{line, startColumn}, {line, std::min(end, columns_)}};
        };
        const bool onStartLine = step == 0 && from.line == line;
        const bool wrappedToStart = step == count && from.line == line;
        if (!backwards) {
            qsizetype index = 0;
            while ((index = text.indexOf(needle, index, sensitivity)) >= 0) {
                const TerminalRange range = rangeAt(index);
                // Strictly after the given column, so passing the start of the last hit finds the
                // next one. If it is the only one, the final step returns it again.
                if ((!onStartLine || range.start.column > from.column)
                    && (!wrappedToStart || range.start.column <= from.column))
                    return range;
                // Moves by one so that overlapping matches are found: aa occurs in aaa at 0 and at
                // 1.
                ++index;
            }
        } else {
            qsizetype index = text.size() - 1;
            // The index is tested before the call because lastIndexOf() takes -1 as the end of the
            // text, which would start the search over.
            while (index >= 0 && (index = text.lastIndexOf(needle, index, sensitivity)) >= 0) {
                const TerminalRange range = rangeAt(index);
                if ((!onStartLine || range.start.column < from.column)
                    && (!wrappedToStart || range.start.column >= from.column))
                    return range;
                --index;
            }
        }
    }
    return std::nullopt;
}

std::vector<TerminalRange> TerminalScreen::findAll(const QString& needle, bool caseSensitive, std::size_t limit) const
{
    std::vector<TerminalRange> result;
    if (needle.isEmpty())
        return result;
    const Qt::CaseSensitivity sensitivity = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    const qint64 first = alternateScreen_ ? screenTopLine() : firstLine();
    std::vector<TerminalCell> cells;
    std::vector<int> columns;
    for (qint64 line = first; line < endLine() && result.size() < limit; ++line) {
        readLine(line, cells);
        columns.clear();
        const QString text = cellsText(cells, 0, columns_, &columns);
        qsizetype index = 0;
        // The limit is checked for each match as well, so a line with many of them cannot exceed
        // it.
        while (result.size() < limit && (index = text.indexOf(needle, index, sensitivity)) >= 0) {
            const int startColumn = columns[std::size_t(index)];
            const int lastColumn = columns[std::size_t(index + needle.size() - 1)];
            const int end = lastColumn + (cells[std::size_t(lastColumn)].width == 2 ? 2 : 1);
            result.push_back(TerminalRange{{line, startColumn}, {line, std::min(end, columns_)}});
            // Skips the whole match, so results do not overlap: aa in aaaa gives 0 and 2, where
            // find() would also stop at 1.
            index += needle.size();
        }
    }
    return result;
}

} // namespace tw
