// The runtime index: what a prepared batch builds, its JSON form and the
// validity checks over stored indexes (a table of single faults over one
// valid index), the version tokens and the current-version check.

#include "cloud/bindings/DesktopCloudRuntimeIndex.h"

#include "cloud/KeychainItemAccess.h"
#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/bindings/publication/BindingTestKit.h"
#include "cloud/vault/VaultPayload.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw::test {
namespace {

using namespace bindings;
using Index = DesktopCloudRuntimeIndex;

// Builds runtime indexes from small plans through the real preparation step, always for one fixed
// publication ID, then compares, serialises or damages them. The staged account names are derived
// separately from the prepared batch and handed to isValid as the list the index has to match, so
// a test can put the two out of step. Tests share nothing but the constant ID, since each builds
// its own batch and index. The last two tests need no index and call the version functions
// directly.
const QUuid publication{QStringLiteral("{3f2a1c9e-0b7d-4e55-9a61-2c8e7d4b1f00}")};

// Asks the batch for one account name per credential, in the batch's own order. For mixedPlan that
// is three names: the profile's key first, then the connection's two.
QStringList stagedKeys(const DesktopCloudPreparedBindings& prepared, const QUuid& batch = publication)
{
    QStringList keys;
    for (std::size_t i = 0; i < prepared.credentials().size(); ++i)
        keys << prepared.stagedCredentialAccount(i, batch);
    return keys;
}

// One profile with a key, one without, one key-pair connection.
CloudBindingPlan mixedPlan()
{
    std::vector<CloudEligibleModel> m;
    // Number 2 goes in ahead of number 1 so that plan order differs from number order; an index
    // that sorted its profiles would fail the order checks.
    m.push_back(eligibleModel(2));
    m.push_back(eligibleModel(1, false));
    std::vector<CloudEligibleConnection> c;
    c.push_back(eligibleConnection(30));
    return plan(std::move(m), std::move(c));
}

// Keeps the staged names beside the index, so a case can change one and leave the other as built.
// The batch stays as well, because its scope key is the expected value passed to isValid.
struct Built {
    DesktopCloudPreparedBindings prepared;
    Index index;
    QStringList keys;
};

Built build(CloudBindingPlan p)
{
    auto prepared = DesktopCloudPreparedBindings::make(std::move(p), deviceID());
    Index index = Index::make(prepared, deviceID(), publication);
    // The names have to be read while prepared still holds the batch, because the return statement
    // moves it away.
    QStringList keys = stagedKeys(prepared);
    return Built{std::move(prepared), std::move(index), std::move(keys)};
}

TEST(RuntimeIndex, BuildsEntriesInPlanOrderWithTheirStagedItems)
{
    const Built b = build(mixedPlan());
    const Index& index = b.index;
    EXPECT_EQ(index.scope, scope());
    EXPECT_EQ(index.deviceID, deviceID());
    EXPECT_EQ(index.publicationID, publication);
    EXPECT_EQ(index.scopeKey, b.prepared.scopeKey());
    ASSERT_EQ(index.entries.size(), 3u);

    // Profiles first, each in plan order, then connections.
    EXPECT_EQ(index.entries[0].model->id, uuid(2));
    EXPECT_EQ(index.entries[0].objectKind(), VaultObjectKind::modelProfile);
    EXPECT_EQ(index.entries[0].version, "s3");
    // The digest function takes a model pointer and a connection pointer; the payload an entry
    // does not hold is passed as null.
    EXPECT_EQ(index.entries[0].configDigest, cloudConfigDigest(&*index.entries[0].model, nullptr));
    EXPECT_TRUE(index.entries[1].credentials.empty());
    EXPECT_EQ(index.entries[2].objectKind(), VaultObjectKind::connection);
    ASSERT_EQ(index.entries[2].credentials.size(), 2u);

    const Index::Credential& key = index.entries[0].credentials.at(0);
    EXPECT_EQ(key.id, QString::fromStdString(uuid(100002)));
    EXPECT_EQ(key.bindingID, QString::fromStdString(uuid(2)));
    EXPECT_EQ(key.type, VaultCredentialType::apiKey);
    EXPECT_EQ(key.version, "s5");
    EXPECT_EQ(key.itemKey, b.prepared.stagedCredentialAccount(0, publication));
    // The account name depends on the secret as well as on the scope key and publication.
    // Recomputing it with the right secret gives the item key back and with "swapped" it does not,
    // so a replaced secret shows up as a name mismatch.
    EXPECT_EQ(key.stagedAccount(index.scopeKey, publication, secretOf(uuid(100002))), key.itemKey);
    EXPECT_NE(key.stagedAccount(index.scopeKey, publication, "swapped"), key.itemKey);

    EXPECT_TRUE(index.isValid(b.prepared.scopeKey(), publication, b.keys));
}

TEST(RuntimeIndex, JsonFormKeepsTheKeysAndReadsBackEqual)
{
    const Built b = build(mixedPlan());
    const Json j = json::encode(b.index);
    // Goes through text and the strict parser instead of decoding j directly, so the written form
    // itself has to be readable.
    EXPECT_EQ(json::decode<Index>(json::parseStrict(json::serialize(j))), b.index);

    // Collects member names in iteration order. Comparing the whole list makes an added, missing
    // or renamed member fail, which looking up single members would not.
    auto keysOf = [](const Json& object) {
        std::vector<std::string> keys;
        for (auto it = object.begin(); it != object.end(); ++it)
            keys.push_back(it.key());
        return keys;
    };
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"deviceID", "entries", "publicationID", "scope", "scopeKey"}));
    // The constant is written in lower case with braces, while the JSON form is upper case without
    // them; this string comparison is exact.
    EXPECT_EQ(j["publicationID"], "3F2A1C9E-0B7D-4E55-9A61-2C8E7D4B1F00");
    EXPECT_EQ(keysOf(j["scope"]), (std::vector<std::string>{"accountID", "issuer", "subject", "vaultID"}));
    // An entry writes only the payload it holds: there is no "connection" member here, not even a
    // null one, and no "model" member in entry 2.
    EXPECT_EQ(keysOf(j["entries"][0]),
              (std::vector<std::string>{"configDigest", "credentials", "model", "version"}));
    EXPECT_EQ(keysOf(j["entries"][2]),
              (std::vector<std::string>{"configDigest", "connection", "credentials", "version"}));
    const Json& credential = j["entries"][0]["credentials"][0];
    EXPECT_EQ(keysOf(credential),
              (std::vector<std::string>{"bindingID", "fingerprint", "id", "itemKey", "type", "version"}));
    EXPECT_EQ(credential["type"], "apiKey");
    EXPECT_EQ(credential["fingerprint"],
              b.index.entries[0].credentials[0].fingerprint.toBase64().toStdString());
    // The payload is the profile's own record.
    EXPECT_EQ(json::serialize(j["entries"][0]["model"]),
              VaultPayload(VaultModelProfilePayload(*b.index.entries[0].model)).canonicalJSON());
}

