/*
 * Shows the saved servers and remote desktops as two cards of custom-painted rows and turns clicks
 * on server rows into signals or directory calls. Store signals feed the two keyed models, whose
 * count signals switch each card between its list and its empty text; status and figures are read
 * from the stores when a row is painted. Painting and hit testing share rowGeometry, so a button
 * is clicked where it is drawn. The rows are not widgets, so the page filters viewport events and
 * writes the hover state into the delegate. One looping animation drives the ripple of servers
 * being checked.
 */
#include "shell/views/ServerDirectoryPage.h"

#include "design/DesktopAppearance.h"
#include "design/SymbolImage.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "design/views/TWLiveDot.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/KeyedListModel.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxMetricSample.h"
#include "linux/LinuxMonitoringStore.h"
#include "runtime/ServerRuntimeStore.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {

// Used for the delegate's size hint and for the list's height, which must agree, or the list would
// cut off rows or leave a gap.
constexpr int kRowHeight = 64;
// Side and gap of the row buttons: four of them take 4 * 28 + 3 * 4 = 124 pixels.
constexpr double kActionSide = 28;
constexpr double kActionSpacing = 4;

// Shared by both models. A role that a model does not answer yields an invalid QVariant, and the
// delegate then leaves the status pill, the buttons or the figures out of the row.
enum Role {
    SubtitleRole = Qt::UserRole + 1,
    SymbolRole,
    StatusTextRole,
    StatusToneRole,
    IsLinuxRole,
    IDRole,
    MetricsRole,
};

using RowAction = ServerDirectoryPage::RowAction;

DynamicColor toneColor(ServerDirectoryPage::ReachabilityTone tone)
{
    // An unknown tone leaves the switch and gets the neutral colour below.
    switch (tone) {
    case ServerDirectoryPage::ReachabilityTone::positive:
        return TW::positive();
    case ServerDirectoryPage::ReachabilityTone::critical:
        return TW::critical();
    case ServerDirectoryPage::ReachabilityTone::checking:
        return TW::accent();
    case ServerDirectoryPage::ReachabilityTone::unknown:
        break;
    }
    return TW::neutral();
}

QString actionSymbol(RowAction action)
{
    switch (action) {
    case RowAction::openTerminal:
        return QStringLiteral("terminal");
    case RowAction::edit:
        return QStringLiteral("pencil");
    case RowAction::probe:
        return QStringLiteral("dot.radiowaves.left.and.right");
    case RowAction::remove:
        break;
    }
    return QStringLiteral("trash");
}

// Names an action for both the button's tooltip and the context menu entry.
QString actionTitle(RowAction action)
{
    switch (action) {
    case RowAction::openTerminal:
        return localized("打开终端");
    case RowAction::edit:
        return localized("编辑…");
    case RowAction::probe:
        return localized("检测可达性");
    case RowAction::remove:
        break;
    }
    return localized("删除…");
}

// rowGeometry measures the pill with this font and paintPill draws with it; with two different
// fonts the text would no longer fit the capsule.
QFont pillFont()
{
    return TWFont::style(TextStyle::caption, QFont::DemiBold);
}

// Where the parts of a row go: the hover background, the symbol well, the
// texts, the status pill at the trailing end and, on the hovered row, the
// action buttons before it. Painting and hit testing both use it.
struct RowGeometry {
    QRectF bounds;
    QRectF well;
    QRectF pill;
    std::vector<std::pair<RowAction, QRectF>> actions;
    double textLeft = 0;
    double textRight = 0;
};

// Places the well from the left, then moves trailing leftwards past the pill and the buttons; the
// texts get what remains. For a rect at 0,0 of 360 by 64, bounds spans x 4 to 356, the well 16 to
// 52, and the texts start at 64.
RowGeometry rowGeometry(const QRect& rect, const QString& statusText, const std::vector<RowAction>& actions)
{
    RowGeometry g;
    g.bounds = QRectF(rect).adjusted(4, 3, -4, -3);
    g.well = QRectF(g.bounds.left() + 12, g.bounds.center().y() - 18, 36, 36);
    g.textLeft = g.well.right() + 12;
    // QRect::right is left + width - 1, so adding 1 gives the true edge: 359 + 1 - 16 = 344 for a
    // row 360 wide.
    double trailing = rect.right() + 1 - 16;
    // The pill's width is the left inset 9, the dot 7, a gap of 6, the text and the right inset 9.
    // A text 36 wide gives 67, so the pill runs from 277 to 344 and trailing becomes 271. An empty
    // text leaves the pill null and trailing where it was.
    if (!statusText.isEmpty()) {
        const QFontMetricsF metrics(pillFont());
        const QSizeF size(std::ceil(9 + 7 + 6 + metrics.horizontalAdvance(statusText) + 9),
                          std::ceil(5 + metrics.height() + 5));
        g.pill = QRectF(QPointF(trailing - size.width(), rect.center().y() + 0.5 - size.height() / 2), size);
        trailing = g.pill.left() - 6;
    }
    if (!actions.empty())
        trailing -= 6;
    // Goes backwards, because the last action stands nearest the pill, and inserts at the front to
    // keep the given order. With trailing at 265, remove spans 237 to 265, probe 205 to 233, edit
    // 173 to 201 and openTerminal 141 to 169.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
        const QRectF button(trailing - kActionSide, rect.center().y() + 0.5 - kActionSide / 2, kActionSide,
                            kActionSide);
        g.actions.insert(g.actions.begin(), {*it, button});
        trailing = button.left() - kActionSpacing;
    }
    // In a narrow row the buttons can pass the start of the texts; the clamp makes the text width
    // zero instead of negative.
    g.textRight = std::max(g.textLeft, trailing);
    return g;
}

