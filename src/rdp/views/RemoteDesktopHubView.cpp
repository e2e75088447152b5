/*
 * Shows the saved RDP connections as a grid of cards and the Proxmox guests as console rows, and
 * opens, edits or deletes what the user picks. Changes in the directory, the server statuses and
 * the cluster snapshots lead to reload(), which refills both models, picks the cards to show and
 * ends in layoutLists(), where the lists get their fixed sizes. The delegates read the whole
 * record from Qt::UserRole and derive its wording while painting, so no text is stored beside the
 * rows. Clicks and menu entries end in open(), which hands a route to the window opener. The
 * dialogs opened here sit on the top-level window, so the page keeps track of them and removes
 * them itself.
 */
#include "rdp/views/RemoteDesktopHubView.h"

#include "design/ColorScheme.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "design/views/TWTintedSymbol.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "runtime/ServerRuntimeStore.h"
#include "rdp/views/AddRDPConnectionSheet.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {

enum Role { textsRole = Qt::UserRole + 1 };

constexpr double cardRadius = 22;

// A list that draws its rows on the page and never scrolls itself: its
// height follows its rows, the page scrolls.
QListView* makePageList(QWidget* parent)
{
    // With both scroll bars off, rows beyond the list's height could not be reached, so
    // layoutLists() has to set a height that holds them all.
    auto* list = new QListView(parent);
    list->setFrameShape(QFrame::NoFrame);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Holds because each delegate gives one size for all rows of its list; a row with a size of
    // its own would be laid out wrongly.
    list->setUniformItemSizes(true);
    list->setMouseTracking(true);
    // Rows act as buttons: a click is reported through clicked, and nothing stays selected
    // afterwards.
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    return list;
}

void drawText(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font, const QColor& color,
              Qt::TextElideMode elide = Qt::ElideRight, Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter)
{
    painter.setFont(font);
    painter.setPen(color);
    // The width is cut to a whole number before eliding, so a rectangle exactly as wide as its
    // text can lose its last letters: an advance of 30.6 is checked against 30. Callers that
    // measure their text add a little room.
    painter.drawText(rect, int(alignment), QFontMetrics(font).elidedText(text, elide, int(rect.width())));
}

