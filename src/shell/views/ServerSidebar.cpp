/*
 * Shows the navigation, clusters and servers as one flat list and turns clicks, keys and menus
 * into navigation calls, signals or directory actions. Signals from the directory, the navigation
 * and the runtime store just leave marks; applyChanges then rebuilds blocks, applies expansion and
 * selection, and repaints rows with a new status, in that order. A click doesn't touch the rows
 * itself: it changes the navigation, whose signal comes back as a mark. The delegate paints the
 * model's lines, and hit tests reuse the geometry it paints with.
 */
#include "shell/views/ServerSidebar.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/Painting.h"
#include "foundation/AppLanguage.h"
#include "foundation/KeyedListModel.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "shell/NavigationCoordinator.h"
#include "runtime/ServerRuntimeStore.h"
#include "shell/views/ServerGroupRow.h"
#include "shell/views/SidebarRows.h"

#include <QAbstractButton>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <utility>

namespace tw {

namespace {

using Line = SidebarLine;
using Kind = SidebarLine::Kind;

// The call to add the first server: a tinted block that is one button.
class FirstServerButton : public QAbstractButton {
public:
    explicit FirstServerButton(QWidget* parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(localized("添加第一台服务器"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        // Same sum as heightForWidth, taken at the present width: padding of 10, the title, a gap
        // of 6, the wrapped caption and padding of 10. paintEvent places its parts by the same
        // numbers, so a change to one of them has to be made in all three places.
        const double height = 10 + QFontMetricsF(titleFont()).height() + 6 + captionHeight(width()) + 10;
        return {200, int(std::ceil(height))};
    }
    // The caption wraps, so a narrower sidebar needs a taller button; the layout asks
    // heightForWidth because of this.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override
    {
        return int(std::ceil(10 + QFontMetricsF(titleFont()).height() + 6 + captionHeight(w) + 10));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(TW::accent().resolve(this), isDown() ? 0.12 : 0.07));
        painter.drawPath(roundedRectPath(QRectF(rect()), 9));
        const QRectF content = QRectF(rect()).adjusted(10, 10, -10, -10);
        const QFont title = titleFont();
        const QFontMetricsF titleMetrics(title);
        const QColor accent = TW::accent().resolve(this);
        const QRectF icon(content.left(), content.top() + (titleMetrics.height() - 13) / 2, 13, 13);
        SymbolImage::paint(painter, icon, QStringLiteral("plus.circle.fill"), accent);
        // The 19 taken off the title's width is the icon's 13 plus the gap of 6 after it.
        drawTextAt(painter, icon.right() + 6, content.top() + titleMetrics.ascent(),
                   elided(title, localized("添加第一台服务器"), content.width() - 19), title, accent);
        painter.setFont(captionFont());
        painter.setPen(TW::systemSecondary().resolve(this));
        painter.drawText(QRectF(content.left(), content.top() + titleMetrics.height() + 6, content.width(),
                                content.bottom() - content.top() - titleMetrics.height() - 6),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, caption());
    }

private:
    static QFont titleFont() { return TWFont::system(13, QFont::DemiBold); }
    static QFont captionFont() { return TWFont::system(11); }
    static QString caption() { return localized("支持 Linux（SSH）与 Proxmox VE 集群。"); }
    static double captionHeight(int width)
    {
        // Measures the caption in the width left between the paddings: a 220 wide button wraps it
        // at 200. The floor of 40 keeps the measure meaningful before the button has a real width,
        // and the 1000 is just room to grow downwards.
        return QFontMetricsF(captionFont())
            .boundingRect(QRectF(0, 0, std::max(40, width - 20), 1000), Qt::TextWordWrap, caption())
            .height();
    }
};

QIcon menuIcon(const QString& name, const QWidget* widget)
{
    // The colour and the pixel ratio are fixed when the icon is made, so an icon fits the theme
    // and screen of that moment. The group menu is built anew for each opening and picks up later
    // changes that way.
    return QIcon(SymbolImage::pixmap(name, 16, TW::inkSecondary().resolve(widget), widget->devicePixelRatioF()));
}

// The sidebar's list. Rows that arrive, leave or move (a group that opens
// when one of its servers is selected) make a list view lay its rows out a
// turn later and repaint its whole viewport, though only the rows from the
// first change down moved, and none of them when the change lies below the
// view. This view repaints those rows and the rows whose data changed
// meanwhile (which a list view leaves to that full repaint), and the whole
// viewport only when its size or scroll position changed as well.
class SidebarListView : public QListView {
public:
    using QListView::QListView;

