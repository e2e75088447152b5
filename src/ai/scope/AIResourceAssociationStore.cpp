#include "ai/scope/AIResourceAssociationStore.h"

#include "ai/storage/AIOpsFiles.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Json.h"

#include <QSet>

namespace tw {

namespace {

using Case = AIResourceAssociationError::Case;

const AIDeviceCatalogEntry* firstEntry(const QList<AIDeviceCatalogEntry>& entries, const AIAssetID& id)
{
    for (const AIDeviceCatalogEntry& entry : entries)
        if (entry.assetID() == id)
            return &entry;
    return nullptr;
}

// The same link apart from its id and creation time.
bool sameResources(const AIResourceAssociation& a, const AIResourceAssociation& b)
{
    return a.guestAssetID() == b.guestAssetID() && a.sshAssetID() == b.sshAssetID()
           && a.guestOwnerServerID() == b.guestOwnerServerID() && a.sshOwnerServerID() == b.sshOwnerServerID()
           && a.guestParentID() == b.guestParentID()
           && a.guestConnectionFingerprint() == b.guestConnectionFingerprint()
           && a.sshConnectionFingerprint() == b.sshConnectionFingerprint();
}

QList<AIResourceAssociation> decodeEnvelope(const QByteArray& bytes)
{
    const Json document = json::parseStrict(bytes);
    if (!document.is_object())
        throw DecodingError({}, "expected an object, found " + json::typeName(document));
    rejectUnexpectedFields(document, std::string(), {"version", "links"});
    const json::ObjectReader reader(document, {});
    const auto version = reader.required<qint64>("version");
    if (!reader.has("links"))
        throw DecodingError(reader.pathOf("links"), "required key missing");
    const Json& array = document.at("links");
    if (!array.is_array())
        throw DecodingError("links", "expected an array, found " + json::typeName(array));
    // Checked before the links are read, so that a file of another version
    // is refused as such whatever its links hold.
    if (version != AIResourceAssociationStore::fileVersion)
        throw AIResourceAssociationError(Case::invalidResources);
    if (qsizetype(array.size()) > AIResourceAssociationStore::maximumLinks)
        throw AIResourceAssociationError(Case::invalidResources);
    QList<AIResourceAssociation> links;
    links.reserve(qsizetype(array.size()));
    for (size_t i = 0; i < array.size(); ++i)
        links.append(json::decode<AIResourceAssociation>(array[i], json::indexPath("links", i)));
    QSet<QUuid> ids;
    QSet<AIAssetID> guests;
    QSet<AIAssetID> hosts;
    for (const AIResourceAssociation& link : links) {
        if (ids.contains(link.id()) || guests.contains(link.guestAssetID()) || hosts.contains(link.sshAssetID()))
            throw AIResourceAssociationError(Case::invalidResources);
        ids.insert(link.id());
        guests.insert(link.guestAssetID());
        hosts.insert(link.sshAssetID());
    }
    return links;
}

QByteArray encodeEnvelope(const QList<AIResourceAssociation>& links)
{
    Json array = Json::array();
    for (const AIResourceAssociation& link : links)
        array.push_back(json::encode(link));
    Json document = Json::object();
    document["version"] = AIResourceAssociationStore::fileVersion;
    document["links"] = std::move(array);
    return json::serialize(document);
}

} // namespace

QString AIResourceAssociationStore::defaultFilePath()
{
    return aiOperationsBaseDirectory(QStringLiteral("ai-operations-v2/resource-associations.json"));
}

AIResourceAssociationStore::AIResourceAssociationStore(std::optional<QString> filePath, std::function<Date()> now,
                                                       QObject* parent)
    : QObject(parent), filePath_(filePath ? *filePath : defaultFilePath()),
      now_(now ? std::move(now) : std::function<Date()>([] { return Date::now(); }))
{
    load();
}

void AIResourceAssociationStore::load()
{
    try {
        const std::optional<QByteArray> bytes = readBoundedFile(filePath_);
        if (!bytes)
            return;
        QList<AIResourceAssociation> links = decodeEnvelope(*bytes);
        committedData_ = *bytes;
        links_ = std::move(links);
    } catch (const std::exception& error) {
        recordFailure(error);
    }
}

void AIResourceAssociationStore::recordFailure(const std::exception& error)
{
    blocked_ = true;
    lastError_ = localized("资源关联读取或保存失败，原文件已保留：%@", {userMessageOf(error)});
    Q_EMIT changed();
}

void AIResourceAssociationStore::save(const QList<AIResourceAssociation>& links)
{
    if (blocked_)
        throw AIResourceAssociationError(Case::storageUnavailable);
    try {
        const std::optional<QByteArray> current = readBoundedFile(filePath_);
        if (current != committedData_)
            throw AIResourceAssociationError(Case::storageUnavailable);
        const QByteArray bytes = encodeEnvelope(links);
        writeFileAtomically(bytes, filePath_);
        committedData_ = bytes;
    } catch (const std::exception& error) {
        recordFailure(error);
        throw;
    }
    links_ = links;
    Q_EMIT changed();
}

AIResourceAssociation AIResourceAssociationStore::link(const AIDeviceCatalogEntry& guest,
                                                       const AIDeviceCatalogEntry& ssh)
{
    if (blocked_)
        throw AIResourceAssociationError(Case::storageUnavailable);
    if (guest.transport != AIDeviceTransport::pveHTTPS || ssh.transport != AIDeviceTransport::ssh || ssh.parentID)
        throw AIResourceAssociationError(Case::invalidResources);
    AIResourceAssociation candidate(QUuid::createUuid(), guest.assetID(), ssh.assetID(), guest.ownerServerID,
                                    ssh.ownerServerID, guest.parentID, guest.connectionFingerprint,
                                    ssh.connectionFingerprint, now_());
    for (const AIResourceAssociation& stored : links_) {
        if (stored.guestAssetID() != candidate.guestAssetID() && stored.sshAssetID() != candidate.sshAssetID())
            continue;
        if (sameResources(stored, candidate))
            return stored;
        throw AIResourceAssociationError(Case::alreadyBound);
    }
    if (links_.size() >= maximumLinks)
        throw AIResourceAssociationError(Case::capacity);
    QList<AIResourceAssociation> next = links_;
    next.append(candidate);
    save(next);
    return candidate;
}

void AIResourceAssociationStore::unlink(const QUuid& id)
{
    if (blocked_)
        throw AIResourceAssociationError(Case::storageUnavailable);
    QList<AIResourceAssociation> next = links_;
    const qsizetype removed = next.removeIf([&](const AIResourceAssociation& link) { return link.id() == id; });
    if (removed == 0)
        return;
    save(next);
}

bool AIResourceAssociationStore::isActive(const AIResourceAssociation& link,
                                          const QList<AIDeviceCatalogEntry>& entries) const
{
    if (blocked_ || !links_.contains(link))
        return false;
    const AIDeviceCatalogEntry* guest = firstEntry(entries, link.guestAssetID());
    const AIDeviceCatalogEntry* ssh = firstEntry(entries, link.sshAssetID());
    if (!guest || !ssh)
        return false;
    if (guest->ownerServerID != link.guestOwnerServerID() || ssh->ownerServerID != link.sshOwnerServerID())
        return false;
    if (guest->connectionFingerprint != link.guestConnectionFingerprint()
        || ssh->connectionFingerprint != link.sshConnectionFingerprint())
        return false;
    if (guest->parentID != link.guestParentID())
        return false;
    if (guest->transport != AIDeviceTransport::pveHTTPS || ssh->transport != AIDeviceTransport::ssh || ssh->parentID)
        return false;
    if (!link.guestParentID())
        return true;
    const AIDeviceCatalogEntry* parent = firstEntry(entries, *link.guestParentID());
    return parent && parent->ownerServerID == link.guestOwnerServerID()
           && parent->transport == AIDeviceTransport::pveHTTPS
           && parent->connectionFingerprint == link.guestConnectionFingerprint();
}

QList<AIResourceAssociation> AIResourceAssociationStore::activeLinks(const QList<AIDeviceCatalogEntry>& entries) const
{
    QList<AIResourceAssociation> active;
    for (const AIResourceAssociation& link : links_)
        if (isActive(link, entries))
            active.append(link);
    return active;
}

std::optional<AIDeviceCatalogEntry>
AIResourceAssociationStore::linkedSSHEntry(const AIAssetID& guest, const QList<AIDeviceCatalogEntry>& entries) const
{
    for (const AIResourceAssociation& link : links_) {
        if (link.guestAssetID() != guest || !isActive(link, entries))
            continue;
        if (const AIDeviceCatalogEntry* ssh = firstEntry(entries, link.sshAssetID()))
            return *ssh;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace tw
