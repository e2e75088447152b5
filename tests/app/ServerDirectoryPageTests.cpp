// The directory page's lists: rows come from keyed models (no widget per
// row), a change repaints only the rows it touched once per turn, and the
// hover buttons, double click and menu reach the right server.
#include "shell/views/ServerDirectoryPage.h"

#include "foundation/Async.h"
#include "foundation/Json.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxCredentialBroker.h"
#include "linux/LinuxMonitoringStore.h"
#include "design/views/TWSurfaces.h"
#include "support/TestSupport.h"

#include <QAbstractItemModel>
#include <QDir>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <coroutine>

using namespace tw;

namespace {

ManagedServer makeServer(const QString& name, ServerKind kind = ServerKind::linux)
{
    ManagedServer server;
    server.id = makeUuid();
    server.name = name;
    server.kind = kind;
    server.host = QStringLiteral("127.0.0.1");
    server.port = kind == ServerKind::linux ? 22 : 8006;
    server.username = QStringLiteral("root");
    return server;
}

// Probes that never answer: a server stays "checking".
QCoro::Task<bool> neverAnswers(ManagedServer)
{
    std::suspend_always never; // named: GCC 12 may destroy co_await temporaries twice
    co_await never;
    co_return false;
}

struct PageFixture {
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    std::vector<ManagedServer> servers;
    std::unique_ptr<ServerDirectoryStore> directory;
    std::unique_ptr<ServerDirectoryPage> page;

    explicit PageFixture(int count, bool withPVE = false)
    {
        for (int i = 0; i < count; ++i)
            servers.push_back(makeServer(QStringLiteral("host-%1").arg(i, 4, 10, QLatin1Char('0'))));
        if (withPVE)
            servers.push_back(makeServer(QStringLiteral("pve"), ServerKind::pve));
        settings->setData(ServerDirectoryStore::serverDirectoryKey, json::serialize(json::encode(servers)));
        directory = std::make_unique<ServerDirectoryStore>(*settings, nullptr, [](ManagedServer) {
            return neverAnswers({});
        });
        page = std::make_unique<ServerDirectoryPage>(*directory);
        page->resize(1100, 800);
    }

    QAbstractItemModel* model() const { return page->serverList()->model(); }
};

// Answers every script with one sampling output: CPU busy a quarter of the
// window, memory 750 of 1000 kB used, "/" 400 of 1000 blocks used.
class SamplingExecutor final : public LinuxCommandExecuting {
public:
    QCoro::Task<QString> run(QString, LinuxCommandConnection, double, std::optional<QString>,
                             std::stop_token) override
    {
        co_return QStringLiteral("HOST=web\nKERNEL=Linux 6.1.0\nCORES=2\nUPTIME=5000\n"
                                 "MEMTOTAL=1000\nMEMAVAILABLE=250\n"
                                 "DISK=/dev/sda1 1000 400 600 40% /\n"
                                 "CPUSTAT_BEGIN=cpu  100 0 0 900 0 0 0 0 0 0\n"
                                 "CPUSTAT=cpu  110 0 0 930 0 0 0 0 0 0\n");
    }
};

QCoro::Task<SSHCredentialInfo> noCredential(ManagedServer, std::stop_token)
{
    throw std::runtime_error("no credential in this test");
    co_return {};
}

// The page over a monitoring store that collects from a fake host (a
// fixture run: the connection's own key decides, no pin is read).
struct MonitoredPageFixture : PageFixture {
    QTemporaryDir folder;
    LinuxCredentialBroker broker{&noCredential};
    std::unique_ptr<LinuxMonitoringStore> monitoring;

    MonitoredPageFixture() : PageFixture(0)
    {
        servers = {makeServer(QStringLiteral("web")), makeServer(QStringLiteral("db")),
                   makeServer(QStringLiteral("pve"), ServerKind::pve)};
        for (const ManagedServer& server : servers)
            directory->updateServer(server);
        LinuxMonitoringStore::Services services;
        services.executor = std::make_shared<SamplingExecutor>();
        services.historyStore = std::make_unique<LinuxMonitoringHistoryStore>(
            folder.filePath(QStringLiteral("linux-history-v1.json")), LinuxMonitoringHistoryPolicy{}, &Date::now,
            [](std::chrono::milliseconds, std::function<void()>) { return std::make_shared<int>(0); });
        services.broker = &broker;
        monitoring = std::make_unique<LinuxMonitoringStore>(std::move(services),
                                                            LinuxMonitoringStore::Options{.fixtureRun = true});
        page = std::make_unique<ServerDirectoryPage>(*directory, monitoring.get());
        page->resize(1100, 800);
    }

    // The page reads the monitoring store: it goes first, before the store
    // (a member of this class) and long before the base's members.
    ~MonitoredPageFixture()
    {
        page.reset();
        directory->flushWrites();
    }

