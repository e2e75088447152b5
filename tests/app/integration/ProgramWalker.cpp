/*
 * Clicks through a Qt program as a user would and records a test failure whenever an opened window
 * is misplaced, empty, will not close or leaves the window beneath it blocked. A walk finds the
 * controls of a page, activates one, and starts over from a freshly fetched page until no control
 * is left. Every click, menu and action passes through runOpening, which notices new windows, has
 * them judged and closed, and then checks the window below. Qt warnings gathered meanwhile by the
 * collector are charged to the step that was running.
 */
#include "app/integration/ProgramWalker.h"

#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QHash>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace tw::test {
namespace {

// The message handler is a plain function without an object, so it finds its collector here. There
// is one slot, so only one collector may be alive at a time. Atomic because Qt can report messages
// from any thread.
std::atomic<QtWarningCollector*> activeCollector{nullptr};

// Windows that are no window of the program's own: tool tips, and the
// pop-up list of a combo box.
bool isTransient(const QWidget* window)
{
    // Compared by class name because the classes behind tool tips and combo box lists are private
    // to Qt and cannot be cast to.
    const QByteArray type = window->metaObject()->className();
    return window->windowType() == Qt::ToolTip || type == "QTipLabel" || type == "QComboBoxPrivateContainer"
           || type == "QRubberBand";
}

// Names a window for failure texts, for example QDialog#about "About". The object name and the
// title are left out when empty.
QString describe(const QWidget* window)
{
    QString text = QString::fromLatin1(window->metaObject()->className());
    if (!window->objectName().isEmpty())
        text += QLatin1Char('#') + window->objectName();
    if (!window->windowTitle().isEmpty())
        text += QStringLiteral(" \"") + window->windowTitle() + QLatin1Char('"');
    return text;
}

QString rect(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Decides how closeWindow shuts a window: these kinds get the Esc key, any other kind gets
// close().
bool isDismissedByEscape(const QWidget* window)
{
    return qobject_cast<const QDialog*>(window) || qobject_cast<const QMenu*>(window)
           || window->windowType() == Qt::Popup || window->windowType() == Qt::Dialog
           || window->windowType() == Qt::Sheet;
}

// An action the walk leaves alone: one that ends the program or closes the
// window it belongs to, a choice (checkable), a separator or a submenu's
// title (its actions are walked).
bool passedOver(const QAction* action)
{
    if (!action || action->isSeparator() || !action->isEnabled() || !action->isVisible() || action->menu()
        || action->isCheckable())
        return true;
    if (action->menuRole() == QAction::QuitRole)
        return true;
    for (const QKeySequence& key : action->shortcuts())
        if (key.matches(QKeySequence(QKeySequence::Quit)) == QKeySequence::ExactMatch
            || key.matches(QKeySequence(QKeySequence::Close)) == QKeySequence::ExactMatch)
            return true;
    return false;
}

// Flattens a menu and its submenus into one list. The top menu is depth 0 and submenus are entered
// down to depth 3; a submenu title found below that is dropped, because passedOver refuses actions
// that carry a menu. The pointers are guarded since running one action may delete others before
// their turn.
void collectActions(QMenu* menu, QList<QPointer<QAction>>& into, int depth = 0)
{
    for (QAction* action : menu->actions()) {
        if (action->menu() && depth < 3)
            collectActions(action->menu(), into, depth + 1);
        else if (!passedOver(action))
            into.append(action);
    }
}

QStringList links(const QLabel* label)
{
    QStringList out;
    // Captures the quoted target of each anchor, so <a href="page:1"> yields page:1. An href
    // without quotes is not matched.
    static const QRegularExpression href(QStringLiteral(R"(<a\s[^>]*href\s*=\s*["']([^"']*)["'])"),
                                         QRegularExpression::CaseInsensitiveOption);
    for (auto it = href.globalMatch(label->text()); it.hasNext();)
        out.append(it.next().captured(1));
    return out;
}

bool hasPointingHand(const QWidget* widget)
{
    // A widget without a cursor of its own reports its parent's, so the attribute is tested first.
    // Otherwise each child of a clickable row would count as clickable too.
    return widget->testAttribute(Qt::WA_SetCursor) && widget->cursor().shape() == Qt::PointingHandCursor;
}

} // namespace