TEST(RuntimeIndex, EntryBound)
{
    // Numbers 1 to 2048, with a key for each even i: 1024 profiles with a credential and 1024
    // without, all within the bound.
    std::vector<CloudEligibleModel> m;
    for (int i = 0; i < 2048; ++i)
        m.push_back(eligibleModel(1 + i, i % 2 == 0));
    Built b = build(plan(std::move(m), {}));
    EXPECT_TRUE(b.index.isValid(b.prepared.scopeKey(), publication, b.keys));

    // One more, as if read from storage.
    Index stored = b.index;
    // Number 5000 lies outside 1 to 2048, the profile has no credential, and its digest is
    // computed to match. IDs, staged list and digests therefore stay in order, and the count of
    // 2049 is what makes the index invalid.
    Index::Entry extra;
    extra.model = modelConfig(5000, false);
    extra.version = "s1";
    extra.configDigest = cloudConfigDigest(&*extra.model, nullptr);
    stored.entries.push_back(extra);
    EXPECT_FALSE(stored.isValid(b.prepared.scopeKey(), publication, b.keys));

    std::vector<CloudEligibleModel> more;
    for (int i = 0; i < 2049; ++i)
        more.push_back(eligibleModel(1 + i, false));
    // Preparation stays outside the try block: 2049 profiles must get through it, and
    // limitExceeded has to come from Index::make.
    const auto prepared = DesktopCloudPreparedBindings::make(plan(std::move(more), {}), deviceID());
    try {
        Index::make(prepared, deviceID(), publication);
        ADD_FAILURE() << "2049 entries built";
    } catch (const DesktopCloudRuntimeError& error) {
        EXPECT_EQ(error.value(), DesktopCloudRuntimeError::Case::limitExceeded);
    }
}

