// The consoles' OpenGL share context, in a program of its own: what the
// application's start leaves (no context, so no OpenGL driver loaded) can
// only be seen before any console of the process was made.

#include "pve/views/PVEConsoleWebEngine.h"
#include "pve/views/PVEConsoleWindow.h"
#include "pve/views/PVEConsoleWindowView.h"
#include "pve/views/PVEInstanceViewTestSupport.h"
#include "pve/views/PVERemoteDesktopConsoleView.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QThread>
#include <QWebEngineProfile>

#include <gtest/gtest.h>

#include <memory>

namespace tw {
namespace {

TEST(PVEConsoleGraphics, TheSharedContextIsMadeWhenAConsoleFirstNeedsItNotAsTheProgramStarts)
{
    // The web engine's own start-up would have made one (and loaded the
    // driver) as the application object was made; the place it would take
    // is free from the event loop's first turn.
    QCoreApplication::processEvents();
    EXPECT_EQ(QOpenGLContext::globalShareContext(), nullptr);
    ASSERT_FALSE(pveConsoleGraphicsReady());

    // Two callers ask while it is made; one of them is gone before it is.
    auto gone = std::make_unique<QObject>();
    QObject alive;
    int goneSteps = 0;
    int aliveSteps = 0;
    preparePVEConsoleGraphics(gone.get(), [&] { ++goneSteps; });
    preparePVEConsoleGraphics(&alive, [&] { ++aliveSteps; });
    EXPECT_EQ(aliveSteps, 0) << "made on a worker or a later turn, not inside the call";
    gone.reset();

    // A console window opened meanwhile says it prepares, and shows its
    // console once the context is made.
    test::PVEViewStores stores;
    const PVEConsoleWindowServices services{stores.directory, stores.store, stores.pins, [] { return true; },
                                            [] { return true; }};
    auto window = std::make_unique<PVEConsoleWindowView>(test::PVEViewStores::guest(), stores.cluster,
                                                         PVEConsoleLaunchMode::directNoVNC, PVEConsoleLaunchPolicy{},
                                                         services);
    const auto console = [&] { return qobject_cast<PVERemoteDesktopConsoleView*>(window->content()); };
    EXPECT_EQ(console(), nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return console() != nullptr; }, 30000));
    EXPECT_TRUE(pveConsoleGraphicsReady());
    ASSERT_TRUE(test::waitUntil([&] { return aliveSteps > 0; }, 30000));
    EXPECT_EQ(aliveSteps, 1);
    EXPECT_EQ(goneSteps, 0);
    EXPECT_TRUE(pveConsoleGraphicsReady());
    QOpenGLContext* shared = QOpenGLContext::globalShareContext();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->thread(), QThread::currentThread()) << "the engine uses it on the UI thread";
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts)) << "the OpenGL widgets share with it";

    // Once made it serves every later window and profile: none is made again.
    int laterSteps = 0;
    preparePVEConsoleGraphics(&alive, [&] { ++laterSteps; });
    EXPECT_EQ(laterSteps, 1);
    std::unique_ptr<QWebEngineProfile> profile(makePVEConsoleProfile(nullptr, true));
    EXPECT_EQ(QOpenGLContext::globalShareContext(), shared);
    window.reset();
}

} // namespace
} // namespace tw