// Lists the buttons a row offers, whether it is hovered or not. A desktop row has no IDRole value
// and therefore gets none; openTerminal comes first and is limited to Linux servers.
std::vector<RowAction> actionsOf(const QModelIndex& index)
{
    if (!index.data(IDRole).isValid())
        return {};
    std::vector<RowAction> out;
    if (index.data(IsLinuxRole).toBool())
        out.push_back(RowAction::openTerminal);
    out.insert(out.end(), {RowAction::edit, RowAction::probe, RowAction::remove});
    return out;
}

// Draws one directory row in the look of the design system; the hovered row
// gets its background and its action buttons.
class DirectoryRowDelegate : public QStyledItemDelegate {
public:
    // The animation is borrowed, not owned, and may be null, in which case the dot does not
    // ripple.
    DirectoryRowDelegate(const QVariantAnimation* pulse, QObject* parent)
        : QStyledItemDelegate(parent), pulse_(pulse)
    {
    }

    // Both fields are written by the page's event filter. A hoveredRow of -1 matches no row; the
    // pointer is in viewport coordinates, like the button rects it is tested against in paint.
    int hoveredRow = -1;
    QPointF pointer;

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {360, kRowHeight}; }

    RowGeometry geometry(const QRect& rect, const QModelIndex& index) const
    {
        // Buttons take part on the hovered row alone, so hovering also narrows the texts: in the
        // example of rowGeometry their right end moves from 271 to 137.
        const bool hovered = index.row() == hoveredRow;
        return rowGeometry(rect, index.data(StatusTextRole).toString(),
                           hovered ? actionsOf(index) : std::vector<RowAction>{});
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QWidget* view = option.widget;
        const RowGeometry g = geometry(option.rect, index);
        // The view hands the same painter to the next row, so pen, brush, font and hints are put
        // back at the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        if (index.row() == hoveredRow) {
            painter->setBrush(TW::insetFill().resolve(view));
            painter->drawRoundedRect(g.bounds, 12, 12);
        }
        painter->setBrush(TW::insetFill().resolve(view));
        painter->drawRoundedRect(g.well, 10, 10);
        SymbolImage::paint(*painter, g.well.adjusted(9, 9, -9, -9), index.data(SymbolRole).toString(),
                           TW::accent().resolve(view));

        const double textWidth = g.textRight - g.textLeft;
        // The latest figures of a monitored server, small and quiet, at the
        // trailing end of the title line.
        double titleWidth = textWidth;
        const QString figures = index.data(MetricsRole).toString();
        if (!figures.isEmpty()) {
            const QFont figureFont = TWFont::style(TextStyle::caption);
            const QFontMetricsF metrics(figureFont);
            // The figures take at most 60 percent of the text width, so the title keeps some room:
            // of 207 pixels they get up to 124.2, which leaves the title 72.8 after the gap of 10.
            // The added pixel makes up for the truncation in int(width), which could otherwise
            // elide a text that fits.
            const double width = std::min(metrics.horizontalAdvance(figures) + 1, textWidth * 0.6);
            const QRectF figureRect(g.textRight - width, g.bounds.top() + 9, width, 24);
            painter->setFont(figureFont);
            painter->setPen(TW::inkSecondary().resolve(view));
            painter->drawText(figureRect, Qt::AlignRight | Qt::AlignVCenter,
                              QFontMetrics(figureFont).elidedText(figures, Qt::ElideRight, int(width)));
            titleWidth = std::max(0.0, textWidth - width - 10);
        }
        const QFont titleFont = TWFont::style(TextStyle::headline);
        painter->setFont(titleFont);
        painter->setPen(TW::ink().resolve(view));
        const QRectF titleRect(g.textLeft, g.bounds.top() + 9, titleWidth, 24);
        painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(titleFont).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                             int(titleRect.width())));
        const QFont subtitleFont = TWFont::style(TextStyle::callout);
        painter->setFont(subtitleFont);
        painter->setPen(TW::inkSecondary().resolve(view));
        // The subtitle uses the full text width, since the figures occupy the title line alone.
        // Eliding in the middle keeps the kind at the start and the end of the address readable.
        const QRectF subtitleRect(g.textLeft, titleRect.bottom(), textWidth, 22);
        painter->drawText(subtitleRect, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(subtitleFont).elidedText(index.data(SubtitleRole).toString(), Qt::ElideMiddle,
                                                                int(subtitleRect.width())));

        if (!g.pill.isEmpty())
            paintPill(*painter, g.pill, index, view);
        // The list is empty except on the hovered row, so the pointer position lights up no button
        // elsewhere.
        for (const auto& [action, rect] : g.actions)
            paintAction(*painter, rect, action, rect.contains(pointer), view);
        painter->restore();
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        if (event->type() == QEvent::ToolTip) {
            // Buttons have a rect here on the hovered row alone. The rect passed to showText lets
            // the tooltip vanish once the pointer leaves the button; outside the buttons the base
            // class decides.
            for (const auto& [action, rect] : geometry(option.rect, index).actions) {
                if (rect.contains(event->pos())) {
                    QToolTip::showText(event->globalPos(), actionTitle(action), view, rect.toAlignedRect());
                    return true;
                }
            }
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

private:
    // The status pill: a tinted capsule, the live dot (rippling while the
    // server is checked) and the text in the tone.
    void paintPill(QPainter& painter, const QRectF& rect, const QModelIndex& index, const QWidget* view) const
    {
        // ServerModel hands the tone over as an int, and this cast is the counterpart.
        const auto tone = ServerDirectoryPage::ReachabilityTone(index.data(StatusToneRole).toInt());
        const QColor color = toneColor(tone).resolve(view);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(color, 0.1));
        painter.drawPath(capsulePath(rect));
        // The ripple needs the running animation as well as the tone: with reduced motion
        // updatePulse keeps the animation stopped, and a server being checked shows a still dot.
        const bool ripple = tone == ServerDirectoryPage::ReachabilityTone::checking && pulse_ &&
                            pulse_->state() == QAbstractAnimation::Running;
        // The ring stays inside the pill, as it does in the pill widget.
        painter.save();
        painter.setClipRect(rect);
        TWLiveDot::paintDot(painter, QPointF(rect.left() + 9 + 3.5, rect.center().y()), 7, color, ripple,
                            ripple ? pulse_->currentValue().toDouble() : 0.0);
        painter.restore();
        const QFont font = pillFont();
        const QFontMetricsF metrics(font);
        // The text is placed by its baseline, so the line is centred first and the ascent added. A
        // font 15 high with an ascent of 12 makes a pill 25 high, and the baseline lies (25 - 15)
        // / 2 + 12 = 17 below its top.
        const double baseline = rect.top() + (rect.height() - metrics.height()) / 2 + metrics.ascent();
        // The 31 is 9 + 7 + 6 + 9, the same insets rowGeometry adds around the text, so the two
        // places must change together.
        drawTextAt(painter, rect.left() + 9 + 7 + 6, baseline,
                   elided(font, index.data(StatusTextRole).toString(), rect.width() - 31), font, color);
    }

    static void paintAction(QPainter& painter, const QRectF& rect, RowAction action, bool pressedOrHovered,
                            const QWidget* view)
    {
        painter.setPen(Qt::NoPen);
        painter.setBrush(pressedOrHovered ? withOpacity(TW::accent().resolve(view), 0.16) : TW::card().resolve(view));
        painter.drawRoundedRect(rect, 8, 8);
        // Remove keeps the critical tint whether or not the pointer is on it; for the other
        // actions the tint follows the pointer.
        const QColor tint = action == RowAction::remove ? TW::critical().resolve(view)
                            : pressedOrHovered          ? TW::accent().resolve(view)
                                                        : TW::inkSecondary().resolve(view);
        SymbolImage::paint(painter, rect.adjusted(7, 7, -7, -7), actionSymbol(action), tint);
    }

    const QVariantAnimation* pulse_;
};

