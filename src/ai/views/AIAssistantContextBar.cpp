/*
 * Shows the conversation's devices as a row and their connection state as a status button with a
 * popover. Every input ends in rebuild() or refresh(): rebuild() throws the row away and makes it
 * anew from the device list and the title and status functions, while refresh() does so only when
 * a shown text differs from the last build. With no devices the row is one select button and a
 * hint; otherwise it is a scrolling strip of pills, an add button and the status button. Clicks
 * change nothing here: they call the owner's handlers, and the row changes when the owner sets new
 * devices. Since the child widgets are replaced at each rebuild, pointers from the accessors hold
 * only until the next one.
 */
#include "ai/views/AIAssistantContextBar.h"

#include "ai/views/AIComposerPaintedButton.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "design/views/PopoverPlacement.h"
#include "foundation/AppLanguage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace tw {

namespace {

constexpr int kPillHeight = 30;
constexpr int kStatusHeight = 28;
constexpr int kRowHeight = 40;      // room for the pills' shadow below them
constexpr int kMaximumTitleWidth = 220;

QFont barFont()
{
    return TWFont::system(12, QFont::Medium);
}

void paintSymbol(QPainter& painter, QPointF centre, double fontSize, const QString& name, const QColor& color)
{
    const double side = SymbolImage::boxSide(fontSize);
    SymbolImage::paint(painter, QRectF(centre.x() - side / 2, centre.y() - side / 2, side, side), name, color);
}

// Centres the line of text vertically in the box, starting at x. The baseline is the box centre
// less half the line height plus the ascent: with centre 15, height 14 and ascent 11 it lies at 15
// - 7 + 11 = 19.
void paintText(QPainter& painter, double x, const QRectF& box, const QString& text, const QFont& font,
               const QColor& color)
{
    const QFontMetricsF metrics(font);
    const double baseline = box.center().y() - metrics.height() / 2 + metrics.ascent();
    drawTextAt(painter, x, baseline, text, font, color);
}

// A label in a palette colour, resolved for the appearance at each paint.
class TintedLabel : public QLabel {
public:
    // Keeps a reference to the colour, not a copy, so the colour must outlive the label.
    TintedLabel(const QString& text, const DynamicColor& color, QWidget* parent) : QLabel(text, parent), color_(color) {}

protected:
    void paintEvent(QPaintEvent* event) override
    {
        const QColor ink = color_.resolve(colorSchemeOf(this));
        // Setting a palette asks for another paint, so it is set only when the ink really changed;
        // without this test each paint would cause the next.
        if (palette().color(QPalette::WindowText) != ink) {
            QPalette colors = palette();
            colors.setColor(QPalette::WindowText, ink);
            setPalette(colors);
        }
        QLabel::paintEvent(event);
    }

private:
    const DynamicColor& color_;
};

// A pill with its two buttons; draws the floating capsule behind them.
class DevicePill : public QWidget {
public:
    explicit DevicePill(QWidget* parent) : QWidget(parent) { setFixedHeight(kPillHeight); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintFloatingPillBackground(painter, rect(), colorSchemeOf(this));
    }
};

// The status popover: one entry per device, title over status.
class StatusPopover : public QWidget {
public:
    // As a Qt::Popup it closes by itself on a click outside, and closing deletes it. The bar must
    // therefore not count on the popover still existing between two calls.
    explicit StatusPopover(QWidget* parent) : QWidget(parent, Qt::Popup)
    {
        setObjectName(QStringLiteral("ai-context-status-popover"));
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_TranslucentBackground, false);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme s = colorSchemeOf(this);
        painter.fillRect(rect(), (s == ColorScheme::dark ? TW::surfaceRaised() : TW::surface()).resolve(s));
        strokeInside(painter, rect(), 0, 1, TW::border().resolve(s));
    }
};

} // namespace

class AIContextStatusButton : public AIComposerPaintedButton {
public:
    // The width of 60 and the empty paint function are only a start; present() must follow to give
    // the button its real size and drawing, as rebuild() does at once.
    explicit AIContextStatusButton(QWidget* parent)
        : AIComposerPaintedButton(Shape::capsule, QSize(60, kStatusHeight), {}, parent)
    {
        setAccessibleName(localized("查看设备连接与工具状态"));
        setObjectName(QStringLiteral("ai-context-status"));
    }

