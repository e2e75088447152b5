/*
 * Paints the button for the official model and carries its presses and tier choices to the
 * settings store. The row knows only the texts and the flag given to setContent, while the option
 * decides what they are. State flows one way: an action changes the store, the store's signals run
 * refresh, and refresh fills the row and the picker again. A store call that throws puts its
 * message in the error label and the callback is skipped.
 */
#include "ai/views/OfficialModelOption.h"

#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWFormControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace tw {

namespace {

// Used by both sizeHint and paintEvent, so a change here keeps the reserved space and the drawing
// in step.
constexpr double titleSize = 13;
constexpr double detailSize = 11;
constexpr int verticalPadding = 4;

QColor schemeColor(const QWidget* widget, const DynamicColor& color)
{
    // Resolved on each call instead of being cached, so a repaint uses the scheme the widget has
    // at that moment.
    return color.resolve(colorSchemeOf(widget));
}

} // namespace

OfficialModelRow::OfficialModelRow(QWidget* parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("ai.official.select"));
    setCursor(Qt::PointingHandCursor);
    // The fixed vertical policy makes the layout take the height from sizeHint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString OfficialModelRow::useText()
{
    return localized("使用");
}

void OfficialModelRow::setContent(const QString& title, const QString& detail, bool active)
{
    // refresh calls this for every store signal, so equal content returns before any relayout or
    // repaint.
    if (title == title_ && detail == detail_ && active == active_)
        return;
    title_ = title;
    detail_ = detail;
    active_ = active;
    setText(title);
    setAccessibleName(title);
    // The trailing word is only painted, so an inactive row adds it here to make it available to
    // assistive tools.
    setAccessibleDescription(active ? detail : detail + QStringLiteral(" · ") + useText());
    // The size hint depends on both texts, so the layout has to ask again; update alone would only
    // repaint at the old size.
    updateGeometry();
    update();
}

QSize OfficialModelRow::sizeHint() const
{
    const QFontMetricsF titleMetrics(TWFont::system(titleSize, QFont::DemiBold));
    const QFontMetricsF detailMetrics(TWFont::system(detailSize));
    // Tile, gap, wider text, gap, trailing word: a text of 100 and a word of 26 give 32 + 12 + 100
    // + 12 + 26 = 182. The word is counted for an active row too, so activation does not change
    // the width.
    const double width = tileSide + 12 +
                         std::max(titleMetrics.horizontalAdvance(title_), detailMetrics.horizontalAdvance(detail_)) +
                         12 + QFontMetricsF(TWFont::system(titleSize)).horizontalAdvance(useText());
    // The taller of tile and text block wins: line heights of 18 and 15 give 18 + 2 + 15 = 35,
    // more than the tile's 32, and the padding makes it 43.
    const double height =
        std::max(tileSide, titleMetrics.height() + (detail_.isEmpty() ? 0 : 2 + detailMetrics.height()));
    return QSize(int(std::ceil(width)), int(std::ceil(height)) + 2 * verticalPadding);
}

QSize OfficialModelRow::minimumSizeHint() const
{
    // The row may become narrow because the texts elide, but its height must not shrink below the
    // full hint.
    return QSize(80, sizeHint().height());
}

void OfficialModelRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Everything but the focus ring is laid out in this padded box; the ring uses the whole
    // widget.
    const QRectF box = QRectF(rect()).adjusted(0, verticalPadding, 0, -verticalPadding);
    const bool enabled = isEnabled();
    const QColor ink = schemeColor(this, enabled ? TW::ink() : TW::inkTertiary());
    const QColor secondary = schemeColor(this, enabled ? TW::inkSecondary() : TW::inkTertiary());
    const QColor accent = schemeColor(this, enabled ? TW::accent() : TW::inkTertiary());

    // The icon tile: the sparkles on the accent's gradient.
    const QRectF tile(box.left(), box.center().y() - tileSide / 2, tileSide, tileSide);
    // While enabled, the tile fades from a lighter accent to the accent itself. While disabled,
    // both stops get the same colour, which gives a flat tile.
    QLinearGradient gradient(tile.topLeft(), tile.bottomLeft());
    const QColor tileAccent = schemeColor(this, TW::accent());
    gradient.setColorAt(0, enabled ? tileAccent.lighter(118) : secondary);
    gradient.setColorAt(1, enabled ? tileAccent : secondary);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(tile, 9, 9);
    const double sparkle = SymbolImage::boxSide(15);
    SymbolImage::paint(painter, QRectF(tile.center().x() - sparkle / 2, tile.center().y() - sparkle / 2, sparkle, sparkle),
                       QStringLiteral("sparkles"), Qt::white);
    const double textLeft = tile.right() + 12;

    // The trailing mark first, so the texts elide before it.
    double trailing = 0;
    if (active_) {
        const double side = SymbolImage::boxSide(titleSize);
        const QRectF mark(box.right() - side, box.center().y() - side / 2, side, side);
        SymbolImage::paint(painter, mark, QStringLiteral("checkmark.circle.fill"), accent);
        // The trailing width includes the gap of 12, so the text width below needs no gap of its
        // own.
        trailing = side + 12;
    } else {
        const QFont font = TWFont::style(TextStyle::caption, QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(accent);
        const double width = QFontMetricsF(font).horizontalAdvance(useText());
        painter.drawText(QRectF(box.right() - width - 1, box.top(), width + 1, box.height()),
                         Qt::AlignRight | Qt::AlignVCenter, useText());
        trailing = width + 12;
    }

    const QFont titleFont = TWFont::system(titleSize, QFont::DemiBold);
    const QFont detailFont = TWFont::system(detailSize);
    const QFontMetricsF titleMetrics(titleFont);
    const QFontMetricsF detailMetrics(detailFont);
    // In a box of 300 with 38 for the trailing part and 44 before the text, 218 is left. At the
    // minimum width of 80 the same sum is -2, and the clamp makes it 0 so that no negative width
    // reaches the elision.
    const double textWidth = std::max(0.0, box.width() - trailing - (textLeft - box.left()));
    const double textHeight = titleMetrics.height() + (detail_.isEmpty() ? 0 : 2 + detailMetrics.height());
    // Title and detail are centred as one block; without a detail the title is centred alone.
    double y = box.center().y() - textHeight / 2;
    painter.setFont(titleFont);
    painter.setPen(ink);
    painter.drawText(QRectF(textLeft, y, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(title_, Qt::ElideRight, textWidth));
    if (!detail_.isEmpty()) {
        y += titleMetrics.height() + 2;
        painter.setFont(detailFont);
        painter.setPen(secondary);
        painter.drawText(QRectF(textLeft, y, textWidth, detailMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         detailMetrics.elidedText(detail_, Qt::ElideRight, textWidth));
    }
    // Drawn last so that it lies on top. The inset of 1 keeps the outer half of the 1.5 pen, 0.75,
    // inside the widget.
    if (hasFocus()) {
        painter.setPen(QPen(accent, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
}

// The settings are held by reference and must outlive the option; the callback may be empty.
OfficialModelOption::OfficialModelOption(AIModelSettingsStore& settings, std::function<void()> onSelected,
                                         QWidget* parent)
    : TWWidget(parent), settings_(settings), onSelected_(std::move(onSelected))
{
    setObjectName(QStringLiteral("officialModelOption"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);

    row_ = new OfficialModelRow(this);
    connect(row_, &QAbstractButton::clicked, this, &OfficialModelOption::activate);
    layout->addWidget(row_);

    tierRow_ = new QWidget(this);
    tierRow_->setObjectName(QStringLiteral("officialModelTierRow"));
    auto* tierLayout = new QHBoxLayout(tierRow_);
    tierLayout->setContentsMargins(0, 0, 0, 0);
    tierLayout->setSpacing(12);
    auto* tierLabel = new StyledLabel(localized("模型档位"), TWFont::system(13), TW::ink(), tierRow_);
    tierPicker_ = new TWPicker(localized("模型档位"), tierRow_);
    tierPicker_->setObjectName(QStringLiteral("officialModelTierPicker"));
    // The raw value is the tag of a row: refresh selects by it and chooseTier turns it back into a
    // tier.
    for (const TarnwickOfficialModel::Tier tier : TarnwickOfficialModel::allTiers)
        tierPicker_->addRow(TarnwickOfficialModel::displayName(tier), TarnwickOfficialModel::rawValue(tier));
    connect(tierPicker_, &TWPicker::rowChosen, this, &OfficialModelOption::chooseTier);
    tierLayout->addWidget(tierLabel, 1, Qt::AlignVCenter);
    tierLayout->addWidget(tierPicker_, 0, Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(tierRow_);

    error_ = new StyledLabel(QString(), TextStyle::caption, TW::warning(), this);
    error_->setObjectName(QStringLiteral("officialModelError"));
    error_->setWordWrap(true);
    error_->setVisible(false);
    layout->addWidget(error_);

    // Connected once the child widgets exist, since refresh uses them. The direct call at the end
    // supplies the first state, as the signals report only later changes.
    connect(&settings_, &AIModelSettingsStore::profilesChanged, this, &OfficialModelOption::refresh);
    connect(&settings_, &AIModelSettingsStore::activeIDChanged, this, &OfficialModelOption::refresh);
    refresh();
}

QString OfficialModelOption::errorText() const
{
    // Visibility is asked relative to the option, so the message can be read even while the option
    // itself is not on screen.
    return error_->isVisibleTo(this) ? error_->text() : QString();
}

void OfficialModelOption::refresh()
{
    const std::optional<AIModelConfiguration> official = settings_.officialProfile();
    const std::optional<AIModelConfiguration> active = settings_.activeConfiguration();
    // Decided by the endpoint of the active profile, not by comparing it with the stored official
    // profile.
    const bool isActive = active && TarnwickOfficialModel::isOfficialEndpoint(*active);
    // A profile's tier is "reasoner" for exactly its model name and "flash"
    // for any other; without an official profile the summary is flash's.
    const TarnwickOfficialModel::Tier tier =
        official ? TarnwickOfficialModel::tier(official->model).value_or(TarnwickOfficialModel::Tier::flash)
                 : TarnwickOfficialModel::Tier::flash;
    row_->setContent(TarnwickOfficialModel::profileName(), TarnwickOfficialModel::detail(tier), isActive);
    // A build that cannot use it shows it, but offers no choice of it.
    const bool usable = settings_.officialModelUsable();
    row_->setEnabled(usable);
    tierRow_->setVisible(official.has_value() && usable);
    tierPicker_->setCurrentTag(TarnwickOfficialModel::rawValue(tier));
}

void OfficialModelOption::showError(const QString& text)
{
    error_->setText(text);
    // An empty text hides the label, which also takes its space out of the layout.
    error_->setVisible(!text.isEmpty());
}

void OfficialModelOption::activate()
{
    try {
        settings_.activateOfficialProfile();
    } catch (const std::exception& error) {
        showError(userMessageOf(error));
        return;
    }
    // An earlier failure is cleared first and the callback comes last, so nothing of the option is
    // used after it returns.
    showError(QString());
    if (onSelected_)
        onSelected_();
}

void OfficialModelOption::chooseTier(const QVariant& tag)
{
    // A tag that names no tier is ignored and leaves settings and error text as they are.
    const std::optional<TarnwickOfficialModel::Tier> tier = TarnwickOfficialModel::tier(tag.toString());
    if (!tier)
        return;
    try {
        // The tier is set before activation, so the profile becomes active with the chosen tier.
        // Either call may throw.
        settings_.setOfficialReasoningTier(*tier);
        settings_.activateOfficialProfile();
    } catch (const std::exception& error) {
        showError(userMessageOf(error));
        // Puts the picker back on the tier the store holds, which after a failure may differ from
        // the one just chosen.
        refresh();
        return;
    }
    showError(QString());
    if (onSelected_)
        onSelected_();
}

} // namespace tw