QtWarningCollector::QtWarningCollector()
{
    // Set before the handler is installed, since handle() drops any message that arrives while
    // this is null.
    activeCollector = this;
    previous_ = qInstallMessageHandler(&QtWarningCollector::handle);
}

QtWarningCollector::~QtWarningCollector()
{
    // The reverse of the constructor: messages go to the earlier handler again before the pointer
    // is cleared, so none is lost in between.
    qInstallMessageHandler(previous_);
    activeCollector = nullptr;
}

QStringList QtWarningCollector::take()
{
    std::lock_guard guard(lock_);
    // Leaves the list empty, so each warning is handed out once and belongs to the step that has
    // just ended.
    return std::exchange(warnings_, {});
}

bool QtWarningCollector::isCollected(QtMsgType type, const QString& message)
{
    if (type != QtWarningMsg && type != QtCriticalMsg)
        return false;
    // Searched anywhere in the message and without regard to case, so "QObject::setParent" matches
    // through "parent". Debug, info and fatal messages never get this far.
    static const QRegularExpression topics(
        QStringLiteral(R"(parent|thread|timer|QPainter|paint device|paintEngine|QLayout|layout)"),
        QRegularExpression::CaseInsensitiveOption);
    return topics.match(message).hasMatch();
}

void QtWarningCollector::handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QtWarningCollector* self = activeCollector.load();
    if (self && isCollected(type, message)) {
        // The lock ends with this block, so the earlier handler below runs without it. Collected
        // messages are passed on as well, so the normal log stays complete.
        std::lock_guard guard(self->lock_);
        self->warnings_.append(message);
    }
    if (self && self->previous_)
        self->previous_(type, context, message);
}

// Builds the readable half of a control's key from the first of these that is not blank: button
// text, tool tip, accessible name, object name. The walk recognises a control by this text after
// the page is rebuilt, so it should depend on nothing that changes from one showing to the next.
// Equal names are told apart in discover().
QString controlName(const QWidget* widget)
{
    QString name;
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        name = button->text();
    if (name.trimmed().isEmpty())
        name = widget->toolTip();
    if (name.trimmed().isEmpty())
        name = widget->accessibleName();
    if (name.trimmed().isEmpty())
        name = widget->objectName();
    // Drops mnemonic marks, and simplified() then closes the gaps: "&Save" becomes "Save" and "Cut
    // && Paste" becomes "Cut Paste".
    name.remove(QLatin1Char('&'));
    name = name.simplified();
    if (name.size() > 40)
        name = name.left(40) + QStringLiteral("…");
    return QStringLiteral("%1 [%2]").arg(name, QString::fromLatin1(widget->metaObject()->className()));
}

bool showsText(const QWidget* window)
{
    // A menu paints its items itself instead of holding a child widget for each, so its actions
    // are looked at.
    if (const auto* menu = qobject_cast<const QMenu*>(window)) {
        for (const QAction* action : menu->actions())
            if (action->isVisible() && !action->text().trimmed().isEmpty())
                return true;
        return false;
    }
    for (const QWidget* child : window->findChildren<QWidget*>()) {
        // findChildren also descends into dialogs parented to this window; their text must not
        // count for it.
        if (!child->isVisible() || child->window() != window)
            continue;
        QString text;
        if (const auto* label = qobject_cast<const QLabel*>(child))
            text = label->text();
        else if (const auto* button = qobject_cast<const QAbstractButton*>(child))
            text = button->text();
        else if (const auto* line = qobject_cast<const QLineEdit*>(child))
            text = line->text().isEmpty() ? line->placeholderText() : line->text();
        else if (const auto* edit = qobject_cast<const QTextEdit*>(child))
            text = edit->toPlainText().isEmpty() ? edit->placeholderText() : edit->toPlainText();
        else if (const auto* plain = qobject_cast<const QPlainTextEdit*>(child))
            text = plain->toPlainText().isEmpty() ? plain->placeholderText() : plain->toPlainText();
        // Painted controls and rows name themselves for assistive tools.
        if (text.trimmed().isEmpty())
            text = child->accessibleName();
        if (!text.trimmed().isEmpty())
            return true;
    }
    return false;
}

