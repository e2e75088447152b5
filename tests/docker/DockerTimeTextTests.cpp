/*
 * Checks how Docker's English time wording is read in both directions the program needs it.
 * dockerTimeText turns a whole phrase into Chinese text and hands back anything it does not
 * recognise, while parseDockerDuration turns a bare length into an optional DockerDuration that
 * can be converted to seconds. Both tests walk a table of literal cases without shared state, so a
 * new wording needs only a new row.
 */
#include "docker/DockerTimeText.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Unit = DockerDuration::Unit;

// Every form `docker ps` writes in RunningFor and Status, and what the pages
// show for it (the tests run in Simplified Chinese).
TEST(DockerTimeText, DockersWordingReadsInTheProgramsLanguage)
{
    // One phrase can hold a state, an exit code, a length and a note in brackets. "Exited (137)
    // About a minute ago" keeps 137, reads the length as 1 minute and joins the two parts with a
    // middle dot.
    const struct {
        const char* docker;
        const char* shown;
    } cases[] = {
        {"Less than a second ago", "刚刚"},
        {"1 second ago", "1 秒前"},
        {"47 seconds ago", "47 秒前"},
        {"About a minute ago", "1 分钟前"},
        {"47 minutes ago", "47 分钟前"},
        {"About an hour ago", "1 小时前"},
        {"2 hours ago", "2 小时前"},
        {"5 days ago", "5 天前"},
        {"3 weeks ago", "3 周前"},
        {"4 months ago", "4 个月前"},
        {"2 years ago", "2 年前"},
        {"Up Less than a second", "已运行 不到 1 秒"},
        {"Up 5 minutes", "已运行 5 分钟"},
        {"Up About an hour", "已运行 1 小时"},
        {"Up 5 minutes (Paused)", "已运行 5 分钟 · 已暂停"},
        {"Up 3 days (healthy)", "已运行 3 天 · 健康"},
        {"Up 3 days (unhealthy)", "已运行 3 天 · 不健康"},
        {"Up 10 seconds (health: starting)", "已运行 10 秒 · 健康检查中"},
        {"Exited (0) 3 hours ago", "已退出（0）· 3 小时前"},
        {"Exited (137) About a minute ago", "已退出（137）· 1 分钟前"},
        {"Exited (-1) Less than a second ago", "已退出（-1）· 刚刚"},
        {"Restarting (1) 2 seconds ago", "正在重启（1）· 2 秒前"},
        {"Created", "已创建"},
        {"Dead", "已失效"},
        {"Removal In Progress", "正在删除"},
        {"", ""},
        // What Docker does not write this way stays as it came.
        {"Up", "Up"},
        {"Up forever", "Up forever"},
        {"Up 5 minutes (something new)", "Up 5 minutes (something new)"},
        {"5 fortnights ago", "5 fortnights ago"},
        {"-5 minutes ago", "-5 minutes ago"},
        {"Exited (x) 3 hours ago", "Exited (x) 3 hours ago"},
        {"ago", "ago"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dockerTimeText(QString::fromUtf8(c.docker)), QString::fromUtf8(c.shown)) << c.docker;
}

TEST(DockerTimeText, DurationsKeepDockersUnitAndLength)
{
    // A month counts as 30 days and a year as 365, so 23 months are 690 days and 2 years are 730.
    // The rows without a duration hold a seconds value of 0 that is not compared. Case, spacing
    // and spelling must match exactly, and a ten-digit count is refused.
    const struct {
        const char* text;
        std::optional<DockerDuration> duration;
        std::int64_t seconds;
    } cases[] = {
        {"Less than a second", DockerDuration{Unit::lessThanASecond, 0}, 0},
        {"1 second", DockerDuration{Unit::seconds, 1}, 1},
        {"About a minute", DockerDuration{Unit::minutes, 1}, 60},
        {"1 minute", DockerDuration{Unit::minutes, 1}, 60},
        {"About an hour", DockerDuration{Unit::hours, 1}, 3600},
        {"47 hours", DockerDuration{Unit::hours, 47}, 47 * 3600},
        {"13 days", DockerDuration{Unit::days, 13}, 13 * 86400},
        {"3 weeks", DockerDuration{Unit::weeks, 3}, 21 * 86400},
        {"23 months", DockerDuration{Unit::months, 23}, 690 * 86400},
        {"2 years", DockerDuration{Unit::years, 2}, 730 * 86400},
        {"2 Years", std::nullopt, 0},
        {"2  years", std::nullopt, 0},
        {"2 yearss", std::nullopt, 0},
        {"two years", std::nullopt, 0},
        {"1234567890 years", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<DockerDuration> parsed = parseDockerDuration(QString::fromUtf8(c.text));
        EXPECT_EQ(parsed, c.duration);
        // Without a parsed value there is nothing to convert, so refused rows end here.
        if (parsed) {
            EXPECT_EQ(parsed->seconds(), c.seconds);
        }
    }
}

} // namespace
} // namespace tw