// The desktop card.
class DesktopCardDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Paints from the top down to the endpoint and from the bottom up for the last line, so a
    // change of cardHeight only moves the gap between them. The hover tint goes over the card
    // surface but under the content, which keeps its own colours.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto* view = qobject_cast<const QWidget*>(option.widget);
        const ColorScheme scheme = colorSchemeOf(view);
        const auto desktop = index.data(Qt::UserRole).value<ManagedRDPConnection>();
        const auto texts = RemoteDesktopCardTexts::of(desktop);
        // The view uses one painter for all its items; font, pen and render hint set here must not
        // reach the next card.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The cell includes the gap to its neighbours, taken off at the right and bottom only. The
        // first card therefore starts flush with the left edge of the page column.
        const QRectF card = QRectF(option.rect).adjusted(0, 0, -RemoteDesktopHubView::gridSpacing,
                                                        -RemoteDesktopHubView::gridSpacing);
        TWSurface::paintCard(*painter, card, cardRadius, TW::card().resolve(scheme), scheme);
        if (option.state & QStyle::State_MouseOver) {
            QPainterPath hover;
            hover.addRoundedRect(card, cardRadius, cardRadius);
            QColor tint = TW::accent().resolve(scheme);
            tint.setAlphaF(0.05);
            painter->fillPath(hover, tint);
        }
        const QRectF content = card.adjusted(16, 16, -16, -16);
        // Tile and badge.
        const QColor accent = TW::accent().resolve(scheme);
        TWTintedSymbol::paint(*painter, QRectF(content.topLeft(), QSizeF(36, 36)), texts.symbol, accent,
                              {.symbolSide = 18, .boxRadius = 10});
        const QFont badgeFont = TWFont::style(TextStyle::caption2, QFont::Bold);
        // Seven points on each side of the text. The capsule is 18 high with radius 9, so its ends
        // are half circles, and it starts 9 below the top to sit in the middle of the 36 point
        // tile.
        const double badgeWidth = QFontMetricsF(badgeFont).horizontalAdvance(texts.badge) + 14;
        const QRectF badge(content.right() - badgeWidth, content.top() + 9, badgeWidth, 18);
        QPainterPath capsule;
        capsule.addRoundedRect(badge, 9, 9);
        painter->fillPath(capsule, TW::insetFill().resolve(scheme));
        drawText(*painter, badge, texts.badge, badgeFont, TW::inkSecondary().resolve(scheme), Qt::ElideNone,
                 Qt::AlignCenter);
        // Name and endpoint.
        double y = content.top() + 36 + 14;
        drawText(*painter, QRectF(content.left(), y, content.width(), 20), desktop.displayName,
                 TWFont::style(TextStyle::headline), TW::ink().resolve(scheme));
        // The name's 20 point line plus a gap of 3.
        y += 23;
        // Elided in the middle, so a long endpoint keeps its user name at the front and its port
        // at the end.
        drawText(*painter, QRectF(content.left(), y, content.width(), 16), texts.endpoint, TW::monoCaptionFont(),
                 TW::inkSecondary().resolve(scheme), Qt::ElideMiddle);
        // Resolution and the connect hint.
        y = content.bottom() - 16;
        const QColor tertiary = TW::inkTertiary().resolve(scheme);
        TWTintedSymbol::paint(*painter, QRectF(content.left(), y, 14, 14), QStringLiteral("aspectratio"), tertiary,
                              {.symbolSide = 12});
        const QFont caption = TWFont::style(TextStyle::caption);
        drawText(*painter, QRectF(content.left() + 20, y - 1, content.width() / 2, 16), texts.resolution, caption,
                 tertiary);
        TWTintedSymbol::paint(*painter, QRectF(content.right() - 14, y, 14, 14),
                              QStringLiteral("arrow.up.forward.app"), accent, {.symbolSide = 12});
        // The text is right-aligned and ends 20 points before the content edge (120 - 100). The
        // arrow takes the last 14, which leaves a gap of 6.
        drawText(*painter, QRectF(content.right() - 120, y - 1, 100, 16), localized("连接"),
                 TWFont::style(TextStyle::caption, QFont::DemiBold), accent, Qt::ElideNone,
                 Qt::AlignRight | Qt::AlignVCenter);
        painter->restore();
    }

    // A card fills its grid cell (the gap is painted as the cell's margin).
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        // The grid size is set by layoutLists(); until then it is invalid and the smallest cell is
        // used. Both values include the gap that paint() takes off again.
        if (const auto* list = qobject_cast<const QListView*>(option.widget); list && list->gridSize().isValid())
            return list->gridSize();
        return {RemoteDesktopHubView::cardMinimumWidth + RemoteDesktopHubView::gridSpacing,
                RemoteDesktopHubView::cardHeight + RemoteDesktopHubView::gridSpacing};
    }
};

