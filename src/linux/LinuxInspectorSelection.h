#pragma once

// The object the inspector pane of a Linux workspace shows: one process, one
// systemd unit or one remote file of a server. It is also the key under which
// the workspace store keeps what it loaded for the inspector, so its
// equality and hash decide which cached detail belongs to which row.

#include "inventory/LinuxServerModule.h"

#include <QString>
#include <QUuid>

#include <cstdint>
#include <optional>

class QDebug;

namespace tw {

class LinuxInspectorSelection {
public:
    enum class Kind { process, service, file };

    static LinuxInspectorSelection process(QUuid serverID, std::int32_t pid) { return {Kind::process, serverID, {}, pid}; }
    static LinuxInspectorSelection service(QUuid serverID, QString unit)
    {
        return {Kind::service, serverID, std::move(unit)};
    }
    static LinuxInspectorSelection file(QUuid serverID, QString path) { return {Kind::file, serverID, std::move(path)}; }

    Kind kind() const { return kind_; }
    const QUuid& serverID() const { return serverID_; }
    // The PID of a process selection; 0 otherwise.
    std::int32_t pid() const { return pid_; }
    // The unit name of a service selection, the path of a file selection;
    // empty for a process.
    const QString& text() const { return text_; }

    // Same case, same server, and the same PID or canonically equivalent
    // texts.
    friend bool operator==(const LinuxInspectorSelection& a, const LinuxInspectorSelection& b);

private:
    LinuxInspectorSelection(Kind kind, QUuid serverID, QString text, std::int32_t pid = 0)
        : kind_(kind), serverID_(serverID), text_(std::move(text)), pid_(pid)
    {
    }

    Kind kind_;
    QUuid serverID_;
    QString text_;
    std::int32_t pid_;
};

// Feeds the case number, the server, then the PID or the canonical text.
size_t qHash(const LinuxInspectorSelection& selection, size_t seed = 0) noexcept;
size_t qHash(LinuxInspectorSelection::Kind kind, size_t seed = 0) noexcept;

QDebug operator<<(QDebug debug, const LinuxInspectorSelection& selection);

// The selection kind a workspace module shows in the inspector: processes,
// services and files have one, every other module none.
std::optional<LinuxInspectorSelection::Kind> inspectorKind(LinuxServerModule module);

} // namespace tw