    void setModel(QAbstractItemModel* model) override
    {
        // The base class connects to the model first; the marks of an earlier model are dropped,
        // as its row numbers mean nothing in the new one.
        QListView::setModel(model);
        movedFrom_.reset();
        changed_.clear();
        if (!model)
            return;
        connect(model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int first, int) { noteMoved(first); });
        connect(model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex&, int first, int) { noteMoved(first); });
        // A move disturbs the rows between its two ends, so the upper end counts: moving row 5 to
        // 2 and moving row 2 to 6 both note row 2.
        connect(model, &QAbstractItemModel::rowsMoved, this,
                [this](const QModelIndex&, int from, int, const QModelIndex&, int to) {
                    noteMoved(std::min(from, to));
                });
        connect(model, &QAbstractItemModel::modelReset, this, [this] { noteMoved(0); });
        connect(model, &QAbstractItemModel::layoutChanged, this, [this] { noteMoved(0); });
        connect(model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                    // With no move pending the ordinary handling of a data change already repaints
                    // the row, and there is nothing to remember.
                    if (!movedFrom_)
                        return;
                    // Past 64 remembered rows a full repaint is cheaper to track: with 60 held, a
                    // change of 5 more makes 65 and notes row 0, which doItemsLayout treats as a
                    // repaint of the whole viewport.
                    if (changed_.size() + (bottomRight.row() - topLeft.row() + 1) > maxChanged) {
                        noteMoved(0);
                        return;
                    }
                    // Persistent indexes follow their rows if further rows are inserted or removed
                    // before the layout runs; plain row numbers would point at other lines by
                    // then.
                    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
                        changed_.append(QPersistentModelIndex(this->model()->index(row, 0)));
                });
    }

    void doItemsLayout() override
    {
        // A layout that no row change asked for, such as one after a resize, and a layout of a
        // hidden list take the ordinary path. The marks are dropped too, since that path repaints
        // in full.
        if (!movedFrom_ || !isVisible()) {
            movedFrom_.reset();
            changed_.clear();
            QListView::doItemsLayout();
            return;
        }
        // Both marks are taken out before the layout runs, so a change noted during it is kept for
        // the next one.
        const int first = *std::exchange(movedFrom_, std::nullopt);
        const QList<QPersistentModelIndex> changed = std::exchange(changed_, {});
        QWidget* area = viewport();
        const QSize size = area->size();
        const int vertical = verticalOffset();
        const int horizontal = horizontalOffset();
        const bool wasDisabled = area->testAttribute(Qt::WA_UpdatesDisabled);
        // While this attribute is set, the base layout's request to repaint the viewport is
        // ignored. It is set directly because setUpdatesEnabled(true) would itself schedule the
        // full repaint that is being avoided. The former value is put back, so a caller who had
        // updates disabled keeps them so.
        area->setAttribute(Qt::WA_UpdatesDisabled, true);
        QListView::doItemsLayout();
        area->setAttribute(Qt::WA_UpdatesDisabled, wasDisabled);
        // If the viewport was resized, for instance by a scroll bar coming or going, or the scroll
        // position shifted, rows above the first change moved on screen as well. An empty model is
        // caught here too, because the step below needs the height of row 0.
        if (area->size() != size || verticalOffset() != vertical || horizontalOffset() != horizontal || first == 0 ||
            !model() || model()->rowCount() == 0) {
            area->update();
            return;
        }
        // The rows from the first change down, as they stood and as they
        // stand now.
        const int top = std::max(0, first * sizeHintForRow(0) - vertical);
        // With rows 40 high, a first change at row 10 and a scroll offset of 150, the repaint
        // starts at 400 - 150 = 250 and runs to the bottom edge, which also clears space left by
        // removed rows. A change above the view is clamped to 0; one below the view repaints
        // nothing.
        if (top < area->height())
            area->update(QRect(0, top, area->width(), area->height() - top));
        // A row removed since its change has an invalid index and needs no repaint.
        for (const QPersistentModelIndex& index : changed)
            if (index.isValid())
                update(QModelIndex(index));
    }

protected:
    // Rows keep one height whatever they show, so a row whose data changed
    // (the selection moving, a status dot) moves nothing: a list view would
    // still lay every row out again a turn later and repaint its whole
    // viewport; this one repaints the changed rows only.
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override
    {
        // Calls the grandparent on purpose, stepping over QListView's own version. This holds as
        // long as the delegate's sizeHint is the same for each line; a row that could grow with
        // its data would need the layout back.
        QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    }

private:
    static constexpr qsizetype maxChanged = 64;

    // Keeps the topmost row: notes of 7, 3 and 5 leave 3, and everything from there down is
    // repainted.
    void noteMoved(int row) { movedFrom_ = movedFrom_ ? std::min(*movedFrom_, row) : row; }

    // The first row that moved since the last layout, and the rows whose
    // data changed meanwhile.
    std::optional<int> movedFrom_;
    QList<QPersistentModelIndex> changed_;
};

} // namespace

// Paints each line by its kind and answers tooltips. It reads the line from the sidebar's model by
// row number and doesn't use item data roles.
class ServerSidebar::LineDelegate : public QStyledItemDelegate {
public:
    LineDelegate(ServerSidebar& sidebar, QObject* parent) : QStyledItemDelegate(parent), sidebar_(sidebar) {}

