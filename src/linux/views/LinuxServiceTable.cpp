/*
 * Lays out, paints and sorts the services table. One column list supplies the titles, sort keys
 * and widths, and the rows and the header both turn it into rectangles through the same function,
 * which keeps titles above their cells. The delegate reads whole units from the model rather than
 * going through data(), whose roles serve only plain text and tooltips. A header click emits the
 * column's key. The owner computes the new order with the helper at the end and hands it back to
 * the header, which does not change its own order.
 */
#include "linux/views/LinuxServiceTable.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/TWColumnWidths.h"
#include "foundation/AppLanguage.h"

#include <QMouseEvent>
#include <QPainter>

namespace tw {

// The position in this array is the column's identity: the delegate paints cells 0 to 5 by number,
// so reordering entries here also means reordering paint(). A column with no sort key ignores
// clicks and shows no arrow.
const std::array<ServiceTableColumn, 6>& serviceTableColumns()
{
    static const std::array<ServiceTableColumn, 6> columns{{
        {TW_TEXT("服务"), LinuxServiceSortColumn::name, 230, 360},
        {TW_TEXT("状态"), LinuxServiceSortColumn::activeState, 88, 108},
        {TW_TEXT("子状态"), LinuxServiceSortColumn::subState, 82, 104},
        {TW_TEXT("开机启动"), LinuxServiceSortColumn::unitFileState, 88, 108},
        {TW_TEXT("主 PID"), std::nullopt, 68, 82},
        {TW_TEXT("运行起始"), std::nullopt, 150, 210},
    }};
    return columns;
}

namespace {

const std::array<TWColumnWidth, 6>& columnWidths()
{
    // Built once, on first use, from the column list, so the widths are stated in one place only.
    static const std::array<TWColumnWidth, 6> widths = [] {
        std::array<TWColumnWidth, 6> out;
        const auto& columns = serviceTableColumns();
        for (std::size_t i = 0; i < columns.size(); ++i)
            out[i] = {columns[i].minimumWidth, columns[i].idealWidth};
        return out;
    }();
    return widths;
}

} // namespace

double serviceTableMinimumWidth()
{
    return minimumColumnsWidth(columnWidths());
}

std::array<QRectF, 6> serviceTableColumnRects(double width, double height)
{
    return columnRects(columnWidths(), width, height);
}

// Display and accessible text are the full unit name, unlike the painted cell, which shows the
// shortened display name. An index whose row has gone from the model gives an empty value.
QVariant LinuxServiceListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const LinuxServiceUnit& unit = rowAt(index.row());
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return unit.name;
    if (role == Qt::ToolTipRole)
        return unit.description;
    return {};
}

LinuxServiceRowDelegate::LinuxServiceRowDelegate(const LinuxServiceListModel& model, QWidget* view)
    : QStyledItemDelegate(view), model_(model), view_(view)
{
}

// The height is the same for each row, which the list view's uniform item sizes depend on. The
// width is the narrowest at which the columns still fit.
QSize LinuxServiceRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    return {int(serviceTableMinimumWidth()), rowHeight};
}

