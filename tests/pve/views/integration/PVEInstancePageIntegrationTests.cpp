// The guest page against the fake Proxmox VE server: the page loads the
// cluster and the guest's detail by itself, a power action asks and then
// submits, the panes submit their changes, and the page, the hardware
// editor, the panes and the chart are rendered light and dark into
// <build>/render/pve/.

#include "design/DesktopAppearance.h"
#include "design/SheetRenderSupport.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/TWChart.h"
#include "design/views/TWSurfaces.h"
#include "pve/PVETestSupport.h"
#include "pve/integration/PVEFakeServerSuite.h"
#include "pve/views/PVEInstanceDetailView.h"
#include "pve/views/PVEInstancePanes.h"
#include "pve/views/PVEInstanceViewTestSupport.h"
#include "support/RenderSupport.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tw {
namespace {

// SetUp gives this pair to the server and saves the same pair in the store, so both sides agree on
// the token.
const char* const tokenID = "root@pam!ci";
const char* const tokenSecret = "5f0c3a5e-1b6b-4b7e-9d1e-000000000001";

// Each test keeps its page in a local variable, so the page is gone before the stores and the
// launcher it works with.
class PVEInstancePageAgainstFake : public test::PVEFakeServerSuite {
protected:
    void SetUp() override
    {
        // A server that could not start skips the test and gives its reason, instead of failing
        // every check.
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        server->setControl({{"tokens", {{tokenID, tokenSecret}}}, {"certificate", "primary"}});
        // The pin, the server entry and the token must be in place before a page is made, because
        // the page starts loading on its own as it is shown.
        stores.pins.pin(server->primaryFingerprint(), server->authority());
        stores.cluster = test::pveServer(server->host(), server->port());
        stores.directory.updateServer(stores.cluster);
        waitFor(stores.store.saveToken(tokenID, tokenSecret, stores.cluster));
        // Cleared last, so the counts in a test begin with what its page asks for.
        server->clearRequests();
    }

    size_t countRequests(const std::string& method, const std::string& path) const
    {
        size_t count = 0;
        for (const auto& request : server->requests())
            if (request["method"] == method && request["path"] == path)
                ++count;
        return count;
    }

    // The loop runs to the end, so the latest match wins. Without a match the result is a null
    // value, which is why a caller checks is_object before it reads the body.
    Json lastRequest(const std::string& method, const std::string& path) const
    {
        Json found;
        for (const auto& request : server->requests())
            if (request["method"] == method && request["path"] == path)
                found = request;
        return found;
    }

    // The page of qemu/100 ("web" on pve1), shown, once its detail is in.
    std::unique_ptr<PVEInstanceDetailView> shownPage()
    {
        // Two things arrive one after the other: the content, once the route is resolved, and then
        // the guest's detail in the store. The second wait is left out when the first fails, as it
        // could only use up another ten seconds. The checks here are EXPECT because ASSERT cannot
        // be used in a function that returns a value, so callers must test content() themselves.
        auto page = std::make_unique<PVEInstanceDetailView>(stores.cluster.id, QStringLiteral("qemu/100"),
                                                            stores.context(&launcher), [] {});
        page->resize(1180, 820);
        page->show();
        EXPECT_TRUE(test::waitUntil([&] { return page->content() != nullptr; }, 10000));
        if (page->content()) {
            EXPECT_TRUE(test::waitUntil(
                [&] { return stores.store.instanceDetail(stores.cluster.id, QStringLiteral("qemu/100")).has_value(); },
                10000));
        }
        // Lets the page take in the detail that the store now holds.
        QCoreApplication::processEvents();
        return page;
    }

    test::PVEViewStores stores;
    test::RecordingGuestLauncher launcher;
};

TEST_F(PVEInstancePageAgainstFake, PageLoadsTheClusterThenShowsTheGuestsDetail)
{
    auto page = shownPage();
    ASSERT_TRUE(page->content());
    EXPECT_EQ(page->resolution().kind, PVEInstanceRouteResolution::Kind::resolved);
    EXPECT_EQ(page->pageTitle(), "web");
    // The appear step refreshed once (not forced); the content loaded the detail.
    EXPECT_EQ(countRequests("GET", "/api2/json/cluster/resources"), 1u);
    // Exactly one request each: a page that loaded twice would fail here, although it would look
    // the same.
    EXPECT_EQ(countRequests("GET", "/api2/json/nodes/pve1/qemu/100/config"), 1u);
    const auto rows = page->content()->shownOverviewRows();
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows.back().label, "操作系统类型");
    EXPECT_EQ(rows.back().value, pveOSTypeDisplayName("l26"));