// A list that asks for the height of all its rows and scrolls when it gets
// less; it never grows beyond its rows.
class DirectoryListView : public QListView {
public:
    // minimumRows is how many rows the list still asks for when it is squeezed; a list with fewer
    // rows asks for just those.
    DirectoryListView(int minimumRows, QWidget* parent) : QListView(parent), minimumRows_(minimumRows)
    {
        // The rows share one height, so the view can measure one item and reuse the result.
        setUniformItemSizes(true);
        setSelectionMode(QAbstractItemView::NoSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setFocusPolicy(Qt::NoFocus);
        setFrameShape(QFrame::NoFrame);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Moves without a pressed button must reach the viewport, or the page could not follow the
        // hovered row.
        setMouseTracking(true);
        setContextMenuPolicy(Qt::CustomContextMenu);
        setMinimumWidth(360);
        // Maximum makes the size hint, which is the height of the rows, the upper limit. Without
        // it the layout could stretch the list past its last row.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
    }

    void setModel(QAbstractItemModel* model) override
    {
        QListView::setModel(model);
        // The size hints are computed from the row count, so the layout has to ask again whenever
        // that count changes. The model must not be null, because its signals are connected here.
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            connect(model, signal, this, [this] { updateGeometry(); });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { updateGeometry(); });
    }