    // Set by setHoveredRow; -1 means the pointer is over no row. The pointer position is in
    // viewport coordinates, like the rectangles handed to paint, so the two can be compared
    // directly.
    int hoveredRow = -1;
    QPoint pointer;

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // The constant height is relied on elsewhere: the list view computes repaint areas from
        // the height of row 0, and applyLines multiplies lineHeight by the row count.
        return {200, ServerSidebar::lineHeight};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const Line& line = sidebar_.model_->rowAt(index.row());
        const QWidget* view = option.widget;
        const QRectF rect(option.rect);
        const bool hovered = index.row() == hoveredRow;
        painter->save();
        switch (line.kind) {
        case Kind::workspaceLabel:
            SidebarRows::paintEyebrow(*painter, rect.adjusted(12, 6, -12, 0), line.title, view);
            break;
        case Kind::sectionHeader: {
            const bool addHovered =
                hovered && SidebarRows::sectionHeaderGeometry(rect, line.title, line.count, true)
                               .addButton.contains(pointer);
            SidebarRows::paintSectionHeader(*painter, rect, line.title, line.count, true, addHovered, view);
            break;
        }
        case Kind::navigation:
            SidebarRows::paintNavigationRow(*painter, rect, line.row, line.isSelected, view);
            break;
        case Kind::destination:
            SidebarRows::paintDestinationRow(*painter, rect, line.row, line.isSelected, line.indentation, view);
            break;
        case Kind::action:
            SidebarRows::paintActionRow(*painter, rect, line.row, line.indentation, view);
            break;
        case Kind::informational:
            SidebarRows::paintInformationalRow(*painter, rect, line.row, view);
            break;
        case Kind::group: {
            ServerGroupRowState state;
            state.presentation = line.row;
            state.serverName = line.serverName;
            state.subtitle = line.subtitle;
            // The status is read at paint time and isn't stored in the line, so a new status needs
            // a repaint of the group's row but no rebuild of its block.
            state.runtimeStatus = sidebar_.directory_.runtime().status(line.group->serverID);
            state.lastReachable = state.runtimeStatus.reachability.lastReachable;
            state.isSelected = line.isSelected;
            state.isExpanded = line.isExpanded;
            state.hovering = hovered;
            ServerGroupRow::paint(*painter, rect, state, view);
            break;
        }
        }
        // The keyboard's current row, while the list has the focus.
        if ((option.state & QStyle::State_HasFocus) && line.kind != Kind::workspaceLabel)
            SidebarRows::paintFocusRing(*painter, rect, view);
        painter->restore();
    }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        if (event->type() == QEvent::ToolTip && index.isValid()) {
            const Line& line = sidebar_.model_->rowAt(index.row());
            const QRectF rect(option.rect);
            if (line.kind == Kind::sectionHeader) {
                const QRectF add = SidebarRows::sectionHeaderGeometry(rect, line.title, line.count, true).addButton;
                if (add.contains(event->pos())) {
                    QToolTip::showText(event->globalPos(), SidebarRows::addServerText(), view, add.toAlignedRect());
                    return true;
                }
            } else if (line.kind == Kind::group) {
                const QRectF chevron = ServerGroupRow::geometry(rect, line.subtitle.has_value()).chevron;
                if (chevron.contains(event->pos())) {
                    QToolTip::showText(event->globalPos(), ServerGroupRow::expansionTooltip(line.isExpanded), view,
                                       chevron.toAlignedRect());
                    return true;
                }
            }
            // Away from the two small buttons an open tooltip is closed, and the event counts as
            // handled so that the default tooltip handling stays out.
            QToolTip::hideText();
            return true;
        }
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }

private:
    ServerSidebar& sidebar_;
};

