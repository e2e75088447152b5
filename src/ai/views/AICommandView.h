#pragma once

// The command of an approval, drawn so that none of it can hide: laid out
// left to right in the order the shell reads it (no bidirectional
// reordering: each line is one left-to-right override), wrapped at the
// box's width (anywhere, when a word is longer than a line) with every soft
// wrap marked (a hook at the end of the row that goes on, an arrow in the
// gutter before the row that continues it), so a wrap is never taken for a
// line break; white space, fillers and characters that draw
// nothing show as markers (AIVisibleCommandText). The box grows with the
// wrapped rows up to its cap. Beyond the cap the box scrolls, and a line
// below it says how many lines the command has, which are in view and how
// many have rows never in view. Words that can pass for something they are
// not are named below the box, each suspect character by code point and
// Unicode name; below them every character of the command beyond printable
// ASCII, tab and line feed is named once with its places and what it passes
// for (the letters of Han, kana and Hangul in a section of their own, shut
// at first), and a box to tick once they were checked when anything but
// those letters is named. A character that no font of the box's fallback
// chain draws is named so, and its owner refuses the command.
// The view remembers which rows have been drawn unclipped on screen; once
// every row has, it tells its owner, whose confirming button waits for that
// (and, with warnings, for the tick). A copied selection is the command's
// own text, markers turned back into the characters they stand for.

#include "ai/approvals/AIVisibleCommandText.h"
#include "design/views/SheetControls.h"

#include <QBitArray>
#include <QCheckBox>
#include <QFuture>
#include <QPointer>
#include <QRectF>
#include <QTextEdit>
#include <QWidget>

namespace tw {

class AICommandView : public QWidget {
    Q_OBJECT
public:
    struct Metrics {
        // Space around the text inside the box.
        int padding = 10;
        int minimumHeight = 42;
        int maximumHeight = 160;
    };
    // Which button the line below the box names while rows are unseen.
    enum class Confirms { approval, elevation };

    // `seen`: the whole command was already seen in an earlier view of the
    // same record. A command given as text is made visible with the box's
    // font coverage.
    AICommandView(const QString& command, Metrics metrics, Confirms confirms, bool seen = false,
                  QWidget* parent = nullptr);
    // The same over a command already made visible.
    AICommandView(AIVisibleCommandText visible, Metrics metrics, Confirms confirms, bool seen = false,
                  QWidget* parent = nullptr);

    // Its layout's preferred size as its parts give it (the wrapped ones at
    // their own preferred shapes). Its height at a width is heightForWidth:
    // the layouts it is placed in ask for that at the width they give it, so
    // the wrapped texts are not laid out once more at this preferred width.
    QSize sizeHint() const override;

    QTextEdit* textView() const { return text_; }
    // The line below the box; hidden while the whole command fits.
    StyledLabel* overflowNote() const { return note_; }
    const AIVisibleCommandText& visibleText() const { return visible_; }

    bool wholeCommandSeen() const { return seenAll_; }

    // Whether the box's font, or a font of its fallback chain, draws a
    // character: what the card and the sudo sheet make their commands
    // visible with. Main thread.
    static AIVisibleCommandText::Coverage fontCoverage();
    // Loads the fonts an approval card draws with (the box's font, the
    // card's text styles and its buttons') and their fallback fonts for the
    // scripts commands hold, so that the first card of a session does not:
    // what threads share (fontconfig's fallback lists, Qt's font database,
    // the font files) on a worker, then what Qt keeps for each thread on
    // this one: the font engines, their shaping plans and the glyphs,
    // rasterised at each sub-pixel place, of printable ASCII, a letter or
    // two of each script and the card's own texts in the user's language.
    // That part goes a font and a few characters per turn of the event
    // loop, each turn short, into throwaway pictures. The assistant page
    // asks for it when it first shows; asked again, it returns the same
    // future, which ends when all of it is loaded. Main thread.
    static QFuture<void> loadFallbackFonts();

    // The warning of the command's suspect words (null without any), the
    // list of the characters that ask for the tick (null without any), the
    // section of the quiet letters (null without any) and the box the user
    // ticks once they checked them (null when nothing asks for it).
    StyledLabel* characterWarning() const { return warning_; }
    StyledLabel* characterList() const { return characterList_; }
    QWidget* quietCharacters() const { return quietCharacters_; }
    QCheckBox* charactersConfirmation() const { return confirmCharacters_; }
    bool hasCharacterWarnings() const { return !visible_.warnings().empty(); }
    bool charactersConfirmed() const { return confirmCharacters_ && confirmCharacters_->isChecked(); }
    // Ticks or clears the box (an owner's earlier answer after a rebuild).
    void setCharactersConfirmed(bool confirmed);

    // One wrapped row as laid out now: its rectangle in the text view's
    // viewport coordinates and the shown positions it holds.
    struct Row {
        QRectF rect;
        int start = 0;
        int length = 0;
        // The position of the line break that ends it, or -1 when the line
        // goes on in the next row (a soft wrap).
        int lineBreak = -1;
        // The command's line it belongs to (0-based).
        int line = 0;
    };
    QList<Row> rows() const;
    // Where the soft-wrap marks are drawn, in viewport coordinates: one at
    // the end of each row that goes on, one before each row that continues
    // a line.
    QList<QRectF> wrapMarks() const;
    // Where each marker is drawn now, in viewport coordinates (a marker cut
    // by a soft wrap gives one rectangle per row).
    QList<QRectF> markerRects() const;
    // The command's lines (not rows) with a row fully inside the viewport
    // now (1-based, first and last; {0, 0} when none is).
    std::pair<int, int> linesInView() const;
    // The lines with a row never yet drawn in full on screen.
    int unseenLineCount() const;
    int unseenRowCount() const;

Q_SIGNALS:
    // Every row has now been in view (sent once).
    void wholeCommandSeenChanged();
    // The user ticked or cleared the box under the warnings.
    void charactersConfirmedChanged(bool confirmed);

private:
    friend class AICommandTextEdit;
    void relayout();
    void updateNote();
    // The viewport was drawn; `onScreen` is the part of it not clipped.
    void notePainted(const QRegion& onScreen);
    // Rows with rectangles in document coordinates moved by `offset`.
    QList<Row> rowsAt(QPointF offset) const;
    QList<QRectF> wrapMarksAt(QPointF offset) const;
    // Between positions of the shown text and of the document, in which
    // every line starts with its left-to-right override.
    int documentPosition(qsizetype shown) const;
    qsizetype shownPosition(int document) const;

    AIVisibleCommandText visible_;
    Metrics metrics_;
    Confirms confirms_;
    QTextEdit* text_;
    StyledLabel* note_;
    StyledLabel* warning_ = nullptr;
    StyledLabel* characterList_ = nullptr;
    QWidget* quietCharacters_ = nullptr;
    QCheckBox* confirmCharacters_ = nullptr;
    // Where each line starts in the shown text, and its shown length.
    std::vector<qsizetype> lineStarts_;
    std::vector<qsizetype> lineLengths_;
    // Per shown position (and the document's final separator): drawn in
    // full on screen at least once.
    QBitArray seen_;
    bool seenAll_ = false;
    bool notePending_ = false;
};

} // namespace tw
