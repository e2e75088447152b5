#pragma once

// A command as the approval views draw it, so that every character the
// executor would send can be seen: one entry per line (split at line feeds,
// empty lines kept); white space other than one blank between two visible
// characters (a run of blanks, a tab, a no-break or ideographic space, a
// blank at either end of a line), fillers and characters that draw nothing
// (by Unicode's tables, foundation/UnicodeCharacters.h) are replaced by a
// marker naming the character and how many there are in the run
// ("[空格×140]"). Each shown character maps back to the command, so a
// copied selection is the command's own text. The words that can pass for
// something they are not (mixed scripts, ASCII look-alikes, mixed digits,
// hidden marks) are the warnings, each naming its suspect characters by
// code point and Unicode name. Pure.

#include "foundation/UnicodeCharacters.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

namespace tw {

class AIVisibleCommandText {
public:
    struct Piece {
        // What is drawn: the command's own characters, or a marker's text.
        QString shown;
        bool marker = false;
        // The characters of the command it stands for (UTF-16 offsets).
        qsizetype sourceStart = 0;
        qsizetype sourceLength = 0;
    };
    using Line = QList<Piece>;

    // A word of the command that may deceive the reader.
    struct Warning {
        // The word's characters in the command (UTF-16 offsets).
        qsizetype sourceStart = 0;
        qsizetype sourceLength = 0;
        // UnicodeSuspectWord's reasons.
        unsigned reasons = 0;
        std::vector<char32_t> suspects;
    };

    static AIVisibleCommandText make(const QString& command);
    // A name from a peer shown inside a sentence (a guest, a node): one
    // left-to-right run in logical order, every character that draws
    // nothing (a line feed too) as its marker.
    static QString shownInline(const QString& text);
    // Whether a character is drawn as a marker wherever it stands (the
    // blank U+0020 only in the cases above).
    static bool drawsAsMarker(char32_t codePoint);

    const QString& command() const { return command_; }
    const QList<Line>& lines() const { return lines_; }
    // The lines' shown texts joined by line feeds: one shown position per
    // character of the drawn document.
    const QString& shownText() const { return shown_; }
    // The [start, end) of every marker in the shown text.
    const QList<std::pair<qsizetype, qsizetype>>& markerRanges() const { return markers_; }
    // The command's text behind the shown positions [start, end): a marker
    // touched at all stands for its whole run, a line break for its line
    // feed.
    QString sourceOf(qsizetype start, qsizetype end) const;

    const std::vector<Warning>& warnings() const { return warnings_; }
    // One line per warning for the user: the word, in the order the shell
    // reads it, what is wrong with it and each suspect character
    // ("「gіthub.com」…：U+0456 CYRILLIC SMALL LETTER BYELORUSSIAN-UKRAINIAN I"),
    // written once when the text is made (the card's model and its box
    // both show them).
    const QStringList& warningTexts() const { return warningTexts_; }

private:
    QString command_;
    QList<Line> lines_;
    QString shown_;
    QList<std::pair<qsizetype, qsizetype>> markers_;
    // Per shown position, the command range it stands for.
    std::vector<qsizetype> sourceBegin_;
    std::vector<qsizetype> sourceEnd_;
    std::vector<Warning> warnings_;
    QStringList warningTexts_;
};

} // namespace tw
