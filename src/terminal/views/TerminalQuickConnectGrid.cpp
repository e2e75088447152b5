/*
 * Lays out cards for servers in wrapping columns and paints them through a list-view delegate
 * instead of one widget per card. Items come in through a keyed model. The delegate measures a
 * card's parts, and the same rectangles serve painting, hit testing, tooltips and menu placement,
 * so what is drawn and what reacts to the mouse agree. Pointer and keyboard events change the
 * hovered, pressed and focused state and a per-server lift. A card with none of these is copied
 * from a kept picture, any other is painted live. Connecting and the menu action leave as signals
 * carrying the server ID, since row numbers can shift.
 */
#include "terminal/views/TerminalQuickConnectGrid.h"

#include "design/ColorScheme.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "design/views/TWTintedSymbol.h"
#include "foundation/AppLanguage.h"
#include "foundation/KeyedListModel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QToolTip>

#include <algorithm>
#include <functional>
#include <memory>
#include <cmath>

namespace tw {

using Item = TerminalQuickConnectGrid::Item;
using Part = TerminalQuickConnectGrid::Part;

// Gives the rows to the list view. The roles served here are the title and, for accessibility,
// title and endpoint; the delegate reads whole items through the grid's itemAt instead, so a new
// field of Item needs no role to be drawn.
class TerminalQuickConnectModel : public KeyedListModel<Item, QUuid> {
public:
    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return rowAt(index.row()).title;
        case Qt::AccessibleDescriptionRole:
            return rowAt(index.row()).endpoint;
        default:
            return {};
        }
    }

protected:
    // The server ID identifies a row across updates. The lifts and the kept card pictures use the
    // same ID, so both follow a card that moves to another row. Two items with one ID would share
    // them.
    QUuid keyOf(const Item& item) const override { return item.serverID; }
};

namespace {

// Hovering an available card lifts it on this spring (response, damping).
constexpr Spring kHoverSpring{0.3, 0.8};
// A card 400 points wide grows by 3.2 points, 1.6 on each side. That has to stay inside the
// 4-point margin repaintCard adds, or a growing card would leave trails.
constexpr double kLitScale = 1.008;
constexpr double kPadding = 16;
constexpr double kIconSide = 42;
constexpr double kOverflowWidth = 26;

// Blends each channel, alpha included, in a straight line. The clamp matters because a spring can
// run past its target, and the channels must stay between 0 and 1 for fromRgbF.
QColor mixed(const QColor& from, const QColor& to, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    const auto mix = [t](float a, float b) { return a + (b - a) * float(t); };
    return QColor::fromRgbF(mix(from.redF(), to.redF()), mix(from.greenF(), to.greenF()),
                            mix(from.blueF(), to.blueF()), mix(from.alphaF(), to.alphaF()));
}

QFont titleFont() { return TWFont::style(TextStyle::headline); }
QFont endpointFont() { return TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced); }
QFont badgeFont() { return TWFont::style(TextStyle::caption, QFont::DemiBold); }
QFont detailFont() { return TWFont::style(TextStyle::caption); }

// Used for measuring, for painting and in the cache keys alike, so the pill is as wide as the text
// drawn in it. A connecting card shows the progress text whatever badge the item carries.
QString badgeTextOf(const Item& item)
{
    return item.isConnecting ? localized("连接中…") : item.badge;
}

const DynamicColor& tintOf(const Item& item)
{
    return item.kind == Item::Kind::ssh ? TW::positive() : TW::accent();
}

// Connecting is tested first and so overrides the kind: an ssh card turns from the positive colour
// to the accent while it connects.
const DynamicColor& badgeColorOf(const Item& item)
{
    if (item.isConnecting)
        return TW::accent();
    return item.kind == Item::Kind::ssh ? TW::positive() : TW::systemSecondary();
}

QString iconOf(const Item& item)
{
    return item.kind == Item::Kind::ssh ? QStringLiteral("terminal.fill") : QStringLiteral("server.rack");
}

QString footerSymbolOf(const Item& item)
{
    return item.isAvailable ? QStringLiteral("circle.fill") : QStringLiteral("exclamationmark.circle");
}

QString connectTextOf(const Item& item)
{
    return item.isConnecting ? localized("连接中…") : localized("连接");
}

// The style option for a card's button at rest, used both to size it and to draw it. initFrom
// copies the state of the whole grid, so focus and hover are taken out again; otherwise every
// card's button would light up together. paintCard adds hover and press for the one card
// concerned.
QStyleOptionButton buttonOption(const QWidget* view, const Item& item)
{
    QStyleOptionButton option;
    option.initFrom(view);
    option.text = connectTextOf(item);
    option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
    if (item.canConnect())
        option.state |= QStyle::State_Enabled;
    else
        option.state &= ~QStyle::State_Enabled;
    option.state |= QStyle::State_Raised;
    return option;
}

// Where the parts of a card go, from the card's rectangle (unscaled).
struct CardGeometry {
    QRectF card;
    QRectF icon;
    QRectF title;
    QRectF endpoint;
    QRectF badge;
    // The top of the one-point divider, not its centre: the footer starts 1 + 13 points below it.
    double dividerY = 0;
    QRectF footerSymbol;
    QRectF detail;
    QRect connectButton;
    QRect overflowButton;
};