// The console row.
class ConsoleRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Lays the row out from both ends: the tile on the left, action and state measured from the
    // right, and the name and detail in what remains. A long guest name is therefore cut before
    // the state or the action is.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const auto* view = qobject_cast<const QWidget*>(option.widget);
        const ColorScheme scheme = colorSchemeOf(view);
        const auto target = index.data(Qt::UserRole).value<RemoteDesktopConsoleTarget>();
        const auto texts = RemoteDesktopConsoleRowTexts::of(target);
        // Decides the tone and the hover tint here, and the same canOpen() decides the item flags
        // and the click, so a row that looks open to clicks is one that reacts to them.
        const bool running = target.canOpen();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF row(option.rect);
        // Drawn at the top of each row but the first, so the card has lines between rows and none
        // along its edges. It begins 56 points in, just before the text, which begins at 58 (14 +
        // 32 + 12).
        if (index.row() > 0)
            painter->fillRect(QRectF(row.left() + 56, row.top(), row.width() - 56, 1), TW::hairline().resolve(scheme));
        if (running && (option.state & QStyle::State_MouseOver)) {
            QColor tint = TW::accent().resolve(scheme);
            tint.setAlphaF(0.05);
            painter->fillRect(row, tint);
        }
        const QRectF content = row.adjusted(14, 10, -14, -10);
        const QColor tone = running ? TW::positive().resolve(scheme) : TW::inkTertiary().resolve(scheme);
        const QRectF tile(content.left(), content.center().y() - 16, 32, 32);
        QPainterPath box;
        box.addRoundedRect(tile, 9, 9);
        painter->fillPath(box, TW::insetFill().resolve(scheme));
        TWTintedSymbol::paint(*painter, tile, texts.symbol, tone, {.symbolSide = 15});
        const QFont caption = TWFont::style(TextStyle::caption);
        const QFont action = TWFont::style(TextStyle::caption, QFont::DemiBold);
        // The 2 extra points keep drawText() from eliding the text in a rectangle measured for it.
        const double actionWidth = QFontMetricsF(action).horizontalAdvance(texts.action) + 2;
        const double stateWidth = QFontMetricsF(caption).horizontalAdvance(texts.state) + 2;
        const QRectF actionRect(content.right() - actionWidth, content.top(), actionWidth, content.height());
        // With the content's right edge at 700, an action 42 wide begins at 658 and a state 50
        // wide at 596. The name then has from 58 to 584, which is 526 points.
        const QRectF stateRect(actionRect.left() - 12 - stateWidth, content.top(), stateWidth, content.height());
        drawText(*painter, actionRect, texts.action, action, TW::accent().resolve(scheme));
        drawText(*painter, stateRect, texts.state, caption, tone);
        const double textLeft = tile.right() + 12;
        const double textWidth = stateRect.left() - 12 - textLeft;
        // The upper half for the name, the lower half for the detail; the 2 extra points give the
        // larger name font some room.
        drawText(*painter, QRectF(textLeft, content.top(), textWidth, content.height() / 2 + 2), target.instance.name,
                 TWFont::style(TextStyle::callout, QFont::DemiBold), TW::ink().resolve(scheme));
        drawText(*painter, QRectF(textLeft, content.center().y() + 1, textWidth, content.height() / 2), texts.detail,
                 caption, TW::inkSecondary().resolve(scheme));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // The height must stay the consoleRowHeight that layoutLists() multiplies by the row
        // count, or the last rows would be cut off or space left below them.
        return {320, RemoteDesktopHubView::consoleRowHeight};
    }
};

} // namespace

// A desktop bound to a Proxmox guest differs only in its symbol and badge. The endpoint reads like
// admin@host:3389 and the resolution like 1920×1080; the latter is the initial resolution saved
// with the connection, not that of a running session.
RemoteDesktopCardTexts RemoteDesktopCardTexts::of(const ManagedRDPConnection& desktop)
{
    RemoteDesktopCardTexts texts;
    const bool bound = desktop.pveBinding.has_value();
    texts.symbol = bound ? QStringLiteral("display") : QStringLiteral("desktopcomputer");
    texts.badge = bound ? QStringLiteral("PVE · RDP") : QStringLiteral("RDP");
    texts.endpoint = desktop.username + u'@' + desktop.host + u':' + QString::number(desktop.port);
    texts.resolution = QStringLiteral("%1×%2").arg(desktop.initialResolution.width).arg(desktop.initialResolution.height);
    texts.help = localized("在新窗口打开 %@", {desktop.displayName});
    return texts;
}

// Builds the words for a guest that was just read, then changes them when the data is not current.
// The kind chooses symbol, CT or VM, and the action word; the running state chooses state and
// help. A detail reads like "home · node1 · CT 101".
RemoteDesktopConsoleRowTexts RemoteDesktopConsoleRowTexts::of(const RemoteDesktopConsoleTarget& target)
{
    RemoteDesktopConsoleRowTexts texts;
    const bool container = target.instance.kind == PVEGuestKind::lxc;
    const bool running = target.isRunning();
    texts.symbol = container ? QStringLiteral("shippingbox") : QStringLiteral("display");
    texts.detail = QStringLiteral("%1 · %2 · %3 %4")
                       .arg(target.server.name, target.instance.node,
                            container ? QStringLiteral("CT") : QStringLiteral("VM"))
                       .arg(target.instance.vmid);
    texts.state = running ? localized("运行中") : localized("已停止");
    texts.action = container ? localized("终端") : localized("控制台");
    texts.help = running ? localized("在新窗口打开 PVE 控制台") : localized("实例未运行");
    // Has to come after the normal wording, because it wraps the state already chosen: 运行中 becomes
    // 上次读取时：运行中. The help is replaced outright, since whether the guest runs now is not known.
    if (!target.current) {
        texts.state = localized("上次读取时：%@", {texts.state});
        texts.help = localized("无法读取集群，状态未知");
    }
    return texts;
}