void ProgramWalker::fail(const QString& text)
{
    // The failure is kept in the list and reported to GoogleTest without ending the test, so the
    // walk goes on and one run can show several problems.
    failures_.append(text);
    ADD_FAILURE() << text.toStdString();
}

void ProgramWalker::collectWarnings(const QString& name)
{
    for (const QString& warning : warnings_.take())
        fail(name + QStringLiteral(": Qt warned: ") + warning);
}

// Lists what can be activated under root, with keys that are unique within the page. A label gives
// one entry per link, all sharing the same widget. Hidden and disabled widgets are skipped, as are
// those that belong to another window.
QList<ProgramWalker::Control> ProgramWalker::discover(QWidget* root) const
{
    QList<Control> found;
    QHash<QString, int> seen;
    const auto add = [&](QWidget* widget, const QString& name, const QString& link) {
        // The first holder of a name keeps it plain and later ones are numbered from 2: two "Open
        // [QPushButton]" become that and "Open [QPushButton] #2". The numbers follow the order of
        // the search, so that order has to stay the same between rounds.
        const int ordinal = seen[name]++;
        found.append({widget, ordinal ? name + QStringLiteral(" #%1").arg(ordinal + 1) : name, link});
    };
    QSet<QWidget*> controls;
    const auto insideControl = [&](QWidget* widget) {
        // Keeps the icon or caption inside a clickable row from being listed beside the row. It
        // works only if the row was entered into controls before its children are reached.
        for (QWidget* parent = widget->parentWidget(); parent && parent != root; parent = parent->parentWidget())
            if (controls.contains(parent))
                return true;
        return false;
    };
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (!widget->isVisible() || !widget->isEnabled() || widget->window() != root->window())
            continue;
        // The parts of scroll bars and spin boxes are no controls of a page.
        if (qobject_cast<QScrollBar*>(widget->parentWidget()) || qobject_cast<QAbstractSpinBox*>(widget->parentWidget()))
            continue;
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            // Switches and choices change a setting; they open nothing.
            if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button))
                continue;
            controls.insert(button);
            add(button, controlName(button), {});
        } else if (auto* label = qobject_cast<QLabel*>(widget)) {
            // A link to a page outside the program opens no window of it.
            if (label->openExternalLinks()
                || !(label->textInteractionFlags() & (Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard)))
                continue;
            for (const QString& link : links(label))
                add(label, QStringLiteral("link %1 [%2]").arg(link, QString::fromLatin1(label->metaObject()->className())),
                    link);
        } else if (hasPointingHand(widget) && !insideControl(widget)) {
            // Buttons skip the insideControl test, so a button within a clickable row is still
            // walked on its own.
            controls.insert(widget);
            add(widget, controlName(widget), {});
        }
    }
    return found;
}

// Activates each control of a page once. The page is fetched and searched again for every step,
// because the last activation may have rebuilt it or deleted its widgets; only the keys in done
// carry over, never pointers.
void ProgramWalker::walk(const QString& where, const Page& page)
{
    QSet<QString> done;
    // The limit also bounds pages whose keys keep changing. A button that turns from "Show" to
    // "Hide" when clicked counts as a new control in the next round.
    for (int step = 0; step < perPageLimit; ++step) {
        QWidget* root = page();
        if (!root) {
            fail(where + QStringLiteral(": the page could not be shown again"));
            return;
        }
        const QList<Control> controls = discover(root);
        const auto next = std::find_if(controls.begin(), controls.end(),
                                       [&](const Control& c) { return !done.contains(c.key); });
        if (next == controls.end())
            return;
        // Marked before it is activated, so a control that fails or does nothing is not tried
        // again.
        done.insert(next->key);
        visited_.append(where + QStringLiteral(" › ") + next->key);
        activate(where + QStringLiteral(" › ") + next->key, *next, root);
    }
}

