#include "terminal/views/TerminalHomeView.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/TWProminent.h"
#include "design/TWFont.h"
#include "design/views/DesktopChrome.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTintedSymbol.h"
#include "terminal/views/TerminalSessionTab.h"
#include "foundation/AppLanguage.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "runtime/ServerRuntimeStore.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalConnectFlow.h"
#include "terminal/views/TerminalQuickConnectGrid.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QPushButton>
#include <QCoreApplication>
#include <QLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace tw {

namespace {

constexpr int kRecentRows = 4;

QString relativeText(const Date& when)
{
    const double seconds = std::max(0.0, Date::now().secondsSince(when));
    if (seconds < 60)
        return localized("刚刚");
    if (seconds < 3600)
        return localized("%lld 分钟前", {static_cast<long long>(seconds / 60)});
    if (seconds < 86400)
        return localized("%lld 小时前", {static_cast<long long>(seconds / 3600)});
    return localized("%lld 天前", {static_cast<long long>(seconds / 86400)});
}

// The colour of a recent row's kind symbol: SSH green, Docker the teal of
// the network metric, the others blue.
DynamicColor kindColor(TerminalSessionKind kind)
{
    switch (kind) {
    case TerminalSessionKind::ssh:
        return TW::positive();
    case TerminalSessionKind::dockerExec:
        return TW::color(TW::Metric::networkDown);
    case TerminalSessionKind::pveShell:
    case TerminalSessionKind::localShell:
    case TerminalSessionKind::agent:
        break;
    }
    return TW::accent();
}

// A label with its symbol in front ("终端工作台", "最近会话").
QWidget* symbolLabel(const QString& symbol, const QString& text, const QFont& font, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const double side = SymbolImage::boxSide(font.pointSizeF());
    layout->addWidget(new TWTintedSymbol(symbol, TW::ink(), {.symbolSide = side}, row));
    auto* label = new QLabel(text, row);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    layout->addWidget(label);
    layout->addStretch();
    return row;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // A role, not a copied colour, so the text follows appearance changes.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}


// A card of the home: the design system's card surface (radius 15, padded
// 16) around a plain content widget, which the caller lays out.
struct HomeCard {
    TWSurface* surface;
    QWidget* content;
};

HomeCard homeCard(QWidget* parent)
{
    auto* surface = new TWSurface(15, TW::card(), {.padding = 16}, parent);
    auto* content = new QWidget;
    surface->setContent(content);
    return {surface, content};
}

} // namespace

TerminalHomeView::TerminalHomeView(TerminalWorkspaceStore& workspace, ServerDirectoryStore* directory,
                                   TerminalConnectFlow& flow, QWidget* parent)
    : QWidget(parent)
    , workspace_(workspace)
    , directory_(directory)
    , flow_(flow)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll_ = scroll;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* page = new QWidget(scroll);
    scroll->setWidget(page);
    // The page's background glow shows through the home.
    scroll->viewport()->setAutoFillBackground(false);
    page->setAutoFillBackground(false);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(24, 22, 24, 22);
    pageLayout->setSpacing(20);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->setContentsMargins(0, 4, 0, 4);
    header->addWidget(symbolLabel(QStringLiteral("terminal.fill"), localized("终端工作台"),
                                  TWFont::style(TextStyle::title3, QFont::DemiBold), page));
    header->addSpacing(8);
    header->addStretch();
    counts_ = secondaryLabel(QString(), page);
    counts_->setFont(TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced));
    header->addWidget(counts_);
    // "新建终端": the prominent button of the home (the tab strip's "+"
    // opens the same menu).
    newTerminal_ = new QToolButton(page);
    newTerminal_->setObjectName(QStringLiteral("homeNewTerminal"));
    newTerminal_->setText(localized("新建终端"));
    newTerminal_->setToolTip(localized("新建终端 (Ctrl+T)"));
    newTerminal_->setPopupMode(QToolButton::InstantPopup);
    newTerminal_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    newTerminal_->setFont(TWFont::style(TextStyle::headline));
    newTerminal_->setIconSize(QSize(16, 16));
    newTerminal_->setCursor(Qt::PointingHandCursor);
    styleNewTerminalButton();
    auto* menu = new QMenu(newTerminal_);
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { fillNewTerminalMenu(menu, directory_, flow_, window()); });
    newTerminal_->setMenu(menu);
    header->addWidget(newTerminal_);
    pageLayout->addLayout(header);

    content_ = new QWidget(page);
    content_->setMaximumWidth(1500);
    body_ = new QVBoxLayout(content_);
    body_->setContentsMargins(0, 0, 0, 0);
    body_->setSpacing(20);
    pageLayout->addWidget(content_, 0, Qt::AlignTop | Qt::AlignLeft);
    pageLayout->addStretch();

    // The recent panel, rebuilt with the recents, goes above the cards; the
    // section header and the grid stay, and the grid repaints only the cards
    // that changed.
    body_->addWidget(new DesktopSectionHeader(
        localized("快速连接"), {.subtitle = localized("从已保存的服务器恢复或新建终端会话")}, content_));
    grid_ = new TerminalQuickConnectGrid(content_);
    body_->addWidget(grid_);
    connect(grid_, &TerminalQuickConnectGrid::connectRequested, this, [this](const QUuid& serverID) {
        if (const auto server = directory_ ? directory_->server(serverID) : std::nullopt)
            flow_.quickConnectSSH(window(), *server);
    });
    connect(grid_, &TerminalQuickConnectGrid::secondaryActionRequested, this, [this](const QUuid& serverID) {
        if (const auto server = directory_ ? directory_->server(serverID) : std::nullopt; server && openSFTP_)
            openSFTP_(*server);
    });

    connect(&workspace_, &TerminalWorkspaceStore::sessionsChanged, this, [this] { rebuild(); });
    connect(&workspace_, &TerminalWorkspaceStore::recentConnectionsChanged, this, [this] { rebuild(); });
    connect(&workspace_, &TerminalWorkspaceStore::sessionStateChanged, this, [this] { updateCounts(); });
    connect(&flow_, &TerminalConnectFlow::connectingTargetIDChanged, this, [this] { refreshCards(); });
    if (directory_) {
        connect(directory_, &ServerDirectoryStore::serversChanged, this, [this] { refreshCards(); });
        connect(&directory_->runtime(), &ServerRuntimeStore::reachabilityChanged, this, [this] { refreshCards(); });
    }
    rebuild();
    refreshCards();
}

