/*
 * Turns a record key into its ledger text and its hash, both from the kind's raw text and the id
 * as it stands.
 */
#include "sync/records/CloudSyncKey.h"

namespace tw {

QString CloudSyncKey::description() const
{
    const std::string_view kindName = rawValue(kind);
    QString text = QString::fromLatin1(kindName.data(), static_cast<qsizetype>(kindName.size()));
    text += u'/';
    text += id;
    return text;
}

size_t qHash(const CloudSyncKey& key, size_t seed) noexcept
{
    // Both fields that equality compares go into the hash, so equal keys hash alike.
    const std::string_view kindName = rawValue(key.kind);
    return qHashMulti(seed, QLatin1String(kindName.data(), static_cast<qsizetype>(kindName.size())), key.id);
}

} // namespace tw
