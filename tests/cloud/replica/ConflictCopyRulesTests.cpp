// The conflict copy rules: the copy payload of every kind, the copy title
// cut on a character boundary within 1024 bytes, the payload match, and the
// conflict table's row decoding.

#include "cloud/CloudReplicaError.h"
#include "cloud/replica/CloudConflictCopy.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/payload/PayloadTestDocuments.h"
#include "foundation/AppLanguage.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

using namespace test::payload;

// Upper case on purpose: the copy's id is expected to come back as lowerCopyID, the same UUID in
// lower case, so a copy that kept the caller's spelling would fail.
const QString upperCopyID = QStringLiteral("C0FFEE00-1234-4ABC-9DEF-0123456789AB");
const std::string lowerCopyID = "c0ffee00-1234-4abc-9def-0123456789ab";
const std::string zhSuffix = "（冲突副本）";

// Serialises the document and validates it under the given kind. Expected documents take the same
// path as originals, so both sides of a comparison are valid payloads in canonical form.
VaultPayload payloadOf(const Value& document, VaultObjectKind kind)
{
    return VaultPayload::validating(bytes(document), kind);
}

std::string utf8(const char8_t* text)
{
    // A u8 literal is made of char8_t in C++20 and doesn't convert to std::string. Reading it as
    // char keeps the bytes unchanged; the length is taken up to the first zero byte.
    return std::string(reinterpret_cast<const char*>(text));
}

// --- copy payload, per kind ------------------------------------------------

struct CopyCase {
    const char* name;
    VaultObjectKind kind;
    // A function rather than a stored value, so each call builds a fresh document and editing the
    // expected one can't touch the original.
    Value (*document)();
    // The copy's document made from the original's by hand.
    void (*expect)(Value& document);
};

// Appends the suffix without any cutting, so the expectation holds only for titles of at most 1006
// bytes.
void suffixed(Value& document, std::string_view key)
{
    std::string title = std::string(*at(document, key).asString());
    set(document, key, str(title + zhSuffix));
}

// Captureless lambdas convert to the plain function pointers of CopyCase. The credential builder
// has default arguments, which a function pointer doesn't carry, hence its wrapper. The three
// empty lambdas say that nothing but the id may change.
const CopyCase copyCases[] = {
    {"conversation", VaultObjectKind::conversation, conversation,
     [](Value& d) {
         // A conversation changes in two fields besides its id: the suffixed title is also marked
         // as manually edited.
         suffixed(d, "title");
         set(d, "titleManuallyEdited", Value::boolean(true));
     }},
    {"connection", VaultObjectKind::connection, sshConnection, [](Value& d) { suffixed(d, "displayName"); }},
    {"modelProfile", VaultObjectKind::modelProfile, modelProfile, [](Value& d) { suffixed(d, "name"); }},
    {"credential", VaultObjectKind::credential, [] { return credential(); }, [](Value&) {}},
    {"taskReceipt", VaultObjectKind::taskReceipt, taskReceipt, [](Value&) {}},
    {"preferences", VaultObjectKind::preferences, preferences, [](Value&) {}},
};

TEST(ConflictCopyPayload, EachKindChangesItsIdAndOnlyItsTitledField)
{
    for (const CopyCase& c : copyCases) {
        SCOPED_TRACE(c.name);
        const VaultPayload original = payloadOf(c.document(), c.kind);
        const VaultPayload copy = CloudSyncConflict::copyPayload(original, upperCopyID);

        // The id is set here for every kind, and the case's own function adds the rest.
        Value expected = c.document();
        set(expected, "id", str(lowerCopyID));
        c.expect(expected);
        EXPECT_EQ(copy.kind(), c.kind);
        EXPECT_EQ(copy.id().toStdString(), lowerCopyID);
        // Comparing the whole canonical JSON also catches a change in a field that no case
        // mentions, which checking the title and id alone would miss.
        EXPECT_EQ(copy.canonicalJSON(), payloadOf(expected, c.kind).canonicalJSON());
    }
}

// The flag must end up true whatever it was before; a copy that toggled it would pass the per-kind
// test if the original had it false, but fail here.
TEST(ConflictCopyPayload, AConversationAlreadyEditedByHandStaysSo)
{
    Value document = conversation();
    set(document, "titleManuallyEdited", Value::boolean(true));
    const VaultPayload copy =
        CloudSyncConflict::copyPayload(payloadOf(document, VaultObjectKind::conversation), upperCopyID);
    EXPECT_TRUE(copy.get<VaultConversationPayload>()->titleManuallyEdited);
}

