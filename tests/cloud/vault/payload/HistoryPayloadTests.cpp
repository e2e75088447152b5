// The strict decoder on the assistant's synced history: conversations with
// their messages, and task receipts.

#include "cloud/vault/payload/PayloadTestDocuments.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

using namespace payload;

// The returned reference points into `doc`, so edits through it change the document itself. The
// document must still hold a first message. In the fixture that message has neither a model nor
// evidence, which makes it the place to test the message's own fields and the absent-list case.
Value& firstMessage(Value& doc)
{
    return element(at(doc, "messages"), 0);
}

// The second message of the fixture, the assistant's answer, which carries the model, the evidence
// and the audits. Cases about those three start here, so removing or reordering the fixture's
// messages would break them.
Value& reply(Value& doc)
{
    return element(at(doc, "messages"), 1);
}

// Each row makes its edit to a fresh fixture. The first row leaves the fixture unchanged and
// expects it to be valid, so a refusal in another row can be put down to that row's edit.
TEST(VaultConversationPayload, EdgeTable)
{
    // Limits are tested in pairs where both sides matter: a title of 1,024 bytes passes and one of
    // 1,025 fails, a message text of 262,144 bytes passes and one of 262,145 fails. Null is not
    // the same as absent for a required or unknown key: `resources` set to null fails, and so does
    // an unknown `folder` holding null.
    const Edge edges[] = {
        {"the fixture", [](Value&) {}, Verdict::valid},
        {"no messages", [](Value& d) { set(d, "messages", array({})); }, Verdict::valid},
        {"one key beyond the table", [](Value& d) { set(d, "folder", str("x")); }, Verdict::invalidPayload},
        {"an extra key holding null", [](Value& d) { set(d, "folder", Value()); }, Verdict::invalidPayload},
        {"resources missing", [](Value& d) { erase(d, "resources"); }, Verdict::invalidPayload},
        {"resources null", [](Value& d) { set(d, "resources", Value()); }, Verdict::invalidPayload},
        {"resources a single object", [](Value& d) { set(d, "resources", resource()); }, Verdict::invalidPayload},
        {"resources holding a string", [](Value& d) { set(d, "resources", array({str("x")})); },
         Verdict::invalidPayload},
        {"title blank", [](Value& d) { set(d, "title", str(" \t")); }, Verdict::invalidPayload},
        {"title of 1,024 bytes", [](Value& d) { set(d, "title", str(std::string(1024, 't'))); }, Verdict::valid},
        {"title of 1,025 bytes", [](Value& d) { set(d, "title", str(std::string(1025, 't'))); },
         Verdict::invalidPayload},
        {"titleManuallyEdited as 1", [](Value& d) { set(d, "titleManuallyEdited", integer(1)); },
         Verdict::invalidPayload},
        {"updatedAt without seconds", [](Value& d) { set(d, "updatedAt", str("2026-03-01T09:16Z")); },
         Verdict::invalidPayload},
        {"id not a UUID", [](Value& d) { set(d, "id", str("conversation-1")); }, Verdict::invalidPayload},
        {"id in capitals", [](Value& d) { set(d, "id", str("1B4E28BA-2FA1-41D2-883F-0016D3CCA427")); },
         Verdict::valid},
        {"messages holding a string", [](Value& d) { set(d, "messages", array({str("hi")})); },
         Verdict::invalidPayload},
        // Messages.
        {"message with an extra key", [](Value& d) { set(firstMessage(d), "edited", Value::boolean(true)); },
         Verdict::invalidPayload},
        {"createdAt null with legacyUnknown",
         [](Value& d) {
             set(firstMessage(d), "createdAt", Value());
             set(firstMessage(d), "timeSource", str("legacyUnknown"));
         },
         Verdict::valid},
        {"createdAt null with provided", [](Value& d) { set(firstMessage(d), "createdAt", Value()); },
         Verdict::invalidPayload},
        {"provided without createdAt", [](Value& d) { erase(firstMessage(d), "createdAt"); },
         Verdict::invalidPayload},
        {"legacyUnknown with a valid createdAt",
         [](Value& d) { set(firstMessage(d), "timeSource", str("legacyUnknown")); }, Verdict::invalidPayload},
        {"timeSource in another letter case",
         [](Value& d) {
             // The time is removed first so that the spelling is the only thing wrong. With the
             // exact text `legacyUnknown` a message without `createdAt` is accepted, as the count
             // test below relies on.
             erase(firstMessage(d), "createdAt");
             set(firstMessage(d), "timeSource", str("LegacyUnknown"));
         },
         Verdict::invalidPayload},
        {"createdAt with month 13", [](Value& d) { set(firstMessage(d), "createdAt", str("2026-13-01T09:15:00Z")); },
         Verdict::invalidPayload},
        {"identifiers differing only in letter case",
         [](Value& d) {
             // Capitals alone are no reason to refuse an identifier, as the "id in capitals" row
             // shows. This row expects a refusal because the first message takes another message's
             // identifier in a different letter case, so the comparison for duplicates has to
             // ignore case.
             std::string upper = uuid(2);
             // The cast to `unsigned char` is needed because `std::toupper` is undefined for
             // negative values other than EOF, and plain `char` may be signed.
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             set(firstMessage(d), "id", str(upper));
         },
         Verdict::invalidPayload},
        {"role with a capital", [](Value& d) { set(firstMessage(d), "role", str("User")); },
         Verdict::invalidPayload},
        {"role tool", [](Value& d) { set(firstMessage(d), "role", str("tool")); }, Verdict::valid},
        {"status pending", [](Value& d) { set(firstMessage(d), "status", str("pending")); }, Verdict::valid},
        {"status streaming", [](Value& d) { set(firstMessage(d), "status", str("streaming")); }, Verdict::valid},
        {"status done", [](Value& d) { set(firstMessage(d), "status", str("done")); }, Verdict::invalidPayload},
        {"empty text", [](Value& d) { set(firstMessage(d), "text", str("")); }, Verdict::valid},
        {"text of 262,144 bytes", [](Value& d) { set(firstMessage(d), "text", str(std::string(262'144, 'x'))); },
         Verdict::valid},
        {"text of 262,145 bytes", [](Value& d) { set(firstMessage(d), "text", str(std::string(262'145, 'x'))); },
         Verdict::invalidPayload},
        {"text holding U+0007", [](Value& d) { set(firstMessage(d), "text", str("ding\x07")); },
         Verdict::invalidPayload},
        {"text holding line breaks and tabs", [](Value& d) { set(firstMessage(d), "text", str("a\r\n\tb")); },
         Verdict::valid},
        {"text a number", [](Value& d) { set(firstMessage(d), "text", integer(7)); }, Verdict::invalidPayload},
        // The reply's model, evidence and audits.
        {"model null", [](Value& d) { set(reply(d), "model", Value()); }, Verdict::valid},
        {"model a string", [](Value& d) { set(reply(d), "model", str("gpt")); }, Verdict::invalidPayload},
        {"model with an extra key", [](Value& d) { set(at(reply(d), "model"), "region", str("eu")); },
         Verdict::invalidPayload},
        {"model provider blank", [](Value& d) { set(at(reply(d), "model"), "provider", str(" ")); },
         Verdict::invalidPayload},
        {"model profileID not a UUID", [](Value& d) { set(at(reply(d), "model"), "profileID", str("p")); },
         Verdict::invalidPayload},
        {"model without endpointHost", [](Value& d) { erase(at(reply(d), "model"), "endpointHost"); },
         Verdict::invalidPayload},
        {"model with profileId for profileID",
         [](Value& d) {
             // Renaming the key leaves the number of keys unchanged, so a check that only counted
             // them would miss it. The decoder has to compare the names, letter case included.
             Value& model = at(reply(d), "model");
             // The value is copied out before the erase, since the entry that holds it is gone
             // afterwards. The copy can then be moved in under the new name.
             Value id = at(model, "profileID");
             // Both halves of the rename are faults for the decoder: a required key is missing and
             // an unknown one is present.
             erase(model, "profileID");
             set(model, "profileId", std::move(id));
         },
         Verdict::invalidPayload},
        {"model profileID a number", [](Value& d) { set(at(reply(d), "model"), "profileID", integer(1)); },
         Verdict::invalidPayload},
        // Evidence and audits share "id", "summary" and "outcome" only.
        {"an audit entry among the evidence", [](Value& d) { set(reply(d), "evidence", array({auditEntry(uuid(11))})); },
         Verdict::invalidPayload},
        {"an evidence item among the audits", [](Value& d) { set(reply(d), "audits", array({evidenceItem(uuid(21))})); },
         Verdict::invalidPayload},
        {"evidence null", [](Value& d) { set(reply(d), "evidence", Value()); }, Verdict::valid},
        {"evidence empty", [](Value& d) { set(reply(d), "evidence", array({})); }, Verdict::valid},
        {"evidence holding a number", [](Value& d) { set(reply(d), "evidence", array({integer(1)})); },
         Verdict::invalidPayload},
        {"two evidence items with one identifier",
         [](Value& d) { set(reply(d), "evidence", array({evidenceItem(uuid(10)), evidenceItem(uuid(10))})); },
         Verdict::valid},
        {"evidence item with an extra key", [](Value& d) { set(element(at(reply(d), "evidence"), 0), "x", str("")); },
         Verdict::invalidPayload},
        {"evidence summary blank", [](Value& d) { set(element(at(reply(d), "evidence"), 0), "summary", str("")); },
         Verdict::valid},
        {"evidence summary of 65,537 bytes",
         [](Value& d) { set(element(at(reply(d), "evidence"), 0), "summary", str(std::string(65'537, 's'))); },
         Verdict::invalidPayload},
        {"evidence outcome blank", [](Value& d) { set(element(at(reply(d), "evidence"), 0), "outcome", str("")); },
         Verdict::invalidPayload},
        {"audit action of 129 bytes",
         [](Value& d) { set(element(at(reply(d), "audits"), 0), "action", str(std::string(129, 'a'))); },
         Verdict::invalidPayload},
        {"audit id not a UUID", [](Value& d) { set(element(at(reply(d), "audits"), 0), "id", str("1")); },
         Verdict::invalidPayload},
        // Resources.
        {"resource displayName a number", [](Value& d) { set(element(at(d, "resources"), 0), "displayName", integer(3)); },
         Verdict::invalidPayload},
        {"resource displayName empty", [](Value& d) { set(element(at(d, "resources"), 0), "displayName", str("")); },
         Verdict::valid},
        {"resource kind only spaces", [](Value& d) { set(element(at(d, "resources"), 0), "kind", str("   ")); },
         Verdict::invalidPayload},
        {"resource without resourceID", [](Value& d) { erase(element(at(d, "resources"), 0), "resourceID"); },
         Verdict::invalidPayload},
        {"resource connectionID not a UUID",
         [](Value& d) { set(element(at(d, "resources"), 0), "connectionID", str("web-01")); },
         Verdict::invalidPayload},
    };
    // The rows are independent, so one failing expectation does not stop the others. The row's
    // name is printed to tell which edit it was.
    for (const Edge& edge : edges) {
        // Built inside the loop on purpose. A document shared between rows would gather up earlier
        // edits, and after the first refused row the later ones expecting `valid` would fail.
        Value doc = conversation();
        edge.change(doc);
        // The edited value is written out to bytes before it is judged, so the decoder sees the
        // same kind of input as it would for stored text, not the tree built by the test.
        EXPECT_EQ(verdictOf(bytes(doc), VaultObjectKind::conversation), edge.expected) << edge.name;
    }
}

// Tests the greatest accepted count and the one after it. The documents are kept small so that the
// count, not the total size, decides the verdict.
TEST(VaultConversationPayload, CountLimitsAreInclusive)
{
    // Builds a conversation with exactly `count` messages in place of the fixture's two, and
    // returns its bytes.
    const auto withMessages = [](std::size_t count) {
        Value doc = conversation();
        sjson::Array messages;
        // One allocation up front spares the repeated moves of a growing array of 20,000 values.
        messages.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Identifiers must differ between messages, since a repeated one is refused by itself.
            // Counting up from 1000 gives each message its own: the first gets `uuid(1000)`, the
            // next `uuid(1001)`.
            Value m = message(uuid(1000 + i));
            // Dropping the time and emptying the text keeps each message short. Under the 16 MiB
            // limit 20,001 messages have about 838 bytes each, and going over would give
            // `oversized` instead of the verdict tested here. The time source must change along
            // with the removal, because `provided` without a time is refused.
            erase(m, "createdAt");
            set(m, "timeSource", str("legacyUnknown"));
            set(m, "text", str(""));
            messages.push_back(std::move(m));
        }
        set(doc, "messages", Value::array(std::move(messages)));
        // The bytes are returned rather than the value, so the large tree is released before
        // decoding starts.
        return bytes(doc);
    };
    // 20,000 messages are accepted, which also shows that the generated messages are valid in
    // themselves. The refusal on the next line therefore comes from the one extra message.
    EXPECT_EQ(verdictOf(withMessages(20'000), VaultObjectKind::conversation), Verdict::valid);
    EXPECT_EQ(verdictOf(withMessages(20'001), VaultObjectKind::conversation), Verdict::invalidPayload);

    // `where` is both a selector and a key: "resources" is replaced on the conversation itself,
    // while another name is taken as a list on the reply and filled with evidence items.
    const auto withList = [](std::size_t count, const char* where) {
        Value doc = conversation();
        sjson::Array items;
        // The resources come from the same call each time, and 1,024 of them are expected to be
        // valid, so repeated resources are not refused. The evidence items are numbered, although
        // the table above shows that a shared identifier is accepted there too.
        for (std::size_t i = 0; i < count; ++i)
            items.push_back(std::string_view(where) == "resources" ? resource() : evidenceItem(uuid(i)));
        // The comparison goes through `std::string_view` because `==` on two `const char*` would
        // compare addresses, not text.
        if (std::string_view(where) == "resources")
            set(doc, "resources", Value::array(std::move(items)));
        else
            set(reply(doc), where, Value::array(std::move(items)));
        return bytes(doc);
    };
    // Both lists have the same inclusive limit: 1,024 entries pass and 1,025 fail.
    EXPECT_EQ(verdictOf(withList(1024, "resources"), VaultObjectKind::conversation), Verdict::valid);
    EXPECT_EQ(verdictOf(withList(1025, "resources"), VaultObjectKind::conversation), Verdict::invalidPayload);
    EXPECT_EQ(verdictOf(withList(1024, "evidence"), VaultObjectKind::conversation), Verdict::valid);
    EXPECT_EQ(verdictOf(withList(1025, "evidence"), VaultObjectKind::conversation), Verdict::invalidPayload);
}

// Sets the size verdict apart from the content verdict, first with a valid document at the limit
// and then with bytes that are no JSON at all.
TEST(VaultConversationPayload, SizeLimitComesBeforeAnyParsing)
{
    // Trailing white space pads a valid document to the exact limit.
    QByteArray doc = bytes(conversation());
    // 16 × 1024 × 1024 is 16,777,216 bytes. The type is `qsizetype` to match `size()` in the
    // subtraction below.
    const qsizetype limit = 16 * 1024 * 1024;
    // Adds exactly as many spaces as are missing from the limit. JSON allows white space after the
    // value, so the document stays valid and only its length changes.
    doc.append(QByteArray(limit - doc.size(), ' '));
    EXPECT_EQ(verdictOf(doc, VaultObjectKind::conversation), Verdict::valid);
    // One more space leaves the JSON just as well formed, so the change from `valid` to
    // `oversized` can only come from the length.
    doc.append(' ');
    EXPECT_EQ(verdictOf(doc, VaultObjectKind::conversation), Verdict::oversized);

    // The limits depend on the kind: 262,144 bytes for a connection and 65,536 for a credential,
    // each exceeded here by one. The filler could not be parsed, so getting `oversized` rather
    // than `invalidPayload` shows that the length is judged first.
    EXPECT_EQ(verdictOf(QByteArray(262'145, '{'), VaultObjectKind::connection), Verdict::oversized);
    EXPECT_EQ(verdictOf(QByteArray(65'537, 'x'), VaultObjectKind::credential), Verdict::oversized);
    // The same filler at exactly 65,536 bytes passes the size check and then fails as content,
    // which gives the other verdict.
    EXPECT_EQ(verdictOf(QByteArray(65'536, 'x'), VaultObjectKind::credential), Verdict::invalidPayload);
}

// Refusals that arise before the value of a single field matters: no value, a top-level value that
// is not an object, a second value after the first, a repeated key, a leading byte order mark, or
// an object without its required keys.
TEST(VaultConversationPayload, DocumentsThatAreNotOneObjectFail)
{
    // The last text starts with the three bytes of the UTF-8 byte order mark. The octets are
    // written as escapes, and the brace ends the last one because it is no hexadecimal digit.
    const char* documents[] = {"", "[]", "[{}]", "null", "\"x\"", "{}", "{} {}", "{\"id\":1,\"id\":1}",
                               "\xef\xbb\xbf{}"};
    for (const char* text : documents)
        EXPECT_EQ(verdictOf(QByteArrayView(text), VaultObjectKind::conversation), Verdict::invalidPayload) << text;
    // A duplicated key inside an otherwise valid conversation.
    QByteArray doc = bytes(conversation());
    // The edit is made on the bytes: `{"id":` becomes `{"id":"<identifier>","id":`, so the
    // original value now follows the second key. The inserted value is the fixture's own
    // identifier, which means that even a repetition that agrees is refused.
    doc = replaced(doc, "{\"id\":", QByteArray("{\"id\":\"").append(conversationID).append("\",\"id\":"));
    EXPECT_EQ(verdictOf(doc, VaultObjectKind::conversation), Verdict::invalidPayload);
}

// Follows the fixture's values into the typed record, so a field stored in the wrong member shows
// up even though the document is accepted.
TEST(VaultConversationPayload, DecodesEveryField)
{
    const VaultPayload payload = VaultPayload::validating(bytes(conversation()), VaultObjectKind::conversation);
    // The fatal check comes first because the record type requested below has to match this kind.
    ASSERT_EQ(payload.kind(), VaultObjectKind::conversation);
    EXPECT_EQ(payload.id(), QString::fromStdString(conversationID));
    // The record is reached through a pointer that is tested before use. A null one ends the test
    // here instead of crashing it in the lines that follow.
    const auto* record = payload.get<VaultConversationPayload>();
    ASSERT_NE(record, nullptr);
    // Must be fatal, since the next line takes a reference to the second message and would read
    // past the end of a shorter list.
    ASSERT_EQ(record->messages.size(), 2u);
    const VaultMessagePayload& answer = record->messages[1];
    EXPECT_EQ(answer.role, "assistant");
    // The time is kept as its original text and not turned into a date value, so it can be
    // compared letter by letter.
    EXPECT_EQ(answer.createdAt, "2026-03-01T09:15:00Z");
    ASSERT_TRUE(answer.model.has_value());
    EXPECT_EQ(answer.model->endpointHost, "api.openai.example");
    // Both lists are optional members and are dereferenced below, so their presence has to be
    // certain first.
    ASSERT_TRUE(answer.evidence && answer.audits);
    EXPECT_EQ((*answer.evidence)[0].summary, "load average 0.42 over 5 min");
    EXPECT_EQ((*answer.audits)[0].action, "restart");
    // The user's message has no model and no evidence. Those members must stay unset and not turn
    // into empty records or lists.
    EXPECT_FALSE(record->messages[0].model.has_value());
    EXPECT_FALSE(record->messages[0].evidence.has_value());
    ASSERT_EQ(record->resources.size(), 1u);
    EXPECT_EQ(record->resources[0].resourceID, "host/web-01");
}

// Compares decoded records, not documents, because what counts is which differences survive
// decoding.
TEST(VaultConversationPayload, EqualityIsOrderedAndTellsEmptyFromAbsent)
{
    const auto decode = [](const Value& doc) {
        // The record is copied out within the same expression, while the temporary payload is
        // still alive. Returning the pointer instead would leave it dangling.
        return *VaultPayload::validating(bytes(doc), VaultObjectKind::conversation).get<VaultConversationPayload>();
    };
    Value doc = conversation();
    const VaultConversationPayload original = decode(doc);
    // Two separate decodings of the same document are equal, so the comparison goes by content and
    // not by object identity.
    EXPECT_EQ(decode(doc), original);

    Value swapped = conversation();
    // Both messages remain, unchanged in themselves, and only their order differs. That is enough
    // to make the conversations unequal.
    std::swap(element(at(swapped, "messages"), 0), element(at(swapped, "messages"), 1));
    EXPECT_NE(decode(swapped), original);

    // The first message has no evidence in the fixture. Giving it an empty list adds no item, yet
    // the result must differ, or the distinction between "none recorded" and "an empty list" would
    // be lost in a comparison.
    Value withEmpty = conversation();
    set(firstMessage(withEmpty), "evidence", array({}));
    EXPECT_NE(decode(withEmpty), original);

    // Resources that differ only in their display name are two resources.
    Value renamed = conversation();
    set(element(at(renamed, "resources"), 0), "displayName", str("web-02"));
    EXPECT_NE(decode(renamed), original);
}

// A record member whose text is empty is still written, and reads back.
TEST(VaultConversationPayload, EmptyRecordTextsAreWritten)
{
    // Both members edited here may be empty according to the edge table, so the document still
    // decodes and the test reaches the writing step.
    Value doc = conversation();
    set(element(at(doc, "resources"), 0), "displayName", str(""));
    set(element(at(reply(doc), "evidence"), 0), "summary", str(""));
    const VaultPayload payload = VaultPayload::validating(bytes(doc), VaultObjectKind::conversation);
    // Leaving out an empty member would make the output unreadable for the strict decoder if the
    // key is required, so the writer has to keep it.
    const QByteArray written = payload.canonicalJSON();
    // The search text has no space after the colon, so these lines also depend on the compact form
    // of the output.
    EXPECT_TRUE(written.contains("\"displayName\":\"\""));
    EXPECT_TRUE(written.contains("\"summary\":\"\""));
    // Reading the output back closes the circle: it must be accepted by the same strict rules and
    // give an equal record.
    const VaultPayload again = VaultPayload::validating(written, VaultObjectKind::conversation);
    EXPECT_EQ(*again.get<VaultConversationPayload>(), *payload.get<VaultConversationPayload>());
}

// A receipt accepts fewer states than a message: `pending` and `streaming` are valid there but
// refused here.
TEST(VaultTaskReceiptPayload, EdgeTable)
{
    // `source` must hold more than white space, so a lone line break fails, while `summary` may be
    // empty and is limited only in length, to 65,536 bytes inclusive.
    const Edge edges[] = {
        {"the fixture", [](Value&) {}, Verdict::valid},
        {"recordedAt missing", [](Value& d) { erase(d, "recordedAt"); }, Verdict::invalidPayload},
        {"status pending", [](Value& d) { set(d, "status", str("pending")); }, Verdict::invalidPayload},
        {"status streaming", [](Value& d) { set(d, "status", str("streaming")); }, Verdict::invalidPayload},
        {"status rejected", [](Value& d) { set(d, "status", str("rejected")); }, Verdict::valid},
        {"status Completed", [](Value& d) { set(d, "status", str("Completed")); }, Verdict::invalidPayload},
        {"source blank", [](Value& d) { set(d, "source", str("\n")); }, Verdict::invalidPayload},
        {"summary empty", [](Value& d) { set(d, "summary", str("")); }, Verdict::valid},
        {"summary of 65,536 bytes", [](Value& d) { set(d, "summary", str(std::string(65'536, 's'))); },
         Verdict::valid},
        {"summary of 65,537 bytes", [](Value& d) { set(d, "summary", str(std::string(65'537, 's'))); },
         Verdict::invalidPayload},
        {"recordedAt with offset and no colon", [](Value& d) { set(d, "recordedAt", str("2026-03-01T09:20:00+0800")); },
         Verdict::invalidPayload},
        {"an extra key", [](Value& d) { set(d, "taskID", str(uuid(1))); }, Verdict::invalidPayload},
        {"id not a UUID", [](Value& d) { set(d, "id", str("receipt")); }, Verdict::invalidPayload},
    };
    // Works like the conversation table: a new receipt for each row, one edit, then the verdict on
    // its written bytes.
    for (const Edge& edge : edges) {
        Value doc = taskReceipt();
        edge.change(doc);
        EXPECT_EQ(verdictOf(bytes(doc), VaultObjectKind::taskReceipt), edge.expected) << edge.name;
    }
}

// The kind is supplied by the caller and checked against the content. A document is accepted under
// its own kind and refused under the others.
TEST(VaultPayload, KindFollowsTheRecordNotItsPosition)
{
    // Pairs each fixture with the kind it belongs to. A new kind needs a row here to be tested
    // under its own name, since the inner loop only uses it as a wrong one.
    const struct {
        Value doc;
        VaultObjectKind kind;
    } cases[] = {
        {conversation(), VaultObjectKind::conversation}, {sshConnection(), VaultObjectKind::connection},
        {modelProfile(), VaultObjectKind::modelProfile}, {taskReceipt(), VaultObjectKind::taskReceipt},
        {preferences(), VaultObjectKind::preferences},   {credential(), VaultObjectKind::credential},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VaultPayload::validating(bytes(c.doc), c.kind).kind(), c.kind) << rawValue(c.kind);
        // The same document read as another kind fails.
        for (const VaultObjectKind other : allVaultObjectKinds) {
            // The matching kind was checked above and would be valid, so it is left out of the
            // refusals.
            if (other == c.kind)
                continue;
            // The verdict has to be `invalidPayload`, not `oversized`. Each fixture must therefore
            // stay within the limits of the other kinds too, such as the 65,536 bytes of a
            // credential.
            EXPECT_EQ(verdictOf(bytes(c.doc), other), Verdict::invalidPayload)
                << rawValue(c.kind) << " as " << rawValue(other);
        }
    }
}

} // namespace
} // namespace tw::test
