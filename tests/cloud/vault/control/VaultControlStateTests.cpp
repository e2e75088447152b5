/*
 * Tests the control state's JSON form and its validation separately, because the two refuse
 * different things. Decoding rejects documents whose shape, spelling or types are wrong, while
 * validate() judges the values of a state that already decoded. Most tests start from
 * fixedState(), change one place in the document or the struct, and expect a particular outcome.
 * The helpers turn the result of validate() into a value that tables can compare.
 */
#include "cloud/vault/control/ControlTestKit.h"

#include "cloud/vault/VaultControlState.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tw::test::control {
namespace {

// Requires exactly one match. With none, the document would stay as it was and the test would
// check nothing; with two, more would change than the row's name says. EXPECT is used since ASSERT
// cannot return from a function that has a result.
QByteArray replaced(QByteArray document, const QByteArray& from, const QByteArray& to)
{
    EXPECT_EQ(document.count(from), 1) << from.toStdString();
    return document.replace(from, to);
}

// Gives the reason for a refusal. The value returned after ADD_FAILURE only satisfies the
// signature; the test has already failed by then.
VaultKeyError::Case validationError(const VaultControlState& state)
{
    try {
        state.validate();
    } catch (const VaultKeyError& error) {
        return error.value();
    }
    ADD_FAILURE() << "the state passed";
    return VaultKeyError::Case::operationInProgress;
}

// Turns validation into a Boolean and checks on the way that a refusal has the case
// invalidMembership. An exception of another type is not caught and fails the test.
bool passes(const VaultControlState& state)
{
    try {
        state.validate();
        return true;
    } catch (const VaultKeyError& error) {
        EXPECT_EQ(error.value(), VaultKeyError::Case::invalidMembership);
        return false;
    }
}

TEST(VaultControlState, EncodesSortedWithRawSlashesAndReadsBackEqual)
{
    const VaultControlState state = fixedState();
    const QByteArray document = state.encoded();
    // Keys are sorted, so authorizationPublicKey leads the document. Other tests here rely on that
    // when they insert text at the front.
    EXPECT_TRUE(document.startsWith("{\"authorizationPublicKey\":")) << document.toStdString();
    // A writer that escapes slashes would produce https:\/\/ here and break byte-for-byte
    // agreement with other writers.
    EXPECT_TRUE(document.contains("\"issuer\":\"https://id.example/realms/tarnwick\"")) << document.toStdString();
    // Two members are enough to show both words, as the fixture makes the first approved and the
    // second pending.
    EXPECT_TRUE(document.contains("\"status\":\"approved\"") && document.contains("\"status\":\"pending\""));
    EXPECT_EQ(VaultControlState::decode(document), state);
}

TEST(VaultControlState, ReadingIgnoresUnknownKeysButRequiresEveryListedOne)
{
    const QByteArray document = fixedState().encoded();
    // The unknown value is an array with an object inside, so ignoring it means skipping a nested
    // value and not just a scalar.
    EXPECT_EQ(VaultControlState::decode(replaced(document, "{\"authorizationPublicKey\"",
                                                 "{\"futureField\":[1,{}],\"authorizationPublicKey\"")),
              fixedState());

    // Parsed once; every round edits copies, so exactly one key is wrong at a time.
    const sjson::Value full = sjson::parse(document);
    for (const char* key : {"scope", "version", "keyEpoch", "recoveryVersion", "authorizationPublicKey",
                            "rotationFromEpoch", "rotationRequired", "members"}) {
        SCOPED_TRACE(key);
        sjson::Value without = full;
        auto& members = *without.mutableObject();
        std::erase_if(members, [&](const sjson::Member& member) { return member.first == key; });
        EXPECT_THROW(VaultControlState::fromJson(without), DecodingError);
        // A key that is present but null is refused just like a missing one; null does not stand
        // for a default.
        sjson::Value nulled = full;
        for (auto& member : *nulled.mutableObject())
            if (member.first == key)
                member.second = sjson::Value::null();
        EXPECT_THROW(VaultControlState::fromJson(nulled), DecodingError);
    }
}

TEST(VaultControlState, RefusesDocumentsThatDoNotDecode)
{
    const QByteArray document = fixedState().encoded();
    // Each row breaks a valid document in one place. 32 bytes make 44 Base64 characters ending in
    // a single "=", so chopping one character removes just the padding. The space goes in after
    // eight characters, between two groups of four. The row with members as a text renames the
    // array to an unknown key, which keeps the JSON well formed. An extra key inside the scope is
    // refused, although the state itself ignores unknown keys.
    const struct {
        const char* name;
        QByteArray document;
    } cases[] = {
        {"status in other letter case", replaced(document, "\"status\":\"pending\"", "\"status\":\"Pending\"")},
        {"unknown status", replaced(document, "\"status\":\"pending\"", "\"status\":\"invited\"")},
        {"Base64 without padding",
         replaced(document, "\"authorizationPublicKey\":\"" + sjson::encodeBase64(filled('\x5a', 32)) + "\"",
                  "\"authorizationPublicKey\":\"" + sjson::encodeBase64(filled('\x5a', 32)).chopped(1) + "\"")},
        {"Base64 with a space",
         replaced(document, "\"wrappingPublicKey\":\"" + sjson::encodeBase64(filled('\x01', 32)) + "\"",
                  "\"wrappingPublicKey\":\"" + sjson::encodeBase64(filled('\x01', 32)).insert(8, ' ') + "\"")},
        {"Boolean as a number", replaced(document, "\"rotationRequired\":false", "\"rotationRequired\":0")},
        {"members as a text", replaced(document, "\"members\":[", "\"members\":\"none\",\"later\":[")},
        {"a member named twice", replaced(document, "\"keyEpoch\":3", "\"keyEpoch\":3,\"keyEpoch\":3")},
        {"scope with a fifth key",
         replaced(document, "\"subject\":\"user-1\"", "\"subject\":\"user-1\",\"tenant\":\"x\"")},
        {"trailing bytes", document + "x"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Any exception counts, because the rows fail in different layers and do not share one
        // error type.
        EXPECT_ANY_THROW(VaultControlState::decode(entry.document));
    }
    // A strict-JSON failure is the vault's own error, not the reader's.
    EXPECT_THROW(VaultControlState::decode(replaced(document, "\"keyEpoch\":3", "\"keyEpoch\":3,\"keyEpoch\":3")),
                 VaultError);
}

TEST(VaultControlState, ReadsCountersExactlyAndChecksTheirRange)
{
    // Integers read exactly up to 2^64 - 1, never through a double; what
    // decodes is then held to 1..2^63-2 by the check.
    const struct {
        const char* text;
        // None means that decoding itself fails, and `valid` then plays no part. Otherwise it is
        // the exact number expected, even where validation refuses it afterwards.
        // 9223372036854775806 shows why exactness matters: as a double it would round to 2^63 and
        // land outside the range. 1e3 and 1.0 are whole numbers in value but are refused for their
        // spelling.
        std::optional<std::uint64_t> decoded;
        bool valid;
    } cases[] = {
        {"9223372036854775806", 9'223'372'036'854'775'806ULL, true},
        {"9223372036854775807", 9'223'372'036'854'775'807ULL, false},
        {"9223372036854775808", twoTo63, false},
        {"18446744073709551615", 18'446'744'073'709'551'615ULL, false},
        {"18446744073709551616", std::nullopt, false},
        {"0", 0, false},
        {"1e3", std::nullopt, false},
        {"1.0", std::nullopt, false},
        {"-1", std::nullopt, false},
        {"\"7\"", std::nullopt, false},
    };
    const QByteArray document = fixedState().encoded();
    for (const char* field : {"version", "keyEpoch"}) {
        // Rebuilds the fixture's text for the field, "version":7 or "keyEpoch":3. It has to follow
        // fixedState() if those numbers change there.
        const QByteArray from = QByteArray("\"") + field + "\":" + (std::string(field) == "version" ? "7" : "3");
        for (const auto& entry : cases) {
            SCOPED_TRACE(std::string(field) + " = " + entry.text);
            const QByteArray changed = replaced(document, from, QByteArray("\"") + field + "\":" + entry.text);
            if (!entry.decoded) {
                EXPECT_THROW(VaultControlState::decode(changed), DecodingError);
                continue;
            }
            // Decoding has to succeed even for 0 and 2^64 - 1: the reader keeps the number, and
            // passes() below judges it.
            VaultControlState state = VaultControlState::decode(changed);
            EXPECT_EQ(std::string(field) == "version" ? state.version : state.keyEpoch, *entry.decoded);
            // Keep the other rules true so that only the counter decides.
            if (std::string(field) == "keyEpoch")
                state.rotationFromEpoch = 1;
            EXPECT_EQ(passes(state), entry.valid);
        }
    }
}

TEST(VaultControlState, EqualityComparesMembersInOrder)
{
    VaultControlState reordered = fixedState();
    // The same two members in another order make a different state, so code that rebuilds the list
    // must keep its order.
    std::swap(reordered.members[0], reordered.members[1]);
    EXPECT_FALSE(reordered == fixedState());
    // A status alone is enough to make states differ, with keys and IDs untouched.
    VaultControlState restatus = fixedState();
    restatus.members[1].status = VaultMemberStatus::revoked;
    EXPECT_FALSE(restatus == fixedState());
    EXPECT_EQ(fixedState(), fixedState());
}

TEST(VaultControlState, ValidationRules)
{
    using Change = std::function<void(VaultControlState&)>;
    // The limit on device IDs counts UTF-8 bytes, not characters. 64 of these make 128 bytes and
    // pass, while 43 of the three-byte ones make 129 and fail despite being fewer characters.
    const QString twoByteCharacter = QString::fromUtf8("\xc3\xa9");   // é, 2 bytes
    const QString threeByteCharacter = QString::fromUtf8("\xe2\x82\xac"); // €, 3 bytes
    // The limits are tested from both sides. Against version 7, recovery version 7 passes and 8
    // fails. Against key epoch 3, a rotation from epoch 2 passes with or without the flag, one
    // from 3 passes only when rotation is required, and one from 4 fails even then. The list may
    // hold 0 to 100 members, and a revoked member may stay in it. Keys must be exactly 32 bytes,
    // so 31 and 33 are both refused.
    const struct {
        const char* name;
        Change change;
        bool valid;
    } cases[] = {
        {"the fixture", [](VaultControlState&) {}, true},
        {"version 1 with recovery version 1", [](VaultControlState& s) { s.version = 1; s.recoveryVersion = 1; }, true},
        {"version 2^63-2", [](VaultControlState& s) { s.version = twoTo63 - 2; }, true},
        {"version 2^63-1", [](VaultControlState& s) { s.version = twoTo63 - 1; }, false},
        {"version 0", [](VaultControlState& s) { s.version = 0; s.recoveryVersion = 0; }, false},
        {"key epoch 0", [](VaultControlState& s) { s.keyEpoch = 0; s.rotationFromEpoch = 0; }, false},
        {"key epoch 2^63-1", [](VaultControlState& s) { s.keyEpoch = twoTo63 - 1; }, false},
        {"recovery version equal to version", [](VaultControlState& s) { s.recoveryVersion = 7; }, true},
        {"recovery version above version", [](VaultControlState& s) { s.recoveryVersion = 8; }, false},
        {"recovery version 0", [](VaultControlState& s) { s.recoveryVersion = 0; }, false},
        {"rotation from the key epoch, required",
         [](VaultControlState& s) { s.rotationFromEpoch = 3; s.rotationRequired = true; }, true},
        {"rotation from the key epoch, not required", [](VaultControlState& s) { s.rotationFromEpoch = 3; }, false},
        {"rotation from an older epoch, required", [](VaultControlState& s) { s.rotationRequired = true; }, true},
        {"rotation from a later epoch, required",
         [](VaultControlState& s) { s.rotationFromEpoch = 4; s.rotationRequired = true; }, false},
        {"authorization key of 31 bytes", [](VaultControlState& s) { s.authorizationPublicKey.chop(1); }, false},
        {"authorization key of 33 bytes", [](VaultControlState& s) { s.authorizationPublicKey += 'x'; }, false},
        {"no members", [](VaultControlState& s) { s.members.clear(); }, true},
        {"100 members", [](VaultControlState& s) { s = fixedState(100); }, true},
        {"101 members", [](VaultControlState& s) { s = fixedState(101); }, false},
        {"one device ID twice, all else different",
         [](VaultControlState& s) { s.members[1].deviceID = s.members[0].deviceID; }, false},
        {"device ID of 128 bytes (64 characters)",
         [&](VaultControlState& s) { s.members[0].deviceID = twoByteCharacter.repeated(64); }, true},
        {"device ID of 129 bytes (43 characters)",
         [&](VaultControlState& s) { s.members[0].deviceID = threeByteCharacter.repeated(43); }, false},
        {"empty device ID", [](VaultControlState& s) { s.members[1].deviceID.clear(); }, false},
        {"installation key of 31 bytes", [](VaultControlState& s) { s.members[1].installationPublicKey.chop(1); },
         false},
        {"wrapping key of 33 bytes", [](VaultControlState& s) { s.members[0].wrappingPublicKey += 'x'; }, false},
        {"a revoked member", [](VaultControlState& s) { s.members[0].status = VaultMemberStatus::revoked; }, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Built anew for each row, because the change edits the state in place and one row's
        // damage must not reach the next.
        VaultControlState state = fixedState();
        entry.change(state);
        EXPECT_EQ(passes(state), entry.valid);
    }
    // The table sees only a Boolean; this reads the error case itself, on a state whose version is
    // below the range.
    VaultControlState broken = fixedState();
    broken.version = 0;
    EXPECT_EQ(validationError(broken), VaultKeyError::Case::invalidMembership);
}

} // namespace
} // namespace tw::test::control
