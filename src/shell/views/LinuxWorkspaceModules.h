#pragma once

// The application's table of Linux module views: which widget each module
// of a Linux server's workspace page shows. Each area that provides a
// module view adds its entry here; a module without one shows a state that
// names its page.

#include "linux/views/LinuxWorkspaceModuleViews.h"

#include <functional>
#include <memory>

namespace tw {

class DockerStore;
class LinuxCommandExecuting;
class TerminalWorkspaceStore;
struct SSHServices;

// The stores the module views of areas above the Linux one need.
struct LinuxWorkspaceModuleStores {
    DockerStore* docker = nullptr;
    TerminalWorkspaceStore* terminals = nullptr;
    // Runs the system inspection page's reads (the application's native
    // executor); without it the page is not offered.
    std::shared_ptr<LinuxCommandExecuting> linuxCommands;
    // The host-key trust and keychain behind the terminals the pages open.
    const SSHServices* ssh = nullptr;
    // Brings the terminal workspace forward (a container terminal opened).
    std::function<void()> showTerminals;
};

LinuxWorkspaceModuleViews linuxWorkspaceModuleViews(const LinuxWorkspaceModuleStores& stores);

} // namespace tw
