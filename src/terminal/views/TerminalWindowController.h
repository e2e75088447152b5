#pragma once

// The separate terminal windows, one per TerminalWindowRoute value: opening
// a route that already has a window raises it. A window shows the first
// session of the workspace with the route's server and node name; while
// there is none (closed in the workspace) it shows the unavailable view
// ("终端会话不再可用" with the symbol "terminal.badge.exclamationmark"), and
// shows the session again when one with the same server and node is opened.

#include "terminal/TerminalSessionRecords.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QStackedLayout;

namespace tw {

class ContentUnavailableView;
class TerminalWorkspaceStore;
class TerminalSession;
class TerminalSessionView;

// The content of one terminal window.
class TerminalWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize defaultSize{900, 640};

    TerminalWindow(TerminalWorkspaceStore& workspace, std::optional<TerminalWindowRoute> route,
                   QWidget* parent = nullptr);

    const std::optional<TerminalWindowRoute>& route() const { return route_; }
    // The session shown, none while the unavailable view is shown.
    TerminalSession* session() const;
    bool showsUnavailable() const { return sessionView_ == nullptr; }
    ContentUnavailableView* unavailableView() const { return unavailable_; }

private:
    void refresh();

    TerminalWorkspaceStore& workspace_;
    std::optional<TerminalWindowRoute> route_;
    QStackedLayout* stack_;
    ContentUnavailableView* unavailable_;
    TerminalSessionView* sessionView_ = nullptr;
};

class TerminalWindowController : public QObject {
    Q_OBJECT
public:
    explicit TerminalWindowController(TerminalWorkspaceStore& workspace, QObject* parent = nullptr);
    ~TerminalWindowController() override;

    // Puts each new window's content into a frame, which becomes the window
    // (the frame owns the content); none: the content is the window.
    using WindowFrame = std::function<QWidget*(QWidget* content)>;
    void setWindowFrame(WindowFrame frame) { frame_ = std::move(frame); }

    // Opens the route's window, or raises it when it is open.
    TerminalWindow* open(const TerminalWindowRoute& route);
    TerminalWindow* window(const TerminalWindowRoute& route) const;
    int windowCount() const;

private:
    TerminalWorkspaceStore& workspace_;
    WindowFrame frame_;
    std::vector<QPointer<TerminalWindow>> windows_;
};

} // namespace tw
