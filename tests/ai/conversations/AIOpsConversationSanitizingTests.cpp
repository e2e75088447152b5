/*
 * Checks how a conversation is made ready for storage: texts are capped and redacted, bindings
 * without a message dropped, evidence bounded and old finished tasks handed to an archiver. Most
 * tests change a sample conversation, pass it through sanitized() and compare the copy that comes
 * back with the input. Tasks leave through a callback, which Archived records in memory, so no
 * files are needed. A task list with too many open tasks, or an archiver that throws, makes the
 * whole call fail.
 */
#include "ai/conversations/AIOpsConversationSanitizing.h"

#include "ai/conversations/ConversationTestSupport.h"
#include "foundation/UnicodeText.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::conversationTask;
using test::conversationUuid;
using test::repeatedText;
using test::sampleConversation;
using test::scopeFailureOf;

// Given to the redactor as a known value by sanitized(); the tests put it into texts and expect
// [REDACTED] in its place.
const QString kSecret = QStringLiteral("hunter2-secret-value");

// Takes the place of the archive and keeps the tasks in the order they were handed over.
struct Archived {
    std::vector<AIOpsTask> tasks;
    // The callback holds a pointer to this object, so the object must outlive it and stay where it
    // is.
    AIOpsTaskArchiver archiver()
    {
        return [this](const AIOpsTask& task, const QUuid& session) {
            EXPECT_EQ(task.sessionID, session);
            tasks.push_back(task);
        };
    }
};

// Without an Archived the tasks go to a local one that is discarded on return; the check of each
// task's session still runs.
AIOpsConversationSession sanitized(const AIOpsConversationSession& session, Archived* archived = nullptr)
{
    Archived local;
    return sanitizeAIOpsConversation(session, AIDataRedactor({kSecret}), (archived ? archived : &local)->archiver());
}

TEST(AIOpsConversationSanitizingTest, TextsAreCappedThenRedacted)
{
    AIOpsConversationSession session = sampleConversation(1);
    // Far longer than the caps on title and excerpt, with the secret at its very end, so the
    // message test shows both that the text is kept whole and that redaction reaches its end.
    const QString longText = repeatedText(QStringLiteral("字"), 10000);
    session.title = repeatedText(QStringLiteral("t"), 300);
    session.selectedExcerpt = repeatedText(QStringLiteral("e"), 4001);
    session.draft = QStringLiteral("draft ") + kSecret;
    session.messages.front().text = longText + kSecret;
    session.messages.back().reasoning = QStringLiteral("model thoughts");

    const auto out = sanitized(session);
    EXPECT_EQ(out.title, repeatedText(QStringLiteral("t"), 256));
    EXPECT_EQ(out.selectedExcerpt, repeatedText(QStringLiteral("e"), 4000));
    EXPECT_EQ(out.draft, QStringLiteral("draft [REDACTED]"));
    EXPECT_EQ(out.messages.front().text, longText + QStringLiteral("[REDACTED]")) << "message texts are not capped";
    EXPECT_EQ(out.messages.back().reasoning, QString());
    EXPECT_EQ(out.messages.back().text, session.messages.back().text);
    // Sanitizing does not count as an edit: the time of the last change and the message metadata
    // come through as they were.
    EXPECT_EQ(out.updatedAt, session.updatedAt);
    EXPECT_EQ(out.messageMetadata, session.messageMetadata);

    session.title = QStringLiteral("key ") + kSecret;
    EXPECT_EQ(sanitized(session).title, QStringLiteral("key [REDACTED]"));
}