// Paints the background first, then the six cells from left to right. The painter is shared with
// the view, so its state is saved here and restored at the end. The early return comes before
// save() and keeps the two calls paired.
void LinuxServiceRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (index.row() >= model_.rowCount())
        return;
    const LinuxServiceUnit& unit = model_.rowAt(index.row());
    const ColorScheme scheme = colorSchemeOf(view_);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF row = option.rect;
    if (option.state & QStyle::State_Selected) {
        QColor fill = TW::accent().resolve(scheme);
        fill.setAlphaF(0.16);
        painter->fillRect(row, fill);
    } else if (index.row() % 2 == 1) {
        // Rows 1, 3, 5 and so on get a faint stripe. Selection is tested first, so a selected odd
        // row carries the accent fill alone.
        QColor fill = TW::insetFill().resolve(scheme);
        fill.setAlphaF(fill.alphaF() * 0.6);
        painter->fillRect(row, fill);
    }

    const LinuxServiceRuntimeState state = linuxServiceRuntimeState(unit);
    const ServiceStateLook look = serviceStateLook(state);
    const QColor tint = look.tint.resolve(scheme);
    const QColor ink = TW::ink().resolve(scheme);
    const QColor secondary = TW::systemSecondary().resolve(scheme);
    const std::array<QRectF, 6> cells = serviceTableColumnRects(row.width(), row.height());
    // The column rectangles start at the origin, so they are moved to the row's place and then
    // inset by 8 on both sides. A column 88 wide leaves 72 for its content.
    const auto cell = [&](int i) { return cells[size_t(i)].translated(row.topLeft()).adjusted(8, 0, -8, 0); };
    const auto elided = [&](const QString& text, const QFont& font, double width) {
        return QFontMetricsF(font).elidedText(text, Qt::ElideRight, width);
    };

    // The unit: state symbol, name without ".service", description below.
    const QRectF name = cell(0);
    SymbolImage::paint(*painter, QRectF(name.left(), name.center().y() - 7, 16, 14), look.symbol, tint);
    const QFont nameFont = TWFont::style(TextStyle::body, QFont::Medium);
    const QFont descriptionFont = TWFont::style(TextStyle::caption2);
    const double textLeft = name.left() + 16 + 9;
    // The text starts 25 pixels into the cell, after the 16 pixel symbol and a 9 pixel gap. The
    // clamp keeps a very narrow cell from producing a negative width.
    const double textWidth = std::max(0.0, name.right() - textLeft);
    painter->setFont(nameFont);
    painter->setPen(ink);
    // In a 40 pixel row the name occupies 3 to 22 and is aligned to the bottom, while the
    // description occupies 21 to 37 and is aligned to the top, so the two lines meet around the
    // middle.
    painter->drawText(QRectF(textLeft, row.top() + 3, textWidth, row.height() / 2 - 1),
                      Qt::AlignLeft | Qt::AlignBottom, elided(serviceDisplayName(unit.name), nameFont, textWidth));
    painter->setFont(descriptionFont);
    painter->setPen(secondary);
    painter->drawText(QRectF(textLeft, row.center().y() + 1, textWidth, row.height() / 2 - 4),
                      Qt::AlignLeft | Qt::AlignTop, elided(unit.description, descriptionFont, textWidth));

    // The state: symbol and word in the state colour.
    const QFont caption = TWFont::style(TextStyle::caption);
    const QRectF stateCell = cell(1);
    SymbolImage::paint(*painter, QRectF(stateCell.left(), stateCell.center().y() - 6, 12, 12), look.symbol, tint);
    painter->setFont(caption);
    painter->setPen(tint);
    painter->drawText(stateCell.adjusted(16, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                      elided(linuxServiceRuntimeStateDisplayName(state), caption, stateCell.width() - 16));

    const QFont mono = TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced);
    painter->setFont(mono);
    painter->setPen(ink);
    painter->drawText(cell(2), Qt::AlignLeft | Qt::AlignVCenter, elided(unit.subState, mono, cell(2).width()));

    const LinuxUnitFileCategory category = linuxUnitFileCategory(unit.unitFileState);
    painter->setFont(caption);
    // The accent marks only units in the enabled category. The remaining categories stay in the
    // secondary colour.
    painter->setPen(category == LinuxUnitFileCategory::enabled ? TW::accent().resolve(scheme) : secondary);
    painter->drawText(cell(3), Qt::AlignLeft | Qt::AlignVCenter, linuxUnitFileCategoryDisplayName(category));

    const QFont digits = TWFont::style(TextStyle::body, QFont::Normal, FontDesign::monospaced);
    painter->setFont(digits);
    painter->setPen(ink);
    painter->drawText(cell(4), Qt::AlignLeft | Qt::AlignVCenter,
                      unit.mainPID ? QString::number(*unit.mainPID) : QStringLiteral("—"));

    painter->setFont(caption);
    painter->drawText(cell(5), Qt::AlignLeft | Qt::AlignVCenter,
                      elided(unit.activeSince.value_or(QStringLiteral("—")), caption, cell(5).width()));
    painter->restore();
}

