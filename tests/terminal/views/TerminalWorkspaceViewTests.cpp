// The terminal workspace page and the separate terminal windows over a
// workspace store whose transports are fakes. The page is rendered into
// $TW_BUILD_DIR/render/terminal/ for a look.

#include "terminal/FakeTerminalTransport.h"

#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/TWEffect.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "ssh/NativeSSHClient.h"
#include "support/TestSupport.h"
#include "terminal/TerminalWorkspaceStore.h"
#include "terminal/views/TerminalHomeTab.h"
#include "terminal/views/TerminalSessionTab.h"
#include "terminal/views/TerminalSessionView.h"
#include "terminal/views/TerminalView.h"
#include "terminal/views/TerminalWindowController.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QDir>
#include <QScreen>
#include <QPixmap>
#include <QPointer>
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <cmath>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::FakeTerminalTransport;

// Runs the workspace page, session view and session windows against a real TerminalWorkspaceStore
// whose SSH transports are fakes. open() drives the store's SSH opening to its end, the store's
// factory builds a fake and records it, and a test then plays the remote side through
// transports[n] and reads the result from the views. Selection, closing and settings changes go
// through the shared store and settings, so a test can act in one view and check another. The
// render steps run when TW_BUILD_DIR is set; the checks outside them do not need it.
class TerminalWorkspaceViewTest : public ::testing::Test {
protected:
    // The factory's lambda captures the fixture so that it can append to transports, which is why
    // the store is put together here and not in its member declaration. Only makeSSH is filled in,
    // so these tests open SSH sessions through the store and no other kind.
    void SetUp() override
    {
        TerminalTransportFactory factory;
        factory.makeSSH = [this](const ServerEndpoint&, const NativeSSHClient::Credentials&,
                                 NativeSSHClient::TerminalEraseMode) -> std::shared_ptr<TerminalTransport> {
            auto transport = std::make_shared<FakeTerminalTransport>();
            // Opened before the store gets the transport. No test opens a gate later, and they
            // expect a session to be connected as soon as open() returns.
            transport->gate->isOpen = true;
            // The fixture keeps its own shared pointer, so a fake stays usable after its session
            // has let go of it. The index is the order of the makeSSH calls, not of the servers: a
            // reconnect of the first session adds an entry at the end.
            transports.push_back(transport);
            return transport;
        };
        store = std::make_unique<TerminalWorkspaceStore>(*defaults, factory);
    }

    // Shows the page in an active window; true once the window is active.
    static bool showActive(TerminalWorkspaceView& page)
    {
        page.resize(900, 500);
        page.show();
        page.activateWindow();
        // Qt reports a focus widget while one of the application's windows is active, so the tests
        // that check hasFocus() have to stop here if the window system does not activate the page.
        return QTest::qWaitForWindowActive(&page);
    }

    // Opens an SSH session and waits for the coroutine to finish. The session is then looked up by
    // server id, without a node name, so a failed opening comes back as an empty pointer that the
    // caller has to check. Two sessions on one server could not be told apart by this lookup.
    std::shared_ptr<TerminalSession> open(const ManagedServer& server)
    {
        KeychainManager::SSHCredentialInfo credential;
        credential.host = server.host;
        credential.port = 22;
        credential.username = server.username;
        credential.password = QStringLiteral("pw");
        credential.hostPublicKey = QStringLiteral("ssh-ed25519 AAAA");
        waitFor(store->openSSHSession(server, credential, store->takeLease()));
        return store->firstSession(server.id, std::nullopt);
    }

    static ManagedServer server(const char* name)
    {
        ManagedServer s;
        // A fresh id per call makes two servers different to the store even though they share
        // host, port and user. A test that wants to reopen or reconnect the same server has to
        // keep the returned value instead of calling this again with the same name.
        s.id = QUuid::createUuid();
        s.name = QString::fromUtf8(name);
        s.host = QStringLiteral("10.0.0.5");
        s.port = 22;
        s.username = QStringLiteral("ops");
        return s;
    }

    // Two open tabs on a shown 720 × 360 page with the second one selected
    // (a page comes up on its home, so the tab is chosen before it shows).
    std::unique_ptr<TerminalWorkspaceView> showTwoTabs(const char* firstName, const char* secondName)
    {
        auto first = open(server(firstName));
        auto second = open(server(secondName));
        // Returns null instead of asserting, since the ASSERT macros of GoogleTest need a function
        // that returns void. Callers assert on the page they get.
        if (!first || !second)
            return nullptr;
        // The page refers to the fixture's store. As a local of the test body it is destroyed
        // before the fixture, so the store outlives it.
        auto page = std::make_unique<TerminalWorkspaceView>(*store, nullptr);
        store->select(*second);
        page->resize(720, 360);
        page->show();
        return page;
    }

    // The same credential that open() builds, for a test that reconnects by calling the session's
    // connectSSH itself instead of going through the store.
    static KeychainManager::SSHCredentialInfo credentialFor(const ManagedServer& server)
    {
        KeychainManager::SSHCredentialInfo credential;
        credential.host = server.host;
        credential.port = 22;
        credential.username = server.username;
        credential.password = QStringLiteral("pw");
        credential.hostPublicKey = QStringLiteral("ssh-ed25519 AAAA");
        return credential;
    }

    // One fake per makeSSH call, in call order: with web opened first and db second, transports[0]
    // speaks for web and transports[1] for db.
    std::vector<std::shared_ptr<FakeTerminalTransport>> transports;
    // Initialised with the fixture, so it is there when SetUp hands it to the store. Members are
    // destroyed in reverse order of declaration, so the store goes before the settings it refers
    // to and before the transports its factory writes into; keep the store last.
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    std::unique_ptr<TerminalWorkspaceStore> store;
};

// The colour of one point of a shown window as it is on screen (its backing
// store), not as a fresh render of the widget would draw it.
QColor onScreenColor(QWidget* widget, QPoint at)
{
    // The grab is made from the top-level window, because a child widget usually has no native
    // window of its own. The point is therefore mapped from the child to the window first.
    QWidget* window = widget->window();
    const QPoint inWindow = widget->mapTo(window, at);
    const QImage image = window->screen()->grabWindow(window->winId()).toImage();
    // The grabbed image is in device pixels while the point is in logical ones. At a ratio of 2
    // the logical point (5, 200) is read from pixel (10, 400).
    const double ratio = image.devicePixelRatio();
    return image.pixelColor(int(inWindow.x() * ratio), int(inWindow.y() * ratio));
}

// Follows one page from empty to two tabs and back. Opening a session selects it, so db is shown
// after both are open; the tab bar and the store must then agree whichever of them starts a
// change.
TEST_F(TerminalWorkspaceViewTest, TabsFollowTheStoreAndTheSelectedSessionIsShown)
{
    TerminalWindowController windows(*store);
    TerminalWorkspaceView page(*store, &windows);
    page.resize(1000, 640);
    page.show();
    EXPECT_TRUE(page.showsEmptyState());

    auto web = open(server("web-01"));
    ASSERT_TRUE(web);
    auto db = open(server("db-01"));
    ASSERT_TRUE(db);
    ASSERT_EQ(page.tabBar()->count(), 2);
    ASSERT_TRUE(page.currentSessionView());
    EXPECT_EQ(page.currentSessionView()->session(), db);

    // Changes the selection from the tab bar's side. The store has to take the new id and the page
    // has to swap the session view before this call returns, as no events are processed in
    // between.
    page.tabBar()->setCurrentIndex(0);
    EXPECT_EQ(store->selectedSessionID(), web->id());
    EXPECT_EQ(page.currentSessionView()->session(), web);

    // Output reaches the tab's terminal.
    ASSERT_EQ(transports.size(), 2u);
    // transports[0] is web's, and web's tab was made current above, so the text is looked for in
    // the right terminal. The colour sequences must not end up in the buffer text.
    transports[0]->emitBytes("\x1b[1;32mops@web-01\x1b[0m:~$ uptime\r\n 09:41:07 up 12 days,  load average: 0.42\r\n"
                             "\x1b[1;32mops@web-01\x1b[0m:~$ ");
    auto& screen = page.currentSessionView()->terminalView()->screen();
    EXPECT_TRUE(screen.bufferText().contains(QStringLiteral("load average")));

    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (!base.isEmpty()) {
        // The picture shows the page at rest.
        auto* strip = static_cast<TerminalTabStrip*>(page.tabBar());
        // Tab 0 is selected and has to reach level 2, tab 1 is idle and has to reach 0, and the
        // page's fade has to end at 1. A picture taken earlier could catch any of these half way.
        ASSERT_TRUE(test::waitUntil(
            [&] { return page.pageFade() == 1.0 && strip->prominenceLevel(0) == 2.0 && strip->prominenceLevel(1) == 0.0; },
            3000));
        QDir().mkpath(base + QStringLiteral("/render/terminal"));
        // Twice the page's size with a device pixel ratio of 2: the 1000 × 640 page is drawn in
        // its own logical coordinates into 2000 × 1280 pixels.
        QPixmap pixmap(page.size() * 2);
        pixmap.setDevicePixelRatio(2);
        // render() is called with DrawChildren alone, which leaves out the window background, so
        // the pixmap is filled with the window colour first.
        pixmap.fill(page.palette().color(QPalette::Window));
        page.render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_TRUE(pixmap.save(base + QStringLiteral("/render/terminal/workspace.png")));
    }

    // Emits the tab bar's signal directly, with no click on a close button. Index 0 is web here;
    // once it is gone db moves to index 0, so the second emission with the same index closes the
    // last session and brings the empty state back.
    page.tabBar()->tabCloseRequested(0);
    EXPECT_EQ(page.tabBar()->count(), 1);
    EXPECT_EQ(page.currentSessionView()->session(), db);
    page.tabBar()->tabCloseRequested(0);
    EXPECT_TRUE(page.showsEmptyState());
}