    // Another guest of the same cluster re-resolves and loads only its detail.
    server->clearRequests();
    // The content changes to the other guest within this call, while its detail comes later. Its
    // requests go to pve2, the node of that guest, and not to pve1.
    page->setRoute(stores.cluster.id, QStringLiteral("lxc/101"));
    EXPECT_EQ(page->content()->instance().id, "lxc/101");
    EXPECT_TRUE(test::waitUntil([&] { return countRequests("GET", "/api2/json/nodes/pve2/lxc/101/config") == 1; }));
    // Counted since the clear above, zero means that the switch made do with the cluster data
    // already held.
    EXPECT_EQ(countRequests("GET", "/api2/json/cluster/resources"), 0u);

    // The charts section draws the loaded point.
    page->content()->setSection(PVEInstanceDetailSection::charts);
    ASSERT_TRUE(page->content()->cpuChart());
    // The chart stays hidden until there is data to draw, so its series is read only after this
    // wait.
    EXPECT_TRUE(test::waitUntil([&] { return !page->content()->cpuChart()->isHidden(); }));
    ASSERT_EQ(page->content()->cpuChart()->series().size(), 1u);
    EXPECT_EQ(page->content()->cpuChart()->series()[0].data.size(), 1u);
}

TEST_F(PVEInstancePageAgainstFake, PowerActionAsksThenSubmitsOnce)
{
    auto page = shownPage();
    PVEInstanceDetailContent* content = page->content();
    ASSERT_TRUE(content);
    content->powerButton(PVEInstancePowerAction::reboot)->click();
    // The click returns with the question still open instead of waiting for the answer, so the
    // test can look at the box and count the requests before it confirms.
    QMessageBox* box = content->powerConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(countRequests("POST", "/api2/json/nodes/pve1/qemu/100/status/reboot"), 0u);
    QAbstractButton* confirm = nullptr;
    // The button is found by its text, which also checks that it names the action.
    for (QAbstractButton* button : box->buttons())
        if (button->text() == "重启")
            confirm = button;
    ASSERT_TRUE(confirm);
    confirm->click();
    ASSERT_TRUE(test::waitUntil([&] { return stores.store.operationMessage().has_value(); }));
    // The message appears after the request was made, so this count would also show a second
    // submission made by the same click.
    EXPECT_EQ(countRequests("POST", "/api2/json/nodes/pve1/qemu/100/status/reboot"), 1u);
    EXPECT_TRUE(stores.store.operationMessage()->contains("web"));
}

