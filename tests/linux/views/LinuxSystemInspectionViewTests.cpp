// The system inspection page: summary cards, subtitle and content rules as
// plain values, the tab filters, and the page over a scripted executor: the
// first read, a failed refresh that keeps the earlier result, the error
// block of a failed first read, and renders in both appearances.

#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxManagementError.h"
#include "linux/views/LinuxSystemInspectionView.h"

#include "linux/views/LinuxViewTestSupport.h"

#include <QCheckBox>
#include <QTableView>

#include "design/views/TWSurfaces.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Proto = LinuxListeningPort::Proto;

// Leaving out the last two arguments builds a port whose owner is unknown, with neither process
// name nor pid.
LinuxListeningPort port(Proto proto, QString address, std::int64_t number, std::optional<QString> process = {},
                        std::optional<std::int64_t> pid = {})
{
    return LinuxListeningPort{proto, std::move(address), number, std::move(process), pid};
}

// Available space is derived as total minus used, so nothing is held back for root and the
// percentage is simply used over total: 790 of 1000 gives 79%. Tests that need a reserve overwrite
// availableBytes afterwards.
LinuxMountUsage mount(QString point, std::int64_t total, std::int64_t used)
{
    return LinuxMountUsage{QStringLiteral("/dev/sda1"), QStringLiteral("ext4"), total, used, total - used,
                           std::move(point)};
}

TEST(LinuxSystemInspectionPresentation, SummaryCardsFromAnInspection)
{
    // Flattens the cards into value, detail, value, detail, so card i sits at positions 2i and
    // 2i+1 and one list comparison covers both text and card order.
    auto texts = [](const std::optional<LinuxSystemInspection>& inspection) {
        QStringList result;
        for (const LinuxInspectionSummaryCard& card : linuxInspectionSummary(inspection))
            result << card.value << card.detail;
        return result;
    };
    // Without an inspection the four values are dashes. The sessions card keeps its fixed detail
    // text, while the other three say they are waiting.
    EXPECT_EQ(texts(std::nullopt),
              (QStringList{"—", "等待读取", "—", "等待读取", "—", "等待读取", "—", "当前在线"}));

    // The groups are filled one at a time so that each can later be changed or reset on its own.
    // Timers are left untouched and still count as 0 in the schedule card's detail.
    LinuxSystemInspection inspection;
    inspection.ports = QList<LinuxListeningPort>{port(Proto::tcp, "0.0.0.0", 3306, "mysqld", 700),
                                                 port(Proto::tcp, "127.0.0.1", 6379, "redis"),
                                                 port(Proto::tcp, "0.0.0.0", 22, "sshd", 1)};
    // The empty /boot has no percentage, since its used and available sizes add up to 0. It still
    // counts as a mount, so the card shows 2 mounts while the fullest one is "/" with 790 of 1000.
    inspection.mounts = QList<LinuxMountUsage>{mount("/", 1000, 790), mount("/boot", 0, 0)};
    inspection.cronJobs = QList<LinuxCronEntry>{LinuxCronEntry{0, "@daily", "backup"}};
    // A present but empty list means that the sessions were read and there are none, which shows
    // as 0. Resetting the optional further down shows a dash instead.
    inspection.sessions = QList<LinuxLoginSession>{};
    const auto cards = linuxInspectionSummary(inspection);
    EXPECT_EQ(texts(inspection), (QStringList{"2", "1 个高风险端口", "2", "最满 79%", "1", "0 个 timer · 1 条 cron",
                                              "0", "当前在线"}));
    // One risky port is enough to emphasize the ports card, while 79% stays below the mount card's
    // warning level.
    ASSERT_TRUE(cards[0].emphasis);
    EXPECT_FALSE(cards[1].emphasis);

    // Loopback only: nothing exposed, all groups counted, no emphasis.
    inspection.ports = QList<LinuxListeningPort>{port(Proto::tcp, "127.0.0.1", 3306)};
    EXPECT_EQ(linuxInspectionSummary(inspection)[0].value, QStringLiteral("0"));
    // With no risky port to report, the detail falls back to the number of listening ports,
    // loopback included.
    EXPECT_EQ(linuxInspectionSummary(inspection)[0].detail, QStringLiteral("共 1 个端口"));
    EXPECT_FALSE(linuxInspectionSummary(inspection)[0].emphasis);
    // Mount thresholds on df's percent (rounded up), the one the card shows.
    struct Case {
        // An empty color stands for a card without emphasis, so a case also fails when a card is
        // colored that should be plain.
        std::int64_t used;
        QString text;
        std::optional<QColor> color;
    };
    // The pair 7900 and 7901 pins the rounding: 79.00% stays 79 without emphasis, while 79.01%
    // rounds up to 80 and already warns. 8750 is 87.5% and shows as 88, and 9200 reaches the
    // critical color at exactly 92.
    for (const Case& c : {Case{7900, "最满 79%", std::nullopt}, Case{7901, "最满 80%", TW::warning().light()},
                          Case{8000, "最满 80%", TW::warning().light()},
                          Case{9200, "最满 92%", TW::critical().light()}, Case{8750, "最满 88%", TW::warning().light()}}) {
        // A total of 10000 makes each used unit a hundredth of a percent, fine enough to step just
        // past a threshold.
        inspection.mounts = QList<LinuxMountUsage>{mount("/", 10000, c.used)};
        const auto card = linuxInspectionSummary(inspection)[1];
        EXPECT_EQ(card.detail, c.text) << c.used;
        // Both sides are reduced to an optional light-mode color, so "no emphasis" and "wrong
        // color" are caught by the same comparison.
        EXPECT_EQ(card.emphasis ? std::optional<QColor>(card.emphasis->light()) : std::nullopt, c.color) << c.used;
    }
    // An empty mount list has no fullest mount, so the detail returns to the waiting text even
    // though the group is present.
    inspection.mounts = QList<LinuxMountUsage>{};
    EXPECT_EQ(linuxInspectionSummary(inspection)[1].detail, QStringLiteral("等待读取"));
    inspection.ports.reset();
    inspection.sessions.reset();
    EXPECT_EQ(linuxInspectionSummary(inspection)[0].value, QStringLiteral("—"));
    EXPECT_EQ(linuxInspectionSummary(inspection)[3].value, QStringLiteral("—"));
}