    // Takes the tone as a pointer that is kept and read at each paint, so it must be non-null and
    // outlive the button.
    void present(const QString& label, const DynamicColor* tone)
    {
        label_ = label;
        tone_ = tone;
        // Left margin 10, dot 6, gap 6, text, right margin 10, rounded up so the text is not cut:
        // a text 40.3 wide gives 72.3, so 73. The paint function below uses the same offsets;
        // change both together.
        const double width = 10 + 6 + 6 + textWidth(barFont(), label_) + 10;
        setFixedButtonSize(QSize(int(std::ceil(width)), kStatusHeight));
        setPaint([this](QPainter& painter, const QRectF& box, const PaintState& state) {
            const QRectF dot(box.left() + 10, box.center().y() - 3, 6, 6);
            painter.setPen(Qt::NoPen);
            painter.setBrush(tone_->resolve(state.scheme));
            painter.drawEllipse(dot);
            paintText(painter, dot.right() + 6, box, label_, barFont(), TW::inkSecondary().resolve(state.scheme));
        });
    }

    const QString& label() const { return label_; }

private:
    QString label_;
    const DynamicColor* tone_ = &TW::neutral();
};

// Draws from back to front: shadow, fill, then the border inside the edge. The shadow's alpha is a
// share of 255, so in the light scheme 0.06 gives 15.3, rounded to 15.
void paintFloatingPillBackground(QPainter& painter, const QRectF& rect, ColorScheme scheme)
{
    const bool dark = scheme == ColorScheme::dark;
    const double radius = std::min(rect.width(), rect.height()) / 2;
    paintRoundedShadow(painter, rect, radius, QColor(0, 0, 0, int(std::round(255 * (dark ? 0.3 : 0.06)))), 6,
                       QPointF(0, 2));
    painter.fillPath(capsulePath(rect), (dark ? TW::surfaceRaised() : TW::surface()).resolve(scheme));
    strokeInsideCapsule(painter, rect, 0.75, TW::border().resolve(scheme));
}

// Ends with a rebuild so that the bar already shows its empty state before the owner sets
// anything.
AIAssistantContextBar::AIAssistantContextBar(QWidget* parent) : TWWidget(parent), row_(new QHBoxLayout(this))
{
    setObjectName(QStringLiteral("ai-context-bar"));
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(8);
    setFixedHeight(kRowHeight);
    rebuild();
}

void AIAssistantContextBar::setResources(std::vector<AIAssetReference> resources)
{
    // The same devices may still have new titles or states, so the texts are compared instead of
    // just returning. If those are equal too, the widgets, the scroll position and an open popover
    // stay as they are.
    if (resources == resources_)
        return refresh();
    resources_ = std::move(resources);
    rebuild();
}

// Functions cannot be compared, so a new one always rebuilds. An empty one falls back to the
// reference's own display name.
void AIAssistantContextBar::setTitle(TitleFunction title)
{
    title_ = std::move(title);
    rebuild();
}

void AIAssistantContextBar::setStatus(TitleFunction status)
{
    status_ = std::move(status);
    rebuild();
}

// Cheap to call often: it asks the title and status functions again but touches no widget while
// the answers are the same. A changed text rebuilds the row, which also closes an open status
// popover.
void AIAssistantContextBar::refresh()
{
    if (shownTexts() != texts_)
        rebuild();
}

// Two entries per device in list order, title then status, so three devices give six strings. A
// missing status function still adds an empty string, which keeps the pairs aligned.
QStringList AIAssistantContextBar::shownTexts() const
{
    QStringList texts;
    for (const AIAssetReference& r : resources_) {
        texts.append(title_ ? title_(r) : r.displayName());
        texts.append(status_ ? status_(r) : QString());
    }
    return texts;
}

// One device is summed up by its own status, several by their number: three devices give "3 台设备".
// The front element is read only when the size is exactly 1.
QString AIAssistantContextBar::statusSummary(const std::vector<AIAssetReference>& resources,
                                             const TitleFunction& status)
{
    if (resources.size() == 1)
        return status ? status(resources.front()) : QString();
    return localized("%lld 台设备", {static_cast<long long>(resources.size())});
}

// Keeps what stands before the first " · ", so "A · B · C" becomes "A". The spaces belong to the
// separator: "A·B" stays whole.
QString AIAssistantContextBar::statusLabel(const QString& summary)
{
    const qsizetype cut = summary.indexOf(QStringLiteral(" · "));
    return cut < 0 ? summary : summary.left(cut);
}