// Every case applies its change to a fresh valid index. Two cases expect a valid result, the
// unchanged index and a profile that loses its credential ID together with its credential, which
// shows that the checks do not simply reject any edit.
TEST(RuntimeIndex, SingleFaultsMakeItInvalid)
{
    using Change = std::function<void(Index&, QStringList&)>;
    // The explicit reference return type matters: without it the lambda would return a copy and
    // the edits would never reach the index.
    auto entry = [](Index& index, std::size_t i) -> Index::Entry& { return index.entries.at(i); };
    // Cases that edit a payload call this when the digest is not the point. Otherwise the stale
    // digest would already make the entry invalid and hide whether the intended rule works.
    auto redigest = [](Index::Entry& e) {
        e.configDigest = cloudConfigDigest(e.model ? &*e.model : nullptr, e.connection ? &*e.connection : nullptr);
    };
    struct Case {
        const char* name;
        // Receives both the index and the staged list, so a fault can sit in either one.
        Change change;
        bool valid;
    };
    const std::vector<Case> cases{
        {"unchanged", [](Index&, QStringList&) {}, true},
        {"device ID with a line feed", [](Index& x, QStringList&) { x.deviceID = "dev\nice"; }, false},
        {"device ID of 129 bytes", [](Index& x, QStringList&) { x.deviceID = QString(129, u'd'); }, false},
        {"another scope key expected",
         [](Index& x, QStringList&) { x.scopeKey = cloudBindingScopeKey(scope(), "device-2"); }, false},
        {"scope that does not give the key",
         [](Index& x, QStringList&) { x.scope = bindings::scope("0b7b7f0e-2a55-4d0c-9f3e-5d9b1a4c7e11"); }, false},
        {"another publication",
         [](Index& x, QStringList&) { x.publicationID = QUuid::createUuid(); }, false},
        {"one extra staged item", [](Index&, QStringList& keys) { keys << keys.front() + "0"; }, false},
        {"one staged item missing", [](Index&, QStringList& keys) { keys.removeLast(); }, false},
        {"a staged item listed twice", [](Index&, QStringList& keys) { keys.back() = keys.front(); }, false},
        {"an entry with neither payload",
         [&](Index& x, QStringList&) { entry(x, 1).model.reset(); }, false},
        {"an entry with both payloads",
         [&](Index& x, QStringList&) { entry(x, 2).model = modelConfig(9, false); }, false},
        {"profile listed twice, the second upper-cased",
         [&](Index& x, QStringList&) {
             // Entry 1 has no credentials, so repeating it leaves the staged list matching. With
             // the digest renewed, what remains is the same ID in another letter case, which must
             // count as a duplicate.
             Index::Entry copy = entry(x, 1);
             for (char& c : copy.model->id)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             redigest(copy);
             x.entries.push_back(copy);
         },
         false},
        {"credential ID upper-cased",
         [&](Index& x, QStringList&) { entry(x, 0).credentials[0].id = entry(x, 0).credentials[0].id.toUpper(); },
         false},
        {"profile without credential ID holding one",
         [&](Index& x, QStringList& keys) {
             // The credential and its staged item both stay, so the entry holds a credential that
             // its profile no longer names.
             Index::Entry& e = entry(x, 0);
             e.model->credentialID.reset();
             redigest(e);
             Q_UNUSED(keys);
         },
         false},
        {"profile without credential ID and without credentials",
         [&](Index& x, QStringList& keys) {
             Index::Entry& e = entry(x, 0);
             e.model->credentialID.reset();
             redigest(e);
             // The item key is read from the credential, so it has to leave the list before the
             // credentials are cleared. The list drops from three names to two, in step with the
             // index.
             keys.removeAll(e.credentials[0].itemKey);
             e.credentials.clear();
         },
         true},
        {"profile's key typed password",
         [&](Index& x, QStringList&) { entry(x, 0).credentials[0].type = VaultCredentialType::password; }, false},
        {"31-byte fingerprint",
         [&](Index& x, QStringList&) { entry(x, 0).credentials[0].fingerprint.chop(1); }, false},
        {"33-byte fingerprint",
         [&](Index& x, QStringList&) { entry(x, 0).credentials[0].fingerprint.append('x'); }, false},
        {"fingerprint of another endpoint",
         [&](Index& x, QStringList&) { entry(x, 0).credentials[0].fingerprint[0] ^= 1; }, false},
        {"configuration changed after digesting",
         [&](Index& x, QStringList&) { entry(x, 0).model->name = "renamed"; }, false},
        {"entry version zero", [&](Index& x, QStringList&) { entry(x, 0).version = "s0"; }, false},
        {"credential version with a sign",
         [&](Index& x, QStringList&) { entry(x, 2).credentials[1].version = "l+4"; }, false},
        {"binding ID of another object",
         [&](Index& x, QStringList&) { entry(x, 2).credentials[0].bindingID = QString::fromStdString(uuid(2)); },
         false},
        {"connection credential it does not name",
         [&](Index& x, QStringList&) { entry(x, 2).connection->credentialIDs.pop_back(); redigest(entry(x, 2)); },
         false},
        {"connection key typed password",
         [&](Index& x, QStringList&) { entry(x, 2).credentials[0].type = VaultCredentialType::password; }, false},
        {"five credentials on one connection",
         [&](Index& x, QStringList&) {
             // Starts at two credentials and appends three copies of the last one, which takes the
             // connection to five.
             Index::Entry& e = entry(x, 2);
             while (e.credentials.size() < 5)
                 e.credentials.push_back(e.credentials.back());
         },
         false},
        {"two entries sharing a credential ID",
         [&](Index& x, QStringList&) {
             // Only the ID is taken over from the profile's key; the item key stays, so the staged
             // list still matches.
             entry(x, 2).credentials[0].id = entry(x, 0).credentials[0].id;
         },
         false},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so one case's change cannot carry over into the next.
        Built b = build(mixedPlan());
        c.change(b.index, b.keys);
        // The expected scope key comes from the batch, not from the index, so a case that
        // overwrites index.scopeKey meets a mismatch.
        EXPECT_EQ(b.index.isValid(b.prepared.scopeKey(), publication, b.keys), c.valid) << c.name;
    }
}

