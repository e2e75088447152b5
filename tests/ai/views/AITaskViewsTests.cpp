// The task card, the task history and the conversation history panel,
// driven offscreen: what they show, what their controls call, paging, and
// pictures in both appearances checked by their pixels.

#include "ai/views/AIConversationHistoryPanel.h"
#include "ai/views/AIOpsTaskCard.h"
#include "ai/views/AIOpsTaskHistoryView.h"
#include "ai/views/AIOpsTaskTemplateMenu.h"
#include "design/ColorScheme.h"
#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/TWSearchField.h"
#include "foundation/AppLanguage.h"
#include "foundation/StoppableSleep.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tw {
namespace {

using K = AIOpsTaskKind;

// A fixed instant, so the times in the sample tasks are the same on each run.
const Date base = Date::fromReferenceSeconds(800000000);

// The result of make is dereferenced without a check, so pass only ids that it accepts.
AIAssetID host(const QString& id)
{
    return *AIAssetID::make(AIAssetKind::linuxHost, id);
}

// Builds a task on one device, host-n, with numbered facts one second apart: sampleTask(1, 12) has
// fact-1 at base up to fact-12 at base plus 11 seconds. The ids are random, so two calls with the
// same n still give two different tasks, which the history tests need.
AIOpsTask sampleTask(int n = 1, size_t facts = 3)
{
    AIOpsTask task = AIOpsTask::make(QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid(),
                                     QStringLiteral("检查 web-%1 的 nginx 为什么返回 502").arg(n), K::systemdFailure,
                                     {AIOpsTaskScope{host(QStringLiteral("host-%1").arg(n)), QStringLiteral("fp")}},
                                     AIOpsTaskAcceptancePolicy::applicationRecovery, base);
    // Facts are appended oldest first. The card test depends on this order when it expects the
    // last eight.
    for (size_t i = 0; i < facts; ++i)
        task.appendFact(AIOpsTaskFact::make(QUuid::createUuid(), host(QStringLiteral("host-%1").arg(n)),
                                            QStringLiteral("get_service_status"), QStringLiteral("ssh"),
                                            QStringLiteral("observed"), base.addingSeconds(double(i)), false,
                                            QStringLiteral("fact-%1 ActiveState=active").arg(i + 1)),
                        base.addingSeconds(double(i)));
    return task;
}

// The widget drawn at twice its size in an appearance; written under
// $TW_BUILD_DIR/render/ai/ for people to look at.
QImage picture(QWidget* widget, ColorScheme scheme, const QString& name)
{
    // The scheme and the palette are both set before events are processed, so the child widgets
    // have taken them over by the time the picture is drawn.
    setForcedColorScheme(widget, scheme);
    widget->setPalette(DesktopAppearance::palette(scheme));
    QCoreApplication::processEvents();
    // Twice the size with a pixel ratio of 2: a widget point (x, y) lies at (2x, 2y) in the
    // returned image. Tests that read pixels must scale their coordinates the same way.
    QPixmap pixmap(widget->size() * 2);
    pixmap.setDevicePixelRatio(2);
    // Rendering with DrawChildren alone leaves out the widget's window background, so the canvas
    // colour is laid down first and shows wherever nothing is painted.
    pixmap.fill(TW::canvasSolid().resolve(scheme));
    widget->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    const QString buildDir = qEnvironmentVariable("TW_BUILD_DIR");
    const QString suffix = scheme == ColorScheme::dark ? QStringLiteral("-dark") : QString();
    // Without the variable no file is written, and the tests still get their image.
    if (!buildDir.isEmpty()) {
        QDir().mkpath(buildDir + QStringLiteral("/render/ai"));
        pixmap.save(buildDir + QStringLiteral("/render/ai/") + name + suffix + QStringLiteral(".png"));
    }
    return pixmap.toImage();
}

// Whether some pixel of the area is close to the colour.
bool holdsColor(const QImage& image, QRect area, QColor color, int tolerance = 24)
{
    // One known pixel format, so that the comparison works on plain RGB values.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    // Clipping keeps the loops inside the image. An area wholly outside it becomes empty, and the
    // answer is then false.
    const QRect box = area.intersected(rgb.rect());
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (test::colorsClose(rgb.pixel(x, y), color.rgb(), tolerance))
                return true;
    return false;
}

// Blends a translucent colour onto an opaque one, to get the colour a painted pixel should have.
// With alpha 26 of 255, a black top over a white ground gives about 229 in each channel.
QColor over(QColor top, QColor below)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + below.redF() * (1 - a)),
                            float(top.greenF() * a + below.greenF() * (1 - a)),
                            float(top.blueF() * a + below.blueF() * (1 - a)));
}

// Maps a rectangle from widget coordinates to the picture's: (10, 20) sized 30 by 40 becomes (20,
// 40) sized 60 by 80.
QRect doubled(QRect r)
{
    return QRect(r.topLeft() * 2, r.size() * 2);
}

// ---- Task card ----

