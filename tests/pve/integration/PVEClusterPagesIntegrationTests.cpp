// The cluster page, its dashboard and a resource page offscreen over a
// cluster store that reads the fake Proxmox VE server: what they show of a
// real refresh, the routes they hand on, the dashboard's keyed series load,
// the scope reset when a node goes offline, the history reset after an
// unreadable history file, and pictures in both appearances
// (<build>/render/pve/).

#include "design/DesignTestSupport.h"
#include "design/views/TWChart.h"
#include "design/views/TWMenuButton.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVETestSupport.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "pve/views/PVEClusterCards.h"
#include "pve/views/PVEClusterDetailView.h"
#include "pve/views/PVEClusterMonitoringDashboard.h"
#include "pve/views/PVEInstanceTable.h"
#include "pve/views/PVEResourceDetailView.h"
#include "runtime/ServerRuntimeStore.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"
#include "pve/integration/PVEFakeServerSuite.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace tw;

namespace {

const char* const tokenID = "root@pam!ci";
const char* const tokenSecret = "5f0c3a5e-1b6b-4b7e-9d1e-000000000001";

class NoActivity : public InfrastructureActivityRecording {
public:
    void record(InfrastructureActivityKind, const QUuid&, const InfrastructureActivityRoute&, Date) override {}
};

QString renderFolder()
{
    const QString dir = qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/pve");
    QDir().mkpath(dir);
    return dir;
}

class PVEPagesAgainstFake : public test::PVEFakeServerSuite {
protected:
    void SetUp() override
    {
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        server->setControl({{"tokens", {{tokenID, tokenSecret}}}, {"ticketGeneration", 0}, {"certificate", "primary"}});
        pins.pin(server->primaryFingerprint(), server->authority());
        lab = test::pveServer(server->host(), server->port());
        directory.updateServer(lab);
        store = makeStore(historyFile);
    }

    std::unique_ptr<PVEClusterStore> makeStore(const QString& file)
    {
        auto made = std::make_unique<PVEClusterStore>(broker, pins, &directory, &activity, file);
        tw::waitFor(made->saveToken(tokenID, tokenSecret, lab));
        return made;
    }

    void refresh() { tw::waitFor(store->refresh(lab)); }

    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    ServerRuntimeStore runtime;
    ServerDirectoryStore directory{*settings, &runtime, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    PVECredentialBroker broker{keychain, pins, [this](const ManagedServer& s) { return directory.isCurrent(s); }};
    NoActivity activity;
    QTemporaryDir dataFolder;
    QString historyFile = dataFolder.filePath(QStringLiteral("monitoring/pve-rrd-history-v1.json"));
    std::unique_ptr<PVEClusterStore> store;
    ManagedServer lab;
};

struct Routes {
    std::vector<QString> instances;
    std::vector<InfrastructureResource> resources;
    int credentials = 0;

