#pragma once

// What a page says about a server's data while the data are not there (or are
// old): one presentation of a runtime status, chosen by the data phase first,
// then (data unavailable) the access phase, then (access unknown) the
// transport phase.

#include "design/DynamicColor.h"
#include "design/ServerAccessBlocked.h"
#include "runtime/ServerRuntimeStatus.h"

#include <QString>
#include <optional>

namespace tw {

enum class ServerRuntimeSeverity { neutral, info, success, warning, error };

const DynamicColor& tint(ServerRuntimeSeverity severity);

struct ServerRuntimePresentation {
    bool showsContent = false;
    ServerRuntimeSeverity severity = ServerRuntimeSeverity::neutral;
    QString title;
    QString detail;
    QString symbolName;
    QString statusTitle;
    std::optional<ServerRuntimeRecovery> action;
    QString metricPlaceholder = QStringLiteral("\u2014");

    explicit ServerRuntimePresentation(const ServerRuntimeStatus& status);
    ServerRuntimePresentation() = default;

    // The title of the recovery button; none without an action.
    std::optional<QString> actionTitle() const;

    friend bool operator==(const ServerRuntimePresentation&, const ServerRuntimePresentation&) = default;
};

QString recoveryTitle(ServerRuntimeRecovery recovery);

// The Linux pages' own states, shown in the same state block.
enum class LinuxWorkspaceStateStyle { loading, empty, disconnected, permissionDenied, unsupported, failure };

QString symbol(LinuxWorkspaceStateStyle style);
const DynamicColor& tint(LinuxWorkspaceStateStyle style);

// The availability dot's colour and label for a status and the server's older
// reachability; a reachable server whose access is blocked reads
// blockedAccessLabel() in the warning tone.
struct ServerAvailability {
    DynamicColor fill;
    QString label;
};
ServerAvailability serverAvailability(const ServerRuntimeStatus& status, std::optional<bool> legacyReachable);

} // namespace tw
