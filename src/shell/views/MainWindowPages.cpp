// The main window's detail column: the page of the route, shown anew or
// updated in place; the server pages kept alive, hidden, after they left;
// the pages retired one per turn; the window's limits and title that follow
// the page; the commands a shown Linux page publishes.

#include "shell/views/MainWindow.h"

#include "design/views/DesktopChrome.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/views/LinuxServerWorkspaceView.h"
#include "pve/views/PVEClusterDetailView.h"
#include "pve/views/PVEInstanceDetailView.h"
#include "pve/views/PVEResourceDetailView.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/DetailPageFactory.h"
#include "shell/views/ServerDirectoryPage.h"
#include "shell/views/overview/OverviewView.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

namespace tw {

QWidget* MainWindow::currentDetailWidget() const
{
    return stack_->currentWidget();
}

void MainWindow::showRoute()
{
    const NavigationRoute& route = context_.navigation->route();
    const DetailPage page = detailPageFor(route, context_.directory->servers());
    const bool kept = pageShown_ && keepsPage(detailPage_, page);
    const DetailPage left = detailPage_;
    detailPage_ = page;
    if (kept) {
        updateShownPage(route);
    } else {
        QWidget* leaving = transientPage_;
        showNewPage(route);
        if (leaving && leaving != transientPage_)
            leavePage(leaving, left);
    }
    updateLimits();
    updateTitle();
    startMonitoring();
}

void MainWindow::updateShownPage(const NavigationRoute& route)
{
    // The same server's record (a new name, a reachability check) and the
    // route's module reach the page in place.
    QWidget* shown = stack_->currentWidget();
    if (auto* linuxPage = qobject_cast<LinuxServerWorkspaceView*>(shown)) {
        linuxPage->setServer(*detailPage_.server);
        linuxPage->setModule(detailPage_.module.value_or(LinuxServerModule::overview));
    } else if (auto* cluster = qobject_cast<PVEClusterDetailView*>(shown)) {
        cluster->setServer(*detailPage_.server);
    } else if (auto* resource = qobject_cast<PVEResourceDetailView*>(shown)) {
        resource->setServer(*detailPage_.server);
    } else if (auto* guest = qobject_cast<PVEInstanceDetailView*>(shown)) {
        // Another guest (or cluster) on the same kind of page.
        guest->setRoute(route.id(), route.instanceID());
    } else if (route.kind() == NavigationRoute::Kind::assistant) {
        // The assistant's page takes up another server or launch in place.
        updateAssistantPage();
    }
}

void MainWindow::showNewPage(const NavigationRoute& route)
{
    const DetailPage& page = detailPage_;
    QWidget* shown = nullptr;
    // A recent page that goes on showing the route.
    QWidget* reused = nullptr;
    switch (page.kind) {
    case DetailPage::Kind::overview:
        shown = overviewPage_;
        break;
    case DetailPage::Kind::terminalWorkspace:
        shown = terminalPage_;
        break;
    case DetailPage::Kind::linuxWorkspace:
    case DetailPage::Kind::pveCluster:
    case DetailPage::Kind::pveResource:
        shown = reused = takeRecentPage(page);
        break;
    case DetailPage::Kind::pveInstance:
    case DetailPage::Kind::remoteDesktopHub:
    case DetailPage::Kind::unavailable:
    case DetailPage::Kind::missingServer:
        break;
    }
    if (!shown)
        shown = pages_->makePage(page, route, stack_);
    pageShown_ = true;
    const bool permanent = shown == directoryPage_ || shown == terminalPage_ || shown == overviewPage_;
    if (!permanent)
        stack_->addWidget(shown);
    // A new page's scroll bars get their look before its first layout
    // (restyled a turn later they would lay out and paint it again).
    if (!reused)
        scrollAppearance_->styleNow(shown);
    switchPage(shown);
    transientPage_ = permanent ? nullptr : shown;
    // A recent page shows the record and module of the route as they are
    // now.
    if (reused)
        updateShownPage(route);
    publishLinuxCommands(shown);
    showRouteToolbarItems(shown);
}

QList<QWidget*> MainWindow::recentPages() const
{
    QList<QWidget*> pages;
    for (const RecentPage& recent : recentPages_) {
        if (recent.widget)
            pages.append(recent.widget);
    }
    return pages;
}

void MainWindow::leavePage(QWidget* page, const DetailPage& shownAs)
{
    // Only a server's page is kept, while its server is saved with the same
    // identity; and not one with a window of its own open over it (a
    // dialog, a sheet, a menu), which goes with its page as it always did.
    bool keep = shownAs.server
        && (shownAs.kind == DetailPage::Kind::linuxWorkspace || shownAs.kind == DetailPage::Kind::pveCluster
            || shownAs.kind == DetailPage::Kind::pveResource);
    if (keep) {
        const std::optional<ManagedServer> saved = context_.directory->server(shownAs.server->id);
        keep = saved && sameServerIdentity(*saved, *shownAs.server);
    }
    if (keep) {
        const QList<QWidget*> inside = page->findChildren<QWidget*>();
        keep = std::none_of(inside.begin(), inside.end(), [](const QWidget* w) { return w->isWindow() && w->isVisible(); });
    }
    if (!keep) {
        retirePage(page);
        return;
    }
    // Out of the stack (whose layout would go on sizing it), hidden, still
    // the stack's child.
    stack_->removeWidget(page);
    page->hide();
    recentPages_.append({shownAs, page});
    while (recentPages_.size() > recentPageLimit) {
        const RecentPage oldest = recentPages_.takeFirst();
        if (oldest.widget)
            retirePage(oldest.widget);
    }
}

QWidget* MainWindow::takeRecentPage(const DetailPage& page)
{
    for (qsizetype i = recentPages_.size() - 1; i >= 0; --i) {
        const RecentPage recent = recentPages_[i];
        if (!recent.widget || !keepsPage(recent.page, page))
            continue;
        recentPages_.removeAt(i);
        return recent.widget;
    }
    return nullptr;
}

void MainWindow::pruneRecentPages()
{
    for (qsizetype i = recentPages_.size() - 1; i >= 0; --i) {
        const RecentPage& recent = recentPages_[i];
        const std::optional<ManagedServer> saved =
            recent.page.server ? context_.directory->server(recent.page.server->id) : std::nullopt;
        if (recent.widget && saved && sameServerIdentity(*saved, *recent.page.server))
            continue;
        QPointer<QWidget> widget = recent.widget;
        recentPages_.removeAt(i);
        if (widget)
            retirePage(widget);
    }
}

void MainWindow::retirePage(QWidget* page)
{
    stack_->removeWidget(page);
    page->hide();
    retiredPages_.append(page);
    if (!retiredPagesHeld_ && !retireTimer_->isActive())
        retireTimer_->start(retiredPageDelay);
}

void MainWindow::holdRetiredPages(bool held)
{
    retiredPagesHeld_ = held;
    if (held)
        retireTimer_->stop();
    else if (!retiredPages_.isEmpty() && !retireTimer_->isActive())
        retireTimer_->start(retiredPageDelay);
}

void MainWindow::destroyRetiredPage()
{
    while (!retiredPages_.isEmpty()) {
        const QPointer<QWidget> page = retiredPages_.takeFirst();
        if (!page)
            continue;
        // A child widget being destroyed marks its rectangle of the widget
        // it sits in for repainting, shown or not: the retired page still
        // sits in the stack, at the shown page's place, so each deletion
        // repainted the whole shown page. The retired page is hidden, so
        // nothing of it is on screen to paint over: hold the stack's updates
        // by its own attribute (which walks nothing) while it goes.
        const bool held = stack_->testAttribute(Qt::WA_UpdatesDisabled);
        if (page->parentWidget() == stack_ && page->isHidden())
            stack_->setAttribute(Qt::WA_UpdatesDisabled, true);
        delete page.data();
        stack_->setAttribute(Qt::WA_UpdatesDisabled, held);
        break;
    }
    // The others one per turn.
    if (!retiredPages_.isEmpty() && !retiredPagesHeld_)
        retireTimer_->start(0);
}

void MainWindow::switchPage(QWidget* shown)
{
    // A stacked widget turns its own updates off and on around a switch,
    // and each turn walks every widget of the page that leaves and of the
    // one that comes (marking each one dirty again). The stack is repainted
    // whole after a switch anyway: hold its updates by its own attribute,
    // which walks nothing, and repaint it once.
    const bool held = stack_->testAttribute(Qt::WA_UpdatesDisabled);
    stack_->setAttribute(Qt::WA_UpdatesDisabled, true);
    stack_->setCurrentWidget(shown);
    stack_->setAttribute(Qt::WA_UpdatesDisabled, held);
    if (!held)
        stack_->update();
}

void MainWindow::publishLinuxCommands(QWidget* shown)
{
    auto* page = qobject_cast<LinuxServerWorkspaceView*>(shown);
    if (!page) {
        if (linuxCommands_)
            setLinuxWorkspaceCommands(std::nullopt);
        return;
    }
    QPointer<LinuxServerWorkspaceView> guard(page);
    LinuxWorkspaceCommandActions actions;
    actions.refresh = [guard] {
        if (guard)
            guard->refresh();
    };
    actions.focusSearch = [guard] {
        if (guard)
            guard->focusSearch();
    };
    actions.openTerminal = [guard] {
        if (guard)
            guard->openTerminal();
    };
    actions.toggleInspector = [guard] {
        if (guard)
            guard->toggleInspector();
    };
    actions.canToggleInspector = page->canToggleInspector();
    setLinuxWorkspaceCommands(std::move(actions));
}

void MainWindow::updateLimits()
{
    const bool assistant = context_.navigation->route().kind() == NavigationRoute::Kind::assistant;
    detailColumn_->setMinimumWidth(assistant ? assistantMinimumDetailWidth : minimumDetailWidth);
    minimumSize_->setMinimum(assistant ? assistantMinimumContentSize : minimumContentSize);
    // The assistant's page has no toolbar items.
    toolbar_->setVisible(!assistant);
}

void MainWindow::updateTitle()
{
    const QString product = QStringLiteral("Tarnwick");
    QString page = detailPage_.kind == DetailPage::Kind::terminalWorkspace ? terminalPage_->windowTitle()
                                                                           : detailPage_.title;
    if (auto* guest = qobject_cast<PVEInstanceDetailView*>(currentDetailWidget()))
        page = guest->pageTitle();
    setWindowTitle(page.isEmpty() ? product : page + QStringLiteral(" — ") + product);
}

void MainWindow::openRoute(const NavigationRoute& route)
{
    context_.navigation->reveal(route);
    context_.navigation->navigate(route);
}

} // namespace tw