TEST(LinuxSystemInspectionPresentation, SubtitleAndContentRules)
{
    // The arguments are the last inspection, whether a read is running, the last error and the
    // server name. These calls fix which of them wins when several are set.
    EXPECT_EQ(linuxInspectionSubtitle(std::nullopt, false, std::nullopt, "web"), QStringLiteral("尚未读取"));
    EXPECT_EQ(linuxInspectionSubtitle(std::nullopt, true, std::nullopt, "web"), QStringLiteral("正在通过 SSH 读取…"));
    // A result, a running read and an error are all given here, and the error is the one shown.
    EXPECT_EQ(linuxInspectionSubtitle(LinuxSystemInspection{}, true, QStringLiteral("坏了"), "web"), QStringLiteral("坏了"));
    // The rest of the text depends on the time of the read, so just the prefix is compared.
    EXPECT_TRUE(linuxInspectionSubtitle(LinuxSystemInspection{}, false, std::nullopt, "web").startsWith("web · 读取于 "));
    // The first argument says whether there is an inspection, the second whether there is an
    // error. An inspection wins, which is what keeps the rows on screen when a later refresh
    // fails.
    EXPECT_EQ(linuxInspectionContent(true, true), LinuxInspectionContent::list);
    EXPECT_EQ(linuxInspectionContent(false, true), LinuxInspectionContent::error);
    EXPECT_EQ(linuxInspectionContent(false, false), LinuxInspectionContent::placeholder);
}

