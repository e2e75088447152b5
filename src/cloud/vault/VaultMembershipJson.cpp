/*
 * Reads typed values out of JSON objects and builds members for writing them. The readers look
 * names up through member, so a missing name and a wrong type end in the same error and callers
 * need handle only one.
 */
#include "cloud/vault/VaultMembershipJson.h"

#include "cloud/vault/VaultErrors.h"

namespace tw::vaultmembershipjson {

// The reference points into `object` and must not outlive it.
const sjson::Value& member(const sjson::Value& object, std::string_view name)
{
    const sjson::Value* found = object.member(name);
    if (!found)
        throw VaultError::invalidPayload();
    return *found;
}

QString text(const sjson::Value& object, std::string_view name)
{
    const std::string* value = member(object, name).asString();
    if (!value)
        throw VaultError::invalidPayload();
    // Passing the length keeps text after an embedded NUL.
    return QString::fromUtf8(value->data(), static_cast<qsizetype>(value->size()));
}

QByteArray bytes(const sjson::Value& object, std::string_view name)
{
    const std::string* value = member(object, name).asString();
    if (!value)
        throw VaultError::invalidPayload();
    std::optional<QByteArray> decoded = sjson::decodeBase64(*value);
    if (!decoded)
        throw VaultError::invalidPayload();
    return *std::move(decoded);
}

std::uint64_t unsignedInteger(const sjson::Value& object, std::string_view name)
{
    // Only a missing value is an error; 0 is returned like any other number.
    const std::optional<std::uint64_t> value = member(object, name).asUInt64();
    if (!value)
        throw VaultError::invalidPayload();
    return *value;
}

std::int64_t signedInteger(const sjson::Value& object, std::string_view name)
{
    const std::optional<std::int64_t> value = member(object, name).asInt64();
    if (!value)
        throw VaultError::invalidPayload();
    return *value;
}

sjson::Member textMember(std::string name, const QString& value)
{
    return {std::move(name), sjson::Value::string(value.toStdString())};
}

// Writes the Base64 text that bytes() reads back.
sjson::Member bytesMember(std::string name, const QByteArray& value)
{
    return {std::move(name), sjson::Value::string(sjson::encodeBase64(value).toStdString())};
}

} // namespace tw::vaultmembershipjson
