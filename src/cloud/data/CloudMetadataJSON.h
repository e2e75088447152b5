#pragma once

// The pieces of the metadata JSON that the business reader and the runtime
// metadata measure: JSON as a default encoder writes it (compact, "/"
// written as "\/", other characters outside the control range as UTF-8).
// Pure functions, any thread.

#include "cloud/replica/CloudReplicaTypes.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string_view>

namespace tw::cloudmetadata {

// `text` as a JSON string, quotes included.
void appendString(QByteArray& out, QStringView text);
void appendString(QByteArray& out, std::string_view utf8);
// `"name":` for a plain member name.
void appendName(QByteArray& out, std::string_view name);
void appendInteger(QByteArray& out, std::int64_t value);
void appendUnsigned(QByteArray& out, std::uint64_t value);
void appendBool(QByteArray& out, bool value);

// One replica entry's metadata object: "kind", "id", "localVersion",
// "serverRevision" (left out when absent), "hasLocalEdit", "isDeleted".
QByteArray entryMetadata(const CloudReplicaEntry& entry);
// entryMetadata(entry).size(), counted without writing it when the kind and
// id are ASCII (every listed entry's are).
std::int64_t entryMetadataBytes(const CloudReplicaEntry& entry);

// The size of a JSON array after one more element of `elementBytes` bytes
// joins `count` elements measured as `bytes` (2 for an empty array).
constexpr std::int64_t arrayBytesAfter(std::int64_t bytes, std::size_t count, std::int64_t elementBytes)
{
    return bytes + elementBytes + (count > 0 ? 1 : 0);
}

} // namespace tw::cloudmetadata
