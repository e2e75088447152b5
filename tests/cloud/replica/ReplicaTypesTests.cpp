// The values at the replica's boundary: a local edit's kind, lower-cased
// object ID and root key, and its printing, which never shows either.

#include "cloud/CloudTestPrinting.h"
#include "cloud/replica/CloudReplicaTypes.h"

#include <QDebug>

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(ReplicaTypes, ALocalEditNamesItsObjectInLowerCaseAndPrintsRedacted)
{
    VaultPreferencesPayload preferences;
    preferences.id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    preferences.language = "zh-Hans";
    preferences.appearance = "dark";
    const CloudLocalEdit put = CloudLocalEdit::put(VaultPayload(preferences), VaultRootKey(3));
    EXPECT_TRUE(put.isPut());
    EXPECT_EQ(put.kind(), VaultObjectKind::preferences);
    EXPECT_EQ(put.objectID(), QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"));
    EXPECT_EQ(put.root().keyEpoch(), 3u);

    const CloudLocalEdit removal = CloudLocalEdit::remove(VaultObjectKind::credential,
                                                          QStringLiteral("ABCDEF00-0000-4000-8000-00000000000F"),
                                                          VaultRootKey(4));
    EXPECT_FALSE(removal.isPut());
    ASSERT_TRUE(removal.asDelete());
    EXPECT_EQ(removal.kind(), VaultObjectKind::credential);
    EXPECT_EQ(removal.objectID(), QStringLiteral("abcdef00-0000-4000-8000-00000000000f"));
    EXPECT_EQ(removal.root().keyEpoch(), 4u);

    for (const CloudLocalEdit* edit : {&put, &removal}) {
        QString printed;
        QDebug(&printed) << *edit;
        EXPECT_EQ(printed.trimmed(), QStringLiteral("CloudLocalEdit(<redacted>)"));
    }
    EXPECT_STREQ(CloudLocalEdit::description(), "CloudLocalEdit(<redacted>)");
}

TEST(ReplicaTypes, TheObjectKeyIsTheKindSlashTheID)
{
    EXPECT_EQ(cloudObjectKey(VaultObjectKind::modelProfile, QStringLiteral("x")), QStringLiteral("modelProfile/x"));
    // "/" sorts below every letter and digit, so joined keys keep the
    // (kind, id) order of a listing.
    EXPECT_LT(cloudObjectKey(VaultObjectKind::connection, QStringLiteral("f")),
              cloudObjectKey(VaultObjectKind::conversation, QStringLiteral("0")));
}

} // namespace
} // namespace tw
