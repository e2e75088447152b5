#include "design/views/TWSurfaces.h"

#include "design/TWFont.h"

#include "design/SymbolImage.h"
#include "design/views/Painting.h"
#include "design/views/TWEffect.h"
#include "foundation/Async.h"

#include <QAbstractScrollArea>
#include <QCache>
#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QHelpEvent>
#include <QToolTip>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPointer>
#include <QRadialGradient>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

int ceilInt(double v) { return static_cast<int>(std::ceil(v)); }

QRadialGradient radialGlow(QPointF center, double startRadius, double endRadius, const QColor& color)
{
    QRadialGradient gradient(center, endRadius);
    const double start = endRadius > 0 ? std::clamp(startRadius / endRadius, 0.0, 1.0) : 0.0;
    gradient.setColorAt(0, color);
    gradient.setColorAt(start, color);
    QColor clear = color;
    clear.setAlpha(0);
    gradient.setColorAt(1, clear);
    return gradient;
}

// Fills `rect` with a glow, which is clear beyond its radius: only the part
// of `rect` around the glow's circle is filled (a full-size radial fill of a
// page's backdrop costs milliseconds).
void fillGlow(QPainter& painter, const QRectF& rect, const QRadialGradient& glow)
{
    const double r = glow.radius() + 1;
    const QRectF reach = rect.intersected(QRectF(glow.center() - QPointF(r, r), QSizeF(2 * r, 2 * r)));
    if (!reach.isEmpty())
        painter.fillRect(reach, glow);
}

} // namespace

// --- Container -------------------------------------------------------------------

TWContainer::TWContainer(double padding, QWidget* parent) : TWWidget(parent), padding_(padding)
{
    layout_ = new QVBoxLayout(this);
    const int p = static_cast<int>(std::round(padding));
    layout_->setContentsMargins(p, p, p, p);
    layout_->setSpacing(0);
}

void TWContainer::setContent(QWidget* content)
{
    if (content_ && content_ != content) {
        layout_->removeWidget(content_);
        content_->deleteLater();
    }
    content_ = content;
    if (content_)
        layout_->addWidget(content_);
}

void TWContainer::setShadows(ShadowsFor shadows, double cornerRadius)
{
    shadowsFor_ = std::move(shadows);
    shadowRadius_ = cornerRadius;
    shadowScheme_.reset();
    updateShadows();
}

void TWContainer::setShadowsPaintedBelow(bool below)
{
    if (shadowsBelow_ == below)
        return;
    shadowsBelow_ = below;
    shadowScheme_.reset();
    // At rest the container then has no effect at all; a motion that needs
    // one installs it again, without shadows.
    if (below && qobject_cast<TWEffect*>(graphicsEffect()))
        setGraphicsEffect(nullptr);
    updateShadows();
}

