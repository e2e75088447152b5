#pragma once

#include "foundation/SettingsStore.h"
#include "inventory/StoredTextDictionary.h"

#include <QMutex>
#include <QSet>
#include <QString>
#include <optional>

namespace tw {

// The pinned certificate fingerprints of Proxmox servers: one confirmed
// fingerprint per authority text (PVEConnectionIdentity::authority()), kept in
// the settings under "com.tarnwick.pve.certificate-pins.v1" as the bytes of a
// JSON object from authority to fingerprint. Every access runs under the
// store's own lock, so it may be used from any thread.
class PVECertificateTrustStore {
public:
    static inline const QString storageKey = QStringLiteral("com.tarnwick.pve.certificate-pins.v1");

    // A store over the given settings, which must outlive it.
    explicit PVECertificateTrustStore(SettingsStore& settings);

    PVECertificateTrustStore(const PVECertificateTrustStore&) = delete;
    PVECertificateTrustStore& operator=(const PVECertificateTrustStore&) = delete;

    // The fingerprint pinned for the authority; none when nothing readable is
    // stored for it. Never fails.
    std::optional<QString> pinnedFingerprint(const QString& authority) const;

    // Stores the fingerprint as the pin of the authority, replacing an older one.
    void pin(const QString& fingerprint, const QString& authority);
    // Removes the pin of the authority; nothing when there is none.
    void unpin(const QString& authority);
    // Keeps only the pins of the given authorities; returns how many were
    // removed (nothing is written when none was).
    int retainOnly(const QSet<QString>& authorities);

private:
    SettingsStore& settings() const { return settings_; }

    SettingsStore& settings_;
    mutable QMutex mutex_;
    mutable detail::StoredTextDictionaryCache stored_{storageKey};
};

} // namespace tw
