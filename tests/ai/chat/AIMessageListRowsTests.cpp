// The rows of the assistant's message list: grouping of read records by
// reply, the streaming mark, bubble widths, bindings and the empty state.

#include "ai/chat/AIMessageListRows.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Kind = AIMessageListRow::Kind;

LLMMessage message(const char* id, LLMRole role, const char* text = "x")
{
    return {QString::fromUtf8(id), role, QString::fromUtf8(text), {}};
}

AIOpsReadEvidence record(int n, std::optional<QString> reply)
{
    AIOpsReadEvidence evidence;
    evidence.id = QUuid::fromString(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
    evidence.tool = QStringLiteral("get_device_context");
    evidence.assistantMessageID = std::move(reply);
    return evidence;
}

QStringList keys(const QList<AIMessageListRow>& rows)
{
    QStringList out;
    for (const AIMessageListRow& row : rows)
        out << row.key;
    return out;
}

std::vector<int> ids(const std::vector<AIOpsReadEvidence>& evidence)
{
    std::vector<int> out;
    for (const AIOpsReadEvidence& e : evidence)
        out.push_back(e.id.toString(QUuid::WithoutBraces).right(12).toInt());
    return out;
}

TEST(AIMessageListRows, emptyConversationShowsTheEmptyStateThenLeadingAndFooter)
{
    const QList<AIMessageListRow> rows = makeMessageListRows({.hasLeading = true, .hasFooter = true}, 645);
    EXPECT_EQ(keys(rows), (QStringList{AIMessageListRow::emptyStateKey(), AIMessageListRow::leadingKey(),
                                       AIMessageListRow::footerKey()}));
}

TEST(AIMessageListRows, recordsGoToTheirReplyOrToTheUnassociatedGroup)
{
    const std::vector<LLMMessage> messages = {message("u1", LLMRole::user), message("a1", LLMRole::assistant),
                                              message("u2", LLMRole::user), message("a2", LLMRole::assistant),
                                              message("a3", LLMRole::assistant)};
    // 1 and 4 name a1, 2 names a2; 3 names a user message, 5 a gone message,
    // 6 none: those three are unassociated, in stored order.
    const std::vector<AIOpsReadEvidence> evidence
        = {record(1, QStringLiteral("a1")), record(2, QStringLiteral("a2")), record(3, QStringLiteral("u1")),
           record(4, QStringLiteral("a1")), record(5, QStringLiteral("gone")), record(6, std::nullopt)};
    const QList<AIMessageListRow> rows = makeMessageListRows({.messages = messages, .evidence = evidence}, 645);
    EXPECT_EQ(keys(rows), (QStringList{QStringLiteral("u:"), QStringLiteral("m:u1"), QStringLiteral("e:a1"),
                                       QStringLiteral("m:a1"), QStringLiteral("m:u2"), QStringLiteral("e:a2"),
                                       QStringLiteral("m:a2"), QStringLiteral("m:a3")}));
    EXPECT_TRUE(rows[0].isUnassociatedHistory);
    EXPECT_EQ(ids(rows[0].evidence), (std::vector<int>{3, 5, 6}));
    EXPECT_FALSE(rows[2].isUnassociatedHistory);
    EXPECT_EQ(ids(rows[2].evidence), (std::vector<int>{1, 4}));
    EXPECT_EQ(ids(rows[5].evidence), (std::vector<int>{2}));
}

TEST(AIMessageListRows, onlyTheLastMessageIsMarkedWhileStreaming)
{
    struct Case {
        const char* name;
        LLMRole lastRole;
        bool streaming;
        std::vector<bool> marks;
    };
    for (const Case& c : {Case{"reply streams", LLMRole::assistant, true, {false, false, true}},
                          Case{"last is the user's", LLMRole::user, true, {false, false, true}},
                          Case{"ended", LLMRole::assistant, false, {false, false, false}}}) {
        const std::vector<LLMMessage> messages
            = {message("1", LLMRole::user), message("2", LLMRole::assistant), message("3", c.lastRole)};
        const QList<AIMessageListRow> rows
            = makeMessageListRows({.messages = messages, .isStreaming = c.streaming}, 400);
        std::vector<bool> marks;
        for (const AIMessageListRow& row : rows)
            marks.push_back(row.isStreaming);
        EXPECT_EQ(marks, c.marks) << c.name;
    }
}

TEST(AIMessageListRows, bindingsAreLookedUpByMessageID)
{
    AIReplyModelBinding binding{QUuid::createUuid(), QStringLiteral("openai"), QStringLiteral("gpt"),
                                QStringLiteral("api.example.com"), false};
    const QList<AIMessageListRow> rows = makeMessageListRows(
        {.messages = {message("a", LLMRole::assistant), message("b", LLMRole::assistant)},
         .replyModels = {{QStringLiteral("a"), binding}}},
        645);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].modelBinding, binding);
    EXPECT_FALSE(rows[1].modelBinding.has_value());
}

TEST(AIMessageListRows, bubbleWidthFollowsTheViewport)
{
    EXPECT_DOUBLE_EQ(messageListBubbleWidth(1000), 645);
    EXPECT_DOUBLE_EQ(messageListBubbleWidth(400), 264);
    EXPECT_DOUBLE_EQ(messageListBubbleWidth(200), 160);
    // The step at 860 points of column: just below it three quarters apply.
    EXPECT_DOUBLE_EQ(messageListBubbleWidth(907), 0.75 * 859);
    EXPECT_DOUBLE_EQ(messageListBubbleWidth(908), 645);
}

TEST(AIMessageListRows, repeatedIDsGetKeysOfTheirOwn)
{
    const QList<AIMessageListRow> rows = makeMessageListRows(
        {.messages = {message("a", LLMRole::user), message("a", LLMRole::assistant)}}, 645);
    EXPECT_EQ(keys(rows), (QStringList{QStringLiteral("m:a"), QStringLiteral("m:a#1")}));
}

} // namespace
} // namespace tw