void TWContainer::paintShadows(QPainter& painter, const QRectF& rect) const
{
    if (!shadowsFor_)
        return;
    // An appearance moves the container through its effect, by whole points.
    double opacity = 1;
    QRectF shape = rect;
    if (const auto* effect = qobject_cast<const TWEffect*>(graphicsEffect())) {
        opacity = effect->opacity();
        shape.translate(0, std::round(effect->offsetY()));
    }
    if (opacity <= 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(painter.opacity() * opacity);
    for (const TWEffect::Shadow& s : shadowsFor_(scheme()))
        paintRoundedShadow(painter, shape, shadowRadius_, s.color, s.blur, s.offset);
    painter.restore();
}

void TWContainer::paintShadowsBelow(QWidget* host, QPainter& painter, const QRect& exposed)
{
    // The hosts below cards are columns of pages built anew for each server
    // with the same cards: their shadows are composed once per size.
    const ComposedShadowScope composed;
    for (TWContainer* container : host->findChildren<TWContainer*>()) {
        if (!container->shadowsBelow_ || !container->isVisibleTo(host))
            continue;
        bool nested = false;
        for (QWidget* up = container->parentWidget(); up && up != host; up = up->parentWidget())
            nested = nested || qobject_cast<TWContainer*>(up) || qobject_cast<QAbstractScrollArea*>(up);
        if (nested)
            continue;
        const QRect geometry(container->mapTo(host, QPoint(0, 0)), container->size());
        if (!exposed.isNull() && !geometry.marginsAdded(container->shadowReach()).intersects(exposed))
            continue;
        container->paintShadows(painter, QRectF(geometry));
    }
}

QMargins TWContainer::shadowReach() const
{
    QMarginsF reach;
    if (shadowsFor_) {
        for (const TWEffect::Shadow& s : shadowsFor_(scheme())) {
            const double m = std::ceil(s.blur * 1.5) + 2;
            reach.setLeft(std::max(reach.left(), m - s.offset.x()));
            reach.setRight(std::max(reach.right(), m + s.offset.x()));
            reach.setTop(std::max(reach.top(), m - s.offset.y()));
            reach.setBottom(std::max(reach.bottom(), m + s.offset.y()));
        }
    }
    return reach.toMargins() + QMargins(1, 1, 1, 1);
}

void TWContainer::updateShadows()
{
    if (!shadowsFor_)
        return;
    if (shadowsBelow_) {
        // A motion's effect repaints where the shadows below fall (as far as
        // the widget below reaches), so that they follow the container as it
        // fades and slides in.
        auto* effect = qobject_cast<TWEffect*>(graphicsEffect());
        if (!effect)
            return;
        QMargins reach = shadowReach();
        if (const QWidget* below = parentWidget()) {
            const QRect g = geometry();
            reach.setLeft(std::clamp(reach.left(), 0, g.left()));
            reach.setTop(std::clamp(reach.top(), 0, g.top()));
            reach.setRight(std::clamp(reach.right(), 0, std::max(0, below->width() - g.right() - 1)));
            reach.setBottom(std::clamp(reach.bottom(), 0, std::max(0, below->height() - g.bottom() - 1)));
        }
        effect->setRepaintMargins(QMarginsF(reach));
        return;
    }
    const ColorScheme s = scheme();
    if (shadowScheme_ == s)
        return;
    shadowScheme_ = s;
    TWEffect::of(this)->setShadows(shadowsFor_(s), shadowRadius_);
}

bool TWContainer::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Show:
        // Shown after its surroundings were painted: the shadows that the
        // widget below paints fall outside the container's own rectangle.
        if (shadowsFor_ && shadowsBelow_ && parentWidget() && parentWidget()->isVisible())
            parentWidget()->update(geometry().marginsAdded(shadowReach()));
        updateShadows();
        break;
    case QEvent::Paint:
    case QEvent::UpdateRequest:
    case QEvent::PaletteChange:
    case QEvent::Move:
    case QEvent::Resize:
        updateShadows();
        break;
    default:
        break;
    }
    return TWWidget::event(event);
}

// --- Surface picture ---------------------------------------------------------------

namespace {

// The shared pictures, costed in KiB of pixels: about 16 MiB, a few pages' cards.
QCache<QString, QPixmap>& sharedPictures()
{
    static QCache<QString, QPixmap>* const pictures = applicationPictureCache(16 * 1024);
    return *pictures;
}

// Shared window-sized backdrops (opaque pictures painted aside), costed in
// KiB of pixels: about three windows' worth, apart from the cards so that a
// backdrop does not push a page's cards out.
QCache<QString, QPixmap>& sharedBackdrops()
{
    static QCache<QString, QPixmap>* const pictures = applicationPictureCache(12 * 1024);
    return *pictures;
}

// The keys of shared pictures being painted on a worker thread.
QSet<QString>& picturesInPaint()
{
    static QSet<QString> keys;
    return keys;
}

} // namespace

QThreadPool* surfacePicturePool()
{
    static QThreadPool* pool = makeProcessPool(std::max(2, QThread::idealThreadCount()));
    return pool;
}

namespace {

// Paints a shared picture on a worker thread and keeps it once done. Fresh
// memory costs a page fault per page the first time it is written (on a
// virtual machine far more than painting into it), so a large picture (a
// hero card's is over a megabyte) is better made off the UI thread.
void paintSharedPictureAside(const QString& key, QSize pixels, qreal ratio, std::function<void(QPainter&)> paint)
{
    if (picturesInPaint().contains(key))
        return;
    picturesInPaint().insert(key);
    QCoreApplication* app = QCoreApplication::instance();
    // The application waits for the pool's jobs before it goes, so the
    // result is always posted to a living object.
    surfacePicturePool()->start([key, pixels, ratio, paint = std::move(paint), app] {
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            paint(p);
        }
        QMetaObject::invokeMethod(
            app,
            [key, image = std::move(image)]() mutable {
                picturesInPaint().remove(key);
                const int cost = std::max(1, image.width() * image.height() / 256);
                sharedPictures().insert(key, new QPixmap(QPixmap::fromImage(std::move(image))), cost);
            },
            Qt::QueuedConnection);
    });
}

} // namespace

