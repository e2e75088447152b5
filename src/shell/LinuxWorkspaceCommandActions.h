#pragma once

// What a focused Linux server page offers the "服务器" menu and the main
// window's toolbar: its own refresh, search field, terminal and inspector.
// The page publishes a record while it has the focus in the main window and
// withdraws it when it loses it; no record means no Linux page is focused,
// and the commands fall back to the window-wide behaviour.

#include <functional>

namespace tw {

struct LinuxWorkspaceCommandActions {
    // Refreshes the focused page's data.
    std::function<void()> refresh;
    // Moves the keyboard focus to the page's search field (nothing on a
    // module without one).
    std::function<void()> focusSearch;
    // Opens a terminal for the page's server.
    std::function<void()> openTerminal;
    // Shows or hides the page's inspector.
    std::function<void()> toggleInspector;
    // Whether toggleInspector can act now.
    bool canToggleInspector = false;
};

} // namespace tw
