#pragma once

// What a Linux server's page does for each of its modules: which refresh
// its refresh command runs, whether its search command reaches a search
// field, which kind of inspector selection its pane shows, and what its
// assistant button asks. One table, read by the page and its tests.

#include "inventory/LinuxServerModule.h"
#include "linux/LinuxInspectorSelection.h"
#include "linux/LinuxMonitoringCoordinator.h"

#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

namespace tw {

struct LinuxModuleRefresh {
    enum class Kind {
        // A forced host refresh at `activity`.
        host,
        // The process list, the service list, or the file browser's directory.
        processes,
        services,
        files,
    };
    Kind kind = Kind::host;
    LinuxWorkspaceActivity activity = LinuxWorkspaceActivity::overview;
    friend bool operator==(const LinuxModuleRefresh&, const LinuxModuleRefresh&) = default;
};

// The refresh command of a module: the lists for processes, services and
// files; a host refresh at the overview's pace for the overview and the
// resources, the terminal's for the terminal and system pages, Docker's for
// Docker.
LinuxModuleRefresh moduleRefresh(LinuxServerModule module);

// Whether the search command reaches the module's search field.
bool moduleHasSearch(LinuxServerModule module);

// Whether the pane shows: a current selection of the module's kind, and the
// server's pane presented.
bool inspectorPaneShown(LinuxServerModule module, const std::optional<LinuxInspectorSelection>& selection,
                        const QSet<QUuid>& presentedServerIDs, const QUuid& serverID);

// The assistant button's label in the application language.
QString assistantPrompt(LinuxServerModule module);

} // namespace tw
