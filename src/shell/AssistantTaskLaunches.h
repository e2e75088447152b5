#pragma once

// The task the main window asks the assistant to start when a page opens it
// on one server: the kind and goal follow the page the user is leaving (and,
// on a Linux server's processes, services or files, the item selected in
// that server's inspector), and a guest or unit page names the one resource
// the task is about. Nothing is sent: the assistant puts the goal into a new
// conversation's draft for the user to review. Pure; goals in the
// application language.

#include "ai/scope/AIOpsTaskLaunch.h"
#include "linux/LinuxInspectorSelection.h"
#include "shell/NavigationRoute.h"

#include <QUuid>

#include <functional>
#include <optional>

namespace tw {

struct AssistantLaunchSources {
    // Whether a saved Linux server has this identifier.
    std::function<bool(const QUuid&)> isLinuxServer;
    // The inspector selection of a Linux server, if any.
    std::function<std::optional<LinuxInspectorSelection>(const QUuid&)> inspectorSelection;
};

// The launch for the assistant opened on `requested` (a Linux server, or a
// cluster's server) while `current` is shown. Every launch has a new id.
AIOpsTaskLaunch assistantTaskLaunch(const NavigationRoute& current, const QUuid& requested,
                                    const AssistantLaunchSources& sources);

// The launch of the association sheet: check the guest SSH server chosen
// for a link, under that connection's own identity.
AIOpsTaskLaunch guestSSHCheckLaunch(const QString& targetStableID);

} // namespace tw