// A window belongs to a route, that is a server id and an optional node name, and not to one
// session object. It therefore outlives its session and picks up a later one that matches the
// route.
TEST_F(TerminalWorkspaceViewTest, OneWindowPerRouteAndUnavailableOnceTheSessionIsClosed)
{
    // Kept for the reopening at the end. Another call to server() would give a new id, and the
    // window's route would not match the session opened with it.
    auto s = server("web-01");
    auto session = open(s);
    ASSERT_TRUE(session);
    TerminalWindowController windows(*store);

    auto* window = windows.open(session->route());
    EXPECT_EQ(window->size(), QSize(900, 640));
    EXPECT_EQ(window->session(), session.get());
    // Asking for the same route again must hand back the existing window, so the count stays at 1
    // instead of giving the session a second window.
    EXPECT_EQ(windows.open(session->route()), window);
    EXPECT_EQ(windows.windowCount(), 1);

    // A route with a node name matches only a session with that node.
    auto* nodeWindow = windows.open(TerminalWindowRoute{s.id, QStringLiteral("pve1")});
    EXPECT_NE(nodeWindow, window);
    EXPECT_TRUE(nodeWindow->showsUnavailable());

    store->close(*session);
    // Checked straight after the close without processing events, so the window has to switch
    // within the store's call. Its minimum size drops from 680 × 460 to 540 × 360 with the message
    // and goes back up when a session is shown again.
    EXPECT_TRUE(window->showsUnavailable());
    EXPECT_EQ(window->minimumSize(), QSize(540, 360));
    const ContentUnavailableView* unavailable = window->unavailableView();
    ASSERT_TRUE(unavailable && unavailable->isVisible());
    EXPECT_EQ(unavailable->title(), QStringLiteral("终端会话不再可用"));
    EXPECT_EQ(unavailable->symbol(), QStringLiteral("terminal.badge.exclamationmark"));
    // Comparing the name alone would pass for a symbol that cannot be drawn, so the image set is
    // asked for it as well.
    EXPECT_TRUE(SymbolImage::exists(unavailable->symbol()));
    EXPECT_EQ(unavailable->description(), QStringLiteral("请在主窗口的终端工作区重新打开会话。"));

    auto reopened = open(s);
    ASSERT_TRUE(reopened);
    // The window is the same object as before and nothing was opened again through the controller:
    // the new session reaches it because the server id matches and neither side has a node name.
    EXPECT_EQ(window->session(), reopened.get());
    EXPECT_EQ(window->minimumSize(), QSize(680, 460));
}

// Two terminal views exist for one session, but one at a time owns the renderer. Opening the
// window takes ownership from the tab with the output so far, and destroying the window gives it
// back with what arrived meanwhile.
TEST_F(TerminalWorkspaceViewTest, ASessionInItsOwnWindowRendersThereAndReturnsToItsTabWhenTheWindowCloses)
{
    auto session = open(server("web-01"));
    ASSERT_TRUE(session);
    TerminalWindowController windows(*store);
    TerminalWorkspaceView page(*store, &windows);
    store->select(*session);
    page.resize(900, 600);
    page.show();
    ASSERT_TRUE(page.currentSessionView());
    auto* tabView = page.currentSessionView()->terminalView();
    // Written before the window exists, in bold green and then plain, so that the handover can be
    // checked for text and for cell attributes. The later lines are sent while the window owns the
    // renderer and after it has gone.
    transports[0]->emitBytes("\x1b[1;32mbefore\x1b[0m the window\r\n");
    ASSERT_TRUE(tabView->screen().bufferText().contains(QStringLiteral("before the window")));

    auto* window = windows.open(session->route());
    auto* windowView = window->findChild<TerminalView*>();
    ASSERT_TRUE(windowView);
    EXPECT_TRUE(windowView->ownsRenderer());
    EXPECT_FALSE(tabView->ownsRenderer());
    EXPECT_TRUE(windowView->screen().bufferText().contains(QStringLiteral("before the window")));
    // The output moves over in its colours.
    {
        const TerminalScreen& screen = windowView->screen();
        // The line is searched by its text and not taken to be the first one, since the buffer may
        // start with other lines.
        qint64 line = screen.firstLine();
        while (line < screen.endLine() && !screen.lineText(line).startsWith(QStringLiteral("before")))
            ++line;
        std::vector<TerminalCell> cells;
        screen.readLine(line, cells);
        // In the escape sequence 1 means bold and 32 means foreground 30 + 2, so palette index 2.
        // The word "before" fills cells 0 to 5, cell 6 is the space, and cell 7 is the "t" of
        // "the", which comes after the reset and must have the default colour again.
        EXPECT_EQ(cells[0].foreground, TerminalColor::indexed(2));
        EXPECT_TRUE(cells[0].attributes & TerminalAttribute::bold);
        EXPECT_EQ(cells[7].foreground, TerminalColor::defaultColor);
    }
    transports[0]->emitBytes("while in the window\r\n");
    EXPECT_TRUE(windowView->screen().bufferText().contains(QStringLiteral("while in the window")));

    // Destroying the window has to return the renderer within the delete itself; the next line
    // checks ownership without processing events.
    delete window;
    EXPECT_TRUE(tabView->ownsRenderer());
    EXPECT_TRUE(tabView->screen().bufferText().contains(QStringLiteral("while in the window")));
    transports[0]->emitBytes("after the window\r\n");
    EXPECT_TRUE(tabView->screen().bufferText().contains(QStringLiteral("after the window")));
}

TEST_F(TerminalWorkspaceViewTest, LinksWaitForTheUsersConfirmation)
{
    auto session = open(server("web-01"));
    ASSERT_TRUE(session);
    TerminalSessionView view(session, *defaults);
    view.show();
    EXPECT_FALSE(view.isLinkConfirmationShown());
    // The scheme is in capitals because URL schemes are case-insensitive: a link written this way
    // must still be offered.
    view.terminalView()->coordinator().activateLink(QStringLiteral("HTTPS://example.com/docs"));
    EXPECT_TRUE(view.isLinkConfirmationShown());
    // Refusing has to clear the URL pending on the session's controller too, not just close this
    // view's question. Other views of the session read the same controller.
    view.confirmLink(false);
    EXPECT_FALSE(view.isLinkConfirmationShown());
    EXPECT_FALSE(session->controller()->pendingExternalURL());

    // A link with the file scheme is not even asked about, so there is nothing for the user to
    // confirm.
    view.terminalView()->coordinator().activateLink(QStringLiteral("file:///etc/passwd"));
    EXPECT_FALSE(view.isLinkConfirmationShown());
}

