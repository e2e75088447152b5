#include "cloud/DesktopCloudAccountErasure.h"

#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/replica/SQLiteReplicaConnection.h"
#include "cloud/vault/VaultKeyStore.h"

#include <QDir>
#include <QFileInfo>

namespace tw {

namespace {

void removeReplica(const QString& baseDirectory, const VaultScope& scope)
{
    QString base = SQLiteReplicaFiles::normalizedBasePath(baseDirectory);
    if (!base.endsWith(u'/'))
        base += u'/';
    const QString path = base + SQLiteReplicaFiles::directoryName(scope);
    const QFileInfo found(path);
    if (!found.exists() && !found.isSymLink())
        return;
    // A link in its place is removed as a link, never followed.
    const bool removed = found.isSymLink() || !found.isDir() ? QFile::remove(path) : QDir(path).removeRecursively();
    if (!removed)
        throw CloudAccountLocalDataError();
}

} // namespace

void DesktopCloudAccountErasure::erase(const TarnwickAccountSession& session) const
{
    if (!keys)
        return;
    const CloudAccountIdentity identity{session.issuer, session.subject};
    std::optional<VaultLocalKeys> stored;
    try {
        stored = keys->load(identity, session.deviceID);
    } catch (...) {
        // A record that no longer loads names no vault; its root material
        // goes all the same.
        try {
            keys->remove(identity, session.deviceID);
        } catch (...) {
        }
        throw CloudAccountLocalDataError();
    }
    try {
        if (stored) {
            if (bindings)
                bindings->eraseScope(cloudBindingScopeKey(stored->scope, session.deviceID));
            removeReplica(replicaDirectory, stored->scope);
        }
        keys->remove(identity, session.deviceID);
    } catch (const CloudAccountLocalDataError&) {
        throw;
    } catch (...) {
        throw CloudAccountLocalDataError();
    }
}

} // namespace tw
