// The conversation record export: its limits (20,000 messages, 262,144-byte
// texts, 65,536-byte summaries, 16 MiB records), identities equal up to
// letter case, where evidence and audits land, what passes the redaction,
// and the timestamps it writes.

#include "sync/records/RecordsTestKit.h"

#include "cloud/vault/VaultPayload.h"
#include "sync/records/AICloudExporter.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using namespace records;
namespace Exporter = AICloudExporter;

// The owner is the identifier of the message the evidence belongs to. With std::nullopt it belongs
// to none, and the export puts it in detachedEvidence.
AICloudEvidenceSource evidence(QString id, std::optional<QString> owner, std::string summary = "disk 91%")
{
    return AICloudEvidenceSource{std::move(owner), CloudEvidence{id.toStdString(), "df", std::move(summary), "ok"}};
}

// Works as evidence() does: the owner decides whether the audit goes to a message or to
// detachedAudits.
AICloudAuditSource audit(QString id, std::optional<QString> owner)
{
    return AICloudAuditSource{std::move(owner), CloudAudit{id.toStdString(), "restart", "done", "ok"}};
}

TEST(AICloudConversationExportTests, EmptyConversation)
{
    const AICloudConversationExport result = Exporter::exportConversations(conversationSource(), identity);
    // Conversation identifiers keep the spelling they came with, while a model profile's
    // credential identifier is turned to lower case on export.
    EXPECT_EQ(result.payload.id, "7A1C6B2E-8F3D-4C5A-9B0E-1D2F3A4B5C6D"); // case kept
    EXPECT_EQ(result.payload.title, "Disk check");
    // A time of whole seconds is written without a fraction.
    EXPECT_EQ(result.payload.updatedAt, "2025-03-01T08:15:30Z");
    EXPECT_TRUE(result.payload.messages.empty());
    EXPECT_TRUE(result.payload.resources.empty());
    EXPECT_TRUE(result.detachedEvidence.empty());
    EXPECT_TRUE(result.detachedAudits.empty());
    // What the export makes is a record the vault accepts.
    EXPECT_NO_THROW((void)VaultPayload(result.payload).canonicalJSON());
}