// Gives the plain name for DisplayRole, the help line as tooltip, and for UserRole the complete
// record the card delegate paints from. An invalid index or a row past the end gives an empty
// QVariant.
QVariant RemoteDesktopCardModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const ManagedRDPConnection& desktop = rowAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return desktop.displayName;
    case Qt::ToolTipRole:
        return RemoteDesktopCardTexts::of(desktop).help;
    case Qt::UserRole:
        return QVariant::fromValue(desktop);
    default:
        return {};
    }
}

// Works like the card model's data(), with the console target as the UserRole record. The tooltip
// is built on request, so it also tells when the cluster could not be read.
QVariant RemoteDesktopConsoleModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const RemoteDesktopConsoleTarget& target = rowAt(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return target.instance.name;
    case Qt::ToolTipRole:
        return RemoteDesktopConsoleRowTexts::of(target).help;
    case Qt::UserRole:
        return QVariant::fromValue(target);
    default:
        return {};
    }
}

// A guest that cannot be opened is a disabled item. No row is ever marked selectable, which fits
// the lists' NoSelection mode.
Qt::ItemFlags RemoteDesktopConsoleModel::flags(const QModelIndex& index) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return Qt::NoItemFlags;
    return rowAt(index.row()).canOpen() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// Builds the page once with both alternatives of each section in place: card grid and empty card,
