#pragma once

// The shared surfaces of the design system: the card that panels sit on, the
// hero card with a status glow, the flat inset fill, the window backdrop, the
// capsule pill button with its four roles, and a plain button around any
// content for the press feedback of large tappable cards.
//
// Surfaces are containers: they hold one content widget, padded on all edges,
// and paint behind (and over) it. Translucent materials are solid fills from
// the palette; shadows fall outside the widget (TWEffect).

#include "design/AnimatedValue.h"
#include "design/TW.h"
#include "design/views/TWEffect.h"
#include "design/views/TWWidget.h"

#include <QAbstractButton>
#include <QPixmap>
#include <QPointer>
#include <QRegion>

#include <functional>
#include <optional>
#include <vector>

class QThreadPool;
class QVBoxLayout;

namespace tw {

// A container that pads one content widget.
class TWContainer : public TWWidget {
    Q_OBJECT
public:
    explicit TWContainer(double padding, QWidget* parent = nullptr);

    // Puts the content in (the container takes it over; a previous one is deleted).
    void setContent(QWidget* content);
    QWidget* content() const { return content_; }
    double padding() const { return padding_; }

    // Leaves the drop shadows to the widget below the container, which
    // paints them with paintShadows(). For a card whose content repaints
    // often (a list): a graphics effect repaints all of its content, and the
    // shadow, for a change anywhere inside.
    void setShadowsPaintedBelow(bool below);
    bool shadowsPaintedBelow() const { return shadowsBelow_; }
    // The container's drop shadows around `rect` (its geometry in the
    // painter's coordinates), in the appearance the container draws in;
    // while the container fades or slides in, they fade and slide with it.
    void paintShadows(QPainter& painter, const QRectF& rect) const;
    // Paints, in `host`'s paint event, the shadows of every container inside
    // it that leaves them below (not those inside another container or
    // scroll view, nor hidden ones) whose shadows reach into `exposed` (all
    // when null).
    static void paintShadowsBelow(QWidget* host, QPainter& painter, const QRect& exposed = {});

protected:
    // Drop shadows of the rounded shape that differ by appearance: installed
    // on the widget's effect now and again whenever the appearance the widget
    // draws in changes (seen when it is shown, repainted or gets a palette).
    using ShadowsFor = std::function<std::vector<TWEffect::Shadow>(ColorScheme)>;
    void setShadows(ShadowsFor shadows, double cornerRadius);
    bool event(QEvent* event) override;

private:
    void updateShadows();
    // How far the shadows fall beyond the container's edges.
    QMargins shadowReach() const;

    double padding_;
    QVBoxLayout* layout_;
    QPointer<QWidget> content_;
    ShadowsFor shadowsFor_;
    double shadowRadius_ = 0;
    std::optional<ColorScheme> shadowScheme_;
    bool shadowsBelow_ = false;
};

struct TWSurfaceOptions {
    // Inner padding on all four edges; absent means none.
    std::optional<double> padding;
};

// The threads that paint surface pictures aside (SurfacePicture). Not the
// global pool: the raster engine splits a large fill of the UI thread into
// parts that run on the global pool and waits for them all, so a picture
// being painted on a thread of that pool would hold the UI thread's next
// fill behind it.
QThreadPool* surfacePicturePool();

// A surface's painted body, kept between paints: painted again only when
// the size, the scale of the device painted on, the appearance or a colour
// it depends on changed; otherwise the part a paint exposes is copied.
class SurfacePicture {
public:
    SurfacePicture() = default;
    // An opaque picture (one whose paint covers every pixel with an opaque
    // colour) is kept without an alpha channel, so copying it is a plain
    // copy of pixels; and it is painted only where a paint exposes it, part
    // by part, so a backdrop mostly covered by a page costs only its
    // uncovered part.
    explicit SurfacePicture(bool opaque) : opaque_(opaque) {}