TEST(AICloudConversationExportTests, MessageCountLimit)
{
    AICloudConversationSource source = conversationSource();
    // Room for the 20,000 accepted messages and the one that is added afterwards to pass the
    // limit.
    source.messages.reserve(20'001);
    // Each message needs its own identifier, because a repeated one is refused with the same
    // invalidProjection that the count limit gives.
    for (int i = 0; i < 20'000; ++i)
        source.messages.push_back(messageSource(uuidNumber(i), i % 2 ? LLMRole::assistant : LLMRole::user,
                                                QStringLiteral("m")));
    // The limit is inclusive: exactly 20,000 messages are exported.
    EXPECT_EQ(Exporter::exportConversations(source, identity).payload.messages.size(), 20'000u);

    source.messages.push_back(messageSource(uuidNumber(20'000), LLMRole::user));
    int redactions = 0;
    // Returns the text unchanged and only counts its calls, so the message count remains the one
    // reason for the refusal.
    const AICloudRedaction counting = [&](const QString& text) {
        ++redactions;
        return text;
    };
    EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(source, counting); }), "invalidProjection");
    EXPECT_EQ(redactions, 0); // refused before any redaction runs
}

TEST(AICloudConversationExportTests, RefusedMessages)
{
    // The identifier contains letters, so toUpper() really gives a second spelling of the same
    // UUID.
    const QString id = QStringLiteral("0b6a1e6c-5a4e-4b8e-9c55-2f6d8b1a0c3e");
    // An empty failure text means that the export must succeed. The last case uses it to show that
    // six status texts pass, where the cases before it differ from them in meaning or only in
    // letter case.
    const struct {
        const char* name;
        std::vector<AICloudMessageSource> messages;
        const char* failure;
    } cases[] = {
        {"ids equal but for case",
         {messageSource(id, LLMRole::user), messageSource(id.toUpper(), LLMRole::assistant)},
         "invalidProjection"},
        {"id not a UUID", {messageSource(QStringLiteral("m-1"), LLMRole::user)}, "invalidProjection"},
        {"status pending",
         {messageSource(id, LLMRole::assistant, QStringLiteral("x"), QStringLiteral("pending"))},
         "invalidProjection"},
        {"status streaming",
         {messageSource(id, LLMRole::assistant, QStringLiteral("x"), QStringLiteral("streaming"))},
         "invalidProjection"},
        {"status in capitals",
         {messageSource(id, LLMRole::assistant, QStringLiteral("x"), QStringLiteral("Completed"))},
         "invalidProjection"},
        {"every accepted status",
         {messageSource(uuidNumber(1), LLMRole::user, QStringLiteral("x"), QStringLiteral("completed")),
          messageSource(uuidNumber(2), LLMRole::user, QStringLiteral("x"), QStringLiteral("interrupted")),
          messageSource(uuidNumber(3), LLMRole::user, QStringLiteral("x"), QStringLiteral("cancelled")),
          messageSource(uuidNumber(4), LLMRole::user, QStringLiteral("x"), QStringLiteral("unknown")),
          messageSource(uuidNumber(5), LLMRole::user, QStringLiteral("x"), QStringLiteral("failed")),
          messageSource(uuidNumber(6), LLMRole::user, QStringLiteral("x"), QStringLiteral("rejected"))},
         ""},
    };
    // Each case starts from a fresh source, so its messages are the only thing that can cause its
    // failure.
    for (const auto& c : cases) {
        AICloudConversationSource source = conversationSource();
        source.messages = c.messages;
        EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(source, identity); }), c.failure) << c.name;
    }

    // A reply model may stand only on an assistant message. The same message is refused as the
    // user's and accepted once its role changes, so the role alone decides.
    AICloudConversationSource withModel = conversationSource();
    withModel.messages = {messageSource(id, LLMRole::user)};
    withModel.messages[0].model = CloudReplyModel{"e4eaaaf2-d142-41fa-9e8e-5b1d3bbd6a00", "openai", "gpt", "api.x"};
    EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(withModel, identity); }), "invalidProjection");
    withModel.messages[0].message.role = LLMRole::assistant;
    const auto exported = Exporter::exportConversations(withModel, identity);
    // The model comes through the export with all its fields as they were given.
    EXPECT_EQ(exported.payload.messages[0].model, withModel.messages[0].model);

    AICloudConversationSource badID = conversationSource();
    // The conversation's own identifier must be a UUID as well, even with no messages to export.
    badID.id = QStringLiteral("conversation-1");
    EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(badID, identity); }), "invalidProjection");
}

TEST(AICloudConversationExportTests, TextLimitsAfterRedaction)
{
    // The first size of each pair is the largest that passes, and the second is one byte over it.
    for (const auto& [bytes, failure] : {std::pair{262'144, ""}, std::pair{262'145, "oversized"}}) {
        AICloudConversationSource source = conversationSource();
        source.messages = {messageSource(uuidNumber(1), LLMRole::user, QStringLiteral("short"))};
        // The limit judges the redacted text, in UTF-8 bytes.
        const AICloudRedaction growing = [bytes = bytes](const QString& text) {
            // Only the message text grows. The title and other texts pass unchanged, so they
            // cannot cause the failure. The source text is 5 bytes long, so a check made before
            // the redaction would let both sizes through.
            return text == u"short" ? QString(bytes, u'a') : text;
        };
        EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(source, growing); }), failure) << bytes;
    }
    AICloudConversationSource multibyte = conversationSource();
    // 87,382 characters of three bytes each: 262,146 bytes.
    multibyte.messages = {messageSource(uuidNumber(1), LLMRole::user, QString(87'382, QChar(0x4E2D)))};
    // One character fewer would be 262,143 bytes and fit. A limit counted in characters would let
    // this text pass, since 87,382 is far below 262,144.
    EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(multibyte, identity); }), "oversized");

    // The same pair of sizes for an evidence summary, whose limit is a quarter of the message
    // text's.
    for (const auto& [bytes, failure] : {std::pair{65'536, ""}, std::pair{65'537, "oversized"}}) {
        AICloudConversationSource source = conversationSource();
        source.messages = {messageSource(uuidNumber(1), LLMRole::assistant)};
        // The owner is the assistant message above, so the summary is judged as part of that
        // message and not as detached evidence.
        source.evidence = {evidence(uuidNumber(9), uuidNumber(1), std::string(static_cast<std::size_t>(bytes), 's'))};
        EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(source, identity); }), failure) << bytes;
    }
    // An evidence identifier that is no UUID is refused with the size's error.
    AICloudConversationSource badEvidence = conversationSource();
    // The summary is only ten bytes long, so its size cannot be what causes the refusal.
    badEvidence.evidence = {evidence(QStringLiteral("ev-1"), std::nullopt, "ten bytes!")};
    EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(badEvidence, identity); }), "oversized");

    // The record as a whole: 64 texts of 262,144 bytes pass one by one but
    // not together.
    AICloudConversationSource large = conversationSource();
    // 64 times 262,144 is 16,777,216 bytes, exactly 16 MiB. The texts alone use up the record's
    // limit, and the JSON around them takes it over.
    for (int i = 0; i < 64; ++i)
        large.messages.push_back(messageSource(uuidNumber(i), LLMRole::user, QString(262'144, u'x')));
    EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(large, identity); }), "oversized");
}

