// The account screens through the composition root: the settings window's
// account route is the account page over the program's one personal
// account store, and the assistant's request for the official AI's sign-in
// opens the sign-in sheet over its workspace, whose "改用自己的 API Key"
// brings up the settings window on the model page.
#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopOfficialAISignInSheet.h"
#include "account/views/DesktopPersonalAccountView.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/AIModelTestSupport.h"
#include "ai/views/AIComposerModelMenu.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "app/AppServices.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "shell/NavigationCoordinator.h"
#include "shell/NavigationRoute.h"
#include "shell/SettingsRouter.h"
#include "shell/views/DesktopVaultWindow.h"
#include "shell/views/DesktopSidebarAccountCard.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "design/views/TWSurfaces.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

using namespace tw;

namespace {

TarnwickApp::Options offline()
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    return options;
}

} // namespace

TEST(AccountScreens, TheSettingsWindowsAccountRouteIsTheAccountPage)
{
    TarnwickApp app(test::makeTemporarySettings(), std::make_shared<MemorySecretStore>(), offline());
    app.settingsRouter().select(DesktopSettingsDestination::account);
    TarnwickSettingsView& window = app.showSettingsWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWidget* page = window.currentPage();
    ASSERT_NE(page, nullptr);
    auto* view = page->findChild<DesktopPersonalAccountView*>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(&view->store(), &app.personalAccount());
    EXPECT_EQ(view->titleLabel()->text(), QStringLiteral("登录 Tarnwick 账号"));
    EXPECT_TRUE(view->syncSection()->isVisibleTo(page));
    // This build has no account service: the sign-in row stays disabled.
    if (!app.personalAccount().offersAccountService()) {
        EXPECT_EQ(app.personalAccount().authentication().phase(), DesktopAccountPhase::unavailable);
        EXPECT_FALSE(view->signInRow()->isEnabled());
    }
}

TEST(AccountScreens, TheAssistantsSignInRequestOpensTheSheetWhichLeadsToTheModelPage)
{
    TarnwickApp app(test::makeTemporarySettings(), std::make_shared<MemorySecretStore>(), offline());
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    app.navigation().navigate(NavigationRoute::assistant());
    QCoreApplication::processEvents();
    auto* assistant = qobject_cast<AIAssistantWorkspaceView*>(app.mainWindow().currentDetailWidget());
    ASSERT_NE(assistant, nullptr);

    assistant->model().setShowsSignIn(true);
    ASSERT_TRUE(test::waitUntil([&] { return app.officialSignInSheet() && app.officialSignInSheet()->isVisible(); },
                                30000));
    auto* sheet = qobject_cast<DesktopOfficialAISignInSheet*>(app.officialSignInSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->parentWidget(), assistant);
    // A second request brings the same sheet back.
    assistant->model().setShowsSignIn(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(app.officialSignInSheet(), sheet);

    app.settingsRouter().select(DesktopSettingsDestination::about);
    QPointer<QDialog> watched(sheet);
    sheet->ownKeyButton()->click();
    EXPECT_TRUE(test::waitUntil([&] { return !watched || !watched->isVisible(); }, 30000));
    EXPECT_EQ(app.settingsRouter().selection(), DesktopSettingsDestination::models);
    // The window "personal-account", on the model page.
    ASSERT_NE(app.personalAccountWindow(), nullptr);
    EXPECT_TRUE(app.personalAccountWindow()->isVisible());
    EXPECT_EQ(app.personalAccountWindow()->visibleSection(), DesktopSettingsDestination::models);
}

TEST(AccountScreens, ABuildWithoutAnAccountServiceSaysSoAndOffersTheOwnKeyFirst)
{
    TarnwickApp app(test::makeTemporarySettings(), std::make_shared<MemorySecretStore>(), offline());
    ASSERT_FALSE(app.personalAccount().offersAccountService());
    // The official model is listed but never chosen for the newcomer.
    const AIModelSettingsStore& models = app.services().modelSettings();
    EXPECT_TRUE(models.officialProfile().has_value());
    EXPECT_FALSE(models.activeConfiguration().has_value());

    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    auto* card = qobject_cast<DesktopSidebarAccountCard*>(app.mainWindow().sidebar()->accountCard());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->subtitleLabel()->text(), QStringLiteral("此版本未提供账号服务"));
    EXPECT_FALSE(card->signInButton()->isEnabled());

    app.navigation().navigate(NavigationRoute::assistant());
    QCoreApplication::processEvents();
    auto* assistant = qobject_cast<AIAssistantWorkspaceView*>(app.mainWindow().currentDetailWidget());
    ASSERT_NE(assistant, nullptr);
    assistant->model().setShowsSignIn(true);
    ASSERT_TRUE(test::waitUntil([&] { return app.officialSignInSheet() && app.officialSignInSheet()->isVisible(); },
                                30000));
    auto* sheet = qobject_cast<DesktopOfficialAISignInSheet*>(app.officialSignInSheet());
    ASSERT_NE(sheet, nullptr);
    auto* subtitle = sheet->findChild<QLabel*>(QStringLiteral("officialAISignIn.subtitle"));
    ASSERT_NE(subtitle, nullptr);
    EXPECT_TRUE(subtitle->text().startsWith(QStringLiteral("此版本未提供账号服务"))) << subtitle->text().toStdString();
    // No greyed sign-in buttons: the own key is the sheet's primary action.
    EXPECT_FALSE(sheet->signInButton()->isVisible());
    EXPECT_FALSE(sheet->registerButton()->isVisible());
    EXPECT_TRUE(sheet->ownKeyButton()->isVisible());
    EXPECT_TRUE(sheet->ownKeyButton()->isEnabled());
    EXPECT_TRUE(qobject_cast<TWPillButton*>(sheet->ownKeyButton()));
    QPointer<QDialog> watched(sheet);
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(test::waitUntil([&] { return !watched || !watched->isVisible(); }, 30000));
    EXPECT_EQ(app.settingsRouter().selection(), DesktopSettingsDestination::models);
}