TEST(AIOpsTaskCardTest, ShowsTheLastEightFactsTheReceiptsAndTheCriteria)
{
    // Twelve facts against a limit of eight, so the four oldest must drop out.
    AIOpsTask task = sampleTask(1, 12);
    // The two receipts cover both forms of the line: one has an exit code, the other none and so
    // no "exit" part. The ids are shown as their first eight digits in capitals.
    task.commandResults = {
        AIOpsTaskCommandResult{QUuid(QStringLiteral("abcdef12-0000-4000-8000-000000000001")),
                               AIOpsTaskActionState::commandSucceeded, 0, base},
        AIOpsTaskCommandResult{QUuid(QStringLiteral("12345678-0000-4000-8000-000000000002")),
                               AIOpsTaskActionState::waitingApproval, std::nullopt, base},
    };
    // Adds the truncation note to the evidence heading, next to the count of all twelve facts.
    task.evidenceTruncated = true;
    AIOpsTaskCardRow card(task, false, {}, {}, false);
    const int width = 460;
    QStringList texts = card.shownTexts(width);
    EXPECT_TRUE(texts.contains(QStringLiteral("关键证据 · 12 项 · 有截断")));
    // The evidence starts closed: the heading is there but no fact text is.
    EXPECT_FALSE(texts.filter(QStringLiteral("fact-")).size());
    EXPECT_TRUE(texts.contains(QStringLiteral("ABCDEF12 · 命令返回成功，目标仍待验证 · exit 0")));
    EXPECT_TRUE(texts.contains(QStringLiteral("12345678 · 等待批准，尚未执行")));
    EXPECT_TRUE(texts.contains(QStringLiteral("现场验证服务运行状态 · 待验证")));
    EXPECT_TRUE(texts.contains(QStringLiteral("业务健康检查未配置，不能确认应用恢复 · 未配置")));
    EXPECT_TRUE(texts.contains(QStringLiteral("验证针对以下采样时刻；当前连接可达不代表这份历史报告已更新。")));
    EXPECT_FALSE(texts.contains(QStringLiteral("历史仅恢复事实；审批、sudo 和执行票据未恢复。")));

    const int collapsed = card.heightForWidth(width);
    const QRect toggle = card.evidenceToggleRect(width);
    // A click on a painted row is a press and a release at the same point. The release returns the
    // response, and relayout tells the owner that the row's height has changed.
    card.mousePress(toggle.center(), width, Qt::LeftButton);
    const AIPaintedRowResponse opened = card.mouseRelease(toggle.center(), width, Qt::LeftButton);
    EXPECT_TRUE(opened.relayout);
    EXPECT_TRUE(card.showsEvidence());
    EXPECT_GT(card.heightForWidth(width), collapsed);
    texts = card.shownTexts(width);
    // 12 - 8 = 4, so fact-4 is the newest one left out and fact-5 the first one shown.
    EXPECT_FALSE(texts.contains(QStringLiteral("fact-4 ActiveState=active")));
    for (int i = 5; i <= 12; ++i)
        EXPECT_TRUE(texts.contains(QStringLiteral("fact-%1 ActiveState=active").arg(i))) << i;
    // The order on the card stays oldest first, although the selection is made from the end.
    EXPECT_LT(texts.indexOf(QStringLiteral("fact-5 ActiveState=active")),
              texts.indexOf(QStringLiteral("fact-12 ActiveState=active")));
}

TEST(AIOpsTaskCardTest, ConclusionFootnoteAndEmptyReceipts)
{
    AIOpsTask task = sampleTask(1, 0);
    // The reason is set but empty, which differs from a task whose reason has text: the card must
    // keep the line.
    task.incompleteReason = QString();
    task.requiresFreshAuthorization = true;
    AIOpsTaskCardRow card(task, false, {}, {}, false);
    const QStringList texts = card.shownTexts(400);
    EXPECT_TRUE(texts.contains(QString())); // an empty reason is an empty line
    EXPECT_FALSE(texts.contains(QStringLiteral("以下为本机记录的事实；模型回复中的成功描述不替代验收。")));
    EXPECT_TRUE(texts.contains(QStringLiteral("尚无执行回执。")));
    EXPECT_TRUE(texts.contains(QStringLiteral("历史仅恢复事实；审批、sudo 和执行票据未恢复。")));
    EXPECT_TRUE(texts.contains(QStringLiteral("关键证据 · 0 项")));
    task.status = AIOpsTaskStatus::verifying;
    // The changed status reaches the card through setTask, and the accessible text must then
    // follow it.
    card.setTask(task);
    EXPECT_EQ(card.accessibleText(), QStringLiteral("运维任务，验证中"));
}