TEST(LinuxSystemInspectionPresentation, TabFiltersSearchOnlyTheirFields)
{
    // The numbers are chosen to overlap: 80, 8080 and 1080 all contain "80", and 1080 is the one
    // udp port. Port 8080 and 1080 have no process, so the search must cope with missing names.
    const QList<LinuxListeningPort> ports{port(Proto::tcp, "0.0.0.0", 80, "nginx", 812),
                                          port(Proto::tcp, "0.0.0.0", 8080), port(Proto::udp, "0.0.0.0", 1080),
                                          port(Proto::tcp, "127.0.0.1", 6379, "redis"),
                                          port(Proto::tcp, "0.0.0.0", 22, "sshd")};
    // Returns the port numbers in display order, so the comparisons check order as well as
    // matches: the udp port 1080 comes after 8080.
    auto portsFor = [&](const QString& search, bool loopback) {
        QList<std::int64_t> numbers;
        for (const LinuxListeningPortGroup& group : linuxVisiblePortGroups(ports, search, loopback))
            numbers.append(group.port);
        return numbers;
    };
    // Blank search text is trimmed to nothing and filters nothing, so all five ports remain.
    EXPECT_EQ(portsFor("   ", true).size(), 5);
    EXPECT_EQ(portsFor("80", true), (QList<std::int64_t>{80, 8080, 1080}));
    // The protocol is not a searched field, although port 1080 is udp.
    EXPECT_EQ(portsFor("udp", true), QList<std::int64_t>{});
    // The search text is trimmed and matched without regard to case, so this finds the process
    // "sshd".
    EXPECT_EQ(portsFor("  SSH\t", true), QList<std::int64_t>{22});
    // The loopback switch applies on top of the search: an exact port number does not bring back a
    // row that the switch hides.
    EXPECT_EQ(portsFor("6379", false), QList<std::int64_t>{});
    EXPECT_EQ(portsFor("6379", true), QList<std::int64_t>{6379});
    // A loopback-only group is never found by its risk label.
    EXPECT_EQ(portsFor("Redis（常无密码）", true), QList<std::int64_t>{});

    // The terminal is searched, the login time is not: "pts" finds root's row, while "09:00" finds
    // nothing although alice logged in at that time.
    const QList<LinuxLoginSession> sessions{{"root", "pts/0", "2026-12-16 08:00", "10.0.0.9"},
                                            {"alice", "tty1", "2026-12-16 09:00", std::nullopt}};
    EXPECT_EQ(linuxVisibleSessions(sessions, "pts").size(), 1);
    EXPECT_EQ(linuxVisibleSessions(sessions, "09:00").size(), 0);
    const QList<LinuxCronEntry> cron{{0, "*/15 * * * *", "/usr/local/bin/sync"}};
    // A part of the command is enough to match. The word "分钟" (minutes) stands in neither the
    // schedule nor the command, so it finds nothing.
    EXPECT_EQ(linuxVisibleCronJobs(cron, "sync").size(), 1);
    EXPECT_EQ(linuxVisibleCronJobs(cron, "分钟").size(), 0);

    // Row texts.
    LinuxListeningPortGroup group{Proto::tcp, 80, {"0.0.0.0", "[::]"}, "nginx", 812, false};
    // The text shrinks with what is known: name and PID, then the name alone, and no text at all
    // once the process is gone.
    EXPECT_EQ(linuxPortProcessText(group), QStringLiteral("nginx · PID 812"));
    EXPECT_EQ(linuxPortAddressesText(group), QStringLiteral("0.0.0.0  ·  [::]"));
    group.pid.reset();
    EXPECT_EQ(linuxPortProcessText(group), QStringLiteral("nginx"));
    group.process.reset();
    EXPECT_FALSE(linuxPortProcessText(group));
    // The same port is asked twice. Exposed, 445 has a risk label; as a loopback-only group it
    // loses the label and its pill changes to "仅本机".
    group.port = 445;
    EXPECT_EQ(linuxPortExposure(group).riskLabel, QStringLiteral("SMB 文件共享"));
    group.isLoopbackOnly = true;
    EXPECT_FALSE(linuxPortExposure(group).riskLabel);
    EXPECT_EQ(linuxPortExposure(group).pill, QStringLiteral("仅本机"));

    // df's Use%: used / (used + available), rounded up; the blocks kept for
    // root count as full, so a disk df calls 80 % full is 80 % here too.
    struct MountCase {
        std::int64_t total;
        std::int64_t used;
        std::int64_t available;
        QString percent;
        QColor color;
    };
    // 600 used and 150 available give 600 / 750 = 80%, although 600 is just 60% of the total. 799
    // / 1000 is 79.9% and rounds up into the warning color, and 995 / 1000 shows as 100%. In the
    // last two cases used plus available is 0, so a dash stands in for the division.
    for (const MountCase& c : {MountCase{1000, 790, 210, "79%", TW::ink().light()},
                               MountCase{1000, 799, 201, "80%", TW::warning().light()},
                               MountCase{1000, 600, 150, "80%", TW::warning().light()},
                               MountCase{100, 92, 8, "92%", TW::critical().light()},
                               MountCase{1000, 995, 5, "100%", TW::critical().light()},
                               MountCase{1000, 0, 0, "—", TW::inkTertiary().light()},
                               MountCase{0, 5, -5, "—", TW::inkTertiary().light()}}) {
        LinuxMountUsage usage = mount("/", c.total, c.used);
        // Replaces the value that mount() derived, because the 600 / 150 case needs available to
        // be less than total minus used.
        usage.availableBytes = c.available;
        const LinuxMountUsageText text = linuxMountUsage(usage);
        EXPECT_EQ(text.percent, c.percent) << c.total << "/" << c.used << "/" << c.available;
        EXPECT_EQ(text.color.light(), c.color) << c.total << "/" << c.used << "/" << c.available;
    }
    // The sizes name the binary units they are in.
    EXPECT_EQ(linuxMountSizesText(mount("/", 270'550'000'000, 135'275'000'000)), QStringLiteral("125.98 GiB / 251.97 GiB"));
}

