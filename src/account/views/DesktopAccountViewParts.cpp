/*
 * Paints the account screens' link and disclosure buttons by hand and assembles the collapsible
 * group and the confirmation sheet from child widgets. Both buttons keep their title in
 * QAbstractButton's text, and each measures and draws it with the same font, so the two methods
 * must change together. The group passes a click on its toggle through one setter that keeps
 * chevron, content and flag in step. The sheet carries out nothing itself: it ends as an accepted
 * or rejected QDialog, and its caller acts on that.
 */
#include "account/views/DesktopAccountViewParts.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

DesktopAccountLinkButton::DesktopAccountLinkButton(const QString& title, double fontSize, QWidget* parent)
    : QAbstractButton(parent), fontSize_(fontSize)
{
    setText(title);
    // Set once from the constructor's title: a later setText() changes what is drawn and measured,
    // but not this name.
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    // Focus comes by Tab but not by a mouse press, so clicking does not bring up the focus ring.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize DesktopAccountLinkButton::sizeHint() const
{
    const QFontMetricsF metrics(TWFont::system(fontSize_));
    // Rounded up so that no fraction of a glyph is cut off: a text 51.3 wide and 16.2 high gives
    // 54 × 21. The fixed size policy makes layouts keep exactly this size.
    return QSize(int(std::ceil(metrics.horizontalAdvance(text()))) + 2, int(std::ceil(metrics.height())) + 4);
}

void DesktopAccountLinkButton::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void DesktopAccountLinkButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void DesktopAccountLinkButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const ColorScheme scheme = colorSchemeOf(this);
    QFont font = TWFont::system(fontSize_);
    // Hovering alone is not enough: a disabled link under the pointer stays without an underline.
    font.setUnderline(hovered_ && isEnabled());
    painter.setFont(font);
    painter.setPen(isEnabled() ? TW::accent().resolve(scheme) : TW::inkTertiary().resolve(scheme));
    painter.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(TW::accent().resolve(scheme), 1));
        painter.setBrush(Qt::NoBrush);
        // A 1-wide pen is centred on its path, so the half-unit inset keeps the whole ring inside
        // the widget instead of clipping its outer half.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
}

DesktopAccountDisclosureToggle::DesktopAccountDisclosureToggle(const QString& title, QWidget* parent)
    : QAbstractButton(parent)
{
    setText(title);
    setAccessibleName(title);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize DesktopAccountDisclosureToggle::sizeHint() const
{
    const QFontMetricsF metrics(TWFont::style(TextStyle::body));
    // Of the extra 24, 18 lie before the title, where paintEvent() puts the chevron, and 6 remain
    // after it.
    return QSize(int(std::ceil(metrics.horizontalAdvance(text()))) + 24, int(std::ceil(metrics.height())) + 8);
}

void DesktopAccountDisclosureToggle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme scheme = colorSchemeOf(this);
    const QRectF area(rect());
    // The chevron in a 10-point box at the leading edge.
    const QPointF centre(area.left() + 6, area.center().y());
    QPainterPath chevron;
    // The checked state alone picks the direction. With the left edge at 0 the centre is x = 6, so
    // the open chevron spans 2.5 to 9.5 and the closed one 4.25 to 7.75, both clear of the title
    // at 18.
    if (isChecked()) {
        chevron.moveTo(centre + QPointF(-3.5, -1.75));
        chevron.lineTo(centre + QPointF(0, 1.75));
        chevron.lineTo(centre + QPointF(3.5, -1.75));
    } else {
        chevron.moveTo(centre + QPointF(-1.75, -3.5));
        chevron.lineTo(centre + QPointF(1.75, 0));
        chevron.lineTo(centre + QPointF(-1.75, 3.5));
    }
    painter.setPen(QPen(TW::inkSecondary().resolve(scheme), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Without a brush the open path is stroked only, and the focus ring below does not fill over
    // the title.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(chevron);
    painter.setFont(TWFont::style(TextStyle::body));
    painter.setPen(isEnabled() ? TW::ink().resolve(scheme) : TW::inkTertiary().resolve(scheme));
    painter.drawText(area.adjusted(18, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
        painter.setPen(QPen(TW::accent().resolve(scheme), 1));
        painter.drawRoundedRect(area.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    }
}

// The initialisers run in the header's member order: content_ has to be declared before
// contentLayout_, which is built on it.
DesktopAccountDisclosureGroup::DesktopAccountDisclosureGroup(const QString& title, QWidget* parent)
    : QWidget(parent), toggle_(new DesktopAccountDisclosureToggle(title, this)), content_(new QWidget(this)),
      contentLayout_(new QVBoxLayout(content_))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toggle_);
    layout->addWidget(content_);
    contentLayout_->setContentsMargins(0, 4, 0, 4);
    contentLayout_->setSpacing(8);
    contentLayout_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Matches the unchecked toggle and expanded_ = false. A hidden widget takes no room in the
    // layout, so a closed group is only as high as its toggle.
    content_->setVisible(false);
    // Listens to clicked, which setChecked() does not emit, so setExpanded() cannot call itself
    // again. For the same reason, code that opens the group must call setExpanded(): checking the
    // toggle directly would turn the chevron and leave the content hidden.
    connect(toggle_, &QAbstractButton::clicked, this, [this](bool checked) { setExpanded(checked); });
}

void DesktopAccountDisclosureGroup::setExpanded(bool expanded)
{
    expanded_ = expanded;
    toggle_->setChecked(expanded);
    content_->setVisible(expanded);
}

DesktopAccountConfirmSheet::DesktopAccountConfirmSheet(const QString& title, const QString& message,
                                                       const QString& confirmTitle,
                                                       DesktopAccountConfirmSheetOptions options, QWidget* parent)
    : SheetDialog(parent)
{
    setWindowTitle(title);
    // Less the side margins of 24 each, 372 remain for the title and message to wrap in; longer
    // texts add height.
    setFixedWidth(420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(12);
    auto* heading = new StyledLabel(title, TWFont::style(TextStyle::headline), TW::ink(), this);
    heading->setObjectName(QStringLiteral("confirmTitle"));
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    layout->addWidget(heading);
    auto* text = new StyledLabel(message, TextStyle::callout, TW::inkSecondary(), this);
    text->setObjectName(QStringLiteral("confirmMessage"));
    // Characters that look like markup, such as those in a name within the message, are shown as
    // written.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->addStretch(1);
    cancel_ = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary, .compact = true}, this);
    cancel_->setObjectName(QStringLiteral("confirmCancel"));
    confirm_ = new TWPillButton(
        confirmTitle, {.role = options.plain ? TWPillRole::primary : TWPillRole::destructive, .compact = true}, this);
    confirm_->setObjectName(QStringLiteral("confirmAction"));
    buttons->addWidget(cancel_);
    buttons->addWidget(confirm_);
    layout->addLayout(buttons);
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(confirm_, &QAbstractButton::clicked, this, &QDialog::accept);
}

} // namespace tw