    QSize sizeHint() const override { return {QListView::sizeHint().width(), heightFor(rows())}; }
    // With 5 rows and minimumRows 3 the size hint is 320 pixels high and the minimum 192; with 2
    // rows both are 128.
    QSize minimumSizeHint() const override { return {minimumWidth(), heightFor(std::min(rows(), minimumRows_))}; }

private:
    int rows() const { return model() ? model()->rowCount() : 0; }
    static int heightFor(int rows)
    {
        // The product is taken in 64 bits and capped at the largest size Qt allows a widget, so a
        // huge row count cannot overflow int.
        return int(std::min<qint64>(qint64(rows) * kRowHeight, QWIDGETSIZE_MAX));
    }

    int minimumRows_;
};

QLabel* emptyLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(TWFont::style(TextStyle::callout));
    label->setContentsMargins(16, 12, 16, 12);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

} // namespace

// The saved servers with their reachability; a server's runtime status is
// read when its row is drawn.
class ServerDirectoryPage::ServerModel : public KeyedListModel<ManagedServer, QUuid> {
public:
    ServerModel(const ServerDirectoryStore& directory, const LinuxMonitoringStore* monitoring, QObject* parent)
        : KeyedListModel(parent), directory_(directory), monitoring_(monitoring)
    {
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const ManagedServer& server = rowAt(index.row());
        const bool isLinux = server.kind == ServerKind::linux;
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return server.name;
        case SubtitleRole:
            return QString((isLinux ? QStringLiteral("Linux") : QStringLiteral("Proxmox VE")) +
                           QStringLiteral(" · ") + server.endpointSummary());
        case SymbolRole:
            return isLinux ? QStringLiteral("terminal") : QStringLiteral("server.rack");
        case StatusTextRole:
        case StatusToneRole: {
            // Looked up on each call rather than kept in the row, so a status change needs no new
            // row data, just a noteKeyChanged for its id. A server without an entry is passed on
            // as null, which reachability accepts.
            const auto& statuses = directory_.runtime().statuses();
            const auto it = statuses.constFind(server.id);
            const auto state = reachability(it != statuses.constEnd() ? &it.value() : nullptr);
            return role == StatusTextRole ? QVariant(state.text) : QVariant(int(state.tone));
        }
        case IsLinuxRole:
            return isLinux;
        case IDRole:
            return server.id;
        case MetricsRole:
            return metricsSummary(server, monitoring_);
        default:
            return {};
        }
    }

protected:
    // The id stands for the row when the page calls noteKeyChanged or rowOf, so a renamed server
    // is still found.
    QUuid keyOf(const ManagedServer& server) const override { return server.id; }

private:
    const ServerDirectoryStore& directory_;
    const LinuxMonitoringStore* monitoring_;
};

// Rows of the remote desktops. The model answers neither the status roles nor IDRole, so these
// rows are painted without a pill or buttons.
class ServerDirectoryPage::DesktopModel : public KeyedListModel<ManagedRDPConnection, QUuid> {
public:
    using KeyedListModel::KeyedListModel;

    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount())
            return {};
        const ManagedRDPConnection& desktop = rowAt(index.row());
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return desktop.displayName;
        case SubtitleRole: {
            const QString endpoint = desktop.host + u':' + QString::number(desktop.port);
            // Gives name@host:port, or host:port when no username is saved.
            const QString login = desktop.username.isEmpty() ? endpoint : desktop.username + u'@' + endpoint;
            return QString(QStringLiteral("RDP · ") + login);
        }
        case SymbolRole:
            return QStringLiteral("display");
        default:
            return {};
        }
    }

protected:
    QUuid keyOf(const ManagedRDPConnection& desktop) const override { return desktop.id; }
};

// Builds the short line of figures for a Linux server. The result is empty for other kinds,
// without a monitoring store or while the store has no metrics, and paint then gives the title the
// full width.
QString ServerDirectoryPage::metricsSummary(const ManagedServer& server, const LinuxMonitoringStore* monitoring)
{
    if (!monitoring || server.kind != ServerKind::linux)
        return {};
    const std::optional<LinuxMetrics> metrics = monitoring->metrics(server);
    if (!metrics)
        return {};
    const LinuxMetricSample sample = LinuxMetricSample::fromMetrics(*metrics, {});
    QStringList parts;
    // A share is a fraction of 1 and is rounded to a whole percent: 0.426 becomes 43%. A missing
    // share adds no part, so join leaves no stray separator; with CPU and memory alone there are
    // two figures and one dot between them.
    const auto add = [&parts](const char* key, const std::optional<double>& share) {
        if (share)
            parts.append(localized(key, {QStringLiteral("%1%").arg(std::lround(*share * 100))}));
    };
    add("CPU %@", sample.cpu);
    add(TW_TEXT("内存 %@"), sample.memory);
    add(TW_TEXT("磁盘 %@"), sample.disk);
    return parts.join(QStringLiteral(" · "));
}