// Works inward from both edges: icon at the left, badge at the right, texts in what remains. For a
// card at 0,0 and 320 wide, the inner edges are 16 and 304, the icon spans 16 to 58 and the texts
// start at 70. A badge 58 wide starts at 246, so the texts end at 226.
CardGeometry cardGeometry(const QRect& card, const Item& item, const QWidget* view)
{
    CardGeometry g;
    g.card = QRectF(card);
    const double left = card.left() + kPadding;
    // left() + width() is the true edge; QRect::right() would be one less.
    const double right = card.left() + card.width() - kPadding;
    const double top = card.top() + kPadding;
    g.icon = QRectF(left, top, kIconSide, kIconSide);

    const QFontMetricsF badgeMetrics(badgeFont());
    // Adds 9 points at each side of the text and 5 above and below. Rounding up keeps the badge on
    // whole points when the card is, which drawSharedPart needs to copy it.
    const QSizeF badgeSize(std::ceil(badgeMetrics.horizontalAdvance(badgeTextOf(item)) + 18),
                           std::ceil(badgeMetrics.height() + 10));
    g.badge = QRectF(QPointF(right - badgeSize.width(), top), badgeSize);

    const double textLeft = g.icon.right() + 12;
    // A very wide badge can reach over the text column; the texts then get width zero instead of a
    // negative one.
    const double textRight = std::max(textLeft, g.badge.left() - 20);
    const double titleHeight = std::ceil(QFontMetricsF(titleFont()).height());
    const double endpointHeight = std::ceil(QFontMetricsF(endpointFont()).height());
    g.title = QRectF(textLeft, top, textRight - textLeft, titleHeight);
    g.endpoint = QRectF(textLeft, g.title.bottom() + 3, textRight - textLeft, endpointHeight);

    // Sits below the taller of the icon and the two text lines. When the icon is taller it ends at
    // 58 in a card at the top, so the divider is at 71 and the footer starts at 85.
    g.dividerY = std::max(g.icon.bottom(), g.endpoint.bottom()) + 13;

    QStyleOptionButton option = buttonOption(view, item);
    const QFontMetrics buttonMetrics(view->font());
    // The style decides the button's size, from the title measured in the view's own font. The
    // size therefore changes with the style and the font, which is why a change of either empties
    // the geometry cache.
    const QSize buttonSize = view->style()->sizeFromContents(
        QStyle::CT_PushButton, &option, buttonMetrics.size(Qt::TextShowMnemonic, option.text), view);
    const double footerTop = g.dividerY + 1 + 13;
    double trailing = right;
    // The overflow button takes the right end of the footer and pushes the connect button left by
    // 26 + 8 points: with an inner edge of 304, connect ends at 270 instead.
    if (item.hasSecondaryAction) {
        g.overflowButton = QRectF(trailing - kOverflowWidth, footerTop, kOverflowWidth, buttonSize.height())
                               .toAlignedRect();
        trailing -= kOverflowWidth + 8;
    }
    // Rounded to whole points, because the style draws into an integer rectangle and a button on
    // whole points can be copied from its kept picture.
    g.connectButton = QRect(int(std::round(trailing)) - buttonSize.width(), int(std::round(footerTop)),
                            buttonSize.width(), buttonSize.height());
    const double footerCentre = footerTop + buttonSize.height() / 2.0;
    const double side = SymbolImage::boxSide(detailFont().pointSizeF());
    g.footerSymbol = QRectF(left, footerCentre - side / 2, side, side);
    const double detailLeft = g.footerSymbol.right() + 8;
    // The detail line ends 16 points before the connect button and shrinks to nothing, never
    // below, in a narrow card.
    g.detail = QRectF(detailLeft, footerCentre - QFontMetricsF(detailFont()).height() / 2,
                      std::max(0.0, g.connectButton.left() - 16 - detailLeft), QFontMetricsF(detailFont()).height());
    return g;
}

// Moves a geometry measured at the origin to where the card stands. Each member has to be moved
// here; one added to CardGeometry and left out would stay at the place it had for a card at 0,0.
CardGeometry translated(CardGeometry g, const QPoint& by)
{
    const QPointF f(by);
    g.card.translate(f);
    g.icon.translate(f);
    g.title.translate(f);
    g.endpoint.translate(f);
    g.badge.translate(f);
    g.dividerY += by.y();
    g.footerSymbol.translate(f);
    g.detail.translate(f);
    g.connectButton.translate(by);
    g.overflowButton.translate(by);
    return g;
}

// What a card's geometry depends on besides its size: the badge's and the
// button's texts, and whether it has the overflow button.
struct GeometryKey {
    QString badge;
    QString connect;
    // Part of the key because the enabled state goes into the style option, and a style may size
    // its button by it. Anything else that cardGeometry comes to read from the item belongs in
    // this key too, or cards would share a layout that does not fit them.
    bool canConnect = false;
    bool hasSecondaryAction = false;
    QSize size;
    friend bool operator==(const GeometryKey&, const GeometryKey&) = default;
};

// Takes in the same members as the comparison, with the size as two numbers. Keys that compare
// equal must hash equal, so a member may be left out here but not in operator==.
size_t qHash(const GeometryKey& key, size_t seed = 0)
{
    return qHashMulti(seed, key.badge, key.connect, key.canConnect, key.hasSecondaryAction, key.size.width(),
                      key.size.height());
}

// A part that many cards share, with everything its look depends on.
struct PartKey {
    enum class Kind { icon, badge, button } kind = Kind::icon;
    QString text;
    QRgb color = 0;
    // The style state and the palette's cache key are set for the button, whose look the style
    // draws from them. The icon and the badge leave both at zero and are told apart by text and
    // colour.
    uint state = 0;
    qint64 palette = 0;
    // Size and ratio are filled in by drawSharedPart from the target, so callers give only what
    // decides the look.
    QSize size;
    qreal ratio = 1;
    friend bool operator==(const PartKey&, const PartKey&) = default;
};

size_t qHash(const PartKey& key, size_t seed = 0)
{
    return qHashMulti(seed, int(key.kind), key.text, key.color, key.state, key.palette, key.size.width(),
                      key.size.height(), key.ratio);
}

