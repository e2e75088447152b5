#pragma once

// The small text and chrome pieces that screens compose into headers, tiles
// and legends: section header, eyebrow caption, large figure with its unit,
// status pill, legend row, the capsule segmented picker and a one-line label
// that elides to its width. Each draws the finished, localised strings it is
// given.

#include "design/AnimatedValue.h"
#include "design/TW.h"
#include "design/views/RollingText.h"
#include "design/views/TWLiveDot.h"
#include "design/views/TWWidget.h"

#include <QLabel>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <optional>

namespace tw {

struct TWSectionHeaderOptions {
    // Shown in a capsule after the title when present.
    std::optional<long long> count;
    // Drawn at the trailing end (the header takes it over).
    QWidget* trailing = nullptr;
};

// A section title with an optional count capsule and trailing content.
class TWSectionHeader : public TWWidget {
    Q_OBJECT
public:
    explicit TWSectionHeader(QString title, TWSectionHeaderOptions options = {}, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setCount(std::optional<long long> count);
    void setTrailing(QWidget* trailing);
    // The count capsule's text ("%lld", no grouping); empty without a count.
    QString countText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QFont titleFont() const;
    QFont countFont() const;

    QString title_;
    std::optional<long long> count_;
    QPointer<QWidget> trailing_;
};

struct TWEyebrowOptions {
    // The name of the symbol drawn before the text.
    std::optional<QString> symbol;
    // The symbol's colour.
    std::optional<DynamicColor> tint;
    bool onDark = false;
};

// A small caption line with an optional symbol before it.
class TWEyebrow : public TWWidget {
    Q_OBJECT
public:
    explicit TWEyebrow(QString text, TWEyebrowOptions options = {}, QWidget* parent = nullptr);

    void setText(const QString& text);
    // The symbol's colour: the tint, else the text's colour.
    DynamicColor symbolColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    std::optional<QString> symbol_;
    std::optional<DynamicColor> tint_;
    bool onDark_;
};

struct TWValueTextOptions {
    std::optional<QString> unit;
    bool onDark = false;
    // The number the figure shows; it only directs the digit transition.
    std::optional<double> numeric;
    // The figure's colour instead of the primary ink.
    std::optional<DynamicColor> tint;
};

// A large figure with a smaller unit after it; its digits roll when it changes.
class TWValueText : public TWWidget {
    Q_OBJECT
public:
    // `size` is the figure's font size in points.
    TWValueText(QString value, double size, QFont::Weight weight, TWValueTextOptions options = {},
                QWidget* parent = nullptr);

    void setValue(const QString& value, std::optional<double> numeric = std::nullopt);
    void setUnit(std::optional<QString> unit);
    void setTint(std::optional<DynamicColor> tint);
    QString value() const { return figure_.text(); }
    bool isRolling() const { return figure_.isRolling(); }
    // The unit shows only when present and not empty.
    bool showsUnit() const { return unit_ && !unit_->isEmpty(); }
    double unitSize() const { return std::max(11.0, 0.42 * size_); }
    double tracking() const { return -0.025 * size_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont figureFont() const;
    QFont unitFont() const;

    std::optional<QString> unit_;
    double size_;
    QFont::Weight weight_;
    bool onDark_;
    std::optional<DynamicColor> tint_;
    RollingText figure_;
};

struct TWStatusPillOptions {
    // Whether the dot pulses.
    bool pulses = false;
    bool onDark = false;
};

// A capsule with a live dot and a status text.
class TWStatusPill : public TWWidget {
    Q_OBJECT
public:
    TWStatusPill(QString text, DynamicColor color, TWStatusPillOptions options = {}, QWidget* parent = nullptr);

    void setText(const QString& text);
    void setColor(DynamicColor color);
    void setPulses(bool pulses) { ripple_.setPulses(pulses); }

    QSize sizeHint() const override;

    // Paints a pill at rest (no pulse) into `rect`, for item delegates; the
    // width it takes for a text.
    static void paintPill(QPainter& painter, const QRectF& rect, const QString& text, const QColor& tone,
                          bool onDark = false, const QWidget* widget = nullptr);
    static double pillWidth(const QString& text);

protected:
    void onFirstAppear() override { ripple_.appear(); }
    void paintEvent(QPaintEvent* event) override;

private:
    // The capsule and the text, without the dot.
    static void paintPillBody(QPainter& painter, const QRectF& rect, const QString& text, const QColor& tone,
                              bool onDark, const QWidget* widget);

    QString text_;
    DynamicColor color_;
    bool onDark_;
    LiveDotRipple ripple_;
};

struct TWLegendRowOptions {
    bool onDark = false;
    bool emphasized = false;
};

// A legend entry: a colour swatch (outlined without a colour), a label and a
// value at the trailing end.
class TWLegendRow : public TWWidget {
    Q_OBJECT
public:
    TWLegendRow(std::optional<DynamicColor> color, QString label, QString value, TWLegendRowOptions options = {},
                QWidget* parent = nullptr);

    void setValue(const QString& value);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<DynamicColor> color_;
    QString label_;
    QString value_;
    bool onDark_;
    bool emphasized_;
};

// A one-line plain-text label that shows its whole text when it fits and
// otherwise elides it with "…" to the width it really gets (at the end, in
// the middle or at the start), again at every resize and font change. Its
// size hint asks for the whole text; it can shrink to the ellipsis.
class TWElidedLabel : public QLabel {
    Q_OBJECT
public:
    TWElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return fullText_; }
    // The text shown now.
    QString shownText() const { return text(); }
    bool isElided() const { return text() != fullText_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateShownText();

    QString fullText_;
    Qt::TextElideMode mode_;
};

struct TWSegmentedOptions {
    // The small variant.
    bool compact = false;
};

// A capsule segmented picker whose selection indicator slides between
// segments. Options are values compared by equality; a selection that is not
// among them selects no segment. Choosing a segment emits selectionChosen.
class TWSegmented : public TWWidget {
    Q_OBJECT
public:
    using TitleFunction = std::function<QString(const QVariant&)>;
    // The symbol drawn before an option's title (an empty name: none).
    using SymbolFunction = std::function<QString(const QVariant&)>;

    TWSegmented(QVariantList options, TitleFunction title, TWSegmentedOptions settings = {},
                QWidget* parent = nullptr);

    // Gives the segments symbols before their titles (none until set).
    void setSymbols(SymbolFunction symbol);
    QString symbol(const QVariant& option) const { return symbol_ ? symbol_(option) : QString(); }

    void setOptions(QVariantList options);
    const QVariantList& options() const { return options_; }
    // Sets the selection from the caller's state (no signal).
    void setSelection(const QVariant& selection);
    QVariant selection() const { return selection_; }
    std::optional<int> selectedIndex() const;
    // At the desktop's accessibility text sizes the segments keep their
    // natural widths (and the track scrolls); otherwise they share the width.
    void setAccessibilityTextSize(bool on);

    // The segments' rectangles in the widget.
    std::vector<QRectF> segmentRects() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void selectionChosen(const QVariant& option);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void choose(int index);
    QFont segmentFont(bool selected) const;
    double naturalWidth(int index) const;
    double symbolSide() const;
    double trackNaturalWidth() const;
    QRectF indicatorRect() const;

    QVariantList options_;
    TitleFunction title_;
    SymbolFunction symbol_;
    bool compact_;
    bool accessibilitySize_ = false;
    QVariant selection_;
    int pressed_ = -1;
    double scroll_ = 0;
    QRectF indicatorFrom_;
    AnimatedValue slide_{1};
};

} // namespace tw