TEST(ConflictCopyPayload, ACopyIDThatIsNoUUIDIsRefused)
{
    const VaultPayload original = payloadOf(taskReceipt(), VaultObjectKind::taskReceipt);
    // The last two entries spell the same UUID as lowerCopyID, once in braces and once without
    // hyphens. They are refused for their form, so only the plain hyphenated spelling is usable as
    // a copy id.
    for (const QString& id : {QStringLiteral(""), QStringLiteral("not-a-uuid"),
                              QStringLiteral("{c0ffee00-1234-4abc-9def-0123456789ab}"),
                              QStringLiteral("c0ffee0012344abc9def0123456789ab")}) {
        SCOPED_TRACE(id.toStdString());
        // Catching by hand instead of using EXPECT_THROW lets the test check which VaultError it
        // was. An exception of another type isn't caught here and fails the test.
        try {
            (void)CloudSyncConflict::copyPayload(original, id);
            ADD_FAILURE() << "accepted";
        } catch (const VaultError& error) {
            EXPECT_EQ(error.value(), VaultError::Case::invalidPayload);
        }
    }
}

// --- copy title -----------------------------------------------------------

struct TitleCase {
    const char* name;
    std::string title;
    // The part of the title that must survive in front of the suffix, not the full result.
    std::string keptPrefix;
};

TEST(ConflictCopyTitle, CutsOnWholeCharactersWithinTheBudget)
{
    // The untranslated suffix is 6 characters, 18 bytes: 1006 bytes remain.
    ASSERT_EQ(zhSuffix.size(), 18u);
    const std::string a1000(1000, 'a');
    // 1003 + 3 = 1006, so a 3-byte character after this prefix just fits, and the "tail" behind it
    // is dropped.
    const std::string a1003(1003, 'a');
    // One byte is left after this prefix: 1005 + 3 = 1008 is over the budget, so the whole
    // character goes and the result is shorter than the limit.
    const std::string a1005(1005, 'a');
    // Several cases would cut differently if code points were counted instead of whole characters.
    // After 1001 bytes, the first half of the flag ends at 1005 and would fit, but the full flag
    // ends at 1009, so both halves go. The skin tone case ends exactly at the limit: 998 + 8 =
    // 1006. The letter with two marks takes 5 bytes, so the "z" after it is byte 1006 and stays.
    const TitleCase cases[] = {
        {"1100 ASCII characters keep 1006", std::string(1100, 'x'), std::string(1006, 'x')},
        {"empty becomes the suffix alone", "", ""},
        {"a short title stays whole", "web-01 health", "web-01 health"},
        {"exactly 1006 bytes stays whole", std::string(1006, 'b'), std::string(1006, 'b')},
        {"a 3-byte character ending at the budget stays", a1003 + utf8(u8"中") + "tail", a1003 + utf8(u8"中")},
        {"a 3-byte character crossing the budget goes", a1005 + utf8(u8"中"), a1005},
        // 'e' fits at byte 1006 on its own; with its combining acute (2
        // bytes) the character does not, so neither part is kept.
        {"a base letter with its combining mark goes whole", a1005 + utf8(u8"e\u0301"), a1005},
        {"two combining marks on one letter", a1000 + utf8(u8"o\u0308\u0301") + "z", a1000 + utf8(u8"o\u0308\u0301") + "z"},
        // Woman, zero width joiner, laptop: 11 bytes, one character; its
        // first code point alone would fit.
        {"an emoji sequence crossing the budget goes whole", a1000 + utf8(u8"\U0001F469\u200D\U0001F4BB"), a1000},
        // A flag of two regional indicators: 8 bytes, one character.
        {"a flag crossing the budget goes whole", std::string(1001, 'a') + utf8(u8"\U0001F1E8\U0001F1F3"),
         std::string(1001, 'a')},
        {"an emoji with a skin tone that fits stays", std::string(998, 'a') + utf8(u8"\U0001F44D\U0001F3FD"),
         std::string(998, 'a') + utf8(u8"\U0001F44D\U0001F3FD")},
    };
    for (const TitleCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string result = CloudSyncConflict::copyTitle(c.title);
        EXPECT_EQ(result, c.keptPrefix + zhSuffix);
        // The limit covers title and suffix together; the fullest cases reach it exactly with 1006
        // + 18 = 1024.
        EXPECT_LE(result.size(), 1024u);
    }
}