TEST(AIOpsTaskCardTest, ActionsLiveAndArchived)
{
    // One row of the table: the card's state and what its two buttons must then do.
    struct Case {
        const char* name;
        bool working;
        bool historical;
        bool emptyScope;
        bool recheckCalls;
        const char* openLabel; // nullptr: no open button
    };
    // The working case expects the re-check button to be drawn but to do nothing when clicked. The
    // two cases without a scope have no device to open, so they have no open button.
    const Case cases[] = {
        {"live", false, false, false, true, "打开原生面板"},
        {"live and working", true, false, false, false, "打开原生面板"},
        {"archived", false, true, false, false, "打开当前资源面板"},
        {"live without scope", false, false, true, true, nullptr},
        {"archived without scope", false, true, true, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AIOpsTask task = sampleTask();
        if (c.emptyScope)
            task.scope.clear();
        int rechecks = 0;
        std::vector<AIAssetID> opened;
        AIOpsTaskCardRow card(task, c.working, [&] { ++rechecks; },
                              [&](const AIAssetID& id) { opened.push_back(id); }, c.historical);
        const int width = 520;
        const QStringList texts = card.shownTexts(width);
        EXPECT_EQ(texts.contains(QStringLiteral("归档仅供阅读，继续排查需重新选择并授权设备。")), c.historical);
        EXPECT_EQ(texts.contains(QStringLiteral("重新采集并诊断")), !c.historical);
        // An empty rectangle means the button is not drawn, so the click below is skipped for
        // archived cards.
        const QRect recheck = card.recheckButtonRect(width);
        EXPECT_EQ(recheck.isEmpty(), c.historical);
        if (!recheck.isEmpty()) {
            card.mousePress(recheck.center(), width, Qt::LeftButton);
            card.mouseRelease(recheck.center(), width, Qt::LeftButton);
            EXPECT_EQ(card.toolTipAt(recheck.center(), width),
                      QStringLiteral("新建只读检查；不重试历史操作，仍核对当前目标与授权"));
        }
        // Checked outside the branch, so archived cards are also shown to have called nothing.
        EXPECT_EQ(rechecks, c.recheckCalls ? 1 : 0);
        const QRect open = card.openSourceButtonRect(width);
        EXPECT_EQ(open.isEmpty(), c.openLabel == nullptr);
        if (c.openLabel) {
            EXPECT_TRUE(texts.contains(QString::fromUtf8(c.openLabel)));
            card.mousePress(open.center(), width, Qt::LeftButton);
            card.mouseRelease(open.center(), width, Qt::LeftButton);
            // Must hold before opened[0] is read. It also shows that one click opens one source.
            ASSERT_EQ(opened.size(), 1u);
            // The button opens the first device of the scope.
            EXPECT_EQ(opened[0], task.scope.front().assetID);
        }
    }
}

TEST(AIOpsTaskCardTest, RendersBothAppearancesWithTheStatusColour)
{
    // Two statuses in two appearances give four pictures, each under its own file name.
    for (const AIOpsTaskStatus status : {AIOpsTaskStatus::failed, AIOpsTaskStatus::verified}) {
        for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            AIOpsTask task = sampleTask();
            task.status = status;
            AIOpsTaskCard card(task, false, {}, {}, false);
            // Opened before the height is asked for, since the open evidence makes the card
            // taller. In the other order the picture would cut it off.
            card.row().setShowsEvidence(true);
            card.resize(460, card.heightForWidth(460));
            const QImage image = picture(&card, scheme,
                                         status == AIOpsTaskStatus::failed ? QStringLiteral("task-card-failed")
                                                                           : QStringLiteral("task-card"));
            // The card's own surface fills its inside.
            const QColor surface = TW::surfaceRaised().resolve(scheme);
            // x 40 in the image is 20 points into the card, inside its border, at about half its
            // height.
            EXPECT_TRUE(test::colorsClose(image.pixel(40, image.height() / 2 - 1), surface.rgb(), 6))
                << QColor(image.pixel(40, image.height() / 2 - 1)).name().toStdString();
            EXPECT_GT(test::paintedShare(image, surface.rgb()), 0.03);
            // The status title at the header's right is amber only for a failed task.
            const QRect header(2 * (460 - 16 - 80), 2 * 14, 2 * 80, 2 * 24);
            // The area spans x 364 to 444 and y 14 to 38 in card coordinates, doubled for the
            // image. The tolerance is wide because small smoothed letters rarely reach the full
            // colour. The check works both ways: a verified task must show no amber there.
            EXPECT_EQ(holdsColor(image, header, TW::warning().resolve(scheme), 40),
                      task.status == AIOpsTaskStatus::failed);
            // The re-check button is drawn on the accent's faint fill.
            const QColor fill = over(QColor(TW::accent().resolve(scheme).red(), TW::accent().resolve(scheme).green(),
                                            TW::accent().resolve(scheme).blue(), 26),
                                     surface);
            // The expected fill is the accent at alpha 26, about a tenth, blended over the card's
            // surface.
            EXPECT_TRUE(holdsColor(image, doubled(card.row().recheckButtonRect(460)), fill, 10));
        }
    }
}

// ---- Task history ----

class TaskHistoryTest : public ::testing::Test {
protected:
    // What the loader serves and what it was asked for. Tests change these between requests to
    // shape the next page.
    std::vector<AIOpsTask> archive;
    std::vector<qint64> offsets;
    std::set<qint64> failingOffsets;
    std::optional<std::vector<AIOpsTask>> fixedPage; // returned whatever the offset

    // Stands in for the archive reader. The lambda captures the fixture, and a coroutine reads its
    // captures through the lambda object, so both must live while a page is pending. The offset
    // and the stop token are parameters taken by value and survive the wait.
    AIOpsTaskHistoryView::Loader loader()
    {
        return [this](qint64 offset, std::stop_token stop) -> QCoro::Task<std::vector<AIOpsTask>> {
            // Noted before the wait and before a failure, so a request counts even when its page
            // never arrives.
            offsets.push_back(offset);
            co_await sleepUnlessStopped(std::chrono::milliseconds(1), stop); // a page arrives later, as from the worker
            // Fails after the wait, like a real read. The text holds a path, which must not turn
            // up in the view's message.
            if (failingOffsets.contains(offset))
                throw std::runtime_error("archive unreadable: /private/path");
            if (fixedPage)
                co_return *fixedPage;
            std::vector<AIOpsTask> page;
            // Serves at most 32 tasks from the offset: with 40 archived, offset 32 gives the last
            // 8, and an offset at or past the end gives an empty page.
            for (qint64 i = offset; i < qint64(archive.size()) && i < offset + 32; ++i)
                page.push_back(archive[size_t(i)]);
            co_return page;
        };
    }