// The border of a card that is not lit. It is both the colour in the shared body picture and the
// start of the blend in paintCard, so a card that begins to lift does not jump in colour.
QColor restingBorder(const QWidget* view)
{
    return colorSchemeOf(view) == ColorScheme::dark ? withOpacity(TW::ink().resolve(view), 0.09)
                                                    : QColor::fromRgbF(0.078f, 0.118f, 0.165f, 0.1f);
}

} // namespace

// Draws one card in the look of the design system; the grid tells it the
// hover, the lift and the pressed button.
class TerminalQuickConnectGrid::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(TerminalQuickConnectGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    // The whole cell, spacing included. paint and geometry take the spacing off again to get the
    // card.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return grid_->cell_; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const int row = index.row();
        // The card fills the top left of its cell; the spacing lies to its right and below.
        // geometry(row) has to build the same rectangle, or clicks would miss what is drawn.
        const QRect cardRect(option.rect.topLeft(), QSize(grid_->cell_.width() - columnSpacing, cardHeight));
        if (grid_->isAtRest(row))
            drawRestingCard(*painter, cardRect, row);
        else
            paintCard(painter, cardRect, row);
    }

    // visualRect answers in viewport coordinates with scrolling counted in, the same ones mouse
    // events use, so the results can be compared with pointer positions directly. The row must
    // exist.
    CardGeometry geometry(int row) const
    {
        const QRect rect = grid_->visualRect(grid_->model()->index(row, 0));
        return geometry(QRect(rect.topLeft(), QSize(grid_->cell_.width() - columnSpacing, cardHeight)),
                        grid_->itemAt(row));
    }

    // Where a card's parts go: measured once per size and texts (fonts and
    // the button's size), moved to the card.
    CardGeometry geometry(const QRect& card, const Item& item) const
    {
        // The card's position is left out of the key: the cached layout is measured at the origin,
        // so a full page of cards with the same texts and state measures once.
        const GeometryKey key{badgeTextOf(item), connectTextOf(item), item.canConnect(), item.hasSecondaryAction,
                              card.size()};
        auto found = geometries_.constFind(key);
        if (found == geometries_.constEnd()) {
            // Widths change while a window is resized, and each one makes new entries. Dropping
            // them all at 64 bounds the cache; the next paint measures again what it needs.
            if (geometries_.size() >= 64)
                geometries_.clear();
            found = geometries_.insert(key, cardGeometry(QRect(QPoint(0, 0), card.size()), item, grid_));
        }
        return translated(*found, card.topLeft());
    }

    // Forgets what was measured and painted for the old fonts, style and
    // colours.
    void forgetKept()
    {
        // Must run whenever fonts or the style change, since neither key names them; changeEvent
        // calls it.
        geometries_.clear();
        parts_.clear();
    }

