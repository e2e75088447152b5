// What the services page, the inspector and the journal sheet derive from the
// store, as tables: visible rows, content states, offered actions, texts and
// the journal's numbered lines.

#include "design/TW.h"
#include "linux/views/LinuxServicePresentation.h"

#include "linux/views/LinuxViewTestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Feeds literal tables into the functions behind the services views and compares the plain values
// they return, with no widget or store involved. Most tests share one small unit list as input,
// and their expected rows, counts and badges are worked out from it by hand, so a changed unit
// there changes the expectations of several tests at once. The journal tests build their own text
// instead. Table-driven cases print a label, a unit name or the text under test on failure,
// because one loop covers many cases.
LinuxServiceUnit unit(const char* name, const char* active, const char* sub, const char* file = "enabled",
                     const char* description = "")
{
    return test::makeServiceUnit(name, active, sub, file, description);
}

// Keeps the order of the units, so comparing two results checks the sorting as well as which rows
// were picked.
QStringList names(const QList<LinuxServiceUnit>& units)
{
    QStringList out;
    for (const LinuxServiceUnit& u : units)
        out << u.name;
    return out;
}

const QList<LinuxServiceUnit> fleet{
    unit("sshd.service", "active", "running", "enabled", "OpenBSD Secure Shell server"),
    unit("cron.service", "active", "running", "enabled", "Regular background program processing daemon"),
    unit("backup.service", "failed", "failed", "disabled", "Nightly backup"),
    unit("apt-daily.service", "inactive", "dead", "static", "Daily apt download activities"),
    unit("nginx.service", "activating", "start", "enabled-runtime", "A high performance web server"),
    unit("Zeta.service", "inactive", "dead", "ENABLED", "Upper-case name, ssh in text"),
    unit("odd.service", "reloading", "reload", "masked", "with a space inside"),
};

