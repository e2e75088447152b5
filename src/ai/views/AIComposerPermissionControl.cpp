/*
 * Shows the current permission tier in a painted capsule and lets the user change it in a popup
 * built anew for each opening. A click or key toggles the popup; its rows and its forget button
 * call back into the control, which updates itself and then tells the owner through the stored
 * callbacks. The control holds the tier and the popover only gets a copy, so an open popover does
 * not follow a later setPermission. Texts, symbols and colours come from static functions of the
 * tier that both widgets share.
 */
#include "ai/views/AIComposerPermissionControl.h"

#include "ai/views/AIComposerPaintedButton.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "design/views/PopoverPlacement.h"
#include "foundation/AppLanguage.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {

// kInset and kSpacing are used by both sizeHint and paintEvent, and the row values by both the
// wrapping width and the row's paint function, so a change here moves measuring and drawing
// together.
constexpr double kInset = 10;
constexpr double kSpacing = 5;
constexpr int kPopoverPadding = 12;
constexpr int kRowPadding = 10;
constexpr int kRowSymbolWidth = 22;
constexpr int kRowCheckWidth = 16;
constexpr int kRowSpacing = 12;

QFont capsuleFont()
{
    return TWFont::system(12, QFont::Medium);
}

QFont rowTitleFont()
{
    return TWFont::style(TextStyle::callout, QFont::DemiBold);
}

QFont rowSummaryFont()
{
    return TWFont::style(TextStyle::caption);
}

// Chinese is matched by prefix, so a code with a script or region such as zh-Hans counts too;
// Japanese has to be exactly "ja".
QString separatorForLanguage()
{
    const QString code = currentAppLanguageCode();
    return code.startsWith(QLatin1String("zh")) || code == QLatin1String("ja") ? QStringLiteral("。")
                                                                               : QStringLiteral(". ");
}

// The system's primary text colour of the appearance.
QColor primaryColor(ColorScheme scheme)
{
    return scheme == ColorScheme::dark ? QColor(255, 255, 255, 217) : QColor(0, 0, 0, 217);
}

// The colour is put into the palette once and does not follow a later change of appearance; the
// popover that uses these labels is rebuilt at each opening.
QLabel* captionLabel(const QString& text, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(TWFont::style(TextStyle::caption));
    QPalette colors = label->palette();
    colors.setColor(QPalette::WindowText, color);
    label->setPalette(colors);
    return label;
}

} // namespace