    // Appends to the archive without clearing it. Tests that fill it more than once must empty it
    // first.
    void fill(int count)
    {
        for (int i = 0; i < count; ++i)
            archive.push_back(sampleTask(i, 1));
    }

    // Waits for the page in flight, with events running. The result must be checked, because a
    // wait that times out returns false.
    static bool settle(AIOpsTaskHistoryView& view)
    {
        return test::waitUntil([&] { return !view.isLoading(); });
    }
};

TEST_F(TaskHistoryTest, PagesOfThirtyTwo)
{
    struct Case {
        int archived;
        std::vector<qint64> offsets;
        size_t shown;
    };
    // A full page means there may be more, so 32 tasks need a second request that comes back
    // empty, and 33 need one that brings a single task. With 0 or 5 the first page is already
    // short and paging ends there.
    const Case cases[] = {{0, {0}, 0}, {32, {0, 32}, 32}, {33, {0, 32}, 33}, {5, {0}, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archived);
        // The fixture is shared by all cases of the loop, so the archive and the recorded offsets
        // start anew for each.
        archive.clear();
        offsets.clear();
        fill(c.archived);
        AIOpsTaskHistoryView view(loader(), {}, {});
        view.show();
        ASSERT_TRUE(settle(view));
        EXPECT_EQ(view.emptyState()->isVisible(), c.archived == 0);
        EXPECT_EQ(view.emptyState()->title(), QStringLiteral("暂无任务历史"));
        EXPECT_EQ(view.emptyState()->symbol(), QStringLiteral("checklist"));
        // Presses the button for as long as the view says there is more, then compares the whole
        // list of offsets.
        while (view.hasMore()) {
            EXPECT_TRUE(view.loadMoreButton()->isVisible());
            view.loadMoreButton()->click();
            ASSERT_TRUE(settle(view));
        }
        EXPECT_FALSE(view.loadMoreButton()->isVisible());
        EXPECT_EQ(offsets, c.offsets);
        EXPECT_EQ(view.tasks().size(), c.shown);
        EXPECT_EQ(view.listView()->model()->rowCount(), int(c.shown));
        EXPECT_FALSE(view.error());
    }
}

TEST_F(TaskHistoryTest, ARepeatedPageAddsNothingAndAsksAgainAtTheSameOffset)
{
    fill(32);
    AIOpsTaskHistoryView view(loader(), {}, {});
    view.show();
    ASSERT_TRUE(settle(view));
    // Set after the first page has arrived, so only the later requests get the repeated tasks.
    fixedPage = archive; // the next page repeats the first
    view.loadMore();
    ASSERT_TRUE(settle(view));
    // Tasks already shown are recognised by id and not added twice.
    EXPECT_EQ(view.tasks().size(), 32u);
    EXPECT_TRUE(view.hasMore());
    view.loadMore();
    ASSERT_TRUE(settle(view));
    // The offset follows the number of tasks shown, which is still 32 after the repeat, and not
    // the number of pages asked for.
    EXPECT_EQ(offsets, (std::vector<qint64>{0, 32, 32}));
}

TEST_F(TaskHistoryTest, AFailedPageEndsPagingAndKeepsWhatIsShown)
{
    {
        SCOPED_TRACE("first page");
        failingOffsets = {0};
        AIOpsTaskHistoryView view(loader(), {}, {});
        view.show();
        ASSERT_TRUE(settle(view));
        // A fixed message without the exception's own text.
        EXPECT_EQ(view.error(), QStringLiteral("任务历史读取失败，原文件已保留；不会恢复任何旧审批。"));
        // The list is empty, but saying that there is no history would be false after a failed
        // read.
        EXPECT_FALSE(view.emptyState()->isVisible());
        EXPECT_FALSE(view.loadMoreButton()->isVisible());
        EXPECT_TRUE(view.tasks().empty());
        // Paging has ended, so this call must send no request: the offsets still hold the single
        // 0.
        view.loadMore();
        EXPECT_EQ(offsets, std::vector<qint64>{0});
    }
    {
        SCOPED_TRACE("later page");
        offsets.clear();
        failingOffsets = {32};
        // Forty tasks give a full first page, so the view asks for a second one at offset 32, the
        // one that fails.
        fill(40);
        AIOpsTaskHistoryView view(loader(), {}, {});
        view.show();
        ASSERT_TRUE(settle(view));
        view.loadMoreButton()->click();
        ASSERT_TRUE(settle(view));
        // The failure costs the user nothing that was already on screen.
        EXPECT_EQ(view.tasks().size(), 32u);
        EXPECT_FALSE(view.hasMore());
        EXPECT_FALSE(view.loadMoreButton()->isVisible());
        EXPECT_TRUE(view.error());
    }
}