ServerSidebar::ServerSidebar(NavigationCoordinator& navigation, ServerDirectoryStore& directory, QWidget* parent)
    : QWidget(parent), navigation_(navigation), directory_(directory)
{
    // Changes are gathered here and handed to applyChanges together. It has to exist before any of
    // the connections below can call request.
    changes_ = std::make_unique<TurnCoalescer>(this, [this] { applyChanges(); });
    model_ = new SidebarLineModel(this);
    delegate_ = new LineDelegate(*this, this);

    list_ = new SidebarListView(this);
    // The list may take one row's size for all of them, which the delegate's fixed sizeHint
    // allows.
    list_->setUniformItemSizes(true);
    // The view's own selection is off because the selected line follows from the navigation's
    // destination. The current index remains and serves the keyboard.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, move events would arrive just while a button is held, and hovering would
    // show nothing.
    list_->setMouseTracking(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setAutoFillBackground(false);
    list_->viewport()->setAutoFillBackground(false);
    list_->setModel(model_);
    list_->setItemDelegate(delegate_);
    // Mouse events reach the viewport while key events reach the list itself, so eventFilter has
    // to watch both.
    list_->viewport()->installEventFilter(this);
    list_->installEventFilter(this);
    list_->setAccessibleName(QStringLiteral("Tarnwick"));
    connect(list_, &QWidget::customContextMenuRequested, this, &ServerSidebar::showContextMenu);

    // The call to action while no server is saved: its own header and block.
    firstServerCall_ = new QWidget(this);
    auto* callLayout = new QVBoxLayout(firstServerCall_);
    callLayout->setContentsMargins(12, 8, 10, 8);
    callLayout->setSpacing(6);
    auto* callHeader = new QLabel(localized("服务器"), firstServerCall_);
    callHeader->setFont(TWFont::system(11, QFont::DemiBold));
    callHeader->setForegroundRole(QPalette::PlaceholderText);
    auto* callButton = new FirstServerButton(firstServerCall_);
    connect(callButton, &QAbstractButton::clicked, this, &ServerSidebar::addServerRequested);
    callLayout->addWidget(callHeader);
    callLayout->addWidget(callButton);
    filler_ = new QWidget(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(list_, 1);
    layout->addWidget(firstServerCall_);
    // The filler shares the stretch with the list. It is visible while no server is saved and
    // takes the space below the call to action, which would otherwise drift away from the rows.
    layout->addWidget(filler_, 1);

    connect(&directory_, &ServerDirectoryStore::serversChanged, this, &ServerSidebar::serversChanged);
    connect(&navigation_, &NavigationCoordinator::routeChanged, this, &ServerSidebar::stateChanged);
    connect(&navigation_, &NavigationCoordinator::expandedLinuxServersChanged, this, &ServerSidebar::stateChanged);
    connect(&navigation_, &NavigationCoordinator::expandedPVEClustersChanged, this, &ServerSidebar::stateChanged);
    ServerRuntimeStore& runtime = directory_.runtime();
    // The ids are collected until the next applyChanges, which turns them into block keys; several
    // changes in a row end in one pass.
    connect(&runtime, &ServerRuntimeStore::statusChanged, this, [this](const QUuid& id) {
        statusChanged_.append(id);
        changes_->request();
    });

    // Fills the model before the constructor returns, so the first paint and early row lookups
    // find complete lines.
    serversChanged();
    flushPendingChanges();
}

ServerSidebar::~ServerSidebar() = default;

// The card becomes a child of a frame made here and belongs to the sidebar from then on. Setting
// another card, or null, deletes the frame and the old card with it, so a caller must not use a
// replaced card again.
void ServerSidebar::setAccountCard(QWidget* card)
{
    // The cast relies on the constructor having installed a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    if (accountCard_) {
        QWidget* frame = accountCard_->parentWidget();
        layout->removeWidget(frame);
        delete frame;
        accountCard_ = nullptr;
    }
    if (!card)
        return;
    auto* frame = new QWidget(this);
    frame->setObjectName(QStringLiteral("sidebarAccountCardFrame"));
    auto* inset = new QVBoxLayout(frame);
    inset->setContentsMargins(10, 6, 10, 10);
    inset->setSpacing(0);
    card->setParent(frame);
    inset->addWidget(card);
    layout->addWidget(frame);
    accountCard_ = card;
    frame->show();
}

// The argument is the full set of snapshots, not an addition: a cluster missing from it loses its
// snapshot.
void ServerSidebar::setSnapshots(QHash<QUuid, PVEClusterSnapshot> snapshots)
{
    if (snapshots == snapshots_)
        return;
    // Only the clusters whose snapshot changed build their blocks again.
    const auto differs = [](const QHash<QUuid, PVEClusterSnapshot>& a, const QHash<QUuid, PVEClusterSnapshot>& b,
                            const QUuid& id) {
        const auto inA = a.constFind(id);
        const auto inB = b.constFind(id);
        if ((inA == a.cend()) != (inB == b.cend()))
            return true;
        return inA != a.cend() && !(*inA == *inB);
    };
    // The first loop finds new and altered snapshots, the second those that went away. From {A, B}
    // to {changed B, C} the first marks B and C, the second A. Marks from several calls add up
    // until rebuildBlocks clears them.
    for (auto it = snapshots.cbegin(); it != snapshots.cend(); ++it)
        if (differs(snapshots, snapshots_, it.key()))
            changedSnapshots_.insert(it.key());
    for (auto it = snapshots_.cbegin(); it != snapshots_.cend(); ++it)
        if (!snapshots.contains(it.key()))
            changedSnapshots_.insert(it.key());
    // Has to follow both loops, which compare against the old set.
    snapshots_ = std::move(snapshots);
    serversChanged();
}

QString ServerSidebar::groupKey(const QUuid& serverID)
{
    return QStringLiteral("group:") + uuidText(serverID);
}

namespace {

// A destination's key with the text of its server's id already made (a
// rebuild makes thousands of keys for a few hundred servers).
QString destinationKeyWithID(const SidebarDestination& destination, const QString& idText)
{
    // Kind, server id and instance are separated by colons, and the empty parts keep their colons:
    // kind 3 with neither id nor instance gives "destination:3::". Lines for the same kind on
    // different servers thus stay distinct.
    return QStringLiteral("destination:") + QString::number(int(destination.kind())) + QLatin1Char(':') + idText +
           QLatin1Char(':') + destination.instanceID();
}

} // namespace

QString ServerSidebar::destinationKey(const SidebarDestination& destination)
{
    return destinationKeyWithID(destination, destination.id().isNull() ? QString() : uuidText(destination.id()));
}

QString ServerSidebar::actionKey(const SidebarAction& action)
{
    // Holds the server's id alone, so it identifies a line as long as a server has a single action
    // row.
    return QStringLiteral("action:") + uuidText(action.serverID);
}

// Looks at the rows already applied and, unlike lines(), doesn't apply pending changes first. Call
// flushPendingChanges before it when a change was just made.
int ServerSidebar::rowOf(const QString& key) const
{
    return model_->rowOf(key);
}

void ServerSidebar::flushPendingChanges()
{
    changes_->flushNow();
}

bool ServerSidebar::showsFirstServerCall() const
{
    // isHidden reflects what applyLines set, even while the sidebar itself isn't on screen;
    // isVisible would be false then.
    return !firstServerCall_->isHidden();
}

namespace {

using Slot = SidebarLineModel::Slot;
using LineBlock = SidebarLineModel::Block;

// The tags of the blocks' keys: the fixed lines count up from 0, a section
// header is headerTag plus its section, a server's group is groupTag with
// the server's id.
constexpr int headerTag = 100;
// The ranges must not meet. Fixed lines and headers both have a null id, so their tags alone tell
// them apart: fixed lines have to stay below 100, and 100 plus a section below 1000.
constexpr int groupTag = 1000;

// The line of one child of a group: a module row, an action, a guest or an
// informational line. `groupIDText` is the group's id as text, made once for
// all its lines.
std::optional<Line> childLine(const SidebarPresentation::Item& item, const QUuid& groupID, const QString& groupIDText)
{
    Line line;
    line.row = item.row();
    line.indentation = SidebarRows::childIndentation;
    switch (item.kind()) {
    case SidebarPresentation::Item::Kind::destination:
        line.kind = Kind::destination;
        line.destination = item.destination();
        // The ready-made id text is used when the child points at its own group's server; a child
        // with another id gets its text made here.
        line.key = line.destination->id() == groupID ? destinationKeyWithID(*line.destination, groupIDText)
                                                     : ServerSidebar::destinationKey(*line.destination);
        return line;
    case SidebarPresentation::Item::Kind::action:
        line.kind = Kind::action;
        line.action = item.action();
        line.key = ServerSidebar::actionKey(item.action());
        return line;
    case SidebarPresentation::Item::Kind::informational:
        line.kind = Kind::informational;
        line.key = QStringLiteral("informational:") + uuidText(item.informationalID().pveSnapshot);
        return line;
    case SidebarPresentation::Item::Kind::group:
        // A group inside a group shows nothing.
        break;
    }
    return std::nullopt;
}

// Builds a group's line and all its children, whether the group is open or not. Expansion and
// selection are left out, which lets one block be shared unchanged across many updates; they are
// added to the slot in applyLines.
std::shared_ptr<const LineBlock> groupBlock(const SidebarPresentation::Group& group)
{
    auto block = std::make_shared<LineBlock>();
    Line& line = block->line;
    line.kind = Kind::group;
    line.key = ServerSidebar::groupKey(group.id.serverID);
    line.row = group.presentation;
    line.destination = group.destination;
    line.group = group.id;
    line.serverName = group.server.name;
    // A Linux server's second line is its address; a cluster's row has none.
    if (group.id.kind == SidebarPresentation::GroupID::Kind::linuxServer)
        line.subtitle = group.presentation.subtitle ? group.presentation.subtitle
                                                    : std::optional(group.server.endpointSummary());
    block->children.reserve(group.children.size());
    const QString idText = uuidText(group.id.serverID);
    for (const SidebarPresentation::Item& child : group.children)
        if (auto childRow = childLine(child, group.id.serverID, idText))
            block->children.append(std::move(*childRow));
    return block;
}

// Which line of the block the destination selects: 0 its own line, 1 + i
// its child i, -1 none. An action's row is never selected.
int selectedLine(const LineBlock& block, const SidebarDestination& selected)
{
    const auto selects = [&selected](const Line& line) {
        return line.destination && *line.destination == selected && line.kind != Kind::action;
    };
    // The group's line is tested before its children, so if a child leads to the same destination
    // the group's row is the one highlighted. A match on the third child would return 3.
    if (selects(block.line))
        return 0;
    for (qsizetype i = 0; i < block.children.size(); ++i)
        if (selects(block.children[i]))
            return int(i + 1);
    return -1;
}

} // namespace

void ServerSidebar::serversChanged()
{
    // Just marks the blocks; the work waits for applyChanges. A change of route or expansion goes
    // through stateChanged instead and leaves the blocks as they are.
    blocksStale_ = true;
    changes_->request();
}

void ServerSidebar::stateChanged()
{
    stateStale_ = true;
    changes_->request();
}

void ServerSidebar::applyChanges()
{
    // Each mark is cleared before its work starts, so a change that arrives during the work sets
    // it again and isn't lost. New blocks always need their expansion and selection applied, hence
    // the second mark.
    if (std::exchange(blocksStale_, false)) {
        rebuildBlocks();
        stateStale_ = true;
    }
    if (std::exchange(stateStale_, false))
        applyLines();
    // Comes last so that the keys are looked up among the rows just applied, including groups that
    // arrived in the same pass.
    if (!statusChanged_.isEmpty()) {
        QList<SidebarLineModel::Key> keys;
        keys.reserve(statusChanged_.size());
        for (const QUuid& id : std::as_const(statusChanged_))
            keys.append(SidebarLineModel::Key{groupTag, id});
        statusChanged_.clear();
        model_->noteBlocksChanged(keys);
    }
}

// Returns the server's block, from the cache where nothing it shows has changed. Null means that
// this id was already handled in the current pass and the caller must skip it.
std::shared_ptr<const SidebarLineModel::Block> ServerSidebar::serverBlock(const ManagedServer& server,
                                                                          const QString& language)
{
    const bool cluster = server.kind == ServerKind::pve;
    auto found = builtBlocks_.find(server.id);
    // In pass 7 the first record with an id leaves its entry stamped 7; a second record with that
    // id finds the 7 and gets null. A stamp of 6 or less means an entry from an earlier pass,
    // which may be reused.
    if (found != builtBlocks_.end()) {
        // A second record with the same id shows once.
        if (found->generation == generation_)
            return nullptr;
        // The record, the language and, for a cluster, the snapshot are what a block is built
        // from. Anything else that starts to influence its lines has to be compared here too, or
        // the sidebar would keep showing the old block.
        if (found->server == server && found->language == language &&
            !(cluster && changedSnapshots_.contains(server.id))) {
            found->generation = generation_;
            return found->block;
        }
    }
    // The snapshot pointer leads into snapshots_ and is null for a cluster that has none yet.
    const SidebarPresentation::Group group =
        cluster ? SidebarPresentation::clusterGroup(server, [&]() -> const PVEClusterSnapshot* {
            const auto snapshot = snapshots_.constFind(server.id);
            return snapshot == snapshots_.cend() ? nullptr : &*snapshot;
        }())
                : SidebarPresentation::linuxServerGroup(server);
    std::shared_ptr<const LineBlock> block = groupBlock(group);
    // Replaces an outdated entry for the same id and stamps the new one with the current pass.
    builtBlocks_.insert(server.id, BuiltBlock{server, language, block, generation_});
    return block;
}

void ServerSidebar::rebuildBlocks()
{
    const QString language = currentAppLanguageCode();
    // The fixed lines and headers carry translated text, so a new language drops both; otherwise
    // they are built once and reused.
    if (fixedSlots_.empty() || language != fixedLanguage_) {
        fixedSlots_.clear();
        headers_.clear();
        fixedLanguage_ = language;
        auto label = std::make_shared<LineBlock>();
        label->line.kind = Kind::workspaceLabel;
        label->line.key = QStringLiteral("section:primary");
        label->line.title = localized("工作区");
        fixedSlots_.push_back(Slot{{0, {}}, std::move(label)});
        // Only destinations have a row in the primary section.
        const QList<SidebarPresentation::Section> primary = SidebarPresentation::sections({}, {});
        for (const SidebarPresentation::Item& item : primary.constFirst().items) {
            if (item.kind() != SidebarPresentation::Item::Kind::destination)
                continue;
            auto block = std::make_shared<LineBlock>();
            block->line.kind = Kind::navigation;
            block->line.row = item.row();
            block->line.destination = item.destination();
            block->line.key = destinationKey(item.destination());
            // The tag is the list's size before the line is added: the label took 0, so the first
            // destination gets 1, the next 2.
            fixedSlots_.push_back(Slot{{int(fixedSlots_.size()), {}}, std::move(block)});
        }
    }

    // The servers keep the directory's order within their section.
    ++generation_;
    // The pass number was raised just above, before any server is looked at; serverBlock tells
    // this pass's entries from older ones by it.
    std::vector<Slot> clusters;
    std::vector<Slot> linux;
    for (const ManagedServer& server : directory_.servers()) {
        std::shared_ptr<const LineBlock> block = serverBlock(server, language);
        if (!block)
            continue;
        (server.kind == ServerKind::pve ? clusters : linux).push_back(Slot{{groupTag, server.id}, std::move(block)});
    }
    // Entries without the current stamp belong to servers that left the directory. Erasing them
    // here keeps the cache from growing and has to wait until each server has been stamped.
    for (auto it = builtBlocks_.begin(); it != builtBlocks_.end();)
        it = it->generation == generation_ ? std::next(it) : builtBlocks_.erase(it);
    // serverBlock consults these marks, so they are cleared after the loop over the servers.
    changedSnapshots_.clear();

    blocks_.clear();
    blocks_.reserve(fixedSlots_.size() + clusters.size() + linux.size() + 2);
    blocks_.insert(blocks_.end(), fixedSlots_.begin(), fixedSlots_.end());
    const auto appendSection = [&](SidebarPresentation::SectionID id, std::vector<Slot>& groups) {
        // A section without groups gets no header either.
        if (groups.empty())
            return;
        std::shared_ptr<const LineBlock>& header = headers_[int(id)];
        const QString title = SidebarPresentation::sectionTitle(id);
        // The header block is reused while its count and title hold, so an update that leaves them
        // alone hands the model the same object again.
        if (!header || header->line.count != int(groups.size()) || header->line.title != title) {
            auto block = std::make_shared<LineBlock>();
            block->line.kind = Kind::sectionHeader;
            block->line.key = QStringLiteral("section:%1").arg(int(id));
            block->line.title = title;
            block->line.count = int(groups.size());
            header = std::move(block);
        }
        blocks_.push_back(Slot{{headerTag + int(id), {}}, header});
        // Moves the slots out of the section's list, which must not be used afterwards.
        blocks_.insert(blocks_.end(), std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end()));
    };
    appendSection(SidebarPresentation::SectionID::pveClusters, clusters);
    appendSection(SidebarPresentation::SectionID::linuxServers, linux);
    // Anything beyond the fixed lines means at least one group: with 5 fixed lines and 3 Linux
    // servers there are 5 + 1 + 3 = 9 blocks.
    hasServers_ = blocks_.size() > fixedSlots_.size();
}