// Answers the inspection script with scripted outputs or failures.
class ScriptedInspectionExecutor final : public LinuxCommandExecuting {
public:
    // The arguments are ignored, so replies go out purely in the order they were queued. A test
    // must therefore queue them in the order in which its reads will start.
    QCoro::Task<QString> run(QString, LinuxCommandConnection, double, std::optional<QString>, std::stop_token) override
    {
        // Counted before the gate, so a run that is still held back is already visible to the
        // test.
        ++runs;
        // With a gate set, the run suspends here until the test opens it, which lets a test look
        // at the page in its loading state. The awaiter gets a raw pointer, so the gate must stay
        // alive while a run is held.
        if (gate) {
            test::ReplyGate::Awaiter held{gate.get()};
            co_await held;
        }
        // A run beyond the script fails like a remote command would, instead of reading the front
        // of an empty queue.
        if (replies.empty())
            throw LinuxManagementError::commandFailed(QStringLiteral("sh"), QStringLiteral("no reply"));
        // The reply is copied out first, because pop_front destroys the queued one.
        auto reply = replies.front();
        replies.pop_front();
        // A stored exception wins over the text. Rethrown inside the coroutine, it reaches whoever
        // awaits the task.
        if (reply.second)
            std::rethrow_exception(reply.second);
        co_return reply.first;
    }
    std::deque<std::pair<QString, std::exception_ptr>> replies;
    // Stays null unless a test sets it; without a gate a run answers without being held.
    std::shared_ptr<test::ReplyGate> gate;
    int runs = 0;
};

// Sections are told apart by their marker lines. The sample holds three ports, one mount, no
// timers, one crontab line and one session, and the counts in the tests below depend on that. Port
// 3306 has no owner column, and the mount line's own 81% is 33000000 / (33000000 + 8152736) =
// 80.19% rounded up.
QString inspectionOutput()
{
    return QStringLiteral(
        "@@TW-PORTS\n"
        "tcp   LISTEN 0      128          0.0.0.0:22         0.0.0.0:*    users:((\"sshd\",pid=612,fd=3))\n"
        "tcp   LISTEN 0      128          0.0.0.0:3306       0.0.0.0:*\n"
        "tcp   LISTEN 0      128        127.0.0.1:6379       0.0.0.0:*\n"
        "@@TW-MOUNTS\n"
        "/dev/sda1      ext4     41152736 33000000   8152736      81% /\n"
        "@@TW-TIMERS\n"
        "@@TW-CRON\n"
        "*/15 * * * * /usr/local/bin/sync\n"
        "@@TW-SESSIONS\n"
        "root     pts/0        2026-12-16 08:00 (10.0.0.9)\n"
        "@@TW-END\n");
}

class LinuxSystemInspectionViewTest : public ::testing::Test {
protected:
    test::LinuxViewFixture f;
    std::shared_ptr<ScriptedInspectionExecutor> executor = std::make_shared<ScriptedInspectionExecutor>();
    // Declared after the executor because its initializer passes the executor on, and members are
    // initialized in declaration order.
    std::shared_ptr<LinuxSystemInspectionService> service = std::make_shared<LinuxSystemInspectionService>(executor);
};