TEST_F(TaskHistoryTest, RowsOpenIntoArchivedCardsThatOpenTheirSource)
{
    fill(3);
    std::vector<AIAssetID> opened;
    int dismissed = 0;
    AIOpsTaskHistoryView view(loader(), [&](const AIAssetID& id) { opened.push_back(id); }, [&] { ++dismissed; });
    view.resize(600, 580);
    view.show();
    // Row rectangles and mouse positions are meaningful only once the window is on screen and laid
    // out.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    ASSERT_TRUE(settle(view));
    QListView* list = view.listView();
    const QRect first = list->visualRect(list->model()->index(0, 0));
    // Kept from before the click: it is needed both to measure the growth and to find where the
    // card begins.
    const int closedHeight = first.height();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(first.left() + 30, first.top() + 10));
    EXPECT_TRUE(view.isExpanded(archive[0].id));
    // Lets the list lay itself out again before the new rectangle is read.
    QCoreApplication::processEvents();
    const QRect grown = list->visualRect(list->model()->index(0, 0));
    EXPECT_GT(grown.height(), closedHeight + 200);

    // The card inside is archived: no re-check, its open button opens the source.
    AIOpsTaskCardRow probe(archive[0], false, {}, {}, true);
    // The probe is asked at the width of the viewport, so that its button rectangles match those
    // of the card drawn in the row.
    const int width = list->viewport()->width();
    EXPECT_TRUE(probe.recheckButtonRect(width).isEmpty());
    const QRect open = probe.openSourceButtonRect(width);
    // The card begins closedHeight - 12 + 8 below the row's top: a closed row of 60 puts it at 56.
    // The probe's rectangles count from the card's own top, so this offset is added to them. A
    // change to the row's spacing must be followed here.
    const int cardTop = grown.top() + (closedHeight - 12) + 8;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(open.center().x(), cardTop + open.center().y()));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], archive[0].scope.front().assetID);

    view.closeButton()->click();
    EXPECT_EQ(dismissed, 1);
}

TEST_F(TaskHistoryTest, RendersBothAppearances)
{
    fill(3);
    // One failed task among the rows, so the pictures show more than one status.
    archive[1].status = AIOpsTaskStatus::failed;
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        AIOpsTaskHistoryView view(loader(), {}, {});
        view.resize(600, 1100); // tall enough for the open card's buttons
        view.show();
        ASSERT_TRUE(settle(view));
        view.setExpanded(archive[0].id, true);
        const QImage image = picture(&view, scheme, QStringLiteral("task-history"));
        const QColor background = TW::surface().resolve(scheme);
        // Image pixel (4, 4) is point (2, 2) of the view, in the corner where just the background
        // shows.
        EXPECT_TRUE(test::colorsClose(image.pixel(4, 4), background.rgb(), 4));
        // The open row draws its card, on the raised surface with its hairline.
        const QRect list = doubled(view.listView()->geometry());
        EXPECT_GT(test::paintedShare(image, background.rgb(), list), 0.02);
        // The ink colour shows that text was drawn in the list, not merely an empty surface.
        EXPECT_TRUE(holdsColor(image, list, TW::ink().resolve(scheme), 40));
        EXPECT_TRUE(holdsColor(image, list, TW::accent().resolve(scheme), 40)); // the card's buttons
    }
}

// ---- History panel ----

AIHistoryItem historyItem(int n, const QString& title, Date date, bool readOnly = false)
{
    // The number is padded to twelve digits, so 3 gives an id ending in 000000000003. The same
    // number always gives the same id, and a test can call sampleItems() again to look one up.
    return AIHistoryItem{QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'))), title,
                         std::nullopt, date, readOnly};
}

class HistoryPanelTest : public ::testing::Test {
protected:
    // Each action adds a line to calls, so the tests can check which ones ran, in what order and
    // with what arguments.
    HistoryPanelTest()
    {
        actions.onClose = [this] { calls << QStringLiteral("close"); };
        actions.onNew = [this] { calls << QStringLiteral("new"); };
        actions.onSelect = [this](const QUuid& id) { calls << QStringLiteral("select ") + id.toString(); };
        actions.onRename = [this](const QUuid& id, const QString& t) {
            // The brackets make leading and trailing spaces of the title visible in the
            // comparison.
            calls << QStringLiteral("rename ") + id.toString() + QStringLiteral(" [") + t + QStringLiteral("]");
        };
        actions.onDelete = [this](const QUuid& id) { calls << QStringLiteral("delete ") + id.toString(); };
        actions.onTogglePin = [this] { calls << QStringLiteral("pin"); };
    }

    // A fixed noon in a fixed zone, so that the day groups do not depend on when or where the test
    // runs.
    static QDateTime clock() { return QDateTime(QDate(2026, 12, 19), QTime(12, 0), QTimeZone("Europe/Berlin")); }
    // Uses the clock's zone; another zone could move an item near midnight into a different group.
    static Date at(int day, int hour)
    {
        return Date::fromDateTime(QDateTime(QDate(2026, 12, day), QTime(hour, 0), QTimeZone("Europe/Berlin")));
    }