void SurfacePicture::draw(QPainter& painter, const QWidget* widget, ColorScheme scheme, QRgb colour,
                          const std::function<void(QPainter&)>& paint, const QRegion& exposed)
{
    // The scale of what is painted on (a rendered picture may have another
    // than the window), so that the picture is copied, never scaled.
    const qreal ratio = targetPixelRatio(painter, widget);
    const QSize pixels = (QSizeF(widget->size()) * ratio).toSize();
    if (pixels.isEmpty())
        return;
    const auto stale = [&] {
        return picture_.size() != pixels || picture_.devicePixelRatio() != ratio || colour_ != colour
            || scheme_ != scheme;
    };
    // A shared backdrop: the one another widget of the kind had painted at
    // this size, copied as it is.
    const QString backdropKey = aside_ && !kind_.isEmpty() ? QStringLiteral("%1/%2x%3/%4/%5/%6")
                                                                 .arg(kind_)
                                                                 .arg(pixels.width())
                                                                 .arg(pixels.height())
                                                                 .arg(ratio, 0, 'f', 3)
                                                                 .arg(static_cast<int>(scheme))
                                                                 .arg(colour, 8, 16)
                                                           : QString();
    if (!backdropKey.isEmpty() && stale()) {
        if (const QPixmap* backdrop = sharedBackdrops().object(backdropKey)) {
            picture_ = *backdrop;
            painted_ = QRegion();
            colour_ = colour;
            scheme_ = scheme;
            // A picture of another size still being painted is not wanted.
            ++asideTicket_;
            asideKey_.clear();
        }
    }
    if (stale()) {
        if (aside_ && QCoreApplication::instance()) {
            // Painted straight onto the widget until the whole picture,
            // painted on a worker, lands; then copied.
            startAside(widget, pixels, ratio, scheme, colour, paint, backdropKey);
            picture_ = QPixmap();
            painted_ = QRegion();
            scheme_.reset();
            ++paints_;
            painter.save();
            paint(painter);
            painter.restore();
            return;
        }
        // An opaque picture is painted part by part, so it is never shared.
        const QString key = kind_.isEmpty() || opaque_ ? QString()
                                                       : QStringLiteral("%1/%2x%3/%4/%5/%6")
                                                             .arg(kind_)
                                                             .arg(pixels.width())
                                                             .arg(pixels.height())
                                                             .arg(ratio, 0, 'f', 3)
                                                             .arg(static_cast<int>(scheme))
                                                             .arg(colour, 8, 16);
        painted_ = QRegion();
        if (const QPixmap* shared = key.isEmpty() ? nullptr : sharedPictures().object(key)) {
            picture_ = *shared;
        } else if (!key.isEmpty() && QCoreApplication::instance()) {
            // Painted straight onto the widget (the same drawing, on what is
            // below it) until the picture made aside lands; then copied.
            paintSharedPictureAside(key, pixels, ratio, paint);
            picture_ = QPixmap();
            scheme_.reset();
            ++paints_;
            painter.save();
            paint(painter);
            painter.restore();
            return;
        } else {
            picture_ = QPixmap(pixels);
            picture_.setDevicePixelRatio(ratio);
            ++paints_;
            if (!opaque_) {
                picture_.fill(Qt::transparent);
                {
                    QPainter p(&picture_);
                    paint(p);
                }
                if (!key.isEmpty())
                    sharedPictures().insert(key, new QPixmap(picture_),
                                            std::max(1, pixels.width() * pixels.height() / 256));
            }
        }
        colour_ = colour;
        scheme_ = scheme;
    }
    if (opaque_ && !aside_) {
        const QRect whole(QPoint(0, 0), widget->size());
        const QRegion missing = (exposed.isEmpty() ? QRegion(whole) : exposed.intersected(whole)).subtracted(painted_);
        if (!missing.isEmpty()) {
            QPainter p(&picture_);
            p.setClipRegion(missing);
            paint(p);
            painted_ += missing;
        }
    }
    // Copied a rectangle of the exposed region at a time, each a plain copy
    // of pixels: under a clip of several rectangles (a list repainting two
    // rows apart) the raster engine blends the picture line by line instead,
    // and splits a tall blend over its pool's threads, so the UI thread waits
    // for the slowest of them.
    const QRegion shown = exposed.intersected(QRect(QPoint(0, 0), widget->size()));
    if (shown.rectCount() <= 1) {
        painter.drawPixmap(0, 0, picture_);
        return;
    }
    for (const QRect& rect : shown) {
        painter.save();
        painter.setClipRect(rect, Qt::IntersectClip);
        painter.drawPixmap(0, 0, picture_);
        painter.restore();
    }
}

