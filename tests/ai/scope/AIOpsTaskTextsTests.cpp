// The fixed texts of operations tasks: state titles, and the instructions a
// task's turn adds for the model, per kind, policy and language.

#include "ai/scope/AIOpsTaskLaunch.h"
#include "ai/scope/AIOpsTaskTexts.h"

#include "foundation/AppLanguage.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using K = AIOpsTaskKind;
using P = AIOpsTaskAcceptancePolicy;

class AIOpsTaskTexts : public ::testing::Test {
protected:
    void TearDown() override { setAppLanguage(QStringLiteral("zh-Hans")); }
};

TEST_F(AIOpsTaskTexts, InstructionsPerKindPolicyAndLanguage)
{
    struct Case {
        std::optional<K> kind;
        std::optional<P> policy;
        qsizetype chineseBytes;
        const char* englishStart; // "" for an empty text
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, ""},
        {K::investigation, std::nullopt, 0, ""},
        {K::investigation, P::applicationRecovery, 0, ""},
        {K::investigation, P::technicalStateOnly, 296, "\nThe local user"},
        {std::nullopt, P::technicalStateOnly, 296, "\nThe local user"},
        {K::systemdFailure, std::nullopt, 219, "\nTask: systemd"},
        {K::systemdFailure, P::applicationRecovery, 219, "\nTask: systemd"},
        {K::dockerRestartLoop, std::nullopt, 255, "\nTask: Docker"},
        {K::diskPressure, std::nullopt, 299, "\nTask: disk"},
        {K::diskPressure, P::technicalStateOnly, 296 + 299, "\nThe local user"},
    };
    for (const Case& c : cases) {
        const std::string name = (c.kind ? rawValue(*c.kind).toStdString() : std::string("no kind")) + " / "
                                 + (c.policy ? rawValue(*c.policy).toStdString() : std::string("no policy"));
        setAppLanguage(QStringLiteral("zh-Hans"));
        const QString chinese = aiOpsTaskModelInstruction(c.kind, c.policy);
        EXPECT_EQ(chinese.toUtf8().size(), c.chineseBytes) << name;
        if (c.chineseBytes > 0) {
            EXPECT_TRUE(chinese.startsWith(QLatin1Char('\n'))) << name;
        }
        // The note comes first and ends where the goal instruction begins.
        if (c.policy == P::technicalStateOnly)
            EXPECT_EQ(chinese, aiOpsTechnicalStateAcceptanceNote() + aiOpsTaskGoalInstruction(c.kind)) << name;
        else
            EXPECT_EQ(chinese, aiOpsTaskGoalInstruction(c.kind)) << name;

        setAppLanguage(QStringLiteral("en"));
        const QString english = aiOpsTaskModelInstruction(c.kind, c.policy);
        EXPECT_EQ(english.isEmpty(), c.chineseBytes == 0) << name;
        if (!english.isEmpty()) {
            EXPECT_TRUE(english.startsWith(QString::fromUtf8(c.englishStart))) << name << ": " << english.toStdString();
        }
        EXPECT_FALSE(english.contains(QStringLiteral("任务"))) << name;
    }
    setAppLanguage(QStringLiteral("en"));
    // The figures the acceptance rules hold the model to.
    EXPECT_TRUE(aiOpsTaskGoalInstruction(K::dockerRestartLoop).contains(QStringLiteral("20")));
    EXPECT_TRUE(aiOpsTaskGoalInstruction(K::diskPressure).contains(QStringLiteral("90%")));
}

TEST_F(AIOpsTaskTexts, StateTitles)
{
    using A = AIOpsTaskActionState;
    using S = AIOpsCriterionState;
    const std::pair<A, const char*> actions[] = {
        {A::waitingApproval, "等待批准，尚未执行"}, {A::submitted, "已提交，等待回执"},
        {A::commandSucceeded, "命令返回成功，目标仍待验证"}, {A::failed, "执行失败"},
        {A::unknown, "执行结果未知"}, {A::rejected, "已拒绝，未执行"},
        {A::technicalStateVerified, "技术状态已验证，业务目标单独验收"}, {A::expired, "已过期，未执行"},
    };
    for (const auto& [state, text] : actions)
        EXPECT_EQ(title(state), QString::fromUtf8(text));
    const std::pair<S, const char*> criteria[] = {
        {S::pending, "待验证"}, {S::passed, "已通过"}, {S::failed, "未通过"}, {S::unconfigured, "未配置"}};
    for (const auto& [state, text] : criteria)
        EXPECT_EQ(title(state), QString::fromUtf8(text));
    setAppLanguage(QStringLiteral("en"));
    EXPECT_EQ(title(A::rejected), QStringLiteral("Rejected, not run"));
    EXPECT_EQ(title(S::passed), QStringLiteral("Passed"));
}

TEST_F(AIOpsTaskTexts, LaunchesWithTheSameContentStayDistinct)
{
    const AIOpsTaskLaunch a = AIOpsTaskLaunch::make(K::diskPressure, QStringLiteral("disk"), QStringLiteral("host-1"));
    AIOpsTaskLaunch b = AIOpsTaskLaunch::make(K::diskPressure, QStringLiteral("disk"), QStringLiteral("host-1"));
    EXPECT_NE(a, b);
    b.id = a.id;
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace tw