// The page keeps a view for every tab; one that is not on screen must not
// raise its own alert over the main window for a link clicked in the
// session's window.
TEST_F(TerminalWorkspaceViewTest, OnlyAViewOnScreenAsksAboutALink)
{
    auto session = open(server("web-01"));
    ASSERT_TRUE(session);
    TerminalWindowController windows(*store);
    TerminalWorkspaceView page(*store, &windows);
    page.resize(900, 600);
    page.show();
    // The page was built after the session was opened and comes up on its home. It already holds a
    // view for the session's tab, but that view is hidden, which is the situation this test needs.
    ASSERT_TRUE(page.showsEmptyState());
    auto* tabView = page.findChild<TerminalSessionView*>();
    ASSERT_TRUE(tabView);
    auto* window = windows.open(session->route());
    auto* windowView = window->findChild<TerminalSessionView*>();
    ASSERT_TRUE(windowView);
    // Counts visible message boxes over all top-level widgets of the application, so an alert
    // raised by the hidden tab view would give 2 even if that view did not report it.
    const auto shownAlerts = [] {
        int shown = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
            shown += qobject_cast<QMessageBox*>(widget) && widget->isVisible() ? 1 : 0;
        return shown;
    };

    windowView->terminalView()->coordinator().activateLink(QStringLiteral("https://example.com/a"));
    EXPECT_TRUE(windowView->isLinkConfirmationShown());
    EXPECT_FALSE(tabView->isLinkConfirmationShown());
    EXPECT_EQ(shownAlerts(), 1);

    // A link still pending when the tab comes on screen is asked for there.
    store->select(*session);
    // The page must show the view it already had for this session. The pending link sits in the
    // controller shared by both views, so the tab can ask about it although the click happened in
    // the window.
    ASSERT_EQ(page.currentSessionView(), tabView);
    EXPECT_TRUE(tabView->isLinkConfirmationShown());
    EXPECT_EQ(tabView->linkConfirmationText(), QStringLiteral("https://example.com/a"));
    // Answering in one place settles it for both: the pending URL is cleared in the controller,
    // and the tab's question has to go with it.
    windowView->confirmLink(false);
    EXPECT_FALSE(tabView->isLinkConfirmationShown());
    EXPECT_FALSE(session->controller()->pendingExternalURL());
    delete window;
}

TEST_F(TerminalWorkspaceViewTest, ThemeAndEraseModeMenusStoreThePickAndEveryViewFollows)
{
    auto session = open(server("web-01"));
    ASSERT_TRUE(session);
    // Two views of one session on the same settings. They share nothing through a parent page, so
    // whatever the second one picks up from a menu of the first has travelled through the session
    // or the settings store.
    TerminalSessionView view(session, *defaults);
    TerminalSessionView other(session, *defaults);
    auto& settings = *defaults;
    const QString themeKey = QString::fromLatin1(kTerminalThemeKey);
    const QString eraseKey = QString::fromLatin1(kTerminalBackspaceKey);

    // Returns the stored values of the checked items as a list, so that a menu with two checked
    // items or none fails the comparison instead of passing with the first match.
    auto checkedItems = [](QMenu* menu) {
        QStringList values;
        for (QAction* item : menu->actions())
            if (item->isChecked())
                values << item->data().toString();
        return values;
    };

    // Defaults: the midnight theme is checked and Backspace sends Control-H.
    QMenu* themes = view.themeButton()->menu();
    ASSERT_EQ(themes->actions().size(), allTerminalThemeIDs().size());
    EXPECT_EQ(checkedItems(themes), QStringList{rawValue(TerminalThemeID::tarnwickMidnight)});
    EXPECT_FALSE(view.terminalView()->backspaceSendsDelete());
    EXPECT_EQ(checkedItems(view.eraseModeMenu()), QStringList{QStringLiteral("controlH")});

    // Picking a theme stores it; both views follow.
    const TerminalTheme light = terminalTheme(TerminalThemeID::desktopLight);
    for (QAction* item : themes->actions())
        if (item->data().toString() == rawValue(TerminalThemeID::desktopLight))
            item->trigger();
    // The setting holds the theme's raw value, and the other view is checked without processing
    // events: both follow from the settings change itself.
    EXPECT_EQ(settings.string(themeKey), rawValue(TerminalThemeID::desktopLight));
    EXPECT_EQ(other.terminalView()->theme().id, TerminalThemeID::desktopLight);
    EXPECT_EQ(checkedItems(themes), QStringList{rawValue(TerminalThemeID::desktopLight)});
    EXPECT_TRUE(view.themeButton()->text().contains(light.title));
    EXPECT_EQ(view.themeButton()->accessibleName(), localized("终端主题：%@", {light.title}));

    // Picking the checked theme again keeps it checked.
    for (QAction* item : themes->actions())
        if (item->isChecked())
            item->trigger();
    // Triggering a checkable action that is not in an exclusive group would uncheck it. Picking
    // the current theme must not leave the menu without a mark.
    EXPECT_EQ(checkedItems(themes), QStringList{rawValue(TerminalThemeID::desktopLight)});

    // The erase-mode picker stores its raw value; the surfaces follow.
    for (QAction* item : view.eraseModeMenu()->actions())
        if (item->data().toString() == QStringLiteral("delete"))
            item->trigger();
    EXPECT_EQ(settings.string(eraseKey), QStringLiteral("delete"));
    EXPECT_TRUE(view.terminalView()->backspaceSendsDelete());
    EXPECT_TRUE(other.terminalView()->backspaceSendsDelete());

    // A value written elsewhere that names nothing: midnight is drawn,
    // Control-H is used, and neither menu checks an item.
    settings.setString(themeKey, QStringLiteral("no-such-theme"));
    // "DEL" resembles the valid value "delete" but is not equal to it, so it must fall back to
    // Control-H. The stored text stays as it is; the fallback is applied when the value is read,
    // and the empty check marks show that no item matches.
    settings.setString(eraseKey, QStringLiteral("DEL"));
    EXPECT_EQ(view.terminalView()->theme().id, TerminalThemeID::tarnwickMidnight);
    EXPECT_TRUE(checkedItems(themes).isEmpty());
    EXPECT_FALSE(view.terminalView()->backspaceSendsDelete());
    EXPECT_TRUE(checkedItems(view.eraseModeMenu()).isEmpty());
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (!base.isEmpty()) {
        QDir().mkpath(base + QStringLiteral("/render/terminal"));
        view.resize(760, 300);
        view.show();
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            setForcedColorScheme(&view, scheme);
            view.setPalette(DesktopAppearance::palette(scheme));
            // Lets the updates queued by the scheme and palette change run before the picture is
            // taken.
            QCoreApplication::processEvents();
            EXPECT_TRUE(view.grab().save(base + QStringLiteral("/render/terminal/session-header-")
                                         + (scheme == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                         + QStringLiteral(".png")));
        }
    }
}