void SurfacePicture::startAside(const QWidget* widget, QSize pixels, qreal ratio, ColorScheme scheme, QRgb colour,
                                const std::function<void(QPainter&)>& paint, const QString& sharedKey)
{
    const QString key = QStringLiteral("%1x%2/%3/%4/%5")
                            .arg(pixels.width())
                            .arg(pixels.height())
                            .arg(ratio, 0, 'f', 3)
                            .arg(static_cast<int>(scheme))
                            .arg(colour, 8, 16);
    if (key == asideKey_)
        return;
    asideKey_ = key;
    const quint64 ticket = ++asideTicket_;
    // Only the UI thread reads the guard (the worker merely carries it), and
    // the picture is a member of that widget: it exists while the widget does.
    const QPointer<const QWidget> guard(widget);
    SurfacePicture* self = this;
    QCoreApplication* app = QCoreApplication::instance();
    // The application waits for the pool's jobs before it goes, so the
    // result is always posted to a living object.
    surfacePicturePool()->start([guard, self, ticket, pixels, ratio, scheme, colour, paint, app, sharedKey] {
        QImage image(pixels, QImage::Format_RGB32);
        image.setDevicePixelRatio(ratio);
        {
            QPainter p(&image);
            paint(p);
        }
        QMetaObject::invokeMethod(
            app,
            [guard, self, ticket, scheme, colour, sharedKey, image = std::move(image)]() mutable {
                QPixmap picture = QPixmap::fromImage(std::move(image));
                // Kept for the kind even when the widget it was painted for
                // went (a page left before its backdrop landed).
                if (!sharedKey.isEmpty())
                    sharedBackdrops().insert(sharedKey, new QPixmap(picture),
                                             std::max(1, picture.width() * picture.height() / 256));
                if (!guard || self->asideTicket_ != ticket)
                    return;
                self->picture_ = std::move(picture);
                self->colour_ = colour;
                self->scheme_ = scheme;
                self->asideKey_.clear();
            },
            Qt::QueuedConnection);
    });
}

// --- Card surface ------------------------------------------------------------------

TWSurface::TWSurface(double radius, DynamicColor fill, TWSurfaceOptions options, QWidget* parent)
    : TWContainer(options.padding.value_or(0), parent), radius_(radius), fill_(fill)
{
    body_.share(QStringLiteral("card/%1").arg(radius_));
    setShadows(
        [](ColorScheme scheme) {
            const Look l = look(scheme);
            return std::vector<TWEffect::Shadow>{
                {srgb(0x152C46, l.shadowOpacity), l.shadowRadius, QPointF(0, l.shadowOffset)}};
        },
        radius_);
}

TWSurface::Look TWSurface::look(ColorScheme scheme)
{
    if (scheme == ColorScheme::dark)
        return {0.05, 0.02, 0.45, 18, 10};
    return {0.35, 0.12, 0.09, 22, 12};
}