// Looks for localized words, so the summary must be in the current app language. Pass the full
// summary, not the shortened label, or a word after the separator is missed.
const DynamicColor& AIAssistantContextBar::statusTone(const QString& summary, std::size_t deviceCount)
{
    // The unreachable word holds "可达" itself: the danger words go first.
    if (summary.contains(localized("不可达")) || summary.contains(localized("已移除")))
        return TW::critical();
    // For two or more devices the summary is a count without any state word, so the number alone
    // decides the tone. The state of each device is then found in the tooltip and the popover.
    if (summary.contains(localized("可达")) || deviceCount >= 2)
        return TW::positive();
    return TW::neutral();
}

QString AIAssistantContextBar::statusHelp(const std::vector<AIAssetReference>& resources,
                                          const TitleFunction& title, const TitleFunction& status)
{
    // Chinese and Japanese get the full-width colon without a space. The prefix test covers
    // Chinese codes with a suffix, such as zh-Hans, while Japanese must match exactly.
    const QString code = currentAppLanguageCode();
    const QString separator = code.startsWith(QLatin1String("zh")) || code == QLatin1String("ja")
        ? QStringLiteral("：")
        : QStringLiteral(": ");
    QStringList lines;
    for (const AIAssetReference& r : resources)
        lines.append((title ? title(r) : r.displayName()) + separator + (status ? status(r) : QString()));
    return lines.join(u'\n');
}

QString AIAssistantContextBar::deviceSymbol(AIAssetKind kind)
{
    return kind == AIAssetKind::linuxHost ? QStringLiteral("terminal") : QStringLiteral("desktopcomputer");
}

QAbstractButton* AIAssistantContextBar::statusButton() const
{
    return statusButton_;
}

// The hint and the select button exist only without devices; the add button, the pill area and the
// status button only with them. Each accessor returns null in the other case.
QWidget* AIAssistantContextBar::hintLabel() const
{
    return hint_;
}

QAbstractButton* AIAssistantContextBar::selectButton() const
{
    return select_;
}

QAbstractButton* AIAssistantContextBar::addButton() const
{
    return add_;
}

QScrollArea* AIAssistantContextBar::pillArea() const
{
    return scroll_;
}

// Null as soon as the popover is hidden, even if its deferred deletion has not run yet.
QWidget* AIAssistantContextBar::statusPopover() const
{
    return showsStatus() ? popover_.data() : nullptr;
}

bool AIAssistantContextBar::showsStatus() const
{
    return popover_ && popover_->isVisible();
}

QList<QAbstractButton*> AIAssistantContextBar::pillButtons() const
{
    QList<QAbstractButton*> buttons;
    for (const auto& b : pills_)
        if (b)
            buttons.append(b);
    return buttons;
}

QList<QAbstractButton*> AIAssistantContextBar::removeButtons() const
{
    QList<QAbstractButton*> buttons;
    for (const auto& b : removes_)
        if (b)
            buttons.append(b);
    return buttons;
}

// Localized texts are fixed when the row is built, some inside paint functions, and refresh()
// compares only titles and states. A language change therefore needs a full rebuild; a colour
// scheme change does not, as the row's colours are resolved while painting.
void AIAssistantContextBar::changeEvent(QEvent* event)
{
    TWWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        rebuild();
}

