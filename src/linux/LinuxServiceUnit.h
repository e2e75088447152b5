#pragma once

// The systemd values the workspace store keeps and acts on: one service
// unit as the host reported it, the journal tail of a unit, the actions on a
// unit and the runtime state derived from a unit's two state texts.

#include "foundation/Date.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tw {

struct LinuxServiceUnit {
    QString name;
    QString description;
    QString loadState;
    QString activeState;
    QString subState;
    QString unitFileState;
    std::optional<std::int32_t> mainPID;
    std::optional<QString> activeSince;

    friend bool operator==(const LinuxServiceUnit&, const LinuxServiceUnit&) = default;
};

struct LinuxServiceJournal {
    QString unit;
    // The journal output exactly as the host returned it.
    QString content;
    Date fetchedAt;

    friend bool operator==(const LinuxServiceJournal&, const LinuxServiceJournal&) = default;
};

enum class LinuxServiceAction { start, restart, stop, enable, disable };

// The action's step label ("启动服务", ...) in the application language;
// failures of the action are classified under it.
QString linuxServiceActionStepLabel(LinuxServiceAction action);
// Its Simplified Chinese text (the lookup key).
const char* linuxServiceActionStepSourceText(LinuxServiceAction action);

enum class LinuxServiceRuntimeState { running, stopped, failed, activating, deactivating, reloading, unknown };

// Both texts lower-cased, not trimmed: the active state decides when it is
// one of the six known words, else the sub state ("running" or "exited",
// "dead", "failed"), else `unknown`.
LinuxServiceRuntimeState linuxServiceRuntimeState(const QString& activeState, const QString& subState);

} // namespace tw