    // Draws the body at the painter's origin; `paint` fills a fresh
    // transparent picture of `size` when it must be painted again (an
    // opaque picture: the part of it in `exposed`, the painter clipped to
    // it; no region means all of it). A kept picture is copied into
    // `exposed` (the paint's region) one rectangle at a time.
    void draw(QPainter& painter, const QWidget* widget, ColorScheme scheme, QRgb colour,
              const std::function<void(QPainter&)>& paint, const QRegion& exposed = QRegion());
    // Lets the picture go (a hidden page need not keep its backdrop); a
    // picture still being painted aside is dropped when it lands.
    void release()
    {
        picture_ = QPixmap();
        painted_ = QRegion();
        ++asideTicket_;
        asideKey_.clear();
    }
    // How many times the body was painted afresh.
    int paintCount() const { return paints_; }
    // Shares the picture with every surface of the same kind (its shape
    // beyond size, appearance and colour, e.g. "card/22"): a page built anew
    // (another server's) copies the pictures its predecessor painted instead
    // of painting its cards again. The last few pictures are kept.
    // A shared picture not kept yet is painted on a worker thread, so its
    // `paint` must hold what it draws by value and touch no widget; until it
    // lands, `paint` draws straight onto the painter.
    void share(QString kind) { kind_ = std::move(kind); }
    // An opaque picture that is painted whole on a worker thread whenever
    // it must be painted again (a window-sized backdrop: its fresh memory
    // costs a page fault per page the first time it is written, which is
    // better paid off the UI thread). Until it lands, `paint` draws straight
    // onto the painter (where the paint exposes), so it must hold what it
    // draws by value and touch no widget. The picture lands while the
    // widget it was painted for exists and still wants that picture.
    // Shared as well (`share`), the picture is kept for every widget of the
    // kind once it has landed (the last few sizes).
    void paintAside() { aside_ = true; }

private:
    void startAside(const QWidget* widget, QSize pixels, qreal ratio, ColorScheme scheme, QRgb colour,
                    const std::function<void(QPainter&)>& paint, const QString& sharedKey);

    QString kind_;
    bool opaque_ = false;
    bool aside_ = false;
    // The picture being painted aside (size, scale, appearance, colour),
    // and the ticket a landing picture must carry to be taken.
    QString asideKey_;
    quint64 asideTicket_ = 0;
    QPixmap picture_;
    // The part of an opaque picture painted so far, in the widget's
    // coordinates.
    QRegion painted_;
    QRgb colour_ = 0;
    std::optional<ColorScheme> scheme_;
    int paints_ = 0;
};

// The card surface: body fill with a diagonal sheen, a soft shadow and a
// 1-point rim from the edge highlight to the border colour.
class TWSurface : public TWContainer {
    Q_OBJECT
public:
    TWSurface(double radius, DynamicColor fill, TWSurfaceOptions options = {}, QWidget* parent = nullptr);

    double radius() const { return radius_; }
    // The sheen, shadow and offsets of the appearance.
    struct Look {
        double sheenStart;
        double sheenEnd;
        double shadowOpacity;
        double shadowRadius;
        double shadowOffset;
    };
    static Look look(ColorScheme scheme);
    // Paints the card body and rim in a rectangle (the shadow is the effect's).
    static void paintCard(QPainter& painter, const QRectF& rect, double radius, const QColor& fill, ColorScheme scheme);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    DynamicColor fill_;
    // The painted body at the current size, scale, appearance and fill: a
    // card behind a list repaints under every changed row, and copying the
    // body costs far less than filling and stroking its shape again.
    SurfacePicture body_;
};

struct TWHeroSurfaceOptions {
    // Inner padding on all four edges; absent means none.
    std::optional<double> padding;
};

// The hero card: a vertical gradient with the status glow in its top-trailing
// corner, a sky tint, a highlight and (light only) a double shadow.
class TWHeroSurface : public TWContainer {
    Q_OBJECT
public:
    TWHeroSurface(double radius, DynamicColor glow, TWHeroSurfaceOptions options = {}, QWidget* parent = nullptr);

