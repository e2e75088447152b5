#include "sync/records/CloudSyncIdentifiers.h"

#include "foundation/Sha256Hash.h"
#include "foundation/Uuid.h"

#include <QByteArray>

namespace tw {

QUuid cloudSyncNameBasedUuid(QByteArrayView name)
{
    QByteArray bytes = Sha256Hash::hash(name).left(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x50);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    return QUuid::fromRfc4122(bytes);
}

QString cloudSyncCredentialID(const QUuid& owner, VaultCredentialType type)
{
    const std::string_view typeName = rawValue(type);
    QByteArray name = QByteArrayLiteral("tarnwick.cloudsync.credential|");
    name += uuidText(owner).toLower().toUtf8();
    name += '|';
    name.append(typeName.data(), static_cast<qsizetype>(typeName.size()));
    return uuidText(cloudSyncNameBasedUuid(name)).toLower();
}

QString cloudSyncMessageID(QStringView messageID)
{
    if (isUuidText(messageID))
        return messageID.toString();
    QByteArray name = QByteArrayLiteral("tarnwick.cloudsync.message|");
    name += messageID.toUtf8();
    return uuidText(cloudSyncNameBasedUuid(name));
}

} // namespace tw