    void collect(const ManagedServer& server)
    {
        const LinuxCommandConnection connection{server.endpoint(), server.username, QStringLiteral("pw"),
                                                QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59"
                                                               "AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5")};
        waitFor(monitoring->refresh(server, connection, *directory));
    }
};

} // namespace

TEST(ServerDirectoryPage, LinuxRowsShowTheirLatestFiguresAndOnlyTheCollectedRowChanges)
{
    MonitoredPageFixture f;
    ASSERT_TRUE(test::waitUntil([&] { return f.page->serverRowCount() == 3; }));
    QCoreApplication::processEvents();
    for (const ManagedServer& server : f.servers)
        EXPECT_TRUE(ServerDirectoryPage::metricsSummary(server, f.monitoring.get()).isEmpty()) << server.name.toStdString();
    EXPECT_TRUE(ServerDirectoryPage::metricsSummary(f.servers[0], nullptr).isEmpty());

    QSignalSpy changed(f.model(), &QAbstractItemModel::dataChanged);
    f.collect(f.servers[1]);
    ASSERT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
    QCoreApplication::processEvents();

    const int row = f.page->serverRow(f.servers[1].id);
    for (const QList<QVariant>& change : changed) {
        EXPECT_EQ(change.at(0).toModelIndex().row(), row);
        EXPECT_EQ(change.at(1).toModelIndex().row(), row);
    }
    EXPECT_EQ(ServerDirectoryPage::metricsSummary(f.servers[1], f.monitoring.get()),
              QStringLiteral("CPU 25% · 内存 75% · 磁盘 40%"));
    EXPECT_TRUE(ServerDirectoryPage::metricsSummary(f.servers[0], f.monitoring.get()).isEmpty());
    EXPECT_TRUE(ServerDirectoryPage::metricsSummary(f.servers[2], f.monitoring.get()).isEmpty());

    // Metrics that go away without any change of the runtime status still
    // repaint the row, and only it.
    changed.clear();
    f.monitoring->forgetServer(f.servers[1].id);
    ASSERT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0].at(0).toModelIndex().row(), row);
    EXPECT_EQ(changed[0].at(1).toModelIndex().row(), row);
    EXPECT_TRUE(ServerDirectoryPage::metricsSummary(f.servers[1], f.monitoring.get()).isEmpty());
    f.collect(f.servers[1]);

    f.page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.page.get()));
    const QString folder = qEnvironmentVariable("TW_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/render/app");
    QDir().mkpath(folder);
    EXPECT_TRUE(f.page->grab().toImage().save(folder + QStringLiteral("/directory-page-metrics.png")));
}

TEST(ServerDirectoryPage, StatusChangesRepaintOnlyTheirRowsOncePerTurn)
{
    PageFixture f(300);
    EXPECT_EQ(f.page->serverRowCount(), 300);
    // The rows are painted; the page holds a handful of widgets, not one per row.
    EXPECT_LT(f.page->findChildren<QWidget*>().size(), 60);

    QSignalSpy changed(f.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy reset(f.model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(f.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(f.model(), &QAbstractItemModel::rowsRemoved);
    auto& runtime = f.directory->runtime();
    for (int row : {6, 5, 120, 5})
        runtime.update(f.servers[size_t(row)].id, [](ServerRuntimeStatus& s) { s.markTransportChecking(Date::now()); });
    EXPECT_EQ(changed.count(), 0); // not before the turn ends
    ASSERT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed[0].at(0).toModelIndex().row(), 5);
    EXPECT_EQ(changed[0].at(1).toModelIndex().row(), 6);
    EXPECT_EQ(changed[1].at(0).toModelIndex().row(), 120);
    EXPECT_EQ(changed[1].at(1).toModelIndex().row(), 120);
    EXPECT_EQ(f.model()->index(5, 0).data(Qt::DisplayRole).toString(), QStringLiteral("host-0005"));

    // A probe outcome changes the status, not the record: one row.
    changed.clear();
    f.directory->recordReachability(true, f.servers[200].id);
    ASSERT_TRUE(test::waitUntil([&] { return changed.count() > 0; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0].at(0).toModelIndex().row(), 200);
    EXPECT_EQ(changed[0].at(1).toModelIndex().row(), 200);

    // Adding and removing a server insert and remove its row only.
    changed.clear();
    const auto added = makeServer(QStringLiteral("host-0100a"));
    f.directory->updateServer(added);
    ASSERT_TRUE(test::waitUntil([&] { return inserted.count() == 1; }));
    EXPECT_EQ(inserted[0].at(1).toInt(), 101);
    EXPECT_EQ(inserted[0].at(2).toInt(), 101);
    EXPECT_EQ(f.page->serverRow(added.id), 101);
    f.directory->removeServer(f.servers[0].id);
    ASSERT_TRUE(test::waitUntil([&] { return removed.count() == 1; }));
    EXPECT_EQ(removed[0].at(1).toInt(), 0);
    EXPECT_EQ(f.page->serverRowCount(), 300);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(changed.count(), 0);
    f.directory->flushWrites();

    // A long list scrolls inside its card; the desktops card stays below it.
    const QString folder = qEnvironmentVariable("TW_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/render/app");
    QDir().mkpath(folder);
    f.page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.page.get()));
    EXPECT_LT(f.page->serverList()->height(), f.page->height());
    EXPECT_GT(f.page->serverList()->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(f.page->grab().toImage().save(folder + QStringLiteral("/directory-page-many.png")));
}

TEST(ServerDirectoryPage, ListCardsCarryNoEffectAndThePagePaintsTheirShadows)
{
    PageFixture f(40);
    f.page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.page.get()));
    QListView* list = f.page->serverList();
    auto* card = qobject_cast<TWSurface*>(list->parentWidget()->parentWidget());
    ASSERT_TRUE(card);
    f.directory->runtime().update(f.servers[2].id, [](ServerRuntimeStatus& s) { s.markTransportChecking(Date::now()); });
    QCoreApplication::processEvents();
    // A graphics effect on the card would repaint the whole card, all its
    // visible rows and its shadow for every changed row or pill frame.
    EXPECT_TRUE(card->shadowsPaintedBelow());
    EXPECT_EQ(card->graphicsEffect(), nullptr);

    // The page paints the card's shadow below it: the strip under the card
    // is darker than the canvas far from any card.
    const QImage picture = f.page->grab().toImage();
    const QRect cardArea(card->mapTo(f.page.get(), QPoint(0, 0)), card->size());
    const auto grey = [&](QPoint at) { return qGray(picture.pixel(at * picture.devicePixelRatio())); };
    const int underCard = grey(QPoint(cardArea.center().x(), cardArea.bottom() + 6));
    const int farAway = grey(QPoint(cardArea.center().x(), f.page->height() - 2));
    EXPECT_LT(underCard, farAway) << "no shadow under the card";
    f.directory->flushWrites();
}