    std::vector<AIHistoryItem> sampleItems() const
    {
        // Deliberately not in date order: item 4, at 11:00 on the 19th, is the newest but comes
        // last. Item 3 is the read-only one.
        return {historyItem(1, QStringLiteral("Nginx 502 排查"), at(19, 9)),
                historyItem(2, QStringLiteral("磁盘 空间"), at(18, 20)),
                historyItem(3, QStringLiteral("旧的代理调查"), at(3, 8), true),
                historyItem(4, QStringLiteral("内存"), at(19, 11))};
    }

    std::unique_ptr<AIHistoryPanel> makePanel()
    {
        auto panel = std::make_unique<AIHistoryPanel>(actions, nullptr, &HistoryPanelTest::clock);
        panel->resize(280, 640);
        panel->setItems(sampleItems());
        panel->show();
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns something.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        return panel;
    }

    // The point is in viewport coordinates, which are those rowRect gives.
    static void click(AIHistoryPanel& panel, QPoint point)
    {
        QTest::mouseClick(panel.listView()->viewport(), Qt::LeftButton, {}, point);
    }

    AIHistoryPanel::Actions actions;
    QStringList calls;
};

TEST_F(HistoryPanelTest, GroupsSearchEmptyStatesAndFooter)
{
    auto panel = makePanel();
    // The clock stands on 19 December. Items of that day come newest first, 11:00 before 09:00;
    // the 18th is yesterday, and the 3rd falls into the last group.
    EXPECT_EQ(panel->shownLines(),
              (QStringList{"今天", "内存", "Nginx 502 排查", "昨天", "磁盘 空间", "更早", "旧的代理调查"}));
    EXPECT_EQ(panel->footerText(), QStringLiteral("4 段对话"));

    // Typing removes and inserts only the lines that go and come.
    QListView* list = panel->listView();
    // Counts full model resets. A reset would make the list drop its state on each keystroke, so
    // there must be none.
    int resets = 0;
    QObject::connect(list->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    panel->setSearchText(QStringLiteral(" "));
    // The search text is not trimmed: a single space finds the two titles that contain one. Groups
    // left without items lose their label as well.
    EXPECT_EQ(panel->shownLines(), (QStringList{"今天", "Nginx 502 排查", "昨天", "磁盘 空间"}));
    EXPECT_TRUE(panel->searchField()->clearButton()->isVisibleTo(panel.get()));
    panel->setSearchText(QStringLiteral("NGINX"));
    // Upper and lower case are treated alike.
    EXPECT_EQ(panel->shownLines(), (QStringList{"今天", "Nginx 502 排查"}));
    EXPECT_EQ(resets, 0);

    panel->setSearchText(QStringLiteral("没有"));
    EXPECT_TRUE(panel->shownLines().isEmpty());
    EXPECT_TRUE(panel->emptyState()->isVisibleTo(panel.get()));
    EXPECT_EQ(panel->emptyState()->title(), QStringLiteral("未找到对话"));
    EXPECT_EQ(panel->emptyState()->symbol(), QStringLiteral("magnifyingglass"));
    EXPECT_EQ(panel->emptyState()->description(), QStringLiteral("试试其他标题关键词。"));
    // The footer counts all conversations, not the matches.
    EXPECT_EQ(panel->footerText(), QStringLiteral("4 段对话"));

    // Cleared first, because an empty list under a search would show the text for no match instead
    // of the one for no history.
    panel->setSearchText(QString());
    panel->setItems({});
    EXPECT_EQ(panel->emptyState()->title(), QStringLiteral("暂无历史对话"));
    EXPECT_EQ(panel->emptyState()->symbol(), QStringLiteral("clock"));
    EXPECT_EQ(panel->emptyState()->description(), QStringLiteral("开始对话后会保存到本机。"));
    EXPECT_EQ(panel->footerText(), QStringLiteral("0 段对话"));

    // Only today's items: one label.
    panel->setItems({historyItem(1, QStringLiteral("a"), at(19, 1))});
    EXPECT_EQ(panel->shownLines(), (QStringList{"今天", "a"}));
}

TEST_F(HistoryPanelTest, RowsOpenUnlessSelectionIsDisabledAndReadOnlyRowsHaveNoMenu)
{
    auto panel = makePanel();
    const AIHistoryItem readOnly = sampleItems()[2];
    const AIHistoryItem normal = sampleItems()[0];
    EXPECT_TRUE(panel->rowMenuButtonRect(readOnly.id).isEmpty());
    // A null menu tells the caller that there is nothing to offer for this row.
    EXPECT_EQ(panel->makeRowMenu(readOnly.id, panel.get()), nullptr);
    EXPECT_FALSE(panel->rowMenuButtonRect(normal.id).isEmpty());

    // Read-only limits changes, not reading: the row still opens.
    click(*panel, panel->rowRect(readOnly.id).center());
    click(*panel, panel->rowRect(normal.id).center());
    EXPECT_EQ(calls, (QStringList{"select " + readOnly.id.toString(), "select " + normal.id.toString()}));

    calls.clear();
    panel->setSelectionDisabled(true);
    click(*panel, panel->rowRect(normal.id).center());
    EXPECT_TRUE(calls.isEmpty());
    // The rest keeps working.
    panel->newButton()->click();
    panel->pinButton()->click();
    panel->closeButton()->click();
    EXPECT_EQ(calls, (QStringList{"new", "pin", "close"}));
    // Disabled selection does not stop renaming, because it does not switch the open conversation.
    panel->startRename(normal.id);
    ASSERT_TRUE(panel->renameSheet());
    panel->renameCancelButton()->click();
}

TEST_F(HistoryPanelTest, PinButtonFollowsTheActionAndThePinnedState)
{
    auto panel = makePanel();
    EXPECT_TRUE(panel->pinButton()->isVisibleTo(panel.get()));
    EXPECT_EQ(panel->pinButton()->toolTip(), QStringLiteral("固定历史面板，与对话并排显示"));
    panel->setPinned(true);
    EXPECT_EQ(panel->pinButton()->toolTip(), QStringLiteral("取消固定历史面板"));
    EXPECT_EQ(panel->pinButton()->accessibleName(), QStringLiteral("取消固定历史对话"));
    AIHistoryPanel::Actions withoutPin = actions;
    // An empty function stands for an action that is not available, and the panel then hides its
    // button instead of leaving a dead one.
    withoutPin.onTogglePin = {};
    panel->setActions(withoutPin);
    EXPECT_FALSE(panel->pinButton()->isVisibleTo(panel.get()));
    EXPECT_EQ(panel->closeButton()->accessibleName(), QStringLiteral("关闭历史对话"));
}

TEST_F(HistoryPanelTest, RenameAndDeleteFlows)
{
    auto panel = makePanel();
    const QUuid id = sampleItems()[1].id;

    panel->startRename(id);
    ASSERT_TRUE(panel->renameSheet());
    EXPECT_EQ(panel->renameField()->text(), QStringLiteral("磁盘 空间"));
    // Whitespace of any kind does not count as a title.
    panel->renameField()->setText(QStringLiteral(" \n\t "));
    EXPECT_FALSE(panel->renameSaveButton()->isEnabled());
    // The leading spaces are kept on purpose: the panel must pass on the title as typed.
    panel->renameField()->setText(QStringLiteral("  新标题"));
    EXPECT_TRUE(panel->renameSaveButton()->isEnabled());
    // Return in the field does not save.
    QTest::keyClick(panel->renameField(), Qt::Key_Return);
    EXPECT_TRUE(calls.isEmpty());
    panel->renameSaveButton()->click();
    EXPECT_EQ(calls, QStringList{"rename " + id.toString() + " [  新标题]"});
    // The sheet goes away in the event loop and not within the click, so the test waits for it
    // before it starts the delete flow.
    EXPECT_TRUE(test::waitUntil([&] { return !panel->renameSheet(); }));

    calls.clear();
    panel->startDelete(id);
    ASSERT_TRUE(panel->deleteConfirmation());
    EXPECT_EQ(panel->deleteConfirmation()->text(), QStringLiteral("删除这段对话？"));
    // The buttons are found by object name, which does not change with the language of their text.
    panel->deleteConfirmation()->findChild<QAbstractButton*>(QStringLiteral("cancel"))->click();
    EXPECT_TRUE(calls.isEmpty());
    // The first confirmation must be gone before the second is asked for, or the pointer could
    // still mean the old one.
    EXPECT_TRUE(test::waitUntil([&] { return !panel->deleteConfirmation(); }));
    panel->startDelete(id);
    ASSERT_TRUE(panel->deleteConfirmation());
    panel->deleteConfirmation()->findChild<QAbstractButton*>(QStringLiteral("delete"))->click();
    EXPECT_EQ(calls, QStringList{"delete " + id.toString()});

    // The row menu offers the same two flows.
    std::unique_ptr<QMenu> menu(panel->makeRowMenu(id, panel.get()));
    ASSERT_TRUE(menu);
    // Guards the two index reads that follow.
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("重命名"));
    EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("删除"));
    menu->actions()[0]->trigger();
    ASSERT_TRUE(panel->renameSheet());
    panel->renameCancelButton()->click();
    // Still the one delete from before: opening the rename sheet and cancelling it calls nothing.
    EXPECT_EQ(calls.size(), 1);
}