    PVEClusterPageActions actions()
    {
        PVEClusterPageActions a;
        a.openInstance = [this](const QString& id) { instances.push_back(id); };
        a.openResource = [this](InfrastructureResource r) { resources.push_back(r); };
        a.editCredentials = [this] { ++credentials; };
        return a;
    }
};

TEST_F(PVEPagesAgainstFake, ClusterPageShowsTheRefreshAndHandsOnItsRoutes)
{
    Routes routes;
    PVEClusterDetailView page(lab, directory, *store, nullptr, routes.actions());
    page.resize(1200, 1600);
    // Before any refresh and with no result yet: the runtime state, never blank.
    EXPECT_EQ(page.shown(), PVEClusterDetailView::Shown::runtime);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Coming on screen refreshes the cluster.
    ASSERT_TRUE(test::waitUntil([&] { return page.shown() == PVEClusterDetailView::Shown::loaded; }, 10000))
        << store->errorMessage(lab.id).value_or(QStringLiteral("-")).toStdString();

    EXPECT_EQ(page.statusLineText(), localized("全部节点在线"));
    EXPECT_EQ(page.heroFactValues(), (QStringList{"2/2", "1/2", localized("%lld 小时", {1LL}), "2"}));
    // The sections below the hero are made one per frame, each filled from
    // the snapshot shown when its turn comes.
    ASSERT_TRUE(test::waitUntil([&] { return page.allSectionsRevealed(); }));
    ASSERT_EQ(page.nodeCards().size(), 2u);
    EXPECT_EQ(page.nodeColumns(), 2);
    EXPECT_FALSE(page.noNodesLabel()->isVisibleTo(&page));
    ASSERT_TRUE(test::waitUntil([&] { return page.instanceTable()->model()->rowCount() == 2; }));
    EXPECT_EQ(page.instanceTable()->model()->rowAt(0).id, QStringLiteral("qemu/100"));

    // Selecting a row opens the guest's page at once.
    EXPECT_FALSE(page.detailButton()->isEnabled());
    page.instanceTable()->selectInstance(QStringLiteral("lxc/101"));
    EXPECT_EQ(routes.instances, (std::vector<QString>{QStringLiteral("lxc/101")}));
    EXPECT_TRUE(page.detailButton()->isEnabled());
    page.detailButton()->click();
    EXPECT_EQ(routes.instances.size(), 2u);

    // The dashboard: one series load for the hour, a new one for a new
    // timeframe, every trend card captioned at once; a card opens its page.
    PVEClusterMonitoringDashboard* dashboard = page.dashboard();
    EXPECT_EQ(dashboard->timeframe(), RRDTimeframe::hour);
    EXPECT_EQ(dashboard->picker()->selectedIndex(), 0);
    dashboard->setTimeframe(RRDTimeframe::week);
    for (PVEClusterTrendCard* card : dashboard->trendCards())
        EXPECT_EQ(card->caption(), localized("7 天"));
    EXPECT_TRUE(test::waitUntil([&] {
        return std::holds_alternative<PVEResourceSeries>(
            store->resourceSeriesAvailability(lab, PVEResourceScope::aggregate(), RRDTimeframe::week));
    }, 10000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(dashboard->trendCards()[0]->showsPlaceholder()) << "the week series arrived through the store";
    // The refreshes keep the shown timeframe's series current, and only it.
    const auto shownSeries = [&](RRDTimeframe timeframe) {
        return store->isSeriesShown({lab.id, PVEResourceScope::aggregate(), timeframe});
    };
    EXPECT_TRUE(shownSeries(RRDTimeframe::week));
    EXPECT_FALSE(shownSeries(RRDTimeframe::hour));
    page.hide();
    EXPECT_FALSE(shownSeries(RRDTimeframe::week)) << "a hidden page shows no series";
    page.show();
    EXPECT_TRUE(shownSeries(RRDTimeframe::week));
    // Shown again, the page refreshes once; that refresh ends first.
    ASSERT_TRUE(test::waitUntil([&] { return !store->isLoading(lab.id); }, 10000));
    dashboard->instrumentCards()[3]->click();
    EXPECT_EQ(routes.resources, (std::vector<InfrastructureResource>{InfrastructureResource::network}));

    // A node going offline shows in the hero after the next refresh.
    server->setControl({{"tokens", {{tokenID, tokenSecret}}}, {"certificate", "primary"}, {"offlineNodes", {"pve2"}}});
    refresh();
    QCoreApplication::processEvents();
    EXPECT_EQ(page.statusLineText(), localized("%lld 个节点离线", {1LL}));
    EXPECT_FALSE(page.nodeCards()[1]->shellButton()->isEnabled());
}

TEST_F(PVEPagesAgainstFake, ClusterPageHiddenBeforeItsSectionsAreInBuildsThemOnlyOnceShownAgain)
{
    refresh();
    Routes routes;
    PVEClusterDetailView page(lab, directory, *store, nullptr, routes.actions());
    page.resize(1200, 1600);
    page.show();
    ASSERT_FALSE(page.allSectionsRevealed());
    // Left for another page before its first frame (the window keeps it
    // hidden): the frames that follow belong to the page shown, so no
    // section is built meanwhile.
    page.hide();
    const auto dashboardBefore = page.dashboard();
    QTest::qWait(200);
    EXPECT_FALSE(page.allSectionsRevealed());
    EXPECT_EQ(page.dashboard(), dashboardBefore);
    // Shown again, the page goes on where it stopped and ends complete.
    page.show();
    ASSERT_TRUE(test::waitUntil([&] { return page.allSectionsRevealed(); }));
    EXPECT_NE(page.dashboard(), nullptr);
    EXPECT_EQ(page.nodeCards().size(), 2u);
}

TEST_F(PVEPagesAgainstFake, ResourcePageFollowsItsScopeAndFallsBackWhenTheNodeGoesOffline)
{
    refresh();
    PVEResourceDetailView page(lab, InfrastructureResource::memory, directory, *store, {});
    page.resize(1100, 1300);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(page.shown(), PVEResourceDetailView::Shown::full);
    ASSERT_EQ(page.scopePicker()->items().size(), 3) << "all nodes, pve1, pve2";
    EXPECT_EQ(page.scopePicker()->items()[2]->text(), QStringLiteral("pve2"));
    // 4 GiB + 1 GiB of 16 GiB + 8 GiB.
    EXPECT_DOUBLE_EQ(*page.presentation().headline.percentage, 5.0 / 24.0);
    EXPECT_EQ(page.factDividers(), 3);

    // The picker's entry chooses the scope; the picker shows and checks it.
    page.scopePicker()->items()[2]->trigger();
    EXPECT_EQ(page.scope(), PVEResourceScope::node(QStringLiteral("pve2")));
    EXPECT_EQ(page.loadKey()->scope, PVEResourceScope::node(QStringLiteral("pve2")));
    EXPECT_TRUE(store->isSeriesShown({lab.id, PVEResourceScope::node(QStringLiteral("pve2")), RRDTimeframe::hour}));
    EXPECT_FALSE(store->isSeriesShown({lab.id, PVEResourceScope::aggregate(), RRDTimeframe::hour}));
    EXPECT_EQ(page.scopePicker()->text(), QStringLiteral("pve2"));
    Q_EMIT page.scopePicker()->menu()->aboutToShow();
    EXPECT_TRUE(page.scopePicker()->showsChosen(page.scopePicker()->items()[2]));
    EXPECT_FALSE(page.scopePicker()->showsChosen(page.scopePicker()->items()[0]));
    ASSERT_TRUE(test::waitUntil([&] { return !page.presentation().chartSeries.empty(); }, 10000));
    EXPECT_NE(page.freshnessCaption(), localized("尚未获取快照"));

    server->setControl({{"tokens", {{tokenID, tokenSecret}}}, {"certificate", "primary"}, {"offlineNodes", {"pve2"}}});
    refresh();
    QCoreApplication::processEvents();
    EXPECT_EQ(page.scope(), PVEResourceScope::aggregate());
    EXPECT_EQ(page.scopePicker()->text(), localized("全部节点"));
    EXPECT_EQ(page.scopePicker()->items().size(), 2) << "offline nodes are not offered";
}

TEST_F(PVEPagesAgainstFake, UnreadableHistoryOffersAFreshStartAndKeepsTheFile)
{
    const QString file = dataFolder.filePath(QStringLiteral("broken/pve-rrd-history-v1.json"));
    QDir().mkpath(QFileInfo(file).path());
    QFile broken(file);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not json");
    broken.close();
    store = makeStore(file);
    ASSERT_TRUE(test::waitUntil([&] { return store->historyStorageError().has_value(); }));
    refresh();

    PVEResourceDetailView page(lab, InfrastructureResource::cpu, directory, *store, {});
    page.resize(1100, 1000);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(page.historyWarningText(), PVEMonitoringHistoryStore::loadFailureText());
    ASSERT_TRUE(page.resetHistoryButton()->isVisibleTo(&page));
    page.resetHistoryButton()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(page.historyWarningText(), QString());
    const QStringList aside = QDir(QFileInfo(file).path()).entryList({QStringLiteral("*.unreadable-*")});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QFileInfo(file).path() + QLatin1Char('/') + aside.first());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("not json"));
    // Saving works again: the next series read lands in a new file.
    tw::waitFor(store->loadResourceSeries(lab, PVEResourceScope::aggregate(), RRDTimeframe::day));
    store->historyStore().flush();
    EXPECT_TRUE(QFileInfo::exists(file));
}

class PVEPagesRender : public PVEPagesAgainstFake, public ::testing::WithParamInterface<ColorScheme> {};

TEST_P(PVEPagesRender, PagesPaintInBothAppearances)
{
    test::ScopedAppearance appearance(GetParam(), true);
    appearance->setReduceMotionOverride(true);
    const QString scheme = GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
    refresh();
    tw::waitFor(store->loadResourceSeries(lab, PVEResourceScope::aggregate(), RRDTimeframe::hour));

    std::vector<QImage> pictures;
    {
        PVEClusterDetailView page(lab, directory, *store, nullptr, {});
        page.resize(1200, 1900);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        ASSERT_TRUE(test::waitUntil([&] { return page.shown() == PVEClusterDetailView::Shown::loaded; }, 10000));
        // The sections below the hero come on screen one after another.
        ASSERT_TRUE(test::waitUntil([&] { return page.allSectionsRevealed(); }));
        QCoreApplication::processEvents();
        const QImage picture = page.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_TRUE(picture.save(renderFolder() + QStringLiteral("/cluster-") + scheme + QStringLiteral(".png")));
        pictures.push_back(picture);
        EXPECT_GT(test::distinctColors(picture), 40) << "hero, cards and table drew";

        const QImage dashboard = page.dashboard()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_TRUE(dashboard.save(renderFolder() + QStringLiteral("/dashboard-") + scheme + QStringLiteral(".png")));
        // The CPU trend chart drew its series: its plot has many colours.
        TWChart* chart = page.dashboard()->trendCards()[0]->chart();
        ASSERT_TRUE(chart->isVisible());
        EXPECT_GT(test::distinctColors(chart->grab().toImage()), 10);
    }
    {
        PVEResourceDetailView page(lab, InfrastructureResource::cpu, directory, *store, {});
        page.resize(1100, 1300);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        QCoreApplication::processEvents();
        const QImage picture = page.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_TRUE(picture.save(renderFolder() + QStringLiteral("/resource-cpu-") + scheme + QStringLiteral(".png")));
        EXPECT_FALSE(page.historyCard()->showsPlaceholder());
        EXPECT_GT(test::distinctColors(picture), 30);
    }
    // The appearance reaches the page: its background differs between schemes.
    const QRgb corner = pictures.front().pixel(5, 5);
    if (GetParam() == ColorScheme::dark)
        EXPECT_LT(qGray(corner), 100);
    else
        EXPECT_GT(qGray(corner), 150);
}

INSTANTIATE_TEST_SUITE_P(BothAppearances, PVEPagesRender, ::testing::Values(ColorScheme::light, ColorScheme::dark));

} // namespace