void TWSurface::paintCard(QPainter& painter, const QRectF& rect, double radius, const QColor& fill, ColorScheme scheme)
{
    const Look l = look(scheme);
    const QPainterPath body = roundedRectPath(rect, radius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(body, fill);
    QLinearGradient sheen(rect.topLeft(), rect.bottomRight());
    sheen.setColorAt(0, QColor::fromRgbF(1, 1, 1, static_cast<float>(l.sheenStart)));
    sheen.setColorAt(0.5, QColor::fromRgbF(1, 1, 1, 0));
    sheen.setColorAt(1, QColor::fromRgbF(1, 1, 1, static_cast<float>(l.sheenEnd)));
    painter.fillPath(body, sheen);
    QLinearGradient rim(rect.topLeft(), rect.bottomLeft());
    rim.setColorAt(0, TW::edgeHighlight().resolve(scheme));
    rim.setColorAt(1, TW::border().resolve(scheme));
    strokeInside(painter, rect, radius, 1, rim);
    painter.restore();
}

void TWSurface::paintEvent(QPaintEvent*)
{
    const ColorScheme current = scheme();
    const QColor fill = resolve(fill_);
    QPainter painter(this);
    body_.draw(painter, this, current, fill.rgba(),
               [shape = QRectF(rect()), radius = radius_, fill, current](QPainter& p) {
                   paintCard(p, shape, radius, fill, current);
               });
}

// --- Hero surface -------------------------------------------------------------------

TWHeroSurface::TWHeroSurface(double radius, DynamicColor glow, TWHeroSurfaceOptions options, QWidget* parent)
    : TWContainer(options.padding.value_or(0), parent), radius_(radius), glow_(glow)
{
    body_.share(QStringLiteral("hero/%1").arg(radius_));
    // Light only: a tight contact shadow under a wide soft one.
    setShadows(
        [](ColorScheme scheme) {
            if (scheme == ColorScheme::dark)
                return std::vector<TWEffect::Shadow>{};
            return std::vector<TWEffect::Shadow>{{srgb(0x2A2440, 0.05), 1.5, QPointF(0, 1)},
                                                 {srgb(0x2A2440, 0.09), 28, QPointF(0, 12)}};
        },
        radius_);
}

void TWHeroSurface::setGlow(DynamicColor glow)
{
    if (glow == glow_)
        return;
    glow_ = glow;
    update();
}

void TWHeroSurface::paintHero(QPainter& painter, const QRectF& rect, double radius, const QColor& glow,
                              ColorScheme scheme)
{
    const bool dark = scheme == ColorScheme::dark;
    const QPainterPath shape = roundedRectPath(rect, radius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipPath(shape);
    QLinearGradient base(rect.topLeft(), rect.bottomLeft());
    base.setColorAt(0, TW::heroTop().resolve(scheme));
    base.setColorAt(1, TW::heroBottom().resolve(scheme));
    painter.fillRect(rect, base);
    fillGlow(painter, rect, radialGlow(rect.topRight(), 4, 360, withOpacity(glow, dark ? 0.28 : 0.10)));
    if (!dark)
        fillGlow(painter, rect, radialGlow(rect.bottomLeft(), 2, 320, withOpacity(TW::glowSky().resolve(scheme), 0.55)));
    if (dark)
        fillGlow(painter, rect, radialGlow(rect.topLeft(), 2, 260, QColor::fromRgbF(1, 1, 1, 0.06f)));
    painter.setClipping(false);
    if (dark) {
        QLinearGradient rim(rect.topLeft(), rect.bottomLeft());
        rim.setColorAt(0, QColor::fromRgbF(1, 1, 1, 0.16f));
        rim.setColorAt(1, QColor::fromRgbF(1, 1, 1, 0.03f));
        strokeInside(painter, rect, radius, 1, rim);
    } else {
        strokeInside(painter, rect, radius, 0.75, TW::border().resolve(scheme));
    }
    painter.restore();
}

void TWHeroSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const ColorScheme current = scheme();
    const QColor glow = resolve(glow_);
    body_.draw(painter, this, current, glow.rgba(),
               [shape = QRectF(rect()), radius = radius_, glow, current](QPainter& p) {
                   paintHero(p, shape, radius, glow, current);
               });
}

// --- Inset -------------------------------------------------------------------------

TWInsetSurface::TWInsetSurface(double radius, TWInsetSurfaceOptions options, QWidget* parent)
    : TWContainer(options.padding, parent), radius_(radius), onDark_(options.onDark)
{
}

void TWInsetSurface::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(roundedRectPath(QRectF(rect()), radius_), resolve(onDark_ ? TW::insetFillOnDark() : TW::insetFill()));
}

// --- Canvas ------------------------------------------------------------------------

TWCanvas::TWCanvas(QWidget* parent) : TWWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    // A window-sized picture: painted on a worker, drawn directly meanwhile.
    backdrop_.paintAside();
}

