#include "ai/markdown/MarkdownBlocks.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tw {

MarkdownBlock MarkdownBlock::paragraph(QString text)
{
    MarkdownBlock block;
    block.kind = Kind::paragraph;
    block.text = std::move(text);
    return block;
}

MarkdownBlock MarkdownBlock::heading(int level, QString text)
{
    MarkdownBlock block;
    block.kind = Kind::heading;
    block.level = level;
    block.text = std::move(text);
    return block;
}

MarkdownBlock MarkdownBlock::code(QString text, QString language)
{
    MarkdownBlock block;
    block.kind = Kind::code;
    block.text = std::move(text);
    block.language = std::move(language);
    return block;
}

MarkdownBlock MarkdownBlock::quote(QString text)
{
    MarkdownBlock block;
    block.kind = Kind::quote;
    block.text = std::move(text);
    return block;
}

MarkdownBlock MarkdownBlock::listItem(QString marker, QString text, int level)
{
    MarkdownBlock block;
    block.kind = Kind::listItem;
    block.marker = std::move(marker);
    block.text = std::move(text);
    block.level = level;
    return block;
}

MarkdownBlock MarkdownBlock::table(QList<QStringList> rows)
{
    MarkdownBlock block;
    block.kind = Kind::table;
    block.rows = std::move(rows);
    return block;
}

MarkdownBlock MarkdownBlock::divider()
{
    MarkdownBlock block;
    block.kind = Kind::divider;
    return block;
}