ServerDirectoryPage::ServerDirectoryPage(ServerDirectoryStore& directory, const LinuxMonitoringStore* monitoring,
                                         QWidget* parent)
    : TWCanvas(parent), directory_(directory), monitoring_(monitoring)
{
    // The models have to exist before makeCard hands them to the views.
    serverModel_ = new ServerModel(directory_, monitoring_, this);
    desktopModel_ = new DesktopModel(this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 28, 32, 32);
    column->setSpacing(18);

    // Header: the page's title and its actions.
    auto* header = new QHBoxLayout();
    auto* title = new QLabel(localized("基础设施"), this);
    title->setFont(TWFont::style(TextStyle::largeTitle, QFont::Bold));
    header->addWidget(title);
    header->addStretch(1);
    refreshButton_ = new TWPillButton(
        localized("刷新状态"), {.role = TWPillRole::secondary, .symbol = QStringLiteral("arrow.clockwise")}, this);
    auto* addButton =
        new TWPillButton(localized("添加服务器"), {.role = TWPillRole::primary, .symbol = QStringLiteral("plus")}, this);
    header->addWidget(refreshButton_);
    header->addWidget(addButton);
    column->addLayout(header);

    // Sits above the cards and is hidden by updateBanner while there is no error.
    banner_ = new QLabel(this);
    banner_->setWordWrap(true);
    banner_->setContentsMargins(14, 10, 14, 10);
    column->addWidget(banner_);

    // One pass from 0 to 1 takes 1.8 seconds and repeats until stopped; updatePulse starts and
    // stops it.
    pulse_.setStartValue(0.0);
    pulse_.setEndValue(1.0);
    pulse_.setDuration(1800);
    pulse_.setLoopCount(-1);

    // One card per list: a section header over a list that shows every row
    // while there is room and scrolls when there is not.
    const auto makeCard = [this](const QString& heading, int minimumRows, TWSectionHeader*& sectionHeader,
                                 QListView*& list, QLabel*& empty, const QString& emptyText,
                                 QAbstractItemModel* model) {
        auto* card = new TWSurface(18, TW::card(), {.padding = 8}, this);
        auto* body = new QWidget(card);
        auto* layout = new QVBoxLayout(body);
        layout->setContentsMargins(10, 6, 10, 6);
        layout->setSpacing(0);
        sectionHeader = new TWSectionHeader(heading, {}, body);
        layout->addWidget(sectionHeader);
        auto* view = new DirectoryListView(minimumRows, body);
        // Both lists get this delegate type, which the static_cast in eventFilter relies on.
        view->setItemDelegate(new DirectoryRowDelegate(&pulse_, view));
        view->setModel(model);
        // Mouse events arrive at the viewport and not at the list itself, so the filter has to be
        // installed there.
        view->viewport()->installEventFilter(this);
        layout->addWidget(view);
        empty = emptyLabel(emptyText, body);
        layout->addWidget(empty);
        card->setContent(body);
        // Together with the list's own Maximum policy this ends the card below its last row.
        card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
        // The page paints the card's shadow: a row that changes then
        // repaints that row, not the whole card.
        card->setShadowsPaintedBelow(true);
        // paintEvent draws the shadows by walking this vector, so a card left out of it would have
        // none.
        cards_.push_back(card);
        list = view;
        return card;
    };
    // When squeezed, the server list still asks for up to 3 rows and the desktop list for up to 2.
    // The stretch factors 3 and 1 favour the servers when height is shared out.
    column->addWidget(makeCard(localized("服务器"), 3, serversHeader_, serverList_, serversEmpty_,
                               localized("尚未添加服务器。点击“添加服务器”连接第一台 Linux 主机。"), serverModel_),
                      3);
    column->addWidget(makeCard(localized("远程桌面"), 2, desktopsHeader_, desktopList_, desktopsEmpty_,
                               localized("尚未添加远程桌面。"), desktopModel_),
                      1);
    // Takes the height the cards leave over and so holds them at the top of the page.
    column->addStretch(0);

    connect(refreshButton_, &QAbstractButton::clicked, this, [this] { directory_.refresh(); });
    connect(addButton, &QAbstractButton::clicked, this, &ServerDirectoryPage::addServerRequested);
    // The models apply what changed once per turn; the page only follows the counts.
    connect(&directory_, &ServerDirectoryStore::serversChanged, this,
            [this] { serverModel_->setRows(directory_.servers()); });
    // A new status touches one row, found by its id, without handing the model the whole list
    // again.
    connect(&directory_.runtime(), &ServerRuntimeStore::statusChanged, this,
            [this](const QUuid& id) { serverModel_->noteKeyChanged(id); });
    connect(&directory_.runtime(), &ServerRuntimeStore::statusesChanged, this, &ServerDirectoryPage::updatePulse);
    // Monitoring is optional: without a store metricsSummary returns nothing, and there are no
    // signals to follow.
    if (monitoring_) {
        connect(monitoring_, &LinuxMonitoringStore::metricsChanged, this,
                [this](const QUuid& id) { serverModel_->noteKeyChanged(id); });
        // A pinned key that was read may show or hide figures of any row.
        connect(monitoring_, &LinuxMonitoringStore::hostKeysChanged, this, [this] {
            for (const ManagedServer& server : directory_.linuxServers())
                serverModel_->noteKeyChanged(server.id);
        });
    }
    connect(&directory_, &ServerDirectoryStore::rdpConnectionsChanged, this,
            [this] { desktopModel_->setRows(directory_.rdpConnections()); });
    // The sections follow the models' own signals, which arrive once rowCount has changed. The
    // store's signal comes earlier, while the model may still hold the old rows.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(serverModel_, signal, this, &ServerDirectoryPage::updateServerSection);
    connect(serverModel_, &QAbstractItemModel::modelReset, this, &ServerDirectoryPage::updateServerSection);
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(desktopModel_, signal, this, &ServerDirectoryPage::updateDesktopSection);
    connect(desktopModel_, &QAbstractItemModel::modelReset, this, &ServerDirectoryPage::updateDesktopSection);
    connect(&directory_, &ServerDirectoryStore::refreshingChanged, this, &ServerDirectoryPage::updateRefreshButton);
    connect(&directory_, &ServerDirectoryStore::lastErrorChanged, this, &ServerDirectoryPage::updateBanner);
    // Each frame of the ripple repaints only the pills of the visible rows
    // being checked.
    connect(&pulse_, &QVariantAnimation::valueChanged, serverList_->viewport(), [this] {
        QWidget* viewport = serverList_->viewport();
        if (!serverList_->isVisible())
            return;
        // indexAt gives the row at the top edge of the viewport. Where there is no row the index
        // is invalid and its row is -1, which max turns into 0.
        for (int row = std::max(0, serverList_->indexAt(QPoint(0, 0)).row()); row < serverModel_->rowCount(); ++row) {
            const QModelIndex index = serverModel_->index(row);
            const QRect rect = serverList_->visualRect(index);
            // Rows run downwards, so the first one below the viewport ends the loop. A frame
            // therefore costs as much as the visible rows, however long the list is.
            if (rect.top() >= viewport->height())
                break;
            // rowGeometry places the pill before the buttons, so its rect is the same without
            // them, even on the hovered row.
            if (index.data(StatusToneRole).toInt() == int(ReachabilityTone::checking))
                viewport->update(rowGeometry(rect, index.data(StatusTextRole).toString(), {}).pill.toAlignedRect());
        }
    });

    // Item views report this position in viewport coordinates, so indexAt takes it as it is and
    // mapToGlobal has to start from the viewport. A point that hits no row opens no menu.
    connect(serverList_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = serverList_->indexAt(at);
        if (index.isValid())
            showServerMenu(index.data(IDRole).toUuid(), serverList_->viewport()->mapToGlobal(at));
    });

    // The signals connected above report later changes, so the current state is loaded by hand.
    // The flush applies the rows now instead of later in the turn, which gives the two section
    // updates below the right counts.
    serverModel_->setRows(directory_.servers());
    desktopModel_->setRows(directory_.rdpConnections());
    serverModel_->flushPendingChanges();
    desktopModel_->flushPendingChanges();
    updateServerSection();
    updateDesktopSection();
    updateRefreshButton();
    updateBanner();
    updatePulse();
}