TEST_F(LinuxSystemInspectionViewTest, FirstReadFillsTheCardsAndAFailedRefreshKeepsThem)
{
    // Both replies are queued before the page exists, because constructing the page already starts
    // the first read.
    executor->replies.push_back({inspectionOutput(), nullptr});
    executor->replies.push_back(
        {QString(), std::make_exception_ptr(LinuxManagementError::commandFailed(QStringLiteral("ss"), QStringLiteral("boom")))});
    // Holds the first read, so the checks up to open() see the page while it is loading.
    executor->gate = std::make_shared<test::ReplyGate>();
    LinuxSystemInspectionView page(f.context(), service);
    EXPECT_TRUE(page.isLoading());
    EXPECT_EQ(page.subtitle(), QStringLiteral("正在通过 SSH 读取…"));
    EXPECT_FALSE(page.refreshButton()->isEnabled());
    EXPECT_EQ(page.content(), LinuxInspectionContent::placeholder);
    // A second read while one runs does nothing.
    page.load();
    executor->gate->open();
    // Opening the gate merely lets the read go on; the result arrives through the event loop, so
    // the test waits for it.
    ASSERT_TRUE(test::waitUntil([&] { return !page.isLoading(); }));
    ASSERT_TRUE(page.inspection());
    EXPECT_TRUE(page.subtitle().startsWith(QStringLiteral("web-01 · 读取于 ")));
    const QStringList summary = page.summaryTexts();
    // Ports 22 and 3306 are exposed and 3306 is the risky one, while 6379 is bound to loopback.
    EXPECT_EQ(summary.mid(0, 2), (QStringList{QStringLiteral("2"), QStringLiteral("1 个高风险端口")}));
    ASSERT_EQ(page.tables().size(), 1);
    EXPECT_EQ(page.tables()[0]->model()->rowCount(), 3);
    // isVisibleTo asks whether the switch would show if the page did. The page itself is not shown
    // in this test, so isVisible would be false on any tab.
    EXPECT_TRUE(page.loopbackSwitch()->isVisibleTo(&page));
    // Hides the row of 6379, leaving the two exposed ports.
    page.setShowsLoopback(false);
    EXPECT_EQ(page.tables()[0]->model()->rowCount(), 2);
    page.setTab(LinuxInspectionTab::schedules);
    EXPECT_FALSE(page.loopbackSwitch()->isVisibleTo(&page));
    EXPECT_EQ(page.tables().size(), 1); // timers: none delivered, crontab: one row
    // The timers card has no rows and explains why in words; either wording is accepted.
    EXPECT_TRUE(page.cardMessages().contains(QStringLiteral("没有匹配的条目"))
                || page.cardMessages().contains(QStringLiteral("此服务器不使用 systemd。")));

    // This read takes the queued failure. The gate is still set but already open, so it does not
    // hold the run.
    page.load();
    ASSERT_TRUE(test::waitUntil([&] { return !page.isLoading(); }));
    // One run from the constructor and one from the last load(). A third would mean that the
    // load() during the first read had started its own.
    EXPECT_EQ(executor->runs, 2);
    ASSERT_TRUE(page.errorMessage());
    // The failure takes over the subtitle alone; the list and the card texts stay those of the
    // first read.
    EXPECT_EQ(page.subtitle(), *page.errorMessage());
    EXPECT_EQ(page.content(), LinuxInspectionContent::list);
    EXPECT_EQ(page.summaryTexts(), summary);
}

