// The records of a remote session between two devices: the role's raw
// values, the context's equality, and the peer and session printing no key.
#include "sync/source/DeviceRemoteSession.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(DeviceRemoteSession, OnlyTheTwoRawValuesGiveARole)
{
    const std::pair<std::uint8_t, std::optional<DeviceRemoteRole>> cases[] = {
        {0, std::nullopt}, {1, DeviceRemoteRole::viewer}, {2, DeviceRemoteRole::host},
        {3, std::nullopt}, {255, std::nullopt},
    };
    for (const auto& [raw, role] : cases) {
        SCOPED_TRACE(int(raw));
        EXPECT_EQ(deviceRemoteRole(raw), role);
    }
}

TEST(DeviceRemoteSession, TheContextComparesEveryFieldAndTheKeysNeverPrint)
{
    const DeviceRemoteContext context{QStringLiteral("account"), QStringLiteral("session"), QStringLiteral("viewer"),
                                      QStringLiteral("host")};
    DeviceRemoteContext other = context;
    EXPECT_EQ(other, context);
    other.hostID = QStringLiteral("viewer");
    EXPECT_NE(other, context);

    vaultcrypto::X25519KeyPair ephemeral = vaultcrypto::X25519KeyPair::generate();
    const QByteArray publicKey = ephemeral.publicKey;
    DeviceRemotePeer peer(context, DeviceRemoteRole::viewer, QByteArrayLiteral("hello"), std::move(ephemeral));
    EXPECT_FALSE(peer.derived());
    peer.markDerived();
    EXPECT_TRUE(peer.derived());
    QString printed;
    QDebug(&printed) << peer;
    EXPECT_EQ(printed.trimmed(), QStringLiteral("DeviceRemotePeer(<redacted>)"));
    EXPECT_FALSE(printed.contains(QString::fromLatin1(publicKey.toHex())));
}

} // namespace
} // namespace tw