const QList<SidebarLine>& ServerSidebar::lines() const
{
    // Applies pending changes first, so a caller sees rows that match the latest state. The
    // reference leads into the model and shouldn't be held across later changes.
    if (changes_->isPending())
        changes_->flushNow();
    return model_->rows();
}

void ServerSidebar::applyLines()
{
    const SidebarDestination selected = navigation_.selectedDestination();
    const QUuid selectedServer = selected.id();
    const QSet<QUuid>& expandedLinux = navigation_.expandedLinuxServers();
    const QSet<QUuid>& expandedClusters = navigation_.expandedPVEClusters();
    // A copy, because expansion and selection are written into the slots while blocks_ stays free
    // of both for the next state change. The blocks themselves are shared through pointers and are
    // not duplicated.
    std::vector<Slot> slots = blocks_;
    for (Slot& slot : slots) {
        const Line& line = slot.block->line;
        // Linux servers and clusters keep separate expansion sets, so the group's kind picks the
        // set to ask.
        if (line.kind == Kind::group)
            slot.expanded = (line.group->kind == SidebarPresentation::GroupID::Kind::linuxServer ? expandedLinux
                                                                                                 : expandedClusters)
                                .contains(slot.key.id);
        // A destination is among the lines of its server's block, or of the
        // fixed ones.
        if (slot.key.id == selectedServer)
            slot.selected = selectedLine(*slot.block, selected);
    }
    model_->setSlots(std::move(slots));

    // From here on the new rows are in the model, which the row count used for the list's height
    // below depends on.
    const bool noServer = !hasServers_;
    firstServerCall_->setVisible(noServer);
    filler_->setVisible(noServer);
    // With the call to action the list is only as tall as its rows, so that
    // the call follows them.
    list_->setMaximumHeight(noServer ? model_->rowCount() * lineHeight + 2 * list_->frameWidth() : QWIDGETSIZE_MAX);
}

