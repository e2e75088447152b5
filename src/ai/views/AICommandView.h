#pragma once

// The command of an approval, drawn so that none of it can hide: the text
// wraps at the box's width (anywhere, when a word is longer than a line),
// white space and blank-drawing characters show as markers
// (AIVisibleCommandText), and the box grows with the wrapped rows up to its
// cap. Beyond the cap the box scrolls, and a line below it says how many
// rows there are, which are in view and how many have never been in view.
// The view remembers which rows have been drawn unclipped on screen; once
// every row has, it tells its owner, whose confirming button waits for that.
// A copied selection is the command's own text, markers turned back into the
// characters they stand for.

#include "ai/approvals/AIVisibleCommandText.h"
#include "design/views/SheetControls.h"

#include <QBitArray>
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
    // same record.
    AICommandView(const QString& command, Metrics metrics, Confirms confirms, bool seen = false,
                  QWidget* parent = nullptr);

    QTextEdit* textView() const { return text_; }
    // The line below the box; hidden while the whole command fits.
    StyledLabel* overflowNote() const { return note_; }
    const AIVisibleCommandText& visibleText() const { return visible_; }

    bool wholeCommandSeen() const { return seenAll_; }

    // One wrapped row as laid out now: its rectangle in the text view's
    // viewport coordinates and the shown positions it holds.
    struct Row {
        QRectF rect;
        int start = 0;
        int length = 0;
        // The position of the line break that ends it, or -1 when the line
        // goes on in the next row.
        int lineBreak = -1;
    };
    QList<Row> rows() const;
    // The box's rows fully inside its viewport now (1-based, first and
    // last; {0, 0} when none is).
    std::pair<int, int> rowsInView() const;
    int unseenRowCount() const;

Q_SIGNALS:
    // Every row has now been in view (sent once).
    void wholeCommandSeenChanged();

private:
    friend class AICommandTextEdit;
    void relayout();
    void updateNote();
    // The viewport was drawn; `onScreen` is the part of it not clipped.
    void notePainted(const QRegion& onScreen);

    AIVisibleCommandText visible_;
    Metrics metrics_;
    Confirms confirms_;
    QTextEdit* text_;
    StyledLabel* note_;
    // Per shown position (and the document's final separator): drawn in
    // full on screen at least once.
    QBitArray seen_;
    bool seenAll_ = false;
    bool notePending_ = false;
};

} // namespace tw