TEST(AccountScreens, ABuildWithoutAnAccountServiceNeverOffersTheOfficialModelAndKeepsTheStoredChoice)
{
    // The settings of a build with an account service: the official model
    // chosen, the user's own profile beside it.
    const std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    const AIModelConfiguration official =
        TarnwickOfficialModel::configuration(makeUuid(), TarnwickOfficialModel::Tier::flash);
    const AIModelConfiguration own = test::modelProfile();
    settings->setData(AIModelSettingsStore::profilesKey,
                      json::encodeBytes(AIModelProfiles{2, {official, own}, official.id}));
    const QByteArray stored = *settings->data(AIModelSettingsStore::profilesKey);

    TarnwickApp app(settings, std::make_shared<MemorySecretStore>(), offline());
    ASSERT_FALSE(app.personalAccount().offersAccountService());
    AIModelSettingsStore& models = app.services().modelSettings();
    EXPECT_EQ(models.activeConfiguration(), own) << "the program runs on the user's own profile";

    app.navigation().navigate(NavigationRoute::assistant());
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    QCoreApplication::processEvents();
    auto* assistant = qobject_cast<AIAssistantWorkspaceView*>(app.mainWindow().currentDetailWidget());
    ASSERT_NE(assistant, nullptr);
    AIComposerModelMenu* picker = assistant->findChild<AIComposerModelMenu*>();
    ASSERT_NE(picker, nullptr);
    QStringList listed;
    for (QAction* item : picker->menu()->actions()) {
        if (!item->isSeparator() && item->data().isValid())
            listed.append(item->text());
    }
    EXPECT_EQ(listed, QStringList{AIComposerModelMenu::displayName(own)});
    EXPECT_NE(picker->title(), QStringLiteral("官方"));

    // Asked for anyway, it is not chosen; nothing of this is written.
    models.selectProfile(official.id);
    EXPECT_EQ(models.activeConfiguration(), own);
    EXPECT_EQ(*settings->data(AIModelSettingsStore::profilesKey), stored);
}

TEST(AccountScreens, TheVaultWindowWithoutASignedInAccountAsksForASignIn)
{
    TarnwickApp app(test::makeTemporarySettings(), std::make_shared<MemorySecretStore>(), offline());
    EXPECT_EQ(app.vaultWindow(), nullptr);
    DesktopVaultWindow& window = app.showVaultWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(&window, app.vaultWindow());
    EXPECT_EQ(window.windowTitle(), QStringLiteral("加密资料"));
    EXPECT_GE(window.minimumWidth(), 500);
    EXPECT_GE(window.minimumHeight(), 560);
    ASSERT_NE(window.placeholder(), nullptr);
    EXPECT_EQ(window.placeholder()->title(), QStringLiteral("请先登录账号"));
    EXPECT_EQ(window.placeholder()->symbol(), QStringLiteral("person.crop.circle"));
    EXPECT_EQ(window.placeholder()->description(), QStringLiteral("在个人账户中登录后，打开加密资料。"));
    EXPECT_EQ(window.unlockView(), nullptr);
    // Opened again, the same window comes forward.
    EXPECT_EQ(&app.showVaultWindow(), &window);
}
