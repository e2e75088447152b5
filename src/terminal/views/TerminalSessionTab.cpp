/*
 * Paints and runs a strip of session tabs, and turns a session's state and kind into the colour,
 * symbol and text that a tab shows. Title, selection and hover go through terminalTabMetrics,
 * which layout, painting and close buttons share. A change of hover or selection ends in
 * updateCloseButtons, which shows or hides the buttons, names the tabs for a reader and starts the
 * animated levels; a moving level repaints the strip, and paintEvent mixes the look from it.
 * Levels and elided titles are kept under the id in a tab's data, not its index, so they survive a
 * rebuild of the tabs until the next paint drops those whose tab is gone.
 */
#include "terminal/views/TerminalSessionTab.h"

#include "design/AnimatedValue.h"
#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "foundation/AppLanguage.h"

#include <QAbstractButton>
#include <QMouseEvent>
#include <QStyle>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QStyleOptionTab>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace tw {

namespace {

// Shared by the size hint and the painted box, so that a tab is laid out as tall as it is drawn.
constexpr double kTabHeight = 34;
constexpr double kProminenceSeconds = 0.12;

// The order of the numbers matters: hovered lies between idle and selected, so a tab selected
// without hover passes through the hovered look on its way.
double levelOfProminence(TerminalTabProminence prominence)
{
    switch (prominence) {
    case TerminalTabProminence::idle:
        return 0;
    case TerminalTabProminence::hovered:
        return 1;
    case TerminalTabProminence::selected:
        return 2;
    }
    return 0;
}

// The close button of a tab: an "xmark" on a faint circle while hovered.
class TabCloseButton : public QAbstractButton {
public:
    explicit TabCloseButton(QWidget* parent)
        : QAbstractButton(parent)
    {
        // The 18 here is also the space paintEvent keeps free beside the title; change both
        // together.
        setFixedSize(18, 18);
        setCursor(Qt::ArrowCursor);
        // Has Qt repaint the button when the pointer enters or leaves, which the underMouse() test
        // in paintEvent relies on.
        setAttribute(Qt::WA_Hover);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withOpacity(TW::ink().resolve(this), 0.08));
            painter.drawEllipse(QRectF(rect()));
        }
        // Five points off each side of the 18-point button leave the symbol a box of 8 by 8.
        SymbolImage::paint(painter, QRectF(rect()).adjusted(5, 5, -5, -5), QStringLiteral("xmark"),
                           TW::inkSecondary().resolve(this));
    }
};

} // namespace

QColor terminalStatusColor(TerminalSessionState state, const QWidget* widget)
{
    switch (state) {
    case TerminalSessionState::connecting:
        return TW::accent().resolve(widget);
    case TerminalSessionState::connected:
    case TerminalSessionState::running:
        return TW::positive().resolve(widget);
    case TerminalSessionState::waiting:
        return TW::warning().resolve(widget);
    case TerminalSessionState::failed:
        return TW::critical().resolve(widget);
    case TerminalSessionState::disconnected:
    case TerminalSessionState::completed:
        // Both ended states take the secondary colour after the switch; failed has a colour of its
        // own above.
        break;
    }
    return TW::systemSecondary().resolve(widget);
}

QString terminalKindSymbol(TerminalSessionKind kind)
{
    switch (kind) {
    case TerminalSessionKind::pveShell:
        return QStringLiteral("server.rack");
    case TerminalSessionKind::dockerExec:
        return QStringLiteral("shippingbox");
    case TerminalSessionKind::localShell:
        return QStringLiteral("macwindow");
    case TerminalSessionKind::agent:
        return QStringLiteral("sparkles");
    case TerminalSessionKind::ssh:
        break;
    }
    return QStringLiteral("terminal");
}

TerminalTabMetrics terminalTabMetrics(const QString& title, bool isSelected, bool isHovering)
{
    double width = 88;
    // Steps by grapheme, so that an emoji or a letter with combining marks, though several code
    // units long, adds to the width once. An empty title has no boundary to step to and keeps 88,
    // which the clamp raises to 148.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, title);
    qsizetype start = 0;
    while (finder.toNextBoundary() != -1) {
        const qsizetype end = finder.position();
        bool wide = false;
        // One scalar beyond ASCII makes the whole grapheme wide, so an accented Latin letter
        // counts as 13.5 too. toUcs4 joins surrogate pairs first.
        for (char32_t scalar : title.mid(start, end - start).toUcs4())
            wide = wide || scalar > 127;
        width += wide ? 13.5 : 7.2;
        start = end;
    }
    TerminalTabMetrics metrics;
    // Eight narrow characters give 88 + 57.6 = 145.6 and are raised to 148; five wide ones give
    // 155.5 and stay; eighteen narrow ones give 217.6 and are cut to 214, where the title may be
    // elided.
    metrics.width = std::clamp(width, 148.0, 214.0);
    // Selection wins over hover, so pointing at the selected tab changes nothing.
    metrics.prominence = isSelected ? TerminalTabProminence::selected
                         : isHovering ? TerminalTabProminence::hovered
                                      : TerminalTabProminence::idle;
    metrics.showsCloseButton = isSelected || isHovering;
    return metrics;
}

