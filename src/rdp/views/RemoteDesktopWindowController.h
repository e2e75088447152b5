#pragma once

// The separate remote-desktop windows, one per RemoteDesktopWindowRoute:
// opening a route whose window is open brings that window forward. Each
// window is a RemoteDesktopWindowSceneView; closing a window destroys it with
// its console.

#include "pve/RemoteDesktopWindowRoute.h"
#include "rdp/views/RemoteDesktopWindowSceneView.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <functional>

namespace tw {

class RemoteDesktopWindowController : public QObject, public RemoteDesktopWindowOpening {
    Q_OBJECT
public:
    explicit RemoteDesktopWindowController(RemoteDesktopWindowServices services, QObject* parent = nullptr);
    ~RemoteDesktopWindowController() override;

    // Opens the route's window, or raises it when it is open.
    RemoteDesktopWindowSceneView* open(const RemoteDesktopWindowRoute& route);
    void openRemoteDesktopWindow(const RemoteDesktopWindowRoute& route) override { open(route); }

    // Puts each new window's content into a frame, which becomes the window
    // (the frame owns the content); none: the content is the window.
    using WindowFrame = std::function<QWidget*(QWidget* content)>;
    void setWindowFrame(WindowFrame frame) { frame_ = std::move(frame); }

    RemoteDesktopWindowSceneView* window(const RemoteDesktopWindowRoute& route) const;
    int windowCount() const;

private:
    RemoteDesktopWindowServices services_;
    WindowFrame frame_;
    QHash<RemoteDesktopWindowRoute, QPointer<RemoteDesktopWindowSceneView>> windows_;
};

} // namespace tw
