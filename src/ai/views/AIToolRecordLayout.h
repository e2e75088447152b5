#pragma once

// The laid-out form of a painted tool-record row for one width: what to
// paint, in order, and the parts the pointer can act on. Rows build it once
// per width and state and paint it on every frame; colours are resolved when
// painted, so an appearance change needs no new layout.

#include "ai/views/AIExecutionStepView.h"
#include "ai/views/AIPaintedRow.h"
#include "design/DynamicColor.h"

#include <QFont>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QStringList>

#include <QTextLayout>

#include <functional>
#include <memory>
#include <vector>

class QPainter;

namespace tw {

// A text of a step the pointer can select: laid out once per width, drawn
// at `origin` (row coordinates, before any scrolling) and, inside a scroll
// area, clipped to it and moved by its offset.
struct AIToolRecordSelectable {
    std::shared_ptr<QTextLayout> text;
    QPointF origin;
    AIToolRecordScroll scroll = AIToolRecordScroll::none;
    QRect area; // where it can be pressed: the text's box, or its scroll area
};

struct AIToolRecordLayout {
    using Paint = std::function<void(QPainter&, const AIPaintedRowContext&)>;
    std::vector<Paint> paints;
    std::vector<AIToolRecordTarget> targets;
    int height = 0;

    // A step's two scroll areas: where they show and how large their
    // content is (none: the step has no such area at this state).
    QRect commandViewport;
    int commandContentWidth = 0;
    QRect bodyViewport;
    QSize bodyContent;
    QRect receipt;
    // In reading order: the target, the command, the body's lines.
    std::vector<AIToolRecordSelectable> selectables;

    void add(Paint paint) { paints.push_back(std::move(paint)); }
    void paint(QPainter& painter, const AIPaintedRowContext& context) const;
    // The last target under the position (later parts lie on top).
    const AIToolRecordTarget* targetAt(QPoint position) const;
};

namespace toolrecord {

QColor resolved(const DynamicColor& color, const AIPaintedRowContext& context);

// One line of text at (x, top), elided to the width; returns its height.
double addLine(AIToolRecordLayout& layout, double x, double top, double width, const QString& text,
               const QFont& font, DynamicColor color);
// Text wrapped to the width (at most maxLines, 0: all); returns its height.
double addWrapped(AIToolRecordLayout& layout, double x, double top, double width, const QString& text,
                  const QFont& font, DynamicColor color, int maxLines = 0);
// A symbol in a square of `side` at (x, top).
void addSymbol(AIToolRecordLayout& layout, double x, double top, double side, const QString& name,
               DynamicColor color);
// The disclosure chevron of a group (right closed, down open).
void addChevron(AIToolRecordLayout& layout, double x, double top, double side, bool open, DynamicColor color);
void addDivider(AIToolRecordLayout& layout, double x, double y, double width);

double lineHeight(const QFont& font);

// The fonts of the tool-record views (design text styles).
QFont callout(QFont::Weight weight = QFont::Normal);
QFont caption(QFont::Weight weight = QFont::Normal);
QFont captionMono();
QFont headline();

} // namespace toolrecord
} // namespace tw