QRect ServerSidebar::lineRect(int row) const
{
    // In viewport coordinates. A row scrolled out of view gives a rectangle outside the viewport,
    // and a row that doesn't exist gives an empty one.
    return list_->visualRect(model_->index(row, 0));
}

QRect ServerSidebar::chevronRect(int row) const
{
    // The range is tested before rowAt is asked, so any number may be passed. Rows that aren't
    // groups give an empty rectangle, which contains no point, and callers can test a click
    // without checking the kind.
    if (row < 0 || row >= model_->rowCount() || model_->rowAt(row).kind != Kind::group)
        return {};
    const Line& line = model_->rowAt(row);
    return ServerGroupRow::geometry(QRectF(lineRect(row)), line.subtitle.has_value()).chevron.toAlignedRect();
}

QRect ServerSidebar::addButtonRect(int row) const
{
    if (row < 0 || row >= model_->rowCount() || model_->rowAt(row).kind != Kind::sectionHeader)
        return {};
    const Line& line = model_->rowAt(row);
    // Computed with the same arguments as in the delegate's paint, and widened to whole pixels, so
    // the clickable area covers the painted button.
    return SidebarRows::sectionHeaderGeometry(QRectF(lineRect(row)), line.title, line.count, true)
        .addButton.toAlignedRect();
}