void TWCanvas::paintCanvas(QPainter& painter, const QRectF& rect, ColorScheme scheme, bool reduceTransparency)
{
    painter.save();
    if (reduceTransparency) {
        painter.fillRect(rect, TW::canvasSolid().resolve(scheme));
        painter.restore();
        return;
    }
    QLinearGradient base(rect.topLeft(), rect.bottomLeft());
    base.setColorAt(0, TW::canvasTop().resolve(scheme));
    base.setColorAt(1, TW::canvasBottom().resolve(scheme));
    painter.fillRect(rect, base);
    fillGlow(painter, rect, radialGlow(QPointF(rect.left() + rect.width() * 0.85, rect.top()), 10, 520,
                                       TW::glowSky().resolve(scheme)));
    fillGlow(painter, rect, radialGlow(QPointF(rect.left() + rect.width() * 0.05, rect.bottom()), 10, 560,
                                       TW::glowTeal().resolve(scheme)));
    painter.restore();
}

void TWCanvas::setKeepsBackdrop(bool keeps)
{
    keepsBackdrop_ = keeps;
    if (!keeps)
        backdrop_.release();
}

void TWCanvas::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    const ColorScheme current = scheme();
    const bool solid = reduceTransparency();
    if (!keepsBackdrop_) {
        painter.setClipRegion(event->region());
        paintCanvas(painter, QRectF(rect()), current, solid);
        return;
    }
    backdrop_.draw(
        painter, this, current, solid ? 1 : 0,
        [area = QRectF(rect()), current, solid](QPainter& p) { paintCanvas(p, area, current, solid); },
        event->region());
}

void TWCanvas::paintPage(QWidget& page, SurfacePicture& backdrop, const QRegion& exposed)
{
    QPainter painter(&page);
    const ColorScheme scheme = colorSchemeOf(&page);
    const bool solid = TWWidget::reduceTransparency();
    backdrop.draw(
        painter, &page, scheme, solid ? 1 : 0,
        [area = QRectF(page.rect()), scheme, solid](QPainter& p) { paintCanvas(p, area, scheme, solid); }, exposed);
}

void TWCanvas::hideEvent(QHideEvent* event)
{
    backdrop_.release();
    TWWidget::hideEvent(event);
}

// --- Pill button -------------------------------------------------------------------

TWPillButton::TWPillButton(const QString& title, TWPillButtonOptions options, QWidget* parent)
    : QAbstractButton(parent), role_(options.role), compact_(options.compact), symbol_(std::move(options.symbol))
{
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(&press_, &AnimatedValue::valueChanged, this, [this] { update(); });
    const auto animate = [this](double target) {
        const bool reduce = TWWidget::reduceMotion();
        press_.animateTo(target, reduce ? Motion::linearly(0.1) : Motion::springy(TW::pressSpring));
    };
    connect(this, &QAbstractButton::pressed, this, [animate] { animate(1); });
    connect(this, &QAbstractButton::released, this, [animate] { animate(0); });
}

void TWPillButton::setSymbol(const QString& symbol)
{
    symbol_ = symbol;
    updateGeometry();
    update();
}

TWPillButton::RoleColors TWPillButton::colors(TWPillRole role)
{
    switch (role) {
    case TWPillRole::primary: return {TW::surface(), TW::inkFill(), std::nullopt};
    case TWPillRole::secondary: return {TW::ink(), TW::insetFill(), TW::border()};
    case TWPillRole::destructive: return {TW::critical(), TW::critical().withOpacity(0.1), TW::critical().withOpacity(0.18)};
    case TWPillRole::onDark: return {TW::inkOnDark(), TW::insetFillOnDark(), TW::borderOnDark()};
    }
    return {TW::surface(), TW::inkFill(), std::nullopt};
}

QFont TWPillButton::font() const
{
    return TWFont::style(compact_ ? TextStyle::footnote : TextStyle::subheadline, QFont::DemiBold);
}

double TWPillButton::currentScale() const
{
    if (TWWidget::reduceMotion())
        return 1;
    return 1 - 0.04 * press_.value();
}

double TWPillButton::symbolSide() const
{
    return symbol_.isEmpty() ? 0 : SymbolImage::boxSide(font().pointSizeF() / 0.75) * 0.85;
}

