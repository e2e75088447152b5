/*
 * Compares the built instructions with strings assembled from the same text constants, so a
 * missing, extra or misplaced section fails the test. InstructionWorld holds the launch, session
 * and time that go into a build, and head() supplies the opening part that the expected texts
 * share. The remaining tests cover the excerpt's cut and redaction, the message list sent along
 * with the prompt, and the byte sizes of the task goal texts.
 */
#include "ai/conversations/turn/AIOpsTurnInstructions.h"

#include "ai/actions/AIOperationPermission.h"
#include "ai/scope/AIOpsTaskTexts.h"

#include "ai/conversations/turn/TurnStepsSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

namespace T = aiTurnInstructionText;

// The text constants are UTF-8 bytes; decoding them explicitly keeps the Chinese text intact when
// it is joined to a QString.
QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// now is fixed once per world, so the built text and the expected task summary are computed for
// the same moment.
struct InstructionWorld {
    AIOpsTurnLaunch launch;
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(QUuid::createUuid());
    Date now = Date::now();

    InstructionWorld()
    {
        // The starting profile has a valid tool verification; cases that need a failed or outdated
        // one replace the whole profile.
        launch.profile = test::verified(test::turnProfile());
        launch.sessionID = session.id;
        launch.prompt = QStringLiteral("nginx 为什么起不来？");
        // Set even when no device is selected. The cases without a device expect no trace of it,
        // so the connection section depends on entries and not on this text.
        launch.connectionInfo = QStringLiteral("web-1 ssh deploy@10.0.0.5:22");
    }

    void selectDevice()
    {
        launch.entries = {test::catalogEntry(AIAssetKind::linuxHost, QStringLiteral("web-1"), QString(64, QLatin1Char('a')))};
    }

    // readsEnabled is passed in by hand, standing for the result of the tool check, so a case can
    // combine it freely with the state of the profile.
    QString build(bool readsEnabled) const
    {
        return buildTurnInstructions(launch, launch.profile, readsEnabled, &session, AIDataRedactor(), now);
    }

    // Reads the profile at the time of the call, so it has to be called after a case has changed
    // the launch.
    QString head() const
    {
        return text(T::persona) + AIReplyModelBinding::make(launch.profile, false).identityInstructions();
    }
};

TEST(AIOpsTurnInstructions, freshQuestionWithoutDevicesToAVerifiedModel)
{
    InstructionWorld world;
    // Two tasks in the session, but only the summary of the last one is expected; text from the
    // older task would break the equality.
    world.session.tasks = std::vector<AIOpsTask>{
        AIOpsTask::make(QUuid::createUuid(), world.session.id, QUuid::createUuid(), QStringLiteral("旧任务"),
                        AIOpsTaskKind::investigation, {}, AIOpsTaskAcceptancePolicy::applicationRecovery, world.now),
        AIOpsTask::make(QUuid::createUuid(), world.session.id, QUuid::createUuid(), QStringLiteral("最新任务"),
                        AIOpsTaskKind::investigation, {}, AIOpsTaskAcceptancePolicy::applicationRecovery, world.now),
    };
    // The tasks in the session are investigations, so the closing disk pressure text can only come
    // from the kind set on the launch.
    world.launch.taskKind = AIOpsTaskKind::diskPressure;
    EXPECT_EQ(world.build(false), world.head() + text(T::noDeviceWithTools) + QLatin1Char('\n')
                                      + world.session.tasks->back().factSummary(world.now)
                                      + aiOpsTaskModelInstruction(AIOpsTaskKind::diskPressure, std::nullopt));
}

TEST(AIOpsTurnInstructions, sectionsFollowTheTurnsSituation)
{
    // Verified for its own fingerprint, but with the answer that tools are unsupported.
    const AIModelConfiguration failed = test::verified(test::turnProfile(), AIModelToolCapability::unsupported);
    // The model is changed after verification, so the stored fingerprint no longer matches the
    // profile although the capability still says supported.
    const AIModelConfiguration stale = [] {
        AIModelConfiguration p = test::verified(test::turnProfile());
        p.model = QStringLiteral("changed-model");
        return p;
    }();
    AIOpsActionFollowup followup;
    followup.prompt = QStringLiteral("回执");
    const QString connection = QStringLiteral("web-1 ssh deploy@10.0.0.5:22");
    const QString assist = text(T::permission) + title(AIOperationPermission::assist) + QStringLiteral("。")
                           + summary(AIOperationPermission::assist);
    struct Case {
        const char* name;
        // The lambdas refer to the locals above by reference, which is sound because the table is
        // used only inside this test.
        std::function<void(InstructionWorld&)> arrange;
        bool readsEnabled;
        QString expectedTail; // everything after the persona and identity
    };
    const Case cases[] = {
        {"check failed, no device", [&](InstructionWorld& w) { w.launch.profile = failed; }, false,
         text(T::noDeviceWithoutTools)},
        {"changed profile counts as unverified", [&](InstructionWorld& w) { w.launch.profile = stale; }, false,
         text(T::noDeviceWithoutTools)},
        {"check failed, device selected",
         [&](InstructionWorld& w) {
             w.launch.profile = failed;
             w.selectDevice();
         },
         false, text(T::toolsFailed) + text(T::devices) + connection},
        {"automatic reads off", [&](InstructionWorld& w) { w.selectDevice(); }, false,
         text(T::readsOff) + text(T::devices) + connection},
        {"reads enabled under assist",
         [&](InstructionWorld& w) {
             // The permission sentence appears in the expected text only where reads are enabled,
             // between the reads section and the device list.
             w.selectDevice();
             w.launch.permission = AIOperationPermission::assist;
         },
         true, text(T::reads) + assist + text(T::devices) + connection},
        {"follow-up whose grant was revoked",
         [&](InstructionWorld& w) {
             w.selectDevice();
             // Same device and same disabled reads as the case with automatic reads off; the
             // follow-up alone swaps the readsOff text for receiptsOnly and adds the receipts
             // section at the end.
             w.launch.followup = followup;
         },
         false, text(T::receiptsOnly) + text(T::devices) + connection + text(T::receipts)},
        {"read-only re-check",
         [&](InstructionWorld& w) {
             w.selectDevice();
             // No permission is set in this case, and the expected text names ask.
             w.launch.isReadOnlyRecheck = true;
         },
         true, text(T::reads) + text(T::permission) + title(AIOperationPermission::ask) + QStringLiteral("。")
                   + summary(AIOperationPermission::ask) + text(T::devices) + connection + text(T::recheck)},
        {"empty excerpt adds no header", [&](InstructionWorld& w) { w.launch.excerpt = QString(); }, false,
         text(T::noDeviceWithTools)},
    };
    for (const Case& c : cases) {
        InstructionWorld world;
        c.arrange(world);
        EXPECT_EQ(world.build(c.readsEnabled), world.head() + c.expectedTail) << c.name;
    }
}

