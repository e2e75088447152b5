/*
 * Lays out and paints the frame of a settings page: wrapped text blocks, sections with a card of
 * rows, and the scrolling page around them. The page builds its header and a closing stretch
 * first, and later sections go between the two. A section's rows are child widgets, but the card
 * and the hairlines behind them are painted by the section from the geometry the layout gave them.
 * Text measures its height for a width, and those results are cached until the text changes.
 */
#include "shell/views/settings/SettingsFormPage.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWSurfaces.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

constexpr int sectionSpacing = 18;
constexpr int formMargin = 24;

// Measures in a box so tall that the height is not a limit. The width is kept at 1 or more, so a
// layout asking about width 0 still gets a valid box.
QRectF wrappedBounds(const QString& text, const QFont& font, double width)
{
    const QFontMetricsF metrics(font);
    return metrics.boundingRect(QRectF(0, 0, std::max(1.0, width), 1e6), Qt::TextWordWrap | Qt::AlignLeft, text);
}

} // namespace

SettingsText::SettingsText(QString text, QFont font, DynamicColor color, QWidget* parent)
    : TWWidget(parent), text_(std::move(text)), font_(std::move(font)), color_(std::move(color))
{
    // Layouts ask for a height per width only if the size policy says so; without the flag,
    // wrapped lines could be cut off.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Clicks and hovering pass through to the widget underneath, so a label never takes them from
    // its row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(text_);
}

// Both caches belong to the old text and must go before the layout is told to ask again. An equal
// text returns early and costs no new layout.
void SettingsText::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    wrappedHeights_.clear();
    naturalWidth_ = -1;
    setAccessibleName(text_);
    updateGeometry();
    update();
}

int SettingsText::heightForWidth(int width) const
{
    if (text_.isEmpty())
        return 0;
    if (const std::optional<int> known = wrappedHeights_.find(width))
        return *known;
    // Rounded up, so that a height of 30.2 gives 31 and the last line is not clipped.
    const int height = int(std::ceil(wrappedBounds(text_, font_, width).height()));
    wrappedHeights_.keep(width, height);
    return height;
}

QSize SettingsText::sizeHint() const
{
    // A negative value means not yet measured. The extra pixel keeps the text from wrapping at its
    // own natural width: an advance of 80.3 is rounded up to 81 and becomes 82.
    if (naturalWidth_ < 0)
        naturalWidth_ = int(std::ceil(QFontMetricsF(font_).horizontalAdvance(text_))) + 1;
    return QSize(naturalWidth_, heightForWidth(naturalWidth_));
}

// The minimum width is 0, so a long text wraps in a narrow window instead of forcing the form
// wider; the height is that of one line.
QSize SettingsText::minimumSizeHint() const
{
    const QFontMetricsF metrics(font_);
    return QSize(0, text_.isEmpty() ? 0 : int(std::ceil(metrics.height())));
}

void SettingsText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font_);
    painter.setPen(resolve(color_));
    // The wrapping flags must match those in wrappedBounds, or the lines drawn would not fit the
    // measured height.
    painter.drawText(QRectF(rect()), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text_);
}

SettingsFormSection::SettingsFormSection(const QString& header, const QString& footer, QWidget* parent)
    : TWWidget(parent), header_(header), footer_(footer)
{
    // The order of insertion is the order on screen: caption, card, note. An empty header or
    // footer adds no widget, so it leaves no gap. The layout is kept because setHeaderContent
    // inserts into it later.
    auto* layout = layout_ = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!header_.isEmpty()) {
        auto* caption = new SettingsText(header_, TWFont::system(12, QFont::DemiBold), TW::inkSecondary(), this);
        caption->setObjectName(QStringLiteral("settingsSectionHeader"));
        auto* row = new QHBoxLayout;
        row->setContentsMargins(rowHorizontalPadding, 0, rowHorizontalPadding, 0);
        row->addWidget(caption);
        layout->addLayout(row);
    }
    card_ = new QWidget(this);
    card_->setObjectName(QStringLiteral("settingsSectionCard"));
    cardLayout_ = new QVBoxLayout(card_);
    cardLayout_->setContentsMargins(0, 0, 0, 0);
    cardLayout_->setSpacing(0);
    card_->setVisible(false); // shown with its first row
    layout->addWidget(card_);
    if (!footer_.isEmpty()) {
        auto* note = new SettingsText(footer_, TWFont::system(11), TW::inkSecondary(), this);
        note->setObjectName(QStringLiteral("settingsSectionFooter"));
        auto* row = new QHBoxLayout;
        row->setContentsMargins(rowHorizontalPadding, 0, rowHorizontalPadding, 0);
        row->addWidget(note);
        layout->addLayout(row);
    }
}

