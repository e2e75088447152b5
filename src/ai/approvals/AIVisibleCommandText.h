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
// code point and Unicode name. Beside them every character outside
// printable ASCII, tab and line feed is named once, with every place it
// stands (line and column) and the ASCII it passes for; all but the letters
// of Han, kana and Hangul (those that pass for no ASCII) ask for the
// reader's tick, as the warnings do. Given the card's font coverage, a character no font
// draws is named so and refuses the command. Pure.

#include "ai/actions/AICommandTextRefusal.h"
#include "foundation/UnicodeCharacters.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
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

    // One character of the command outside printable ASCII, tab and line
    // feed, with every place it stands.
    struct NamedCharacter {
        struct Place {
            // From 1; the column in code points, as a refusal counts.
            qsizetype line = 0;
            qsizetype column = 0;
            // UTF-16 offset in the command.
            qsizetype offset = 0;
        };
        char32_t codePoint = 0;
        std::vector<Place> places;
        // What it passes for in ASCII (unicodeAsciiLookalike); empty when
        // nothing.
        QString looksLike;
        // Anything but a Han, kana or Hangul letter (or such a letter that
        // passes for ASCII): the reader is asked to tick that they checked
        // it.
        bool needsCheck = false;
        // Some font of the view draws it (true without a coverage given).
        bool drawn = true;
    };
    // Whether a font of the view (with its fallbacks) draws a character.
    using Coverage = std::function<bool(char32_t)>;

    static AIVisibleCommandText make(const QString& command, const Coverage& coverage = {});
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

    // In the order they first appear.
    const std::vector<NamedCharacter>& namedCharacters() const { return named_; }
    // One line per named character, those that ask for the tick and the
    // quiet letters apart, each in the order they first appear:
    // "U+FF1B FULLWIDTH SEMICOLON「；」，看似「;」 · 第 1 行第 26 列、第 1 行第 40 列".
    const QStringList& checkedCharacterTexts() const { return checkedTexts_; }
    const QStringList& quietCharacterTexts() const { return quietTexts_; }
    // The reader must tick before approving: a warning, or a named
    // character that asks for it.
    bool needsCharacterCheck() const { return !warnings_.empty() || !checkedTexts_.isEmpty(); }
    // The first place of a character no font draws (with a coverage given).
    const std::optional<AICommandTextRefusal>& undrawnCharacter() const { return undrawn_; }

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
    std::vector<NamedCharacter> named_;
    QStringList checkedTexts_;
    QStringList quietTexts_;
    std::optional<AICommandTextRefusal> undrawn_;
};

} // namespace tw
