/*
 * Supplies the fixed inputs and the helpers that the recovery tests share. The scopes, root and
 * secret are constants, so values derived from them can be compared with the golden file.
 * keyErrorOf turns a thrown VaultKeyError into a value to compare, and runRecoveryPeer sends one
 * JSON request to the Python script and gives back its JSON answer.
 */
#include "cloud/vault/recovery/RecoveryTestKit.h"

#include "support/VaultPeerProcess.h"

#include <QJsonDocument>

namespace tw::test::recovery {

namespace {

// Python starts slowly on a loaded machine.
constexpr int peerLimitMs = 60000;

QString peerScript()
{
    return QStringLiteral(TW_SOURCE_DIR "/tests/support/vaultpeer/recovery.py");
}

// Consecutive byte values: counting(0xa0, 32) gives 0xa0 to 0xbf.
QByteArray counting(int from, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(static_cast<char>(from + i));
    return bytes;
}

} // namespace

VaultScope fixedScope()
{
    return VaultScope::validated(QStringLiteral("https://id.example.com/realms/a"), QStringLiteral("user-1"),
                                 QStringLiteral("0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"),
                                 QStringLiteral("7d6c5b4a-3928-4716-a5b4-c3d2e1f0a9b8"));
}

// Differs from fixedScope in the vault ID alone; issuer, subject and account are the same.
VaultScope otherVaultScope()
{
    return VaultScope::validated(QStringLiteral("https://id.example.com/realms/a"), QStringLiteral("user-1"),
                                 QStringLiteral("0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"),
                                 QStringLiteral("11111111-2222-4333-8444-555555555555"));
}

QByteArray fixedRootMaterial()
{
    return counting(0x00, 32);
}

VaultRootKey fixedRoot()
{
    return VaultRootKey(3, fixedRootMaterial());
}

QByteArray fixedSecretBytes()
{
    return counting(0xa0, 32);
}

// The package has epoch 3 and version 2 and is sealed from fixedRoot; the secret is the code of
// fixedSecretBytes. The outer version is the file's own.
QByteArray goldenRecoveryFile()
{
    return QByteArrayLiteral(
        R"({"package":{"authorizationPublicKey":"X12qDNe9OhvdYcOllwgE3SohqNl9uXD37n43e5YPmBE=",)"
        R"("ciphertext":"HrL4AGbcE+yet0uDbsm1bw76OJouIgsbVe90pl6tBPw+hfOO\/6SY6tWI8hyCqBEn","keyEpoch":3,)"
        R"("nonce":"wMHCw8TFxsfIycrL","recoveryAuthorizationPublicKey":"w2RdymT3RzNLNveun+lUG6FtG1VSrlh2yeBKV7\/xsNk=",)"
        R"("scope":{"accountID":"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","issuer":"https:\/\/id.example.com\/realms\/a",)"
        R"("subject":"user-1","vaultID":"7d6c5b4a-3928-4716-a5b4-c3d2e1f0a9b8"},)"
        R"("signature":"0YBEzqqtlRJwp+hBHZAZ2KS9PKuek5zmfTscsNisR2xry0c2Lc7yE7tK5\/5bZX\/FEbfAa9Hqufij76jFkpQ3AQ==",)"
        R"("version":2},"secret":"TWRK1-oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr-MkVm7","version":1})");
}

// nullopt means the body threw nothing, or threw another std::exception; the second also records a
// test failure, so it cannot pass for success.
std::optional<VaultKeyError::Case> keyErrorOf(const std::function<void()>& body)
{
    try {
        body();
    } catch (const VaultKeyError& error) {
        return error.value();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "not a VaultKeyError: " << other.what();
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<QString> recoveryPeerMissing()
{
    return vaultPeerMissing();
}

// An empty object comes back when runVaultPeerOnce yields nothing, so a caller's check of "ok" is
// then false.
QJsonObject runRecoveryPeer(const QString& command, const QJsonObject& request)
{
    const std::optional<QByteArray> output = runVaultPeerOnce(
        peerScript(), {command}, QJsonDocument(request).toJson(QJsonDocument::Compact), peerLimitMs, "recovery");
    if (!output)
        return {};
    const QJsonDocument answer = QJsonDocument::fromJson(*output);
    EXPECT_TRUE(answer.isObject()) << "the recovery peer's answer to " << command.toStdString();
    return answer.object();
}

} // namespace tw::test::recovery
