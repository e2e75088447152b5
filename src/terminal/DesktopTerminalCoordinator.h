#pragma once

// The one path between a terminal screen (and the widget that draws it) and a
// session controller, in both directions:
//  - screen to session: typed and pasted input, grid-size changes (delivered
//    60 ms after the last change of a burst), the remote title, the working
//    directory, the bell, link activations, clipboard writes and the
//    terminal's modes, each filtered through the tab's security policy;
//  - session to screen: the renderer hooks (output, transcript, clear),
//    installed on attach() and removed on detach().
// What reaches this computer (clipboard, browser, beep) goes through the
// platform actions the widget supplies. Main thread only.

#include "foundation/WeakFactory.h"
#include "terminal/DelayScheduler.h"
#include "terminal/TerminalScreen.h"
#include "terminal/TerminalSecurityPolicy.h"
#include "terminal/TerminalSessionController.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tw {

class DesktopTerminalCoordinator : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds resizeDelay{60};

    struct PlatformActions {
        std::function<void(const QString&)> copyToClipboard;
        std::function<void(const QUrl&)> openURL;
        std::function<void()> beep;
    };

    DesktopTerminalCoordinator(TerminalSessionController* controller, TerminalScreen* screen,
                               PlatformActions platform, DelayScheduler& scheduler = DelayScheduler::timers(),
                               QObject* parent = nullptr);
    ~DesktopTerminalCoordinator() override;

    TerminalSessionController* controller() const { return controller_; }
    TerminalScreen* screen() const { return screen_; }

    // Until set: no clipboard writes, links confirmed, titles allowed, 64 KiB.
    const TerminalSecurityPolicy& securityPolicy() const { return policy_; }
    void setSecurityPolicy(const TerminalSecurityPolicy& policy) { policy_ = policy; }

    // Installs the renderer hooks and renders the output kept meanwhile.
    void attach();
    // Cancels a pending size delivery and removes the hooks.
    void detach();
    bool isAttached() const { return attached_; }

    // --- from the widget ---------------------------------------------------
    void sendInput(const QByteArray& bytes);
    // The view's grid size, delivered 60 ms after the last change of a burst
    // (never one of fewer than 2 columns or rows). A burst that ends at the
    // size the remote side already has withdraws the size still waiting:
    // delivering it would leave the remote side at a size the view no longer
    // has.
    void scheduleResize(int columns, int rows);
    void activateLink(const QString& linkText);
    void reportTerminalModes();

    std::optional<TerminalGridSize> pendingSize() const { return pendingSize_; }
    std::optional<TerminalGridSize> lastDeliveredSize() const { return lastDeliveredSize_; }

Q_SIGNALS:
    // Output was rendered into the screen: the widget repaints.
    void rendered();

private:
    void renderOutput(const QByteArray& bytes);
    void deliverPendingSize();
    void copyToClipboard(const QByteArray& bytes);

    QPointer<TerminalSessionController> controller_;
    TerminalScreen* screen_;
    PlatformActions platform_;
    DelayScheduler& scheduler_;
    TerminalSecurityPolicy policy_;
    bool attached_ = false;

    std::shared_ptr<void> pendingResize_;
    std::optional<TerminalGridSize> pendingSize_;
    std::optional<TerminalGridSize> lastDeliveredSize_;
    // Last: empty once the destruction begins, before any other member goes.
    WeakFactory<DesktopTerminalCoordinator> weak_{this};
};

} // namespace tw
