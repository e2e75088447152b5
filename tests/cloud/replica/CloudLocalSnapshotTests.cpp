// Sealed local snapshots: what a stored header may hold, that every bound
// field is authenticated (the causal base's presence apart from its value),
// the per-kind ciphertext limit, the JSON form's reading rules, and that a
// root key of another epoch is reported before anything else is judged.

#include "cloud/replica/ReplicaEditsTestKit.h"

#include "cloud/replica/CloudLocalSnapshot.h"
#include "foundation/StrictJson.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace tw::test {
namespace {

// The tests seal small edits and look at two layers separately. Decoding judges the JSON form and
// the members' types, so it accepts a header with format 2 or local version 0; open and
// additionalData then judge the values, and open also authenticates them together with the scope,
// kind and id it is given. Tests that alter a header change one member of a sealed snapshot and,
// where the stored form matters, pass it through encoded() and decode before opening it. Each test
// makes its own root key and snapshots, so they share only this id and the sealedPut helper.
const QString objectID = editsUUID(1);

// The defaults give the plainest snapshot, local version 1 and no causal base, so a test names
// only what it varies. The text "first" is what summaryOf returns once the snapshot opens.
CloudLocalSnapshot sealedPut(const VaultRootKey& root, std::optional<std::uint64_t> base = std::nullopt,
                             std::int64_t localVersion = 1)
{
    return CloudLocalSnapshot::seal(putEdit(objectID, "first", root), replicaScope(), localVersion, base);
}

TEST(CloudLocalSnapshot, PutOpensToItsPayloadAndDeleteToNothing)
{
    const VaultRootKey root(3);
    // Format 1, local version 2, epoch 3 and base 4 all differ, so two header members exchanged by
    // mistake would show in the checks below.
    const CloudLocalSnapshot put = sealedPut(root, 4, 2);
    EXPECT_EQ(put.formatVersion, 1);
    EXPECT_EQ(put.keyEpoch, 3u);
    EXPECT_EQ(put.localVersion, 2);
    EXPECT_EQ(put.action, QStringLiteral("PUT"));
    EXPECT_EQ(put.causalBase, std::optional<std::uint64_t>(4));
    EXPECT_EQ(put.nonce.size(), 12);
    // Opening the reread copy rather than put itself shows that the stored bytes alone are enough
    // to get the payload back.
    const CloudLocalSnapshot reread = CloudLocalSnapshot::decode(put.encoded());
    EXPECT_TRUE(reread == put);
    EXPECT_EQ(summaryOf(reread.open(replicaScope(), VaultObjectKind::taskReceipt, objectID, root)), "first");

    // The edit is made with the id in upper case and opened with the lower-case one. Since open
    // takes ids exactly as given, the id must have been lowered before it was bound.
    const CloudLocalSnapshot deletion = CloudLocalSnapshot::seal(
        CloudLocalEdit::remove(VaultObjectKind::connection, objectID.toUpper(), root.duplicate()), replicaScope(), 1,
        std::nullopt);
    EXPECT_EQ(deletion.action, QStringLiteral("DELETE"));
    // A deletion has an empty plaintext, so only the 16 bytes that encryption adds to every
    // plaintext remain.
    EXPECT_EQ(deletion.ciphertext.size(), 16);
    // An empty optional is the successful result for a deletion; a snapshot that does not open
    // throws instead.
    EXPECT_FALSE(deletion.open(replicaScope(), VaultObjectKind::connection, objectID, root).has_value());
}

TEST(CloudLocalSnapshot, TwoSealsOfOneEditDiffer)
{
    const VaultRootKey root(3);
    const CloudLocalSnapshot a = sealedPut(root);
    const CloudLocalSnapshot b = sealedPut(root);
    // The edit id and the nonce are drawn anew by each seal, so even the same payload under the
    // same root, version and base gives another ciphertext. Saving one edit twice must never
    // repeat a nonce.
    EXPECT_NE(a.editID, b.editID);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    // Opening refuses an edit id in upper case, so seal has to write it in lower case: 32 hex
    // digits and 4 hyphens, 36 characters.
    EXPECT_EQ(a.editID, a.editID.toLower());
    EXPECT_EQ(a.editID.size(), 36);
}

// Each row changes the stored header (or the place it is opened as) and
// names what opening must report.
TEST(CloudLocalSnapshot, OpeningJudgesEveryBoundField)
{
    const VaultRootKey root(3);
    // Sealed on base 0, not without one, so that the row removing the base tells an absent base
    // from the value 0.
    const CloudLocalSnapshot original = sealedPut(root, 0);
    const VaultScope otherScope = replicaScope(1);
    struct Case {
        const char* name;
        std::function<void(CloudLocalSnapshot&)> edit;
        VaultObjectKind kind = VaultObjectKind::taskReceipt;
        QString id = objectID;
        bool otherScope = false;
        std::string expected;
    };
    // Some rows hold values no header may have, such as local version 0 or a nonce of 11 bytes.
    // Causal base 1 and local version 2 are valid in themselves, so only authentication can tell
    // that they are not what was sealed. The rows from "another scope" on leave the snapshot alone
    // and change the place it is opened as. All report the same corrupt, so a caller cannot learn
    // which check refused.
    const std::vector<Case> cases = {
        {"unchanged", [](CloudLocalSnapshot&) {}, VaultObjectKind::taskReceipt, objectID, false, "ok"},
        {"causal base 0 removed", [](CloudLocalSnapshot& s) { s.causalBase.reset(); }, VaultObjectKind::taskReceipt,
         objectID, false, "CloudReplicaError.corrupt"},
        {"causal base 1", [](CloudLocalSnapshot& s) { s.causalBase = 1; }, VaultObjectKind::taskReceipt, objectID,
         false, "CloudReplicaError.corrupt"},
        {"causal base 2^63", [](CloudLocalSnapshot& s) { s.causalBase = std::uint64_t{1} << 63; },
         VaultObjectKind::taskReceipt, objectID, false, "CloudReplicaError.corrupt"},
        {"edit id upper case", [](CloudLocalSnapshot& s) { s.editID = s.editID.toUpper(); },
         VaultObjectKind::taskReceipt, objectID, false, "CloudReplicaError.corrupt"},
        {"edit id not a UUID", [](CloudLocalSnapshot& s) { s.editID = QStringLiteral("edit-1"); },
         VaultObjectKind::taskReceipt, objectID, false, "CloudReplicaError.corrupt"},
        {"format 2", [](CloudLocalSnapshot& s) { s.formatVersion = 2; }, VaultObjectKind::taskReceipt, objectID,
         false, "CloudReplicaError.corrupt"},
        {"local version 0", [](CloudLocalSnapshot& s) { s.localVersion = 0; }, VaultObjectKind::taskReceipt,
         objectID, false, "CloudReplicaError.corrupt"},
        {"local version 2", [](CloudLocalSnapshot& s) { s.localVersion = 2; }, VaultObjectKind::taskReceipt,
         objectID, false, "CloudReplicaError.corrupt"},
        {"action DELETE", [](CloudLocalSnapshot& s) { s.action = QStringLiteral("DELETE"); },
         VaultObjectKind::taskReceipt, objectID, false, "CloudReplicaError.corrupt"},
        {"action put", [](CloudLocalSnapshot& s) { s.action = QStringLiteral("put"); },
         VaultObjectKind::taskReceipt, objectID, false, "CloudReplicaError.corrupt"},
        {"nonce 11 bytes", [](CloudLocalSnapshot& s) { s.nonce.chop(1); }, VaultObjectKind::taskReceipt, objectID,
         false, "CloudReplicaError.corrupt"},
        {"ciphertext 15 bytes", [](CloudLocalSnapshot& s) { s.ciphertext.truncate(15); },
         VaultObjectKind::taskReceipt, objectID, false, "CloudReplicaError.corrupt"},
        {"one ciphertext bit", [](CloudLocalSnapshot& s) { s.ciphertext[0] = char(s.ciphertext[0] ^ 1); },
         VaultObjectKind::taskReceipt, objectID, false, "CloudReplicaError.corrupt"},
        {"another scope", [](CloudLocalSnapshot&) {}, VaultObjectKind::taskReceipt, objectID, true,
         "CloudReplicaError.corrupt"},
        {"another kind", [](CloudLocalSnapshot&) {}, VaultObjectKind::connection, objectID, false,
         "CloudReplicaError.corrupt"},
        {"another id", [](CloudLocalSnapshot&) {}, VaultObjectKind::taskReceipt, editsUUID(2), false,
         "CloudReplicaError.corrupt"},
        {"id upper case", [](CloudLocalSnapshot&) {}, VaultObjectKind::taskReceipt, objectID.toUpper(), false,
         "CloudReplicaError.corrupt"},
        {"id not a UUID", [](CloudLocalSnapshot&) {}, VaultObjectKind::taskReceipt, QStringLiteral("receipt-1"),
         false, "CloudReplicaError.corrupt"},
    };
    for (const Case& c : cases) {
        // Decoded again for each row, so one row's change cannot carry over into the next.
        CloudLocalSnapshot snapshot = CloudLocalSnapshot::decode(original.encoded());
        c.edit(snapshot);
        // This decode runs outside outcomeOf, so an exception here would fail the test. Each row
        // thus also shows that the altered header still reads as stored JSON and is refused by
        // open alone.
        const CloudLocalSnapshot stored = CloudLocalSnapshot::decode(snapshot.encoded());
        EXPECT_EQ(outcomeOf([&] { stored.open(c.otherScope ? otherScope : replicaScope(), c.kind, c.id, root); }),
                  c.expected)
            << c.name;
    }

    // And the reverse of the first row: a base added where there was none.
    CloudLocalSnapshot withoutBase = sealedPut(root);
    withoutBase.causalBase = 0;
    EXPECT_EQ(outcomeOf([&] { withoutBase.open(replicaScope(), VaultObjectKind::taskReceipt, objectID, root); }),
              "CloudReplicaError.corrupt");
}

TEST(CloudLocalSnapshot, KeyEpochOutsideItsRangeIsCorrupt)
{
    // No root key of epoch 0 or 2^63 exists, so the header check itself
    // stands between such a stored epoch and the key derivation.
    const VaultRootKey root(3);
    // The values are the one just below the range, the first above it, and 2^64 - 1, which would
    // turn into -1 if it were stored as a signed number.
    for (const std::uint64_t epoch : {std::uint64_t{0}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
        CloudLocalSnapshot snapshot = sealedPut(root);
        snapshot.keyEpoch = epoch;
        const CloudLocalSnapshot stored = CloudLocalSnapshot::decode(snapshot.encoded());
        // Asked of additionalData directly, because open compares the epoch with the root's first
        // and would answer missingRoot before it reached the range check.
        EXPECT_EQ(outcomeOf([&] { stored.additionalData(replicaScope(), VaultObjectKind::taskReceipt, objectID); }),
                  "CloudReplicaError.corrupt")
            << epoch;
    }
    CloudLocalSnapshot top = sealedPut(root);
    // The highest epoch allowed. Building the additional data needs neither the root nor the
    // ciphertext, so a header changed after sealing still gives "ok" here.
    top.keyEpoch = (std::uint64_t{1} << 63) - 1;
    EXPECT_EQ(outcomeOf([&] { top.additionalData(replicaScope(), VaultObjectKind::taskReceipt, objectID); }), "ok");
}

TEST(CloudLocalSnapshot, RootOfAnotherEpochComesFirst)
{
    const VaultRootKey root(3);
    CloudLocalSnapshot damaged = sealedPut(root);
    // Three header members are broken and the id passed to open is no UUID, each enough for
    // corrupt. The root of epoch 4 against a snapshot of epoch 3 must still win, so that a caller
    // who merely lacks the key is not told its data is damaged.
    damaged.localVersion = 0;
    damaged.nonce.clear();
    damaged.editID = QStringLiteral("not-an-id");
    const VaultRootKey other(4);
    const QString notAnID = QStringLiteral("x");
    EXPECT_EQ(outcomeOf([&] { damaged.open(replicaScope(), VaultObjectKind::taskReceipt, notAnID, other); }),
              "CloudReplicaError.missingRoot");
}

TEST(CloudLocalSnapshot, SealingRefusesBrokenHeaders)
{
    const VaultRootKey root(3);
    EXPECT_EQ(outcomeOf([&] {
                  CloudLocalSnapshot::seal(putEdit(QStringLiteral("receipt-1"), "x", root), replicaScope(), 1,
                                           std::nullopt);
              }),
              "CloudReplicaError.corrupt");
    // Local versions start at 1, and sealing holds the same bounds as opening; otherwise an edit
    // could be saved that never opens again.
    EXPECT_EQ(outcomeOf([&] {
                  CloudLocalSnapshot::seal(putEdit(objectID, "x", root), replicaScope(), 0, std::nullopt);
              }),
              "CloudReplicaError.corrupt");
    // 2^63 is one past the largest base, the same bound that opening applies.
    EXPECT_EQ(outcomeOf([&] {
                  CloudLocalSnapshot::seal(putEdit(objectID, "x", root), replicaScope(), 1, std::uint64_t{1} << 63);
              }),
              "CloudReplicaError.corrupt");
    // The payload's own rules pass through.
    EXPECT_EQ(outcomeOf([&] {
                  CloudLocalSnapshot::seal(putEdit(objectID, std::string(70'000, 'x'), root), replicaScope(), 1,
                                           std::nullopt);
              }),
              "VaultError.invalidPayload");
}

// The credential limit: a ciphertext of exactly 64 KiB + 16 bytes opens,
// one byte more is refused before any decryption.
TEST(CloudLocalSnapshot, CredentialCiphertextLimit)
{
    const VaultRootKey root(3);
    const QString id = editsUUID(7);
    std::optional<CloudLocalSnapshot> largest;
    // Only a payload of exactly 65,536 bytes tests the limit. As the secret grows, the JSON's
    // length may step over that number for one credential type, so the next type, with other fixed
    // text around the secret, gets its turn.
    for (const VaultCredentialType type : {VaultCredentialType::password, VaultCredentialType::apiKey,
                                           VaultCredentialType::sshPrivateKey, VaultCredentialType::pveToken}) {
        // Once largest is set, this condition ends the search here and skips the loop for the
        // remaining types.
        for (std::size_t secret = 48'900; secret < 49'200 && !largest; ++secret) {
            VaultPayload payload = credentialPayload(id, type, secret);
            if (payload.canonicalJSON().size() != 65'536)
                continue;
            // The payload is moved into the edit, so its size has to be checked before this point.
            // The edit gets a duplicate of the root because the test still opens with root below.
            largest = CloudLocalSnapshot::seal(CloudLocalEdit::put(std::move(payload), root.duplicate()),
                                               replicaScope(), 1, std::nullopt);
        }
    }
    ASSERT_TRUE(largest.has_value()) << "no credential of exactly 64 KiB was found";
    // 65,536 bytes of plaintext and the 16 added by encryption make 65,552.
    ASSERT_EQ(largest->ciphertext.size(), 65'552);
    EXPECT_EQ(outcomeOf([&] { largest->open(replicaScope(), VaultObjectKind::credential, id, root); }), "ok");

    CloudLocalSnapshot over = *largest;
    over.ciphertext.append('\0');
    EXPECT_EQ(outcomeOf([&] { over.open(replicaScope(), VaultObjectKind::credential, id, root); }),
              "CloudReplicaError.corrupt");
}

TEST(CloudLocalSnapshot, StoredFormReading)
{
    const VaultRootKey root(3);
    const CloudLocalSnapshot snapshot = sealedPut(root);
    const QByteArray encoded = snapshot.encoded();
    // An absent base is left out, not written as null; the table below shows that a null would not
    // read back.
    EXPECT_FALSE(encoded.contains("causalBase"));
    const sjson::Value tree = sjson::parse(encoded);
    // Gets the JSON text of a single value by writing it as a one-element array and cutting off
    // the brackets: 3 becomes "[3]", then "3".
    auto rawJSON = [](const sjson::Value& value) {
        return sjson::writeCanonical(sjson::Value::array({value}), sjson::Slash::raw).mid(1).chopped(1);
    };

    // Members written in reverse order, one unknown member: the same snapshot.
    sjson::Object reversed(tree.asObject()->rbegin(), tree.asObject()->rend());
    reversed.emplace_back("comment", sjson::Value::string("ignored"));
    // The text is put together by hand so that the members keep the reversed order.
    QByteArray reversedText = "{";
    for (const sjson::Member& member : reversed) {
        // More than the opening brace means a member is already there, so a comma has to come
        // first.
        if (reversedText.size() > 1)
            reversedText += ',';
        sjson::appendString(reversedText, member.first, sjson::Slash::raw);
        reversedText += ':';
        reversedText += rawJSON(member.second);
    }
    reversedText += '}';
    EXPECT_TRUE(CloudLocalSnapshot::decode(reversedText) == snapshot);

    struct Case {
        const char* name;
        std::string member;
        std::optional<std::string> raw; // nullopt: removed
        std::string expected;
    };
    // 18446744073709551616 is 2^64, one past what 64 unsigned bits hold. 2^63 fits and so reads,
    // although opening would refuse it as an epoch. The number 1.0 is refused for its spelling,
    // and null is not accepted as another way to leave out causalBase.
    const std::vector<Case> cases = {
        {"no editID", "editID", std::nullopt, "DecodingError"},
        {"no nonce", "nonce", std::nullopt, "DecodingError"},
        {"no formatVersion", "formatVersion", std::nullopt, "DecodingError"},
        {"keyEpoch as text", "keyEpoch", "\"3\"", "DecodingError"},
        {"keyEpoch 2^64", "keyEpoch", "18446744073709551616", "DecodingError"},
        {"keyEpoch 2^63 reads", "keyEpoch", "9223372036854775808", "ok"},
        {"localVersion 1.0", "localVersion", "1.0", "DecodingError"},
        {"causalBase null", "causalBase", "null", "DecodingError"},
        {"causalBase -1", "causalBase", "-1", "DecodingError"},
        {"causalBase 0 reads", "causalBase", "0", "ok"},
        {"nonce not Base64", "nonce", "\"***\"", "DecodingError"},
        {"action a number", "action", "1", "DecodingError"},
    };
    for (const Case& c : cases) {
        QByteArray text = "{";
        bool replaced = false;
        auto append = [&](const std::string& name, const QByteArray& raw) {
            if (text.size() > 1)
                text += ',';
            sjson::appendString(text, name, sjson::Slash::raw);
            text += ':';
            text += raw;
        };
        // Copies the members in their order and changes only the one the row names, so a refusal
        // can come from nothing else.
        for (const sjson::Member& member : *tree.asObject()) {
            if (member.first == c.member) {
                // Set for a removed member as well as a replaced one, so it means that the member
                // was found.
                replaced = true;
                if (c.raw)
                    append(member.first, QByteArray::fromStdString(*c.raw));
                continue;
            }
            append(member.first, rawJSON(member.second));
        }
        // Reached for causalBase, which this snapshot does not have; the row's value is added as
        // the last member instead.
        if (!replaced && c.raw)
            append(c.member, QByteArray::fromStdString(*c.raw));
        text += '}';
        EXPECT_EQ(outcomeOf([&] { CloudLocalSnapshot::decode(text); }), c.expected) << c.name;
    }
    // Valid JSON that is not an object fails as a decoding error, while a repeated member is
    // refused by the JSON reader itself.
    EXPECT_EQ(outcomeOf([&] { CloudLocalSnapshot::decode("[1]"); }), "DecodingError");
    EXPECT_EQ(outcomeOf([&] { CloudLocalSnapshot::decode("{\"a\":1,\"a\":2}"); }), "StrictJsonError");
}

// The form encoded() writes is read without a tree; a document that only
// looks like it (an escape, a space, a number past 18 digits, a member
// twice, bytes after the end) reads as the general reader reads it.
TEST(CloudLocalSnapshot, WrittenFormAndLookalikesRead)
{
    const VaultRootKey root(3);
    const CloudLocalSnapshot snapshot = sealedPut(root, 7, 2);
    const QByteArray encoded = snapshot.encoded();
    // Pins the written member order and the absence of spaces, since the replacements below search
    // for this exact text.
    ASSERT_TRUE(encoded.startsWith("{\"action\":\"PUT\",\"causalBase\":7,\"ciphertext\":\""));
    // Everything from the nonce's first character to the end of the document, closing quote and
    // brace included; 9 is the length of the text searched for.
    const QByteArray nonce = encoded.mid(encoded.indexOf("\"nonce\":\"") + 9);
    // Works on a copy, so encoded stays as written for the other rows. The searched texts include
    // JSON punctuation, so they match members, not characters inside a value.
    const auto replaced = [&](const QByteArray& from, const QByteArray& to) {
        QByteArray text = encoded;
        return text.replace(from, to);
    };
    // The nonce's first character as a \u escape: JSON reads the same text.
    QByteArray escapedNonce = encoded;
    const qsizetype nonceAt = encoded.indexOf("\"nonce\":\"") + 9;
    escapedNonce.replace(nonceAt, 1, QByteArray(QByteArray("\\u00") + QByteArray(1, encoded[nonceAt]).toHex()));

    CloudLocalSnapshot biggest = snapshot;
    biggest.localVersion = std::numeric_limits<std::int64_t>::max();
    CloudLocalSnapshot longest = snapshot;
    longest.localVersion = 999999999999999999;
    CloudLocalSnapshot editIDOf0 = snapshot;
    editIDOf0.editID = QStringLiteral("0") + snapshot.editID.mid(1);

    struct Case {
        const char* name;
        QByteArray text;
        std::optional<CloudLocalSnapshot> expected; // nullopt: refused
        std::string outcome;
    };
    // In "nonce twice" the inserted text brings its own closing quote and brace, because nonce
    // runs to the end of the document. An escaped quote is good JSON but not Base64, hence
    // DecodingError and not StrictJsonError. The 19-digit 9223372036854775807 is the largest int64
    // and must not be lost just because it is longer than 18 digits; one more is refused.
    const std::vector<Case> cases = {
        {"as written", encoded, snapshot, "ok"},
        {"escaped nonce character", escapedNonce, snapshot, "ok"},
        {"escaped editID character", replaced("\"editID\":\"" + snapshot.editID.left(1).toUtf8(), "\"editID\":\"\\u0030"),
         editIDOf0, "ok"},
        {"space after a colon", replaced("\"keyEpoch\":", "\"keyEpoch\": "), snapshot, "ok"},
        {"18 digits", replaced("\"localVersion\":2", "\"localVersion\":999999999999999999"), longest, "ok"},
        {"19 digits", replaced("\"localVersion\":2", "\"localVersion\":9223372036854775807"), biggest, "ok"},
        {"past int64", replaced("\"localVersion\":2", "\"localVersion\":9223372036854775808"), std::nullopt,
         "DecodingError"},
        {"leading zero", replaced("\"localVersion\":2", "\"localVersion\":02"), std::nullopt, "StrictJsonError"},
        {"escaped quote in the nonce", replaced("\"nonce\":\"", "\"nonce\":\"\\\""), std::nullopt, "DecodingError"},
        {"nonce twice", replaced("\"}", "\",\"nonce\":\"" + nonce), std::nullopt, "StrictJsonError"},
        {"bytes after the end", encoded + "x", std::nullopt, "StrictJsonError"},
        {"cut short", encoded.chopped(2), std::nullopt, "StrictJsonError"},
    };
    for (const Case& c : cases) {
        std::optional<CloudLocalSnapshot> read;
        EXPECT_EQ(outcomeOf([&] { read = CloudLocalSnapshot::decode(c.text); }), c.outcome) << c.name;
        // Refused rows are finished once their outcome is compared; the others must also hold
        // exactly the expected members, not merely read without an error.
        if (c.expected) {
            ASSERT_TRUE(read) << c.name;
            EXPECT_TRUE(*read == *c.expected) << c.name;
        }
    }
    // What is read opens as the snapshot sealed.
    EXPECT_EQ(outcomeOf([&] { CloudLocalSnapshot::decode(escapedNonce).open(replicaScope(), VaultObjectKind::taskReceipt,
                                                                             objectID, root); }),
              "ok");
}

} // namespace
} // namespace tw::test
