// Who gets the next root key: only members the vault vouches for through
// its membership statements, whatever the service lists. The service here
// lies in each way it could (a member of its own, a swapped key, a revoked
// member listed as approved again, a statement lost or forged), and no
// package is ever built for such a member.

#include "cloud/vault/keymanager/KeyManagerTestKit.h"

#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "cloud/vault/VaultMemberStatus.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace tw::test::keymanager {
namespace {

using Standing = VaultRotationCandidate::Standing;

QByteArray randomKey()
{
    return VaultDeviceWrappingKey::generate().publicKeyData();
}

std::map<QString, Standing> standingsOf(const std::vector<VaultRotationCandidate>& members)
{
    std::map<QString, Standing> out;
    for (const VaultRotationCandidate& member : members)
        out[member.deviceID] = member.standing;
    return out;
}

std::set<QString> recipientsOf(const VaultEpochPlan& plan)
{
    std::set<QString> out;
    for (const VaultApproval& package : plan.packages)
        out.insert(package.request.recipientDeviceID);
    return out;
}

// device-a created the vault and admitted device-b by the code comparison;
// the vault then asks for a rotation.
class MembershipTest : public KeyManagerTest {
protected:
    Device a = device("device-a");
    Device b = device("device-b");

    void SetUp() override
    {
        createVault(a);
        unlockThrough(b, a);
        tw::waitFor(b.keys().refresh());
    }
    void requireRotation()
    {
        vault->requireRotation();
        tw::waitFor(a.keys().refresh());
    }
    std::map<QString, Standing> review() { return standingsOf(tw::waitFor(a.keys().reviewRotation())); }
    const VaultMemberStatement* statementOf(const QString& deviceID, std::uint64_t epoch) const
    {
        for (const VaultMemberStatement& statement : vault->state->memberStatements)
            if (statement.deviceID == deviceID && statement.keyEpoch == epoch)
                return &statement;
        return nullptr;
    }
};

TEST_F(MembershipTest, HonestMembersAreVouchedForAndKeepTheirStatementsAcrossARotation)
{
    // The creator signed its own statement, the approver the newcomer's.
    const VaultControlMember* memberB = vault->member("device-b");
    ASSERT_TRUE(statementOf("device-a", 1) && statementOf("device-b", 1));
    EXPECT_TRUE(statementOf("device-b", 1)->names("device-b", memberB->installationPublicKey,
                                                  memberB->wrappingPublicKey));
    EXPECT_TRUE(statementOf("device-b", 1)->holdsFor(vaultScope(), 1, vault->state->authorizationPublicKey));

    requireRotation();
    EXPECT_EQ(review(), (std::map<QString, Standing>{{"device-a", Standing::recipient},
                                                     {"device-b", Standing::recipient}}));
    rotate(a);
    ASSERT_TRUE(vault->lastPlan);
    EXPECT_EQ(recipientsOf(*vault->lastPlan), (std::set<QString>{"device-a", "device-b"}));
    // The new epoch's statements, signed with the new key.
    ASSERT_TRUE(statementOf("device-a", 2) && statementOf("device-b", 2));
    EXPECT_TRUE(statementOf("device-b", 2)->holdsFor(vaultScope(), 2, vault->state->authorizationPublicKey));

    // b takes over the epoch, and the next rotation still reaches it.
    tw::waitFor(b.keys().refresh());
    EXPECT_EQ(b.keys().rootKeyEpochs(), (std::vector<std::uint64_t>{1, 2}));
    requireRotation();
    EXPECT_EQ(review()["device-b"], Standing::recipient);
}

TEST_F(MembershipTest, NoPackageGoesToAMemberTheVaultDoesNotVouchFor)
{
    const struct {
        const char* name;
        QString device;
        std::function<void(FakeVault&)> lie;
    } cases[] = {
        {"a member of the service's own", "device-x",
         [](FakeVault& v) {
             v.state->members.append({"device-x", randomKey(), randomKey(), VaultMemberStatus::approved});
         }},
        {"a real member's wrapping key swapped", "device-b",
         [](FakeVault& v) { v.member("device-b")->wrappingPublicKey = randomKey(); }},
        {"a real member's installation key swapped", "device-b",
         [](FakeVault& v) { v.member("device-b")->installationPublicKey = randomKey(); }},
        {"a statement dropped", "device-b",
         [](FakeVault& v) {
             v.state->memberStatements.removeIf([](const VaultMemberStatement& s) { return s.deviceID == "device-b"; });
         }},
        {"a statement signed by another vault's key", "device-x",
         [](FakeVault& v) {
             const QByteArray installation = randomKey();
             const QByteArray wrapping = randomKey();
             v.state->members.append({"device-x", installation, wrapping, VaultMemberStatus::approved});
             VaultMemberStatement forged = VaultMemberStatement::make(vaultScope(), "device-x", installation, wrapping,
                                                                      VaultRootKey(1));
             v.state->memberStatements.append(forged);
         }},
        {"a statement re-addressed to the service's key", "device-b",
         [](FakeVault& v) {
             const QByteArray swapped = randomKey();
             v.member("device-b")->wrappingPublicKey = swapped;
             for (VaultMemberStatement& s : v.state->memberStatements)
                 if (s.deviceID == "device-b")
                     s.wrappingPublicKey = swapped;
         }},
        {"an earlier epoch's statement presented for this one", "device-b",
         [](FakeVault& v) {
             for (VaultMemberStatement& s : v.state->memberStatements)
                 if (s.deviceID == "device-b")
                     s.keyEpoch = 0;
         }},
    };
    for (const auto& lie : cases) {
        SCOPED_TRACE(lie.name);
        // Each case on a vault of its own.
        vault = std::make_shared<FakeVault>();
        vault->clock = clock;
        a = device("device-a");
        b = device("device-b");
        SetUp();
        requireRotation();
        lie.lie(*vault);

        EXPECT_EQ(review()[lie.device], Standing::unconfirmed);
        // Not left out by the user: nothing is prepared.
        EXPECT_EQ(keyErrorOf(a.keys().prepareRotation({})), VaultKeyError::Case::invalidMembership);
        EXPECT_FALSE(a.keys().pendingOperation());
        // Left out: the plan has no package for it.
        const VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation({lie.device}));
        EXPECT_FALSE(recipientsOf(plan).contains(lie.device));
        EXPECT_TRUE(recipientsOf(plan).contains("device-a"));
        EXPECT_EQ(a.control->calls("proposeEpoch"), 0);
    }
}

