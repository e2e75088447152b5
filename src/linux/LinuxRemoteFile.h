#pragma once

// The values of the remote file browser: one directory entry, a recently
// visited directory, and the state of a server's SFTP session as the browser
// sees it.

#include "foundation/Date.h"
#include "foundation/Json.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tw {

enum class LinuxRemoteFileKind { directory, regular, symbolicLink, other };

struct LinuxRemoteFile {
    // The full path: the directory joined with the entry name.
    QString path;
    QString name;
    LinuxRemoteFileKind kind = LinuxRemoteFileKind::other;
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> ownerID;
    std::optional<std::uint32_t> groupID;
    std::optional<Date> modifiedAt;

    friend bool operator==(const LinuxRemoteFile&, const LinuxRemoteFile&) = default;
};

// A recently visited directory, stored in the user defaults as
// {"path": text, "visitedAt": seconds since 2001}.
struct LinuxRecentPath {
    QString path;
    Date visitedAt;

    friend bool operator==(const LinuxRecentPath&, const LinuxRecentPath&) = default;
};

namespace json {
template <>
struct Codec<LinuxRecentPath> : RecordCodec<LinuxRecentPath> {
    static auto fields()
    {
        return std::tuple{field("path", &LinuxRecentPath::path), field("visitedAt", &LinuxRecentPath::visitedAt)};
    }
};
} // namespace json

class LinuxFileConnectionStatus {
public:
    enum class Case { failed, disconnected, connecting, connected };

    static LinuxFileConnectionStatus failed(QString message) { return {Case::failed, std::move(message)}; }
    static LinuxFileConnectionStatus disconnected() { return {Case::disconnected}; }
    static LinuxFileConnectionStatus connecting() { return {Case::connecting}; }
    static LinuxFileConnectionStatus connected() { return {Case::connected}; }

    Case value() const { return case_; }
    // The message of `failed`; empty otherwise.
    const QString& message() const { return message_; }

    friend bool operator==(const LinuxFileConnectionStatus&, const LinuxFileConnectionStatus&) = default;

private:
    LinuxFileConnectionStatus(Case value, QString message = {}) : case_(value), message_(std::move(message)) {}

    Case case_;
    QString message_;
};

} // namespace tw
