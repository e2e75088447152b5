#pragma once

#include "foundation/SettingsStore.h"
#include "inventory/StoredTextDictionary.h"

#include <QMutex>
#include <QString>
#include <QUuid>
#include <optional>

namespace tw {

// A random revision per Proxmox server that changes whenever the server's
// saved credential is written or deleted, so that data obtained under an
// older credential can be told apart. Kept in the settings under
// "com.tarnwick.pve.credential-revisions.v1" as the bytes of a JSON object
// from the server id to the revision id, both upper-case UUID texts. Every
// access runs under the store's own lock.
class PVECredentialRevisionStore {
public:
    static inline const QString storageKey = QStringLiteral("com.tarnwick.pve.credential-revisions.v1");

    // A store over the given settings, which must outlive it.
    explicit PVECredentialRevisionStore(SettingsStore& settings);

    PVECredentialRevisionStore(const PVECredentialRevisionStore&) = delete;
    PVECredentialRevisionStore& operator=(const PVECredentialRevisionStore&) = delete;

    // Issues a new random revision for the server whose id the account text
    // is (the account of a credential item; either letter case) and returns
    // it. An account that is not a UUID text changes nothing and gives none.
    std::optional<QUuid> issueRevision(const QString& account);

    // The current revision of a server; none before its first credential
    // write or deletion, or when the stored entry is not a UUID text.
    std::optional<QUuid> revision(const QUuid& serverID) const;

private:
    SettingsStore& settings() const { return settings_; }

    SettingsStore& settings_;
    mutable QMutex mutex_;
    mutable detail::StoredTextDictionaryCache stored_{storageKey};
};

} // namespace tw
