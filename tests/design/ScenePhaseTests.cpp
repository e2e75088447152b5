// The phase of a window as its content sees it, with real windows shown,
// activated, minimised and hidden: focus passing to the window's own sheet
// is no change; another window in front makes it inactive; minimised or
// hidden it is in the background.
#include "design/views/DesktopScenePhase.h"
#include "support/TestSupport.h"

#include <QDialog>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace tw {
namespace {

void activate(QWidget* window)
{
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
}

TEST(ScenePhase, FollowsTheWindowButNotItsOwnSheets)
{
    QWidget window;
    auto* content = new QWidget(&window);
    (new QVBoxLayout(&window))->addWidget(content);
    window.resize(300, 300);
    DesktopScenePhaseWatcher watcher(content);
    EXPECT_EQ(watcher.phase(), DesktopScenePhase::background);
    QSignalSpy changes(&watcher, &DesktopScenePhaseWatcher::phaseChanged);

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    activate(&window);
    ASSERT_TRUE(test::waitUntil([&] { return watcher.phase() == DesktopScenePhase::active; }, 30000));
    changes.clear();

    // A sheet of the window takes the focus: still active.
    auto sheet = std::make_unique<QDialog>(&window);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->resize(120, 80);
    sheet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
    activate(sheet.get());
    EXPECT_EQ(scenePhaseOf(&window), DesktopScenePhase::active);
    EXPECT_TRUE(test::holdsFor([&] { return changes.isEmpty(); }, 300));
    sheet.reset();

    // Another window in front: inactive.
    QWidget other;
    other.resize(100, 100);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    activate(&other);
    ASSERT_TRUE(test::waitUntil([&] { return watcher.phase() == DesktopScenePhase::inactive; }, 30000));
    ASSERT_FALSE(changes.isEmpty());
    EXPECT_EQ(changes.last().at(0).value<DesktopScenePhase>(), DesktopScenePhase::inactive);

    // Minimised, then hidden: the background.
    window.showMinimized();
    ASSERT_TRUE(test::waitUntil([&] { return watcher.phase() == DesktopScenePhase::background; }, 30000));
    window.showNormal();
    activate(&window);
    ASSERT_TRUE(test::waitUntil([&] { return watcher.phase() == DesktopScenePhase::active; }, 30000));
    window.hide();
    ASSERT_TRUE(test::waitUntil([&] { return watcher.phase() == DesktopScenePhase::background; }, 30000));
}

} // namespace
} // namespace tw