TEST(AIOpsTurnInstructions, excerptIsCutThenRedacted)
{
    InstructionWorld world;
    // A token pair that the cut at 4000 characters splits.
    const QString excerpt = QString(3990, QLatin1Char('.')) + QStringLiteral("token=abcdef") + QString(998, QLatin1Char('z'));
    // The excerpt has 3990 + 12 + 998 = 5000 characters. Cutting at 4000 leaves the dots and
    // "token=abcd", which is then redacted. In the reverse order the cut would fall inside the
    // marker and leave "token=[RED", so the expected ending would not match.
    world.launch.excerpt = excerpt;
    const QString built = world.build(false);
    const QString tail = text(T::excerpt) + QString(3990, QLatin1Char('.')) + QStringLiteral("token=[REDACTED]");
    EXPECT_TRUE(built.endsWith(tail)) << built.right(40).toStdString();
    // "abcd" is the part of the value that survives the cut, so it would appear if the shortened
    // pair escaped redaction.
    EXPECT_FALSE(built.contains(QStringLiteral("abcd")));
    // The first z lies beyond character 4000; finding one means the cut came too late.
    EXPECT_FALSE(built.contains(QLatin1Char('z')));
}

TEST(AIOpsTurnInstructions, messagesEndWithTheRedactedPrompt)
{
    AIOpsTurnLaunch launch;
    AIWireMessage earlier;
    earlier.role = AIWireMessage::Role::assistant;
    earlier.text = QStringLiteral("之前的回答");
    // History goes first and the new prompt last; the earlier message contains nothing to redact
    // and must come through equal in full.
    launch.history = {earlier};
    launch.prompt = QStringLiteral("登录用 password=hunter2");
    const std::vector<AIWireMessage> messages = buildTurnMessages(launch, AIDataRedactor());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], earlier);
    EXPECT_EQ(messages[1].role, AIWireMessage::Role::user);
    EXPECT_EQ(messages[1].text, QStringLiteral("登录用 password=[REDACTED]"));
    EXPECT_TRUE(messages[1].calls.empty());
    EXPECT_FALSE(messages[1].callID);
}

TEST(AIOpsTurnInstructions, taskGoalInstructions)
{
    using K = AIOpsTaskKind;
    using P = AIOpsTaskAcceptancePolicy;
    // bytes counts UTF-8 bytes, not QString characters, so a Chinese character usually counts as
    // three. Any edit that changes a text's length needs a new number here.
    struct Case {
        K kind;
        std::optional<P> policy;
        qsizetype bytes;
    };
    const Case cases[] = {
        {K::investigation, std::nullopt, 0},
        {K::investigation, P::applicationRecovery, 0},
        {K::investigation, P::technicalStateOnly, 296},
        {K::systemdFailure, std::nullopt, 219},
        {K::dockerRestartLoop, P::applicationRecovery, 255},
        {K::diskPressure, P::technicalStateOnly, 296 + 299},
    };
    // The sizes add up: technicalStateOnly brings 296 bytes and diskPressure 299, so together they
    // give 595. applicationRecovery adds nothing, as its row with investigation shows.
    for (const Case& c : cases) {
        const QString instruction = aiOpsTaskModelInstruction(c.kind, c.policy);
        EXPECT_EQ(instruction.toUtf8().size(), c.bytes) << rawValue(c.kind).toStdString();
        if (c.bytes > 0) {
            // The leading newline lets the text be appended straight after a task summary, as the
            // first test does; an empty instruction has none.
            EXPECT_TRUE(instruction.startsWith(QLatin1Char('\n')));
        }
    }
    // Fixes the order when both parts are present: the policy text comes first and the text for
    // the kind closes the instruction.
    EXPECT_TRUE(aiOpsTaskModelInstruction(K::diskPressure, P::technicalStateOnly)
                    .endsWith(aiOpsTaskModelInstruction(K::diskPressure, std::nullopt)));
}

} // namespace
} // namespace tw