// A tab bar that is not visible can put off its layout, so tabs added behind another page may come
// up scrolled or cut off. The steps below add the first, second and third tab while the page is
// hidden and check the geometry each time it appears.
TEST_F(TerminalWorkspaceViewTest, TabsAddedWhileThePageIsHiddenAreAllInViewWhenItShows)
{
    // As in the main window: the page is built in a stack behind the
    // servers page, a terminal is opened and shown, the user goes back to
    // the servers and opens a second one from there.
    QStackedWidget window;
    // A stacked widget makes the first widget added its current one, so the page starts out hidden
    // behind this one.
    auto* servers = new QWidget(&window);
    window.addWidget(servers);
    auto* page = new TerminalWorkspaceView(*store, nullptr, &window);
    window.addWidget(page);
    window.resize(1000, 500);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    auto* strip = static_cast<TerminalTabStrip*>(page->tabBar());
    // The ASSERT macros leave just this lambda when they fail; the test body goes on with its next
    // step.
    auto expectEveryTabInView = [&](int count) {
        QCoreApplication::processEvents();
        ASSERT_EQ(strip->count(), count);
        ASSERT_TRUE(strip->isVisible());
        const QRect stripRect = strip->rect();
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            const QRect tab = strip->tabRect(i);
            EXPECT_TRUE(stripRect.contains(tab)) << "tab " << tab.x() << "+" << tab.width() << " in strip of "
                                                 << stripRect.width();
        }
        // The strip is as wide as its tabs and no scroll arrow is needed.
        EXPECT_GE(strip->width(), strip->tabRect(count - 1).right() + 1);
        // The scroll arrows of a QTabBar are QToolButton children that exist even when they are
        // not needed, so their visibility is tested and not their presence.
        for (QToolButton* arrow : strip->findChildren<QToolButton*>())
            EXPECT_FALSE(arrow->isVisible());
        // The selected tab lies inside the strip and the strip inside the page.
        const QRect selected = strip->tabRect(strip->currentIndex());
        EXPECT_TRUE(stripRect.contains(selected));
        // The strip could hold its tabs and still reach past the page's edge. Mapping the selected
        // tab into page coordinates catches that case.
        const QRect inPage(strip->mapTo(page, selected.topLeft()), selected.size());
        EXPECT_TRUE(page->rect().contains(inPage));
    };

    auto web = open(server("web-01"));
    ASSERT_TRUE(web);
    window.setCurrentWidget(page);
    expectEveryTabInView(1);
    EXPECT_EQ(page->currentSessionView()->session(), web);

    window.setCurrentWidget(servers);
    // Opened while the servers page is in front, so the strip gains its second tab without being
    // on screen. The longer title also makes the tabs unequal in width.
    auto db = open(server("db-primary-02"));
    ASSERT_TRUE(db);
    store->select(*db);
    window.setCurrentWidget(page);
    expectEveryTabInView(2);
    EXPECT_EQ(strip->currentIndex(), 1);
    EXPECT_EQ(page->currentSessionView()->session(), db);

    // A resize keeps them in view, and so does a third tab added while hidden.
    window.resize(900, 500);
    expectEveryTabInView(2);
    window.setCurrentWidget(servers);
    auto cache = open(server("cache-03"));
    ASSERT_TRUE(cache);
    store->select(*cache);
    window.setCurrentWidget(page);
    expectEveryTabInView(3);
}

TEST_F(TerminalWorkspaceViewTest, ANarrowStripScrollsTheSelectedTabIntoView)
{
    std::vector<std::shared_ptr<TerminalSession>> sessions;
    for (const char* name : {"alpha-01", "bravo-02", "charlie-03", "delta-04", "echo-05", "foxtrot-06"})
        sessions.push_back(open(server(name)));
    TerminalWorkspaceView page(*store, nullptr);
    // A tab is at least 148 wide, so six of them need 888 or more and cannot fit into 820. Some
    // tabs have to be scrolled out of view, whichever one is selected.
    page.resize(820, 400);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    auto* strip = page.tabBar();
    // The last tab, then the first, then one in the middle, so the strip has to scroll to its end,
    // back to its start and to a place between.
    for (const int index : {5, 0, 3}) {
        SCOPED_TRACE(index);
        store->select(*sessions[size_t(index)]);
        QCoreApplication::processEvents();
        ASSERT_EQ(strip->currentIndex(), index);
        const QRect selected = strip->tabRect(index);
        EXPECT_GE(selected.left(), 0);
        EXPECT_LE(selected.right(), strip->width() - 1);
        // The strip itself ends inside the page.
        EXPECT_LE(strip->mapTo(&page, QPoint(strip->width(), 0)).x(), page.width());
    }
}

// The strip must change tab by tab to match the store. Rebuilding it would also give the right
// titles, but it would replace the close buttons of sessions that stayed, which the pointer to one
// of them below detects.
TEST_F(TerminalWorkspaceViewTest, TabsComeAndGoOneByOneAndTheStripKeepsOneCloseButtonATab)
{
    TerminalWorkspaceView page(*store, nullptr);
    page.resize(1200, 400);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    auto* strip = qobject_cast<TerminalTabStrip*>(page.tabBar());
    ASSERT_TRUE(strip);
    // The style decides on which side of a tab the close button sits, so both sides are tried.
    auto closeButton = [&](int index) {
        QWidget* button = strip->tabButton(index, QTabBar::RightSide);
        return button ? button : strip->tabButton(index, QTabBar::LeftSide);
    };
    // Finds a tab by the session id kept in its data, because indexes shift as tabs come and go.
    // Gives -1 when the session has no tab.
    auto indexOf = [&](const std::shared_ptr<TerminalSession>& session) {
        for (int i = 0; i < strip->count(); ++i)
            if (strip->tabData(i).toUuid() == session->id())
                return i;
        return -1;
    };
    // Buttons of the strip besides its scroll arrows, once what was let go
    // is gone.
    auto buttonsOfTheStrip = [&] {
        // Widgets released with deleteLater() stay children until their deferred delete is
        // handled, and would be counted. Sending these events here removes them first.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int buttons = 0;
        for (QAbstractButton* button : strip->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
            buttons += qobject_cast<QToolButton*>(button) ? 0 : 1;
        return buttons;
    };
    // Compares the strip with the store position by position: id, title and tooltip, then one
    // close button per tab. It runs after each change, so a failure points to the step that caused
    // it.
    auto expectTabsInTheStoresOrder = [&] {
        const auto& sessions = store->sessions();
        ASSERT_EQ(strip->count(), int(sessions.size()));
        for (int i = 0; i < strip->count(); ++i) {
            EXPECT_EQ(strip->tabData(i).toUuid(), sessions[size_t(i)]->id()) << i;
            EXPECT_EQ(strip->tabText(i), sessions[size_t(i)]->title()) << i;
            EXPECT_EQ(strip->tabToolTip(i), sessions[size_t(i)]->subtitle()) << i;
        }
        EXPECT_EQ(buttonsOfTheStrip(), strip->count());
    };

    std::vector<std::shared_ptr<TerminalSession>> sessions;
    for (const char* name : {"alpha-01", "bravo-02", "charlie-03", "delta-04", "echo-05"}) {
        sessions.push_back(open(server(name)));
        ASSERT_TRUE(sessions.back());
        expectTabsInTheStoresOrder();
    }
    // A tab whose session stays keeps its button while others come and go.
    const QPointer<QWidget> bravoButton = closeButton(indexOf(sessions[1]));
    ASSERT_TRUE(bravoButton);
    // Removes the tab right after bravo's, then adds one at the end, so bravo's tab sees changes
    // on its right while its own session stays.
    store->close(*sessions[2]);
    expectTabsInTheStoresOrder();
    auto foxtrot = open(server("foxtrot-06"));
    ASSERT_TRUE(foxtrot);
    expectTabsInTheStoresOrder();
    EXPECT_EQ(bravoButton.data(), closeButton(indexOf(sessions[1])));
    EXPECT_EQ(page.currentSessionView()->session(), foxtrot);

    // Its tab still closes its session.
    strip->setCurrentIndex(indexOf(sessions[1]));
    // The close button is shown on a selected or hovered tab, so the click waits until selecting
    // the tab has brought it up.
    ASSERT_TRUE(test::waitUntil([&] { return bravoButton && bravoButton->isVisible(); }, 2000));
    static_cast<QAbstractButton*>(bravoButton.data())->click();
    EXPECT_FALSE(store->session(sessions[1]->id()));
    expectTabsInTheStoresOrder();

    // Left at this point are alpha, delta, echo and foxtrot. Keeping delta closes three sessions
    // in one call, and the selection has to move to delta from whichever was current.
    store->closeOthers(*sessions[3]);
    expectTabsInTheStoresOrder();
    EXPECT_EQ(strip->count(), 1);
    EXPECT_EQ(page.currentSessionView()->session(), sessions[3]);
}

TEST_F(TerminalWorkspaceViewTest, ChangingTheThemeRepaintsTheTerminalFrameAtOnce)
{
    auto session = open(server("web-01"));
    ASSERT_TRUE(session);
    auto& settings = *defaults;
    const QString themeKey = QString::fromLatin1(kTerminalThemeKey);
    // Stored before the view is built, so the first colour to wait for is known.
    settings.setString(themeKey, rawValue(TerminalThemeID::tarnwickMidnight));
    TerminalSessionView view(session, *defaults);
    view.resize(760, 400);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto* frame = view.findChild<QWidget*>(QStringLiteral("terminalFrame"));
    ASSERT_TRUE(frame);
    // A point of the frame's inner margin, left of the terminal.
    const QPoint margin(5, frame->height() / 2);
    // Theme colours have components from 0 to 1, which fromRgbF takes as they are.
    auto themeBackground = [](TerminalThemeID id) {
        const TerminalRGBAColor c = terminalTheme(id).background;
        return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue));
    };
    // Allows 3 steps of 255 per channel, because a colour read back from the screen can be
    // slightly off the one that was painted.
    auto close = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3
               && std::abs(a.blue() - b.blue()) <= 3;
    };
    // The first wait is long because the window still has to be painted for the first time. The
    // theme changes below get 50 ms.
    ASSERT_TRUE(test::waitUntil(
        [&] { return close(onScreenColor(frame, margin), themeBackground(TerminalThemeID::tarnwickMidnight)); }, 2000))
        << onScreenColor(frame, margin).name().toStdString();
    // "At once": within the few event-loop turns of one repaint, not after a
    // debounce or the next unrelated update.
    for (TerminalThemeID id : {TerminalThemeID::desktopLight, TerminalThemeID::tarnwickMidnight}) {
        // The light theme comes first and midnight second, so each round really changes the
        // colour: midnight to light, then light to midnight.
        settings.setString(themeKey, rawValue(id));
        EXPECT_TRUE(test::waitUntil([&] { return close(onScreenColor(frame, margin), themeBackground(id)); }, 50))
            << onScreenColor(frame, margin).name().toStdString() << " for " << rawValue(id).toStdString();
    }
}