private:
    // A card at rest is painted once into a picture and copied afterwards:
    // showing the terminal page again (a page switch repaints every card in
    // view) copies its cards instead of painting them.
    void drawRestingCard(QPainter& painter, const QRect& cardRect, int row) const
    {
        // Looks a picture up by server ID and then checks that it still matches the item, size,
        // pixel ratio and colour scheme. A changed item is thus repainted and replaces the old
        // picture under the same ID, without anyone having to remove it first.
        const Item& item = grid_->itemAt(row);
        const qreal ratio = targetPixelRatio(painter, grid_);
        const ColorScheme scheme = colorSchemeOf(grid_);
        TerminalQuickConnectGrid::CardPicture* picture = grid_->cardPictures_.object(item.serverID);
        if (!picture || !(picture->item == item) || picture->size != cardRect.size() || picture->ratio != ratio
            || picture->scheme != scheme) {
            auto fresh = std::make_unique<TerminalQuickConnectGrid::CardPicture>();
            fresh->item = item;
            fresh->size = cardRect.size();
            fresh->ratio = ratio;
            fresh->scheme = scheme;
            // Sized in device pixels: a 300 by 100 card at ratio 2 gets 600 by 200. With the ratio
            // set on the pixmap, painting into it still uses points.
            fresh->pixmap = QPixmap((QSizeF(cardRect.size()) * ratio).toSize());
            fresh->pixmap.setDevicePixelRatio(ratio);
            // A new pixmap has undefined contents, and the area outside the rounded corners is not
            // painted over, so it must start transparent.
            fresh->pixmap.fill(Qt::transparent);
            {
                // The inner block ends this painter before the pixmap is handed over and drawn
                // from.
                QPainter p(&fresh->pixmap);
                // Source mode puts the body's pixels down as they are, its soft edges included,
                // with no blending. The parts that follow have to blend over it, hence the switch
                // back.
                p.setCompositionMode(QPainter::CompositionMode_Source);
                p.drawPixmap(0, 0, restingBody(cardRect.size(), ratio));
                p.setCompositionMode(QPainter::CompositionMode_SourceOver);
                // Painted at the origin, with the flag that leaves out the surface. Only cards at
                // rest get here, so the lift is zero and no scale ends up in the picture.
                paintCard(&p, QRect(QPoint(0, 0), cardRect.size()), row, true);
            }
            picture = fresh.get();
            // The cost is the picture's size in KiB at four bytes a pixel: 600 by 200 gives 480000
            // / 1024, so 468. The minimum of 1 keeps a tiny picture from counting as free.
            const int cost = std::max(1, int(fresh->pixmap.width() * qint64(fresh->pixmap.height()) * 4 / 1024));
            // The cache owns the picture from here on. When it refuses one, it has already deleted
            // it, so `picture` must not be touched after a failure and the method returns.
            if (!grid_->cardPictures_.insert(item.serverID, fresh.release(), cost)) {
                // Larger than the whole budget: painted straight.
                paintCard(&painter, cardRect, row);
                return;
            }
        }
        // A copy at the picture's own scale: without smoothing the raster
        // engine copies it straight instead of sampling it span by span.
        const bool smooth = painter.testRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawPixmap(cardRect.topLeft(), picture->pixmap);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
    }

    // A part that looks the same on many cards (the icon box, the badge, the
    // button at rest): painted once into a kept picture and copied to
    // `rect`. Only a part on whole points is copied (the copy is then exact);
    // any other is painted where it is.
    void drawSharedPart(QPainter& painter, PartKey key, const QRectF& rect,
                        const std::function<void(QPainter&)>& paint) const
    {
        // A rectangle from 16.5 to 40 aligns to 16 to 40, which differs, so that part is painted
        // directly; a copy would be shifted or blurred.
        const QRect whole = rect.toAlignedRect();
        if (QRectF(whole) != rect || whole.isEmpty()) {
            paint(painter);
            return;
        }
        key.size = whole.size();
        // The ratio of the device being painted on, which here may be a card picture and not the
        // screen.
        key.ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        auto found = parts_.constFind(key);
        if (found == parts_.constEnd()) {
            if (parts_.size() >= 64)
                parts_.clear();
            QPixmap part((QSizeF(whole.size()) * key.ratio).toSize());
            part.setDevicePixelRatio(key.ratio);
            part.fill(Qt::transparent);
            {
                QPainter p(&part);
                p.setRenderHint(QPainter::Antialiasing);
                // The callback draws at the part's place in the card, so the origin is shifted to
                // bring that place to the pixmap's corner. It must draw inside `rect`; anything
                // beyond is cut off.
                p.translate(-whole.topLeft());
                paint(p);
            }
            // Taken anew from the insert, since clearing or growing the hash makes the earlier
            // iterator invalid.
            found = parts_.insert(key, part);
        }
        painter.drawPixmap(whole.topLeft(), *found);
    }

    // The surface and border of a card at rest, the same for every card of
    // a size, scale and appearance: painted once and copied into each card's
    // picture (a card-tall antialiased fill and stroke are work the raster
    // engine hands to its thread pool and waits for).
    QPixmap restingBody(const QSize& size, qreal ratio) const
    {
        // The resolved colours are part of the key below, so another appearance asks for another
        // picture and cannot get the old one.
        const QColor fill = TW::card().resolve(grid_);
        const QColor border = restingBorder(grid_);
        const QString key = QStringLiteral("tw-quick-connect-body/%1x%2/%3/%4/%5")
                                .arg(size.width())
                                .arg(size.height())
                                .arg(ratio, 0, 'g', 6)
                                .arg(fill.rgba(), 8, 16)
                                .arg(border.rgba(), 8, 16);
        return keptPicture(key, QSizeF(size), ratio, [&](QPainter& painter) {
            paintSurface(&painter, QRectF(QPointF(0, 0), QSizeF(size)), fill, QPen(border, 0.75));
        });
    }

    static void paintSurface(QPainter* painter, const QRectF& card, const QColor& fill, const QPen& border,
                             const QColor& tint = QColor())
    {
        // Set in by half of the 0.75 resting pen, so that border ends exactly at the card's edge.
        // The 2-point focus ring on the same path reaches 0.625 points outside, which the margin
        // in repaintCard covers.
        QPainterPath shape;
        shape.addRoundedRect(card.adjusted(0.375, 0.375, -0.375, -0.375), 15, 15);
        painter->fillPath(shape, fill);
        // An invalid colour, the default, means no tint.
        if (tint.isValid())
            painter->fillPath(shape, tint);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(border);
        painter->drawPath(shape);
    }

    // `restingBody`: the card's surface is already in place.
    void paintCard(QPainter* painter, const QRect& cardRect, int row, bool restingBody = false) const
    {
        const Item& item = grid_->itemAt(row);
        const QWidget* view = grid_;
        const CardGeometry g = geometry(cardRect, item);
        // The scale follows the raw lift, overshoot included, while the colours further down use a
        // clamped one: at a lift of 1.05 the card is drawn at 1.0084 but the tint stays at full
        // strength.
        const double lift = grid_->lift(row);
        const double scale = grid_->scale(row);

        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Moves the centre to the origin, scales and moves back, so the card grows evenly on all
        // sides. Only the drawing is scaled; the rectangles used for hit testing keep their size.
        if (scale != 1) {
            const QPointF centre = g.card.center();
            painter->translate(centre);
            painter->scale(scale, scale);
            painter->translate(-centre);
        }

        // The surface, its tint while lit and its border.
        const QColor tint = tintOf(item).resolve(view);
        // Drives tint and border together. At 0.5 the tint has an opacity of 0.0225 and the border
        // is halfway between resting grey and the card's tint.
        const double shown = std::clamp(lift, 0.0, 1.0);
        if (!restingBody) {
            // The ring takes the place of the border, whatever the lift. A ringed card is not at
            // rest, so the ring never gets into a kept picture.
            const bool ringed = grid_->showsFocusRing(row);
            paintSurface(painter, g.card, TW::card().resolve(view),
                         ringed ? QPen(TW::accent().resolve(view), 2)
                                : QPen(mixed(restingBorder(view), withOpacity(tint, 0.24), shown), 0.75),
                         shown > 0 ? withOpacity(tint, 0.045 * shown) : QColor());
        }

        // The icon box and the texts.
        const auto paintIcon = [&](QPainter& p) {
            TWTintedSymbol::paint(p, g.icon, iconOf(item), tint,
                                  {.symbolSide = SymbolImage::boxSide(TWFont::size(TextStyle::title3)),
                                   .boxRadius = 11});
        };
        // Kept parts are used only while a resting picture is being made, where the scale is 1. A
        // live card may be scaled, and copying a bitmap into it would blur the part, so it paints
        // directly. The badge and the button follow the same rule.
        if (restingBody)
            drawSharedPart(*painter, {.kind = PartKey::Kind::icon, .text = iconOf(item), .color = tint.rgba()}, g.icon,
                           paintIcon);
        else
            paintIcon(*painter);
        const QPalette& palette = view->palette();
        painter->setFont(titleFont());
        painter->setPen(palette.color(QPalette::WindowText));
        painter->drawText(g.title, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(titleFont()).elidedText(item.title, Qt::ElideRight, int(g.title.width())));
        painter->setFont(endpointFont());
        painter->setPen(palette.color(QPalette::PlaceholderText));
        // Cut in the middle, so both the start and the end of a long endpoint stay readable.
        // shownEndpoint repeats this cut and has to stay in step.
        painter->drawText(g.endpoint, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(endpointFont())
                              .elidedText(item.endpoint, Qt::ElideMiddle, int(g.endpoint.width())));

        // The badge.
        const QColor badge = badgeColorOf(item).resolve(view);
        // A corner radius of half the height makes the ends round.
        const auto paintBadge = [&](QPainter& p) {
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(badge, 0.12));
            p.drawRoundedRect(g.badge, g.badge.height() / 2, g.badge.height() / 2);
            p.setPen(badge);
            p.setFont(badgeFont());
            p.drawText(g.badge, Qt::AlignCenter, badgeTextOf(item));
        };
        if (restingBody)
            drawSharedPart(*painter, {.kind = PartKey::Kind::badge, .text = badgeTextOf(item), .color = badge.rgba()},
                           g.badge, paintBadge);
        else
            paintBadge(*painter);

        // The divider and the footer.
        // The one-point line as the band it covers (with its square caps):
        // a stroked line goes through the stroker for every card.
        const double dividerLeft = g.card.left() + kPadding;
        const double dividerRight = g.card.right() - kPadding;
        painter->fillRect(QRectF(dividerLeft - 0.5, g.dividerY, dividerRight - dividerLeft + 1, 1),
                          palette.color(QPalette::Mid));
        SymbolImage::paint(*painter, g.footerSymbol, footerSymbolOf(item), TW::inkSecondary().resolve(view));
        painter->setFont(detailFont());
        painter->setPen(palette.color(QPalette::PlaceholderText));
        painter->drawText(g.detail, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(detailFont()).elidedText(item.detail, Qt::ElideRight, int(g.detail.width())));

        const bool hovered = grid_->hoveredRow_ == row;
        const bool pressed = grid_->pressedRow_ == row;
        QStyleOptionButton button = buttonOption(view, item);
        button.rect = g.connectButton;
        // `pointer_` says something about this card only while it is the hovered one, so that is
        // tested first.
        if (hovered && g.connectButton.contains(grid_->pointer_) && item.canConnect()) {
            button.state |= QStyle::State_MouseOver;
            // The button looks pressed only while the pointer is on it. Sliding off raises it
            // again, matching mouseReleaseEvent, which ignores a release outside the button.
            if (pressed && grid_->pressedPart_ == Part::connectButton)
                button.state = (button.state & ~QStyle::State_Raised) | QStyle::State_Sunken;
        }
        // The button's title in the detail line's font.
        const auto paintButton = [&](QPainter& p) {
            p.setFont(detailFont());
            view->style()->drawControl(QStyle::CE_PushButton, &button, &p, view);
        };
        // The state in the key separates enabled from disabled buttons, and the palette key
        // separates colour sets. No hover or press can be in the state here, as such a card is not
        // at rest.
        if (restingBody)
            drawSharedPart(*painter,
                           {.kind = PartKey::Kind::button,
                            .text = button.text,
                            .state = uint(button.state),
                            .palette = view->palette().cacheKey()},
                           QRectF(g.connectButton), paintButton);
        else
            paintButton(*painter);
        if (item.hasSecondaryAction) {
            if (hovered && g.overflowButton.contains(grid_->pointer_)) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(withOpacity(TW::ink().resolve(view), pressed ? 0.14 : 0.08));
                painter->drawRoundedRect(QRectF(g.overflowButton).adjusted(1, 1, -1, -1), 6, 6);
            }
            SymbolImage::paint(*painter, QRectF(QPointF(g.overflowButton.center()) - QPointF(7, 7), QSizeF(14, 14)),
                               QStringLiteral("ellipsis"), TW::inkSecondary().resolve(view));
        }
        painter->restore();
    }

    TerminalQuickConnectGrid* grid_;
    // Both caches are mutable because QStyledItemDelegate's paint is const and fills them on the
    // way.
    mutable QHash<GeometryKey, CardGeometry> geometries_;
    mutable QHash<PartKey, QPixmap> parts_;
};