TEST_F(MembershipTest, ARevokedMemberStaysOutWhenTheServiceListsItAgain)
{
    vault->revoke("device-b");
    requireRotation();
    EXPECT_EQ(review()["device-b"], Standing::revoked);
    // The service changes its mind; b's statement of this epoch still holds,
    // but this computer saw the revocation.
    vault->member("device-b")->status = VaultMemberStatus::approved;
    EXPECT_EQ(review()["device-b"], Standing::revoked);
    const VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation({}));
    EXPECT_EQ(recipientsOf(plan), (std::set<QString>{"device-a"}));

    // What this computer saw outlives a restart.
    a.restart(clock);
    EXPECT_TRUE(a.store->stored("device-a")->revokedDevices.contains("device-b"));
}

TEST_F(MembershipTest, AConfirmedMemberCannotBeLeftOutAndThisComputerNeverCan)
{
    requireRotation();
    EXPECT_EQ(keyErrorOf(a.keys().prepareRotation({"device-b"})), VaultKeyError::Case::invalidMembership);
    EXPECT_EQ(keyErrorOf(a.keys().prepareRotation({"device-a"})), VaultKeyError::Case::invalidMembership);
    EXPECT_FALSE(a.keys().pendingOperation());
}

TEST_F(MembershipTest, AVaultWithoutStatementsSignsItsOwnAndConfirmsOthersByTheirCode)
{
    // A vault made before statements existed.
    vault->state->memberStatements.clear();
    tw::waitFor(a.keys().refresh());
    ASSERT_TRUE(statementOf("device-a", 1)) << "a signs its own at its next refresh";
    EXPECT_FALSE(statementOf("device-b", 1)) << "nobody signs for another unasked";

    requireRotation();
    EXPECT_EQ(review()["device-b"], Standing::unconfirmed);

    // The code b shows is worked out from b's own keys: a code from other
    // keys does not confirm it, nor does a.
    const std::optional<QString> codeOfB = b.keys().memberCode();
    ASSERT_TRUE(codeOfB);
    EXPECT_EQ(codeOfB->size(), 24);
    EXPECT_EQ(*codeOfB, *a.keys().memberCodeOf("device-b", b.installationKey,
                                               vault->member("device-b")->wrappingPublicKey));
    EXPECT_EQ(keyErrorOf(a.keys().confirmMember("device-b", *a.keys().memberCode())),
              VaultKeyError::Case::fingerprintMismatch);
    EXPECT_EQ(keyErrorOf(a.keys().confirmMember("device-a", *a.keys().memberCode())),
              VaultKeyError::Case::invalidMembership);
    EXPECT_EQ(review()["device-b"], Standing::unconfirmed);

    tw::waitFor(a.keys().confirmMember("device-b", *codeOfB));
    EXPECT_EQ(review()["device-b"], Standing::recipient);
    const VaultEpochPlan plan = tw::waitFor(a.keys().prepareRotation({}));
    EXPECT_EQ(recipientsOf(plan), (std::set<QString>{"device-a", "device-b"}));
}

TEST_F(MembershipTest, ASwappedKeyGivesAnotherCodeSoTheComparisonFails)
{
    requireRotation();
    const QString codeOfB = *b.keys().memberCode();
    vault->member("device-b")->wrappingPublicKey = randomKey();
    EXPECT_EQ(keyErrorOf(a.keys().confirmMember("device-b", codeOfB)), VaultKeyError::Case::fingerprintMismatch);
    EXPECT_EQ(review()["device-b"], Standing::unconfirmed);
}

} // namespace
} // namespace tw::test::keymanager