TEST_F(HistoryPanelTest, RendersBothAppearancesSelectionBeforeHover)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto panel = makePanel();
        const std::vector<AIHistoryItem> items = sampleItems();
        panel->setSelection(items[0].id);
        // Hover the selected row, then another one.
        QTest::mouseMove(panel->listView()->viewport(), panel->rowRect(items[0].id).center());
        // The selected row is hovered too, which sets up the case where both colours compete.
        EXPECT_EQ(panel->hoveredID(), items[0].id);
        QImage image = picture(panel.get(), scheme, QStringLiteral("history-panel"));
        // rowRect counts from the list's viewport while the picture shows the whole panel, so this
        // offset joins the two.
        const QPoint viewport = panel->listView()->viewport()->mapTo(panel.get(), QPoint(0, 0));
        const auto rowPixel = [&](const QUuid& id) {
            // Samples 6 points in from the row's top right corner, clear of the title, and doubles
            // the position for the image. The lambda holds image by reference, so after each new
            // picture it reads that one.
            const QRect row = panel->rowRect(id).translated(viewport);
            return QColor(image.pixel(2 * (row.right() - 6), 2 * (row.top() + 6)));
        };
        const QColor accent = TW::accent().resolve(scheme);
        // Read from the picture itself near the panel's corner, so the blended colours below are
        // compared with what was really painted.
        const QColor panelBackground(image.pixel(2, 2));
        QColor tint = accent;
        tint.setAlphaF(0.10);
        // The tint of the selection must win over the hover fill.
        EXPECT_TRUE(test::colorsClose(rowPixel(items[0].id).rgb(), over(tint, panelBackground).rgb(), 6))
            << rowPixel(items[0].id).name().toStdString();
        // An unselected, unhovered row is clear.
        EXPECT_TRUE(test::colorsClose(rowPixel(items[1].id).rgb(), panelBackground.rgb(), 4));

        QTest::mouseMove(panel->listView()->viewport(), panel->rowRect(items[1].id).center());
        EXPECT_EQ(panel->hoveredID(), items[1].id);
        image = picture(panel.get(), scheme, QStringLiteral("history-panel-hover"));
        const QColor hover = over(TW::insetFill().resolve(scheme), panelBackground);
        EXPECT_TRUE(test::colorsClose(rowPixel(items[1].id).rgb(), hover.rgb(), 6))
            << rowPixel(items[1].id).name().toStdString();
        // The selected row keeps its tint when the mouse has moved to another row.
        EXPECT_TRUE(test::colorsClose(rowPixel(items[0].id).rgb(), over(tint, panelBackground).rgb(), 6));

        // A selection that matches no item highlights nothing.
        panel->setSelection(QUuid::createUuid());
        // Parks the mouse at the bottom of the list, below the four items, so that no hover fill
        // disturbs the check.
        QTest::mouseMove(panel->listView()->viewport(), QPoint(1, panel->listView()->viewport()->height() - 2));
        image = picture(panel.get(), scheme, QStringLiteral("history-panel-none"));
        for (const AIHistoryItem& item : items)
            EXPECT_TRUE(test::colorsClose(rowPixel(item.id).rgb(), panelBackground.rgb(), 4)) << item.title.toStdString();
    }
}