TEST(ConflictCopyTitle, TheSuffixFollowsTheLanguageSetting)
{
    // The language is a process-wide setting that the other title tests depend on, since they
    // expect the untranslated suffix. It is read first so that it can be put back.
    const std::optional<QString> before = storedAppLanguageChoice();
    setAppLanguage(QStringLiteral("en"));
    // The expected suffix comes from the bundle itself, so rewording the translation doesn't break
    // this test. The lookup key is the untranslated text, which is also the fallback.
    const std::string english = localizationBundle(QStringLiteral("en"))
                                    .translation(QStringLiteral("（冲突副本）"))
                                    .value_or(QStringLiteral("（冲突副本）"))
                                    .toStdString();
    const std::string result = CloudSyncConflict::copyTitle(std::string(1100, 'x'));
    // Restored before the assertions, because a failing ASSERT_NE returns at once and would leave
    // later tests running in English. If no choice was stored before, zh-Hans is set.
    setAppLanguage(before.value_or(QStringLiteral("zh-Hans")));

    // With a missing translation the fallback would make both suffixes equal, and the test would
    // then prove nothing about the language; this stops it.
    ASSERT_NE(english, zhSuffix);
    // The room for the title depends on the length of the translated suffix. Each 'x' is one byte,
    // so the cut lands exactly on the limit.
    EXPECT_EQ(result, std::string(1024 - english.size(), 'x') + english);
}

TEST(ConflictCopyTitle, ACopyOfAFullLengthTitleStaysWithinItsPayloadRules)
{
    // 1024 bytes is the longest title and display name a payload may hold;
    // the copy is cut to make room for the suffix and still validates.
    Value conversationDocument = conversation();
    set(conversationDocument, "title", str(std::string(1024, 't')));
    const VaultPayload conversationCopy =
        CloudSyncConflict::copyPayload(payloadOf(conversationDocument, VaultObjectKind::conversation), upperCopyID);
    // 1006 + 18 = 1024 bytes: the copy is as long as its original, with the last 18 bytes given up
    // for the suffix.
    EXPECT_EQ(conversationCopy.get<VaultConversationPayload>()->title, std::string(1006, 't') + zhSuffix);

    Value connectionDocument = sshConnection();
    set(connectionDocument, "displayName", str(std::string(1024, 'd')));
    const VaultPayload connectionCopy =
        CloudSyncConflict::copyPayload(payloadOf(connectionDocument, VaultObjectKind::connection), upperCopyID);
    EXPECT_EQ(connectionCopy.get<VaultConnectionPayload>()->displayName, std::string(1006, 'd') + zhSuffix);
}

// --- payload match ----------------------------------------------------------