// The label takes the spare width and wraps, while the control keeps its own size at the trailing
// edge. `content` may be null, which leaves a row with a label only.
void SettingsFormSection::addRow(const QString& label, QWidget* content)
{
    auto* row = new QWidget(card_);
    row->setObjectName(QStringLiteral("settingsRow"));
    row->setMinimumHeight(rowMinimumHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(rowHorizontalPadding, rowVerticalPadding, rowHorizontalPadding, rowVerticalPadding);
    layout->setSpacing(12);
    auto* text = new SettingsText(label, TWFont::system(13), TW::ink(), row);
    text->setObjectName(QStringLiteral("settingsRowLabel"));
    layout->addWidget(text, 1, Qt::AlignVCenter);
    if (content) {
        content->setParent(row);
        // A name the control already has is kept; otherwise the visible label serves screen
        // readers.
        if (content->accessibleName().isEmpty())
            content->setAccessibleName(label);
        layout->addWidget(content, 0, Qt::AlignRight | Qt::AlignVCenter);
    }
    addRowWidget(row);
}

// Unlike in addRow, the widget must not be null. It gets no accessible name here, as there is no
// label to take one from.
void SettingsFormSection::addWidget(QWidget* fullWidthRow)
{
    auto* row = new QWidget(card_);
    row->setObjectName(QStringLiteral("settingsRow"));
    row->setMinimumHeight(rowMinimumHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(rowHorizontalPadding, rowVerticalPadding, rowHorizontalPadding, rowVerticalPadding);
    fullWidthRow->setParent(row);
    layout->addWidget(fullWidthRow, 1);
    addRowWidget(row);
}

// Goes in at index 0, so it stands above the card and also above a caption if the section was
// built with a header.
void SettingsFormSection::setHeaderContent(QWidget* content)
{
    content->setParent(this);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(rowHorizontalPadding, 0, rowHorizontalPadding, 0);
    row->addWidget(content);
    layout_->insertLayout(0, row);
}

// Both kinds of row end here. The layout and `rows_` must grow together and in the same order,
// because the painting code finds the separators by index in `rows_`.
void SettingsFormSection::addRowWidget(QWidget* row)
{
    // Showing a widget lays it out at once, whether or not it is on screen.
    // While the section is still being built off screen, the card is shown
    // before its first row is in its layout, so that nothing is wrapped at
    // a width the card never has; the row is laid out once the page is.
    if (!isVisible())
        card_->setVisible(true);
    cardLayout_->addWidget(row);
    rows_.append(row);
    card_->setVisible(true);
    // The section paints the card and the hairlines itself, so it has to repaint when a row is
    // added.
    update();
}

QRectF SettingsFormSection::cardRect() const
{
    // The card is a direct child, so its geometry is already in the section's coordinates.
    return QRectF(card_->geometry());
}

void SettingsFormSection::paintEvent(QPaintEvent*)
{
    // Without rows the card widget is hidden too, so no empty card is painted.
    if (rows_.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = cardRect();
    TWSurface::paintCard(painter, card, cornerRadius, resolve(TW::card()), scheme());
    // Hairlines between rows, inset like the rows' text.
    painter.setPen(QPen(resolve(TW::hairline()), 1));
    // Starts at 1 because a line belongs to the top edge of the row below it. A hidden row draws
    // none: with three rows and the middle one hidden, only the line above the third remains.
    for (qsizetype i = 1; i < rows_.size(); ++i) {
        if (!rows_[i]->isVisible())
            continue;
        // A row's geometry is relative to the card, so the card's top is added. The half pixel
        // centres the 1 wide pen on a pixel row: card at 20 and row at 36 give 56.5, which covers
        // 56 to 57.
        const double y = card.top() + rows_[i]->geometry().top() + 0.5;
        painter.drawLine(QPointF(card.left() + rowHorizontalPadding, y), QPointF(card.right() - rowHorizontalPadding, y));
    }
}

SettingsFormPage::SettingsFormPage(DesktopSettingsDestination destination, QWidget* parent)
    : TWWidget(parent), destination_(destination)
{
    setObjectName(QStringLiteral("settingsPage.") + rawValue(destination));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so text wraps again on a resize; this matters as
    // there is no horizontal scroll bar.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The form's own background is hidden: the window's shows through.
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);

    // Has no parent yet; the scroll area takes it over in setWidget below.
    viewport_ = new QWidget;
    viewport_->setAutoFillBackground(false);
    auto* centring = new QHBoxLayout(viewport_);
    centring->setContentsMargins(0, 0, 0, 0);
    centring->setSpacing(0);
    form_ = new QWidget(viewport_);
    form_->setObjectName(QStringLiteral("settingsForm"));
    form_->setMaximumWidth(maximumFormWidth);
    form_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The form takes the width up to its maximum; the spacers the rest.
    centring->addStretch(0);
    // At 1000 wide the form stops at 720 and leaves 140 on each side; at 600 it takes the full
    // width.
    centring->addWidget(form_, 1);
    centring->addStretch(0);

    formLayout_ = new QVBoxLayout(form_);
    formLayout_->setContentsMargins(formMargin, formMargin, formMargin, formMargin);
    formLayout_->setSpacing(sectionSpacing);

    // The header section: title and subtitle in their own letter case, 4
    // apart, 2 of space below.
    auto* header = new QWidget(form_);
    header->setObjectName(QStringLiteral("settingsPageHeader"));
    auto* headerLayout = new QVBoxLayout(header);
    // The same inset as the section captions and row labels, so the title lines up with them.
    headerLayout->setContentsMargins(SettingsFormSection::rowHorizontalPadding, 0,
                                     SettingsFormSection::rowHorizontalPadding, 2);
    headerLayout->setSpacing(4);
    title_ = new SettingsText(title(destination), TWFont::system(titleSize, QFont::Bold), TW::ink(), header);
    title_->setObjectName(QStringLiteral("settingsPageTitle"));
    subtitle_ = new SettingsText(subtitle(destination), TWFont::system(subtitleSize), TW::inkSecondary(), header);
    subtitle_->setObjectName(QStringLiteral("settingsPageSubtitle"));
    headerLayout->addWidget(title_);
    headerLayout->addWidget(subtitle_);
    formLayout_->addWidget(header);
    // Takes the spare height so that a short page stays at the top. It must remain the last item,
    // since addSection counts on it.
    formLayout_->addStretch(1);

    scroll_->setWidget(viewport_);
    // setWidget gives the content a filled background; the window's shows
    // through instead.
    viewport_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
}

// The insert position is the item count less one. With only the header and the stretch the count
// is 2, so the first section goes in at 1 and the second at 2, which keeps `sections_` in the
// order shown.
SettingsFormSection* SettingsFormPage::addSection(const QString& header, const QString& footer)
{
    auto* section = new SettingsFormSection(header, footer, form_);
    // Before the closing stretch.
    formLayout_->insertWidget(formLayout_->count() - 1, section);
    sections_.append(section);
    return section;
}

} // namespace tw
