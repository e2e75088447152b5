#pragma once

// The program's thin scroll bars: a track without arrow buttons and a
// rounded handle inset from the track's edges, lighter under the pointer.
// One style object draws every such bar; each bar carries its own colours.

#include <QColor>
#include <QHash>
#include <QProxyStyle>

#include <optional>

class QScrollBar;

namespace tw {

struct ThinScrollBarLook {
    QColor track = Qt::transparent;
    QColor handle;
    // The handle under the pointer (and held by it).
    QColor handleHover;
    // Thickness of the bar across its length.
    int extent = 10;
    // Space between the handle and the track's edges, on every side.
    int handleMargin = 2;
    int handleRadius = 3;
    // The handle's shortest drawn length (its margins come on top).
    int minimumHandleLength = 28;

    bool operator==(const ThinScrollBarLook&) const = default;
};

class ThinScrollBarStyle : public QProxyStyle {
    Q_OBJECT
public:
    // The program's one instance (made on first use, owned by the application).
    static ThinScrollBarStyle* instance();
    // Draws `bar` thin with `look` from now on.
    static void apply(QScrollBar* bar, const ThinScrollBarLook& look);
    // The look `bar` is drawn with, if it is one of the thin bars.
    static std::optional<ThinScrollBarLook> lookOf(const QWidget* bar);

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl subControl,
                         const QWidget* widget = nullptr) const override;
    SubControl hitTestComplexControl(ComplexControl control, const QStyleOptionComplex* option, const QPoint& point,
                                     const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override;
    void polish(QWidget* widget) override;
    using QProxyStyle::polish;

private:
    explicit ThinScrollBarStyle(QStyle* base);
    // Asked on every measure and paint of a bar: one lookup by address.
    const ThinScrollBarLook* lookFor(const QWidget* widget) const;

    // The bars drawn thin, each until it is destroyed.
    QHash<const QObject*, ThinScrollBarLook> looks_;
};

} // namespace tw
