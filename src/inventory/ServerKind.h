#pragma once

#include "foundation/Json.h"

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

// GNU language dialects (and the preprocessor run of Qt's moc) predefine
// "linux" as a macro, which would swallow the case name below.
#ifdef linux
#undef linux
#endif

namespace tw {

// The kind of a managed target; the raw value is stored and is its identity.
enum class ServerKind { pve, linux };

inline constexpr std::array<ServerKind, 2> allServerKinds{ServerKind::pve, ServerKind::linux};

QString rawValue(ServerKind kind);
std::optional<ServerKind> serverKind(QStringView rawValue);

namespace json {
template <>
struct Codec<ServerKind> : EnumCodec<ServerKind> {
    static constexpr const char* noun = "server kind";
    static constexpr EnumTable<ServerKind, 2> cases{{
        {ServerKind::pve, "pve"},
        {ServerKind::linux, "linux"},
    }};
};
} // namespace json

} // namespace tw