ServerDirectoryPage::Reachability ServerDirectoryPage::reachability(const ServerRuntimeStatus* status)
{
    // A running check takes precedence over the previous result, so this test comes first.
    if (status && status->transport == ServerTransportPhase::checking)
        return {localized("检测中"), ReachabilityTone::checking};
    // A server without an entry is judged by a default status, through the same steps as the
    // others.
    const ServerRuntimeStatus fallback;
    const ServerRuntimeStatus& current = status ? *status : fallback;
    const auto unreachable = current.isUnreachable(current.reachability.lastReachable);
    // Tests whether there is an answer, not what it says: the optional is empty while reachability
    // is not known, and otherwise holds true for unreachable. Dereferencing it is valid after this
    // check alone.
    if (!unreachable)
        return {localized("未检测"), ReachabilityTone::unknown};
    if (*unreachable)
        return {localized("不可达"), ReachabilityTone::critical};
    return {localized("可达"), ReachabilityTone::positive};
}

int ServerDirectoryPage::serverRowCount() const
{
    return serverModel_->rowCount();
}

int ServerDirectoryPage::desktopRowCount() const
{
    return desktopModel_->rowCount();
}

int ServerDirectoryPage::serverRow(const QUuid& serverID) const
{
    return serverModel_->rowOf(serverID);
}