// console rows and loading card. reload() later only switches their visibility. directory_ and
// clusters_ are read from the member services_, as the parameter has been moved from by then, so
// services_ must be declared before them.
RemoteDesktopHubView::RemoteDesktopHubView(RemoteDesktopHubServices services, QWidget* parent)
    : QWidget(parent),
      services_(std::move(services)),
      directory_(services_.directory),
      clusters_(services_.clusters),
      reloadSoon_(this, [this] { reload(); })
{
    // Checked before the first connection to the directory. The cluster store and the window
    // opener may be missing: there are then no console rows, and open() shows a message instead of
    // a window.
    if (!services_.directory || !services_.credentials)
        throw std::invalid_argument("RemoteDesktopHubView needs the directory and the RDP credential store");
    setObjectName(QStringLiteral("remoteDesktopHub"));
    setWindowTitle(localized("远程桌面"));
    desktopModel_ = new RemoteDesktopCardModel(this);
    consoleModel_ = new RemoteDesktopConsoleModel(this);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll_);

    auto* canvas = new TWCanvas;
    auto* page = new QHBoxLayout(canvas);
    page->setContentsMargins(32, 28, 32, 28);
    auto* column = new QVBoxLayout;
    column->setSpacing(28);
    page->addLayout(column, 1);
    page->addStretch(0);

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    header->addWidget(new TWTintedSymbol(QStringLiteral("display.2"), TW::accent(), {.symbolSide = 24, .boxRadius = 14}));
    // Item 0 is the symbol just added. A widget put before it in the header would get the fixed
    // size in its place.
    header->itemAt(0)->widget()->setFixedSize(52, 52);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(new StyledLabel(localized("远程桌面"), TWFont::tracked(TWFont::system(26, QFont::DemiBold), -0.4),
                                      TW::ink()));
    auto* subtitle = new StyledLabel(
        localized("RDP 连接 Windows / Linux 桌面，或直接打开 PVE 虚拟机控制台。每个桌面在独立窗口中运行。"),
        TextStyle::callout, TW::inkSecondary());
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    auto* addButton = new TWPillButton(localized("添加 RDP 桌面"), {.role = TWPillRole::primary});
    addButton->setObjectName(QStringLiteral("addDesktop"));
    addButton->setSymbol(QStringLiteral("plus"));
    addButton->setToolTip(localized("添加 Windows 或 Linux 远程桌面（RDP）"));
    connect(addButton, &QAbstractButton::clicked, this, [this] { addDesktop(); });
    header->addWidget(addButton, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // Saved desktops.
    auto* desktops = new QVBoxLayout;
    desktops->setSpacing(14);
    // A second way to addDesktop(), beside the pill button in the header and the empty card
    // further down.
    auto* add = new QPushButton(localized("添加"));
    add->setObjectName(QStringLiteral("addInSection"));
    add->setFlat(true);
    add->setIcon(QIcon());
    connect(add, &QPushButton::clicked, this, [this] { addDesktop(); });
    desktopHeader_ = new TWSectionHeader(localized("RDP 桌面"), {.trailing = add});
    desktops->addWidget(desktopHeader_);
    desktopList_ = makePageList(canvas);
    desktopList_->setObjectName(QStringLiteral("desktopList"));
    desktopList_->setViewMode(QListView::IconMode);
    desktopList_->setFlow(QListView::LeftToRight);
    desktopList_->setWrapping(true);
    desktopList_->setResizeMode(QListView::Adjust);
    desktopList_->setMovement(QListView::Static);
    desktopList_->setModel(desktopModel_);
    // A view does not take ownership of its delegate, so the list is made its parent and deletes
    // it.
    desktopList_->setItemDelegate(new DesktopCardDelegate(desktopList_));
    desktopList_->setContextMenuPolicy(Qt::CustomContextMenu);
    // A single click opens the desktop's window; editing and deleting are in the context menu.
    connect(desktopList_, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid())
            openDesktop(desktopModel_->rowAt(index.row()));
    });
    connect(desktopList_, &QListView::customContextMenuRequested, this, &RemoteDesktopHubView::showDesktopMenu);
    desktops->addWidget(desktopList_);

    // Takes the grid's place while no desktop is saved. Its content is wrapped in one button, so a
    // click anywhere on that content starts adding a desktop.
    auto* empty = new TWSurface(cardRadius, TW::card(), {.padding = 18});
    empty->setObjectName(QStringLiteral("emptyCard"));
    auto* emptyContent = new QWidget;
    auto* emptyRow = new QHBoxLayout(emptyContent);
    emptyRow->setSpacing(14);
    emptyRow->setContentsMargins(0, 0, 0, 0);
    auto* emptyTile = new TWTintedSymbol(QStringLiteral("desktopcomputer"), TW::accent(), {.symbolSide = 20, .boxRadius = 12});
    emptyTile->setFixedSize(44, 44);
    emptyRow->addWidget(emptyTile);
    auto* emptyTexts = new QVBoxLayout;
    emptyTexts->setSpacing(3);
    emptyTexts->addWidget(new StyledLabel(localized("添加第一台远程桌面"), TextStyle::headline, TW::ink()));
    emptyTexts->addWidget(new StyledLabel(localized("填写主机地址、端口和用户名；密码只保存在本机钥匙串。"),
                                          TextStyle::caption, TW::inkSecondary()));
    emptyRow->addLayout(emptyTexts, 1);
    auto* plus = new TWTintedSymbol(QStringLiteral("plus.circle.fill"), TW::accent(), {.symbolSide = 22});
    plus->setFixedSize(26, 26);
    emptyRow->addWidget(plus);
    auto* emptyButton = new TWContentButton(emptyContent);
    emptyButton->setObjectName(QStringLiteral("emptyButton"));
    connect(emptyButton, &QAbstractButton::clicked, this, [this] { addDesktop(); });
    empty->setContent(emptyButton);
    emptyCard_ = empty;
    desktops->addWidget(emptyCard_);
    column->addLayout(desktops);

    // Proxmox guest consoles.
    consoleSection_ = new QWidget;
    consoleSection_->setObjectName(QStringLiteral("consoleSection"));
    auto* consoles = new QVBoxLayout(consoleSection_);
    consoles->setContentsMargins(0, 0, 0, 0);
    consoles->setSpacing(14);
    consoleHeader_ = new TWSectionHeader(localized("PVE 虚拟机控制台"));
    consoles->addWidget(consoleHeader_);
    consoleCard_ = new TWSurface(cardRadius, TW::card());
    consoleCard_->setShadowsPaintedBelow(true);
    consoleList_ = makePageList(consoleCard_);
    consoleList_->setObjectName(QStringLiteral("consoleList"));
    consoleList_->setModel(consoleModel_);
    consoleList_->setItemDelegate(new ConsoleRowDelegate(consoleList_));
    // Asks canOpen() again at the click instead of relying on the item flags alone, so a guest
    // that cannot be opened never leads to a console window.
    connect(consoleList_, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid() && consoleModel_->rowAt(index.row()).canOpen())
            openConsole(consoleModel_->rowAt(index.row()));
    });
    consoleCard_->setContent(consoleList_);
    consoles->addWidget(consoleCard_);
    // Shown while there are Proxmox servers but no guests to list, so the section is not an empty
    // frame until the first snapshot arrives.
    loadingCard_ = new TWSurface(cardRadius, TW::card(), {.padding = 18});
    loadingCard_->setObjectName(QStringLiteral("consoleLoading"));
    auto* loading = new StyledLabel(localized("集群数据加载后会在这里列出虚拟机和容器。"), TextStyle::callout,
                                    TW::inkSecondary());
    loading->setWordWrap(true);
    loadingCard_->setContent(loading);
    consoles->addWidget(loadingCard_);
    column->addWidget(consoleSection_);
    column->addStretch(1);
    scroll_->setWidget(canvas);

    // The signals go through reloadSoon_, whose work is reload(). Only the constructor calls
    // reload() directly, so that the page has its content as soon as it exists.
    connect(directory_, &ServerDirectoryStore::rdpConnectionsChanged, this, [this] { reloadSoon_.request(); });
    connect(directory_, &ServerDirectoryStore::serversChanged, this, [this] { reloadSoon_.request(); });
    // A cluster that can no longer be read (or can again) changes its rows.
    connect(&directory_->runtime(), &ServerRuntimeStore::statusesChanged, this, [this] { reloadSoon_.request(); });
    // Without a cluster store there are no snapshots to follow, and consoleTargets() stays empty.
    if (clusters_)
        connect(clusters_, &PVEClusterStore::snapshotChanged, this, [this] { reloadSoon_.request(); });
    reload();
}

