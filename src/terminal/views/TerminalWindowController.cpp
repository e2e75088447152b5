/*
 * Keeps one top-level window per route and fills each with the first workspace session that
 * matches it. When the store signals sessionsChanged, a window looks its session up again and
 * swaps between the session view and the unavailable page. The controller holds windows through
 * weak pointers, because they delete themselves on close, and drops the dead entries when it next
 * opens a route.
 */
#include "terminal/views/TerminalWindowController.h"

#include "design/views/ContentUnavailableView.h"
#include "foundation/AppLanguage.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalSessionView.h"

#include <QStackedLayout>

namespace tw {

TerminalWindow::TerminalWindow(TerminalWorkspaceStore& workspace, std::optional<TerminalWindowRoute> route,
                               QWidget* parent)
    : QWidget(parent, Qt::Window)
    , workspace_(workspace)
    , route_(std::move(route))
    , stack_(new QStackedLayout(this))
    , unavailable_(new ContentUnavailableView(localized("终端会话不再可用"), QStringLiteral("terminal.badge.exclamationmark"),
                                              localized("请在主窗口的终端工作区重新打开会话。"), this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    stack_->addWidget(unavailable_);
    resize(defaultSize);
    connect(&workspace_, &TerminalWorkspaceStore::sessionsChanged, this, [this] { refresh(); });
    refresh();
}

TerminalSession* TerminalWindow::session() const { return sessionView_ ? sessionView_->session().get() : nullptr; }

void TerminalWindow::refresh()
{
    std::shared_ptr<TerminalSession> found;
    if (route_)
        found = workspace_.firstSession(route_->serverID, route_->nodeName);
    // A change that leaves this route's session the same keeps its view. Without a view the test
    // fails even when nothing was found, so the first call, from the constructor, still sets up
    // the unavailable page.
    if (sessionView_ && sessionView_->session() == found)
        return;
    if (sessionView_) {
        stack_->removeWidget(sessionView_);
        sessionView_->deleteLater();
        sessionView_ = nullptr;
    }
    if (found) {
        sessionView_ = new TerminalSessionView(found, workspace_.defaults(), this);
        stack_->addWidget(sessionView_);
        stack_->setCurrentWidget(sessionView_);
        setMinimumSize(680, 460);
        setWindowTitle(found->title());
    } else {
        stack_->setCurrentWidget(unavailable_);
        setMinimumSize(540, 360);
        setWindowTitle(localized("终端"));
    }
}

TerminalWindowController::TerminalWindowController(TerminalWorkspaceStore& workspace, QObject* parent)
    : QObject(parent), workspace_(workspace)
{
}

TerminalWindowController::~TerminalWindowController()
{
    // Framed content is a child of its frame, so window() yields the frame, and deleting that
    // takes the content along.
    for (auto& window : windows_)
        if (window)
            delete window->window();
}

TerminalWindow* TerminalWindowController::window(const TerminalWindowRoute& route) const
{
    for (const auto& window : windows_)
        if (window && window->route() == route)
            return window.data();
    return nullptr;
}

int TerminalWindowController::windowCount() const
{
    return int(std::count_if(windows_.begin(), windows_.end(), [](const auto& w) { return !w.isNull(); }));
}

TerminalWindow* TerminalWindowController::open(const TerminalWindowRoute& route)
{
    std::erase_if(windows_, [](const auto& w) { return w.isNull(); });
    auto* window = this->window(route);
    if (!window) {
        window = new TerminalWindow(workspace_, route);
        windows_.emplace_back(window);
        // Once framed, it is the frame that gets closed, so it needs WA_DeleteOnClose itself for
        // the content to go with it. The size is read before framing, since the frame may lay the
        // content out anew.
        if (frame_) {
            const QSize size = window->size();
            QWidget* frame = frame_(window);
            frame->setAttribute(Qt::WA_DeleteOnClose);
            frame->resize(size);
        }
    }
    QWidget* top = window->window();
    top->show();
    top->raise();
    top->activateWindow();
    return window;
}

} // namespace tw
