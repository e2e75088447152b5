// The conversation step of the guest snapshot: which conversations of the
// two histories move, what their records say, and what stays behind.

#include "sync/guest/DesktopCloudRepositoryAdapter.h"

#include "sync/guest/GuestSnapshotFixtures.h"
#include "ai/conversations/ConversationTestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace test;
using Issue = DesktopCloudMigrationIssue;
using Source = DesktopCloudMigrationIssue::Source;
using Reason = DesktopCloudMigrationIssue::Reason;
using DesktopCloudRepositoryAdapter::Input;
using DesktopCloudRepositoryAdapter::makeSnapshot;

// Turns a payload position into its conversation record. A bad position throws out of at() and a
// payload of another kind throws logic_error, so either one fails the test instead of
// dereferencing null. The reference comes from a payload the snapshot holds, so callers keep the
// snapshot in a local.
const VaultConversationPayload& conversationAt(const DesktopCloudGuestSnapshot& snapshot, size_t index)
{
    const auto* record = snapshot.payloads.at(index).get<VaultConversationPayload>();
    if (!record)
        throw std::logic_error("not a conversation");
    return *record;
}

// The two identifiers come from ranges 1,000 apart, so evidence(3) gets 30003 and 31003, and the
// small numbers used here never make two entries share one.
AIOpsReadEvidence evidence(int n)
{
    return AIOpsReadEvidence{guestUuid(30000 + n), guestUuid(31000 + n), QStringLiteral("get_device_metrics"),
                             textRead(QStringLiteral("ok")), std::nullopt};
}

// Model identifier 900 is the same in each binding, and the reply's expected model is compared
// with it. The flag is the one thing a caller varies: with true, the message is expected to move
// without its model.
AIReplyModelBinding binding(bool localConnectionInfo = false)
{
    return AIReplyModelBinding{guestUuid(900), QStringLiteral("deepseek"), QStringLiteral("deepseek-chat"),
                               QStringLiteral("api.deepseek.com"), localConnectionInfo};
}

// A conversation that runs a turn stays, and says only that, even with
// evidence; evidence of the others is counted and stays while they move.
TEST(GuestConversations, LiveSessionsAndEvidence)
{
    const GuestFolder folder;
    AIOpsConversationSession live = opsConversation(1);
    // Two entries on the live session against three on the next one: the expected count of 3, not
    // 5, shows that a live session's evidence is not counted.
    live.evidence = {evidence(1), evidence(2)};
    AIOpsConversationSession withEvidence = opsConversation(2);
    withEvidence.evidence = {evidence(3), evidence(4), evidence(5)};
    // The position in this list is the index an issue carries: live is 0, withEvidence is 1, and
    // the third conversation, at 2, raises nothing.
    folder.writeOperations({live, withEvidence, opsConversation(3)});
    AIConversationSession liveLegacy = legacyConversation(4);
    folder.writeLegacy({liveLegacy});

    Input input = folder.input();
    // One set serves both histories; the adapter has to look up identifiers of either kind of
    // session in it.
    input.activeSessionIDs = {live.id, liveLegacy.id};
    const auto snapshot = makeSnapshot(input);
    // The order is part of the check: the assistant's history comes first, then the earlier one,
    // and by position inside each.
    EXPECT_EQ(snapshot.issues, (std::vector<Issue>{{Source::operations, 0, Reason::liveSession},
                                                   {Source::operations, 1, Reason::localOnlyEvidence},
                                                   {Source::legacy, 0, Reason::liveSession}}));
    EXPECT_EQ(snapshot.excludedEvidenceCount, 3);
    ASSERT_EQ(snapshot.payloads.size(), 2u);
    // Payload positions are not history positions. The live session left no payload, so the
    // session at index 1 of the file is payload 0.
    EXPECT_EQ(conversationAt(snapshot, 0).id, uuidText(withEvidence.id).toStdString());
    for (const VaultMessagePayload& message : conversationAt(snapshot, 0).messages)
        EXPECT_FALSE(message.evidence.has_value());
    // The text gives the two counts and hides the content; the excluded evidence does not appear
    // in it.
    EXPECT_EQ(snapshot.description(), QStringLiteral("DesktopCloudGuestSnapshot(<redacted>, records: 2, issues: 3)"));
}