    void setGlow(DynamicColor glow);
    static void paintHero(QPainter& painter, const QRectF& rect, double radius, const QColor& glow, ColorScheme scheme);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    DynamicColor glow_;
    // The painted card at the current size, scale, appearance and glow: a
    // gauge or a pulsing pill on the hero repaints its own small part many
    // times a second, and copying that part of the card costs far less than
    // filling its gradients and rim again.
    SurfacePicture body_;
};

struct TWInsetSurfaceOptions {
    // The inset sits on a hero card.
    bool onDark = false;
    double padding = 0;
};

// The flat inset well behind its content (no stroke or shadow; no padding
// unless given).
class TWInsetSurface : public TWContainer {
    Q_OBJECT
public:
    explicit TWInsetSurface(double radius, TWInsetSurfaceOptions options = {}, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    bool onDark_;
};

// The window backdrop: a vertical gradient with two radial glows, or one solid
// fill with reduce transparency on.
class TWCanvas : public TWWidget {
    Q_OBJECT
public:
    explicit TWCanvas(QWidget* parent = nullptr);
    static void paintCanvas(QPainter& painter, const QRectF& rect, ColorScheme scheme, bool reduceTransparency);
    // The canvas of a page that covers the window's with its own, copied
    // from the page's kept picture `backdrop` (painted there first).
    static void paintPage(QWidget& page, SurfacePicture& backdrop, const QRegion& exposed);
    // How many times the backdrop was painted afresh (not copied).
    int backdropPaintCount() const { return backdrop_.paintCount(); }
    // Whether the backdrop is kept as a picture (the default) or painted
    // straight into each exposed part: for a canvas that pages cover almost
    // whole, where a picture of its full size would mostly be memory to
    // fill for nothing.
    void setKeepsBackdrop(bool keeps);

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The backdrop behind a page's content: a part of the page that repaints
    // (a gauge, a pulsing dot) copies its part of this picture.
    SurfacePicture backdrop_{true};
    bool keepsBackdrop_ = true;
};

// The four looks of the pill button.
enum class TWPillRole { primary, secondary, destructive, onDark };

struct TWPillButtonOptions {
    TWPillRole role = TWPillRole::primary;
    // The small variant.
    bool compact = false;
    // The symbol drawn before the title (an empty name: none).
    QString symbol;
};

// The capsule pill button.
class TWPillButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TWPillButton(const QString& title, TWPillButtonOptions options = {}, QWidget* parent = nullptr);

    TWPillRole role() const { return role_; }
    bool isCompact() const { return compact_; }
    void setSymbol(const QString& symbol);
    const QString& symbol() const { return symbol_; }
    // The symbol alone, where a bar is too narrow for every title: the title
    // stays the button's text, read to accessibility and shown as its tool
    // tip. A button without a symbol always shows its title.
    void setTitleShown(bool shown);
    bool isTitleShown() const { return titleShown_ || symbol_.isEmpty(); }
    // The size with the title shown, and with the symbol alone, whichever
    // shows now.
    QSize titledSizeHint() const;
    QSize symbolOnlySizeHint() const;

    struct RoleColors {
        DynamicColor text;
        DynamicColor fill;
        std::optional<DynamicColor> stroke;
    };
    static RoleColors colors(TWPillRole role);
    double minimumHeight() const { return compact_ ? 32 : 44; }
    double horizontalPadding() const { return compact_ ? 12 : 16; }
    // The scale drawn right now (0.96 while pressed, 1 with reduce motion).
    double currentScale() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QFont font() const;
    double symbolSide() const;

    TWPillRole role_;
    bool keyboardFocus_ = false;
    bool compact_;
    bool titleShown_ = true;
    QString symbol_;
    AnimatedValue press_{0};
};

// A button around any content (a large tappable card); it draws nothing of
// its own, and takes the press feedback given to it.
class TWContentButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit TWContentButton(QWidget* content, QWidget* parent = nullptr);
    QWidget* content() const { return content_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    QPointer<QWidget> content_;
};

} // namespace tw
