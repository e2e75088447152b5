#pragma once

// A walk through the program's windows as a user goes through them: every
// enabled push button, tool button, painted control with a pointing hand,
// link and menu action of a page is found (nothing is listed by name, so a
// new control is walked without a change here), activated as a click or key
// would, and what it opened is judged and closed again:
//
// - what opened must be visible, lie within its screen's available area,
//   be no smaller than its own minimum size and show a visible child with
//   text;
// - no other top-level window may appear that is hidden inside what opened,
//   empty, or 48 x 48 (a window without content);
// - Esc (a dialog, popup or menu) or the close control (a window) must close
//   it, and the window below must answer afterwards (no modal or popup left
//   over it, shown and enabled);
// - Qt must not warn about parents, threads, timers, painters or layouts.
//
// Confirmations are only ever cancelled (Esc), so nothing on a server
// changes; actions that end the program or close its window are passed
// over. Failures name the page and the control.

#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <mutex>

class QAction;
class QMenu;

namespace tw::test {

// Collects Qt's warnings about parents, threads, timers, painters and
// layouts while it lives (any thread), passing every message on to the
// handler before it.
class QtWarningCollector {
public:
    QtWarningCollector();
    ~QtWarningCollector();
    QtWarningCollector(const QtWarningCollector&) = delete;
    QtWarningCollector& operator=(const QtWarningCollector&) = delete;

    // The warnings since the last call.
    QStringList take();
    // Whether a message is one of those warnings.
    static bool isCollected(QtMsgType type, const QString& message);

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);
    QtMessageHandler previous_ = nullptr;
    std::mutex lock_;
    QStringList warnings_;
};

class ProgramWalker {
public:
    // The page under walk: brings it on screen again (a control may have
    // navigated away) and returns the widget whose controls are walked;
    // none when it cannot be shown.
    using Page = std::function<QWidget*()>;

    explicit ProgramWalker(QtWarningCollector& warnings) : warnings_(warnings) {}

    // Walks every control of the page, once each (by its name and place).
    void walk(const QString& where, const Page& page);
    // Opens each menu of the window's menu bar and walks its actions.
    void walkMenuBar(const QString& where, QWidget* window);

    // "page › control" of every control activated, in order.
    const QStringList& visited() const { return visited_; }
    const QStringList& failures() const { return failures_; }

    // How long a control is given to open something before the walk takes
    // it that it opens nothing (a click that opens a window does so within
    // a turn or two of the event loop; a later one is still judged, at the
    // next control).
    int openWaitMs = 400;
    // At most this many controls per page (rows of a long list are the same
    // control many times over).
    int perPageLimit = 120;

private:
    struct Control {
        QPointer<QWidget> widget;
        QString key;
        // A link's target for a label; empty for a clicked control.
        QString link;
    };
    QList<Control> discover(QWidget* root) const;
    void activate(const QString& name, const Control& control, QWidget* root);
    // Runs `act` with a watch on the top-level windows: each one it opened
    // (also inside a loop of its own, a dialog's exec) is judged and closed;
    // the actions of the menus among them are returned for their walk.
    QList<QPointer<QAction>> runOpening(const QString& name, QWidget* below, const std::function<void()>& act);
    void judge(const QString& name, QWidget* window, const QSet<QWidget*>& allBefore);
    void triggerAction(const QString& name, QAction* action, QWidget* below);
    bool closeWindow(const QString& name, QWidget* window);
    void checkBelowAnswers(const QString& name, QWidget* below, QWidget* modalBefore, QWidget* popupBefore);
    void collectWarnings(const QString& name);
    void fail(const QString& text);

    QtWarningCollector& warnings_;
    QStringList visited_;
    QStringList failures_;
};

// What a control is called on screen: its text, tool tip, accessible name
// or object name, and its class.
QString controlName(const QWidget* widget);
// Whether a window shows a visible child with text (or is a menu with a
// titled action).
bool showsText(const QWidget* window);

} // namespace tw::test
