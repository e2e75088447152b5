#pragma once

// What the recovery tests share: one fixed vault (scope, root key), the
// recovery file the second implementation made for it (golden bytes), the
// error checks, and that implementation run as a child process.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultRecovery.h"
#include "cloud/vault/VaultRootKey.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace tw::test::recovery {

// https://id.example.com/realms/a, "user-1", two fixed UUIDs.
VaultScope fixedScope();
// The same account, another vault.
VaultScope otherVaultScope();
// Material 00 01 ... 1f, epoch 3.
VaultRootKey fixedRoot();
QByteArray fixedRootMaterial();
// Bytes a0 ... bf.
QByteArray fixedSecretBytes();

// The recovery file that the second implementation wrote for fixedRoot()
// and fixedScope() with the secret fixedSecretBytes(), recovery version 2
// and the nonce c0 ... cb.
QByteArray goldenRecoveryFile();

// The case of the VaultKeyError that `body` throws; none when it throws
// nothing (another exception fails the test).
std::optional<VaultKeyError::Case> keyErrorOf(const std::function<void()>& body);

// The second implementation (tests/support/vaultpeer/recovery.py): one
// command, one JSON request in, one JSON answer out. A missing Debian
// python3 or python3-cryptography is a missing peer.
std::optional<QString> recoveryPeerMissing();
QJsonObject runRecoveryPeer(const QString& command, const QJsonObject& request);

} // namespace tw::test::recovery

#define EXPECT_KEY_ERROR(statement, expected)                                                    \
    EXPECT_EQ(::tw::test::recovery::keyErrorOf([&] { (void)(statement); }),                       \
              std::optional<::tw::VaultKeyError::Case>(::tw::VaultKeyError::Case::expected))      \
        << #statement
