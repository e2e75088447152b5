#include "terminal/views/TerminalHomeView.h"

#include "design/TW.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalConnectFlow.h"
#include "terminal/views/TerminalQuickConnectCard.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QPushButton>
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

QString kindSymbol(TerminalSessionKind kind)
{
    switch (kind) {
    case TerminalSessionKind::ssh:
        return QStringLiteral("›_");
    case TerminalSessionKind::pveShell:
        return QStringLiteral("▤");
    case TerminalSessionKind::dockerExec:
        return QStringLiteral("◫");
    case TerminalSessionKind::localShell:
    case TerminalSessionKind::agent:
        return QStringLiteral("✦");
    }
    return {};
}

QLabel* secondaryLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // A role, not a copied colour, so the text follows appearance changes.
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* titleLabel(const QString& text, double scale, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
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
    auto* surface = new TWSurface(15, 16, TW::card(), parent);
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
    header->addWidget(titleLabel(localized("终端工作台"), 1.35, page));
    header->addStretch();
    counts_ = secondaryLabel(QString(), page);
    header->addWidget(counts_);
    newTerminal_ = new QToolButton(page);
    newTerminal_->setText(localized("新建终端"));
    newTerminal_->setToolTip(localized("新建终端 (Ctrl+T)"));
    newTerminal_->setPopupMode(QToolButton::InstantPopup);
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

    connect(&workspace_, &TerminalWorkspaceStore::sessionsChanged, this, [this] { rebuild(); });
    connect(&workspace_, &TerminalWorkspaceStore::recentConnectionsChanged, this, [this] { rebuild(); });
    connect(&workspace_, &TerminalWorkspaceStore::sessionStateChanged, this, [this] { updateCounts(); });
    connect(&flow_, &TerminalConnectFlow::connectingTargetIDChanged, this, [this] { rebuild(); });
    if (directory_)
        connect(directory_, &ServerDirectoryStore::serversChanged, this, [this] { rebuild(); });
    rebuild();
}

QString TerminalHomeView::countsText() const { return counts_->text(); }

bool TerminalHomeView::showsRecentPanel() const { return recentPanel_ != nullptr; }

QList<QPushButton*> TerminalHomeView::recentButtons() const
{
    return recentPanel_ ? recentPanel_->findChildren<QPushButton*>(QStringLiteral("recentRow")) : QList<QPushButton*>{};
}

QList<QPushButton*> TerminalHomeView::connectButtons() const
{
    return content_->findChildren<QPushButton*>(QStringLiteral("sshConnect"));
}

QPushButton* TerminalHomeView::connectButton(const QUuid& serverID) const
{
    for (QPushButton* button : connectButtons()) {
        if (button->property("serverID").toUuid() == serverID)
            return button;
    }
    return nullptr;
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
        for (const ManagedServer& server : linuxServers) {
            QAction* action = menu->addAction(server.name);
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
    rebuild();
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
    while (QLayoutItem* item = body_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // A button of the old content may be the one whose click got us
            // here: detach now, delete once its signal has returned.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    recentPanel_ = nullptr;
    showSessions_ = nullptr;
    if (!workspace_.sessions().empty() || !workspace_.recentConnections().empty()) {
        recentPanel_ = makeRecentPanel();
        body_->addWidget(recentPanel_);
    }
    auto* section = new QWidget(content_);
    auto* sectionLayout = new QVBoxLayout(section);
    sectionLayout->setContentsMargins(0, 0, 0, 0);
    sectionLayout->setSpacing(2);
    sectionLayout->addWidget(titleLabel(localized("快速连接"), 1.15, section));
    sectionLayout->addWidget(secondaryLabel(localized("从已保存的服务器恢复或新建终端会话"), section));
    body_->addWidget(section);
    body_->addWidget(makeQuickConnectGrid());
}

QWidget* TerminalHomeView::makeRecentPanel()
{
    const HomeCard card = homeCard(content_);
    QWidget* panel = card.content;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(titleLabel(localized("最近会话"), 1.0, panel));

    const auto& recents = workspace_.recentConnections();
    if (recents.empty()) {
        auto* empty = secondaryLabel(localized("连接服务器后，这里会保留最近使用记录。"), panel);
        empty->setMinimumHeight(96);
        empty->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        empty->setWordWrap(true);
        layout->addWidget(empty);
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
        auto* symbol = new QLabel(kindSymbol(recent.kind), row);
        symbol->setFixedWidth(18);
        rowLayout->addWidget(symbol);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        texts->addWidget(new QLabel(recent.title, row));
        texts->addWidget(secondaryLabel(recent.subtitle, row));
        rowLayout->addLayout(texts, 1);
        rowLayout->addWidget(secondaryLabel(relativeText(recent.lastOpenedAt), row));
        for (QLabel* label : row->findChildren<QLabel*>())
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->setMinimumHeight(rowLayout->sizeHint().height());
        connect(row, &QPushButton::clicked, this, [this, recent] { flow_.openRecent(window(), recent); });
        layout->addWidget(row);
    }
    showSessions_ = new QPushButton(localized("查看活动标签"), panel);
    showSessions_->setFlat(true);
    showSessions_->setEnabled(!workspace_.sessions().empty());
    connect(showSessions_, &QPushButton::clicked, this, [this] { showFirstSession(); });
    layout->addWidget(showSessions_, 0, Qt::AlignLeft);
    return card.surface;
}

QWidget* TerminalHomeView::makeQuickConnectGrid()
{
    auto* grid = new QWidget(content_);
    auto* layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setHorizontalSpacing(14);
    layout->setVerticalSpacing(16);
    if (!directory_)
        return grid;
    const QList<ManagedServer> servers = directory_->linuxServers();
    constexpr int columns = 3;
    for (int i = 0; i < servers.size(); ++i) {
        const ManagedServer server = servers[i];
        const bool connecting = flow_.connectingTargetID() == TerminalConnectFlow::sshTargetKey(server.id);
        TerminalQuickConnectCard::Fields fields;
        fields.icon = QStringLiteral("terminal.fill");
        fields.tint = TW::positive();
        fields.title = server.name;
        fields.endpoint = server.endpointSummary();
        fields.detail = QStringLiteral("Linux · SSH");
        fields.badge = QStringLiteral("SSH");
        fields.badgeColor = TW::positive();
        // A server whose last check failed cannot be connected from its card
        // (the new-terminal menu still offers it); no result counts as
        // reachable.
        fields.isAvailable = server.lastReachable.value_or(true);
        fields.isConnecting = connecting;
        fields.action = [this, server] { flow_.quickConnectSSH(window(), server); };
        if (openSFTP_)
            fields.secondaryAction = [this, server] {
                if (openSFTP_)
                    openSFTP_(server);
            };
        auto* card = new TerminalQuickConnectCard(std::move(fields), grid);
        card->setMinimumWidth(300);
        card->setMaximumWidth(420);
        QPushButton* button = card->connectButton();
        button->setObjectName(QStringLiteral("sshConnect"));
        button->setProperty("serverID", server.id);
        layout->addWidget(card, i / columns, i % columns);
    }
    return grid;
}

} // namespace tw