TEST_F(TerminalWorkspaceViewTest, ALiveSessionAfterAReconnectTakesTheKeyboard)
{
    // The server is kept because the reconnect below has to use the same one as the opening.
    const ManagedServer web = server("web-01");
    auto session = open(web);
    ASSERT_TRUE(session);
    TerminalWorkspaceView page(*store, nullptr);
    store->select(*session);
    ASSERT_TRUE(showActive(page));
    TerminalView* terminal = page.currentSessionView()->terminalView();
    ASSERT_TRUE(test::waitUntil([&] { return terminal->hasFocus(); }));

    // The connection ends; "重新连接" is clicked and takes the keyboard.
    std::optional<QCoro::Task<void>> reconnecting;
    page.setReconnectHandler([&](const std::shared_ptr<TerminalSession>& tab) {
        // The task is kept in the optional so that the click handler can return while the
        // reconnect is under way. The test waits for it afterwards, outside the button's event
        // handling.
        reconnecting.emplace(tab->connectSSH(web, credentialFor(web)));
    });
    ASSERT_EQ(transports.size(), 1u);
    transports[0]->emitTermination({std::nullopt, std::nullopt, QStringLiteral("主机关闭了连接")});
    QCoreApplication::processEvents();
    // Makes sure the session has really ended, otherwise a later live state would prove nothing
    // about the reconnect.
    ASSERT_FALSE(isLive(session->state()));
    QPushButton* reconnect = page.currentSessionView()->reconnectButton();
    ASSERT_TRUE(reconnect->isVisible());
    // A click gives the button the focus, and the button is hidden once the session is live again.
    // Without a deliberate move back to the terminal, the keyboard would be left somewhere else.
    QTest::mouseClick(reconnect, Qt::LeftButton);
    ASSERT_TRUE(reconnecting.has_value());
    waitFor(std::move(*reconnecting));

    // Once live, typing reaches the terminal without a click.
    ASSERT_TRUE(isLive(session->state()));
    EXPECT_FALSE(reconnect->isVisible());
    EXPECT_TRUE(test::waitUntil([&] { return terminal->hasFocus(); }, 1000));
    // The keys go to whatever widget has the focus and not to the terminal by name, so this covers
    // the whole path from focus to transport. The reconnect made a second fake, and the typed
    // bytes have to arrive there.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ls"));
    ASSERT_EQ(transports.size(), 2u);
    EXPECT_FALSE(transports[1]->sent.empty());
}

TEST_F(TerminalWorkspaceViewTest, ClearShowsAndAnswersCtrlShiftKWhileCtrlKReachesTheShell)
{
    auto session = open(server("web-01"));
    ASSERT_TRUE(session);
    TerminalWorkspaceView page(*store, nullptr);
    store->select(*session);
    ASSERT_TRUE(showActive(page));
    TerminalSessionView* view = page.currentSessionView();
    auto* clear = view->findChild<QAction*>(QStringLiteral("clearScreen"));
    ASSERT_TRUE(clear);
    // The menu shows the shortcut that clears inside the terminal.
    EXPECT_EQ(clear->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K));
    // If the action also claimed Ctrl+K, the window would take the key before the terminal could
    // pass it to the shell.
    EXPECT_FALSE(clear->shortcuts().contains(QKeySequence(Qt::CTRL | Qt::Key_K)));

    TerminalView* terminal = view->terminalView();
    ASSERT_TRUE(test::waitUntil([&] { return terminal->hasFocus(); }));
    transports[0]->emitBytes("ops@web-01:~$ uptime\r\nload average: 0.42\r\nops@web-01:~$ ");
    ASSERT_TRUE(terminal->screen().bufferText().contains(QStringLiteral("load average")));

    // Ctrl+K is the shell's (kill to the end of the line).
    const size_t sentBefore = transports[0]->sent.size();
    QTest::keyClick(terminal, Qt::Key_K, Qt::ControlModifier);
    ASSERT_GT(transports[0]->sent.size(), sentBefore);
    // Ctrl with a letter sends the letter's code with the upper bits removed: K is 0x4B, and 0x4B
    // & 0x1F is 0x0B. The text on screen must stay, since clearing is left to Ctrl+Shift+K.
    EXPECT_EQ(transports[0]->sent.back(), QByteArray("\x0b"));
    EXPECT_TRUE(terminal->screen().bufferText().contains(QStringLiteral("load average")));

    // Ctrl+Shift+K clears.
    QTest::keyClick(terminal, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(terminal->screen().bufferText().contains(QStringLiteral("load average")));
}