// The editor and both message boxes were opened on window(), so they would outlive the page and
// stay on screen without it. deleteLater() leaves the deletion to the event loop, so a dialog that
// is just emitting a signal is not destroyed in the middle of it.
RemoteDesktopHubView::~RemoteDesktopHubView()
{
    if (editor_)
        editor_->deleteLater();
    if (deleteConfirmation_)
        deleteConfirmation_->deleteLater();
    if (errorAlert_)
        errorAlert_->deleteLater();
}

QList<ManagedRDPConnection> RemoteDesktopHubView::desktops() const
{
    return directory_ ? directory_->rdpConnections() : QList<ManagedRDPConnection>{};
}

// Joins the directory's Proxmox servers with the cluster snapshots, then marks each target by the
// data phase of its server. Guests from an older snapshot stay in the list when their server can
// no longer be read; they are only marked as not current.
std::vector<RemoteDesktopConsoleTarget> RemoteDesktopHubView::consoleTargets() const
{
    if (!directory_ || !clusters_)
        return {};
    std::vector<RemoteDesktopConsoleTarget> targets =
        remoteDesktopConsoleTargets(directory_->pveServers(), clusters_->snapshots());
    for (RemoteDesktopConsoleTarget& target : targets) {
        const ServerDataPhase data = directory_->runtime().status(target.server.id).data;
        // A refresh in progress still counts as current. Otherwise the rows would switch to the
        // "last read" wording and back with each refresh.
        target.current = data == ServerDataPhase::current || data == ServerDataPhase::refreshing;
    }
    return targets;
}

// Depends on the servers and not on the guests found, so the section can appear with its loading
// card before there are rows.
bool RemoteDesktopHubView::showsConsoleSection() const
{
    return directory_ && !directory_->pveServers().isEmpty();
}

// Takes everything afresh from the stores and keeps no state between calls, so it can run at any
// time after the constructor has built the widgets. A lost directory gives empty lists, which show
// the empty card and hide the console section.
void RemoteDesktopHubView::reload()
{
    const QList<ManagedRDPConnection> saved = desktops();
    desktopModel_->setRows(saved);
    desktopModel_->flushPendingChanges();
    // No number at all for an empty list, rather than a 0 beside the title.
    desktopHeader_->setCount(saved.isEmpty() ? std::nullopt : std::optional<long long>(saved.size()));
    desktopList_->setVisible(!saved.isEmpty());
    emptyCard_->setVisible(saved.isEmpty());

    const auto targets = consoleTargets();
    consoleModel_->setRows(QList<RemoteDesktopConsoleTarget>(targets.begin(), targets.end()));
    consoleModel_->flushPendingChanges();
    consoleSection_->setVisible(showsConsoleSection());
    consoleHeader_->setCount(targets.empty() ? std::nullopt : std::optional<long long>(targets.size()));
    consoleCard_->setVisible(!targets.empty());
    loadingCard_->setVisible(targets.empty());
    // Has to come last: the list heights are worked out from the row counts of the models filled
    // above.
    layoutLists();
}

