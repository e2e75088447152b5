// The canonical JSON that is sealed: compact, sorted, "/" unescaped, read
// back by the strict decoder before it is handed out.

#include "cloud/vault/payload/PayloadTestDocuments.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using namespace payload;

// Builds payloads from the shared test documents and checks the bytes given back by the two
// writers, canonicalJSON() and canonicalJSONOfValidated(). The tests of accepted documents pass
// them through validating() and compare the output with the generic writer, with a second trip
// through the decoder and with literal text. The refusal test fills or edits record structs and
// wraps them in a VaultPayload without validating(), so a writer is the first to judge them.
// errorOf() runs both writers over such a payload and requires one and the same error.
QByteArray canonical(const Value& doc, VaultObjectKind kind)
{
    return VaultPayload::validating(bytes(doc), kind).canonicalJSON();
}

// The error of both writers: a payload validating() did not make is judged
// in full by canonicalJSONOfValidated() too.
VaultError::Case errorOf(const VaultPayload& payload)
{
    // Empty until the first writer throws; the second writer's error is then compared with it
    // instead of replacing it.
    std::optional<VaultError::Case> first;
    for (QByteArray (VaultPayload::*encode)() const :
         {&VaultPayload::canonicalJSON, &VaultPayload::canonicalJSONOfValidated}) {
        try {
            (void)(payload.*encode)();
            // ADD_FAILURE marks the test failed but does not leave the loop, so the other writer
            // is still tried.
            ADD_FAILURE() << "a writer accepted the payload";
        } catch (const VaultError& error) {
            if (first)
                EXPECT_EQ(error.value(), *first);
            else
                first = error.value();
        }
    }
    // The fallback is reached only if neither writer threw. No caller here expects invalidScope,
    // so the caller's own comparison fails as well.
    return first.value_or(VaultError::Case::invalidScope);
}