void ProgramWalker::walkMenuBar(const QString& where, QWidget* window)
{
    auto* bar = window->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly);
    if (!bar)
        return;
    for (QAction* entry : bar->actions()) {
        QMenu* menu = entry->menu();
        if (!menu || !entry->isVisible() || !entry->isEnabled())
            continue;
        const QString name = where + QStringLiteral(" › menu ") + entry->text().remove(QLatin1Char('&'));
        visited_.append(name);
        // popup() returns at once, unlike exec(), so runOpening can go on to find the menu and
        // close it. The action list is taken separately and each action is run after the menu has
        // closed.
        const QPointer<QMenu> open = menu;
        const QPoint place = bar->mapToGlobal(bar->actionGeometry(entry).bottomLeft());
        QList<QPointer<QAction>> actions;
        collectActions(menu, actions);
        runOpening(name, window, [open, place] {
            if (open)
                open->popup(place);
        });
        // Tested again just before use, since an earlier action may have deleted, disabled or
        // hidden this one.
        for (const QPointer<QAction>& action : actions)
            if (action && !passedOver(action))
                triggerAction(name + QStringLiteral(" › ") + action->text().remove(QLatin1Char('&')), action, window);
    }
}

void ProgramWalker::triggerAction(const QString& name, QAction* action, QWidget* below)
{
    visited_.append(name);
    const QPointer<QAction> held = action;
    // As the menu's item is chosen: the menu has closed, then the action runs.
    const QList<QPointer<QAction>> further = runOpening(name, below, [held] {
        if (held)
            held->trigger();
    });
    // An action that opened a menu of its own: its items once, no deeper.
    Q_UNUSED(further);
}

// Runs act and deals with whatever it opens: notes the windows present, judges and closes the new
// ones, then checks the window below. Returns the actions of any menu that opened, for the caller
// to trigger, since by then the menu is closed. Opening nothing is not a failure.
QList<QPointer<QAction>> ProgramWalker::runOpening(const QString& name, QWidget* below,
                                                   const std::function<void()>& act)
{
    // Two sets, because a window that existed but was hidden and is now shown counts as opened,
    // while the search for leftover hidden windows below concerns only those that are new.
    QSet<QWidget*> visibleBefore;
    QSet<QWidget*> allBefore;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        allBefore.insert(window);
        if (window->isVisible())
            visibleBefore.insert(window);
    }
    // Below a popover under walk is the window it opened over.
    QWidget* underneath = below ? below->window() : nullptr;
    if (underneath && underneath->windowType() == Qt::Popup && underneath->parentWidget())
        underneath = underneath->parentWidget()->window();
    const QPointer<QWidget> belowWindow = underneath;
    QWidget* const modalBefore = QApplication::activeModalWidget();
    const QPointer<QWidget> popupBefore = QApplication::activePopupWidget();
    QSet<QWidget*> judged;
    QList<QPointer<QAction>> menuActions;
    bool opened = false;
    bool scanning = false;

    // Judges and closes what opened; run from a timer as well, so that a
    // dialog the control runs in a loop of its own (exec) is met there.
    const auto scan = [&] {
        // judge and closeWindow let events run, so the timer can fire in the middle of a scan.
        // Without this guard a second scan would start inside the first.
        if (scanning)
            return;
        scanning = true;
        QList<QPointer<QWidget>> windows;
        for (QWidget* window : QApplication::topLevelWidgets())
            windows.append(window);
        // Closing one may delete another (a sheet over a sheet).
        for (const QPointer<QWidget>& held : windows) {
            QWidget* window = held.data();
            if (!window || visibleBefore.contains(window) || judged.contains(window) || !window->isVisible()
                || isTransient(window))
                continue;
            // Entered before judging, so a window that is slow to vanish or refuses to close is
            // reported once and not met again on the next tick.
            judged.insert(window);
            opened = true;
            judge(name, window, allBefore);
            // Must come before closeWindow, which may delete the menu and its actions.
            if (auto* menu = qobject_cast<QMenu*>(window))
                collectActions(menu, menuActions);
            closeWindow(name, window);
        }
        scanning = false;
    };
    // Has to run before act(). If act() enters exec(), it returns only once the dialog is closed,
    // and the dialog's own loop still delivers these ticks, so scan can close it and let act()
    // come back.
    QTimer watch;
    watch.setInterval(20);
    QObject::connect(&watch, &QTimer::timeout, &watch, scan);
    watch.start();
    act();
    waitUntil([&] {
        scan();
        return opened;
    }, openWaitMs);
    scan();
    watch.stop();
    // Hidden windows made inside what opened stay hidden for good.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // A window deleted on closing takes its children with it, so this finds new windows kept
        // alive inside an opened one that was merely hidden. Menus are exempt.
        if (allBefore.contains(window) || window->isVisible() || isTransient(window) || qobject_cast<QMenu*>(window))
            continue;
        for (QWidget* parent = window->parentWidget(); parent; parent = parent->parentWidget())
            if (judged.contains(parent->window()) && parent->window() != window) {
                fail(QStringLiteral("%1: %2 stays a hidden window inside %3")
                         .arg(name, describe(window), describe(parent->window())));
                break;
            }
    }
    // Done after everything has been closed and before the warnings are taken, so warnings raised
    // during this check still count for this step.
    checkBelowAnswers(name, belowWindow, modalBefore, popupBefore);
    collectWarnings(name);
    return menuActions;
}

