#pragma once

#include <QString>
#include <QUuid>
#include <optional>

namespace tw {

// The canonical text form of a UUID: 36 characters, upper case, no braces.
QString uuidText(const QUuid& uuid);

// Reads the canonical 36-character form in either case. Braces, missing
// hyphens and anything else are refused.
std::optional<QUuid> parseUuid(QStringView text);
// Whether parseUuid reads `text`, without making the UUID.
bool isUuidText(QStringView text);

// A new random (version 4) UUID.
QUuid makeUuid();

} // namespace tw

// Lets QUuid key std::unordered_map.
template <>
struct std::hash<QUuid> {
    size_t operator()(const QUuid& uuid) const noexcept { return qHash(uuid); }
};
