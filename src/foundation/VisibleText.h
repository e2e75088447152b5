#pragma once

// Texts from outside (a model's words, a file's content, a peer's names)
// drawn so that nothing in them can hide or rearrange what a person checks
// before acting on it:
// - every character that draws nothing or next to nothing (by Unicode's
//   tables, foundation/UnicodeCharacters.h: fillers, default-ignorables,
//   bidirectional and other format controls, controls, private use, lone
//   surrogates, unassigned code points) and every white space other than
//   the blank (and, where asked, the tab) is replaced by a marker naming it
//   and how many stand in the run ("[不可见 U+202E×1]");
// - a line that still holds a right-to-left letter or digit is one
//   left-to-right override, so it shows in the order it is stored and read.
// A text that needs none of this comes back unchanged. The words that can
// pass for something they are not (unicodeSuspectWords) are named one line
// each, every suspect character by code point and Unicode name. Pure.

#include "foundation/UnicodeCharacters.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <vector>

namespace tw {

// Whether a character is drawn as a marker wherever it stands: everything
// that is not a visible character, the blank U+0020 aside.
bool drawsAsVisibleMarker(char32_t codePoint);

// The marker of a run of `count` equal characters: "[空格×140]",
// "[制表符×2]", "[空白 U+00A0×1]", "[填充符 U+3164×1]", "[不可见 U+200B×3]".
QString visibleCharacterMarker(char32_t codePoint, qsizetype count);

struct VisibleTextOptions {
    // Tabs are drawn as they are (a file's indentation) rather than marked.
    bool keepTabs = false;
    // Line feeds are marked too: a name or an identifier shown on one row.
    bool markLineFeeds = false;
};

// The text with every character that would not show as a counted marker,
// line feeds kept as line breaks unless asked otherwise, and each line that could be reordered
// wrapped in a left-to-right override (U+202D … U+202C).
// `markers`, when given, receives the [start, end) of every marker in the
// result, for a view that draws them apart from the text around them.
QString visibleText(QStringView text, VisibleTextOptions options = {},
                    QList<std::pair<qsizetype, qsizetype>>* markers = nullptr);

// A text (or several, with separators) as visibleText shows it, with the
// way back: the characters each shown position stands for, so that what is
// copied of it is the text's own (a marker touched at all stands for its
// whole run, a direction override for nothing).
class VisibleTextCopy {
public:
    // Adds `text` as visibleText(text, options) shows it; `markers`, when
    // given, receives its markers' ranges in shown().
    void appendVisible(QStringView text, VisibleTextOptions options = {},
                       QList<std::pair<qsizetype, qsizetype>>* markers = nullptr);
    // Adds a text that is shown and copied as it is (a separator).
    void appendPlain(QStringView text);

    const QString& shown() const { return shown_; }
    const QString& source() const { return source_; }
    // The source behind the shown positions [start, end).
    QString sourceOf(qsizetype start, qsizetype end) const;

private:
    QString shown_;
    QString source_;
    // Per shown position, the source range it stands for.
    std::vector<qsizetype> begin_;
    std::vector<qsizetype> end_;
};

// One line per suspect word of `text` (see unicodeSuspectWords): the word,
// left to right with anything that draws nothing named, what is wrong with
// it and each suspect character
// ("「gіthub.com」看似 ASCII 字符，实际不是：U+0456 CYRILLIC SMALL LETTER BYELORUSSIAN-UKRAINIAN I").
QString suspectWordText(QStringView text, const UnicodeSuspectWord& word);
QStringList suspectWordTexts(QStringView text);

} // namespace tw