TEST_F(LinuxSystemInspectionViewTest, ListCellsCarryTheirCapsulesPillsAndMeters)
{
    executor->replies.push_back({inspectionOutput(), nullptr});
    LinuxSystemInspectionView page(f.context(), service);
    ASSERT_TRUE(test::waitUntil([&] { return !page.isLoading(); }));
    using View = LinuxSystemInspectionView;
    // The model hands out the kind as an int, which is cast back to the enum so the comparisons
    // stay typed.
    const auto kind = [](const QModelIndex& cell) { return LinuxInspectionCellKind(cell.data(View::cellKindRole).toInt()); };

    ASSERT_EQ(page.tables().size(), 1);
    const QAbstractItemModel* ports = page.tables()[0]->model();
    struct Exposure {
        QString port;
        QString pill;
        bool risky;
    };
    // 22 is exposed without a risk label, 3306 exposed with one, 6379 loopback only.
    for (const Exposure& expected : {Exposure{"22", "对外", false}, Exposure{"3306", "对外", true},
                                     Exposure{"6379", "仅本机", false}}) {
        // The row is looked up by the port text in column 1, so the test does not depend on
        // sorting. If the port is missing, the loop ends at rowCount and the assertion after it
        // stops the test before an invalid index is used.
        int row = 0;
        while (row < ports->rowCount() && ports->index(row, 1).data().toString() != expected.port)
            ++row;
        ASSERT_LT(row, ports->rowCount()) << expected.port.toStdString();
        EXPECT_EQ(kind(ports->index(row, 0)), LinuxInspectionCellKind::capsule);
        EXPECT_EQ(ports->index(row, 0).data().toString(), QStringLiteral("TCP"));
        const QModelIndex exposure = ports->index(row, 3);
        EXPECT_EQ(kind(exposure), LinuxInspectionCellKind::pill);
        EXPECT_EQ(exposure.data().toString(), expected.pill);
        // The trailing text carries the risk label, so the role must be empty for 22 and 6379 and
        // filled for 3306.
        EXPECT_EQ(exposure.data(View::trailingTextRole).isValid(), expected.risky) << expected.port.toStdString();
        if (expected.risky) {
            // The color has a light and a dark value, so it is resolved for the table to compare
            // with what the cell returns there.
            EXPECT_EQ(exposure.data(Qt::ForegroundRole).value<QColor>(), TW::critical().resolve(page.tables()[0]));
        }
    }

    page.setTab(LinuxInspectionTab::mounts);
    ASSERT_EQ(page.tables().size(), 1);
    const QModelIndex usage = page.tables()[0]->model()->index(0, 2);
    EXPECT_EQ(kind(usage), LinuxInspectionCellKind::meter);
    // df's own figure for this line: used / (used + available), rounded up.
    EXPECT_NEAR(usage.data(View::fractionRole).toDouble(), 0.81, 1e-9);
    // The text and the meter's fraction must tell the same figure, 0.81 and 81%.
    EXPECT_EQ(usage.data().toString(), QStringLiteral("81%"));
    // The meter column is wide enough for the meter and its percentage.
    EXPECT_GE(page.tables()[0]->columnWidth(2), 120 + 8 + 44);
}

TEST_F(LinuxSystemInspectionViewTest, AFailedFirstReadShowsTheErrorBlock)
{
    // The failure hits the connection, before any command is sent, which is why the executor
    // counts no runs below.
    f.connectionFailures.push_back(std::make_exception_ptr(LinuxManagementError::sshDisconnected(QStringLiteral("reset"))));
    LinuxSystemInspectionView page(f.context(), service);
    ASSERT_TRUE(test::waitUntil([&] { return !page.isLoading(); }));
    EXPECT_EQ(page.content(), LinuxInspectionContent::error);
    EXPECT_EQ(executor->runs, 0);
    ASSERT_TRUE(page.errorMessage());
    EXPECT_FALSE(page.errorMessage()->isEmpty());
    // No result ever arrived, so the first card still shows its dash.
    EXPECT_EQ(page.summaryTexts().at(0), QStringLiteral("—"));
}

TEST_F(LinuxSystemInspectionViewTest, RendersInBothAppearances)
{
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        // Each pass builds a new page with its own first read, so each needs a reply of its own.
        executor->replies.push_back({inspectionOutput(), nullptr});
        LinuxSystemInspectionView page(f.context(), service);
        ASSERT_TRUE(test::waitUntil([&] { return !page.isLoading(); }));
        const QString name = scheme == ColorScheme::light ? QStringLiteral("system-light") : QStringLiteral("system-dark");
        const QImage picture = test::renderLinuxView(&page, name, scheme);
        // The brightness must agree with the scheme both ways: a dark picture fails the light pass
        // and a bright one fails the dark pass.
        EXPECT_EQ(qGray(test::dominantColor(picture)) > 128, scheme == ColorScheme::light) << name.toStdString();
    }
}

} // namespace
} // namespace tw