// Each failed action shows on the page it was started from, in the
// server's words, beside the ones before it, until it is closed: a stop that
// the node refuses, a snapshot name answered 400, a rollback answered 500,
// and a start whose task ends in failure.
TEST_F(PVEInstancePageAgainstFake, FailedActionsShowOnThePageUntilClosed)
{
    stores.store.setTaskFollowing({std::chrono::milliseconds(20), std::chrono::milliseconds(80), std::chrono::hours(1)});
    auto page = shownPage();
    PVEInstanceDetailContent* content = page->content();
    ASSERT_TRUE(content);
    EXPECT_TRUE(content->shownActionFailures().empty());

    const auto script = [&](const std::string& request, Json answer) {
        // Starts from the control in force and adds one answer, so the token, the certificate and
        // the answers of earlier cases stay in it.
        Json control = server->control();
        control["responses"][request] = std::move(answer);
        server->setControl(control);
    };
    const auto confirmPower = [&](PVEInstancePowerAction action, const QString& title) {
        content->powerButton(action)->click();
        QMessageBox* box = content->powerConfirmation();
        // A failed ASSERT in a lambda leaves only the lambda. The test itself goes on and then
        // stops at the wait for the new failure row.
        ASSERT_TRUE(box);
        for (QAbstractButton* button : box->buttons())
            if (button->text() == title) {
                // Returns straight after the click, since the click answers the box and its
                // buttons should not be touched after that.
                button->click();
                return;
            }
        FAIL() << "no button " << title.toStdString();
    };
    const auto snapshotPane = [&] {
        // The section is chosen and its view fetched anew on each use, so no pointer to a pane is
        // kept across a change of section. The cast gives null if another kind of view is shown.
        content->setSection(PVEInstanceDetailSection::snapshots);
        return qobject_cast<PVESnapshotPane*>(content->sectionView());
    };
    const auto clickDestructive = [](QMessageBox* box) {
        ASSERT_TRUE(box);
        // Here the role picks the button, so the test does not depend on its wording.
        for (QAbstractButton* button : box->buttons())
            if (box->buttonRole(button) == QMessageBox::DestructiveRole) {
                button->click();
                return;
            }
        FAIL() << "no destructive button";
    };

    // act prepares the server's answer and starts the action; title and message are what the
    // newest row must then show.
    struct Case {
        const char* name;
        std::function<void()> act;
        QString title;
        QString message;
    };
    const Case cases[] = {
        {"stop refused by the node",
         [&] {
             // The reason is given and the body is empty, so the message ends with the reason
             // alone.
             script("POST /api2/json/nodes/pve1/qemu/100/status/stop",
                    {{"status", 595}, {"reason", "No route to host"}, {"body", ""}});
             confirmPower(PVEInstancePowerAction::stop, QStringLiteral("强制停止"));
         },
         QStringLiteral("强制停止 PVE 实例失败"), QStringLiteral("PVE 服务器返回了错误（HTTP 595）：No route to host")},
        {"snapshot name answered 400",
         [&] {
             // Without a scripted reason the text starts with the usual phrase for 400, "Bad
             // Request", and the field error from the body follows it: "; snapname: invalid
             // format".
             script("POST /api2/json/nodes/pve1/qemu/100/snapshot",
                    {{"status", 400}, {"body", R"({"data":null,"errors":{"snapname":"invalid format"}})"}});
             PVESnapshotPane* pane = snapshotPane();
             ASSERT_TRUE(pane);
             pane->nameField()->setText(QStringLiteral("bad name"));
             pane->createButton()->click();
         },
         QStringLiteral("创建 PVE 快照失败"),
         QStringLiteral("PVE 服务器返回了错误（HTTP 400）：Bad Request; snapname: invalid format")},
        {"rollback answered 500",
         [&] {
             // The raw string needs its own delimiter: the text contains a closing bracket
             // followed by a quote, in "(backup)", which would end a plain one too early.
             script("POST /api2/json/nodes/pve1/qemu/100/snapshot/before-upgrade/rollback",
                    {{"status", 500}, {"body", R"j({"data":null,"message":"VM is locked (backup)"})j"}});
             PVESnapshotPane* pane = snapshotPane();
             ASSERT_TRUE(pane);
             ASSERT_EQ(pane->model()->rowCount(), 1);
             pane->requestRollback(pane->model()->rowAt(0));
             clickDestructive(pane->rollbackDialog());
         },
         QStringLiteral("回滚 PVE 快照失败"),
         QStringLiteral("PVE 服务器返回了错误（HTTP 500）：Internal Server Error; VM is locked (backup)")},
        {"start whose task fails",
         [&] {
             // The start request itself is not refused. The failure comes later from the task's
             // exit status, so the message speaks of the task and has no HTTP code.
             Json control = server->control();
             control["tasks"] = {{"qemustart", {{"exitstatus", "VM 100 already running"}}}};
             server->setControl(control);
             confirmPower(PVEInstancePowerAction::start, QStringLiteral("启动"));
         },
         QStringLiteral("启动 PVE 实例失败"), QStringLiteral("PVE 任务失败：VM 100 already running")},
    };
    // Failures add up over the cases: the first waits for one row and the fourth for four. A case
    // that replaced an older row would never reach its number.
    size_t shown = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        ASSERT_TRUE(test::waitUntil([&] { return content->shownActionFailures().size() == shown + 1; }, 10000));
        ++shown;
        // New rows are added at the end, so the last one belongs to this case.
        const auto failure = content->shownActionFailures().back();
        EXPECT_EQ(failure.title, c.title);
        EXPECT_EQ(failure.message, c.message);
        // A row joins the shown page on the next turn of the event loop.
        EXPECT_TRUE(test::waitUntil(
            [&] { return content->shownActionFailures().back().dismissButton->isVisible(); }, 2000));
    }

    // A refresh of the cluster and of the detail leaves them.
    waitFor(stores.store.refresh(stores.cluster));
    content->refreshDetail();
    QCoreApplication::processEvents();
    EXPECT_EQ(content->shownActionFailures().size(), shown);

    // The inspector of the same guest shows them too; another guest does not.
    PVEInstanceDetailContent other(stores.store.snapshot(stores.cluster.id)->instances.at(0), stores.cluster,
                                   stores.context(&launcher));
    // This content was built after the failures happened and still shows all four, so they are
    // kept in the store by guest and not in the page.
    EXPECT_EQ(other.shownActionFailures().size(), shown);
    other.setInstance(stores.store.snapshot(stores.cluster.id)->instances.at(1), stores.cluster);
    EXPECT_TRUE(other.shownActionFailures().empty());

    // Closing one removes it alone.
    content->shownActionFailures().front().dismissButton->click();
    QCoreApplication::processEvents();
    const auto left = content->shownActionFailures();
    ASSERT_EQ(left.size(), shown - 1);
    // The first row was closed, so of four rows three are left, and the one now in front is that
    // of the second case.
    EXPECT_EQ(left.front().title, cases[1].title);
    // The store must have dropped it as well, or the row would be back in the next view of this
    // guest.
    EXPECT_EQ(stores.store.guestActionFailures(stores.cluster.id, QStringLiteral("qemu/100")).size(),
              qsizetype(shown - 1));

    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark})
        test::renderSheet(page.get(), QStringLiteral("pve"),
                          QStringLiteral("guest-failed-actions") + (scheme == ColorScheme::dark ? "-dark" : ""),
                          scheme);
}