TEST(AICloudConversationExportTests, EvidenceAndAuditsFindTheirMessages)
{
    // Contains letters, so that the upper-case owner given below differs from it as text.
    const QString assistantID = QStringLiteral("0b6a1e6c-5a4e-4b8e-9c55-2f6d8b1a0c3e");
    const QString userID = uuidNumber(1);
    AICloudConversationSource source = conversationSource();
    source.messages = {messageSource(userID, LLMRole::user), messageSource(assistantID, LLMRole::assistant)};
    // The four entries cover each outcome. Number 10 names the assistant message in capitals and
    // is still matched. Number 11 names a user message, 12 a message that does not exist and 13
    // none at all, and these three become detached.
    source.evidence = {evidence(uuidNumber(10), assistantID.toUpper()), evidence(uuidNumber(11), userID),
                       evidence(uuidNumber(12), uuidNumber(99)), evidence(uuidNumber(13), std::nullopt)};
    // An audit may share an evidence entry's identifier.
    source.audits = {audit(uuidNumber(10), assistantID), audit(uuidNumber(14), userID)};

    const AICloudConversationExport result = Exporter::exportConversations(source, identity);
    const VaultMessagePayload& user = result.payload.messages[0];
    const VaultMessagePayload& assistant = result.payload.messages[1];
    // A message that receives nothing has no list at all, which is not the same as an empty one.
    EXPECT_FALSE(user.evidence);
    EXPECT_FALSE(user.audits);
    // Asserted, because the lines below read through the optional and its first element.
    ASSERT_TRUE(assistant.evidence);
    ASSERT_EQ(assistant.evidence->size(), 1u);
    EXPECT_EQ(assistant.evidence->at(0).id, uuidNumber(10).toStdString());
    ASSERT_TRUE(assistant.audits);
    EXPECT_EQ(assistant.audits->size(), 1u);
    // Detached entries keep the order of the source: 11, 12, 13. Nothing is dropped, even when its
    // owner is unknown.
    ASSERT_EQ(result.detachedEvidence.size(), 3u);
    EXPECT_EQ(result.detachedEvidence[0].id, uuidNumber(11).toStdString());
    EXPECT_EQ(result.detachedEvidence[2].id, uuidNumber(13).toStdString());
    ASSERT_EQ(result.detachedAudits.size(), 1u);
    EXPECT_EQ(result.detachedAudits[0].id, uuidNumber(14).toStdString());

    // The first number 10 is attached to a message and the repeat has no owner, so uniqueness is
    // judged over all the evidence and not for each message.
    AICloudConversationSource twice = source;
    twice.evidence.push_back(evidence(uuidNumber(10).toUpper(), std::nullopt));
    EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(twice, identity); }), "duplicateIdentity");
    // Starts again from the valid source, so the repeated audit is the only duplicate left to
    // refuse.
    twice = source;
    twice.audits.push_back(audit(uuidNumber(14), std::nullopt));
    EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(twice, identity); }), "duplicateIdentity");
}