TEST(AIOpsConversationSanitizingTest, TitleOfAPromptLeavesNoHeadOfASecretAtTheCut)
{
    const AIDataRedactor redactor({kSecret});
    // These 31 characters leave room for 9 in a title of 40. Cutting before redacting would keep
    // "sk-ABCDEF" of the first prompt and "hunter2-s" of the second, pieces that no longer match
    // as a whole.
    const QString padding = repeatedText(QStringLiteral("a"), 30) + u' ';
    struct Case {
        QString prompt;
        // A short piece from the front of the secret, so that even a small remainder in the title
        // is found.
        QString leak;
    };
    const std::vector<Case> cases{
        // A provider key whose head alone is too short for the key rule.
        {padding + QStringLiteral("sk-ABCDEFGHIJKLMNOPQRSTUV"), QStringLiteral("ABC")},
        // A known secret cut in the middle.
        {padding + kSecret, QStringLiteral("hunter")},
        // A password value after its name.
        {padding + QStringLiteral("password=Zq9longpassword"), QStringLiteral("Zq9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt.toStdString());
        const QString naive = redactor.redact(firstGraphemes(c.prompt, 40));
        const QString title = aiOpsPromptTitle(c.prompt, redactor);
        EXPECT_LE(graphemeCount(title), 40);
        EXPECT_TRUE(title.startsWith(padding));
        EXPECT_FALSE(title.contains(c.leak));
        if (!naive.contains(c.leak))
            ADD_FAILURE() << "the case does not show the leak of cutting first";
    }
    // A prompt within the limit and without a secret becomes the title unchanged.
    EXPECT_EQ(aiOpsPromptTitle(QStringLiteral("检查 web-1 的磁盘"), redactor), QStringLiteral("检查 web-1 的磁盘"));
}

TEST(AIOpsConversationSanitizingTest, LiveSampleIsCutAtItsLimit)
{
    // The flag is kept once set: a sample of exactly 4000 that was cut earlier stays marked, one
    // not cut before stays unmarked, and 4001 sets the mark.
    for (const auto& [length, wasTruncated, expectTruncated] :
         std::vector<std::tuple<int, bool, bool>>{{4000, false, false}, {4000, true, true}, {4001, false, true}}) {
        SCOPED_TRACE(length);
        AIOpsConversationSession session = sampleConversation(2);
        session.legacyLiveSample = AIDockerLiveSample{};
        // The emoji with its skin tone is one grapheme but four UTF-16 units, so 4000 of them fill
        // 16000 units. A limit counted in units would keep only a quarter of the text.
        session.legacyLiveSample->text = repeatedText(QStringLiteral("👍🏽"), length);
        session.legacyLiveSample->truncated = wasTruncated;
        const auto out = sanitized(session);
        EXPECT_EQ(graphemeCount(out.legacyLiveSample->text), 4000);
        EXPECT_EQ(out.legacyLiveSample->truncated, expectTruncated);
    }
}

TEST(AIOpsConversationSanitizingTest, BindingsOfVanishedMessagesAreDropped)
{
    AIOpsConversationSession session = sampleConversation(3);
    // A copy of a valid binding, so the entry added under "gone" is wrong only in naming a message
    // that does not exist.
    const auto binding = session.replyModels->begin()->second;
    session.replyModels->emplace(QStringLiteral("gone"), binding);
    auto out = sanitized(session);
    ASSERT_TRUE(out.replyModels.has_value());
    EXPECT_EQ(out.replyModels->size(), 1u);
    EXPECT_TRUE(out.replyModels->contains(QStringLiteral("a3")));

    // With no messages left the last binding goes too. The map must remain present but empty, as
    // an absent one would be encoded differently.
    session.messages.clear();
    out = sanitized(session);
    ASSERT_TRUE(out.replyModels.has_value()) << "an emptied map stays a map";
    EXPECT_TRUE(out.replyModels->empty());
    EXPECT_TRUE(json::encodeBytes(out).contains("\"replyModels\":{}"));
}

TEST(AIOpsConversationSanitizingTest, EvidenceIsRedactedAndBounded)
{
    AIOpsConversationSession session = sampleConversation(4);
    // The secret sits behind 100000 characters, well past the 32768 bytes that the encoded result
    // may take, so this entry has to be cut.
    session.evidence.front().result = test::textRead(repeatedText(QStringLiteral("x"), 100000) + kSecret);
    session.evidence.push_back(session.evidence.front());
    // The second entry is small: it loses the secret but stays unmarked, since redaction alone
    // does not count as truncation.
    session.evidence.back().result = test::textRead(QStringLiteral("token: ") + kSecret);
    const auto out = sanitized(session);
    const auto& big = out.evidence.front();
    EXPECT_TRUE(big.result.truncated);
    EXPECT_LE(big.result.encodedJSON().size(), 32768);
    EXPECT_EQ(big.tool, session.evidence.front().tool);
    EXPECT_EQ(big.assistantMessageID, session.evidence.front().assistantMessageID);
    EXPECT_FALSE(out.evidence.back().result.encodedJSON().contains(kSecret.toUtf8()));
    EXPECT_FALSE(out.evidence.back().result.truncated);
}

TEST(AIOpsConversationSanitizingTest, OldFinishedTasksMoveToTheArchive)
{
    AIOpsConversationSession session = sampleConversation(5);
    // Task 0 is open, tasks 1 to 17 cycle through the four finished states and task 18, with an
    // unknown outcome, counts as open. That is 17 finished tasks, one above the 16 kept, so only
    // task 1 moves and 18 of 19 remain.
    std::vector<AIOpsTask> tasks{conversationTask(0, session.id, AIOpsTaskStatus::executing)};
    const std::array finished{AIOpsTaskStatus::verified, AIOpsTaskStatus::partial, AIOpsTaskStatus::failed,
                              AIOpsTaskStatus::stopped};
    for (int n = 1; n <= 17; ++n)
        tasks.push_back(conversationTask(n, session.id, finished[size_t(n) % finished.size()]));
    tasks.push_back(conversationTask(18, session.id, AIOpsTaskStatus::outcomeUnknown));
    tasks[3].goal = QStringLiteral("goal with ") + kSecret;
    session.tasks = tasks;

    Archived archived;
    const auto out = sanitized(session, &archived);
    ASSERT_EQ(archived.tasks.size(), 1u);
    EXPECT_EQ(archived.tasks.front().id, tasks[1].id) << "the oldest finished task";
    ASSERT_EQ(out.tasks->size(), 18u);
    EXPECT_EQ(out.tasks->front().id, tasks[0].id) << "an open task before them stays in place";
    EXPECT_EQ(out.tasks->back().id, tasks[18].id);
    // Task 3 is found at index 2, because task 1 before it has left the list.
    EXPECT_EQ((*out.tasks)[2].goal, QStringLiteral("goal with [REDACTED]"));

    // Tasks 0 to 16 are one open and 16 finished, exactly the number kept, so nothing is archived.
    session.tasks = std::vector<AIOpsTask>(tasks.begin(), tasks.begin() + 17);
    archived.tasks.clear();
    EXPECT_EQ(sanitized(session, &archived).tasks->size(), 17u);
    EXPECT_TRUE(archived.tasks.empty()) << "16 finished tasks stay";

    // A conversation without a task list must not gain an empty one.
    session.tasks.reset();
    EXPECT_FALSE(sanitized(session).tasks.has_value());
}

TEST(AIOpsConversationSanitizingTest, OpenTaskLimitAndArchiveFailures)
{
    AIOpsConversationSession session = sampleConversation(6);
    std::vector<AIOpsTask> open;
    for (int n = 0; n < 256; ++n)
        open.push_back(conversationTask(n, session.id, AIOpsTaskStatus::investigating));
    session.tasks = open;
    EXPECT_EQ(sanitized(session).tasks->size(), 256u);
    // The 257th open task is refused. Open tasks are not archived to make room, and one waiting
    // for approval counts like one under investigation.
    session.tasks->push_back(conversationTask(256, session.id, AIOpsTaskStatus::waitingApproval));
    EXPECT_EQ(scopeFailureOf([&] { sanitized(session); }), AIDeviceScopeError::Case::invalidSelection);

    std::vector<AIOpsTask> finished;
    for (int n = 0; n < 18; ++n)
        finished.push_back(conversationTask(n, session.id, AIOpsTaskStatus::verified));
    session.tasks = finished;
    // Of 18 finished tasks two must be archived, and the archiver throws on the second. Its error
    // reaches the caller unchanged, and the first task has been handed over by then although the
    // call as a whole fails.
    int handed = 0;
    const AIOpsTaskArchiver refusing = [&](const AIOpsTask&, const QUuid&) {
        if (++handed == 2)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::revoked);
    };
    EXPECT_EQ(scopeFailureOf([&] { sanitizeAIOpsConversation(session, AIDataRedactor(), refusing); }),
              AIDeviceScopeError::Case::revoked);
    EXPECT_EQ(handed, 2);
}

TEST(AIOpsConversationSanitizingTest, ResourcesAreRebuiltWithRedactedNames)
{
    AIOpsConversationSession session = sampleConversation(7);
    session.resources.push_back(test::hostReference(QStringLiteral("host-2"), QStringLiteral("db ") + kSecret));
    // A name of 256 characters without a secret passes whole, so this reference must compare equal
    // after being rebuilt.
    session.resources.push_back(test::hostReference(QStringLiteral("host-3"), repeatedText(QStringLiteral("n"), 256)));
    const auto out = sanitized(session);
    ASSERT_EQ(out.resources.size(), 3u);
    EXPECT_EQ(out.resources[1].displayName(), QStringLiteral("db [REDACTED]"));
    EXPECT_EQ(out.resources[2], session.resources[2]);
}

} // namespace
} // namespace tw