bool ServerSidebar::eventFilter(QObject* watched, QEvent* event)
{
    // The keyboard: the arrows move the current row, Return or Space acts
    // like a click on it, Right opens and Left closes a group.
    if (watched == list_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QModelIndex current = list_->currentIndex();
        // Combinations with a modifier are left to the list view, as is a key press while no row
        // is current.
        if (current.isValid() && key->modifiers() == Qt::NoModifier) {
            const Line& line = model_->rowAt(current.row());
            switch (key->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Space:
                // Stands in for a click 16 pixels in from the left at mid-height. On a group this
                // falls on the open button and not on the chevron, so the key selects the group
                // instead of toggling it.
                activate(current, lineRect(current.row()).topLeft() + QPoint(16, lineHeight / 2));
                return true;
            case Qt::Key_Right:
            case Qt::Key_Left:
                // True when the key would change something: closed with Right is false == false,
                // open with Left is true == true. Right on an open group or Left on a closed one
                // goes on to the list view.
                if (line.kind == Kind::group && line.isExpanded == (key->key() == Qt::Key_Left)) {
                    // The chevron's centre sends activate down its toggle branch, so keyboard and
                    // mouse share one path.
                    activate(current, chevronRect(current.row()).center());
                    return true;
                }
                break;
            default:
                break;
            }
        }
    }
    if (watched == list_->viewport()) {
        switch (event->type()) {
        case QEvent::MouseMove: {
            const QPoint position = static_cast<QMouseEvent*>(event)->position().toPoint();
            // Over empty space indexAt gives an invalid index whose row is -1, which clears the
            // hover.
            setHoveredRow(list_->indexAt(position).row(), position);
            break;
        }
        case QEvent::Leave:
            setHoveredRow(-1, {});
            break;
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                const QPoint position = mouse->position().toPoint();
                // Acts on the release of the left button, at the place of the release; below the
                // last row the index is invalid and activate does nothing. The event ends here and
                // doesn't reach the list view's own release handling.
                activate(list_->indexAt(position), position);
                return true;
            }
            break;
        }
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ServerSidebar::setHoveredRow(int row, const QPoint& position)
{
    const int before = delegate_->hoveredRow;
    delegate_->hoveredRow = row;
    delegate_->pointer = position;
    if (before >= 0 && before != row)
        list_->viewport()->update(lineRect(before));
    // Repainted even when the row is the same, because the pointer's place within it decides
    // whether a header's add button looks hovered.
    if (row >= 0)
        list_->viewport()->update(lineRect(row));
}

void ServerSidebar::activate(const QModelIndex& index, const QPoint& position)
{
    if (!index.isValid())
        return;
    // A copy, not a reference: the calls and signals below can lead to the model's rows being
    // replaced while the line is still being read.
    const Line line = model_->rowAt(index.row());
    switch (line.kind) {
    case Kind::sectionHeader:
        // A header reacts on its add button alone; the rest of it is inert.
        if (addButtonRect(index.row()).contains(position))
            Q_EMIT addServerRequested();
        return;
    case Kind::navigation:
    case Kind::destination:
        // Navigation and destination lines are always built with a destination, so it can be read
        // without a check. The highlight moves when the navigation reports the new route.
        navigation_.select(*line.destination);
        return;
    case Kind::action:
        Q_EMIT actionRequested(*line.action);
        return;
    case Kind::group:
        // Toggling leaves the route alone, and selecting asks for no toggle here. The rows open or
        // close once the navigation signals its changed set.
        if (chevronRect(index.row()).contains(position)) {
            if (line.group->kind == SidebarPresentation::GroupID::Kind::linuxServer)
                navigation_.toggleExpansionOfLinuxServer(line.group->serverID);
            else
                navigation_.toggleExpansionOfPVECluster(line.group->serverID);
        } else {
            navigation_.select(*line.destination);
        }
        return;
    case Kind::workspaceLabel:
    case Kind::informational:
        return;
    }
}

// The actions capture the id by value, so they don't depend on the row or line the menu was opened
// from. The caller sees to the menu's deletion.
QMenu* ServerSidebar::buildGroupMenu(const QUuid& serverID, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    QAction* edit = menu->addAction(menuIcon(QStringLiteral("pencil"), this), localized("编辑服务器…"));
    connect(edit, &QAction::triggered, this, [this, serverID] { Q_EMIT editServerRequested(serverID); });
    QAction* check = menu->addAction(menuIcon(QStringLiteral("arrow.clockwise"), this), localized("检测连接"));
    connect(check, &QAction::triggered, this, [this, serverID] { probe(serverID); });
    menu->addSeparator();
    QAction* remove = menu->addAction(menuIcon(QStringLiteral("trash"), this), localized("移除服务器"));
    connect(remove, &QAction::triggered, this, [this, serverID] { confirmRemoval(serverID); });
    return menu;
}

void ServerSidebar::showContextMenu(const QPoint& position)
{
    const QModelIndex index = list_->indexAt(position);
    if (!index.isValid())
        return;
    const Line& line = model_->rowAt(index.row());
    // The menu belongs to the open button, not to the chevron.
    if (line.kind != Kind::group || chevronRect(index.row()).contains(position))
        return;
    QMenu* menu = buildGroupMenu(line.group->serverID, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The position is relative to the viewport, not to the list. popup returns at once, so the
    // menu deletes itself on closing instead of being deleted here.
    menu->popup(list_->viewport()->mapToGlobal(position));
}

void ServerSidebar::probe(const QUuid& serverID)
{
    // The outcome shows through the runtime status and the record.
    if (const std::optional<ManagedServer> server = directory_.server(serverID))
        directory_.probeReachability(*server);
}

void ServerSidebar::confirmRemoval(const QUuid& serverID)
{
    // Closing an earlier question runs its finished handler, which resets serverToDelete_. The new
    // id is therefore stored after this; the other way round it would be wiped and the new
    // question would remove nothing.
    if (removal_)
        removal_->close();
    serverToDelete_ = serverID;
    auto* box = new QMessageBox(QMessageBox::Warning, localized("移除服务器？"),
                                localized("仅移除本机 Tarnwick 中的连接配置，不会修改服务器上的数据。"),
                                QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    QPushButton* cancel = box->addButton(localized("取消"), QMessageBox::RejectRole);
    QPushButton* remove = box->addButton(localized("移除"), QMessageBox::DestructiveRole);
    // Cancel answers both Escape and Return, so a removal takes a deliberate choice of the other
    // button.
    box->setEscapeButton(static_cast<QAbstractButton*>(cancel));
    box->setDefaultButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Blocks the sidebar's window without a nested event loop: open returns at once and the answer
    // arrives in the finished handler.
    box->setWindowModality(Qt::WindowModal);
    removal_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        const bool confirmed = box->clickedButton() == remove;
        // Copied before the reset below, which would otherwise leave nothing to remove.
        const std::optional<QUuid> pending = serverToDelete_;
        // Clears the shared state just when it still belongs to this box, so that a box replaced
        // by a newer one leaves the newer one's id alone.
        if (removal_ == box) {
            removal_.clear();
            serverToDelete_.reset();
        }
        // The directory removes the record and then the server's secrets;
        // the route, the expansion sets and the host-key pin stay.
        if (confirmed && pending)
            directory_.removeServer(*pending);
    });
    box->open();
}

} // namespace tw