TEST(RuntimeIndex, ConfigDigestHashesTheSlashUnescaped)
{
    Built b = build(planOf(1, 0));
    Index::Entry& e = b.index.entries[0];
    // Both assertions guard the replacement below: there must be a slash to escape, and none may
    // be escaped already, or the altered text would prove nothing.
    ASSERT_NE(e.model->endpoint.find('/'), std::string::npos);
    QByteArray escaped = VaultPayload(VaultModelProfilePayload(*e.model)).canonicalJSON();
    ASSERT_FALSE(escaped.contains("\\/"));
    // JSON readers take "\/" and "/" as the same character, so the record keeps its meaning while
    // its bytes change. The digest made from these bytes must be refused, which ties it to one
    // exact spelling.
    escaped.replace("/", "\\/");
    e.configDigest = keychainAccountDigest({QStringLiteral("model"), QString::fromLatin1(escaped.toBase64())});
    EXPECT_FALSE(e.isValid());
}

TEST(RuntimeIndex, VersionTokens)
{
    // A token is "s" or "l" followed by a decimal number from 1 to 9223372036854775807, the
    // largest signed 64-bit value. Leading zeros, signs, spaces and an upper-case prefix are
    // refused, so a number has one spelling.
    const std::vector<std::pair<QString, bool>> cases{
        {"s1", true},
        {"l42", true},
        {"s9223372036854775807", true},
        {"s9223372036854775808", false},
        {"s0", false},
        {"l0", false},
        {"s01", false},
        {"s+1", false},
        {"s-1", false},
        {"s 1", false},
        {"s1 ", false},
        {"s", false},
        {"", false},
        {"x1", false},
        {"S1", false},
    };
    for (const auto& [token, valid] : cases)
        EXPECT_EQ(isValidVersionToken(token), valid) << token.toStdString();
    // The unsigned argument can hold 9223372036854775808, one past the signed maximum; the token
    // made from it must fail like the handwritten one.
    EXPECT_FALSE(isValidVersionToken(CloudBindingVersion::server(9223372036854775808ull).token()));
}

