#pragma once

// The block structure of a Markdown text, for display: fenced code, tables,
// headings, dividers, quotes, list items and paragraphs, in source order.
// Inline markup (emphasis, code spans, links, escapes) is left inside the
// block texts for the views to render. The assistant's replies and the
// application's documents are both shown through it.

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace tw {

// One display block. Only the fields of its kind are set; the others keep
// their defaults, so two blocks are equal when their kinds and payloads are.
struct MarkdownBlock {
    enum class Kind { paragraph, heading, code, quote, listItem, table, divider };

    Kind kind = Kind::paragraph;
    // paragraph, heading, code, quote and list item: the block's text.
    QString text;
    // heading: 1 to 6; list item: nesting 0 to 6.
    int level = 0;
    // code: the word after the opening fence, empty when there is none.
    QString language;
    // list item: "•", "☐", "☑" or the ordered marker as written ("1.", "2)").
    QString marker;
    // table: the header first; every row has the header's number of cells.
    QList<QStringList> rows;

    static MarkdownBlock paragraph(QString text);
    static MarkdownBlock heading(int level, QString text);
    static MarkdownBlock code(QString text, QString language);
    static MarkdownBlock quote(QString text);
    static MarkdownBlock listItem(QString marker, QString text, int level);
    static MarkdownBlock table(QList<QStringList> rows);
    static MarkdownBlock divider();

    friend bool operator==(const MarkdownBlock&, const MarkdownBlock&) = default;
};

// A place where parsing can begin again with nothing carried over from the
// lines before: the start of a line after a blank line that no code fence
// holds (and not the text's last line). What comes after it never changes
// the blocks before it, which are `blocksBefore` in number.
struct MarkdownRestart {
    qsizetype offset = 0;
    qsizetype blocksBefore = 0;
    friend bool operator==(const MarkdownRestart&, const MarkdownRestart&) = default;
};

// The blocks of a text with the places where their parsing may restart.
struct MarkdownParse {
    QList<MarkdownBlock> blocks;
    // In text order; none for a text with CRLF line ends.
    QList<MarkdownRestart> restarts;
    friend bool operator==(const MarkdownParse&, const MarkdownParse&) = default;
};

namespace MarkdownBlocks {

// The blocks of a whole text in source order. Pure and thread-safe; never
// fails. An empty text, or one of blank lines only, gives no blocks.
QList<MarkdownBlock> parse(QStringView text);
MarkdownParse parseWithRestarts(QStringView text);
// The parse of `text`, always equal to parseWithRestarts(text). When `text`
// begins with `previousText`, whose parse `previous` is, only what follows
// the last restart of `previous` is parsed again (a streaming reply parses
// its tail, not the whole reply, as it grows). `unchangedBlocks` (optional)
// is set to how many leading blocks are taken over from `previous` as they
// are (0 when the text was parsed whole).
MarkdownParse parseExtending(QStringView text, QStringView previousText, const MarkdownParse& previous,
                             qsizetype* unchangedBlocks = nullptr);

// The cells of one table line: "|" splits outside code spans and when not
// escaped by a backslash (which stays in the cell); outer pipes are dropped
// and every cell is trimmed.
QStringList splitTableCells(QStringView line);

} // namespace MarkdownBlocks

} // namespace tw