TEST(ServiceRows, FilterSearchAndSortPickTheRows)
{
    // A default sort key means the name column, ascending, as the expected lists below show.
    const QList<LinuxServiceSortKey> byName{LinuxServiceSortKey{}};
    // The filters do not add up to the whole list. The activating nginx.service and the reloading
    // odd.service are neither running, stopped nor failed, and the failed backup.service does not
    // count as stopped. A search for "SSH" finds Zeta.service through its description and
    // sshd.service through both texts.
    struct Case {
        const char* label;
        LinuxServiceFilter filter;
        QString search;
        QStringList expected;
    } cases[] = {
        {"all, by code points (upper case first)", LinuxServiceFilter::all, {},
         {"Zeta.service", "apt-daily.service", "backup.service", "cron.service", "nginx.service", "odd.service",
          "sshd.service"}},
        {"running", LinuxServiceFilter::running, {}, {"cron.service", "sshd.service"}},
        {"stopped", LinuxServiceFilter::stopped, {}, {"Zeta.service", "apt-daily.service"}},
        {"failed", LinuxServiceFilter::failed, {}, {"backup.service"}},
        {"enabled counts enabled-runtime and capitals, never static", LinuxServiceFilter::enabled, {},
         {"Zeta.service", "cron.service", "nginx.service", "sshd.service"}},
        {"search in name or description, any case", LinuxServiceFilter::all, QStringLiteral("SSH"),
         {"Zeta.service", "sshd.service"}},
        {"search is not trimmed", LinuxServiceFilter::all, QStringLiteral(" space"), {"odd.service"}},
        {"search and filter together", LinuxServiceFilter::stopped, QStringLiteral("ssh"), {"Zeta.service"}},
        {"nothing matches", LinuxServiceFilter::failed, QStringLiteral("nginx"), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(linuxVisibleServices(fleet, c.filter, c.search, byName)), c.expected) << c.label;
}

TEST(ServiceRows, SortsAreStableAndFollowTheKeysInOrder)
{
    // Equal active states keep the store's order; a second key orders within.
    const QList<LinuxServiceUnit> rows =
        linuxVisibleServices(fleet, LinuxServiceFilter::all, {}, {{LinuxServiceSortColumn::activeState, true}});
    // States sort as text: activating, active, failed, inactive, reloading. The two active units
    // come out as sshd, cron because the fleet lists them so; sorting by name as a hidden
    // tie-break would swap them and fail here.
    EXPECT_EQ(names(rows), (QStringList{"nginx.service", "sshd.service", "cron.service", "backup.service",
                                        "apt-daily.service", "Zeta.service", "odd.service"}));
    // Each key has its own direction. The state runs downwards from reloading to activating, while
    // names within one state run upwards, so the active pair is now cron, sshd.
    const QList<LinuxServiceUnit> twoKeys = linuxVisibleServices(
        fleet, LinuxServiceFilter::all, {},
        {{LinuxServiceSortColumn::activeState, false}, {LinuxServiceSortColumn::name, true}});
    EXPECT_EQ(names(twoKeys), (QStringList{"odd.service", "Zeta.service", "apt-daily.service", "backup.service",
                                           "cron.service", "sshd.service", "nginx.service"}));
}

TEST(ServiceRows, NamesCompareByCodePointsNotUtf16Units)
{
    // U+FF21 is below U+1F600 as code points, above it as UTF-16 units.
    const QString fullwidth = QString(QChar(0xFF21));
    // In UTF-16 this character is the surrogate pair D83D DE00. Comparing unit by unit would set
    // D83D against FF21 and put the emoji first, which is the wrong order for code points.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    EXPECT_LT(compareByCodePoints(fullwidth, emoji), 0);
    EXPECT_GT(compareByCodePoints(emoji, fullwidth), 0);
    // "B" is 0x42 and "a" is 0x61, so no case folding or locale collation takes part. On the next
    // line a string that is a prefix of another sorts before it.
    EXPECT_LT(compareByCodePoints(QStringLiteral("B"), QStringLiteral("a")), 0);
    EXPECT_LT(compareByCodePoints(QStringLiteral("ab"), QStringLiteral("abc")), 0);
    EXPECT_EQ(compareByCodePoints(emoji, emoji), 0);

    // qPrintable goes through the local 8-bit encoding, so these names survive only under a locale
    // that can hold them, such as a UTF-8 one. The emoji unit is put first so that the sort has to
    // move it.
    const QList<LinuxServiceUnit> units{unit(qPrintable(emoji + ".service"), "active", "running"),
                                        unit(qPrintable(fullwidth + ".service"), "active", "running")};
    EXPECT_EQ(linuxVisibleServices(units, LinuxServiceFilter::all, {}, {LinuxServiceSortKey{}}).first().name,
              fullwidth + ".service");
}

TEST(ServiceHeader, FiguresAndBadgeFollowTheSummary)
{
    // A default summary stands for a list that was never read. Its figures are dashes rather than
    // zeros, since zero would claim a known count.
    ServiceListSummary placeholder;
    const QList<ServiceHeaderMetric> dashes = serviceHeaderMetrics(placeholder);
    // Asserted rather than expected, because the indexing below would run past the end of a
    // shorter list.
    ASSERT_EQ(dashes.size(), 4);
    for (const ServiceHeaderMetric& metric : dashes)
        EXPECT_EQ(metric.value, QStringLiteral("—"));
    // The running figure is grey while its value is unknown and turns to the positive colour once
    // there is a count, as checked further down.
    EXPECT_EQ(dashes[1].tint.light(), TW::systemSecondary().light());

    // The two flags are refreshing and error, in that order. With both off and a list present, the
    // counts come straight from the fleet.
    const ServiceListSummary counted =
        ServiceListSummary::make(LinuxCapabilityStatus::available(), fleet, false, false);
    const QList<ServiceHeaderMetric> figures = serviceHeaderMetrics(counted);
    EXPECT_EQ(figures[0].title, QStringLiteral("总计"));
    EXPECT_EQ(figures[0].value, QStringLiteral("7"));
    // Only sshd and cron have the active state; activating and reloading units are left out of
    // this figure.
    EXPECT_EQ(figures[1].value, QStringLiteral("2"));
    EXPECT_EQ(figures[1].tint.light(), TW::positive().light());
    EXPECT_EQ(figures[2].value, QStringLiteral("1"));
    EXPECT_EQ(figures[2].tint.light(), TW::critical().light());
    // Four units count as enabled: sshd, cron, nginx with enabled-runtime, and Zeta with ENABLED.
    // The static and masked units do not.
    EXPECT_EQ(figures[3].value, QStringLiteral("4"));

    using Phase = ServiceListSummary::Phase;
    // Each phase has its own text, and the spinner belongs to loading alone.
    struct Case {
        Phase phase;
        const char* text;
        bool spinner;
    } cases[] = {{Phase::notChecked, "尚未检测", false}, {Phase::loading, "正在读取", true},
                 {Phase::ready, "可管理", false},       {Phase::failed, "读取失败", false},
                 {Phase::unsupported, "不支持", false}, {Phase::permissionDenied, "权限不足", false}};
    for (const Case& c : cases) {
        const ServiceCapabilityBadge badge = serviceCapabilityBadge(c.phase);
        EXPECT_EQ(badge.text, QString::fromUtf8(c.text));
        EXPECT_EQ(badge.spinner, c.spinner) << c.text;
    }
    EXPECT_EQ(serviceCapabilityBadge(Phase::permissionDenied).color.light(), TW::warning().light());
}

// Several conditions can hold at once, so the order of the rules matters. Loading without rows
// beats a denied status, a denied status covers even seven visible rows, and an unreachable server
// beats a plain error. Once rows are held and permission is not denied, a refresh in progress or a
// lost connection leaves them on screen.
TEST(ServiceContent, TheFirstMatchingRuleDecidesWhatCoversTheTable)
{
    using Kind = ServiceContentState::Kind;
    using Style = LinuxWorkspaceStateStyle;
    const QList<LinuxServiceUnit> none;
    // Gives names to the two adjacent flags of make, which are easy to swap at the call. A missing
    // list means never read, while an empty list means a read that returned nothing; the last two
    // cases get different titles from that.
    const auto summary = [](LinuxCapabilityStatus status, std::optional<QList<LinuxServiceUnit>> list, bool refreshing,
                            bool error) { return ServiceListSummary::make(status, list, refreshing, error); };
    const LinuxCapabilityStatus unknown = LinuxCapabilityStatus::unknown();
    const LinuxCapabilityStatus available = LinuxCapabilityStatus::available();
    const LinuxCapabilityStatus denied = LinuxCapabilityStatus::permissionDenied(QStringLiteral("Access denied"));
    const LinuxCapabilityStatus missing = LinuxCapabilityStatus::unavailable(QStringLiteral("当前服务器未运行 systemd。"));
    const QString error = QStringLiteral("读取服务摘要失败。");
    struct Case {
        const char* label;
        QList<LinuxServiceUnit> list;
        // The number of rows left after filter and search, passed apart from the list. A full list
        // with 0 visible gives noResults, whereas an empty list with 0 gives a block.
        qsizetype visible;
        ServiceListSummary summary;
        LinuxCapabilityStatus status;
        std::optional<QString> error;
        // Three-valued: an empty value means nothing is known about the connection, and only an
        // explicit false can lead to the disconnected block.
        std::optional<bool> reachable;
        Kind kind;
        Style style;
        const char* title;
        std::optional<QString> action;
    } cases[] = {
        {"loading wins over a permission verdict with no rows", none, 0, summary(denied, std::nullopt, true, false),
         denied, std::nullopt, std::nullopt, Kind::block, Style::loading, "正在读取服务", std::nullopt},
        {"permission over kept rows", fleet, 7, summary(denied, fleet, false, true), denied, error, std::nullopt,
         Kind::block, Style::permissionDenied, "没有 systemd 读取权限", QStringLiteral("重新检测")},
        {"no systemd", none, 0, summary(missing, none, false, false), missing, std::nullopt, std::nullopt, Kind::block,
         Style::unsupported, "systemd 不可用", std::nullopt},
        {"unreachable without rows", none, 0, summary(unknown, std::nullopt, false, true), unknown, error, false,
         Kind::block, Style::disconnected, "Linux 服务器已断开", QStringLiteral("重新连接")},
        {"error without rows", none, 0, summary(unknown, std::nullopt, false, true), unknown, error, std::nullopt,
         Kind::block, Style::failure, "无法读取服务", QStringLiteral("重试")},
        {"rows shown", fleet, 3, summary(available, fleet, true, false), available, std::nullopt, false, Kind::rows,
         Style::empty, "", std::nullopt},
        {"filter hides every row", fleet, 0, summary(available, fleet, false, false), available, std::nullopt,
         std::nullopt, Kind::noResults, Style::empty, "", std::nullopt},
        {"read returned nothing", none, 0, summary(available, none, false, false), available, std::nullopt,
         std::nullopt, Kind::block, Style::empty, "没有服务数据", QStringLiteral("刷新")},
        {"never read", none, 0, summary(unknown, std::nullopt, false, false), unknown, std::nullopt, std::nullopt,
         Kind::block, Style::empty, "尚未读取服务", QStringLiteral("读取服务")},
    };
    for (const Case& c : cases) {
        const ServiceContentState state = serviceContentState(c.list, c.visible, c.summary, c.status, c.error, c.reachable);
        EXPECT_EQ(state.kind, c.kind) << c.label;
        // For the rows and noResults kinds the style and title in the table are fillers, so they
        // are not compared.
        if (c.kind != Kind::block)
            continue;
        EXPECT_EQ(state.style, c.style) << c.label;
        EXPECT_EQ(state.title, QString::fromUtf8(c.title)) << c.label;
        EXPECT_EQ(state.actionTitle, c.action) << c.label;
    }
    // The unreachable block names the error, or asks to check the connection.
    EXPECT_EQ(serviceContentState(none, 0, summary(unknown, std::nullopt, false, false), unknown, std::nullopt, false)
                  .detail,
              QStringLiteral("请检查 SSH 连接后重试。"));
    // The detail comes from the permission status, not from the read error that is passed along
    // with it.
    EXPECT_EQ(serviceContentState(none, 0, summary(denied, none, false, true), denied, error, std::nullopt).detail,
              QStringLiteral("Access denied"));
}

TEST(ServiceActions, MenuAndInspectorOfferWhatTheStateAllows)
{
    // Read the expected flags by position. The first is off for active units, the second is on
    // only for them, and the third is off only for inactive ones. The fourth needs just an idle
    // unit. The fifth needs an idle unit whose file state is not enabled or enabled-runtime. The
    // sixth follows that file state alone, so it stays true for the busy unit.
    struct Case {
        LinuxServiceUnit unit;
        bool busy;
        ServiceActionAvailability expected;
    } cases[] = {
        {unit("a", "active", "running", "enabled"), false, {false, true, true, true, false, true}},
        {unit("one-shot", "active", "exited", "static"), false, {false, true, true, true, true, false}},
        {unit("b", "inactive", "dead", "disabled"), false, {true, false, false, true, true, false}},
        {unit("c", "failed", "failed", "masked"), false, {true, false, true, true, true, false}},
        {unit("d", "activating", "start", "enabled-runtime"), false, {true, false, true, true, false, true}},
        {unit("e", "reloading", "reload", "unknown"), false, {true, false, true, true, true, false}},
        {unit("busy", "active", "running", "enabled"), true, {false, false, false, false, false, true}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serviceActionAvailability(c.unit, c.busy), c.expected) << c.unit.name.toStdString();
}

TEST(ServiceTexts, ConfirmationTitleAndErrorText)
{
    EXPECT_EQ(serviceConfirmationTitle(LinuxServiceAction::restart, QStringLiteral("nginx.service")),
              QStringLiteral("重启 nginx.service？"));
    EXPECT_EQ(serviceConfirmationTitle(LinuxServiceAction::stop, QStringLiteral("nginx.service")),
              QStringLiteral("停止 nginx.service？"));
    EXPECT_EQ(serviceActionErrorText(LinuxManagementError::sshDisconnected({})), QStringLiteral("SSH 连接不可用。"));
    // A detail goes on a second line below the fixed sentence. The disconnected error above has an
    // empty detail, so its text ends without a line break.
    EXPECT_EQ(serviceActionErrorText(LinuxManagementError::permissionDenied(QStringLiteral("Access denied"))),
              QStringLiteral("当前 SSH 用户没有执行此操作的权限。\nAccess denied"));
    EXPECT_EQ(serviceDisplayName(QStringLiteral("nginx.service")), QStringLiteral("nginx"));
    EXPECT_EQ(serviceDisplayName(QStringLiteral("nginx.socket")), QStringLiteral("nginx.socket"));
    // The suffix is removed only when a name remains in front of it, and other unit types keep
    // theirs.
    EXPECT_EQ(serviceDisplayName(QStringLiteral(".service")), QStringLiteral(".service"));
}

TEST(ServiceJournal, LinesKeepTheirJournalNumbersUnderAFilter)
{
    QStringList lines;
    for (int i = 1; i <= 20; ++i)
        lines << QStringLiteral("line %1").arg(i);
    // Index 2 is the third line and index 16 the seventeenth, which gives the numbers 3 and 17
    // expected after filtering.
    lines[2] = QStringLiteral("Started nginx");
    lines[16] = QStringLiteral("nginx: STOPPED");
    // Joined with CR LF, so the carriage return has to be dropped from each line when the text is
    // split at the line feeds.
    const LinuxServiceJournal journal{QStringLiteral("nginx.service"), lines.join(QStringLiteral("\r\n")), Date()};

    const QList<ServiceJournalLine> hits = serviceJournalVisibleLines(journal, QStringLiteral("NGINX"));
    ASSERT_EQ(hits.size(), 2);
    // The index is zero-based and refers to the whole journal. Numbering the hits themselves would
    // give 1 and 2 instead.
    EXPECT_EQ(hits[0].index + 1, 3);
    EXPECT_EQ(hits[1].index + 1, 17);
    EXPECT_FALSE(hits[0].text.endsWith(QLatin1Char('\r')));
    // Copied text holds the lines only, without their numbers, joined by a bare line feed whatever
    // the source used.
    EXPECT_EQ(serviceJournalCopyText(hits), QStringLiteral("Started nginx\nnginx: STOPPED"));

    EXPECT_EQ(serviceJournalVisibleLines(journal, {}).size(), 20);
    // The search text is not trimmed: every line here contains one blank, so all 20 match, while
    // two blanks in a row occur in none.
    EXPECT_EQ(serviceJournalVisibleLines(journal, QStringLiteral(" ")).size(), 20);
    EXPECT_EQ(serviceJournalVisibleLines(journal, QStringLiteral("  ")).size(), 0);
    EXPECT_TRUE(serviceJournalVisibleLines(std::nullopt, {}).isEmpty());

    // Only a line feed separates lines. Empty content is one empty line rather than none, a final
    // line feed adds an empty last line, and a carriage return in the middle of a line stays in
    // its text.
    struct Case {
        const char* content;
        QList<ServiceJournalLine> expected;
    } cases[] = {
        {"", {{0, QString()}}},
        {"a\n", {{0, QStringLiteral("a")}, {1, QString()}}},
        {"a\rb\r\nc", {{0, QStringLiteral("a\rb")}, {1, QStringLiteral("c")}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serviceJournalVisibleLines(LinuxServiceJournal{{}, QString::fromUtf8(c.content), Date()}, {}),
                  c.expected)
            << c.content;
}

TEST(ServiceJournal, ContentRules)
{
    using Kind = ServiceJournalContent::Kind;
    // The detail looks like ordinary journalctl output on purpose: the failure text checked below
    // must not contain it.
    const auto denied = LinuxManagementError::permissionDenied(QStringLiteral("-- No entries --"));
    // Loading shows only while no journal is held. With one held, as on the next line, its lines
    // stay visible during the new read.
    EXPECT_EQ(serviceJournalContent(true, false, std::nullopt, 0, {}).kind, Kind::loading);
    EXPECT_EQ(serviceJournalContent(true, true, std::nullopt, 4, {}).kind, Kind::lines);
    // An error wins even though a journal with 4 visible lines is held, so old lines are not shown
    // as if they were current.
    const ServiceJournalContent refused = serviceJournalContent(false, true, denied, 4, {});
    EXPECT_EQ(refused.kind, Kind::failure);
    EXPECT_EQ(refused.title, QStringLiteral("无法读取服务日志"));
    EXPECT_EQ(refused.detail, QStringLiteral("当前 SSH 用户没有执行此操作的权限。"));
    EXPECT_TRUE(refused.permissionHint);
    EXPECT_FALSE(
        serviceJournalContent(false, false, LinuxManagementError::sshDisconnected({}), 0, {}).permissionHint);
    // With no error and no visible lines, the other arguments decide: no journal and no search
    // reads as no recent entries, while a held journal and a search reads as no match.
    const ServiceJournalContent nothing = serviceJournalContent(false, false, std::nullopt, 0, {});
    EXPECT_EQ(nothing.title, QStringLiteral("最近没有日志"));
    EXPECT_EQ(nothing.detail, QStringLiteral("journalctl 没有返回该服务最近 200 行记录。"));
    const ServiceJournalContent noMatch = serviceJournalContent(false, true, std::nullopt, 0, QStringLiteral("x"));
    EXPECT_EQ(noMatch.title, QStringLiteral("没有匹配日志"));
    EXPECT_EQ(noMatch.detail, QStringLiteral("尝试更换搜索关键词。"));
}

} // namespace
} // namespace tw
