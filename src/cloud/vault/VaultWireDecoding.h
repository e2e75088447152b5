#pragma once

// The typed reads every strict record decoder of the vault shares, over a
// value the strict JSON reader made, after the refusal of unknown members
// (rejectUnknownKeys, VaultStrictJSON.h). A failed read of a required
// member (missing, of another JSON type, an integer out of its type's
// range, a fraction or exponent where an integer belongs, Base64 that is
// not the one padded standard text of its bytes) is a DecodingError.

#include "cloud/vault/VaultObjectKind.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tw::vaultwire {

// The largest epoch, revision or version a vault record holds: 2^63 - 1.
inline constexpr std::uint64_t maximumCounter = 9'223'372'036'854'775'807ull;

// 1 to 2^63 - 1.
constexpr bool isPositiveCounter(std::uint64_t value)
{
    return value >= 1 && value <= maximumCounter;
}

// The object of `value`; DecodingError for any other kind.
const sjson::Object& requireObject(const sjson::Value& value, std::string_view what);

// The member `name`; DecodingError when it is absent.
const sjson::Value& requireMember(const sjson::Object& object, std::string_view name);

const std::string& requireString(const sjson::Object& object, std::string_view name);
QString requireText(const sjson::Object& object, std::string_view name);
std::uint64_t requireUInt64(const sjson::Object& object, std::string_view name);
std::int64_t requireInt64(const sjson::Object& object, std::string_view name);
bool requireBool(const sjson::Object& object, std::string_view name);
QByteArray requireBase64(const sjson::Object& object, std::string_view name);
VaultObjectKind requireKind(const sjson::Object& object, std::string_view name);

// Whether `text` is a UUID in the 8-4-4-4-12 hexadecimal form, either case.
bool isUUIDText(QStringView text);
// The same, and already in lower case (the canonical text).
bool isLowerCaseUUIDText(QStringView text);

QString kindText(VaultObjectKind kind);

} // namespace tw::vaultwire