AIComposerPermissionControl::AIComposerPermissionControl(QWidget* parent) : TWWidget(parent)
{
    setObjectName(QStringLiteral("ai-permission-menu"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(capsuleHeight);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // permission_ already holds ask here. The call still takes effect because the tool tip is
    // empty, which setPermission takes as a sign that nothing has been set up yet.
    setPermission(AIOperationPermission::ask);
    setToolTip(helpText(permission_));
    setAccessibleName(accessibleTitle(permission_));
    setFixedWidth(sizeHint().width());
}

QString AIComposerPermissionControl::symbolName(AIOperationPermission permission)
{
    // Without a default case a compiler that checks switches over enums can point out a tier added
    // later; until it is handled, the symbol name is empty.
    switch (permission) {
    case AIOperationPermission::ask: return QStringLiteral("hand.raised");
    case AIOperationPermission::assist: return QStringLiteral("checkmark.shield");
    case AIOperationPermission::full: return QStringLiteral("exclamationmark.shield");
    }
    return {};
}

QString AIComposerPermissionControl::shortTitle(AIOperationPermission permission)
{
    switch (permission) {
    case AIOperationPermission::ask: return localized("手动");
    case AIOperationPermission::assist: return localized("只读");
    case AIOperationPermission::full: return localized("自动");
    }
    return {};
}

const DynamicColor& AIComposerPermissionControl::capsuleColor(AIOperationPermission permission)
{
    return permission == AIOperationPermission::full ? TW::warning() : TW::inkSecondary();
}

// Full gets the warning colour thinned to 0.12 as its fill, while the capsule's text and symbol
// keep the stronger colour from capsuleColor. The other two tiers share the neutral fill.
QColor AIComposerPermissionControl::capsuleFill(AIOperationPermission permission, ColorScheme scheme)
{
    if (permission == AIOperationPermission::full)
        return withOpacity(TW::warning().resolve(scheme), 0.12);
    return TW::insetFill().resolve(scheme);
}

QString AIComposerPermissionControl::fullTierWarning()
{
    return localized("自动模式下，识别出的软件包索引更新和授权目标的重启会直接执行，不再逐条询问。仅对本会话有效，重新打开 App 后恢复为手动。");
}

// The tool tip is the fixed sentence on scope, the tier's summary and, for full alone, the warning
// on a line of its own.
QString AIComposerPermissionControl::helpText(AIOperationPermission permission)
{
    QString text = localized("仅当前会话所选设备；权限固定于发送时。") + summary(permission);
    if (permission == AIOperationPermission::full)
        text += QLatin1Char('\n') + fullTierWarning();
    return text;
}

QString AIComposerPermissionControl::accessibleTitle(AIOperationPermission permission)
{
    return localized("操作权限：") + title(permission);
}

QString AIComposerPermissionControl::rowAccessibleText(AIOperationPermission permission)
{
    return title(permission) + separatorForLanguage() + summary(permission);
}

void AIComposerPermissionControl::setPermission(AIOperationPermission permission)
{
    // The same tier again changes nothing, except on the first call, when the tool tip is still
    // empty.
    if (permission == permission_ && !toolTip().isEmpty())
        return;
    permission_ = permission;
    setToolTip(helpText(permission_));
    setAccessibleName(accessibleTitle(permission_));
    // The short titles differ in width, and sizeHint measures the one of permission_, so the width
    // is set only after permission_ has changed.
    setFixedWidth(sizeHint().width());
    updateGeometry();
    update();
}

void AIComposerPermissionControl::setWorking(bool working)
{
    working_ = working;
    setEnabled(!working);
    // Closes a popover left open, so that no tier can be picked in it during a turn. The disabled
    // state does not stand in the way, because setShowsPermissions asks for it only when opening.
    if (working)
        setShowsPermissions(false);
}

QSize AIComposerPermissionControl::sizeHint() const
{
    // Adds up the parts in the order paintEvent draws them: inset, symbol, gap, title, gap,
    // chevron, inset. A change to one of the two needs the same change in the other, or the
    // chevron leaves its place at the right inset.
    const double width = kInset + SymbolImage::boxSide(11) + kSpacing + textWidth(capsuleFont(), shortTitle(permission_))
        + kSpacing + SymbolImage::boxSide(8) + kInset;
    // Rounded up, since a width cut to whole points could clip the last part.
    return {int(std::ceil(width)), capsuleHeight};
}

void AIComposerPermissionControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = scheme();
    if (pressed_) {
        painter.setOpacity(0.82);
        if (!reduceMotion()) {
            // Scales about the middle, so the pressed capsule shrinks evenly on all sides.
            painter.translate(rect().center());
            painter.scale(0.985, 0.985);
            painter.translate(-rect().center());
        }
    }
    const QRectF box = rect();
    painter.fillPath(capsulePath(box), capsuleFill(permission_, s));
    QColor ink = capsuleColor(permission_).resolve(s);
    if (!isEnabled())
        ink = withOpacity(ink, 0.5);
    double x = kInset;
    const double symbol = SymbolImage::boxSide(11);
    SymbolImage::paint(painter, QRectF(x, box.center().y() - symbol / 2, symbol, symbol), symbolName(permission_), ink);
    x += symbol + kSpacing;
    const QFont font = capsuleFont();
    const QFontMetricsF metrics(font);
    const QString text = shortTitle(permission_);
    // drawTextAt is given a baseline: half the line height up from the middle is the top of the
    // line, and the ascent leads down from there.
    drawTextAt(painter, x, box.center().y() - metrics.height() / 2 + metrics.ascent(), text, font, ink);
    x += textWidth(font, text) + kSpacing;
    const double chevron = SymbolImage::boxSide(8);
    // Multiplied with the opacity in force, so the chevron also fades during a press: 0.82 times
    // 0.7 is about 0.57.
    painter.setOpacity(painter.opacity() * 0.7);
    SymbolImage::paint(painter, QRectF(x, box.center().y() - chevron / 2, chevron, chevron),
                       QStringLiteral("chevron.down"), ink);
}

void AIComposerPermissionControl::mousePressEvent(QMouseEvent* event)
{
    // The corners outside the capsule do not belong to the control; a press there goes on to the
    // base class.
    if (event->button() != Qt::LeftButton || !capsulePath(rect()).contains(event->position()))
        return TWWidget::mousePressEvent(event);
    event->accept();
    pressed_ = true;
    update();
}

void AIComposerPermissionControl::mouseReleaseEvent(QMouseEvent* event)
{
    // Counts as a click only if the press began on the capsule and the release is on it too, so
    // dragging off cancels. It is worked out before pressed_ is cleared in the next step.
    const bool hit = pressed_ && event->button() == Qt::LeftButton && capsulePath(rect()).contains(event->position());
    pressed_ = false;
    update();
    event->accept();
    if (hit && isEnabled())
        setShowsPermissions(!showsPermissions());
}

void AIComposerPermissionControl::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return) {
        event->accept();
        // The keys toggle on the press itself and leave pressed_ alone, so the capsule shows no
        // pressed look for them.
        setShowsPermissions(!showsPermissions());
        return;
    }
    TWWidget::keyPressEvent(event);
}