// n columns need n minimums and n - 1 spacings, so adding one spacing to the width allows a plain
// division. With a minimum of 300 and a spacing of 12, a width of 924 gives 936 / 312 = 3 columns,
// and 923 gives 2. Even the narrowest grid has one.
int TerminalQuickConnectGrid::columnsFor(int width)
{
    return std::max(1, (width + columnSpacing) / (minimumColumn + columnSpacing));
}

TerminalQuickConnectGrid::TerminalQuickConnectGrid(QWidget* parent) : QListView(parent)
{
    setObjectName(QStringLiteral("quickConnectGrid"));
    model_ = new TerminalQuickConnectModel(this);
    delegate_ = new Delegate(this);
    // A usable cell before the first resize, as the delegate's size hint and the grid size read
    // it.
    cell_ = QSize(minimumColumn + columnSpacing, cardHeight + rowSpacing);
    setItemDelegate(delegate_);
    setModel(model_);
    setViewMode(QListView::ListMode);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    setGridSize(cell_);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::StrongFocus);
    setFrameShape(QFrame::NoFrame);
    // The viewport reaches past the bottom edge by the spacing after the
    // last row, as past the right edge (updateCellSize): the grid, as tall
    // as its rows, then has nothing left to scroll, and a wheel over the
    // cards moves the page that holds it. Scrolled by pixels: by rows, the
    // list view counts the last row as one more step however tall it is.
    setViewportMargins(0, 0, -(columnSpacing + 1), -rowSpacing);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, move events come only while a button is held, and the hover follows them.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The height depends on how many columns fit, so a layout has to ask heightForWidth instead of
    // taking a fixed hint.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // More or fewer rows can mean another line of cards, so the parent layout is told to ask for
    // the height again.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model_, signal, this, [this] { updateGeometry(); });
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        hoveredRow_ = -1;
        pressedRow_ = -1;
        updateGeometry();
    });
    // Removal shifts the rows behind it. Forgetting hover and press beforehand keeps a pending
    // release from connecting the server that moved into the pressed row. The lifts are kept by
    // server ID and are not affected.
    connect(model_, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] {
        hoveredRow_ = -1;
        pressedRow_ = -1;
    });
}