// Reports every defect it finds rather than stopping at the first, except that a window no longer
// visible ends the check.
void ProgramWalker::judge(const QString& name, QWidget* window, const QSet<QWidget*>& allBefore)
{
    Q_UNUSED(allBefore);
    const QString what = name + QStringLiteral(" opened ") + describe(window);
    // Its place and size settle within the turn it shows in.
    QCoreApplication::processEvents();
    if (!window->isVisible()) {
        fail(what + QStringLiteral(": not visible"));
        return;
    }
    const QRect frame = window->frameGeometry();
    // The frame is used so that the title bar counts too, and the available area leaves out space
    // kept for task bars or docks.
    if (const QScreen* screen = window->screen(); screen && !screen->availableGeometry().contains(frame))
        fail(QStringLiteral("%1: lies outside the screen (%2 on %3)")
                 .arg(what, rect(frame), rect(screen->availableGeometry())));
    if (window->size() == QSize(48, 48))
        fail(what + QStringLiteral(": a 48 x 48 window"));
    if (!qobject_cast<QMenu*>(window)) {
        QSize minimum = window->minimumSize();
        // The larger of both minimums counts per direction, but never more than the maximum. With
        // 200 x 100 set, 300 x 80 from the layout and a maximum of 250 x 400, the result is 250 x
        // 100, and a window 240 wide fails.
        if (window->layout())
            minimum = minimum.expandedTo(window->layout()->totalMinimumSize());
        minimum = minimum.boundedTo(window->maximumSize());
        if (window->width() < minimum.width() || window->height() < minimum.height())
            fail(QStringLiteral("%1: smaller (%2 x %3) than its minimum (%4 x %5)")
                     .arg(what)
                     .arg(window->width())
                     .arg(window->height())
                     .arg(minimum.width())
                     .arg(minimum.height()));
    }
    if (!showsText(window))
        fail(what + QStringLiteral(": shows no visible child with text"));
}

// Closes a window the way its user would and returns whether that worked. If not, the failure is
// recorded and the window is then forced away, so that it does not stand over the steps that
// follow.
bool ProgramWalker::closeWindow(const QString& name, QWidget* window)
{
    const QPointer<QWidget> held = window;
    const auto closed = [&] { return !held || !held->isVisible(); };
    const bool byEscape = isDismissedByEscape(window);
    if (byEscape) {
        // A real key press reaches the focused child first and moves up to the window if
        // unhandled. Sending it there also shows up a child that swallows Esc.
        QWidget* target = window->focusWidget() ? window->focusWidget() : window;
        QTest::keyClick(target, Qt::Key_Escape);
    } else {
        // The window's close control, as the window manager sends it.
        window->close();
    }
    if (waitUntil(closed, 3000))
        return true;
    fail(QStringLiteral("%1: %2 does not close %3").arg(name, byEscape ? "Esc" : "its close control", describe(window)));
    if (held) {
        // From the gentlest to the bluntest: reject() also ends a dialog's exec(), close() can be
        // refused by the window, hide() cannot. Each step may delete the window, hence the
        // repeated checks of held.
        if (auto* dialog = qobject_cast<QDialog*>(held.data()))
            dialog->reject();
        if (held)
            held->close();
        if (held && held->isVisible())
            held->hide();
    }
    return false;
}

