#pragma once

// The systemd values the workspace store keeps and acts on: one service
// unit as the host reported it, the journal tail of a unit, the actions on a
// unit and the runtime state derived from a unit's two state texts.

#include "foundation/Date.h"
#include "linux/LinuxCapabilityStatus.h"

#include <QList>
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

// Parsers of `systemctl show` output. Each throws LinuxManagementError.
//
// One block of KEY=VALUE lines (split at any line break, the first "="
// separates, a later key replaces an earlier one). Needs a non-blank Id and
// the LoadState, ActiveState and SubState keys, else parseFailed
// ("systemd 服务").
LinuxServiceUnit parseSystemdShowBlock(const QString& block);
// The output of the list or detail script: systemdUnavailable for the
// marker line anywhere; an empty list for blank output; otherwise the
// 0x1E-separated blocks (or the whole output as one block), the first
// failing block failing the whole list, the first unit of a name kept.
QList<LinuxServiceUnit> parseSystemdUnitList(const QString& output);
// The one unit of the detail script's output, which must carry the
// requested name exactly; else parseFailed ("服务详情").
LinuxServiceUnit checkedSystemdDetail(const QString& output, const QString& unit);

enum class LinuxServiceAction { start, restart, stop, enable, disable };

// "start", "restart", ...: the systemctl verb; and the action of exactly
// such a word.
QString linuxServiceActionRawValue(LinuxServiceAction action);
std::optional<LinuxServiceAction> linuxServiceActionFromRawValue(const QString& rawValue);
// "启动", "重启", "停止", "启用开机启动", "禁用开机启动".
QString linuxServiceActionTitle(LinuxServiceAction action);
// Restart, stop and disable ask first; start and enable run at once.
bool linuxServiceActionRequiresConfirmation(LinuxServiceAction action);
// The question's message of the three actions that ask; absent otherwise.
std::optional<QString> linuxServiceActionConfirmationMessage(LinuxServiceAction action);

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
inline LinuxServiceRuntimeState linuxServiceRuntimeState(const LinuxServiceUnit& unit)
{
    return linuxServiceRuntimeState(unit.activeState, unit.subState);
}
QString linuxServiceRuntimeStateRawValue(LinuxServiceRuntimeState state);
std::optional<LinuxServiceRuntimeState> linuxServiceRuntimeStateFromRawValue(const QString& rawValue);
// "运行中", "已停止", "失败", "启动中", "停止中", "重载中", "未知".
QString linuxServiceRuntimeStateDisplayName(LinuxServiceRuntimeState state);

enum class LinuxUnitFileCategory { enabled, disabled, static_, masked, indirect, generated, alias, transient, other };

// The lower-cased text compared whole; `other` for any unlisted word.
LinuxUnitFileCategory linuxUnitFileCategory(const QString& unitFileState);
// "已启用", "已禁用", ..., "未知" for `other`.
QString linuxUnitFileCategoryDisplayName(LinuxUnitFileCategory category);

enum class LinuxServiceFilter { all, running, stopped, failed, enabled };

QString linuxServiceFilterTitle(LinuxServiceFilter filter);
bool linuxServiceFilterMatches(LinuxServiceFilter filter, const LinuxServiceUnit& unit);

// The figures of the services page header for one server.
struct ServiceListSummary {
    enum class Phase { notChecked, loading, ready, failed, unsupported, permissionDenied };

    Phase phase = Phase::notChecked;
    int total = 0;
    int running = 0;
    int failed = 0;
    int enabled = 0;
    // The four counts mean nothing (they are 0).
    bool isPlaceholder = true;
    // A list is on hand and the last refresh failed.
    bool isStale = false;

    static ServiceListSummary make(const LinuxCapabilityStatus& capability,
                                   const std::optional<QList<LinuxServiceUnit>>& services, bool isRefreshing,
                                   bool hasError);

    friend bool operator==(const ServiceListSummary&, const ServiceListSummary&) = default;
};

} // namespace tw
