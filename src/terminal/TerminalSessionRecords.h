#pragma once

// The vocabulary of terminal tabs: what a tab is connected to, its
// user-facing state, whether it asks for attention, and the two records the
// terminal workspace keeps in the settings (recent connections and the open
// tabs restored at the next start), the identity of a separate terminal
// window and what opens a Proxmox node shell.

#include "foundation/Date.h"
#include "foundation/Json.h"

#include <QHashFunctions>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <map>
#include <optional>

namespace tw {

enum class TerminalSessionKind { ssh, pveShell, dockerExec, localShell, agent };

namespace json {
template <>
struct Codec<TerminalSessionKind> : EnumCodec<TerminalSessionKind> {
    static constexpr const char* noun = "terminal session kind";
    static constexpr EnumTable<TerminalSessionKind, 5> cases{{
        {TerminalSessionKind::ssh, "ssh"},
        {TerminalSessionKind::pveShell, "pveShell"},
        {TerminalSessionKind::dockerExec, "dockerExec"},
        {TerminalSessionKind::localShell, "localShell"},
        {TerminalSessionKind::agent, "agent"},
    }};
};
} // namespace json

QString rawValue(TerminalSessionKind kind);
// Exactly the listed raw values, letter case included.
std::optional<TerminalSessionKind> terminalSessionKindFromRawValue(const QString& text);

enum class TerminalSessionState { connecting, connected, running, waiting, disconnected, failed, completed };

QString rawValue(TerminalSessionState state);
std::optional<TerminalSessionState> terminalSessionStateFromRawValue(const QString& text);
// connected, running and waiting: the tab holds a live connection.
bool isLive(TerminalSessionState state);

enum class SessionAttentionState { normal, needsAttention, waitingForInput, completed };

QString rawValue(SessionAttentionState state);
std::optional<SessionAttentionState> sessionAttentionStateFromRawValue(const QString& text);

// One entry of the recent-connections list.
struct RecentTerminalConnection {
    QUuid serverID;
    // The Proxmox node for a node shell, the container for a Docker shell.
    std::optional<QString> nodeName;
    QString title;
    QString subtitle;
    TerminalSessionKind kind = TerminalSessionKind::ssh;
    Date lastOpenedAt;
    std::optional<Date> closedAt;
    std::optional<double> duration;
    std::optional<QString> workingDirectory;
    std::optional<qint32> exitStatus;

    // "<SERVER-UUID>:<node or ssh>:<kind>"; at most one entry per identity.
    QString id() const;

    friend bool operator==(const RecentTerminalConnection&, const RecentTerminalConnection&) = default;
};

// One open tab as stored for restoration.
struct PersistedTerminalTab {
    QUuid id;
    QUuid serverID;
    std::optional<QString> nodeName;
    QString title;
    QString subtitle;
    TerminalSessionKind kind = TerminalSessionKind::ssh;
    std::optional<QString> workingDirectory;

    friend bool operator==(const PersistedTerminalTab&, const PersistedTerminalTab&) = default;
};

// The identity of a separate terminal window.
struct TerminalWindowRoute {
    QUuid serverID;
    std::optional<QString> nodeName;

    friend bool operator==(const TerminalWindowRoute&, const TerminalWindowRoute&) = default;
};

inline size_t qHash(const TerminalWindowRoute& route, size_t seed = 0) noexcept
{
    return qHashMulti(seed, route.serverID, route.nodeName.has_value(), route.nodeName.value_or(QString()));
}

// What the Proxmox client hands over to open a node shell over its
// terminal-proxy websocket. Not stored.
struct PVEShellConnectionInfo {
    QUrl url;
    std::map<QString, QString> headers;
    // The server's permission to accept a certificate that fails the standard
    // trust check, subject to its pinned fingerprint.
    bool allowInsecureTLS = false;
    // The signed-in user and the terminal proxy's ticket: the line
    // "<user>:<ticket>" the proxy expects first on the open socket.
    QString user;
    QString ticket;
};

namespace json {
template <>
struct Codec<RecentTerminalConnection> : RecordCodec<RecentTerminalConnection> {
    static auto fields()
    {
        using R = RecentTerminalConnection;
        return std::tuple{field("serverID", &R::serverID),
                          field("nodeName", &R::nodeName),
                          field("title", &R::title),
                          field("subtitle", &R::subtitle),
                          field("kind", &R::kind),
                          field("lastOpenedAt", &R::lastOpenedAt),
                          field("closedAt", &R::closedAt),
                          field("duration", &R::duration),
                          field("workingDirectory", &R::workingDirectory),
                          field("exitStatus", &R::exitStatus)};
    }
};
template <>
struct Codec<PersistedTerminalTab> : RecordCodec<PersistedTerminalTab> {
    static auto fields()
    {
        using R = PersistedTerminalTab;
        return std::tuple{field("id", &R::id),
                          field("serverID", &R::serverID),
                          field("nodeName", &R::nodeName),
                          field("title", &R::title),
                          field("subtitle", &R::subtitle),
                          field("kind", &R::kind),
                          field("workingDirectory", &R::workingDirectory)};
    }
};
template <>
struct Codec<TerminalWindowRoute> : RecordCodec<TerminalWindowRoute> {
    static auto fields()
    {
        return std::tuple{field("serverID", &TerminalWindowRoute::serverID),
                          field("nodeName", &TerminalWindowRoute::nodeName)};
    }
};
} // namespace json

} // namespace tw