QString terminalTabStateText(TerminalSessionState state)
{
    switch (state) {
    case TerminalSessionState::connecting:
        return localized("连接中");
    case TerminalSessionState::connected:
        return localized("已连接");
    case TerminalSessionState::running:
        return localized("运行中");
    case TerminalSessionState::waiting:
        return localized("等待输入");
    case TerminalSessionState::disconnected:
        return localized("已断开");
    case TerminalSessionState::failed:
        return localized("连接失败");
    case TerminalSessionState::completed:
        return localized("已完成");
    }
    return {};
}

TerminalTabStrip::TerminalTabStrip(SessionLookup sessionAt, QWidget* parent)
    : QTabBar(parent)
    , sessionAt_(std::move(sessionAt))
{
    // Without tracking, move events come only while a mouse button is held, and hover would not
    // follow the pointer.
    setMouseTracking(true);
    setDrawBase(false);
    connect(this, &QTabBar::currentChanged, this, [this] { updateCloseButtons(); });
}

double TerminalTabStrip::targetLevel(int index) const
{
    return levelOfProminence(terminalTabMetrics(tabText(index), isTabSelected(index), index == hovered_).prominence);
}

AnimatedValue* TerminalTabStrip::levelOf(int index)
{
    const QUuid id = tabData(index).toUuid();
    // QTabBar calls tabInserted before insertTab returns, so a caller that sets the id afterwards
    // has a tab without one here. It gets no level yet, as all such tabs would share the null key;
    // a later call makes it.
    if (id.isNull())
        return nullptr;
    auto found = levels_.find(id);
    if (found != levels_.end())
        return found.value();
    // A new tab appears in its look at once.
    auto* level = new AnimatedValue(targetLevel(index), this);
    connect(level, &AnimatedValue::valueChanged, this, [this] { update(); });
    levels_.insert(id, level);
    return level;
}

double TerminalTabStrip::prominenceLevel(int index) const
{
    const auto found = levels_.constFind(tabData(index).toUuid());
    // Only reads: a tab without a level reports its target, and none is created.
    return found != levels_.constEnd() ? found.value()->value() : targetLevel(index);
}

void TerminalTabStrip::syncProminence()
{
    // A strip that is not on screen yet takes its look at once.
    const Motion motion = DesktopAppearance::reduceMotionEnabled() || !isVisible()
                              ? Motion::none()
                              : Motion::easingOut(kProminenceSeconds);
    // A level that levelOf has just made already stands at its target, so only tabs with an
    // earlier level have a way to go.
    for (int i = 0; i < count(); ++i)
        if (AnimatedValue* level = levelOf(i))
            level->animateTo(targetLevel(i), motion);
}

void TerminalTabStrip::forgetRemovedTabs()
{
    // Runs at paint time rather than on removal: the page rebuilds its tabs
    // by removing and adding them again, and a tab that stays keeps its motion.
    QSet<QUuid> present;
    for (int i = 0; i < count(); ++i)
        present.insert(tabData(i).toUuid());
    for (auto it = levels_.begin(); it != levels_.end();) {
        // erase returns the next entry, so the iterator is advanced by hand only for entries that
        // stay.
        if (present.contains(it.key())) {
            ++it;
        } else {
            it.value()->deleteLater();
            it = levels_.erase(it);
        }
    }
    for (auto it = elidedTitles_.begin(); it != elidedTitles_.end();)
        it = present.contains(it.key()) ? std::next(it) : elidedTitles_.erase(it);
}

QSize TerminalTabStrip::tabSizeHint(int index) const
{
    // The width depends on the title alone, so hovering or selecting a tab does not shift its
    // neighbours.
    const auto metrics = terminalTabMetrics(tabText(index), isTabSelected(index), index == hovered_);
    return QSize(int(std::ceil(metrics.width)), int(kTabHeight));
}

// The same as the full size, so QTabBar does not squeeze the tabs when the strip is short of room.
QSize TerminalTabStrip::minimumTabSizeHint(int index) const { return tabSizeHint(index); }

QString TerminalTabStrip::accessibleTabText(int index) const
{
    auto session = sessionAt_ ? sessionAt_(tabData(index).toUuid()) : nullptr;
    if (!session)
        return tabText(index);
    return tabText(index) + localizedListSeparator() + terminalTabStateText(session->state());
}