// Gives both lists the fixed size their rows need, as they cannot scroll. The 64 points taken from
// the viewport width are the page's left and right margins of 32.
void RemoteDesktopHubView::layoutLists()
{
    // Adaptive columns of 260 to 360 points with 14 between them, at most
    // 1080 points of page.
    const int available = std::min(1080, std::max(cardMinimumWidth, scroll_->viewport()->width() - 64));
    // One gap is added because n cards have only n - 1 gaps between them. A viewport of 900 leaves
    // 836, and (836 + 14) / (260 + 14) gives 3 columns. The cells are then 850 / 3 = 283 wide, and
    // the painted cards 269.
    const int columns = std::max(1, (available + gridSpacing) / (cardMinimumWidth + gridSpacing));
    // The limit matters when few columns fit: 500 points give one column, whose cell stops at 374
    // for a card of 360, and the rest of the width stays empty.
    const int cellWidth = std::min(cardMaximumWidth + gridSpacing, (available + gridSpacing) / columns);
    desktopList_->setGridSize(QSize(cellWidth, cardHeight + gridSpacing));
    // Division rounded up: 7 desktops in 3 columns give (7 + 2) / 3 = 3 rows. With no desktops the
    // result is 0, and so is the height.
    const int rows = (desktopModel_->rowCount() + columns - 1) / columns;
    desktopList_->setFixedHeight(std::max(0, rows * (cardHeight + gridSpacing)));
    desktopList_->setFixedWidth(columns * cellWidth);
    consoleList_->setFixedHeight(consoleModel_->rowCount() * consoleRowHeight);
    consoleSection_->setMaximumWidth(1080);
    emptyCard_->setMaximumWidth(1080);
}

// The number of columns depends on the width, and with it the height of the grid. The
// constructor's layout ran before the page had its real size, so it is corrected here.
void RemoteDesktopHubView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutLists();
}

// The position comes in the coordinates of the list's viewport, which is what indexAt() expects
// and what has to be mapped to the screen for the popup. A request outside the cards opens no
// menu.
void RemoteDesktopHubView::showDesktopMenu(const QPoint& position)
{
    const QModelIndex index = desktopList_->indexAt(position);
    if (!index.isValid())
        return;
    // A copy, because reload() may replace the rows while the menu is open. The actions then still
    // concern the desktop that was clicked, not whichever one has moved to its row.
    const ManagedRDPConnection desktop = desktopModel_->rowAt(index.row());
    // A popup, not exec(): nothing waits in a nested loop on the page, which
    // the window may take away meanwhile (the menu goes with it).
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(localized("连接"), this, [this, desktop] { openDesktop(desktop); });
    menu->addAction(localized("编辑…"), this, [this, desktop] { editDesktop(desktop); });
    menu->addSeparator();
    menu->addAction(localized("删除…"), this, [this, desktop] { confirmDeletion(desktop); });
    menu->popup(desktopList_->viewport()->mapToGlobal(position));
}

// An empty record asks for a new desktop: editDesktop() passes an existing connection to the
// editor only when the id is not null.
void RemoteDesktopHubView::addDesktop()
{
    editDesktop(ManagedRDPConnection{});
}

void RemoteDesktopHubView::editDesktop(const ManagedRDPConnection& desktop)
{
    if (!directory_)
        return;
    // One editor at a time: an open one is rejected, which drops what was typed there, before the
    // next takes its place.
    if (editor_)
        editor_->reject();
    std::optional<ManagedRDPConnection> existing;
    if (!desktop.id.isNull())
        existing = desktop;
    // Editing keeps the tie to a Proxmox guest. A desktop added from this page starts without one.
    const auto binding = existing ? existing->pveBinding : std::nullopt;
    // The editor sits on the window and could still report a save after the page is gone, so the
    // callback holds a guarded pointer and not this.
    QPointer<RemoteDesktopHubView> self(this);
    editor_ = openRDPConnectionEditor(window(), *directory_, services_.credentials, existing, binding, {},
                                      [self](const ManagedRDPConnection& saved) {
                                          // After the sheet has begun to close.
                                          const QUuid id = saved.id;
                                          // The window opens in a later turn of the event loop,
                                          // and only the id is carried over. This follows any
                                          // save, so changing an existing desktop opens it as
                                          // well.
                                          QTimer::singleShot(0, self, [self, id] {
                                              if (self)
                                                  self->open(RemoteDesktopWindowRoute::rdp(id));
                                          });
                                      });
}