// The panes are used one after the other on one page. Each wait names the message of its own
// action, so the message left by the pane before cannot end it early.
TEST_F(PVEInstancePageAgainstFake, PanesSubmitTheirChanges)
{
    auto page = shownPage();
    PVEInstanceDetailContent* content = page->content();
    ASSERT_TRUE(content);

    content->setSection(PVEInstanceDetailSection::snapshots);
    auto* snapshots = qobject_cast<PVESnapshotPane*>(content->sectionView());
    ASSERT_TRUE(snapshots);
    // The server lists the present state ("current") and one snapshot:
    // only the snapshot is a row with rollback and deletion.
    ASSERT_EQ(snapshots->model()->rowCount(), 1);
    EXPECT_EQ(snapshots->model()->rowAt(0).name, "before-upgrade");
    EXPECT_TRUE(snapshots->emptyNote()->isHidden());
    // The spaces around the name are deliberate: the request below must carry them unchanged, so
    // the pane does not trim.
    snapshots->nameField()->setText(QStringLiteral(" nightly "));
    snapshots->createButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return stores.store.operationMessage() == QStringLiteral("已提交创建快照任务"); }));
    const Json created = lastRequest("POST", "/api2/json/nodes/pve1/qemu/100/snapshot");
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created["body"], R"({"snapname":" nightly "})");

    content->setSection(PVEInstanceDetailSection::hardware);
    auto* editor = qobject_cast<PVEHardwareEditor*>(content->sectionView());
    ASSERT_TRUE(editor);
    // The fake's configuration: 2 cores, "2048" MiB as a string.
    EXPECT_EQ(editor->values(), (PVEHardwareEditorValues{2, 2048}));
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    // Two cores and two steps make cores=4. The memory was not touched, yet it is sent too,
    // because saving submits both values.
    editor->coresStepper()->stepBy(2);
    editor->saveButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return stores.store.operationMessage() == QStringLiteral("已提交硬件配置更新"); }));
    EXPECT_EQ(lastRequest("PUT", "/api2/json/nodes/pve1/qemu/100/config")["body"], "cores=4&memory=2048");

    content->setSection(PVEInstanceDetailSection::backup);
    auto* backup = qobject_cast<PVEBackupPane*>(content->sectionView());
    ASSERT_TRUE(backup);
    backup->startButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return stores.store.operationMessage() == QStringLiteral("已提交备份任务"); }));
    // Nothing was chosen in the pane, so mode and storage are its starting values, and vmid comes
    // from the guest shown. The text is compared whole, so an additional field would fail here.
    EXPECT_EQ(lastRequest("POST", "/api2/json/nodes/pve1/vzdump")["body"], "mode=snapshot&storage=local&vmid=100");
}