TEST(TerminalTabMetrics, WidthFollowsTheTitleWithinBoundsAndFlagsFollowSelectionAndHover)
{
    struct Case {
        QString title;
        double width;
    };
    // The width is 88 plus 7.2 for an ASCII character and 13.5 for another one, held between 148
    // and 214. Seven letters give 88 + 50.4 = 138.4, raised to 148; twenty give 232, cut to 214.
    // In the title with the precomposed accent, ten ASCII characters and one wide one give 173.5.
    // A letter with a combining accent counts as one wide character, so seven of them give 182.5.
    const QList<Case> cases = {
        {QString(), 148},
        {QStringLiteral("abcdefg"), 148},                       // 138.4, raised
        {QStringLiteral("abcdefghijklmnopqrst"), 214},          // 232, clamped
        {QStringLiteral("abcdefghijklm"), 88 + 13 * 7.2},       // 181.6
        {QStringLiteral("生产服务"), 148},                        // 142, raised
        {QStringLiteral("生产服务器一号"), 88 + 7 * 13.5},          // 182.5
        {QStringLiteral("生产服务器一号机"), 196},
        {QStringLiteral("caf\u00e9-01-web"), 88 + 10 * 7.2 + 13.5},
        {QStringLiteral("e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"), 88 + 7 * 13.5}, // combined marks count once
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(terminalTabMetrics(c.title, false, false).width, c.width) << c.title.toStdString();

    auto idle = terminalTabMetrics(QStringLiteral("web"), false, false);
    EXPECT_EQ(idle.prominence, TerminalTabProminence::idle);
    EXPECT_FALSE(idle.showsCloseButton);
    auto hovered = terminalTabMetrics(QStringLiteral("web"), false, true);
    EXPECT_EQ(hovered.prominence, TerminalTabProminence::hovered);
    EXPECT_TRUE(hovered.showsCloseButton);
    // Selected and hovered together must give the selected look: selection wins over the pointer.
    auto selected = terminalTabMetrics(QStringLiteral("web"), true, true);
    EXPECT_EQ(selected.prominence, TerminalTabProminence::selected);
    EXPECT_TRUE(selected.showsCloseButton);
}

TEST_F(TerminalWorkspaceViewTest, ASessionsStateRenamesItsTabForAReaderAndLeavesTheCloseButtons)
{
    auto page = showTwoTabs("web-01", "db-01");
    ASSERT_TRUE(page);
    auto* strip = qobject_cast<TerminalTabStrip*>(page->tabBar());
    ASSERT_TRUE(strip);
    ASSERT_EQ(strip->count(), 2);
    const int selected = strip->currentIndex();
    // With two tabs the indexes are 0 and 1, so 1 minus one of them is the other.
    const int other = 1 - selected;
    auto closeButton = [&](int index) {
        QWidget* button = strip->tabButton(index, QTabBar::RightSide);
        return button ? button : strip->tabButton(index, QTabBar::LeftSide);
    };
    // The name a screen reader gets is the tab's title, the language's list separator and the text
    // of the state.
    auto readerName = [&](int index, TerminalSessionState state) -> QString {
        return strip->tabText(index) + localizedListSeparator() + terminalTabStateText(state);
    };
    for (int index : {selected, other}) {
        const auto session = store->session(strip->tabData(index).toUuid());
        ASSERT_TRUE(session);
        // A tab that already said "disconnected" would pass the second half of the test without
        // any change, so this is ruled out first.
        ASSERT_NE(session->state(), TerminalSessionState::disconnected);
        EXPECT_EQ(strip->accessibleTabName(index), readerName(index, session->state()));
    }

    // Every connection cut at once: each tab tells its own new state.
    store->revokeConnections();
    for (int index : {selected, other}) {
        const auto session = store->session(strip->tabData(index).toUuid());
        ASSERT_TRUE(session);
        EXPECT_EQ(session->state(), TerminalSessionState::disconnected);
        EXPECT_EQ(strip->accessibleTabName(index), readerName(index, TerminalSessionState::disconnected));
    }
    // Losing the connections changes the names but not the tabs: both stay, the selection does not
    // move, and the close button remains with the selected tab.
    EXPECT_EQ(strip->currentIndex(), selected);
    EXPECT_TRUE(closeButton(selected)->isVisible());
    EXPECT_FALSE(closeButton(other)->isVisible());
}

TEST_F(TerminalWorkspaceViewTest, TabsShowTheirCloseButtonOnlyWhenSelectedOrHoveredAndRenderInBothAppearances)
{
    auto page = showTwoTabs("web-01", "数据库主机");
    ASSERT_TRUE(page);
    auto* strip = qobject_cast<TerminalTabStrip*>(page->tabBar());
    ASSERT_TRUE(strip);
    ASSERT_EQ(strip->count(), 2);

    auto closeButton = [&](int index) {
        QWidget* button = strip->tabButton(index, QTabBar::RightSide);
        return button ? button : strip->tabButton(index, QTabBar::LeftSide);
    };
    const int selected = strip->currentIndex();
    const int other = 1 - selected;
    ASSERT_TRUE(closeButton(selected) && closeButton(other));
    EXPECT_TRUE(closeButton(selected)->isVisible());
    EXPECT_FALSE(closeButton(other)->isVisible());
    EXPECT_EQ(strip->tabRect(0).height(), 34);
    // Tabs have whole pixel widths, so the metric is rounded up. Five wide characters give 88 +
    // 67.5 = 155.5 and a tab of 156; rounding down would leave the title short of room.
    EXPECT_EQ(strip->tabRect(0).width(), int(std::ceil(terminalTabMetrics(strip->tabText(0), 0 == selected, false).width)));

    // Hovering the other tab shows its close button; leaving hides it.
    QMouseEvent move(QEvent::MouseMove, QPointF(strip->tabRect(other).center()),
                     QPointF(strip->mapToGlobal(strip->tabRect(other).center())), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // The event is sent straight to the strip, so the result does not depend on where the real
    // pointer is. The hover lasts until the leave event below is sent.
    QCoreApplication::sendEvent(strip, &move);
    EXPECT_EQ(strip->hoveredIndex(), other);
    EXPECT_TRUE(closeButton(other)->isVisible());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(strip, &leave);
    EXPECT_FALSE(closeButton(other)->isVisible());
    // The button hides at once but the look fades, so the pictures further down wait for the idle
    // level.
    ASSERT_TRUE(test::waitUntil([&] { return strip->prominenceLevel(other) == 0.0; }, 2000));

    // The accessible text names the state after the title.
    const auto otherSession = store->session(strip->tabData(other).toUuid());
    ASSERT_TRUE(otherSession);
    EXPECT_EQ(strip->accessibleTabText(other),
              strip->tabText(other) + localizedListSeparator() + terminalTabStateText(otherSession->state()));

    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (!base.isEmpty()) {
        QDir().mkpath(base + QStringLiteral("/render/terminal"));
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            setForcedColorScheme(page.get(), scheme);
            QPixmap pixmap(QSize(720, 48) * 2);
            pixmap.setDevicePixelRatio(2);
            pixmap.fill(TW::canvasSolid().resolve(scheme));
            // Places the 34 high strip 8 from the left and 6 from the top on the 720 × 48 picture,
            // leaving a border of canvas colour around it.
            strip->render(&pixmap, QPoint(8, 6), QRegion(), QWidget::DrawChildren);
            const QString name = scheme == ColorScheme::dark ? QStringLiteral("tabs-dark.png") : QStringLiteral("tabs-light.png");
            EXPECT_TRUE(pixmap.save(base + QStringLiteral("/render/terminal/") + name));
        }
    }

    // The context menu: close others keeps only this tab.
    {
        // The menu belongs to the caller, and the unique_ptr deletes it at the end of the block.
        std::unique_ptr<QMenu> menu(page->makeTabMenu(other));
        QStringList texts;
        for (QAction* item : menu->actions())
            if (!item->isSeparator())
                texts << item->text();
        EXPECT_EQ(texts, (QStringList{QStringLiteral("关闭其他标签页"), QStringLiteral("关闭会话")}));
        // Opened after the menu was made. Closing the others must include this session too, so the
        // action has to look at the sessions when it is triggered and not when the menu was built.
        auto third = open(server("web-03"));
        ASSERT_TRUE(third);
        ASSERT_EQ(strip->count(), 3);
        const QUuid keep = strip->tabData(other).toUuid();
        menu->actions().front()->trigger();
        ASSERT_EQ(strip->count(), 1);
        EXPECT_EQ(strip->tabData(0).toUuid(), keep);
        // Brings the strip back to two tabs, so the close button test below has one session to
        // close and one to keep.
        ASSERT_TRUE(open(server("web-04")));
        ASSERT_EQ(strip->count(), 2);
    }

    // The selected tab's close button closes its session.
    const QUuid closing = strip->tabData(strip->currentIndex()).toUuid();
    static_cast<QAbstractButton*>(closeButton(strip->currentIndex()))->click();
    EXPECT_FALSE(store->session(closing));
    EXPECT_EQ(strip->count(), 1);
}

// prominenceLevel() runs from 0 for idle over 1 for hovered to 2 for selected. Values in between,
// read right after a change, show that the look is animated and not switched.
TEST_F(TerminalWorkspaceViewTest, TabLooksEaseOutBetweenIdleHoveredAndSelectedAndJumpWithReduceMotion)
{
    auto page = showTwoTabs("web-01", "web-02");
    ASSERT_TRUE(page);
    auto* strip = qobject_cast<TerminalTabStrip*>(page->tabBar());
    ASSERT_TRUE(strip);
    const int selected = strip->currentIndex();
    const int other = 1 - selected;
    // A page that just came up shows its tabs in their looks at once.
    EXPECT_EQ(strip->prominenceLevel(selected), 2.0);
    EXPECT_EQ(strip->prominenceLevel(other), 0.0);

    const auto hoverTab = [&](int index) {
        const QPointF at = strip->tabRect(index).center();
        QMouseEvent move(QEvent::MouseMove, at, strip->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(strip, &move);
    };
    hoverTab(other);
    // Read before any event is processed: the animation has been started but must not have arrived
    // yet.
    EXPECT_LT(strip->prominenceLevel(other), 1.0);
    ASSERT_TRUE(test::waitUntil([&] { return strip->prominenceLevel(other) == 1.0; }, 2000));

    // Selecting it lifts it to the selected look while the old one settles idle.
    strip->setCurrentIndex(other);
    // Both tabs move at the same time, one up from 1 to 2 and the other down from 2 to 0.
    EXPECT_LT(strip->prominenceLevel(other), 2.0);
    EXPECT_GT(strip->prominenceLevel(selected), 0.0);
    ASSERT_TRUE(test::waitUntil(
        [&] { return strip->prominenceLevel(other) == 2.0 && strip->prominenceLevel(selected) == 0.0; }, 2000));

    // With reduce motion the looks change at once.
    auto settings = test::makeTemporarySettings();
    DesktopAppearance appearance(*settings, DesktopAppearance::Options{.usePortal = false});
    appearance.setReduceMotionOverride(true);
    // Replaces the appearance for the whole process, so the strip picks up the override without
    // being told. From here on, the levels are checked without waiting.
    DesktopAppearance::setCurrent(&appearance);
    strip->setCurrentIndex(selected);
    EXPECT_EQ(strip->prominenceLevel(selected), 2.0);
    EXPECT_EQ(strip->prominenceLevel(other), 1.0); // still under the pointer
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(strip, &leave);
    EXPECT_EQ(strip->prominenceLevel(other), 0.0);
    // The appearance is a local object. It has to be withdrawn before it is destroyed, or later
    // tests would reach it through the current pointer and would also run with reduced motion.
    DesktopAppearance::setCurrent(nullptr);
}

TEST_F(TerminalWorkspaceViewTest, SwitchingBetweenTabsAndHomeFadesTheNewContentInAndLeavesNoEffectBehind)
{
    auto page = showTwoTabs("web-01", "web-02");
    ASSERT_TRUE(page);
    const auto first = store->sessions().front();
    EXPECT_EQ(page->pageFade(), 1.0);

    // Showing the home from a visible page starts the fade: pageFade() and the opacity effect on
    // the new content both have to be below 1 straight away.
    page->showHome();
    EXPECT_LT(page->pageFade(), 1.0);
    auto* effect = qobject_cast<TWEffect*>(page->findChild<QStackedWidget*>()->currentWidget()->graphicsEffect());
    ASSERT_TRUE(effect);
    EXPECT_LT(effect->opacity(), 1.0);
    ASSERT_TRUE(test::waitUntil([&] { return page->pageFade() == 1.0; }, 3000));
    // Gives the page an event-loop turn to take the effect off after the fade has reached 1. Left
    // in place, it would keep the content painting through an offscreen step.
    QCoreApplication::processEvents();
    // At rest the content paints without an effect in its way.
    EXPECT_EQ(page->findChild<QStackedWidget*>()->currentWidget()->graphicsEffect(), nullptr);

    // A new selection while the page is hidden shows at once.
    page->hide();
    // With the page hidden there is no one to see a fade, so the level stays at 1 and no effect is
    // put on the session view.
    store->select(*first);
    EXPECT_EQ(page->pageFade(), 1.0);
    EXPECT_EQ(page->currentSessionView()->session(), first);
    EXPECT_EQ(page->currentSessionView()->graphicsEffect(), nullptr);
}

TEST(TerminalWorkspaceBackground, AccentGlowFromTheTopLeadingCornerFadesToClear)
{
    const QColor accent = TW::accent().resolve(ColorScheme::dark);
    for (auto [scheme, opacity] : {std::pair{ColorScheme::dark, 0.075}, std::pair{ColorScheme::light, 0.035}}) {
        const QRadialGradient gradient = terminalWorkspaceBackground(scheme, accent);
        EXPECT_EQ(gradient.center(), QPointF(0, 0));
        EXPECT_DOUBLE_EQ(gradient.radius(), 760);
        const auto stops = gradient.stops();
        ASSERT_EQ(stops.size(), 3);
        // The tint is even up to 20 px from the corner, which is 20 / 760 or about 0.026 of the
        // radius, and then falls to nothing at 760 px. The first two stops therefore have the same
        // colour and opacity.
        EXPECT_DOUBLE_EQ(stops[1].first, 20.0 / 760);
        for (int i : {0, 1}) {
            // Rounding an opacity to 8 bits can move it by half of 1/255, about 0.00196, which the
            // tolerance just covers. rgb() leaves the alpha out, so the next line compares the hue
            // alone.
            EXPECT_NEAR(stops[i].second.alphaF(), opacity, 0.002);
            EXPECT_EQ(stops[i].second.rgb(), accent.rgb());
        }
        EXPECT_EQ(stops[2].second.alpha(), 0);
    }

    // Painted behind the page: tinted near the corner, the plain window far from it.
    QWidget window;
    window.resize(1000, 900);
    setForcedColorScheme(&window, ColorScheme::dark);
    window.setPalette(DesktopAppearance::palette(ColorScheme::dark));
    auto settings = test::makeTemporarySettings();
    // This test has no fixture, so it makes its own store. No session is opened, and an empty
    // factory is enough.
    auto store = std::make_unique<TerminalWorkspaceStore>(*settings, TerminalTransportFactory{});
    auto* page = new TerminalWorkspaceView(*store, nullptr, &window);
    page->setGeometry(window.rect());
    QImage image(window.size(), QImage::Format_ARGB32);
    image.fill(DesktopAppearance::palette(ColorScheme::dark).color(QPalette::Window));
    page->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // The first point is about 60 px from the corner, where most of the tint is left. The second
    // is about 1330 px away, well past the radius of 760, and must be exactly the window colour.
    const QColor corner = image.pixelColor(4, 60);
    const QColor far = image.pixelColor(990, 890);
    EXPECT_EQ(far, DesktopAppearance::palette(ColorScheme::dark).color(QPalette::Window));
    EXPECT_NE(corner, far);
    EXPECT_GT(corner.blue(), far.blue());
}

// The home is shown in two cases, no selection and a selection that names no session, and the home
// tab is lifted in the first alone. The test goes through both and through the ways back to a
// session.
TEST_F(TerminalWorkspaceViewTest, HomeTabShowsTheHomeWhileSessionsStayOpenAndATabLeavesIt)
{
    TerminalWorkspaceView page(*store, nullptr);
    auto* home = new QLabel(QStringLiteral("home"));
    page.setHomeView(home);
    page.resize(720, 360);
    page.show();
    auto* homeTab = page.homeTab();
    ASSERT_TRUE(homeTab);
    EXPECT_EQ(homeTab->size(), QSize(132, 34));
    EXPECT_EQ(homeTab->accessibleName(), QStringLiteral("终端主页"));
    // Without sessions the home is shown and its tab selected.
    EXPECT_TRUE(homeTab->isVisible());
    EXPECT_TRUE(homeTab->isSelected());
    EXPECT_TRUE(page.showsEmptyState());

    auto web = open(server("web-01"));
    auto db = open(server("db-01"));
    ASSERT_TRUE(web && db);
    auto* strip = qobject_cast<TerminalTabStrip*>(page.tabBar());
    ASSERT_TRUE(strip);
    EXPECT_FALSE(homeTab->isSelected());
    EXPECT_FALSE(page.showsEmptyState());
    EXPECT_TRUE(strip->isTabSelected(strip->currentIndex()));

    EXPECT_EQ(page.windowTitle(), QStringLiteral("db-01"));

    // The home tab clears the selection and the stored selected tab; the
    // sessions stay open and no tab is lifted.
    ASSERT_TRUE(defaults->string(TerminalWorkspaceStore::selectedTabKey));
    homeTab->click();
    EXPECT_TRUE(page.showsEmptyState());
    EXPECT_TRUE(homeTab->isSelected());
    EXPECT_EQ(strip->count(), 2);
    EXPECT_FALSE(store->selectedSessionID());
    EXPECT_FALSE(defaults->string(TerminalWorkspaceStore::selectedTabKey));
    EXPECT_EQ(page.windowTitle(), QStringLiteral("终端"));
    for (int i = 0; i < strip->count(); ++i)
        EXPECT_FALSE(strip->isTabSelected(i));

    // Clicking the tab that was current selects it again and stores it.
    const int current = strip->currentIndex();
    // A real click is needed: setCurrentIndex() with the index that is already current changes
    // nothing and emits no signal, so the page has to handle the click on the current tab itself.
    QTest::mouseClick(strip, Qt::LeftButton, Qt::NoModifier, strip->tabRect(current).center());
    EXPECT_FALSE(page.showsEmptyState());
    EXPECT_FALSE(homeTab->isSelected());
    ASSERT_TRUE(page.currentSessionView());
    EXPECT_EQ(page.currentSessionView()->session(), db);
    EXPECT_EQ(store->selectedSessionID(), db->id());
    EXPECT_EQ(defaults->string(TerminalWorkspaceStore::selectedTabKey), uuidText(db->id()));

    // A selection that names no session shows the home, and no tab is
    // lifted, not even the home tab.
    store->setSelectedSessionID(QUuid::createUuid());
    EXPECT_TRUE(page.showsEmptyState());
    EXPECT_FALSE(homeTab->isSelected());
    for (int i = 0; i < strip->count(); ++i)
        EXPECT_FALSE(strip->isTabSelected(i));
    store->select(*db);

    // Ctrl+1 on the page; inside a terminal Ctrl+1 belongs to the remote
    // program and Ctrl+Shift+1 reaches the page's action.
    EXPECT_EQ(page.showHomeAction()->shortcuts(), (QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_1),
                                                                      QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_1)}));
    // With this context the shortcuts work while the focus is in the page or one of its children,
    // so other pages of the window keep Ctrl+1 for themselves.
    EXPECT_EQ(page.showHomeAction()->shortcutContext(), Qt::WidgetWithChildrenShortcut);
    EXPECT_TRUE(page.actions().contains(page.showHomeAction()));
    auto* terminal = page.currentSessionView()->terminalView();
    // Qt sends ShortcutOverride before it looks for a matching shortcut. A widget that accepts it
    // gets the key as ordinary input, so accepting keeps the key for the remote program and
    // ignoring lets the page's action run.
    QKeyEvent plain(QEvent::ShortcutOverride, Qt::Key_1, Qt::ControlModifier);
    QCoreApplication::sendEvent(terminal, &plain);
    EXPECT_TRUE(plain.isAccepted());
    QKeyEvent shifted(QEvent::ShortcutOverride, Qt::Key_1, Qt::ControlModifier | Qt::ShiftModifier);
    // Events are created as accepted, so the flag is cleared first; otherwise it would be set even
    // if the terminal did nothing.
    shifted.setAccepted(false);
    QCoreApplication::sendEvent(terminal, &shifted);
    EXPECT_FALSE(shifted.isAccepted());
    page.showHomeAction()->trigger();
    EXPECT_TRUE(page.showsEmptyState());
    EXPECT_TRUE(homeTab->isSelected());

    // Choosing another tab or opening a session leaves the home.
    strip->setCurrentIndex(0);
    EXPECT_FALSE(page.showsEmptyState());
    EXPECT_EQ(page.currentSessionView()->session(), web);
    page.showHomeAction()->trigger();
    EXPECT_TRUE(page.showsEmptyState());
    auto third = open(server("web-03"));
    ASSERT_TRUE(third);
    EXPECT_FALSE(page.showsEmptyState());
    EXPECT_EQ(page.currentSessionView()->session(), third);

    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (!base.isEmpty()) {
        QDir().mkpath(base + QStringLiteral("/render/terminal"));
        for (bool selected : {true, false}) {
            if (selected)
                page.showHome();
            for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
                setForcedColorScheme(&page, scheme);
                QPixmap pixmap(QSize(720, 48) * 2);
                pixmap.setDevicePixelRatio(2);
                pixmap.fill(TW::canvasSolid().resolve(scheme));
                page.render(&pixmap, QPoint(), QRegion(QRect(0, 0, 720, 48)), QWidget::DrawChildren);
                const QString name = QStringLiteral("home-tab-%1-%2.png")
                                         .arg(selected ? QStringLiteral("selected") : QStringLiteral("idle"),
                                              scheme == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light"));
                EXPECT_TRUE(pixmap.save(base + QStringLiteral("/render/terminal/") + name));
            }
            // The first round is drawn with the home tab selected. Going to a session tab at its
            // end gives the second round the idle look.
            if (selected)
                strip->setCurrentIndex(0);
        }
    }
}

