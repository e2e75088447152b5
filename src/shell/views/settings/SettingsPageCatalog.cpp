// The page builders of the settings window. Each page lives in its own file
// pair beside this one; the account page and the AI model page lay the
// account's and the assistant's sections into the form (the model page is
// kept as a layer of its own while the workspace is open).

#include "shell/views/settings/TarnwickSettingsView.h"
#include "shell/views/settings/AboutSettingsPage.h"
#include "shell/views/settings/AccountSettingsPage.h"
#include "shell/views/settings/GeneralSettingsPage.h"
#include "shell/views/settings/ModelsSettingsPage.h"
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
    case DesktopSettingsDestination::models:
        return &buildModelsPage;
    case DesktopSettingsDestination::account:
        return [](SettingsFormPage& page, const SettingsPageContext& context) { buildAccountPage(page, context); };
    }
    return {};
}

} // namespace tw