QString TerminalHomeView::countsText() const { return counts_->text(); }

bool TerminalHomeView::showsRecentPanel() const
{
    ensureBuilt();
    return recentPanel_ != nullptr;
}

QList<QPushButton*> TerminalHomeView::recentButtons() const
{
    ensureBuilt();
    return recentPanel_ ? recentPanel_->findChildren<QPushButton*>(QStringLiteral("recentRow")) : QList<QPushButton*>{};
}

TerminalQuickConnectGrid* TerminalHomeView::quickConnectGrid() const
{
    ensureBuilt();
    grid_->flushItems();
    return grid_;
}

void TerminalHomeView::fillNewTerminalMenu(QMenu* menu, ServerDirectoryStore* directory, TerminalConnectFlow& flow,
                                           QWidget* dialogParent)
{
    menu->clear();
    const QList<ManagedServer> linuxServers = directory ? directory->linuxServers() : QList<ManagedServer>{};
    if (!linuxServers.isEmpty()) {
        menu->addSection(localized("Linux SSH"));
        QPointer<TerminalConnectFlow> guard(&flow);
        QPointer<QWidget> parent(dialogParent);
        const QIcon symbol(SymbolImage::pixmap(QStringLiteral("terminal"), 14,
                                               TW::inkSecondary().resolve(menu), menu->devicePixelRatioF()));
        for (const ManagedServer& server : linuxServers) {
            QAction* action = menu->addAction(symbol, server.name);
            QObject::connect(action, &QAction::triggered, menu, [guard, parent, server] {
                if (guard)
                    guard->quickConnectSSH(parent.data(), server);
            });
        }
    }
    if (!directory || directory->servers().isEmpty()) {
        QAction* none = menu->addAction(localized("请先添加服务器"));
        none->setEnabled(false);
    }
}