TerminalQuickConnectGrid::~TerminalQuickConnectGrid() = default;

void TerminalQuickConnectGrid::setItems(QList<Item> items) { model_->setRows(std::move(items)); }

void TerminalQuickConnectGrid::flushItems() { model_->flushPendingChanges(); }

int TerminalQuickConnectGrid::count() const { return model_->rowCount(); }

// No range check here: partRect, lift and repaintCard test the row before they ask, while
// badgeText and the accessors like it pass it straight on, so their callers must give a row that
// exists.
const Item& TerminalQuickConnectGrid::itemAt(int row) const { return model_->rowAt(row); }

int TerminalQuickConnectGrid::rowOf(const QUuid& serverID) const { return model_->rowOf(serverID); }

// Rounds up to full lines: 7 cards in 3 columns give 9 / 3 = 3 lines. The spacing counts between
// lines but not after the last one. An empty grid takes no height.
int TerminalQuickConnectGrid::heightForWidth(int width) const
{
    const int rows = count();
    if (rows == 0)
        return 0;
    const int columns = columnsFor(width);
    const qint64 lines = (rows + columns - 1) / columns;
    // Computed in 64 bits and capped at the largest height Qt allows a widget, so a very long list
    // cannot overflow the int.
    return int(std::min<qint64>(lines * (cardHeight + rowSpacing) - rowSpacing, QWIDGETSIZE_MAX));
}

// Prefers the width of three cards at their widest, with the height that belongs to it.
QSize TerminalQuickConnectGrid::sizeHint() const
{
    const int width = 3 * maximumColumn + 2 * columnSpacing;
    return {width, heightForWidth(width)};
}

QSize TerminalQuickConnectGrid::minimumSizeHint() const { return {minimumColumn, 0}; }

void TerminalQuickConnectGrid::updateCellSize()
{
    // As many columns of at least the minimum as fit, each card at most the
    // maximum wide, with the spacing after every card. The viewport reaches
    // past the right edge by the spacing (and the pixel the wrapping of the
    // list view keeps free), so the last column's spacing lies outside and
    // the cards fill the width.
    const int width = this->width();
    const int columns = columnsFor(width);
    // With 3 columns, a width of 1000 and a spacing of 12, a card gets (1000 - 24) / 3 = 325
    // points if the maximum allows it. The division rounds down, so the columns cannot add up to
    // more than the width and wrap early.
    const int card = std::min(maximumColumn, (width - columnSpacing * (columns - 1)) / columns);
    const QSize cell(card + columnSpacing, cardHeight + rowSpacing);
    // Setting the grid size makes the list view schedule a layout, so an unchanged cell is left
    // alone.
    if (cell != cell_) {
        cell_ = cell;
        setGridSize(cell_);
    }
}

void TerminalQuickConnectGrid::resizeEvent(QResizeEvent* event)
{
    // With the same width the columns stay as they are, and the list view's own handling is
    // enough.
    if (event->size().width() == event->oldSize().width()) {
        QListView::resizeEvent(event);
        return;
    }
    // A new width: the cards are laid out at once. The list view would lay
    // them out a tenth of a second later, or in the paint itself when a
    // paint came first; either way the page was drawn before and every
    // card in view was painted once more.
    updateCellSize();
    doItemsLayout();
    // Goes past QListView's handler on purpose: that one would schedule the delayed layout again.
    QAbstractItemView::resizeEvent(event);
}

// Rectangles are in viewport coordinates and without the hover scale. A row out of range gives an
// empty rectangle, which contains no point, so hit tests on it simply fail.
QRect TerminalQuickConnectGrid::partRect(int row, Part part) const
{
    if (row < 0 || row >= count())
        return {};
    const CardGeometry g = delegate_->geometry(row);
    switch (part) {
    case Part::card:
        return g.card.toAlignedRect();
    case Part::connectButton:
        return g.connectButton;
    case Part::overflowButton:
        return itemAt(row).hasSecondaryAction ? g.overflowButton : QRect();
    }
    return {};
}

// `card` is also the answer for a point outside the card, in the spacing for instance. Callers
// that act on a click test the card's rectangle first.
Part TerminalQuickConnectGrid::partAt(int row, const QPoint& position) const
{
    if (partRect(row, Part::connectButton).contains(position))
        return Part::connectButton;
    if (partRect(row, Part::overflowButton).contains(position))
        return Part::overflowButton;
    return Part::card;
}

QString TerminalQuickConnectGrid::badgeText(int row) const { return badgeTextOf(itemAt(row)); }