// Gives the place a server row's button has when the row is hovered, in viewport coordinates,
// whichever row is hovered now. A row that does not exist, or an action the row does not offer,
// gives an empty rect, which contains no point.
QRect ServerDirectoryPage::actionRect(int row, RowAction action) const
{
    const QModelIndex index = serverModel_->index(row);
    if (!index.isValid())
        return {};
    const std::vector<RowAction> actions = actionsOf(index);
    for (const auto& [candidate, rect] :
         rowGeometry(serverList_->visualRect(index), index.data(StatusTextRole).toString(), actions).actions) {
        // toAlignedRect grows the rect to whole pixels: a button from y 17.5 to 45.5 becomes 17 to
        // 46, so the half pixels at its edges count as part of it.
        if (candidate == action)
            return rect.toAlignedRect();
    }
    return {};
}

void ServerDirectoryPage::updateServerSection()
{
    // The list and the empty text take turns: for a given count exactly one of them is set
    // visible. updateDesktopSection does the same for the other card.
    const int count = serverModel_->rowCount();
    serversHeader_->setCount(count);
    serverList_->setVisible(count > 0);
    serversEmpty_->setVisible(count == 0);
}

void ServerDirectoryPage::updateDesktopSection()
{
    const int count = desktopModel_->rowCount();
    desktopsHeader_->setCount(count);
    desktopList_->setVisible(count > 0);
    desktopsEmpty_->setVisible(count == 0);
}

void ServerDirectoryPage::updatePulse()
{
    bool checking = false;
    const auto& statuses = directory_.runtime().statuses();
    // One server being checked is enough to keep the animation going, so the loop stops at the
    // first.
    for (auto it = statuses.cbegin(); it != statuses.cend() && !checking; ++it)
        checking = it->transport == ServerTransportPhase::checking;
    // The setting is read here, so a change to it takes effect at the next call. With no check
    // running the animation is stopped, and an idle page is not repainted frame by frame.
    const bool run = checking && !DesktopAppearance::reduceMotionEnabled();
    if (run && pulse_.state() != QAbstractAnimation::Running)
        pulse_.start();
    else if (!run && pulse_.state() == QAbstractAnimation::Running)
        pulse_.stop();
}

void ServerDirectoryPage::paintEvent(QPaintEvent* event)
{
    // The canvas comes first and the shadows go on top of it. The cards are child widgets, painted
    // after the page, so they cover the inner part of their shadows.
    TWCanvas::paintEvent(event);
    QPainter painter(this);
    painter.setClipRegion(event->region());
    for (const TWSurface* card : cards_) {
        if (card->isVisible())
            card->paintShadows(painter, QRectF(card->geometry()));
    }
}

// Watches the viewports of both lists for hover and clicks. Returning true keeps an event from the
// list, which happens for clicks on a button and for double clicks on a server row.
bool ServerDirectoryPage::eventFilter(QObject* watched, QEvent* event)
{
    QListView* list = watched == serverList_->viewport()   ? serverList_
                      : watched == desktopList_->viewport() ? desktopList_
                                                            : nullptr;
    if (!list)
        return TWCanvas::eventFilter(watched, event);
    auto* delegate = static_cast<DirectoryRowDelegate*>(list->itemDelegate());
    const auto repaintRow = [list](int row) {
        // Row -1 stands for no row under the pointer and has nothing to repaint.
        if (row >= 0)
            list->viewport()->update(list->visualRect(list->model()->index(row, 0)));
    };
    switch (event->type()) {
    case QEvent::MouseMove:
    case QEvent::Enter: {
        // Enter is not read as a mouse event here, so its position is taken from the cursor.
        const QPointF at = event->type() == QEvent::MouseMove ? static_cast<QMouseEvent*>(event)->position()
                                                              : list->viewport()->mapFromGlobal(QCursor::pos());
        const int row = list->indexAt(at.toPoint()).row();
        // update merely schedules the painting, so the old row is drawn after hoveredRow has moved
        // on, and it loses its background and buttons.
        if (row != delegate->hoveredRow)
            repaintRow(delegate->hoveredRow);
        delegate->hoveredRow = row;
        delegate->pointer = at;
        // Repainted even when the row is the same, because the pointer may have moved onto or off
        // a button.
        repaintRow(row);
        break;
    }
    case QEvent::Leave:
        // The request goes out while hoveredRow still names the row; the painting follows after
        // the reset and shows the row at rest.
        repaintRow(delegate->hoveredRow);
        delegate->hoveredRow = -1;
        delegate->pointer = {};
        break;
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Desktop rows have no buttons and no editor to open from here, so their clicks go on
        // unhandled.
        if (list != serverList_ || mouse->button() != Qt::LeftButton)
            break;
        const QModelIndex index = list->indexAt(mouse->position().toPoint());
        if (!index.isValid())
            break;
        const QUuid id = index.data(IDRole).toUuid();
        // actionsOf and actionRect do not depend on the hover state, so a click on a button counts
        // even if no move was seen before it.
        for (const RowAction action : actionsOf(index)) {
            if (actionRect(index.row(), action).contains(mouse->position().toPoint())) {
                // The action fires on release. A double click on a button is swallowed, so it does
                // not open the editor on top of the action.
                if (event->type() == QEvent::MouseButtonRelease)
                    triggerAction(id, action);
                return true;
            }
        }
        // Reached when the click missed the buttons: a double click on the rest of the row opens
        // the editor, a plain release goes on to the list.
        if (event->type() == QEvent::MouseButtonDblClick) {
            Q_EMIT editServerRequested(id);
            return true;
        }
        break;
    }
    default:
        break;
    }
    return TWCanvas::eventFilter(watched, event);
}