QSize TWPillButton::titledSizeHint() const
{
    // Measured once per font and title (every page's buttons ask again
    // while it is laid out).
    const QFont& font = this->font();
    double w = TWFont::advance(font, text());
    if (!symbol_.isEmpty())
        w += symbolSide() + 6;
    return {ceilInt(w + 2 * horizontalPadding()), ceilInt(std::max(minimumHeight(), QFontMetricsF(font).height()))};
}

QSize TWPillButton::symbolOnlySizeHint() const
{
    if (symbol_.isEmpty())
        return titledSizeHint();
    // The symbol in a capsule no narrower than it is high.
    const double height = std::max(minimumHeight(), QFontMetricsF(font()).height());
    return {ceilInt(std::max(height, symbolSide() + 2 * horizontalPadding() - 4)), ceilInt(height)};
}

QSize TWPillButton::sizeHint() const
{
    return isTitleShown() ? titledSizeHint() : symbolOnlySizeHint();
}

void TWPillButton::setTitleShown(bool shown)
{
    if (titleShown_ == shown)
        return;
    titleShown_ = shown;
    updateGeometry();
    update();
}

bool TWPillButton::event(QEvent* event)
{
    // Without its title on the bar, the button names itself in its tool tip.
    if (event->type() == QEvent::ToolTip && !isTitleShown() && toolTip().isEmpty()) {
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        return true;
    }
    return QAbstractButton::event(event);
}

QSize TWPillButton::minimumSizeHint() const
{
    return sizeHint();
}

bool TWPillButton::hitButton(const QPoint& pos) const
{
    return capsulePath(QRectF(rect())).contains(pos);
}

void TWPillButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = colorSchemeOf(this);
    const RoleColors c = colors(role_);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QRectF r(rect());
    const double scale = currentScale();
    painter.translate(r.center());
    painter.scale(scale, scale);
    painter.translate(-r.center());

    painter.setPen(Qt::NoPen);
    painter.setBrush(c.fill.resolve(s));
    painter.drawPath(capsulePath(r));
    if (c.stroke)
        strokeInsideCapsule(painter, r, 0.75, c.stroke->resolve(s));
    if (hasFocus() && keyboardFocus_) {
        QColor focus = TW::accent().resolve(s);
        focus.setAlphaF(0.55f);
        strokeInsideCapsule(painter, r, 2, focus);
    }

    const QFont f = font();
    const QFontMetricsF metrics(f);
    const QColor ink = c.text.resolve(s);
    const double symbolSide = this->symbolSide();
    const double available = r.width() - 2 * horizontalPadding() - (symbolSide > 0 ? symbolSide + 6 : 0);
    const QString title = isTitleShown() ? elided(f, text(), std::max(0.0, available)) : QString();
    const double contentWidth = title.isEmpty() ? symbolSide
                                                : metrics.horizontalAdvance(title) + (symbolSide > 0 ? symbolSide + 6 : 0);
    double x = r.center().x() - contentWidth / 2;
    if (symbolSide > 0) {
        SymbolImage::paint(painter, QRectF(x, r.center().y() - symbolSide / 2, symbolSide, symbolSide), symbol_, ink);
        x += symbolSide + 6;
    }
    if (!title.isEmpty())
        drawTextAt(painter, x, r.center().y() - metrics.height() / 2 + metrics.ascent(), title, f, ink);
}

void TWPillButton::focusInEvent(QFocusEvent* event)
{
    // The focus ring marks keyboard focus only, not a click.
    keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason
        || event->reason() == Qt::ShortcutFocusReason;
    QAbstractButton::focusInEvent(event);
}

void TWPillButton::focusOutEvent(QFocusEvent* event)
{
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
}

// --- Content button ------------------------------------------------------------------

TWContentButton::TWContentButton(QWidget* content, QWidget* parent) : QAbstractButton(parent), content_(content)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (content_) {
        content_->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(content_);
    }
    setCursor(Qt::PointingHandCursor);
}

QSize TWContentButton::sizeHint() const
{
    return content_ ? content_->sizeHint() : QSize(0, 0);
}

QSize TWContentButton::minimumSizeHint() const
{
    return content_ ? content_->minimumSizeHint() : QSize(0, 0);
}

void TWContentButton::paintEvent(QPaintEvent*) {}

} // namespace tw