// Verifies that the user could carry on in the window below. Popup and modal window are compared
// with those from before the step, because the walk may itself be inside a popover or a modal
// dialog. With no window below, nothing is checked.
void ProgramWalker::checkBelowAnswers(const QString& name, QWidget* below, QWidget* modalBefore, QWidget* popupBefore)
{
    if (!below)
        return;
    // A popover under walk may stay open itself (or close with its last
    // control); nothing else may.
    if (!waitUntil([&] {
            QWidget* popup = QApplication::activePopupWidget();
            return popup == nullptr || popup == popupBefore;
        }, 3000))
        fail(name + QStringLiteral(": a popup stays open over the window"));
    if (!waitUntil([&] { return QApplication::activeModalWidget() == modalBefore; }, 3000))
        fail(name + QStringLiteral(": a modal window stays over the window: ")
             + (QApplication::activeModalWidget() ? describe(QApplication::activeModalWidget()) : QString()));
    if (!below->isVisible() || !below->isEnabled())
        fail(name + QStringLiteral(": the window below is hidden or disabled afterwards"));
    // The window's event loop turns: a posted call arrives.
    const auto answered = std::make_shared<bool>(false);
    // The flag is shared with the callback because the wait can give up first; a late call would
    // otherwise write to a variable of a function that has returned. With below as context, the
    // call is dropped if that window is deleted.
    QTimer::singleShot(0, below, [answered] { *answered = true; });
    if (!waitUntil([&] { return *answered; }, 3000))
        fail(name + QStringLiteral(": the window below does not answer"));
}

// Activates one control, runs the actions of a menu it opened, and restores a toggle. Does nothing
// if the control has meanwhile vanished or been disabled.
void ProgramWalker::activate(const QString& name, const Control& control, QWidget* root)
{
    QWidget* widget = control.widget;
    if (!widget || !widget->isVisible() || !widget->isEnabled())
        return;
    auto* button = qobject_cast<QAbstractButton*>(widget);
    // Read before the click, which changes it.
    const bool wasChecked = button && button->isCheckable() && button->isChecked();
    const auto press = [&] {
        const QPointer<QWidget> held = widget;
        if (!control.link.isEmpty()) {
            // Emits the label's signal directly, so the link need not be located within the drawn
            // text.
            QMetaObject::invokeMethod(held.data(), "linkActivated", Q_ARG(QString, control.link));
            return;
        }
        // Goes through all enclosing scroll areas, from the inside out, so that the centre of the
        // widget is in view when the click lands there.
        for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget())
            if (auto* scroll = qobject_cast<QScrollArea*>(parent))
                scroll->ensureWidgetVisible(widget, 0, 0);
        if (held)
            QTest::mouseClick(held, Qt::LeftButton, Qt::NoModifier, held->rect().center());
    };
    const QPointer<QWidget> held = widget;
    const QList<QPointer<QAction>> actions = runOpening(name, root, press);
    // A menu's items, each as the item is chosen.
    for (const QPointer<QAction>& action : actions)
        if (action && !passedOver(action))
            triggerAction(name + QStringLiteral(" › ") + action->text().remove(QLatin1Char('&')), action, root);
    // A toggle that opened nothing is put back as it was.
    if (held && button && button->isCheckable() && button->isChecked() != wasChecked && button->isVisible()
        && button->isEnabled())
        runOpening(name + QStringLiteral(" (back)"), root, [held] {
            if (held)
                QTest::mouseClick(held, Qt::LeftButton, Qt::NoModifier, held->rect().center());
        });
}

} // namespace tw::test
