// Shared main of every test executable: a QApplication on the offscreen
// platform (views can be painted without a display), and the language
// helper reading a private settings file that pins Simplified Chinese, so
// that user texts compare against their source.
//
// Exit status: 0 when every test passed, 1 when one failed, and
// tw::test::skipExitCode (CTest's SKIP_RETURN_CODE) when none failed but a
// test skipped for a missing peer or every test skipped: the entry then shows
// as skipped in CTest's summary instead of passed.
#include "support/SshdFixture.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform's own screen is 800 x 800 points, smaller than
    // any desktop the program opens on (windows fit themselves to their
    // screen): the plain offscreen platform gets one screen of the test X
    // server's size (support/run_under_xvfb.sh) instead. A test that wants
    // another screen names its own configuration.
    QTemporaryFile screens(QDir::tempPath() + QStringLiteral("/tw-test-screens-XXXXXX.json"));
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && screens.open()) {
        screens.write(R"({"screens":[{"name":"test","x":0,"y":0,"width":1920,"height":1200,)"
                      R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
        screens.flush();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens.fileName()));
    }
    QApplication app(argc, argv);
    tw::test::installPrivateLanguageSettings();
    // Test users a crashed run left on this machine go first.
    tw::test::removeStaleSshdTestUsers();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    if (status != 0)
        return status;
    const ::testing::UnitTest& run = *::testing::UnitTest::GetInstance();
    const bool nothingRan = run.successful_test_count() == 0
        && (run.skipped_test_count() > 0 || run.ad_hoc_test_result().Skipped());
    if (tw::test::missingPeerCount() > 0 || nothingRan) {
        std::fprintf(stderr, "reported as skipped: %d test(s) found a peer missing, %d test(s) ran\n",
                     tw::test::missingPeerCount(), run.successful_test_count());
        return tw::test::skipExitCode;
    }
    return 0;
}
