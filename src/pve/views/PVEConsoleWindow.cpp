/*
 * Finds the guest behind a console window and keeps the right content on screen for it. The
 * resolver looks up the server and guest in the directory and cluster stores, runs its check again
 * on their change signals, and shows either a text page or one window view. That view picks its
 * content from the launch mode, the graphics state, and the official session or error it holds.
 * Asynchronous steps store their result and then ask the view to choose again. A direct console
 * can switch to the official one through a policy that grants this once.
 */
#include "pve/views/PVEConsoleWindow.h"

#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/views/DesktopPVEConsoleView.h"
#include "pve/views/PVEConsoleWebEngine.h"
#include "pve/views/PVEConsoleWindowView.h"
#include "pve/views/PVERemoteDesktopConsoleView.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tw {

// Grants the switch at most once: the first call with the fallback enabled returns true and sets
// the flag, and later calls return false. A refusal while disabled leaves the flag unset.
bool PVEConsoleLaunchPolicy::consumeOfficialFallback()
{
    if (!officialFallbackEnabled || didUseOfficialFallback)
        return false;
    didUseOfficialFallback = true;
    return true;
}

// Both conditions must hold for the direct console, so an LXC container gets the official one even
// with the direct setting on.
PVEConsoleLaunchMode pveConsoleLaunchMode(const PVEInstanceSummary& instance, bool directNoVNCEnabled)
{
    return instance.kind == PVEGuestKind::qemu && directNoVNCEnabled ? PVEConsoleLaunchMode::directNoVNC
                                                                      : PVEConsoleLaunchMode::officialNoVNC;
}

// Node "pve1" with vmid 101 gives "pve1 · PVE noVNC · VM 101".
QString pveDirectConsoleSubtitle(const PVEInstanceSummary& instance)
{
    return instance.node + QStringLiteral(" · PVE noVNC · VM ") + QString::number(instance.vmid);
}

// Container 200 on node "pve1" gives "pve1 · PVE xterm.js · CT 200"; other guests get noVNC and
// VM.
QString pveOfficialConsoleSubtitle(const PVEInstanceSummary& instance)
{
    const bool container = instance.kind == PVEGuestKind::lxc;
    return instance.node + QStringLiteral(" · PVE ") + (container ? QStringLiteral("xterm.js") : QStringLiteral("noVNC"))
        + QStringLiteral(" · ") + (container ? QStringLiteral("CT ") : QStringLiteral("VM "))
        + QString::number(instance.vmid);
}

// ---- window view

PVEConsoleWindowView::PVEConsoleWindowView(PVEInstanceSummary instance, ManagedServer server, PVEConsoleLaunchMode mode,
                                           PVEConsoleLaunchPolicy policy, const PVEConsoleWindowServices& services,
                                           QWidget* parent)
    : QWidget(parent),
      instance_(std::move(instance)),
      server_(std::move(server)),
      services_(services),
      mode_(mode),
      launchPolicy_(policy)
{
    stack_ = new QStackedLayout(this);
    // The shared context is made while the official console's session is
    // asked for.
    preparePVEConsoleGraphics(this, [] {});
    // In official mode this goes on to request the session, so graphics and session are prepared
    // side by side. In direct mode it joins the graphics work begun above as one more waiter.
    showContent();
}

PVEConsoleWindowView::~PVEConsoleWindowView()
{
    // The callbacks given to preparation_ capture a bare `this`, so the work is cancelled before
    // the members they write are destroyed.
    preparation_.cancel();
}

void PVEConsoleWindowView::setContent(QWidget* content)
{
    if (content_) {
        stack_->removeWidget(content_);
        // Deleted later, not here, because the swap can start inside the old page's own signal: a
        // click on its retry button runs prepareOfficialConsole, then showContent, then this
        // method.
        content_->deleteLater();
    }
    content_ = content;
    stack_->addWidget(content);
    stack_->setCurrentWidget(content);
}

