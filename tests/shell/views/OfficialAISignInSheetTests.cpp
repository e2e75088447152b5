// The official AI's sign-in sheet over the real personal account store
// (scripted account service), driven offscreen: one press of "登录" from an
// unprepared service prepares it and signs in, "注册" registers, Return
// presses "登录" only while it is enabled (without an account service the
// sheet offers no sign-in and Return takes "改用自己的 API Key"), Escape
// cancels at any time
// without ending a running sign-in, the progress row follows the account,
// "改用自己的 API Key" closes the sheet and hands over to the settings; the
// sheet in both appearances (<build>/render/account/).
#include "account/views/DesktopBrandMark.h"
#include "account/views/DesktopOfficialAISignInSheet.h"
#include "design/DesignTestSupport.h"
#include "design/SheetRenderSupport.h"
#include "design/views/TWSurfaces.h"
#include "shell/views/AccountPageSupport.h"
#include "support/TestSupport.h"

#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::AccountPageHarness;
using Phase = DesktopAccountPhase;

struct ShownSheet {
    explicit ShownSheet(AccountPageHarness& harness, std::function<void()> ownKey = {})
        : sheet(*harness.store, std::move(ownKey), &host)
    {
        host.resize(900, 700);
        host.show();
        sheet.open();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    }
    QWidget host;
    DesktopOfficialAISignInSheet sheet;
};

TEST(OfficialAISignInSheet, OnePressFromAnUnpreparedServicePreparesThenSignsIn)
{
    for (const bool registering : {false, true}) {
        SCOPED_TRACE(registering ? "注册" : "登录");
        AccountPageHarness harness;
        ASSERT_EQ(harness.store->authentication().phase(), Phase::unavailable);
        ShownSheet shown(harness);
        ASSERT_TRUE(shown.sheet.signInButton()->isEnabled());
        (registering ? shown.sheet.registerButton() : shown.sheet.signInButton())->click();
        ASSERT_TRUE(test::waitUntil(
            [&] { return harness.store->authentication().phase() == Phase::authenticatedLocked; }, 30000));
        EXPECT_EQ(harness.factoryCalls, 1);
        EXPECT_EQ(harness.service->count(QStringLiteral("signIn")), registering ? 0 : 1);
        EXPECT_EQ(harness.service->count(QStringLiteral("registerAccount")), registering ? 1 : 0);
        // Signed in: the sheet closed itself.
        EXPECT_TRUE(test::waitUntil([&] { return !shown.sheet.isVisible(); }, 30000));
        EXPECT_EQ(shown.sheet.result(), QDialog::Accepted);
    }
}

TEST(OfficialAISignInSheet, ReturnSignsInOnlyWhileEnabledAndEscapeCancels)
{
    {
        // No account service in this installation: no sign-in is offered,
        // and Return takes the user's own key.
        AccountPageHarness harness(AccountPageHarness::Factory::none);
        int handovers = 0;
        ShownSheet shown(harness, [&] { ++handovers; });
        EXPECT_FALSE(shown.sheet.signInButton()->isVisible());
        EXPECT_FALSE(shown.sheet.registerButton()->isVisible());
        EXPECT_TRUE(shown.sheet.ownKeyButton()->isVisible());
        QTest::keyClick(&shown.sheet, Qt::Key_Return);
        EXPECT_FALSE(shown.sheet.isVisible());
        EXPECT_EQ(handovers, 1);
        EXPECT_EQ(harness.service->count(QStringLiteral("signIn")), 0);
        EXPECT_EQ(shown.sheet.result(), QDialog::Rejected);
    }
    {
        AccountPageHarness harness;
        harness.prepare();
        harness.service->signInGate = std::make_shared<test::PageGate>();
        ShownSheet shown(harness);
        QTest::keyClick(&shown.sheet, Qt::Key_Return);
        ASSERT_TRUE(test::waitUntil(
            [&] { return harness.store->authentication().phase() == Phase::authenticating; }, 30000));
        test::processPendingEvents();
        // Busy: the progress row shows and the buttons wait.
        EXPECT_TRUE(shown.sheet.progressRow()->isVisibleTo(&shown.sheet));
        EXPECT_FALSE(shown.sheet.signInButton()->isEnabled());
        QTest::keyClick(&shown.sheet, Qt::Key_Return);
        EXPECT_EQ(harness.service->count(QStringLiteral("signIn")), 1);
        // Escape closes the sheet; the browser sign-in goes on.
        QTest::keyClick(&shown.sheet, Qt::Key_Escape);
        EXPECT_FALSE(shown.sheet.isVisible());
        EXPECT_EQ(harness.store->authentication().phase(), Phase::authenticating);
        harness.service->signInGate->open();
        EXPECT_TRUE(test::waitUntil(
            [&] { return harness.store->authentication().phase() == Phase::authenticatedLocked; }, 30000));
        EXPECT_EQ(shown.sheet.result(), QDialog::Rejected) << "a closed sheet stays closed";
    }
}

TEST(OfficialAISignInSheet, ARefusedSignInLeavesTheSheetOpenAndItsButtonsEnabled)
{
    AccountPageHarness harness;
    harness.prepare();
    harness.service->signInFailure = std::make_exception_ptr(CloudError(CloudError::Case::authorizationDenied));
    ShownSheet shown(harness);
    shown.sheet.signInButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return harness.service->count(QStringLiteral("signIn")) == 1; }, 30000));
    ASSERT_TRUE(test::waitUntil([&] { return harness.store->authentication().phase() == Phase::guest; }, 30000));
    test::processPendingEvents();
    EXPECT_TRUE(shown.sheet.isVisible());
    EXPECT_TRUE(shown.sheet.signInButton()->isEnabled());
    EXPECT_FALSE(shown.sheet.progressRow()->isVisibleTo(&shown.sheet));
}

TEST(OfficialAISignInSheet, UsingAnOwnKeyClosesTheSheetAndHandsOver)
{
    AccountPageHarness harness;
    int handovers = 0;
    ShownSheet shown(harness, [&] { ++handovers; });
    shown.sheet.ownKeyButton()->click();
    EXPECT_FALSE(shown.sheet.isVisible());
    EXPECT_EQ(handovers, 1);
    EXPECT_EQ(harness.service->calls, QStringList{});
    EXPECT_EQ(shown.sheet.brandMark()->size(), QSize(56, 56));
}

class OfficialAISignInRender : public ::testing::TestWithParam<ColorScheme> {
protected:
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

TEST_P(OfficialAISignInRender, IdleAndWaitingForTheBrowser)
{
    const QString scheme = GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
    for (const bool waiting : {false, true}) {
        AccountPageHarness harness;
        harness.prepare();
        if (waiting)
            harness.startSignIn();
        ShownSheet shown(harness);
        test::processPendingEvents();
        test::renderSheet(&shown.sheet, QStringLiteral("account"),
                          QStringLiteral("official-ai-sign-in-%1-%2").arg(waiting ? "waiting" : "idle", scheme),
                          GetParam());
    }
}

INSTANTIATE_TEST_SUITE_P(Appearances, OfficialAISignInRender, ::testing::Values(ColorScheme::light, ColorScheme::dark));

} // namespace
} // namespace tw