TEST(AICloudConversationExportTests, WhatTheRedactionSees)
{
    // The same marker goes into every kind of text the export writes, so a field that missed the
    // redaction would still show "sk-1" below.
    AICloudConversationSource source = conversationSource();
    source.title = QStringLiteral("title sk-1");
    source.messages = {messageSource(uuidNumber(1), LLMRole::assistant, QStringLiteral("text sk-1"))};
    source.evidence = {evidence(uuidNumber(2), uuidNumber(1), "summary sk-1")};
    // This audit has no owner, which shows that detached entries are redacted as well as attached
    // ones.
    source.audits = {audit(uuidNumber(3), std::nullopt)};
    source.audits[0].audit.summary = "audit sk-1";
    // The marker stands both in the identifier and in the display name, so one resource shows
    // which of the two is redacted.
    source.resources = {CloudResource{uuidNumber(4).toStdString(), "host", "sk-1", "name sk-1"}};
    // QString::replace changes the string in place, so the lambda works on a copy of its constant
    // argument.
    const AICloudRedaction redact = [](const QString& text) {
        return QString(text).replace(QStringLiteral("sk-1"), QStringLiteral("[REDACTED]"));
    };
    const AICloudConversationExport result = Exporter::exportConversations(source, redact);
    EXPECT_EQ(result.payload.title, "title [REDACTED]");
    EXPECT_EQ(result.payload.messages[0].text, "text [REDACTED]");
    EXPECT_EQ(result.payload.messages[0].evidence->at(0).summary, "summary [REDACTED]");
    EXPECT_EQ(result.detachedAudits[0].summary, "audit [REDACTED]");
    EXPECT_EQ(result.payload.resources[0].displayName, "name [REDACTED]");
    EXPECT_EQ(result.payload.resources[0].resourceID, "sk-1"); // identifiers pass unchanged
    // The reasoning is never written.
    EXPECT_EQ(encodedVaultRecord(result.payload).indexOf("thinking"), -1);
}

