#pragma once

// Reading the members of the membership records' JSON objects: a missing
// member, a value of another type, an integer out of range or not written
// as an integer, and a byte string that is not padded standard Base64 are
// all VaultError::invalidPayload.

#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string_view>

namespace tw::vaultmembershipjson {

const sjson::Value& member(const sjson::Value& object, std::string_view name);
QString text(const sjson::Value& object, std::string_view name);
QByteArray bytes(const sjson::Value& object, std::string_view name);
std::uint64_t unsignedInteger(const sjson::Value& object, std::string_view name);
std::int64_t signedInteger(const sjson::Value& object, std::string_view name);

sjson::Member textMember(std::string name, const QString& value);
sjson::Member bytesMember(std::string name, const QByteArray& value);

} // namespace tw::vaultmembershipjson
