/*
 * Pins down the bytes an epoch completion signs and the JSON it is written as. Both tests start
 * from one fixed value, so the literals they compare with (epoch 4, version 9, cursor 123,
 * signature bytes 0x44) have a single source. One test splits the signed message back into its
 * framed parts; the other writes canonical JSON, parses it and compares the result with the
 * starting value. No key takes part: the signature is filler and is not verified here.
 */
#include "cloud/vault/control/ControlTestKit.h"

#include "cloud/CloudLabels.h"
#include "cloud/vault/VaultEpochCompletion.h"
#include "cloud/vault/VaultFraming.h"

#include <gtest/gtest.h>

namespace tw::test::control {
namespace {

VaultEpochCompletion fixedCompletion()
{
    return VaultEpochCompletion{fixedScope(), 4, 9, 123, filled('\x44', 64)};
}

TEST(VaultEpochCompletion, MessageFramesTheScopeAndTheThreeCountersUnderItsOwnLabel)
{
    VaultEpochCompletion completion = fixedCompletion();
    // A negative cursor shows the sign carried through all eight bytes.
    completion.expectedCursor = -2;
    const auto parts = splitFraming(completion.signedMessage());
    ASSERT_TRUE(parts);
    // One label, four scope parts and three counters make 8. The indexing below relies on this
    // count, hence ASSERT.
    ASSERT_EQ(parts->size(), 8);
    EXPECT_EQ((*parts)[0], cloudlabels::vault::epochCompletion.toByteArray());
    const QList<QByteArray> scope = fixedScope().canonicalParts();
    for (int index = 0; index < 4; ++index)
        EXPECT_EQ((*parts)[index + 1], scope[index]) << index;
    EXPECT_EQ((*parts)[5], QByteArray::fromHex("0000000000000004"));
    EXPECT_EQ((*parts)[6], QByteArray::fromHex("0000000000000009"));
    // The cursor in two's complement.
    EXPECT_EQ((*parts)[7], QByteArray::fromHex("fffffffffffffffe"));

    // The signature is not part of the message; every other field is.
    VaultEpochCompletion resigned = completion;
    resigned.signature = filled('\x45', 64);
    EXPECT_EQ(resigned.signedMessage(), completion.signedMessage());
    // The unary plus turns each lambda into a plain function pointer; without it the braced list
    // would have no common element type.
    for (auto change : {+[](VaultEpochCompletion& c) { c.keyEpoch += 1; },
                        +[](VaultEpochCompletion& c) { c.expectedVersion += 1; },
                        +[](VaultEpochCompletion& c) { c.expectedCursor += 1; },
                        +[](VaultEpochCompletion& c) { c.scope = otherVaultScope(); }}) {
        VaultEpochCompletion changed = completion;
        change(changed);
        EXPECT_NE(changed.signedMessage(), completion.signedMessage());
    }
}

TEST(VaultEpochCompletion, JSONHasTheFiveMembersInSortedOrderAndReadsBack)
{
    const VaultEpochCompletion completion = fixedCompletion();
    const QByteArray body = sjson::writeCanonical(completion.toJson(), sjson::Slash::raw);
    EXPECT_TRUE(body.startsWith(R"({"expectedCursor":123,"expectedVersion":9,"keyEpoch":4,"scope":{)"));
    const QByteArray signatureMember = QByteArray(R"("signature":")") + filled('\x44', 64).toBase64() + R"("})";
    EXPECT_TRUE(body.endsWith(signatureMember));
    EXPECT_EQ(VaultEpochCompletion::fromJson(sjson::parse(body)), completion);

    // Unknown members are ignored; a missing or mistyped one is refused.
    QByteArray extra = body;
    // Index 1 is just after the opening brace, so "note" lands before "expectedCursor" and the
    // reader must also cope with unsorted members.
    extra.insert(1, R"("note":1,)");
    EXPECT_EQ(VaultEpochCompletion::fromJson(sjson::parse(extra)), completion);
    // replace() edits in place, so each case works on its own copy of the body.
    for (const QByteArray& broken : {QByteArray(body).replace("\"keyEpoch\":4,", ""),
                                     QByteArray(body).replace("\"expectedCursor\":123", "\"expectedCursor\":\"123\""),
                                     QByteArray(body).replace("\"expectedVersion\":9", "\"expectedVersion\":-9")}) {
        SCOPED_TRACE(broken.toStdString());
        EXPECT_ANY_THROW(VaultEpochCompletion::fromJson(sjson::parse(broken)));
    }
}

} // namespace
} // namespace tw::test::control