// Row buttons and the context menu both end here. The terminal and the editor are requested by
// signal, while probing and removal go through the directory.
void ServerDirectoryPage::triggerAction(const QUuid& serverID, RowAction action)
{
    switch (action) {
    case RowAction::openTerminal:
        Q_EMIT openTerminalRequested(serverID);
        break;
    case RowAction::edit:
        Q_EMIT editServerRequested(serverID);
        break;
    case RowAction::probe:
        // The id is looked up again, because the server may have been removed since the menu
        // opened; then no probe starts.
        if (const auto saved = directory_.server(serverID))
            directory_.probeReachability(*saved);
        break;
    case RowAction::remove:
        confirmRemoval(serverID);
        break;
    }
}

void ServerDirectoryPage::showServerMenu(const QUuid& serverID, const QPoint& globalPosition)
{
    const auto server = directory_.server(serverID);
    if (!server)
        return;
    QMenu menu(this);
    // Offers what actionsOf offers for the same server, in the same order, so the Linux condition
    // on openTerminal has to match in both places.
    for (const RowAction action : {RowAction::openTerminal, RowAction::edit, RowAction::probe, RowAction::remove}) {
        if (action == RowAction::openTerminal && server->kind != ServerKind::linux)
            continue;
        if (action == RowAction::remove)
            menu.addSeparator();
        // The lambda holds the id and not the server, because exec runs an event loop in which the
        // directory can change.
        menu.addAction(actionTitle(action), this, [this, serverID, action] { triggerAction(serverID, action); });
    }
    menu.exec(globalPosition);
}

void ServerDirectoryPage::updateRefreshButton()
{
    // Disabled while a refresh runs, so a click cannot ask for another. refreshingChanged calls
    // this at both ends of the refresh.
    refreshButton_->setEnabled(!directory_.isRefreshing());
    refreshButton_->setText(directory_.isRefreshing() ? localized("正在检测…") : localized("刷新状态"));
}

void ServerDirectoryPage::updateBanner()
{
    const auto& error = directory_.lastError();
    banner_->setVisible(error.has_value());
    // Without an error the label is hidden, and its old text and style can stay.
    if (error) {
        banner_->setText(*error);
        // A style sheet holds fixed colours, so they are resolved for the current scheme here.
        // HexArgb writes the alpha too; the default name format would drop it and make the tint
        // opaque.
        const QColor tone = TW::warning().resolve(scheme());
        banner_->setStyleSheet(QStringLiteral("QLabel { border-radius: 10px; background: %1; color: %2; }")
                                 .arg(withOpacity(tone, 0.16).name(QColor::HexArgb),
                                      TW::ink().resolve(scheme()).name(QColor::HexArgb)));
    }
}

void ServerDirectoryPage::confirmRemoval(const QUuid& serverID)
{
    const auto server = directory_.server(serverID);
    if (!server)
        return;
    QMessageBox box(QMessageBox::Warning, localized("删除服务器"),
                    localized("删除“%@”？其保存的密码、令牌和 SSH 凭据也会从密钥环中删除。", {server->name}),
                    QMessageBox::Cancel, this);
    auto* remove = box.addButton(localized("删除"), QMessageBox::DestructiveRole);
    // The Return key presses Cancel, so a deletion takes a deliberate choice.
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    // Escape and closing the box count as Cancel, so the comparison with the added button is
    // enough. The id is passed on because the directory can change while the box is open.
    if (box.clickedButton() == remove)
        directory_.removeServer(serverID);
}

} // namespace tw
