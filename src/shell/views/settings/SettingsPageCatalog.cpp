// The page builders of the settings window. Each page lives in its own file
// pair beside this one; the account and AI-model pages are views of their own
// areas and have no builder here.

#include "shell/views/settings/TarnwickSettingsView.h"
#include "shell/views/settings/AboutSettingsPage.h"
#include "shell/views/settings/GeneralSettingsPage.h"
#include "shell/views/settings/NotificationSettingsPage.h"
#include "shell/views/settings/SecuritySettingsPage.h"
#include "shell/views/settings/TerminalSettingsPage.h"

namespace tw {

SettingsPageBuilder standardSettingsPageBuilder(DesktopSettingsDestination destination)
{
    switch (destination) {
    case DesktopSettingsDestination::general:
        return &buildGeneralPage;
    case DesktopSettingsDestination::terminal:
        return &buildTerminalPage;
    case DesktopSettingsDestination::notifications:
        return &buildNotificationsPage;
    case DesktopSettingsDestination::security:
        return &buildSecurityPage;
    case DesktopSettingsDestination::about:
        return &buildAboutPage;
    case DesktopSettingsDestination::account:
    case DesktopSettingsDestination::models:
        return {};
    }
    return {};
}

} // namespace tw