TEST(ServerDirectoryPage, HoverButtonsDoubleClickAndEmptyState)
{
    PageFixture f(2, true);
    f.page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.page.get()));
    QSignalSpy terminal(f.page.get(), &ServerDirectoryPage::openTerminalRequested);
    QSignalSpy edit(f.page.get(), &ServerDirectoryPage::editServerRequested);
    QWidget* viewport = f.page->serverList()->viewport();
    using Action = ServerDirectoryPage::RowAction;

    const int linuxRow = f.page->serverRow(f.servers[0].id);
    const int pveRow = f.page->serverRow(f.servers[2].id);
    ASSERT_GE(linuxRow, 0);
    ASSERT_GE(pveRow, 0);
    // A Proxmox server has no terminal button.
    EXPECT_TRUE(f.page->actionRect(pveRow, Action::openTerminal).isEmpty());
    EXPECT_FALSE(f.page->actionRect(pveRow, Action::edit).isEmpty());

    const QRect terminalButton = f.page->actionRect(linuxRow, Action::openTerminal);
    QTest::mouseMove(viewport, terminalButton.center());
    QTest::mouseClick(viewport, Qt::LeftButton, {}, terminalButton.center());
    ASSERT_EQ(terminal.count(), 1);
    EXPECT_EQ(terminal[0].at(0).toUuid(), f.servers[0].id);

    const QRect editButton = f.page->actionRect(pveRow, Action::edit);
    QTest::mouseMove(viewport, editButton.center());
    QTest::mouseClick(viewport, Qt::LeftButton, {}, editButton.center());
    ASSERT_EQ(edit.count(), 1);
    EXPECT_EQ(edit[0].at(0).toUuid(), f.servers[2].id);

    // The probe button marks the server as being checked.
    const QRect probeButton = f.page->actionRect(linuxRow, Action::probe);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, probeButton.center());
    EXPECT_EQ(f.directory->runtime().status(f.servers[0].id).transport, ServerTransportPhase::checking);
    ASSERT_TRUE(test::waitUntil([&] {
        return f.model()->index(linuxRow, 0).data(Qt::UserRole + 3).toString() == QStringLiteral("检测中");
    }));

    // A double click on the row (off the buttons) edits it.
    const QRect row = f.page->serverList()->visualRect(f.model()->index(linuxRow, 0));
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, QPoint(row.left() + 80, row.center().y()));
    ASSERT_EQ(edit.count(), 2);
    EXPECT_EQ(edit[1].at(0).toUuid(), f.servers[0].id);

    const QString folder = qEnvironmentVariable("TW_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/render/app");
    QDir().mkpath(folder);
    QTest::mouseMove(viewport, row.center());
    EXPECT_TRUE(f.page->grab().toImage().save(folder + QStringLiteral("/directory-page-hover.png")));

    // Without servers the list gives way to the empty text.
    for (const auto& server : f.servers)
        f.directory->removeServer(server.id);
    ASSERT_TRUE(test::waitUntil([&] { return f.page->serverRowCount() == 0; }));
    EXPECT_FALSE(f.page->serverList()->isVisible());
    f.directory->flushWrites();
}