void TerminalTabStrip::setSelectionShown(bool shown)
{
    if (selectionShown_ == shown)
        return;
    selectionShown_ = shown;
    // The current index stays the same here, so currentChanged does not fire and the buttons and
    // levels must be updated by hand.
    updateCloseButtons();
    updateGeometry();
    update();
}

void TerminalTabStrip::setHovered(int index)
{
    // Mouse moves arrive far more often than the tab under the pointer changes, and the update
    // below goes over every tab.
    if (hovered_ == index)
        return;
    hovered_ = index;
    updateCloseButtons();
    update();
}

void TerminalTabStrip::mouseMoveEvent(QMouseEvent* event)
{
    // tabAt gives -1 beside the tabs, which clears the hover just as leaving the strip does.
    setHovered(tabAt(event->position().toPoint()));
    QTabBar::mouseMoveEvent(event);
}

void TerminalTabStrip::leaveEvent(QEvent* event)
{
    setHovered(-1);
    QTabBar::leaveEvent(event);
}

void TerminalTabStrip::tabInserted(int index)
{
    QTabBar::tabInserted(index);
    // The strip's own close button in place of the style's.
    auto* close = new TabCloseButton(this);
    connect(close, &QAbstractButton::clicked, this, [this, close] {
        // The index is looked up at the click, since it shifts as tabs come and go: a button made
        // for tab 3 belongs to tab 2 once tab 1 is removed.
        for (int i = 0; i < count(); ++i)
            if (tabButton(i, QTabBar::RightSide) == close || tabButton(i, QTabBar::LeftSide) == close)
                Q_EMIT tabCloseRequested(i);
    });
    // The style decides the side, which is why the lookups of the button elsewhere try both.
    const auto side = QTabBar::ButtonPosition(style()->styleHint(QStyle::SH_TabBar_CloseButtonPosition, nullptr, this));
    // The style's button that QTabBar made for the tab: replacing it only
    // hides it, and each one kept would stay a child of the strip for good
    // (every paint, show and enable of the strip goes over its children).
    QWidget* replaced = tabButton(index, side);
    setTabButton(index, side, close);
    // Null when QTabBar made no button for this side, and then the delete does nothing. The
    // pointer has to be fetched before setTabButton puts the new button in its place.
    delete replaced;
    updateCloseButtons();
    // The strip's width follows its tabs. QTabBar asks its layout again only
    // while it is shown, so tabs added on a hidden page would otherwise leave
    // the strip as wide as it was (scrolled, with its first tabs cut off).
    updateGeometry();
}

void TerminalTabStrip::tabRemoved(int index)
{
    QTabBar::tabRemoved(index);
    updateGeometry();
}

void TerminalTabStrip::tabLayoutChange()
{
    QTabBar::tabLayoutChange();
    updateCloseButtons();
}

void TerminalTabStrip::updateCloseButtons()
{
    for (int i = 0; i < count(); ++i) {
        const bool shown = terminalTabMetrics(tabText(i), isTabSelected(i), i == hovered_).showsCloseButton;
        for (auto side : {QTabBar::LeftSide, QTabBar::RightSide})
            if (QWidget* button = tabButton(i, side)) {
                // A hidden close button cannot be clicked at its place either.
                button->setVisible(shown);
                button->setToolTip(localized("关闭会话"));
            }
        setAccessibleTabName(i, accessibleTabText(i));
    }
    // Comes with every update of the buttons, so hover, selection and layout changes need no call
    // of their own to start the motion.
    syncProminence();
}

void TerminalTabStrip::updateTabState(int index)
{
    if (index < 0 || index >= count())
        return;
    setAccessibleTabName(index, accessibleTabText(index));
    // Only this tab is repainted, since a new state alters its dot but not its width or level.
    update(tabRect(index));
}

QPainterPath TerminalTabStrip::liftShadow(const QSizeF& size) const
{
    // The crescent one point below a tab's shape: the difference of two
    // paths, worked out once for each tab size rather than at every paint.
    if (liftShadowSize_ != size || liftShadow_.isEmpty()) {
        QPainterPath shape;
        // The inset and radius must match the shape filled in paintEvent, or the crescent would
        // not follow the tab's edge.
        shape.addRoundedRect(QRectF(QPointF(0, 0), size).adjusted(1, 0, -1, 0), 8, 8);
        liftShadow_ = shape.translated(0, 1).subtracted(shape);
        liftShadowSize_ = size;
    }
    return liftShadow_;
}