std::string upperCased(std::string text)
{
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(ConflictPayloadMatch, SameContentMatchesWhateverTheCaseOfTheIDs)
{
    Value upper = conversation();
    set(upper, "id", str(upperCased(conversationID)));
    const VaultPayload local = payloadOf(conversation(), VaultObjectKind::conversation);
    const VaultPayload remote = payloadOf(upper, VaultObjectKind::conversation);
    // Checked in both orders, so the answer can't depend on which side is local.
    EXPECT_TRUE(CloudSyncConflict::payloadsMatch(local, remote));
    EXPECT_TRUE(CloudSyncConflict::payloadsMatch(remote, local));

    // Starts from the upper-case document, which has just matched, so the new title alone accounts
    // for the different answer.
    Value retitled = upper;
    set(retitled, "title", str("web-01 health (edited)"));
    EXPECT_FALSE(CloudSyncConflict::payloadsMatch(local, payloadOf(retitled, VaultObjectKind::conversation)));
}

TEST(ConflictPayloadMatch, DifferentKindsOrIDsNeverMatch)
{
    Value receipt = taskReceipt();
    // Takes over the receipt's id, so equal ids across two kinds are shown not to be enough for a
    // match.
    Value prefs = preferences();
    set(prefs, "id", at(receipt, "id"));
    EXPECT_FALSE(CloudSyncConflict::payloadsMatch(payloadOf(receipt, VaultObjectKind::taskReceipt),
                                                  payloadOf(prefs, VaultObjectKind::preferences)));

    // The same receipt under another id, so equal content isn't enough either.
    Value other = taskReceipt();
    set(other, "id", str(uuid(41)));
    EXPECT_FALSE(CloudSyncConflict::payloadsMatch(payloadOf(receipt, VaultObjectKind::taskReceipt),
                                                  payloadOf(other, VaultObjectKind::taskReceipt)));
}

TEST(ConflictPayloadMatch, CredentialsCompareTheirSecrets)
{
    const VaultPayload local = payloadOf(credential(), VaultObjectKind::credential);
    EXPECT_TRUE(CloudSyncConflict::payloadsMatch(local, payloadOf(credential(), VaultObjectKind::credential)));
    EXPECT_FALSE(CloudSyncConflict::payloadsMatch(
        local, payloadOf(credential(32, "another-secret"), VaultObjectKind::credential)));
}

TEST(ConflictPayloadMatch, APayloadThatBreaksItsRulesThrowsInsteadOfAnswering)
{
    // Two identical receipts whose id is no UUID: equal bytes, but no answer.
    const VaultTaskReceiptPayload broken{"not-a-uuid", "assistant", "completed", "summary", "2026-03-01T09:20:00Z"};
    // The payloads are built straight from the struct, without payloadOf and its validation. Their
    // construction lies inside the checked statement, so what is required is that the whole
    // expression throws, not which step does.
    EXPECT_THROW((void)CloudSyncConflict::payloadsMatch(VaultPayload(broken), VaultPayload(broken)), VaultError);

    VaultTaskReceiptPayload badStatus = broken;
    // A valid id replaces the broken one, leaving the status as the only broken rule.
    badStatus.id = uuid(40);
    badStatus.status = "exploded";
    EXPECT_THROW((void)CloudSyncConflict::payloadsMatch(VaultPayload(badStatus), VaultPayload(badStatus)),
                 VaultError);
}

// --- conflict rows --------------------------------------------------------

using Row = SQLiteReplicaConnection::Row;

// Column order is kind, original id, copy id, local version, reason, intent. The column indexes in
// the broken cases rely on this order.
Row validRow()
{
    return Row{QStringLiteral("credential"), QString::fromStdString(credentialID), QString::fromStdString(lowerCopyID),
               std::int64_t(3), QStringLiteral("idCollision"), QStringLiteral("pendingDeletion")};
}

TEST(ConflictCopyRow, AValidRowDecodes)
{
    const CloudConflictCopy copy = CloudConflictCopy::fromRow(validRow());
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(copy, (CloudConflictCopy{VaultObjectKind::credential, QString::fromStdString(credentialID),
                                       QString::fromStdString(lowerCopyID), 3, CloudConflictReason::idCollision,
                                       CloudConflictIntent::pendingDeletion}));
}

TEST(ConflictCopyRow, EveryBrokenColumnIsCorrupt)
{
    struct Broken {
        const char* name;
        std::size_t column;
        SQLiteReplicaConnection::Value value;
    };
    // Kind and reason are matched with case, and types aren't converted: a blob holding
    // "credential" and the text "3" are both corrupt. The version has to be a positive integer.
    // The broken copy id is one digit short, with 11 instead of 12 in its last group.
    const Broken cases[] = {
        {"unknown kind", 0, QStringLiteral("Credential")},
        {"kind as blob", 0, QByteArray("credential")},
        {"original id no UUID", 1, QStringLiteral("abc")},
        {"original id null", 1, SQLiteReplicaConnection::Null{}},
        {"copy id no UUID", 2, QStringLiteral("c0ffee00-1234-4abc-9def-0123456789a")},
        {"copy id integer", 2, std::int64_t(7)},
        {"local version 0", 3, std::int64_t(0)},
        {"local version negative", 3, std::int64_t(-1)},
        {"local version text", 3, QStringLiteral("3")},
        {"unknown reason", 4, QStringLiteral("concurrentchange")},
        {"unknown intent", 5, QStringLiteral("delete")},
        {"intent null", 5, SQLiteReplicaConnection::Null{}},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh row for every case, so exactly one column is broken at a time.
        Row row = validRow();
        row[c.column] = c.value;
        try {
            (void)CloudConflictCopy::fromRow(row);
            ADD_FAILURE() << "decoded";
        } catch (const CloudReplicaError& error) {
            EXPECT_EQ(error.value(), CloudReplicaError::Case::corrupt);
        }
    }
    // Five columns instead of six: the row's length has to be checked before the intent at index 5
    // is read.
    Row shortRow = validRow();
    shortRow.pop_back();
    EXPECT_THROW((void)CloudConflictCopy::fromRow(shortRow), CloudReplicaError);
}

TEST(ConflictCopyRow, ReasonsAndIntentsAreTheirRawTexts)
{
    // The round trip shows that the two functions undo each other, but it would still pass if both
    // changed their texts together.
    for (const auto reason : {CloudConflictReason::concurrentChange, CloudConflictReason::permanentlyDeleted,
                              CloudConflictReason::idCollision})
        EXPECT_EQ(cloudConflictReason(rawValue(reason)), reason);
    for (const auto intent : {CloudConflictIntent::preservedValue, CloudConflictIntent::pendingDeletion})
        EXPECT_EQ(cloudConflictIntent(rawValue(intent)), intent);
    // Fixed literals pin the texts themselves. The same spellings are decoded from the row in
    // validRow, so renaming one would make such rows unreadable.
    EXPECT_EQ(rawValue(CloudConflictReason::idCollision), "idCollision");
    EXPECT_EQ(rawValue(CloudConflictIntent::pendingDeletion), "pendingDeletion");
}

} // namespace
} // namespace tw