void TerminalHomeView::popUpNewTerminalMenu(QWidget* anchor)
{
    QWidget* at = anchor ? anchor : newTerminal_;
    QPoint where = at->mapToGlobal(QPoint(0, at->height()));
    if (at == newTerminal_ && !newTerminal_->isVisible())
        where = mapToGlobal(QPoint(0, 0));
    newTerminal_->menu()->popup(where);
}

void TerminalHomeView::setSFTPOpener(SFTPOpener opener)
{
    openSFTP_ = std::move(opener);
    refreshCards();
}

void TerminalHomeView::showFirstSession()
{
    const auto& sessions = workspace_.sessions();
    if (!sessions.empty())
        workspace_.select(*sessions.front());
}

void TerminalHomeView::updateCounts()
{
    counts_->setText(localized("%lld 在线 · %lld 活动", {static_cast<long long>(workspace_.onlineSessionCount()),
                                                          static_cast<long long>(workspace_.activeSessionCount())}));
}

void TerminalHomeView::rebuild()
{
    updateCounts();
    stale_ = true;
    if (isVisible())
        build();
}

void TerminalHomeView::refreshCards()
{
    cardsStale_ = true;
    if (isVisible())
        updateCards();
}

void TerminalHomeView::ensureBuilt() const
{
    auto* self = const_cast<TerminalHomeView*>(this);
    if (stale_)
        self->build();
    if (cardsStale_)
        self->updateCards();
}

