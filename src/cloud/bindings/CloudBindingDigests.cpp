/*
 * Builds the two digests that tie a credential binding to its vault, device and configuration, and
 * checks version tokens. Each digest passes a list of texts, led by a fixed word, to
 * keychainAccountDigest, so changing a text's content or place changes the input. No state is kept
 * between calls.
 */
#include "cloud/bindings/CloudBindingDigests.h"

#include "cloud/KeychainItemAccess.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/vault/VaultPayload.h"

#include <QStringList>

#include <cstdint>
#include <limits>

namespace tw {

QString cloudBindingScopeKey(const VaultScope& scope, const QString& deviceID)
{
    return keychainAccountDigest({QStringLiteral("native-bindings-v1"), scope.absoluteIssuerText(), scope.subject,
                                  scope.accountID, scope.vaultID, deviceID});
}

QString cloudConfigDigest(const VaultModelProfilePayload* model, const VaultConnectionPayload* connection)
{
    if (model) {
        const QByteArray json = VaultPayload(VaultModelProfilePayload(*model)).canonicalJSON();
        return keychainAccountDigest({QStringLiteral("model"), QString::fromLatin1(json.toBase64())});
    }
    if (connection) {
        const QByteArray json = VaultPayload(VaultConnectionPayload(*connection)).canonicalJSON();
        return keychainAccountDigest({QStringLiteral("connection"), QString::fromLatin1(json.toBase64())});
    }
    throw DesktopCloudRuntimeError::storageUnavailable();
}

bool isValidVersionToken(QStringView token)
{
    // The length check comes first: it keeps front() here and on the digits below off an empty
    // view.
    if (token.size() < 2 || (token.front() != u's' && token.front() != u'l'))
        return false;
    const QStringView digits = token.mid(1);
    if (digits.front() == u'0' || digits.size() > 19)
        return false;
    std::uint64_t value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return false;
        // Nineteen digits reach at most 9999999999999999999, which fits 64 unsigned bits, so this
        // cannot wrap; "s9223372036854775808" gets through the loop and fails the final
        // comparison.
        value = value * 10 + static_cast<std::uint64_t>(c.unicode() - u'0');
    }
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

} // namespace tw
