#include "rdp/views/RemoteDesktopWindowController.h"

namespace tw {

RemoteDesktopWindowController::RemoteDesktopWindowController(RemoteDesktopWindowServices services, QObject* parent)
    : QObject(parent), services_(std::move(services))
{
}

RemoteDesktopWindowController::~RemoteDesktopWindowController()
{
    for (auto& window : windows_)
        if (window)
            delete window->window();
}

RemoteDesktopWindowSceneView* RemoteDesktopWindowController::window(const RemoteDesktopWindowRoute& route) const
{
    return windows_.value(route).data();
}

int RemoteDesktopWindowController::windowCount() const
{
    return int(std::count_if(windows_.begin(), windows_.end(), [](const auto& w) { return !w.isNull(); }));
}

RemoteDesktopWindowSceneView* RemoteDesktopWindowController::open(const RemoteDesktopWindowRoute& route)
{
    auto* window = this->window(route);
    if (!window) {
        window = new RemoteDesktopWindowSceneView(route, services_);
        QWidget* top = window;
        if (frame_)
            top = frame_(window);
        else
            window->setWindowFlag(Qt::Window);
        top->setAttribute(Qt::WA_DeleteOnClose);
        top->resize(RemoteDesktopWindowSceneView::defaultSize);
        windows_.insert(route, window);
        connect(window, &QObject::destroyed, this, [this, route] {
            if (windows_.value(route).isNull())
                windows_.remove(route);
        });
    }
    QWidget* top = window->window();
    top->show();
    top->raise();
    top->activateWindow();
    return window;
}

} // namespace tw
