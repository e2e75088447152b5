/*
 * Converts secrets between text and UTF-8 bytes, wiping the intermediate buffer on the way out and
 * refusing malformed bytes on the way in.
 */
#include "sync/records/CloudSyncSecret.h"

#include "foundation/WipeableSecret.h"

#include <QByteArray>
#include <QStringDecoder>

namespace tw {

VaultSecretBytes cloudSyncSecretBytes(const QString& secret)
{
    QByteArray bytes = secret.toUtf8();
    VaultSecretBytes owned = VaultSecretBytes::copyOf(bytes);
    wipeBytes(bytes);
    return owned;
}

std::optional<QString> cloudSyncSecretText(QByteArrayView bytes)
{
    // Stateless makes a sequence cut off at the end an error, not state kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace tw