TEST(GuestConversations, MessagesOfTheAssistantsHistory)
{
    // One message for each state: a prompt, a reply with a model, a reply whose model stays local,
    // and a reply with neither metadata nor a binding.
    const QUuid prompt = guestUuid(101), reply = guestUuid(102), localReply = guestUuid(103), bare = guestUuid(104);
    AIOpsConversationSession session = opsConversation(1);
    session.messages = {guestMessage(prompt, LLMRole::user, QStringLiteral("token=abcdef123")),
                        guestMessage(reply, LLMRole::assistant, QStringLiteral("磁盘正常")),
                        guestMessage(localReply, LLMRole::assistant, QStringLiteral("我是本机回答")),
                        guestMessage(bare, LLMRole::assistant, QStringLiteral("无记录"))};
    // Keys as the store wrote them, in upper case, and one in lower case.
    session.messageMetadata = std::map<QString, AIOpsMessageMetadata>{
        {uuidText(prompt), AIOpsMessageMetadata{Date::fromUnixSeconds(1767000000.25), false, false, std::nullopt}},
        {uuidText(reply), AIOpsMessageMetadata{Date::fromUnixSeconds(1767000001), true, false, std::nullopt}},
        {uuidText(localReply).toLower(), AIOpsMessageMetadata{Date::fromUnixSeconds(1767000002), false, false, true}},
    };
    // The prompt gets a binding too, although a user message must not carry a model; the first
    // expected row checks that it is dropped.
    session.replyModels = std::map<QString, AIReplyModelBinding>{
        {uuidText(prompt), binding()}, {uuidText(reply), binding()}, {uuidText(localReply), binding(true)}};
    // An unset flag has to come out as false in the record, not as a missing value or an issue.
    session.titleManuallyEdited = std::nullopt;
    const GuestFolder folder;
    folder.writeOperations({session});

    const auto snapshot = makeSnapshot(folder.input());
    // A withheld model, absent metadata and a redacted text are all normal results here, so none
    // of them may raise an issue.
    ASSERT_TRUE(snapshot.issues.empty());
    const VaultConversationPayload& record = conversationAt(snapshot, 0);
    // The identifier as the store's canonical text, upper case.
    EXPECT_EQ(record.id, "0000000A-0000-4000-8000-000000000001");
    EXPECT_FALSE(record.titleManuallyEdited);
    ASSERT_EQ(record.messages.size(), 4u);

    // What one message must become; rows match messages by position. The model is given as present
    // or not, and its content is compared once after the loop.
    struct Expected {
        std::string role;
        std::string status;
        std::optional<std::string> createdAt;
        VaultMessageTimeSource timeSource;
        bool model;
    };
    // 1767000000 is 2025-12-29 09:20:00 UTC. The quarter second is written as .250, and whole
    // seconds carry no fraction. The third row finds its time through a lower-case key, so the
    // lookup ignores case. The last row has no metadata: its status is unknown and its time is
    // left out, not invented.
    const std::vector<Expected> expected{
        {"user", "completed", "2025-12-29T09:20:00.250Z", VaultMessageTimeSource::provided, false},
        {"assistant", "interrupted", "2025-12-29T09:20:01Z", VaultMessageTimeSource::provided, true},
        {"assistant", "completed", "2025-12-29T09:20:02Z", VaultMessageTimeSource::provided, false},
        {"assistant", "unknown", std::nullopt, VaultMessageTimeSource::legacyUnknown, false},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const VaultMessagePayload& message = record.messages[i];
        // The message identifier keeps the text the session had, while the model's identifier
        // below is written in lower case.
        EXPECT_EQ(message.id, session.messages[i].id.toStdString());
        EXPECT_EQ(message.role, expected[i].role);
        EXPECT_EQ(message.status, expected[i].status);
        EXPECT_EQ(message.createdAt, expected[i].createdAt);
        EXPECT_EQ(message.timeSource, expected[i].timeSource);
        EXPECT_EQ(message.model.has_value(), expected[i].model);
    }
    EXPECT_EQ(record.messages[0].text, "token=[REDACTED]");
    // The record's model has four parts and no place for the local flag; that flag decides only
    // whether a model is written.
    EXPECT_EQ(record.messages[1].model,
              (CloudReplyModel{lowerText(guestUuid(900)), "deepseek", "deepseek-chat", "api.deepseek.com"}));
}

// Builds on the fixture's two messages. This history brings no time, status or model for a
// message, so the record has to say unknown and not guess at completed.
TEST(GuestConversations, MessagesOfTheEarlierHistory)
{
    AIConversationSession session = legacyConversation(1);
    // Set to true here, where the assistant's test leaves the flag unset, so both outcomes of the
    // title flag are covered.
    session.isTitleManuallyEdited = true;
    const GuestFolder folder;
    folder.writeLegacy({session});
    const auto snapshot = makeSnapshot(folder.input());
    ASSERT_TRUE(snapshot.issues.empty());
    const VaultConversationPayload& record = conversationAt(snapshot, 0);
    EXPECT_TRUE(record.titleManuallyEdited);
    EXPECT_EQ(record.title, "旧对话 1");
    ASSERT_EQ(record.messages.size(), 2u);
    for (const VaultMessagePayload& message : record.messages) {
        EXPECT_EQ(message.status, "unknown");
        EXPECT_EQ(message.timeSource, VaultMessageTimeSource::legacyUnknown);
        EXPECT_FALSE(message.createdAt.has_value());
        EXPECT_FALSE(message.model.has_value());
    }
    // The reasoning never reaches the record.
    const QByteArray json = VaultPayload(record).canonicalJSON();
    // Searching the whole serialised payload catches the text in any field, including one added
    // later.
    EXPECT_FALSE(json.contains("thinking"));
}