QColor TerminalQuickConnectGrid::badgeColor(int row) const { return badgeColorOf(itemAt(row)).resolve(this); }

QString TerminalQuickConnectGrid::footerSymbol(int row) const { return footerSymbolOf(itemAt(row)); }

QString TerminalQuickConnectGrid::connectText(int row) const { return connectTextOf(itemAt(row)); }

// The endpoint as paintCard draws it, with the same font, width and cut in the middle.
QString TerminalQuickConnectGrid::shownEndpoint(int row) const
{
    const CardGeometry g = delegate_->geometry(row);
    return QFontMetrics(endpointFont()).elidedText(itemAt(row).endpoint, Qt::ElideMiddle, int(g.endpoint.width()));
}

int TerminalQuickConnectGrid::hoveredRow() const { return hoveredRow_; }

bool TerminalQuickConnectGrid::isLit(int row) const
{
    return row >= 0 && row == hoveredRow_ && itemAt(row).isAvailable;
}

// A card without an entry has not been lit or has settled again, so a missing value means 0.
double TerminalQuickConnectGrid::lift(int row) const
{
    if (row < 0 || row >= count())
        return 0;
    const AnimatedValue* value = lifts_.value(itemAt(row).serverID);
    return value ? value->value() : 0;
}

double TerminalQuickConnectGrid::scale(int row) const { return 1 + (kLitScale - 1) * lift(row); }

// Decides whether a card may be copied from its picture. A new momentary look added to paintCard
// needs its test here too, or it would either not show or be kept in the picture. Hover counts by
// itself, because an unavailable card is hovered without any lift.
bool TerminalQuickConnectGrid::isAtRest(int row) const
{
    // Hovered, pressed, ringed by the keyboard focus or lifted, a card
    // shows a state of the moment.
    return row != hoveredRow_ && row != pressedRow_ && lift(row) == 0 && !showsFocusRing(row);
}

// Needs keyboard use, focus on the grid and the current row together, so at most one card is
// ringed.
bool TerminalQuickConnectGrid::showsFocusRing(int row) const
{
    return showsFocus_ && hasFocus() && currentIndex().row() == row;
}

void TerminalQuickConnectGrid::changeEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::StyleChange:
        // The check in drawRestingCard does not compare fonts, style or palette, so pictures made
        // with the old ones would go on matching. They are dropped before the base class handles
        // the change.
        cardPictures_.clear();
        delegate_->forgetKept();
        break;
    default:
        break;
    }
    QListView::changeEvent(event);
}

// Rows out of range are ignored, so callers may pass -1 or the row of a card that has just gone.
void TerminalQuickConnectGrid::repaintCard(int row)
{
    if (row < 0 || row >= count())
        return;
    // The grown card reaches a little past its rectangle.
    viewport()->update(partRect(row, Part::card).adjusted(-4, -4, 4, 4));
}

// Starts, or turns round, the lift of one card. The value is made when a card is first lit and
// given up once it has settled, so only cards in motion or lit hold one.
void TerminalQuickConnectGrid::animateLift(const QUuid& serverID, double target)
{
    AnimatedValue* value = lifts_.value(serverID);
    if (!value) {
        if (target == 0)
            return;
        value = new AnimatedValue(0, this);
        lifts_.insert(serverID, value);
        // Captures the server ID and looks the row up at each step, since rows can move while the
        // spring runs.
        connect(value, &AnimatedValue::valueChanged, this, [this, serverID] { repaintCard(rowOf(serverID)); });
        connect(value, &AnimatedValue::finished, this, [this, serverID] {
            // A card back at rest needs no motion any more.
            AnimatedValue* done = lifts_.value(serverID);
            // The end of the upward motion lands here too, and a card at 1 must keep its value;
            // only one resting at 0 is let go.
            if (done && done->target() == 0 && done->value() == 0) {
                lifts_.remove(serverID);
                // Deleted later because this runs inside the value's own signal.
                done->deleteLater();
            }
        });
    }
    value->animateTo(target, Motion::springy(kHoverSpring));
}

// Every change of hover goes through here: moves pass a row, leaving the view or the cards passes
// -1. The pointer is stored even when the row stays the same, because painting reads it to light
// the buttons.
void TerminalQuickConnectGrid::setHovered(int row, const QPoint& pointer)
{
    const QPoint before = pointer_;
    pointer_ = pointer;
    if (row == hoveredRow_) {
        // Only the buttons change with the pointer inside a card.
        if (row >= 0 && partAt(row, before) != partAt(row, pointer))
            repaintCard(row);
        return;
    }
    const int previous = hoveredRow_;
    // Set before isLit is asked below, as that compares against it.
    hoveredRow_ = row;
    // The old row may lie past the end after the list has shrunk.
    if (previous >= 0 && previous < count()) {
        animateLift(itemAt(previous).serverID, 0);
        repaintCard(previous);
    }
    if (row >= 0) {
        // An unavailable card gets no lift but is still repainted, since it now counts as hovered.
        if (isLit(row))
            animateLift(itemAt(row).serverID, 1);
        repaintCard(row);
    }
}

bool TerminalQuickConnectGrid::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::Leave:
        // No move event follows once the pointer is outside, so the last card would stay lit
        // without this.
        setHovered(-1, {});
        break;
    case QEvent::ToolTip: {
        auto* help = static_cast<QHelpEvent*>(event);
        const int row = indexAt(help->pos()).row();
        if (row >= 0) {
            // The tip gives the endpoint in full, which the card may show shortened. Passing the
            // rectangle to showText hides the tip when the pointer leaves that line.
            const QRect endpoint = delegate_->geometry(row).endpoint.toAlignedRect();
            if (endpoint.contains(help->pos())) {
                QToolTip::showText(help->globalPos(), itemAt(row).endpoint, viewport(), endpoint);
                return true;
            }
        }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    default:
        break;
    }
    return QListView::viewportEvent(event);
}