TEST(AICloudConversationExportTests, CreationTimes)
{
    AICloudConversationSource source = conversationSource();
    // The first message keeps no creation time, the second gets whole seconds and the third a
    // fraction.
    source.messages = {messageSource(uuidNumber(1), LLMRole::user), messageSource(uuidNumber(2), LLMRole::user),
                       messageSource(uuidNumber(3), LLMRole::user)};
    source.messages[1].createdAt = Date::fromUnixSeconds(1'740'816'930);
    // A quarter of a second is exact in binary, so the expected ".250" does not depend on
    // rounding.
    source.messages[2].createdAt = Date::fromUnixSeconds(1'740'816'930.25);
    const auto messages = Exporter::exportConversations(source, identity).payload.messages;
    // An unknown time is left out and marked as legacyUnknown. No substitute, such as the
    // conversation's own time, is written in its place.
    EXPECT_FALSE(messages[0].createdAt);
    EXPECT_EQ(messages[0].timeSource, VaultMessageTimeSource::legacyUnknown);
    EXPECT_EQ(messages[1].createdAt, "2025-03-01T08:15:30Z");
    EXPECT_EQ(messages[1].timeSource, VaultMessageTimeSource::provided);
    EXPECT_EQ(messages[2].createdAt, "2025-03-01T08:15:30.250Z");

    // A time that is set but is not a number is an error, unlike one that is not set, and it fails
    // the whole export.
    source.messages[0].createdAt = Date::fromReferenceSeconds(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(failureOf([&] { (void)Exporter::exportConversations(source, identity); }), "invalidProjection");
}

TEST(AICloudConversationExportTests, Timestamps)
{
    // The fraction is left out only when the value is whole: 1'740'816'930.0004 still gets ".000",
    // although its milliseconds come to zero.
    const struct {
        double unixSeconds;
        const char* expected;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1'740'816'930, "2025-03-01T08:15:30Z"},
        {1'740'816'930.5, "2025-03-01T08:15:30.500Z"},
        {1'740'816'930.0004, "2025-03-01T08:15:30.000Z"},
        {951'782'400, "2000-02-29T00:00:00Z"},
        {-1.5, "1969-12-31T23:59:58.500Z"},
        {253'402'300'799, "9999-12-31T23:59:59Z"},
    };
    // Times before 1970 round down to the second: -1.5 is second -2 plus 500 milliseconds, hence
    // 23:59:58.500. The last case is the final second of year 9999, the end of the four-digit
    // years.
    for (const auto& c : cases)
        EXPECT_EQ(Exporter::cloudTimestamp(Date::fromUnixSeconds(c.unixSeconds)), c.expected) << c.unixSeconds;
    // 1e300 is finite, so a check for infinity and NaN alone would not catch it. It is refused
    // because it lies far outside the years that can be written.
    for (const double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(), 1e300})
        EXPECT_EQ(failureOf([&] { (void)Exporter::cloudTimestamp(Date::fromReferenceSeconds(bad)); }),
                  "invalidProjection");
}

TEST(AICloudConversationExportTests, EncodedSizeLimits)
{
    // A record padded to exactly its kind's limit passes; one byte more does
    // not. The padding goes where the record rules would refuse it, because
    // only the size is judged here.
    VaultModelProfilePayload profile;
    profile.id = "e4eaaaf2-d142-41fa-9e8e-5b1d3bbd6a00";
    // Measured with an empty model. Each 'm' adds one byte to the JSON, so a base of 200 would
    // need 261,944 letters to reach 262,144.
    const qsizetype base = encodedVaultRecord(profile).size();
    profile.model = std::string(static_cast<std::size_t>(262'144 - base), 'm');
    // Confirms the sum before the limit is tested. If the encoding changed, the test would stop
    // here and not judge a wrong size.
    ASSERT_EQ(encodedVaultRecord(profile).size(), 262'144);
    EXPECT_EQ(failureOf([&] { Exporter::checkEncodedSize(profile, VaultObjectKind::modelProfile); }), "");
    // Brings the record to 262,145 bytes. The same record then passes as a conversation, whose
    // limit is 16 MiB.
    profile.model += 'm';
    EXPECT_EQ(failureOf([&] { Exporter::checkEncodedSize(profile, VaultObjectKind::modelProfile); }), "oversized");
    // Judged against the kind the caller names.
    EXPECT_EQ(failureOf([&] { Exporter::checkEncodedSize(profile, VaultObjectKind::conversation); }), "");

    // Slashes count once: they are not escaped.
    VaultConnectionPayload connection;
    // Baseline with an empty host. "a/b" adds exactly 3 bytes; written as "a\/b" it would add 4.
    const qsizetype plain = encodedVaultRecord(connection).size();
    connection.host = "a/b";
    EXPECT_EQ(encodedVaultRecord(connection).size(), plain + 3);

    VaultConversationPayload conversation;
    conversation.title = "t";
    const qsizetype conversationBase = encodedVaultRecord(conversation).size();
    // The base already counts the one-letter title, which this replaces, hence the + 1: base - 1 +
    // (16,777,216 - base + 1) is exactly 16,777,216.
    conversation.title = std::string(static_cast<std::size_t>(16'777'216 - conversationBase + 1), 't');
    EXPECT_EQ(failureOf([&] { Exporter::checkEncodedSize(conversation, VaultObjectKind::conversation); }), "");
    conversation.title += 't';
    EXPECT_EQ(failureOf([&] { Exporter::checkEncodedSize(conversation, VaultObjectKind::conversation); }),
              "oversized");
    // These two limits are only read, not tested with padded records. A credential may take 64
    // KiB, and a task receipt as much as a model profile.
    EXPECT_EQ(Exporter::encodedSizeLimit(VaultObjectKind::credential), 65'536u);
    EXPECT_EQ(Exporter::encodedSizeLimit(VaultObjectKind::taskReceipt), 262'144u);
}

} // namespace
} // namespace tw::test