TEST(RuntimeIndex, CurrentVersion)
{
    // The defaults describe an entry without local edit or deletion, so each row below states only
    // what sets it apart.
    auto entryOf = [](VaultObjectKind kind, const char* id, std::optional<std::uint64_t> revision,
                      std::int64_t local = 0, bool edited = false, bool deleted = false) {
        CloudReplicaEntry e;
        e.kind = kind;
        e.id = QString::fromLatin1(id);
        e.serverRevision = revision;
        e.localVersion = local;
        e.hasLocalEdit = edited;
        e.isDeleted = deleted;
        return e;
    };
    using K = VaultObjectKind;
    // "a" exists under two kinds with different revisions, "b" has a local edit on top of server
    // revision 3, "c" is deleted, "d" has no revision at all, and credential "e" is listed twice.
    const std::vector<CloudReplicaEntry> replica{
        entryOf(K::connection, "a", 7),
        entryOf(K::modelProfile, "a", 3),
        entryOf(K::modelProfile, "b", 3, 5, true),
        entryOf(K::modelProfile, "c", 3, 0, false, true),
        entryOf(K::modelProfile, "d", std::nullopt),
        entryOf(K::credential, "e", 2),
        entryOf(K::credential, "e", 9),
    };
    struct Case {
        K kind;
        const char* id;
        const char* version;
        bool current;
    };
    // An edited entry answers to its local version: "b" is current at l5 and no longer at s3. A
    // missing revision does not read as s0, ID case counts, and for the repeated "e" the first row
    // decides, so s2 is current and s9 is not.
    const std::vector<Case> cases{
        {K::modelProfile, "a", "s3", true},
        {K::modelProfile, "a", "s7", false},
        {K::connection, "a", "s7", true},
        {K::modelProfile, "A", "s3", false},
        {K::modelProfile, "b", "l5", true},
        {K::modelProfile, "b", "s3", false},
        {K::modelProfile, "c", "s3", false},
        {K::modelProfile, "d", "s0", false},
        {K::modelProfile, "z", "s1", false},
        {K::credential, "e", "s2", true},
        {K::credential, "e", "s9", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isCurrentVersion(c.kind, QString::fromLatin1(c.id), QString::fromLatin1(c.version), replica),
                  c.current)
            << c.id << " " << c.version;
}

} // namespace
} // namespace tw::test
