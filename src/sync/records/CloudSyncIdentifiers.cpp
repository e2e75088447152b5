/*
 * Derives identifiers from names alone, so equal input gives equal identifiers on every computer.
 * Credential and message names carry different prefixes before hashing, which keeps the two kinds
 * apart; changing a prefix, separator or letter case would change the identifiers derived from it.
 */
#include "sync/records/CloudSyncIdentifiers.h"

#include "foundation/Sha256Hash.h"
#include "foundation/Uuid.h"

#include <QByteArray>

namespace tw {

QUuid cloudSyncNameBasedUuid(QByteArrayView name)
{
    QByteArray bytes = Sha256Hash::hash(name).left(16);
    // Keeps the low four bits and sets the high four to 5: 0xA7 becomes 0x57.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x50);
    // Forces the top two bits to 10: 0xFF becomes 0xBF.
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

namespace {

// The identifier is hashed as given, so two that differ only in letter case get different results.
QString derivedMessageID(QStringView messageID)
{
    QByteArray name = QByteArrayLiteral("tarnwick.cloudsync.message|");
    name += messageID.toUtf8();
    return uuidText(cloudSyncNameBasedUuid(name));
}

} // namespace

QString cloudSyncMessageID(QStringView messageID)
{
    return isUuidText(messageID) ? messageID.toString() : derivedMessageID(messageID);
}

QString cloudSyncMessageID(const QString& messageID)
{
    return isUuidText(messageID) ? messageID : derivedMessageID(messageID);
}

QString lowerCasedIdentifier(const QString& text)
{
    const char16_t* begin = reinterpret_cast<const char16_t*>(text.constData());
    const char16_t* end = begin + text.size();
    const char16_t* upper = begin;
    for (; upper != end; ++upper) {
        if (*upper >= 0x80)
            return text.toLower();
        if (*upper >= u'A' && *upper <= u'Z')
            break;
    }
    if (upper == end)
        return text; // shared, not copied
    QString lowered(text.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(lowered.data());
    // Starts over from the beginning, and tests for non-ASCII again because the first scan stopped
    // at the first capital.
    for (const char16_t* in = begin; in != end; ++in, ++out) {
        if (*in >= 0x80)
            return text.toLower();
        *out = *in >= u'A' && *in <= u'Z' ? char16_t(*in + 32) : *in;
    }
    return lowered;
}

} // namespace tw