// indexAt answers for the whole cell, so the card's rectangle is tested as well; over the spacing
// nothing is hovered.
void TerminalQuickConnectGrid::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    const int row = indexAt(at).row();
    setHovered(row >= 0 && partRect(row, Part::card).contains(at) ? row : -1, at);
    event->accept();
}

// Any button moves focus and the current row to the card, which lets the keyboard go on from
// there. Only the left one starts a press, and a connect button that cannot connect takes none.
void TerminalQuickConnectGrid::mousePressEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    const int row = indexAt(at).row();
    event->accept();
    if (row < 0 || !partRect(row, Part::card).contains(at))
        return;
    setFocus(Qt::MouseFocusReason);
    // Set explicitly because setFocus sends no focus event when the grid already has the focus,
    // and a ring from earlier keyboard use would stay.
    showsFocus_ = false;
    setCurrentIndex(model_->index(row, 0));
    if (event->button() != Qt::LeftButton)
        return;
    const Part part = partAt(row, at);
    if (part == Part::connectButton && !itemAt(row).canConnect())
        return;
    pressedRow_ = row;
    pressedPart_ = part;
    repaintCard(row);
    if (part == Part::overflowButton) {
        // The menu opens on the press and takes the mouse from then on, so the press ends here
        // instead of waiting for a release.
        pressedRow_ = -1;
        openOverflowMenu(row, viewport()->mapToGlobal(partRect(row, Part::overflowButton).bottomLeft()));
        repaintCard(row);
    }
}

// Ends the press before anything else, whichever button was released. A row of -1 means that
// nothing was pressed or that the rows were removed or reset meanwhile.
void TerminalQuickConnectGrid::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
    const int row = std::exchange(pressedRow_, -1);
    if (row < 0 || event->button() != Qt::LeftButton)
        return;
    repaintCard(row);
    const QPoint at = event->position().toPoint();
    // Press and release must both be on the button, and the item is asked again because it may
    // have begun connecting or become unavailable in between.
    if (pressedPart_ == Part::connectButton && partRect(row, Part::connectButton).contains(at) &&
        itemAt(row).canConnect())
        Q_EMIT connectRequested(itemAt(row).serverID);
}

// Connects from anywhere on the card except the buttons, which have clicks of their own; the
// overflow button's first press has already opened its menu.
void TerminalQuickConnectGrid::mouseDoubleClickEvent(QMouseEvent* event)
{
    event->accept();
    const QPoint at = event->position().toPoint();
    const int row = indexAt(at).row();
    if (event->button() != Qt::LeftButton || row < 0 || !partRect(row, Part::card).contains(at))
        return;
    // The buttons take a double click as their own second press.
    const Part part = partAt(row, at);
    if (part == Part::overflowButton)
        return;
    if (part == Part::connectButton) {
        // Treated as a plain press, so the release that follows decides whether to connect.
        mousePressEvent(event);
        return;
    }
    if (itemAt(row).canConnect())
        Q_EMIT connectRequested(itemAt(row).serverID);
}

// Return, Enter and Space act on the current card. The key is accepted even when that card cannot
// connect, so it does not go on to the page around the grid. Other keys go to the list view, which
// moves the current row.
void TerminalQuickConnectGrid::keyPressEvent(QKeyEvent* event)
{
    const int row = currentIndex().row();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (row >= 0 && event->modifiers() == Qt::NoModifier) {
            if (itemAt(row).canConnect())
                Q_EMIT connectRequested(itemAt(row).serverID);
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    const int before = row;
    // Set before the base class moves the current row, so the new card is painted with its ring;
    // the old card is repainted afterwards to lose its own.
    showsFocus_ = true;
    QListView::keyPressEvent(event);
    if (currentIndex().row() != before) {
        repaintCard(before);
        repaintCard(currentIndex().row());
    }
}

void TerminalQuickConnectGrid::focusInEvent(QFocusEvent* event)
{
    // The ring shows where the keyboard is, not where a click went.
    showsFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QListView::focusInEvent(event);
}

// Accepted at once, so a right click on the spacing or on a card without a menu does not reach the
// parent either. A menu asked for by key opens under the current card's overflow button, one asked
// for by mouse at the pointer.
void TerminalQuickConnectGrid::contextMenuEvent(QContextMenuEvent* event)
{
    event->accept();
    int row = -1;
    QPoint at = event->globalPos();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        row = currentIndex().row();
        if (row >= 0)
            at = viewport()->mapToGlobal(partRect(row, Part::overflowButton).bottomLeft());
    } else {
        const QPoint local = viewport()->mapFromGlobal(event->globalPos());
        row = indexAt(local).row();
        if (row >= 0 && !partRect(row, Part::card).contains(local))
            row = -1;
    }
    if (row >= 0 && itemAt(row).hasSecondaryAction)
        openOverflowMenu(row, at);
}

// Keeps the server ID and not the row: popup returns at once, and the list may change while the
// menu is open.
void TerminalQuickConnectGrid::openOverflowMenu(int row, const QPoint& globalPosition)
{
    const QUuid serverID = itemAt(row).serverID;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("quickConnectOverflow"));
    // Nobody holds on to the menu after this method, so it deletes itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QColor ink = TW::inkSecondary().resolve(this);
    QAction* sftp = menu->addAction(
        QIcon(SymbolImage::pixmap(QStringLiteral("folder"), 14, ink, devicePixelRatioF())), localized("打开 SFTP"));
    connect(sftp, &QAction::triggered, this, [this, serverID] { Q_EMIT secondaryActionRequested(serverID); });
    menu->popup(globalPosition);
}

} // namespace tw