// Passes only the id, so the window does not depend on the copy of the record this page holds.
void RemoteDesktopHubView::openDesktop(const ManagedRDPConnection& desktop)
{
    open(RemoteDesktopWindowRoute::rdp(desktop.id));
}

void RemoteDesktopHubView::openConsole(const RemoteDesktopConsoleTarget& target)
{
    open(RemoteDesktopWindowRoute::pveConsole(target.server.id, target.instance.id));
}

// Card clicks, the menu, console rows and saved edits all pass through here, so the check for a
// missing window opener is needed only once.
void RemoteDesktopHubView::open(const RemoteDesktopWindowRoute& route)
{
    if (!services_.windows) {
        showError(localized("远程桌面窗口尚未提供。"));
        return;
    }
    services_.windows->openRemoteDesktopWindow(route);
}

// Asks without blocking: open() returns at once, and the deletion starts from buttonClicked. An
// earlier question is closed first, so there are never two for different desktops.
void RemoteDesktopHubView::confirmDeletion(const ManagedRDPConnection& desktop)
{
    if (deleteConfirmation_)
        deleteConfirmation_->close();
    // The title goes in the box's text so that it shows on every desktop.
    const QString title = localized("删除「%@」？", {desktop.displayName});
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, window());
    box->setInformativeText(localized("只删除本机保存的连接信息与钥匙串凭据，不会影响远端主机。"));
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = box->addButton(localized("删除连接和本机凭据"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("delete"));
    QPushButton* cancel = box->addButton(localized("取消"), QMessageBox::RejectRole);
    // Cancel is both the default and the escape button, so Return on the freshly opened box and
    // Escape both leave the desktop in place.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPointer<RemoteDesktopHubView> self(this);
    // The button is compared by pointer, so deletion needs a click on that very button. The
    // desktop is captured by value, and the question keeps its subject even if the list changes
    // meanwhile.
    connect(box, &QMessageBox::buttonClicked, this, [self, remove, desktop](QAbstractButton* clicked) {
        if (self && clicked == remove)
            self->deleteDesktop(desktop);
    });
    deleteConfirmation_ = box;
    box->open();
}

// Runs in the background and reports back only when the credential could not be removed.
void RemoteDesktopHubView::deleteDesktop(const ManagedRDPConnection& desktop)
{
    // The work gets its own share of the credential store, a guarded pointer to the directory and
    // a copy of the id. It does not use the page, so it does not need the page to finish.
    const auto store = services_.credentials;
    const QPointer<ServerDirectoryStore> directory = directory_;
    const QUuid id = desktop.id;
    // The keyring first, then the directory entry, which goes even when the
    // keyring refused; the outcome is the alert's text, if any. Once begun
    // the two steps go together: a stop between them would leave a desktop
    // without its credential.
    deleteWork_.start(
        uncancellable([store, directory, id]() -> QCoro::Task<std::optional<QString>> {
            // Stays empty on success; a text here means failure and becomes the alert.
            std::optional<QString> failure;
            try {
                co_await store->deleteCredential(id);
            } catch (const std::exception& error) {
                // The error is turned into text and goes no further, so the removal from the
                // directory below still takes place.
                failure = localized("钥匙串凭据未能删除：%@", {userMessageOf(error)});
            }
            // Asked after the wait, not before it: the directory may have been destroyed while the
            // keyring was working.
            if (directory)
                directory->removeRDPConnection(id);
            co_return failure;
        }),
        [this](std::optional<QString> failure) {
            if (failure)
                showError(*failure);
        });
}

// Shows one alert at a time. While one is open its text is replaced by the newer message, so
// repeated failures do not pile up boxes, but the earlier message is no longer shown.
void RemoteDesktopHubView::showError(const QString& message)
{
    if (errorAlert_) {
        errorAlert_->setText(message);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, localized("远程桌面"), message, QMessageBox::NoButton, window());
    box->setObjectName(QStringLiteral("errorAlert"));
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // With the reject role, the only button also serves Escape, so the alert can be dismissed from
    // the keyboard.
    box->addButton(localized("好"), QMessageBox::RejectRole);
    errorAlert_ = box;
    box->open();
}

} // namespace tw