TEST_F(TerminalWorkspaceViewTest, SessionHeaderTakesItsKindSymbolAndStatusColourFromTheDesignTokens)
{
    const struct {
        TerminalSessionKind kind;
        const char* symbol;
    } kinds[] = {
        {TerminalSessionKind::ssh, "terminal"},
        {TerminalSessionKind::pveShell, "server.rack"},
        {TerminalSessionKind::dockerExec, "shippingbox"},
        {TerminalSessionKind::localShell, "macwindow"},
        {TerminalSessionKind::agent, "sparkles"},
    };
    for (const auto& row : kinds) {
        // Built directly and not through the store, because the header needs the kind and no
        // connection. That is why an empty factory will do.
        auto session = std::make_shared<TerminalSession>(QUuid::createUuid(), QUuid::createUuid(), std::nullopt,
                                                         QStringLiteral("t"), QStringLiteral("s"), row.kind,
                                                         std::nullopt, TerminalTransportFactory{}, *defaults);
        TerminalSessionView view(session, *defaults);
        EXPECT_EQ(view.headerKindSymbol(), QString::fromLatin1(row.symbol));
        EXPECT_TRUE(SymbolImage::exists(view.headerKindSymbol())) << row.symbol;
    }

    // A live session is green, in the appearance's own shade.
    auto live = open(server("web-01"));
    ASSERT_TRUE(live);
    ASSERT_EQ(live->state(), TerminalSessionState::connected);
    TerminalSessionView view(live, *defaults);
    view.resize(720, 200);
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        setForcedColorScheme(&view, scheme);
        EXPECT_EQ(view.headerStatusColor(), TW::positive().resolve(scheme));
    }
    // The colour follows the session: closing it leaves the secondary grey.
    setForcedColorScheme(&view, ColorScheme::light);
    // The local pointer keeps the session alive after the store has closed it, so the view can
    // still show its last state.
    store->close(*live);
    QCoreApplication::processEvents();
    EXPECT_NE(view.headerStatusColor(), TW::positive().resolve(ColorScheme::light));
    // The view is still forced to light, so the failed colour is resolved for light as well.
    EXPECT_EQ(terminalStatusColor(TerminalSessionState::failed, &view), TW::critical().resolve(ColorScheme::light));

    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (!base.isEmpty()) {
        auto other = open(server("数据库主机"));
        ASSERT_TRUE(other);
        TerminalSessionView shown(other, *defaults);
        shown.resize(720, 200);
        shown.show();
        QDir().mkpath(base + QStringLiteral("/render/terminal"));
        for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
            // As the application does on an appearance change: palette and scheme.
            setForcedColorScheme(&shown, scheme);
            shown.setPalette(DesktopAppearance::palette(scheme));
            QCoreApplication::processEvents();
            // The header's texts take the appearance's own ink.
            const auto* title = shown.findChild<QLabel*>(QStringLiteral("sessionHeaderTitle"));
            ASSERT_TRUE(title);
            // One comparison covers both appearances: the ink has to be light, above 128, in dark
            // and dark in light. A label that kept its earlier palette would fail in one of the
            // two rounds.
            EXPECT_EQ(title->palette().color(title->foregroundRole()).lightness() > 128, scheme == ColorScheme::dark);
            QPixmap pixmap(QSize(720, 60) * 2);
            pixmap.setDevicePixelRatio(2);
            pixmap.fill(TW::canvasSolid().resolve(scheme));
            shown.render(&pixmap, QPoint(), QRegion(QRect(0, 0, 720, 60)), QWidget::DrawChildren);
            const QString name = scheme == ColorScheme::dark ? QStringLiteral("session-header-dark.png")
                                                             : QStringLiteral("session-header-light.png");
            EXPECT_TRUE(pixmap.save(base + QStringLiteral("/render/terminal/") + name));
        }
    }
}

} // namespace
} // namespace tw