TEST(VaultPayloadCanonicalJSON, IsAFixedPointOfTheCanonicalWriterForEveryKind)
{
    // Carries the optional parent and guest fields together, with guestID at 2^31 - 1, the largest
    // value the decoder takes.
    Value guest = sshConnection();
    set(guest, "parentConnectionID", str(parentID));
    set(guest, "nodeID", str("pve/node-1"));
    set(guest, "guestKind", str("lxc"));
    set(guest, "guestID", integer(2'147'483'647));
    Value legacy = conversation();
    // A reference into legacy, so the edits below change the document itself. They have to come
    // before the table, which copies it.
    Value& first = element(at(legacy, "messages"), 0);
    erase(first, "createdAt");
    set(first, "timeSource", str("legacyUnknown"));
    set(first, "text", str("quote \" backslash \\ slash / tab \t newline \n \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80"));

    const struct {
        const char* name;
        Value doc;
        VaultObjectKind kind;
    } cases[] = {
        {"conversation", conversation(), VaultObjectKind::conversation},
        {"legacy conversation with escapes", legacy, VaultObjectKind::conversation},
        {"ssh connection", sshConnection(), VaultObjectKind::connection},
        {"guest connection", guest, VaultObjectKind::connection},
        {"pve connection", pveConnection(), VaultObjectKind::connection},
        {"model profile", modelProfile(), VaultObjectKind::modelProfile},
        {"task receipt", taskReceipt(), VaultObjectKind::taskReceipt},
        {"preferences", preferences(), VaultObjectKind::preferences},
        {"credential", credential(), VaultObjectKind::credential},
    };
    for (const auto& c : cases) {
        const QByteArray out = canonical(c.doc, c.kind);
        // The generic canonical writer (sorted members, compact, raw slash)
        // writes the same bytes, so ours are sorted and compact too.
        EXPECT_EQ(sjson::writeCanonical(sjson::parse(out), sjson::Slash::raw), out) << c.name;
        // Reading them back gives the same bytes again.
        EXPECT_EQ(VaultPayload::validating(out, c.kind).canonicalJSON(), out) << c.name;
        // A payload just validated is written to the same bytes without
        // being read back, and so is the payload moved on.
        VaultPayload validated = VaultPayload::validating(bytes(c.doc), c.kind);
        EXPECT_EQ(validated.canonicalJSONOfValidated(), out) << c.name;
        // The move is the point of this step: the right to skip the read-back has to travel with
        // the record. From here on validated is only a leftover and is not used again.
        const VaultPayload moved = std::move(validated);
        EXPECT_EQ(moved.canonicalJSONOfValidated(), out) << c.name;
    }
}

TEST(VaultPayloadCanonicalJSON, ExactBytesOfAModelProfileAndAConnection)
{
    // Pins the member order and the raw slash as literal text. Names sort by their bytes:
    // "protocol" comes before "provider" because "t" is less than "v" after the shared "pro".
    EXPECT_EQ(canonical(modelProfile(), VaultObjectKind::modelProfile).toStdString(),
              R"({"credentialID":"a8098c1a-f86e-41da-bd1a-00c04fd430c8","endpoint":"https://api.openai.example/v1",)"
              R"("id":"e4eaaaf2-d142-41fa-9e8e-5b1d3bbd6a00","model":"gpt-4.1","name":"Work model",)"
              R"("networkRoute":"direct","protocol":"openAIResponses","provider":"OpenAI"})");
    // The two empty lists are written as [], while the optional fields this record lacks leave no
    // trace. "port" precedes "pveRealm", and that precedes "pveTokenID", since capital "R" sorts
    // before "T".
    EXPECT_EQ(canonical(pveConnection(), VaultObjectKind::connection).toStdString(),
              R"({"authMethod":"pveToken","credentialIDs":[],"displayName":"cluster","host":"10.0.0.5",)"
              R"("id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","port":8006,"pveRealm":"pam",)"
              R"("pveTokenID":"automation","relations":[],"type":"pve","username":"root"})");
}

TEST(VaultPayloadCanonicalJSON, OptionalFieldsAreLeftOutAndEmptyListsKept)
{
    Value doc = conversation();
    Value& first = element(at(doc, "messages"), 0);
    erase(first, "createdAt");
    set(first, "timeSource", str("legacyUnknown"));
    set(first, "evidence", array({}));
    set(first, "model", Value()); // null reads as absent
    const QByteArray out = canonical(doc, VaultObjectKind::conversation);
    const Value back = sjson::parse(out);
    // Points into back, which must stay alive for the checks below.
    const Value& message = back.member("messages")->asArray()->at(0);
    EXPECT_EQ(message.member("createdAt"), nullptr);
    EXPECT_EQ(message.member("model"), nullptr);
    EXPECT_EQ(message.member("audits"), nullptr);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(message.member("evidence"), nullptr);
    EXPECT_TRUE(message.member("evidence")->asArray()->empty());
    // Searches the whole output, so the word must not occur in any text of the fixture either.
    EXPECT_FALSE(out.contains("null"));
}

TEST(VaultPayloadCanonicalJSON, RefusesWhatWouldNotReadBack)
{
    VaultPreferencesPayload blankLanguage;
    blankLanguage.id = uuid(50);
    blankLanguage.language = "  ";
    blankLanguage.appearance = "light";
    EXPECT_EQ(errorOf(VaultPayload(std::move(blankLanguage))), VaultError::Case::invalidPayload);

    const VaultPayload decoded = VaultPayload::validating(bytes(sshConnection()), VaultObjectKind::connection);
    // A copy, since the decoded payload is const. The two bad records below start from this valid
    // one and differ from it in a single field, which must therefore be the cause of the refusal.
    const VaultConnectionPayload connection = *decoded.get<VaultConnectionPayload>();
    VaultConnectionPayload badRelation = connection;
    badRelation.relations.push_back(CloudResource{"not-a-uuid", "host", "h", ""});
    EXPECT_EQ(errorOf(VaultPayload(std::move(badRelation))), VaultError::Case::invalidPayload);
    VaultConnectionPayload negativePort = connection;
    negativePort.port = -1;
    EXPECT_EQ(errorOf(VaultPayload(std::move(negativePort))), VaultError::Case::invalidPayload);
    // What is left of a validated payload moved out of is judged in full.
    VaultPayload source = VaultPayload::validating(bytes(sshConnection()), VaultObjectKind::connection);
    const VaultPayload taken = std::move(source);
    // Reads the moved-from object on purpose: it must have lost its validated standing along with
    // its content, or the shortcut writer would write out the remains.
    EXPECT_EQ(errorOf(source), VaultError::Case::invalidPayload);

    VaultConversationPayload longText;
    longText.id = conversationID;
    longText.title = "t";
    longText.updatedAt = "2026-03-01T09:16:30Z";
    // One message whose text has 256 * 1024 + 1 bytes, refused as a bad field and not for the size
    // of the whole document.
    longText.messages.push_back(VaultMessagePayload{uuid(1), "user", std::string(262'145, 'x'), std::nullopt,
                                                    VaultMessageTimeSource::legacyUnknown, "completed",
                                                    std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(errorOf(VaultPayload(std::move(longText))), VaultError::Case::invalidPayload);

    // A conversation over its kind's size limit is refused as oversized.
    VaultConversationPayload huge;
    huge.id = conversationID;
    huge.title = "t";
    huge.updatedAt = "2026-03-01T09:16:30Z";
    // 70 texts of 250,000 bytes make 17,500,000 bytes before any JSON around them. A single text
    // is shorter than the one refused above, so the total decides and the error is oversized, not
    // invalidPayload.
    for (int i = 0; i < 70; ++i)
        huge.messages.push_back(VaultMessagePayload{uuid(i), "user", std::string(250'000, 'x'), std::nullopt,
                                                    VaultMessageTimeSource::legacyUnknown, "completed",
                                                    std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(errorOf(VaultPayload(std::move(huge))), VaultError::Case::oversized);

    // Text that is no UTF-8 cannot be written at all.
    VaultTaskReceiptPayload broken{uuid(40), "assistant", "completed", "\xff\xfe", "2026-03-01T09:20:00Z"};
    // The byte 0xff occurs nowhere in UTF-8. The writers are called directly because errorOf()
    // catches only VaultError, and these checks accept an exception of any type.
    const VaultPayload unwritable(std::move(broken));
    EXPECT_ANY_THROW((void)unwritable.canonicalJSON());
    EXPECT_ANY_THROW((void)unwritable.canonicalJSONOfValidated());
}

} // namespace
} // namespace tw::test