namespace {

bool isSpaceOrTab(QChar c)
{
    return c == u' ' || c == u'\t';
}

// Spaces and tabs removed at both ends (lines hold no line breaks).
QStringView trimmed(QStringView s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isSpaceOrTab(s[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(s[end - 1]))
        --end;
    return s.sliced(begin, end - begin);
}

bool isWhitespace(QChar c)
{
    return c.isSpace();
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

qsizetype runLength(QStringView s, qsizetype from, QChar c)
{
    qsizetype i = from;
    while (i < s.size() && s[i] == c)
        ++i;
    return i - from;
}

QString joinLines(const std::vector<QStringView>& lines)
{
    qsizetype size = lines.empty() ? 0 : qsizetype(lines.size()) - 1;
    for (QStringView line : lines)
        size += line.size();
    QString out;
    out.reserve(size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += u'\n';
        out += lines[i];
    }
    return out;
}

// "^:?-{3,}:?$"
bool isAlignmentCell(QStringView cell)
{
    qsizetype i = 0;
    qsizetype end = cell.size();
    if (i < end && cell[i] == u':')
        ++i;
    if (end > i && cell[end - 1] == u':')
        --end;
    if (end - i < 3)
        return false;
    for (qsizetype k = i; k < end; ++k) {
        if (cell[k] != u'-')
            return false;
    }
    return true;
}

bool isAlignmentRow(const QStringList& cells)
{
    if (cells.isEmpty())
        return false;
    return std::all_of(cells.begin(), cells.end(), [](const QString& cell) { return isAlignmentCell(cell); });
}

// Rule of a fenced code opening: three or more equal backticks or tildes.
bool fenceOpening(QStringView trimmedLine, QChar& fence, qsizetype& length)
{
    if (trimmedLine.isEmpty())
        return false;
    const QChar c = trimmedLine[0];
    if (c != u'`' && c != u'~')
        return false;
    const qsizetype n = runLength(trimmedLine, 0, c);
    if (n < 3)
        return false;
    fence = c;
    length = n;
    return true;
}

bool isFenceClosing(QStringView trimmedLine, QChar fence, qsizetype length)
{
    if (trimmedLine.size() < length)
        return false;
    return runLength(trimmedLine, 0, fence) == trimmedLine.size();
}

// "^(?:[-+*]|[0-9]+[.)])\s+": the length of the match (marker and the
// whitespace after it) and the marker's length, or false.
bool listMarker(QStringView trimmedLine, qsizetype& markerLength, qsizetype& matchLength)
{
    qsizetype i = 0;
    if (trimmedLine.isEmpty())
        return false;
    const QChar first = trimmedLine[0];
    if (first == u'-' || first == u'+' || first == u'*') {
        i = 1;
    } else {
        while (i < trimmedLine.size() && isAsciiDigit(trimmedLine[i]))
            ++i;
        if (i == 0 || i >= trimmedLine.size() || (trimmedLine[i] != u'.' && trimmedLine[i] != u')'))
            return false;
        ++i;
    }
    markerLength = i;
    qsizetype j = i;
    while (j < trimmedLine.size() && isWhitespace(trimmedLine[j]))
        ++j;
    if (j == i)
        return false;
    matchLength = j;
    return true;
}

// Removes the first match of "\s+#+\s*$" from a heading's text.
QStringView withoutClosingSequence(QStringView text)
{
    qsizetype end = text.size();
    while (end > 0 && isWhitespace(text[end - 1]))
        --end;
    qsizetype hashes = end;
    while (hashes > 0 && text[hashes - 1] == u'#')
        --hashes;
    if (hashes == end)
        return text;
    qsizetype space = hashes;
    while (space > 0 && isWhitespace(text[space - 1]))
        --space;
    if (space == hashes)
        return text;
    return text.first(space);
}

bool isDivider(QStringView trimmedLine)
{
    QChar kind;
    qsizetype count = 0;
    for (QChar c : trimmedLine) {
        if (isWhitespace(c))
            continue;
        if (count == 0) {
            if (c != u'-' && c != u'*' && c != u'_')
                return false;
            kind = c;
        } else if (c != kind) {
            return false;
        }
        ++count;
    }
    return count > 2;
}

// A line of only "=" or only "-" (one is enough); the heading level it
// makes, or 0.
int underlineLevel(QStringView trimmedLine)
{
    if (trimmedLine.isEmpty())
        return 0;
    const QChar c = trimmedLine[0];
    if (c != u'=' && c != u'-')
        return 0;
    if (runLength(trimmedLine, 0, c) != trimmedLine.size())
        return 0;
    return c == u'=' ? 1 : 2;
}

class Parser {
public:
    explicit Parser(QStringView text)
    {
        if (text.contains(u"\r\n")) {
            normalized_ = text.toString();
            normalized_.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            text = normalized_;
            // Offsets in the normalised text are not the caller's.
            recordsRestarts_ = false;
        }
        lines_.reserve(std::size_t(text.size() / 40 + 1));
        starts_.reserve(std::size_t(text.size() / 40 + 1));
        qsizetype start = 0;
        while (true) {
            starts_.push_back(start);
            const qsizetype nl = text.indexOf(u'\n', start);
            if (nl < 0) {
                lines_.push_back(text.sliced(start));
                break;
            }
            lines_.push_back(text.sliced(start, nl - start));
            start = nl + 1;
        }
    }

    QList<MarkdownRestart> takeRestarts() { return std::move(restarts_); }

    QList<MarkdownBlock> run()
    {
        std::size_t i = 0;
        const std::size_t count = lines_.size();
        while (i < count) {
            const QStringView line = lines_[i];
            const QStringView t = trimmed(line);

            if (t.isEmpty()) {
                flush();
                ++i;
                // Nothing is carried past a blank line here: no paragraph
                // is open and no fence, table or quote holds the line.
                if (recordsRestarts_ && i < count)
                    restarts_.push_back({starts_[i], blocks_.size()});
                continue;
            }

            QChar fence;
            qsizetype fenceLength = 0;
            if (fenceOpening(t, fence, fenceLength)) {
                flush();
                const QString language = trimmed(t.sliced(fenceLength)).toString();
                std::vector<QStringView> code;
                std::size_t j = i + 1;
                while (j < count && !isFenceClosing(trimmed(lines_[j]), fence, fenceLength)) {
                    code.push_back(lines_[j]);
                    ++j;
                }
                blocks_.append(MarkdownBlock::code(joinLines(code), language));
                i = j < count ? j + 1 : j;
                continue;
            }

            if (i + 1 < count && line.contains(u'|')) {
                if (std::size_t next = tableAt(i); next != i) {
                    i = next;
                    continue;
                }
            }

            if (t[0] == u'#') {
                const qsizetype hashes = runLength(t, 0, u'#');
                if (hashes <= 6 && (hashes == t.size() || t[hashes] == u' ')) {
                    flush();
                    const QStringView rest = trimmed(t.sliced(hashes));
                    blocks_.append(MarkdownBlock::heading(int(hashes), withoutClosingSequence(rest).toString()));
                    ++i;
                    continue;
                }
            }

            if (i + 1 < count) {
                if (const int level = underlineLevel(trimmed(lines_[i + 1]))) {
                    flush();
                    blocks_.append(MarkdownBlock::heading(level, t.toString()));
                    i += 2;
                    continue;
                }
            }

            if (isDivider(t)) {
                flush();
                blocks_.append(MarkdownBlock::divider());
                ++i;
                continue;
            }

            if (t[0] == u'>') {
                flush();
                std::vector<QStringView> quoted;
                std::size_t j = i;
                while (j < count) {
                    const QStringView q = trimmed(lines_[j]);
                    if (q.isEmpty() || q[0] != u'>')
                        break;
                    quoted.push_back(trimmed(q.sliced(1)));
                    ++j;
                }
                blocks_.append(MarkdownBlock::quote(joinLines(quoted)));
                i = j;
                continue;
            }

            qsizetype markerLength = 0;
            qsizetype matchLength = 0;
            if (listMarker(t, markerLength, matchLength)) {
                flush();
                appendListItem(line, t, markerLength, matchLength);
                ++i;
                continue;
            }

            paragraph_.push_back(line);
            ++i;
        }
        flush();
        return std::move(blocks_);
    }

private:
    void flush()
    {
        if (paragraph_.empty())
            return;
        blocks_.append(MarkdownBlock::paragraph(joinLines(paragraph_)));
        paragraph_.clear();
    }

    // A table starting at line i: the index of the line after it, or i when
    // the line does not start one.
    std::size_t tableAt(std::size_t i)
    {
        const QStringList header = MarkdownBlocks::splitTableCells(lines_[i]);
        const QStringList alignment = MarkdownBlocks::splitTableCells(lines_[i + 1]);
        if (!isAlignmentRow(alignment) || alignment.size() != header.size())
            return i;
        flush();
        const qsizetype columns = header.size();
        QList<QStringList> rows;
        rows.append(header);
        std::size_t j = i + 2;
        while (j < lines_.size()) {
            const QStringView row = lines_[j];
            if (!row.contains(u'|') || trimmed(row).isEmpty())
                break;
            QStringList cells = MarkdownBlocks::splitTableCells(row);
            if (cells.size() > columns)
                cells.resize(columns);
            while (cells.size() < columns)
                cells.append(QString());
            rows.append(std::move(cells));
            ++j;
        }
        blocks_.append(MarkdownBlock::table(std::move(rows)));
        return j;
    }

    void appendListItem(QStringView line, QStringView t, qsizetype markerLength, qsizetype matchLength)
    {
        QString marker = t.first(markerLength).toString();
        if (marker == u"-" || marker == u"+" || marker == u"*")
            marker = QStringLiteral("•");
        QStringView text = t.sliced(matchLength);
        if (text.startsWith(u"[ ] ")) {
            marker = QStringLiteral("☐");
            text = text.sliced(4);
        } else if (text.size() >= 4 && text[0] == u'[' && (text[1] == u'x' || text[1] == u'X') &&
                   text[2] == u']' && text[3] == u' ') {
            marker = QStringLiteral("☑");
            text = text.sliced(4);
        }
        qsizetype indent = 0;
        while (indent < line.size() && isWhitespace(line[indent]))
            ++indent;
        blocks_.append(MarkdownBlock::listItem(marker, text.toString(), int(std::min<qsizetype>(indent / 2, 6))));
    }

    QString normalized_;
    std::vector<QStringView> lines_;
    std::vector<qsizetype> starts_; // each line's offset in the text
    bool recordsRestarts_ = true;
    QList<MarkdownRestart> restarts_;
    std::vector<QStringView> paragraph_;
    QList<MarkdownBlock> blocks_;
};

} // namespace

namespace MarkdownBlocks {

QList<MarkdownBlock> parse(QStringView text)
{
    return Parser(text).run();
}

MarkdownParse parseWithRestarts(QStringView text)
{
    Parser parser(text);
    MarkdownParse parsed;
    parsed.blocks = parser.run();
    parsed.restarts = parser.takeRestarts();
    return parsed;
}

MarkdownParse parseExtending(QStringView text, QStringView previousText, const MarkdownParse& previous,
                             qsizetype* unchangedBlocks)
{
    if (unchangedBlocks)
        *unchangedBlocks = 0;
    // A previous text with restarts has no CRLF; the new part must have none
    // either (a CR at the old end may pair with a new LF).
    if (previous.restarts.isEmpty() || !text.startsWith(previousText)
        || text.sliced(std::max<qsizetype>(0, previousText.size() - 1)).contains(u"\r\n"))
        return parseWithRestarts(text);
    const MarkdownRestart from = previous.restarts.last();
    if (from.offset > previousText.size() || from.blocksBefore > previous.blocks.size())
        return parseWithRestarts(text);
    Parser parser(text.sliced(from.offset));
    MarkdownParse parsed;
    parsed.blocks = previous.blocks.first(from.blocksBefore);
    parsed.blocks.append(parser.run());
    parsed.restarts = previous.restarts;
    for (MarkdownRestart restart : parser.takeRestarts()) {
        restart.offset += from.offset;
        restart.blocksBefore += from.blocksBefore;
        parsed.restarts.append(restart);
    }
    if (unchangedBlocks)
        *unchangedBlocks = from.blocksBefore;
    return parsed;
}

QStringList splitTableCells(QStringView line)
{
    const QStringView t = trimmed(line);
    QStringList cells;
    QString cell;
    bool escaped = false;
    qsizetype openSpan = 0;
    qsizetype i = 0;
    while (i < t.size()) {
        const QChar c = t[i];
        if (escaped) {
            cell += c;
            escaped = false;
            ++i;
            continue;
        }
        if (c == u'\\') {
            cell += c;
            escaped = true;
            ++i;
            continue;
        }
        if (c == u'`') {
            const qsizetype k = runLength(t, i, u'`');
            cell += t.sliced(i, k);
            if (openSpan == 0)
                openSpan = k;
            else if (openSpan == k)
                openSpan = 0;
            i += k;
            continue;
        }
        if (c == u'|' && openSpan == 0) {
            cells.append(std::move(cell));
            cell = QString();
            ++i;
            continue;
        }
        cell += c;
        ++i;
    }
    cells.append(std::move(cell));
    if (t.startsWith(u'|'))
        cells.removeFirst();
    if (t.endsWith(u'|') && !cells.isEmpty() && cells.last().isEmpty())
        cells.removeLast();
    for (QString& c : cells)
        c = trimmed(c).toString();
    return cells;
}

} // namespace MarkdownBlocks

} // namespace tw
