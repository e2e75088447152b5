#pragma once

// The phase of a window as its content sees it: active while the window (or
// a sheet or dialog over it) has the keyboard focus, inactive while it is
// shown behind another window, background while it is hidden or
// minimised. Contents that show secrets cover themselves and forget typed
// codes when their window stops being active.

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace tw {

enum class DesktopScenePhase { active, inactive, background };

// The phase of `window` (a top-level widget) now.
DesktopScenePhase scenePhaseOf(const QWidget* window);

// Follows the phase of the window that holds `content` (the window it is in
// when shown) and reports each change once, on the event loop turn after
// the activation settles, so that focus passing from the window to its own
// sheet is no change at all.
class DesktopScenePhaseWatcher : public QObject {
    Q_OBJECT
public:
    explicit DesktopScenePhaseWatcher(QWidget* content);

    DesktopScenePhase phase() const { return phase_; }

Q_SIGNALS:
    void phaseChanged(tw::DesktopScenePhase phase);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow();
    void schedule();
    void recompute();

    static constexpr int settleMilliseconds = 100;

    QPointer<QWidget> content_;
    QPointer<QWidget> window_;
    DesktopScenePhase phase_;
    bool scheduled_ = false;
    bool settling_ = false;
};

} // namespace tw
