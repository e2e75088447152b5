#pragma once

// The explicit links that the user confirmed between one Proxmox guest (VM or
// container) and one separately configured Linux SSH server: the single
// writer of "ai-operations-v2/resource-associations.json". A link only helps
// navigation and keeps the two resources' figures apart; it carries no host
// trust, no SSH trust and no execution authority, and nothing is linked
// automatically.
//
// The file is read once, at creation. Every change first compares the file
// on disk with the bytes this store last read or wrote; when another writer
// created, changed or removed it, or any read or write fails, the store
// blocks for the rest of its life and never touches the file again. Main
// thread only; the file is small and read and written synchronously through
// the assistant's guarded file layer.

#include "ai/scope/AIDeviceCatalogEntry.h"
#include "ai/scope/AIResourceAssociation.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace tw {

class AIResourceAssociationStore : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype maximumLinks = 256;
    static constexpr int fileVersion = 1;

    // The default file: "ai-operations-v2/resource-associations.json" under
    // the assistant's base folder.
    static QString defaultFilePath();

    // Reads the file at once; a failure is kept in lastError and blocks the
    // store (the constructor never throws). `now` gives the creation time of
    // new links (the system clock by default).
    explicit AIResourceAssociationStore(std::optional<QString> filePath = std::nullopt,
                                        std::function<Date()> now = {}, QObject* parent = nullptr);

    const QString& filePath() const { return filePath_; }
    const QList<AIResourceAssociation>& links() const { return links_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    bool isBlocked() const { return blocked_; }

    // Links the guest entry (a Proxmox VM or container reached over the
    // Proxmox API) to the SSH entry (a Linux host configured on its own).
    // Linking a stored pair again returns the stored link and writes nothing.
    // Throws AIResourceAssociationError (storageUnavailable, invalidResources,
    // alreadyBound, capacity) or the file layer's error.
    AIResourceAssociation link(const AIDeviceCatalogEntry& guest, const AIDeviceCatalogEntry& ssh);
    // Removes the link with that id; an unknown id changes nothing. Throws
    // like link().
    void unlink(const QUuid& id);

    // Whether a stored link still describes the catalog: both sides present
    // with the owners, fingerprints, parent and transports it was made with.
    // Always false while blocked.
    bool isActive(const AIResourceAssociation& link, const QList<AIDeviceCatalogEntry>& entries) const;
    QList<AIResourceAssociation> activeLinks(const QList<AIDeviceCatalogEntry>& entries) const;
    // The catalog entry of the SSH server the guest is actively linked to.
    std::optional<AIDeviceCatalogEntry> linkedSSHEntry(const AIAssetID& guest,
                                                       const QList<AIDeviceCatalogEntry>& entries) const;

Q_SIGNALS:
    // Any of links, lastError or the blocked state changed.
    void changed();

private:
    void load();
    void save(const QList<AIResourceAssociation>& links);
    void recordFailure(const std::exception& error);

    QString filePath_;
    std::function<Date()> now_;
    std::optional<QByteArray> committedData_;
    bool blocked_ = false;
    QList<AIResourceAssociation> links_;
    std::optional<QString> lastError_;
};

} // namespace tw