// Records that cannot move are one issue each, in the order met, and the
// next conversation still moves.
TEST(GuestConversations, ConversationsThatDoNotExport)
{
    // The two keys differ only in case, so the map keeps both while they name the same message.
    // Neither can be preferred, and the whole conversation is refused. The identifier must hold an
    // upper-case letter for this to work, as 0000000A does.
    AIOpsConversationSession caseTwins = opsConversation(1);
    const QString replyID = caseTwins.messages[1].id;
    caseTwins.messageMetadata = std::map<QString, AIOpsMessageMetadata>{
        {replyID, AIOpsMessageMetadata{}}, {replyID.toLower(), AIOpsMessageMetadata{}}};
    // The same clash in the reply models, with the metadata left alone, so each map is tested by
    // itself.
    AIOpsConversationSession bindingTwins = opsConversation(2);
    bindingTwins.replyModels = std::map<QString, AIReplyModelBinding>{{bindingTwins.messages[1].id, binding()},
                                                                       {bindingTwins.messages[1].id.toLower(), binding()}};
    AIOpsConversationSession notAUuid = opsConversation(3);
    notAUuid.messages[0].id = QStringLiteral("u1");
    AIOpsConversationSession oversizedWithEvidence = opsConversation(4);
    // 262,145 is one more than 256 × 1024, in ASCII so that characters and UTF-8 bytes agree. The
    // evidence is there to show that both issues are reported for one conversation.
    oversizedWithEvidence.evidence = {evidence(1)};
    oversizedWithEvidence.messages[0].text = QString(262'145, QLatin1Char('x'));
    AIOpsConversationSession fine = opsConversation(5);

    const GuestFolder folder;
    // Encoded by hand instead of through the folder's own writer, because the bytes are altered
    // before they reach the file.
    const QByteArray history = AIOpsConversationRepository::encodeHistory(
        {caseTwins, bindingTwins, notAUuid, oversizedWithEvidence, fine});
    // An element that is no conversation at all, in the middle.
    QByteArray withNumber = history;
    // The number lands at the front of the array, so each real conversation moves up one index:
    // caseTwins is 1 and fine is 5. The search needs the encoder's compact form without a space
    // after the colon; without a match the expected indexes would be off by one.
    withNumber.replace("\"sessions\":[", "\"sessions\":[17,");
    GuestFolder::write(folder.operationsPath(), withNumber);

    const auto snapshot = makeSnapshot(folder.input());
    // Index 4 appears twice: evidence is reported before the record itself is found invalid.
    EXPECT_EQ(snapshot.issues, (std::vector<Issue>{{Source::operations, 0, Reason::invalidRecord},
                                                   {Source::operations, 1, Reason::invalidRecord},
                                                   {Source::operations, 2, Reason::invalidRecord},
                                                   {Source::operations, 3, Reason::invalidRecord},
                                                   {Source::operations, 4, Reason::localOnlyEvidence},
                                                   {Source::operations, 4, Reason::invalidRecord}}));
    // The evidence is counted even though its conversation did not move.
    EXPECT_EQ(snapshot.excludedEvidenceCount, 1);
    ASSERT_EQ(snapshot.payloads.size(), 1u);
    EXPECT_EQ(conversationAt(snapshot, 0).id, uuidText(fine.id).toStdString());
}

TEST(GuestConversations, MessageLimit)
{
    // The limit and one more. A conversation over it is refused whole, not cut to its first 20,000
    // messages.
    for (const int count : {20'000, 20'001}) {
        SCOPED_TRACE(count);
        AIConversationSession session = legacyConversation(1);
        // The fixture's own messages must go, or the count would be off by two.
        session.messages.clear();
        for (int i = 0; i < count; ++i)
            session.messages.push_back(guestMessage(guestUuid(100000 + i), i % 2 ? LLMRole::assistant : LLMRole::user,
                                                    QStringLiteral("m")));
        const GuestFolder folder;
        folder.writeLegacy({session});
        const auto snapshot = makeSnapshot(folder.input());
        if (count == 20'000) {
            ASSERT_EQ(snapshot.payloads.size(), 1u);
            EXPECT_EQ(conversationAt(snapshot, 0).messages.size(), 20'000u);
            EXPECT_TRUE(snapshot.issues.empty());
        } else {
            EXPECT_TRUE(snapshot.payloads.empty());
            EXPECT_EQ(snapshot.issues, (std::vector<Issue>{{Source::legacy, 0, Reason::invalidRecord}}));
        }
    }
}

// References to devices of a known server become resources; the others are
// dropped, one issue each, and the conversation moves with what is left.
TEST(GuestConversations, ResourcesOfKnownServers)
{
    const QUuid server = guestUuid(700);
    AIOpsConversationSession session = opsConversation(1);
    session.evidence = {evidence(1)};
    // One reference that resolves between two that do not, so a wrong match by position would show
    // up.
    session.resources = {hostReference(QStringLiteral("gone-1"), QStringLiteral("old")),
                         hostReference(QStringLiteral("linux:web"), QStringLiteral("web password=hunter22")),
                         *AIAssetReference::make(AIAssetKind::dockerContainer, QStringLiteral("gone-2"),
                                                 QStringLiteral("nginx"))};
    AIConversationSession legacy = legacyConversation(2);
    legacy.resources = {hostReference(QStringLiteral("linux:web"), QStringLiteral("web"))};
    const GuestFolder folder;
    // A conversation without references comes first, which makes the index of the issues 1 and not
    // a 0 that could pass by accident.
    folder.writeOperations({opsConversation(3), session});
    folder.writeLegacy({legacy});

    Input input = folder.input();
    // Only linux:web has a server here, so gone-1 and gone-2 have nothing to point to.
    input.resourceConnections.insert(linuxHost(QStringLiteral("linux:web")), server);
    const auto snapshot = makeSnapshot(input);
    // The two missing relations are equal entries, one for each dropped reference; they must not
    // be folded into one.
    EXPECT_EQ(snapshot.issues, (std::vector<Issue>{{Source::operations, 1, Reason::localOnlyEvidence},
                                                   {Source::operations, 1, Reason::missingRelation},
                                                   {Source::operations, 1, Reason::missingRelation}}));
    ASSERT_EQ(snapshot.payloads.size(), 3u);
    // The display name goes through the same redaction as message texts.
    EXPECT_EQ(conversationAt(snapshot, 1).resources,
              (std::vector<CloudResource>{{lowerText(server), "linuxHost", "linux:web", "web password=[REDACTED]"}}));
    EXPECT_EQ(conversationAt(snapshot, 2).resources,
              (std::vector<CloudResource>{{lowerText(server), "linuxHost", "linux:web", "web"}}));
}

TEST(GuestConversations, IdentityAndCountAcrossBothHistories)
{
    // One conversation in both histories.
    {
        // Both fixtures build their identifier from the number, so 1 gives the same conversation
        // in each file. That ends the snapshot with an error instead of adding an issue.
        const GuestFolder folder;
        folder.writeOperations({opsConversation(1)});
        folder.writeLegacy({legacyConversation(1)});
        try {
            makeSnapshot(folder.input());
            ADD_FAILURE() << "a conversation was taken twice";
        } catch (const DesktopCloudMigrationError& error) {
            EXPECT_EQ(error.value(), DesktopCloudMigrationError::Case::duplicateIdentity);
        }
    }
    // At most 1,000 conversations in all: 500 of the assistant's and 500 or
    // 501 earlier ones.
    for (const int legacyCount : {500, 501}) {
        SCOPED_TRACE(legacyCount);
        // Numbers 0 to 499 here and 5000 upward below never meet, so a duplicate cannot be what
        // ends the larger run.
        std::vector<AIOpsConversationSession> current;
        for (int n = 0; n < 500; ++n)
            current.push_back(opsConversation(n));
        std::vector<AIConversationSession> earlier;
        for (int n = 0; n < legacyCount; ++n)
            earlier.push_back(legacyConversation(5000 + n));
        const GuestFolder folder;
        folder.writeOperations(current);
        folder.writeLegacy(earlier);
        if (legacyCount == 500) {
            EXPECT_EQ(makeSnapshot(folder.input()).payloads.size(), 1000u);
        } else {
            // 500 + 501 = 1,001. The total counts over both files, since neither list alone is
            // above the limit.
            try {
                makeSnapshot(folder.input());
                ADD_FAILURE() << "more than 1,000 conversations were taken";
            } catch (const DesktopCloudMigrationError& error) {
                EXPECT_EQ(error.value(), DesktopCloudMigrationError::Case::tooManyConversations);
            }
        }
    }
}

} // namespace
} // namespace tw