LinuxServiceTableHeader::LinuxServiceTableHeader(QWidget* parent) : TWWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LinuxServiceTableHeader::setSortOrder(const QList<LinuxServiceSortKey>& order)
{
    order_ = order;
    update();
}

void LinuxServiceTableHeader::setOffset(int offset)
{
    offset_ = offset;
    update();
}

QSize LinuxServiceTableHeader::sizeHint() const
{
    return {int(serviceTableMinimumWidth()), 28};
}

// The header lays out its columns over at least the minimum table width, even when the widget is
// narrower. At a widget width of 500 and a minimum of 700 it works with 700, and the offset
// decides which part shows.
double LinuxServiceTableHeader::rowWidth() const
{
    return std::max(double(width()), serviceTableMinimumWidth());
}

void LinuxServiceTableHeader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Everything below is drawn in row coordinates. mouseReleaseEvent adds the same offset back to
    // the pointer position, so both must use it with opposite signs.
    painter.translate(-offset_, 0);
    const std::array<QRectF, 6> rects = serviceTableColumnRects(rowWidth(), height());
    const QFont font = TWFont::style(TextStyle::caption, QFont::DemiBold);
    painter.setFont(font);
    const QColor secondary = resolve(TW::systemSecondary());
    for (size_t i = 0; i < rects.size(); ++i) {
        const ServiceTableColumn& column = serviceTableColumns()[i];
        const QRectF cell = rects[i].adjusted(8, 0, -8, 0);
        painter.setPen(secondary);
        const QString title = localized(column.title);
        painter.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter, title);
        // Only the first key of the order gets an arrow. Later keys still break ties but are not
        // shown.
        if (!column.sortKey || order_.isEmpty() || order_.first().column != *column.sortKey)
            continue;
        const double x = cell.left() + QFontMetricsF(font).horizontalAdvance(title) + 6;
        const double y = cell.center().y();
        QPolygonF arrow;
        // The triangle is 7 wide and 4.5 high, pointing up for ascending and down for descending,
        // 6 pixels after the title.
        if (order_.first().ascending)
            arrow << QPointF(x, y + 2) << QPointF(x + 7, y + 2) << QPointF(x + 3.5, y - 2.5);
        else
            arrow << QPointF(x, y - 2) << QPointF(x + 7, y - 2) << QPointF(x + 3.5, y + 2.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(secondary);
        painter.drawPolygon(arrow);
    }
    painter.setPen(QPen(resolve(TW::hairline()), 1));
    painter.drawLine(QPointF(0, height() - 0.5), QPointF(rowWidth(), height() - 0.5));
}

void LinuxServiceTableHeader::mouseReleaseEvent(QMouseEvent* event)
{
    const std::array<QRectF, 6> rects = serviceTableColumnRects(rowWidth(), height());
    const QPointF at = event->position() + QPointF(offset_, 0);
    for (size_t i = 0; i < rects.size(); ++i) {
        // The test uses the whole column rectangle, including the 8 pixel padding that painting
        // leaves out, so a click beside the title counts too.
        if (rects[i].contains(at) && serviceTableColumns()[i].sortKey) {
            Q_EMIT sortClicked(*serviceTableColumns()[i].sortKey);
            return;
        }
    }
}

// Works on a copy and leaves the given order untouched. From [state ascending, name ascending], a
// click on name gives [name ascending, state ascending], and a second click gives [name
// descending, state ascending].
QList<LinuxServiceSortKey> serviceSortOrderAfterClick(const QList<LinuxServiceSortKey>& order,
                                                      LinuxServiceSortColumn column)
{
    QList<LinuxServiceSortKey> next = order;
    if (!next.isEmpty() && next.first().column == column) {
        next.first().ascending = !next.first().ascending;
        return next;
    }
    // The column's older entry is removed before the new one goes in front, so a column appears
    // once and the former first key becomes the next tie-breaker with its direction kept.
    next.removeIf([&](const LinuxServiceSortKey& key) { return key.column == column; });
    next.prepend({column, true});
    return next;
}

} // namespace tw
