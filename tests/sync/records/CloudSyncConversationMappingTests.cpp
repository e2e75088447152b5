// Conversations both ways between the assistant's store and the synced
// record: statuses, reply models, letter case of identifiers and metadata
// keys, what stays on this computer, and the dates the records carry.

#include "sync/records/RecordsTestKit.h"

#include "sync/records/CloudSyncConversationMapping.h"
#include "sync/records/CloudSyncIdentifiers.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using namespace records;

// A QUuid stores no letter case, so this constant also matches a payload id written in lower case,
// as the download tests do. The letter case seen in an uploaded id is therefore chosen by the
// mapping, not by this text.
const QUuid sessionID{QStringLiteral("7A1C6B2E-8F3D-4C5A-9B0E-1D2F3A4B5C6D")};

// Passing true marks the binding as using connection details of this computer. The upload leaves
// such a binding out, so tests that expect a model in the payload rely on the default.
AIReplyModelBinding replyModel(bool localConnectionInfo = false)
{
    return AIReplyModelBinding{profileID, QStringLiteral("openai"), QStringLiteral("gpt-x"),
                               QStringLiteral("api.example"), localConnectionInfo};
}

// Starts from an empty conversation, so a field that a test does not set keeps its
// new-conversation value; messages, metadata and reply models are added by the tests themselves.
AIOpsConversationSession session()
{
    AIOpsConversationSession s = AIOpsConversationSession::makeEmpty(sessionID);
    s.title = QStringLiteral("Disk check");
    // 1'740'816'930 is 2025-03-01T08:15:30Z, the instant that the date strings in the other tests
    // are written around.
    s.updatedAt = Date::fromUnixSeconds(1'740'816'930);
    return s;
}

// One upload covers four messages, each standing for a different case: a user message with full
// metadata, an interrupted reply, a reply answered through local connection details, and a user
// message that wrongly has a model entry. The assertions then go by position, so the order of the
// messages must stay as it is.
TEST(CloudSyncConversationMappingTests, UploadStatusesModelsAndIdentifiers)
{
    // Already in identifier form, so it must reach the payload untouched, while "u-1" is replaced
    // by a derived identifier. The maps below use its lower-case form on purpose.
    const QString upperID = QStringLiteral("0B6A1E6C-5A4E-4B8E-9C55-2F6D8B1A0C3E");
    AIOpsConversationSession s = session();
    s.titleManuallyEdited = true;
    s.messages = {
        LLMMessage{QStringLiteral("u-1"), LLMRole::user, QStringLiteral("how full?"), QStringLiteral("r")},
        LLMMessage{upperID, LLMRole::assistant, QStringLiteral("91%"), QStringLiteral("reasoning")},
        LLMMessage{QStringLiteral("a-2"), LLMRole::assistant, QStringLiteral("local"), QString()},
        LLMMessage{QStringLiteral("u-3"), LLMRole::user, QStringLiteral("again"), QString()},
    };
    // Keys that differ from the message ids only in letter case still match.
    s.messageMetadata = std::map<QString, AIOpsMessageMetadata>{
        {upperID.toLower(), AIOpsMessageMetadata{Date::fromUnixSeconds(1'740'816'931.5), true, false, std::nullopt}},
        {QStringLiteral("U-1"), AIOpsMessageMetadata{Date::fromUnixSeconds(1'740'816'930), false, true, true}},
    };
    // Three bindings go in and one comes out. "a-2" is held back by its local flag and "u-3" by
    // its role, which leaves the reply whose key matches without regard to letter case.
    s.replyModels = std::map<QString, AIReplyModelBinding>{
        {upperID.toLower(), replyModel()}, {QStringLiteral("a-2"), replyModel(true)}, {QStringLiteral("u-3"), replyModel()}};

    const VaultConversationPayload payload = cloudSyncConversationPayload(s, identity);
    // Conversation ids are written in upper case. Connection ids are written in lower case, see
    // LinuxServerWithPassword, so the two must not share one formatting rule.
    EXPECT_EQ(payload.id, "7A1C6B2E-8F3D-4C5A-9B0E-1D2F3A4B5C6D");
    EXPECT_TRUE(payload.titleManuallyEdited);
    // Fatal on purpose: with fewer messages the indexing below would read past the end of the
    // vector.
    ASSERT_EQ(payload.messages.size(), 4u);

    const VaultMessagePayload& user = payload.messages[0];
    EXPECT_EQ(user.id, cloudSyncMessageID(u"u-1").toStdString()); // derived, the same everywhere
    // The metadata for "U-1" has its second value false and its third and fourth true. Only the
    // second one leads to "interrupted", so the status here stays "completed".
    EXPECT_EQ(user.status, "completed");
    // A whole second is written without a fraction, whereas the reply's half second below is
    // written with three digits, .5 becoming .500.
    EXPECT_EQ(user.createdAt, "2025-03-01T08:15:30Z");
    EXPECT_FALSE(user.model);

    const VaultMessagePayload& reply = payload.messages[1];
    EXPECT_EQ(reply.id, upperID.toStdString()); // an identifier keeps its letter case
    EXPECT_EQ(reply.role, "assistant");
    EXPECT_EQ(reply.status, "interrupted");
    EXPECT_EQ(reply.createdAt, "2025-03-01T08:15:31.500Z");
    ASSERT_TRUE(reply.model);
    // The profile id travels in lower case, unlike the conversation id above.
    EXPECT_EQ(reply.model->profileID, "e4eaaaf2-d142-41fa-9e8e-5b1d3bbd6a00");
    EXPECT_EQ(reply.model->provider, "openai");
    EXPECT_EQ(reply.model->endpointHost, "api.example");

    EXPECT_EQ(payload.messages[2].status, "unknown"); // no metadata
    EXPECT_FALSE(payload.messages[2].createdAt);
    EXPECT_EQ(payload.messages[2].timeSource, VaultMessageTimeSource::legacyUnknown);
    EXPECT_FALSE(payload.messages[2].model); // the program's own connection info
    EXPECT_FALSE(payload.messages[3].model); // a user message never carries one

    // Without the flag, not edited by hand.
    s.titleManuallyEdited = std::nullopt;
    // The flag is optional in the session, and an unset one has to read as false in the payload.
    EXPECT_FALSE(cloudSyncConversationPayload(s, identity).titleManuallyEdited);
}

// The conflict shows up only after case folding: both ids are valid identifiers and would be
// uploaded unchanged, yet they would name the same message. The mapping has to let the error
// through instead of dropping or renaming one of them.
TEST(CloudSyncConversationMappingTests, UploadPassesExportErrorsOn)
{
    AIOpsConversationSession s = session();
    // Two ids that are different texts but one identifier once lower-cased.
    s.messages = {LLMMessage{QStringLiteral("0b6a1e6c-5a4e-4b8e-9c55-2f6d8b1a0c3e"), LLMRole::user, QStringLiteral("a"), {}},
                  LLMMessage{QStringLiteral("0B6A1E6C-5A4E-4B8E-9C55-2F6D8B1A0C3E"), LLMRole::user, QStringLiteral("b"), {}}};
    // The cast to void discards the result, since the call is made for its failure alone.
    EXPECT_EQ(failureOf([&] { (void)cloudSyncConversationPayload(s, identity); }), "invalidProjection");
}

// Builds a received message whose time source agrees with its date: a given date string, readable
// or not, counts as provided, and a missing one as legacyUnknown. The text is derived from the id
// so that a test can tell which message survived.
VaultMessagePayload wireMessage(std::string id, std::string role, std::optional<std::string> createdAt,
                                std::string status = "completed")
{
    VaultMessagePayload message;
    message.id = std::move(id);
    message.role = std::move(role);
    // Reads the member, not the parameter, because the parameter has just been moved from.
    message.text = "text of " + message.id;
    message.createdAt = std::move(createdAt);
    message.timeSource = message.createdAt ? VaultMessageTimeSource::provided : VaultMessageTimeSource::legacyUnknown;
    message.status = std::move(status);
    return message;
}

// Six messages arrive and three are kept. The system, tool and empty roles are dropped, while a
// message with an unreadable date stays and merely loses its metadata. Models are attached by
// index before the conversion, so the indices refer to the received list, not to the result.
TEST(CloudSyncConversationMappingTests, Download)
{
    VaultConversationPayload payload;
    payload.id = "7a1c6b2e-8f3d-4c5a-9b0e-1d2f3a4b5c6d";
    payload.title = "From the other computer";
    payload.titleManuallyEdited = false;
    // 16:15:30 at +08:00 is 08:15:30 UTC, so the offset has to be applied to reach 1'740'816'930.
    payload.updatedAt = "2025-03-01T16:15:30+08:00";
    payload.messages = {
        wireMessage("m-user", "user", "2025-03-01T08:15:30.250Z", "interrupted"),
        wireMessage("m-system", "system", std::nullopt),
        wireMessage("M-Reply", "assistant", "2025-03-01T08:15:31Z", "unknown"),
        wireMessage("m-empty-role", "", std::nullopt),
        wireMessage("m-bad-date", "assistant", "2025-03-01 08:15:31Z"),
        wireMessage("m-tool", "tool", std::nullopt),
    };
    payload.messages[2].model = CloudReplyModel{"E4EAAAF2-D142-41FA-9E8E-5B1D3BBD6A00", "openai", "gpt-x", "api.example"};
    // The profile id cannot be parsed as a UUID, so this model is dropped while its message is
    // kept.
    payload.messages[4].model = CloudReplyModel{"not-a-uuid", "openai", "gpt-x", "api.example"};
    // A complete and readable model, placed on a user message to show that the role alone rules it
    // out.
    payload.messages[0].model = CloudReplyModel{"E4EAAAF2-D142-41FA-9E8E-5B1D3BBD6A00", "openai", "gpt-x", "h"};

    const std::optional<AIOpsConversationSession> s = cloudSyncSession(payload);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, sessionID);
    EXPECT_EQ(s->title, "From the other computer");
    // Compares an optional with false: an unset flag would not be equal, so this proves that the
    // received false was stored.
    EXPECT_EQ(s->titleManuallyEdited, false);
    EXPECT_EQ(s->updatedAt, Date::fromUnixSeconds(1'740'816'930));

    ASSERT_EQ(s->messages.size(), 3u);
    EXPECT_EQ(s->messages[0].id, "m-user");
    EXPECT_EQ(s->messages[1].id, "M-Reply"); // as received, not derived again
    EXPECT_EQ(s->messages[2].id, "m-bad-date");
    EXPECT_EQ(s->messages[1].role, LLMRole::assistant);
    EXPECT_EQ(s->messages[1].text, "text of M-Reply");
    EXPECT_TRUE(s->messages[1].reasoning.isEmpty());

    ASSERT_TRUE(s->messageMetadata);
    // Metadata exists for the messages with a readable date. "m-bad-date" has a space where the T
    // belongs and so gets no entry.
    EXPECT_EQ(s->messageMetadata->size(), 2u);
    const AIOpsMessageMetadata& first = s->messageMetadata->at(QStringLiteral("m-user"));
    EXPECT_EQ(first.createdAt, Date::fromUnixSeconds(1'740'816'930.25));
    EXPECT_TRUE(first.interrupted);
    EXPECT_FALSE(first.retryableFailure);
    EXPECT_FALSE(first.includedSelectedExcerpt);
    EXPECT_FALSE(s->messageMetadata->at(QStringLiteral("M-Reply")).interrupted); // "unknown" is not interrupted

    // Only the assistant's readable reply model; never one on a user message.
    ASSERT_TRUE(s->replyModels);
    ASSERT_EQ(s->replyModels->size(), 1u);
    const AIReplyModelBinding& model = s->replyModels->at(QStringLiteral("M-Reply"));
    // The wire text was in upper case; the comparison works on parsed UUIDs and ignores that.
    EXPECT_EQ(model.profileID, profileID);
    EXPECT_EQ(model.model, "gpt-x");
    EXPECT_FALSE(model.localConnectionInfo);

    // The fields sync does not carry keep a new conversation's values.
    EXPECT_TRUE(s->draft.isEmpty());
    EXPECT_TRUE(s->evidence.empty());
    EXPECT_FALSE(s->modelProfileID);
}

// Tells apart what refuses a whole conversation and what is tolerated: an id that is not a UUID
// gives no session, whereas unreadable dates give a session with substitutes.
TEST(CloudSyncConversationMappingTests, DownloadEdges)
{
    VaultConversationPayload payload;
    payload.id = "conversation-1";
    EXPECT_FALSE(cloudSyncSession(payload));

    payload.id = "7a1c6b2e-8f3d-4c5a-9b0e-1d2f3a4b5c6d";
    payload.updatedAt = "yesterday";
    payload.messages = {wireMessage("m-1", "user", std::nullopt), wireMessage("m-2", "assistant", "soon")};
    // Taken before the conversion, so that the substitute for "yesterday" must lie between this
    // moment and the one read after it.
    const Date before = Date::now();
    const std::optional<AIOpsConversationSession> s = cloudSyncSession(payload);
    ASSERT_TRUE(s);
    EXPECT_GE(s->updatedAt, before);
    EXPECT_LE(s->updatedAt, Date::now());
    // Neither the missing date nor the unreadable "soon" costs a message its place.
    EXPECT_EQ(s->messages.size(), 2u);
    // Nothing recorded: absent, not empty maps.
    EXPECT_FALSE(s->messageMetadata);
    EXPECT_FALSE(s->replyModels);
}

// Upload and download are chained and compared with the start. The input is chosen so that
// equality is possible: UUID message ids, which are not derived anew, a binding without the local
// flag, and metadata without the values that are lost on the way.
TEST(CloudSyncConversationMappingTests, RoundTripKeepsWhatTravels)
{
    AIOpsConversationSession s = session();
    s.titleManuallyEdited = false;
    const QString replyID = QStringLiteral("0b6a1e6c-5a4e-4b8e-9c55-2f6d8b1a0c3e");
    const QString userID = QStringLiteral("5D0C3D1E-2B2A-4C4B-8E8F-6A6B7C7D8E8F");
    // The two ids differ in letter case so that a change in either direction would show. The
    // reasoning text is expected to be gone afterwards, hence the empty string in the later
    // comparison.
    s.messages = {LLMMessage{userID, LLMRole::user, QStringLiteral("q"), QString()},
                  LLMMessage{replyID, LLMRole::assistant, QStringLiteral("a"), QStringLiteral("dropped")}};
    s.messageMetadata = std::map<QString, AIOpsMessageMetadata>{
        {replyID, AIOpsMessageMetadata{Date::fromUnixSeconds(1'740'816'931), false, false, std::nullopt}}};
    s.replyModels = std::map<QString, AIReplyModelBinding>{{replyID, replyModel()}};

    const std::optional<AIOpsConversationSession> back = cloudSyncSession(cloudSyncConversationPayload(s, identity));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, s.id);
    EXPECT_EQ(back->title, s.title);
    EXPECT_EQ(back->updatedAt, s.updatedAt);
    EXPECT_EQ(back->titleManuallyEdited, false);
    ASSERT_EQ(back->messages.size(), 2u);
    EXPECT_EQ(back->messages[0], (LLMMessage{userID, LLMRole::user, QStringLiteral("q"), QString()}));
    EXPECT_EQ(back->messages[1], (LLMMessage{replyID, LLMRole::assistant, QStringLiteral("a"), QString()}));
    // The user message had no metadata and must not gain an entry, or the maps would differ.
    EXPECT_EQ(back->messageMetadata, s.messageMetadata);
    EXPECT_EQ(back->replyModels, s.replyModels);
}

// Runs the parser over accepted and refused texts. A date needs the capital T, a zone given as
// capital Z or as an offset with a colon, and at least one digit after a decimal point; the day
// must exist, so 29 February passes in 2024 and fails in 2025.
TEST(CloudSyncConversationMappingTests, Dates)
{
    const struct {
        const char* text;
        // No value means that the text must be refused. Offsets are subtracted: 08:15:30.5 at
        // +01:00 is 07:15:30.5 UTC, 3600 seconds less than the same clock time with Z.
        std::optional<double> unixSeconds;
    } cases[] = {
        {"2025-03-01T08:15:30Z", 1'740'816'930},
        {"2025-03-01T08:15:30.250Z", 1'740'816'930.25},
        {"2025-03-01T08:15:30.5+01:00", 1'740'813'330.5},
        {"2025-03-01T03:15:30-05:00", 1'740'816'930},
        {"2024-02-29T00:00:00Z", 1'709'164'800},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-03-01T08:15:30", std::nullopt},
        {"2025-03-01 08:15:30Z", std::nullopt},
        {"2025-03-01T08:15:30.Z", std::nullopt},
        {"2025-03-01T08:15:30+0100", std::nullopt},
        {"2025-03-01t08:15:30z", std::nullopt},
        {"2025-03-01", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<Date> date = parseCloudSyncDate(QString::fromLatin1(c.text));
        if (c.unixSeconds) {
            // Stops the test before the empty optional would be dereferenced on the next line.
            ASSERT_TRUE(date) << c.text;
            EXPECT_DOUBLE_EQ(date->unixSeconds(), *c.unixSeconds) << c.text;
        } else {
            EXPECT_FALSE(date) << c.text;
        }
    }
}

} // namespace
} // namespace tw::test