void AIComposerPermissionControl::changeEvent(QEvent* event)
{
    TWWidget::changeEvent(event);
    // paintEvent draws the ink weaker while disabled, so the switch needs a repaint.
    if (event->type() == QEvent::EnabledChange)
        update();
}

bool AIComposerPermissionControl::showsPermissions() const
{
    // A popup closed by a click elsewhere hides itself before it goes.
    return popover_ && popover_->isVisible();
}

void AIComposerPermissionControl::setShowsPermissions(bool show)
{
    // Past this line the wanted state differs from the present one. When closing, popover_ is
    // therefore not null, and when opening, no second popover can appear beside a visible one.
    if (show == showsPermissions())
        return;
    if (!show) {
        QWidget* open = popover_.data();
        // Cleared before close, so showsPermissions already answers false to whatever runs during
        // the closing. The popover deletes itself through WA_DeleteOnClose, and Qt puts that off
        // to the event loop, so a row whose click led here still exists when its handler returns.
        popover_ = nullptr;
        open->close();
        return;
    }
    if (!isEnabled())
        return;
    // The control is the popover's parent, so the captured this stays valid for as long as the
    // popover exists. The callbacks go through choose and forget, not straight to the owner, so
    // that the control closes the popover as well.
    auto* popover = new AIComposerPermissionPopover(
        permission_, [this](AIOperationPermission p) { choose(p); }, [this] { forget(); }, this);
    setForcedColorScheme(popover, scheme());
    // The size has to be settled before the popover is placed, as its height bears on whether it
    // fits below the capsule.
    popover->adjustSize();
    // Below the capsule, or above it where the composer sits at the
    // screen's foot.
    placePopover(popover, this, 6);
    popover_ = popover;
    popover->show();
}

// Closes first, then changes the capsule, then reports. The owner's callback thus already finds
// the popover closed and permission() at the new tier. It also runs when the current tier is
// picked again, although setPermission then returns early.
void AIComposerPermissionControl::choose(AIOperationPermission permission)
{
    setShowsPermissions(false);
    setPermission(permission);
    if (onChosen_)
        onChosen_(permission);
}