// Builds a page but does not show it; the caller passes it to setContent. An empty buttonTitle
// gives a page without a button, and a button given here requests the official session.
QWidget* PVEConsoleWindowView::makeStatePage(const QString& headline, const QString& detail, const QString& buttonTitle)
{
    auto* page = new QWidget(this);
    page->setMinimumSize(900, 620);
    page->setAttribute(Qt::WA_StyledBackground);
    page->setStyleSheet(QStringLiteral("background: black; color: white;"));
    auto* column = new QVBoxLayout(page);
    column->addStretch(1);
    auto* title = new QLabel(headline, page);
    title->setObjectName(QStringLiteral("headline"));
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setBold(true);
    title->setFont(font);
    auto* text = new QLabel(detail, page);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    text->setMaximumWidth(480);
    column->addWidget(title);
    column->addWidget(text, 0, Qt::AlignHCenter);
    if (!buttonTitle.isEmpty()) {
        auto* button = new QPushButton(buttonTitle, page);
        connect(button, &QPushButton::clicked, this, [this] { prepareOfficialConsole(); });
        column->addWidget(button, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    return page;
}

void PVEConsoleWindowView::showContent()
{
    // A console draws through the shared OpenGL context, made on a worker
    // the first time a console window opens; the window says it prepares
    // until then (the official console's session is asked for meanwhile).
    if (!pveConsoleGraphicsReady() && (mode_ == PVEConsoleLaunchMode::directNoVNC || officialSession_)) {
        // Official mode without a session does not stop here: it falls through to the request
        // below, and waits here if the session arrives before the graphics.
        setContent(makeStatePage(localized("正在准备 PVE 控制台"),
                                 localized("使用已登录的 PVE 会话，不需要 Windows 账号密码"), QString()));
        if (!awaitingGraphics_) {
            // Keeps repeated passes, such as one made when the session arrives, from adding a
            // second waiter.
            awaitingGraphics_ = true;
            QPointer<PVEConsoleWindowView> self(this);
            preparePVEConsoleGraphics(this, [self] {
                if (!self)
                    return;
                self->awaitingGraphics_ = false;
                // The shared context is set before waiters run, so this pass gets beyond the
                // readiness check.
                self->showContent();
            });
        }
        return;
    }
    if (mode_ == PVEConsoleLaunchMode::directNoVNC) {
        auto relay = std::make_shared<PVENoVNCBridgeRelay>();
        // The send callback holds the relay weakly: it does not keep the relay alive, and messages
        // sent once it is gone are dropped.
        std::weak_ptr<PVENoVNCBridgeRelay> weakRelay = relay;
        PVEClusterStore* monitoring = &services_.monitoring;
        QPointer<PVEConsoleWindowView> self(this);
        auto controller = std::make_unique<PVENoVNCSessionController>(
            [monitoring, self](std::stop_token stop) -> QCoro::Task<PVEDirectConsoleSession> {
                // The guest and server of this moment.
                if (!self)
                    throw CancellationError();
                // Copied before the coroutine suspends, since the view may be gone by the time it
                // resumes.
                PVEInstanceSummary instance = self->instance_;
                ManagedServer server = self->server_;
                co_return co_await monitoring->makeDirectConsoleSession(std::move(instance), std::move(server), stop);
            },
            [weakRelay](const PVEConsoleBridgeMessage& message) {
                if (auto live = weakRelay.lock())
                    live->send(message);
            },
            PVENoVNCSessionController::Options{});
        setContent(new PVERemoteDesktopConsoleView(
            instance_.name, pveDirectConsoleSubtitle(instance_), [this] { useOfficialConsole(); }, std::move(controller),
            relay, services_.pins, services_.isOfficialFallbackEnabled, this));
        return;
    }
    if (officialSession_) {
        setContent(new DesktopPVEConsoleView(*officialSession_, instance_.name, pveOfficialConsoleSubtitle(instance_),
                                             services_.pins, this));
        return;
    }
    // Returning here leaves a failure on screen until the user presses the button; falling through
    // would send a new request after each failure.
    if (officialError_) {
        setContent(makeStatePage(localized("无法打开 PVE 控制台"), *officialError_, localized("使用 PVE 会话重试")));
        return;
    }
    // isPreparing_ is already true when prepareOfficialConsole redraws after clearing an error,
    // and false on a first pass, where the request starts just below.
    setContent(makeStatePage(isPreparing_ ? localized("正在切换至 PVE 官方控制台") : localized("正在准备 PVE 控制台"),
                             localized("使用已登录的 PVE 会话，不需要 Windows 账号密码"), QString()));
    prepareOfficialConsole();
}

// Callback of the direct console view. The mode changes at once and the page on a later event loop
// turn; a repeated call in between stops at the policy.
void PVEConsoleWindowView::useOfficialConsole()
{
    if (!launchPolicy_.consumeOfficialFallback())
        return;
    mode_ = PVEConsoleLaunchMode::officialNoVNC;
    // Not from inside the direct console's own call.
    QMetaObject::invokeMethod(this, [this] { showContent(); }, Qt::QueuedConnection);
}

void PVEConsoleWindowView::prepareOfficialConsole()
{
    if (isPreparing_)
        return;
    // Set before showContent, which calls this method again; the guard above then ends that nested
    // call instead of starting a second request.
    isPreparing_ = true;
    // A redraw is needed only to replace an error page. When showContent made the call, the
    // waiting page is already up.
    const bool hadError = officialError_.has_value();
    officialError_.reset();
    if (hadError)
        showContent();
    PVEClusterStore* monitoring = &services_.monitoring;
    preparation_.start(
        [monitoring, instance = instance_, server = server_](std::stop_token stop) {
            return monitoring->makeWebConsoleSession(instance, server, stop);
        },
        [this](PVEWebConsoleSession session) {
            // Cleared on success and failure alike; left set, it would make the retry button do
            // nothing.
            isPreparing_ = false;
            officialSession_ = std::move(session);
            showContent();
        },
        [this](const std::exception& error) {
            isPreparing_ = false;
            const auto* known = dynamic_cast<const Error*>(&error);
            officialError_ = known ? known->userMessage() : QString::fromLocal8Bit(error.what());
            showContent();
        });
}

// ---- resolver

PVEConsoleWindowResolver::PVEConsoleWindowResolver(QUuid serverID, QString instanceID,
                                                   const PVEConsoleWindowServices& services, QWidget* parent)
    : QWidget(parent), serverID_(serverID), instanceID_(std::move(instanceID)), services_(services)
{
    setMinimumSize(720, 480);
    stack_ = new QStackedLayout(this);
    page_ = new QWidget(this);
    auto* column = new QVBoxLayout(page_);
    column->addStretch(1);
    pageTitle_ = new QLabel(page_);
    pageTitle_->setAlignment(Qt::AlignCenter);
    QFont font = pageTitle_->font();
    font.setBold(true);
    pageTitle_->setFont(font);
    pageDetail_ = new QLabel(page_);
    pageDetail_->setAlignment(Qt::AlignCenter);
    pageDetail_->setWordWrap(true);
    pageDetail_->setMaximumWidth(460);
    pageRetry_ = new QPushButton(localized("重新读取 PVE 实例"), page_);
    connect(pageRetry_, &QPushButton::clicked, this, [this] { retryRefresh(); });
    column->addWidget(pageTitle_);
    column->addWidget(pageDetail_, 0, Qt::AlignHCenter);
    column->addWidget(pageRetry_, 0, Qt::AlignHCenter);
    column->addStretch(1);
    stack_->addWidget(page_);

    // Connected before the first evaluation. Store signals carry a server id, and those for other
    // servers are ignored.
    connect(&services_.directory, &ServerDirectoryStore::serversChanged, this, [this] { evaluate(); });
    connect(&services_.monitoring, &PVEClusterStore::snapshotChanged, this, [this](const QUuid& id) {
        if (id == serverID_)
            evaluate();
    });
    connect(&services_.monitoring, &PVEClusterStore::errorMessageChanged, this, [this](const QUuid& id) {
        if (id == serverID_)
            evaluate();
    });
    evaluate();
}

std::optional<ManagedServer> PVEConsoleWindowResolver::server() const
{
    for (const ManagedServer& server : services_.directory.pveServers()) {
        if (server.id == serverID_)
            return server;
    }
    return std::nullopt;
}

// An empty result covers three cases: the server is gone, it has no snapshot yet, or its snapshot
// lacks this guest.
std::optional<PVEInstanceSummary> PVEConsoleWindowResolver::snapshotInstance() const
{
    if (!server())
        return std::nullopt;
    const auto snapshot = services_.monitoring.snapshot(serverID_);
    if (!snapshot)
        return std::nullopt;
    for (const PVEInstanceSummary& instance : snapshot->instances) {
        if (instance.id == instanceID_)
            return instance;
    }
    return std::nullopt;
}

// Empty while a console is shown instead of the text page.
QString PVEConsoleWindowResolver::pageTitle() const
{
    return stack_->currentWidget() == page_ ? pageTitle_->text() : QString();
}

// Showing a page gives up the console view. Clearing the pointer makes the next successful
// evaluation build a new one, with a fresh launch policy.
void PVEConsoleWindowResolver::showPage(const QString& title, const QString& detail, bool retry)
{
    if (windowView_) {
        stack_->removeWidget(windowView_);
        windowView_->deleteLater();
        windowView_ = nullptr;
    }
    pageTitle_->setText(title);
    pageDetail_->setText(detail);
    pageRetry_->setVisible(retry);
    stack_->setCurrentWidget(page_);
}

void PVEConsoleWindowResolver::evaluate()
{
    lease_.remember(snapshotInstance());
    const auto server = this->server();
    if (!server) {
        // A missing server outranks the leased guest. No retry is offered, as retryRefresh does
        // nothing without a server.
        refresh_.cancel();
        refreshingFor_.reset();
        showPage(localized("PVE 服务器不再可用"), localized("该 PVE 服务器已从服务器目录中删除。"), false);
        return;
    }
    // The leased instance stands in when the current snapshot does not have the guest.
    const auto instance = snapshotInstance() ? snapshotInstance() : lease_.instance;
    if (instance) {
        refresh_.cancel();
        refreshingFor_.reset();
        window()->setWindowTitle(instance->name);
        if (windowView_) {
            // An existing view is updated, not rebuilt, so its session survives snapshot changes.
            // Mode and policy therefore stay as chosen at creation, even if the settings change.
            windowView_->updateInstance(*instance);
            return;
        }
        const PVEConsoleLaunchMode mode = pveConsoleLaunchMode(
            *instance, services_.isDirectNoVNCEnabled && services_.isDirectNoVNCEnabled());
        PVEConsoleLaunchPolicy policy;
        // The defaults differ when a setting's function is unset: the fallback counts as on, the
        // direct console as off.
        policy.officialFallbackEnabled = !services_.isOfficialFallbackEnabled || services_.isOfficialFallbackEnabled();
        windowView_ = new PVEConsoleWindowView(*instance, *server, mode, policy, services_, this);
        stack_->addWidget(windowView_);
        stack_->setCurrentWidget(windowView_);
        return;
    }
    const auto error = services_.monitoring.errorMessage(serverID_);
    showPage(localized("正在恢复 PVE 控制台"),
             error.value_or(localized("正在从 PVE 刷新虚拟机信息，不会使用客体系统账号。")), error.has_value());
    // One automatic refresh per appearance of the loading page.
    if (refreshingFor_ == instanceID_)
        return;
    // Outlives the refresh itself: a changed error message leads back here, and without this mark
    // each failure could start another refresh. Finding the guest or losing the server clears it.
    refreshingFor_ = instanceID_;
    PVEClusterStore* monitoring = &services_.monitoring;
    // The completion callback is empty because results come back through the store signals
    // connected in the constructor.
    refresh_.start([monitoring, server = *server](std::stop_token stop) { return monitoring->refresh(server, false, stop); },
                   [] {});
}

// Uses its own task, so evaluate cancelling refresh_ does not touch it, and it ignores the
// refreshingFor_ mark. The server is looked up again, since it may have been removed after the
// page was drawn.
void PVEConsoleWindowResolver::retryRefresh()
{
    const auto server = this->server();
    if (!server)
        return;
    PVEClusterStore* monitoring = &services_.monitoring;
    userRefresh_.start(
        [monitoring, server = *server](std::stop_token stop) { return monitoring->refresh(server, true, stop); },
                       [] {});
}

QWidget* makePVEConsoleWindowContent(const QUuid& serverID, const QString& instanceID,
                                     const PVEConsoleWindowServices& services, QWidget* parent)
{
    return new PVEConsoleWindowResolver(serverID, instanceID, services, parent);
}

} // namespace tw