TEST_F(PVEInstancePageAgainstFake, RendersThePageEditorPanesAndChartLightAndDark)
{
    // Pictures of settled views: the section picker's indicator jumps.
    auto settings = test::makeTemporarySettings();
    // Made before the page, so that the page is built under this appearance.
    DesktopAppearance appearance(*settings, DesktopAppearance::Options{.usePortal = false});
    DesktopAppearance::setCurrent(&appearance);
    appearance.setReduceMotionOverride(true);
    auto page = shownPage();
    PVEInstanceDetailContent* content = page->content();
    ASSERT_TRUE(content);
    const std::pair<PVEInstanceDetailSection, const char*> sections[] = {
        {PVEInstanceDetailSection::overview, "guest-page"},
        {PVEInstanceDetailSection::hardware, "guest-hardware"},
        {PVEInstanceDetailSection::snapshots, "guest-snapshots"},
        {PVEInstanceDetailSection::backup, "guest-backup"},
        {PVEInstanceDetailSection::charts, "guest-chart"},
    };
    for (const auto& [section, name] : sections) {
        content->setSection(section);
        // Lets the new section settle before it is drawn. Each section gives two pictures, such as
        // guest-chart and guest-chart-dark.
        QCoreApplication::processEvents();
        for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark})
            test::renderSheet(page.get(), QStringLiteral("pve"),
                              QString::fromUtf8(name) + (scheme == ColorScheme::dark ? "-dark" : ""), scheme);
    }

    // The chart draws its line in the accent colour; the placeholder is gone.
    content->setSection(PVEInstanceDetailSection::charts);
    QCoreApplication::processEvents();
    ASSERT_TRUE(content->cpuChart());
    EXPECT_TRUE(content->chartPlaceholder()->isHidden());
    const QImage chart = content->cpuChart()->grab().toImage();
    // The accent differs between the schemes, so it is resolved for the light one, in which the
    // chart is expected here.
    const QRgb accent = TW::accent().resolve(ColorScheme::light).rgb();
    bool drawn = false;
    // Both loops stop at the first match, as one pixel is enough. The tolerance of 16 allows for a
    // line whose edges are blended with the background.
    for (int y = 0; y < chart.height() && !drawn; ++y)
        for (int x = 0; x < chart.width() && !drawn; ++x)
            drawn = test::colorsClose(chart.pixel(x, y), accent, 16);
    EXPECT_TRUE(drawn) << "no point of the CPU series in the accent colour";

    // The page's card differs between the appearances.
    content->setSection(PVEInstanceDetailSection::overview);
    QCoreApplication::processEvents();
    setForcedColorScheme(page.get(), ColorScheme::dark);
    // The most frequent colour stands for the surface of the page, so text and icons do not decide
    // the comparison. The two must be further apart than the tolerance of 40.
    const QRgb dark = test::dominantColor(page->grab().toImage());
    setForcedColorScheme(page.get(), ColorScheme::light);
    const QRgb light = test::dominantColor(page->grab().toImage());
    // Lifts the forced scheme again, so the page follows the appearance once more.
    setForcedColorScheme(page.get(), std::nullopt);
    EXPECT_FALSE(test::colorsClose(dark, light, 40));
    // The page goes first, while its appearance is still the current one. The current appearance
    // is then cleared before the local object it points to ends with the test.
    page.reset();
    DesktopAppearance::setCurrent(nullptr);
}

} // namespace
} // namespace tw