void AIComposerPermissionControl::forget()
{
    // The owner's callback runs while the popover is still open; the tier stays as it is.
    if (onForget_)
        onForget_();
    setShowsPermissions(false);
}

AIComposerPermissionPopover::AIComposerPermissionPopover(AIOperationPermission current,
                                                         std::function<void(AIOperationPermission)> choose,
                                                         std::function<void()> forget, QWidget* parent)
    : TWWidget(parent)
{
    // Being a popup makes this a window of its own that closes on a click elsewhere. It keeps its
    // parent, so it is destroyed with the control if it is still open then.
    setWindowFlags(Qt::Popup);
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("ai-permission-popover"));
    setFixedWidth(AIComposerPermissionControl::popoverWidth);
    // Used for the colours of labels, divider and forget button, which are fixed here. The rows
    // take the scheme from their paint state instead.
    const ColorScheme s = colorSchemeOf(parent);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPopoverPadding, kPopoverPadding, kPopoverPadding, kPopoverPadding);
    column->setSpacing(8);

    auto* heading = new QLabel(localized("如何批准服务器操作？"), this);
    heading->setFont(TWFont::style(TextStyle::headline));
    heading->setContentsMargins(8, 0, 8, 4);
    QPalette headingColors = heading->palette();
    headingColors.setColor(QPalette::WindowText, primaryColor(s));
    heading->setPalette(headingColors);
    column->addWidget(heading);

    const int rowWidth = AIComposerPermissionControl::popoverWidth - 2 * kPopoverPadding;
    // What is left for the summary beside the symbol and check columns: the row is 340 - 24 = 316
    // wide, and 316 - 20 - 22 - 16 - 24 leaves 234. The name hides the textWidth function inside
    // this constructor.
    const int textWidth = rowWidth - 2 * kRowPadding - kRowSymbolWidth - kRowCheckWidth - 2 * kRowSpacing;
    for (const AIOperationPermission tier : allAIOperationPermissions()) {
        const QString tierTitle = title(tier);
        // Wrapped once; the row's height and its paint function use the same list, so the drawn
        // lines fit the height reserved for them.
        const QStringList lines = wrappedLines(rowSummaryFont(), summary(tier), textWidth, 64);
        const QFontMetricsF titleMetrics(rowTitleFont());
        const QFontMetricsF summaryMetrics(rowSummaryFont());
        // Padding above and below, the title, a gap of 4 and the summary lines. With a title line
        // of 16 and three summary lines of 13 this is 20 + 16 + 4 + 39 = 79.
        const int height = int(std::ceil(2 * kRowPadding + titleMetrics.height() + 4
                                          + summaryMetrics.height() * lines.size()));
        const bool selected = tier == current;
        auto* row = new AIComposerPaintedButton(
            AIComposerPaintedButton::Shape::rectangle, QSize(rowWidth, height),
            [tier, tierTitle, lines, selected](QPainter& painter, const QRectF& box,
                                               const AIComposerPaintedButton::PaintState& state) {
                const bool full = tier == AIOperationPermission::full;
                const QColor ink = full ? TW::warning().resolve(state.scheme) : primaryColor(state.scheme);
                if (selected) {
                    const QColor tint = full ? TW::warning().resolve(state.scheme) : TW::accent().resolve(state.scheme);
                    painter.fillPath(roundedRectPath(box, 10), withOpacity(tint, 0.08));
                }
                const QRectF inner = box.adjusted(kRowPadding, kRowPadding, -kRowPadding, -kRowPadding);
                const double symbol = SymbolImage::boxSide(18);
                SymbolImage::paint(painter,
                                   QRectF(inner.left() + (kRowSymbolWidth - symbol) / 2, inner.top() + 2, symbol, symbol),
                                   AIComposerPermissionControl::symbolName(tier), ink);
                // The text starts at 10 + 22 + 12 = 44 and may reach 44 + 234 = 278. The check's
                // column begins at 290, which leaves the same gap of 12 on that side.
                const double x = inner.left() + kRowSymbolWidth + kRowSpacing;
                const QFontMetricsF titleLine(rowTitleFont());
                drawTextAt(painter, x, inner.top() + titleLine.ascent(), tierTitle, rowTitleFont(), ink);
                const QFontMetricsF summaryLine(rowSummaryFont());
                // Follows the same steps as the height above, with the same gap of 4; change both
                // together.
                double baseline = inner.top() + titleLine.height() + 4 + summaryLine.ascent();
                const QColor secondary = full ? withOpacity(ink, 0.8) : TW::systemSecondary().resolve(state.scheme);
                for (const QString& line : lines) {
                    drawTextAt(painter, x, baseline, line, rowSummaryFont(), secondary);
                    baseline += summaryLine.height();
                }
                if (selected) {
                    const double check = SymbolImage::boxSide(13);
                    SymbolImage::paint(painter,
                                       QRectF(inner.right() - kRowCheckWidth + (kRowCheckWidth - check) / 2,
                                              inner.top() + 2, check, check),
                                       QStringLiteral("checkmark"), ink);
                }
            },
            this);
        row->setObjectName(QStringLiteral("ai-permission-tier-") + rawValue(tier));
        row->setAccessibleName(AIComposerPermissionControl::rowAccessibleText(tier));
        // The checked state is there for the button's own interface, such as accessibility. The
        // drawn tint and check come from the captured selected value and would not follow a later
        // toggle.
        row->setCheckable(true);
        row->setChecked(selected);
        connect(row, &QAbstractButton::clicked, this, [choose, tier] {
            if (choose)
                choose(tier);
        });
        rows_.append(row);
        column->addWidget(row);
    }

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    // HexArgb keeps the colour's alpha in the style sheet; a plain name() would leave it out.
    divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(TW::border().resolve(s).name(QColor::HexArgb)));
    column->addWidget(divider);

    auto* note = captionLabel(localized("仅当前会话的所选设备。sudo 认证在本机保存最多15分钟，退出 App 或撤销授权后清除。"),
                              TW::systemSecondary().resolve(s), this);
    note->setContentsMargins(8, 0, 8, 0);
    column->addWidget(note);

    // Decided once for the tier the popover was opened with; for the other tiers warning_ stays
    // null.
    if (current == AIOperationPermission::full) {
        auto* warning = captionLabel(AIComposerPermissionControl::fullTierWarning(), TW::warning().resolve(s), this);
        warning->setObjectName(QStringLiteral("ai-permission-full-warning"));
        warning->setContentsMargins(8, 0, 8, 0);
        warning_ = warning;
        column->addWidget(warning);
    }

    auto* forgetButton = new QPushButton(localized("忘记本会话 sudo 认证"), this);
    forgetButton->setObjectName(QStringLiteral("ai-permission-forget"));
    forgetButton->setFlat(true);
    forgetButton->setCursor(Qt::PointingHandCursor);
    forgetButton->setFont(TWFont::style(TextStyle::body));
    forgetButton->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 4px 8px; text-align: left; color: %1; }")
                                    .arg(TW::accent().resolve(s).name()));
    connect(forgetButton, &QAbstractButton::clicked, this, [forget] {
        if (forget)
            forget();
    });
    forget_ = forgetButton;
    column->addWidget(forgetButton, 0, Qt::AlignLeft);
}

QList<QAbstractButton*> AIComposerPermissionPopover::tierRows() const
{
    QList<QAbstractButton*> rows;
    // The rows are held by guarded pointers, so one that has been destroyed is left out of the
    // result.
    for (const auto& row : rows_)
        if (row)
            rows.append(row);
    return rows;
}

void AIComposerPermissionPopover::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme s = scheme();
    painter.fillRect(rect(), (s == ColorScheme::dark ? TW::surfaceRaised() : TW::surface()).resolve(s));
    strokeInside(painter, rect(), 0, 1, TW::border().resolve(s));
}

} // namespace tw
