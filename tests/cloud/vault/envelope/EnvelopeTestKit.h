#pragma once

// What the envelope tests share: one fixed scope, root key and context,
// the outcome of a call as a short text ("ok", "VaultError.invalidEnvelope",
// "DecodingError", ...) so that tables of cases read as the error choice
// they pin, envelope documents edited member by member, and the second
// implementation of the envelope (tests/support/vaultpeer/envelope.py) run
// as a child process.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultRootKey.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace tw::test::envelope {

inline const QString issuerText = QStringLiteral("https://id.example.com/realms/tarnwick");
inline const QString subject = QStringLiteral("user-7f3a");
inline const QString accountID = QStringLiteral("11111111-2222-4333-8444-555555555555");
inline const QString vaultID = QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
inline const QString objectID = QStringLiteral("0f0e0d0c-0b0a-4908-8706-050403020100");
inline const QString mutationID = QStringLiteral("99999999-8888-4777-8666-555555555555");
inline const QString otherUUID = QStringLiteral("12345678-1234-4234-8234-123456789abc");

VaultScope fixedScope();
// The root key of epoch 3 whose material is 0x00, 0x01, ..., 0x1f.
VaultRootKey fixedRoot(std::uint64_t epoch = 3);
// connection, objectID, epoch 3, revision 7, mutationID.
VaultSealContext fixedContext(VaultObjectKind kind = VaultObjectKind::connection);
QByteArray fixedNonce();

// A valid preferences payload whose own id is `id`.
QByteArray preferencesPayload(const QString& id = objectID);

// "ok" when `call` returns; else the error's type and case.
std::string outcome(const std::function<void()>& call);

// An envelope's JSON with members replaced (raw JSON texts by name); a
// member given as std::nullopt is removed.
QByteArray editedDocument(const QByteArray& document,
                          const std::vector<std::pair<std::string, std::optional<std::string>>>& edits);
// The JSON text of a string, quoted and escaped, for editedDocument.
std::string jsonString(const QString& text);

// The JSON text of an unsigned or signed 64-bit integer, for the peer.
QString decimal(std::uint64_t value);

QJsonObject scopeJSON(const VaultScope& scope);
QJsonObject rootJSON(std::uint64_t epoch);
QJsonObject contextJSON(const VaultSealContext& context);

// Runs envelope.py over `requests`; its results, or a reason it could not
// run (the test then skips, or fails under TARNWICK_REQUIRE_PEERS=1).
struct PeerRun {
    std::optional<QString> missing;
    QJsonArray results;
};
PeerRun runEnvelopePeer(const QJsonArray& requests);

QString hex(const QByteArray& bytes);

} // namespace tw::test::envelope