// Leaves the member pointers, the two button lists and the remembered texts matching the new row.
void AIAssistantContextBar::rebuild()
{
    // The popover lists the old devices and hangs on a button about to go. The member is cleared
    // before closing, so the bar counts it as closed from that moment.
    if (QWidget* open = popover_.data()) {
        popover_ = nullptr;
        open->close();
    }
    // Deleting a layout item does not delete its widget, so widgets are released separately;
    // stretches and spacings have none. The deletion is deferred because a rebuild can start
    // inside a click handler, when the owner answers the click with new devices, and the clicked
    // button must survive until its signal returns.
    while (QLayoutItem* item = row_->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    pills_.clear();
    removes_.clear();
    // The snapshot that refresh() compares against; it must be taken at each build, or refresh()
    // would judge by an older row.
    texts_ = shownTexts();
    select_ = nullptr;
    hint_ = nullptr;
    scroll_ = nullptr;
    add_ = nullptr;
    statusButton_ = nullptr;

    const auto titleOf = [this](const AIAssetReference& r) { return title_ ? title_(r) : r.displayName(); };

    if (resources_.empty()) {
        const QString text = localized("选择设备");
        // The sum of the steps the paint function takes with x, from the left margin 12 to the
        // right margin 12. A gap changed in one place must be changed in the other.
        const double width = 12 + SymbolImage::boxSide(11) + 6 + textWidth(barFont(), text) + 6
            + SymbolImage::boxSide(8) + 12;
        auto* select = new AIComposerPaintedButton(
            AIComposerPaintedButton::Shape::capsule, QSize(int(std::ceil(width)), kPillHeight),
            [text](QPainter& painter, const QRectF& box, const AIComposerPaintedButton::PaintState& state) {
                paintFloatingPillBackground(painter, box, state.scheme);
                double x = box.left() + 12;
                const double plus = SymbolImage::boxSide(11);
                paintSymbol(painter, QPointF(x + plus / 2, box.center().y()), 11, QStringLiteral("plus.circle"),
                            TW::accent().resolve(state.scheme));
                x += plus + 6;
                paintText(painter, x, box, text, barFont(), TW::inkSecondary().resolve(state.scheme));
                x += textWidth(barFont(), text) + 6;
                paintSymbol(painter, QPointF(x + SymbolImage::boxSide(8) / 2, box.center().y()), 8,
                            QStringLiteral("chevron.right"), TW::inkTertiary().resolve(state.scheme));
            },
            this);
        select->setObjectName(QStringLiteral("ai-context-select"));
        select->setAccessibleName(text);
        select->setToolTip(
            localized("选择单台、多台或当前全部设备；按问题进行实时检查，命令按输入栏的操作权限处理"));
        // The handler is looked up at the click, not when the button is built, so replacing it
        // needs no rebuild.
        connect(select, &QAbstractButton::clicked, this, [this] {
            if (onSelect_)
                onSelect_();
        });
        select_ = select;
        row_->addWidget(select, 0, Qt::AlignVCenter);
        row_->addStretch(1);
        auto* hint = new TintedLabel(localized("未关联设备时只回答知识问题"), TW::inkTertiary(), this);
        hint->setObjectName(QStringLiteral("ai-context-hint"));
        hint->setFont(barFont());
        hint_ = hint;
        row_->addWidget(hint, 0, Qt::AlignVCenter);
        return;
    }

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("ai-context-pills"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The strip keeps its own width instead of being squeezed into the visible area; together with
    // the fixed-size constraint on its layout this lets many pills run past the edge and scroll.
    scroll->setWidgetResizable(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    scroll->setFixedHeight(kRowHeight);
    scroll->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* pillsRow = new QHBoxLayout(content);
    // Vertically 2 above, 30 for the pill and 40 - 30 - 2 = 8 below add up to the row height, so
    // the strip fits the area exactly.
    pillsRow->setContentsMargins(2, 2, 4, kRowHeight - kPillHeight - 2);
    pillsRow->setSpacing(6);
    pillsRow->setSizeConstraint(QLayout::SetFixedSize);

    for (const AIAssetReference& r : resources_) {
        // Only the text on the pill is shortened; the tooltips use the full title. At the limit of
        // 220 the main button is 20 + 6 + 220 = 246 wide and the pill 5 + 246 + 6 + 16 + 7 = 280.
        const QString title = elided(barFont(), titleOf(r), kMaximumTitleWidth);
        auto* pill = new DevicePill(content);
        auto* pillRow = new QHBoxLayout(pill);
        pillRow->setContentsMargins(5, 0, 7, 0);
        pillRow->setSpacing(6);
        const QString symbol = deviceSymbol(r.kind());
        const double mainWidth = 20 + 6 + textWidth(barFont(), title);
        auto* main = new AIComposerPaintedButton(
            AIComposerPaintedButton::Shape::rectangle, QSize(int(std::ceil(mainWidth)), kPillHeight),
            [title, symbol](QPainter& painter, const QRectF& box, const AIComposerPaintedButton::PaintState& state) {
                const QRectF tile(box.left(), box.center().y() - 10, 20, 20);
                painter.fillPath(roundedRectPath(tile, 6), withOpacity(TW::accent().resolve(state.scheme), 0.12));
                paintSymbol(painter, tile.center(), 9.5, symbol, TW::accent().resolve(state.scheme));
                paintText(painter, tile.right() + 6, box, title, barFont(), TW::ink().resolve(state.scheme));
            },
            pill);
        main->setObjectName(QStringLiteral("ai-context-pill"));
        main->setAccessibleName(title);
        main->setToolTip(localized("更换设备：") + titleOf(r));
        connect(main, &QAbstractButton::clicked, this, [this] {
            if (onSelect_)
                onSelect_();
        });
        auto* remove = new AIComposerPaintedButton(
            AIComposerPaintedButton::Shape::circle, QSize(16, 16),
            [](QPainter& painter, const QRectF& box, const AIComposerPaintedButton::PaintState& state) {
                paintSymbol(painter, box.center(), 8, QStringLiteral("xmark"), TW::inkTertiary().resolve(state.scheme));
            },
            pill);
        remove->setObjectName(QStringLiteral("ai-context-remove"));
        remove->setAccessibleName(localized("移除设备：") + titleOf(r));
        remove->setToolTip(localized("仅影响后续请求"));
        // Captures the reference by value: the handler may set new devices, which replaces the
        // list this loop runs over.
        connect(remove, &QAbstractButton::clicked, this, [this, r] {
            if (onRemove_)
                onRemove_(r);
        });
        pillRow->addWidget(main, 0, Qt::AlignVCenter);
        pillRow->addWidget(remove, 0, Qt::AlignVCenter);
        // Both lists grow together, so the same index in each means the same device.
        pills_.append(main);
        removes_.append(remove);
        pillsRow->addWidget(pill, 0, Qt::AlignVCenter);
    }
    // Belongs to the strip, so it follows the last pill and scrolls with it, unlike the status
    // button, which sits outside the scroll area and stays in view.
    auto* add = new AIComposerPaintedButton(
        AIComposerPaintedButton::Shape::circle, QSize(kPillHeight, kPillHeight),
        [](QPainter& painter, const QRectF& box, const AIComposerPaintedButton::PaintState& state) {
            paintFloatingPillBackground(painter, box, state.scheme);
            paintSymbol(painter, box.center(), 10, QStringLiteral("plus"), TW::inkSecondary().resolve(state.scheme));
        },
        content);
    add->setObjectName(QStringLiteral("ai-context-add"));
    add->setAccessibleName(localized("添加设备"));
    add->setToolTip(localized("添加或更换设备"));
    connect(add, &QAbstractButton::clicked, this, [this] {
        if (onSelect_)
            onSelect_();
    });
    add_ = add;
    pillsRow->addWidget(add, 0, Qt::AlignVCenter);
    scroll->setWidget(content);
    // The scroll area fills the widget it takes by default: the pills float
    // on the screen's own background.
    content->setAutoFillBackground(false);
    scroll_ = scroll;
    // The stretch gives the strip all width the status button leaves over.
    row_->addWidget(scroll, 1);
    row_->addSpacing(8);

    auto* status = new AIContextStatusButton(this);
    const QString summary = statusSummary(resources_, status_);
    // The label is the shortened summary, but the tone is judged from the whole one.
    status->present(statusLabel(summary), &statusTone(summary, resources_.size()));
    status->setToolTip(statusHelp(resources_, title_, status_));
    connect(status, &QAbstractButton::clicked, this, &AIAssistantContextBar::toggleStatus);
    statusButton_ = status;
    row_->addWidget(status, 0, Qt::AlignVCenter);
}

void AIAssistantContextBar::toggleStatus()
{
    // Same order as in rebuild(): forget the popover first, then close it, which also deletes it.
    if (showsStatus()) {
        QWidget* open = popover_.data();
        popover_ = nullptr;
        open->close();
        return;
    }
    if (!statusButton_ || resources_.empty())
        return;
    auto* popover = new StatusPopover(this);
    setForcedColorScheme(popover, scheme());
    auto* column = new QVBoxLayout(popover);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    // The label colours below are resolved once, for the scheme at opening, and stay so until the
    // popover is opened again.
    const ColorScheme s = scheme();
    for (const AIAssetReference& r : resources_) {
        auto* entry = new QVBoxLayout();
        entry->setSpacing(3);
        auto* title = new QLabel(title_ ? title_(r) : r.displayName(), popover);
        title->setFont(TWFont::style(TextStyle::callout, QFont::Medium));
        QPalette titleColors = title->palette();
        titleColors.setColor(QPalette::WindowText, TW::ink().resolve(s));
        title->setPalette(titleColors);
        auto* state = new QLabel(status_ ? status_(r) : QString(), popover);
        // Long states wrap: the maximum width of 360 less the two margins of 16 leaves at most 328
        // for text.
        state->setWordWrap(true);
        state->setFont(TWFont::style(TextStyle::caption));
        QPalette stateColors = state->palette();
        stateColors.setColor(QPalette::WindowText, TW::inkSecondary().resolve(s));
        state->setPalette(stateColors);
        entry->addWidget(title);
        entry->addWidget(state);
        column->addLayout(entry);
    }
    popover->setMaximumWidth(360);
    // The size is settled after all entries are added and before placing, so that the position is
    // worked out for the final size.
    popover->adjustSize();
    placePopover(popover, statusButton_, 4);
    popover_ = popover;
    popover->show();
}

} // namespace tw