TEST_F(HistoryPanelTest, ClosingForgetsTheSearchAndMidnightMovesTheGroups)
{
    // One second before midnight. The panel reads this variable by reference, so it is declared
    // first and outlives the panel. It moves only when the test changes it.
    QDateTime now(QDate(2026, 12, 19), QTime(23, 59, 59), QTimeZone("Europe/Berlin"));
    AIHistoryPanel panel(actions, nullptr, [&] { return now; });
    panel.setItems({historyItem(1, QStringLiteral("a"), at(19, 9)), historyItem(2, QStringLiteral("b"), at(18, 9))});
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_EQ(panel.shownLines(), (QStringList{"今天", "a", "昨天", "b"}));
    // The clock passes midnight: the panel regroups by itself.
    now = now.addSecs(2);
    // Adding two seconds makes it 00:00:01 on the 20th, so "a" becomes yesterday's and "b" moves
    // to the last group. The wait leaves time for the panel's own timer, as nothing here asks it
    // to regroup.
    ASSERT_TRUE(test::waitUntil([&] { return panel.shownLines() == QStringList{"昨天", "a", "更早", "b"}; }, 5000));

    panel.setSearchText(QStringLiteral("a"));
    EXPECT_EQ(panel.shownLines(), (QStringList{"昨天", "a"}));
    panel.hide();
    panel.show();
    EXPECT_TRUE(panel.searchText().isEmpty());
    // Two labels and two items: the full list is back, not merely an empty search field.
    EXPECT_EQ(panel.shownLines().size(), 4);
    // Row 0 is a group label, so the first conversation is row 1.
    EXPECT_EQ(panel.listView()->model()->index(1, 0).data(Qt::AccessibleDescriptionRole).toString(),
              QStringLiteral("管理对话：a"));
}

TEST(AIOpsTaskTemplateMenuTest, TheSubmenuListsTheTemplatesWithADividerAndTooltips)
{
    QMenu menu;
    std::vector<AIOpsTaskKind> chosen;
    // The callback gets the whole template, and the test keeps its kind to see which entry was
    // triggered.
    QMenu* submenu = addTaskTemplateMenu(&menu, [&](const AIOpsTaskTemplate& t) { chosen.push_back(t.kind); });
    EXPECT_EQ(submenu->title(), QStringLiteral("开始排查任务"));
    const QList<QAction*> entries = submenu->actions();
    // Five templates and the divider at index 3. The entries are read by index, so the count must
    // hold first.
    ASSERT_EQ(entries.size(), 6);
    EXPECT_TRUE(entries[3]->isSeparator());
    EXPECT_EQ(entries[4]->text(), QStringLiteral("检查服务运行状态（不验业务）"));
    EXPECT_EQ(entries[4]->toolTip(), QStringLiteral("先在资源范围中选择具体 systemd 服务"));
    EXPECT_EQ(entries[5]->toolTip(), QStringLiteral("先在资源范围中选择具体容器"));
    // Templates that need a service or container chosen first stay enabled; their tooltip tells
    // what to do.
    for (QAction* entry : entries)
        EXPECT_TRUE(entry->isEnabled());
    // One entry from each side of the divider, to show that the divider does not shift which
    // template an entry stands for.
    entries[2]->trigger();
    entries[5]->trigger();
    EXPECT_EQ(chosen, (std::vector<AIOpsTaskKind>{AIOpsTaskKind::diskPressure, AIOpsTaskKind::dockerRestartLoop}));
}

} // namespace
} // namespace tw
