#pragma once

// Reading and writing the members of the vault's control records (control
// state, statements, epoch plans): every listed member must be present and
// not null, members not listed are ignored. Unsigned integers are exact
// integer literals from 0 to 2^64 - 1 (never through a double), byte
// strings padded standard Base64, texts JSON strings. Any failure is
// VaultError::invalidPayload: the record does not decode, as a whole.

#include "cloud/vault/VaultErrors.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string_view>

namespace tw::vaultcontroljson {

inline const sjson::Value& required(const sjson::Value& object, std::string_view key)
{
    if (!object.isObject())
        throw VaultError::invalidPayload();
    const sjson::Value* value = object.member(key);
    if (!value || value->isNull())
        throw VaultError::invalidPayload();
    return *value;
}

inline std::uint64_t readUInt64(const sjson::Value& object, std::string_view key)
{
    const auto value = required(object, key).asUInt64();
    if (!value)
        throw VaultError::invalidPayload();
    return *value;
}

inline bool readBool(const sjson::Value& object, std::string_view key)
{
    const auto value = required(object, key).asBool();
    if (!value)
        throw VaultError::invalidPayload();
    return *value;
}

inline QString readText(const sjson::Value& object, std::string_view key)
{
    const std::string* text = required(object, key).asString();
    if (!text)
        throw VaultError::invalidPayload();
    return QString::fromStdString(*text);
}

inline QByteArray readBytes(const sjson::Value& object, std::string_view key)
{
    const std::string* text = required(object, key).asString();
    if (!text)
        throw VaultError::invalidPayload();
    auto bytes = sjson::decodeBase64(*text);
    if (!bytes)
        throw VaultError::invalidPayload();
    return std::move(*bytes);
}

inline const sjson::Array& readArray(const sjson::Value& object, std::string_view key)
{
    const sjson::Array* items = required(object, key).asArray();
    if (!items)
        throw VaultError::invalidPayload();
    return *items;
}

inline sjson::Value bytesValue(QByteArrayView bytes)
{
    const QByteArray text = sjson::encodeBase64(bytes);
    return sjson::Value::string(text.toStdString());
}

inline sjson::Value textValue(const QString& text)
{
    return sjson::Value::string(text.toStdString());
}

// The strict reading of a whole document: a document that breaks the strict
// JSON rules is VaultError::invalidPayload like one that does not decode.
inline sjson::Value parseDocument(QByteArrayView document)
{
    try {
        return sjson::parse(document);
    } catch (const StrictJsonError&) {
        throw VaultError::invalidPayload();
    }
}

} // namespace tw::vaultcontroljson