void TerminalHomeView::showEvent(QShowEvent* event)
{
    ensureBuilt();
    // Cards made while hidden reach the grid now, not a turn later: the
    // page then settles in the turn that shows it, and its cards are drawn
    // once, at the width they keep. A turn later, the page was first laid
    // out without them (and without its scroll bar), then drew every card
    // in view at that width, and again at the narrower one once the scroll
    // bar came.
    grid_->flushItems();
    // The layouts settle now as well, down to the scroll area's content
    // and its bar, so that the first paint has the grid at the width it
    // keeps. Left to their posted requests, they came after that paint:
    // the page was first drawn with the grid one line tall and no scroll
    // bar, then every card in view again.
    for (QWidget* level : {static_cast<QWidget*>(this), scroll_->widget()}) {
        if (QLayout* layout = level->layout())
            layout->activate();
    }
    QEvent settle(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(scroll_, &settle);
    QWidget::showEvent(event);
}

void TerminalHomeView::build()
{
    stale_ = false;
    if (recentPanel_) {
        // A button of the old panel may be the one whose click got us here:
        // detach now, delete once its signal has returned.
        body_->removeWidget(recentPanel_);
        recentPanel_->hide();
        recentPanel_->setParent(nullptr);
        recentPanel_->deleteLater();
    }
    recentPanel_ = nullptr;
    showSessions_ = nullptr;
    if (!workspace_.sessions().empty() || !workspace_.recentConnections().empty()) {
        recentPanel_ = makeRecentPanel();
        body_->insertWidget(0, recentPanel_);
    }
}

QWidget* TerminalHomeView::makeRecentPanel()
{
    const HomeCard card = homeCard(content_);
    QWidget* panel = card.content;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(13);
    layout->addWidget(symbolLabel(QStringLiteral("clock"), localized("最近会话"), TWFont::style(TextStyle::headline),
                                  panel));

    auto* list = new QVBoxLayout;
    list->setSpacing(4);
    layout->addLayout(list);
    const auto& recents = workspace_.recentConnections();
    if (recents.empty()) {
        auto* empty = secondaryLabel(localized("连接服务器后，这里会保留最近使用记录。"), panel);
        empty->setMinimumHeight(96);
        empty->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        empty->setWordWrap(true);
        empty->setFont(TWFont::style(TextStyle::callout));
        list->addWidget(empty);
    }
    const int rows = std::min<int>(kRecentRows, int(recents.size()));
    for (int i = 0; i < rows; ++i) {
        const RecentTerminalConnection recent = recents[size_t(i)];
        auto* row = new QPushButton(panel);
        row->setObjectName(QStringLiteral("recentRow"));
        row->setFlat(true);
        row->setProperty("recentID", recent.id());
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(6, 5, 6, 5);
        rowLayout->setSpacing(9);
        auto* symbol = new TWTintedSymbol(terminalKindSymbol(recent.kind), kindColor(recent.kind),
                                          {.symbolSide = SymbolImage::boxSide(TWFont::size(TextStyle::body))}, row);
        symbol->setFixedWidth(18);
        rowLayout->addWidget(symbol);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* title = new QLabel(recent.title, row);
        title->setTextFormat(Qt::PlainText);
        texts->addWidget(title);
        auto* subtitle = secondaryLabel(recent.subtitle, row);
        subtitle->setTextFormat(Qt::PlainText);
        subtitle->setFont(TWFont::style(TextStyle::caption));
        texts->addWidget(subtitle);
        rowLayout->addLayout(texts, 1);
        auto* when = secondaryLabel(relativeText(recent.lastOpenedAt), row);
        when->setFont(TWFont::style(TextStyle::caption2));
        rowLayout->addWidget(when);
        for (QLabel* label : row->findChildren<QLabel*>())
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->setMinimumHeight(rowLayout->sizeHint().height());
        connect(row, &QPushButton::clicked, this, [this, recent] { flow_.openRecent(window(), recent); });
        list->addWidget(row);
    }
    auto* divider = new QFrame(panel);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    divider->setForegroundRole(QPalette::Mid);
    layout->addWidget(divider);
    showSessions_ = new QPushButton(localized("查看活动标签"), panel);
    showSessions_->setFlat(true);
    showSessions_->setEnabled(!workspace_.sessions().empty());
    connect(showSessions_, &QPushButton::clicked, this, [this] { showFirstSession(); });
    layout->addWidget(showSessions_, 0, Qt::AlignLeft);
    return card.surface;
}

void TerminalHomeView::updateCards()
{
    cardsStale_ = false;
    QList<TerminalQuickConnectGrid::Item> items;
    if (directory_) {
        const std::optional<QString> connectingTarget = flow_.connectingTargetID();
        for (const ManagedServer& server : directory_->linuxServers()) {
            TerminalQuickConnectGrid::Item item;
            item.serverID = server.id;
            item.kind = TerminalQuickConnectGrid::Item::Kind::ssh;
            item.title = server.name;
            item.endpoint = server.endpointSummary();
            item.detail = QStringLiteral("Linux · SSH");
            item.badge = QStringLiteral("SSH");
            // A server whose last check failed cannot be connected from its
            // card (the new-terminal menu still offers it); no result counts
            // as reachable.
            item.isAvailable = directory_->runtime().status(server.id).reachability.lastReachable.value_or(true);
            // The key is text made from the id: made only while a target connects.
            item.isConnecting = connectingTarget && *connectingTarget == TerminalConnectFlow::sshTargetKey(server.id);
            item.hasSecondaryAction = bool(openSFTP_);
            items.append(std::move(item));
        }
        // A Proxmox server whose cluster has not been read yet: a card that
        // asks for a refresh and cannot connect.
        const QString pveDetail = localized("PVE Shell · 请先刷新集群");
        const QString pveBadge = localized("待刷新");
        for (const ManagedServer& server : directory_->pveServers()) {
            TerminalQuickConnectGrid::Item item;
            item.serverID = server.id;
            item.kind = TerminalQuickConnectGrid::Item::Kind::pvePlaceholder;
            item.title = server.name;
            item.endpoint = server.endpoint().host;
            item.detail = pveDetail;
            item.badge = pveBadge;
            item.isAvailable = false;
            items.append(std::move(item));
        }
    }
    grid_->setItems(std::move(items));
}

void TerminalHomeView::styleNewTerminalButton()
{
    // The design system's filled look, text and symbol in the ink made for
    // the fill of the appearance.
    applyProminentButtonStyle(newTerminal_, QStringLiteral("terminal.fill"));
}

void TerminalHomeView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && newTerminal_)
        styleNewTerminalButton();
}

} // namespace tw