QString TerminalTabStrip::elidedTitle(int index, const QFont& font, int width) const
{
    // Shaping a title to elide it is the dearest part of a tab's paint; a
    // tab keeps the result until its title, font or width changes.
    const QUuid id = tabData(index).toUuid();
    const QString title = tabText(index);
    // Creates an empty entry for a new id, whose width of -1 and null text force the first
    // elision. The font is compared as well because selection changes the weight, and with it the
    // room a title needs.
    ElidedTitle& kept = elidedTitles_[id];
    if (kept.title != title || kept.font != font || kept.width != width || kept.text.isNull()) {
        kept.title = title;
        kept.font = font;
        kept.width = width;
        kept.text = QFontMetrics(font).elidedText(title, Qt::ElideRight, width);
    }
    return kept.text;
}

void TerminalTabStrip::paintEvent(QPaintEvent*)
{
    // Goes first, so that the loop below works on levels and titles of present tabs only.
    forgetRemovedTabs();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor primary = TW::ink().resolve(this);
    const QColor accent = TW::accent().resolve(this);
    for (int i = 0; i < count(); ++i) {
        // Centres the 34-point look in a taller tab: at a height of 40 the box starts 3 points
        // down.
        const QRectF rect = QRectF(tabRect(i)).adjusted(0, (tabRect(i).height() - kTabHeight) / 2, 0, 0);
        const QRectF box(rect.left(), rect.top(), rect.width(), kTabHeight);
        // Font weight and the room for the close button follow these metrics at once, while fills,
        // shadow, separator and capsule follow the animated level.
        const auto metrics = terminalTabMetrics(tabText(i), isTabSelected(i), i == hovered_);
        // The look follows the level on its way between idle (0), hovered
        // (1) and selected (2): the lift of the selected tab fades with
        // level − 1, the idle separator with 1 − level.
        const AnimatedValue* animated = levelOf(i);
        const double level = std::clamp(animated ? animated->value() : targetLevel(i), 0.0, 2.0);
        const double selectedness = std::clamp(level - 1, 0.0, 1.0);
        const double idleness = std::clamp(1 - level, 0.0, 1.0);
        QPainterPath shape;
        shape.addRoundedRect(box.adjusted(1, 0, -1, 0), 8, 8);
        if (selectedness > 0) {
            // A soft shadow one point below the lifted tab.
            painter.fillPath(liftShadow(box.size()).translated(box.topLeft()),
                             QColor::fromRgbF(0, 0, 0, 0.08f * selectedness));
        }
        // Two straight pieces that meet at 0.045 when hovered, so the fill does not jump: level
        // 0.5 gives 0.0225, level 1.5 gives 0.065 and level 2 gives 0.085.
        const double fill = level <= 1 ? 0.045 * level : 0.045 + (0.085 - 0.045) * selectedness;
        if (fill > 0)
            painter.fillPath(shape, withOpacity(primary, fill));
        if (idleness > 0)
            painter.fillRect(QRectF(box.left(), box.center().y() - 9, 1, 18), withOpacity(primary, 0.1 * idleness));
        if (selectedness > 0) {
            QPainterPath capsule;
            capsule.addRoundedRect(QRectF(box.left() + 6, box.top(), box.width() - 12, 2), 1, 1);
            painter.fillPath(capsule, withOpacity(accent, selectedness));
        }

        // Without a session the dot and symbol are left out and the title starts at their place,
        // 10 points in; with one it starts at 10 + 15 + 20 = 45.
        auto session = sessionAt_ ? sessionAt_(tabData(i).toUuid()) : nullptr;
        double x = box.left() + 10;
        const double mid = box.center().y();
        if (session) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(terminalStatusColor(session->state(), this));
            painter.drawEllipse(QRectF(x, mid - 3.5, 7, 7));
            x += 7 + 8;
            const double side = 12;
            SymbolImage::paint(painter, QRectF(x, mid - side / 2, side, side), terminalKindSymbol(session->kind()),
                               TW::inkSecondary().resolve(this));
            x += side + 8;
        }
        QFont font = this->font();
        font.setWeight(metrics.prominence == TerminalTabProminence::selected ? QFont::DemiBold : QFont::Normal);
        painter.setFont(font);
        painter.setPen(primary);
        // A tab 148 wide with a session and its close button has its title from 45 to 148 - 10 -
        // 23 = 115, 70 points; without the button it reaches 133. The title is therefore elided
        // anew when the button comes or goes.
        const double right = box.right() - 10 - (metrics.showsCloseButton ? 18 + 5 : 5);
        // Held at zero, so that a very narrow tab does not give the title a negative width.
        const QRectF textRect(x, box.top(), std::max(0.0, right - x), kTabHeight);
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, elidedTitle(i, font, int(textRect.width())));
    }
}

} // namespace tw
