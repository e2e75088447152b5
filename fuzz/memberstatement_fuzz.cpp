// The vault's membership statements on any bytes, against a fixed vault (its
// scope, and the anchor of its root key in one epoch). The first byte picks
// the path:
//  - even: the rest is a statement's JSON document, as the control state
//    holds it. Reading throws only its documented errors; what reads writes
//    again to a document that reads back to the same statement and to the
//    same bytes. A statement never holds under two different anchors (the
//    fixed one, another one, the one it names itself), nor for another
//    epoch or vault; one that holds under the fixed anchor stops holding
//    when any part it signs changes.
//  - odd: the rest is a member (a device ID's length and bytes, then its
//    two keys) that the fixed root signs for. A statement made without a
//    key error names that member, holds under the fixed anchor and no
//    other, and reads back from its document unchanged.
// The seeds are statements the fixed root signed, so that the fuzzer starts
// from documents whose signature holds.

#include "cloud/VaultScope.h"
#include "cloud/vault/VaultCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <QList>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>

using namespace tw;

namespace {

constexpr std::uint64_t fixedEpoch = 7;

struct FixedVault {
    VaultScope scope = VaultScope::validated(QStringLiteral("https://id.example.com/realms/tarnwick"),
                                             QStringLiteral("user-0001"),
                                             QStringLiteral("5a1c0e1e-0b1d-4c4e-9f39-1d2e3f405162"),
                                             QStringLiteral("0f5e6d7c-8b9a-4c3d-8e2f-a1b2c3d4e5f6"));
    VaultScope otherVault = VaultScope::validated(QStringLiteral("https://id.example.com/realms/tarnwick"),
                                                  QStringLiteral("user-0001"),
                                                  QStringLiteral("5a1c0e1e-0b1d-4c4e-9f39-1d2e3f405162"),
                                                  QStringLiteral("9b8c7d6e-5f4a-4b3c-8d2e-1f0a9b8c7d6e"));
    VaultRootKey root{fixedEpoch, QByteArray(32, '\x44')};
    VaultRootKey otherRoot{fixedEpoch, QByteArray(32, '\x45')};
    QByteArray anchor = VaultCrypto::authorizationPublicKey(root, scope);
    QByteArray otherAnchor = VaultCrypto::authorizationPublicKey(otherRoot, scope);
};

const FixedVault& vault()
{
    static const FixedVault fixed;
    return fixed;
}

QByteArray document(const VaultMemberStatement& statement)
{
    return sjson::writeCanonical(statement.toJson(), sjson::Slash::raw);
}

std::optional<VaultMemberStatement> read(QByteArrayView bytes)
{
    try {
        return VaultMemberStatement::fromJson(sjson::parse(bytes));
    } catch (const StrictJsonError&) {
    } catch (const DecodingError&) {
    } catch (const VaultError&) {
    }
    return std::nullopt;
}

// The rules of one statement that read or was made.
void check(const VaultMemberStatement& statement)
{
    const FixedVault& fixed = vault();
    const QByteArray written = document(statement);
    const std::optional<VaultMemberStatement> again = read(written);
    if (!again || !(*again == statement) || document(*again) != written)
        std::abort();

    const auto holds = [](const VaultMemberStatement& s, QByteArrayView anchor) {
        return s.holdsFor(s.scope, s.keyEpoch, anchor);
    };
    // Never under two anchors: of the fixed one, another vault's and the one
    // the statement names, at most one.
    QList<QByteArray> anchors{fixed.anchor, fixed.otherAnchor};
    if (!anchors.contains(statement.authorizationPublicKey))
        anchors.append(statement.authorizationPublicKey);
    int holding = 0;
    for (const QByteArray& anchor : anchors)
        holding += holds(statement, anchor) ? 1 : 0;
    if (holding > 1)
        std::abort();
    if (!holds(statement, fixed.anchor))
        return;

    if (statement.holdsFor(statement.scope, statement.keyEpoch + 1, fixed.anchor)
        || statement.holdsFor(statement.scope == fixed.scope ? fixed.otherVault : fixed.scope, statement.keyEpoch,
                              fixed.anchor))
        std::abort();
    const std::function<void(VaultMemberStatement&)> changes[] = {
        [](VaultMemberStatement& s) { s.deviceID += u'x'; },
        [](VaultMemberStatement& s) { s.installationPublicKey[0] = char(s.installationPublicKey[0] ^ 1); },
        [](VaultMemberStatement& s) { s.wrappingPublicKey[31] = char(s.wrappingPublicKey[31] ^ 0x80); },
        [](VaultMemberStatement& s) { s.signature[0] = char(s.signature[0] ^ 1); },
        [](VaultMemberStatement& s) { s.keyEpoch += 1; },
        [](VaultMemberStatement& s) { s.scope.subject += u'x'; },
    };
    for (const auto& change : changes) {
        VaultMemberStatement changed = statement;
        change(changed);
        if (holds(changed, fixed.anchor))
            std::abort();
    }
}

void signAndCheck(QByteArrayView member)
{
    if (member.isEmpty())
        return;
    const qsizetype idLength = std::min<qsizetype>(static_cast<unsigned char>(member[0]), member.size() - 1);
    const QString deviceID = QString::fromUtf8(member.sliced(1, idLength));
    QByteArrayView keys = member.sliced(1 + idLength);
    const auto take = [&keys] {
        const QByteArrayView key = keys.first(std::min<qsizetype>(32, keys.size()));
        keys = keys.sliced(key.size());
        return key.toByteArray();
    };
    const QByteArray installation = take();
    const QByteArray wrapping = take();

    const FixedVault& fixed = vault();
    std::optional<VaultMemberStatement> statement;
    try {
        statement = VaultMemberStatement::make(fixed.scope, deviceID, installation, wrapping, fixed.root);
    } catch (const VaultKeyError&) {
        return;
    }
    if (!statement->names(deviceID, installation, wrapping)
        || !statement->holdsFor(fixed.scope, fixedEpoch, fixed.anchor)
        || statement->holdsFor(fixed.scope, fixedEpoch, fixed.otherAnchor))
        std::abort();
    check(*statement);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView rest(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    if (data[0] % 2 == 0) {
        if (const std::optional<VaultMemberStatement> statement = read(rest))
            check(*statement);
    } else {
        signAndCheck(rest);
    }
    return 0;
}
