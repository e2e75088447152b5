// The page builders of the settings window. Each page lives in its own file
// pair beside this one; a page whose file pair is not part of the tree yet
// has no builder, and its page shows the header alone.

#include "shell/views/settings/TarnwickSettingsView.h"

#if __has_include("shell/views/settings/GeneralSettingsPage.h")
#include "shell/views/settings/GeneralSettingsPage.h"
#define TW_HAS_GENERAL_SETTINGS_PAGE 1
#endif
#if __has_include("shell/views/settings/TerminalSettingsPage.h")
#include "shell/views/settings/TerminalSettingsPage.h"
#define TW_HAS_TERMINAL_SETTINGS_PAGE 1
#endif
#if __has_include("shell/views/settings/NotificationSettingsPage.h")
#include "shell/views/settings/NotificationSettingsPage.h"
#define TW_HAS_NOTIFICATION_SETTINGS_PAGE 1
#endif
#if __has_include("shell/views/settings/SecuritySettingsPage.h")
#include "shell/views/settings/SecuritySettingsPage.h"
#define TW_HAS_SECURITY_SETTINGS_PAGE 1
#endif
#if __has_include("shell/views/settings/AboutSettingsPage.h")
#include "shell/views/settings/AboutSettingsPage.h"
#define TW_HAS_ABOUT_SETTINGS_PAGE 1
#endif

namespace tw {

SettingsPageBuilder standardSettingsPageBuilder(DesktopSettingsDestination destination)
{
    switch (destination) {
    case DesktopSettingsDestination::general:
#ifdef TW_HAS_GENERAL_SETTINGS_PAGE
        return &buildGeneralPage;
#else
        return {};
#endif
    case DesktopSettingsDestination::terminal:
#ifdef TW_HAS_TERMINAL_SETTINGS_PAGE
        return &buildTerminalPage;
#else
        return {};
#endif
    case DesktopSettingsDestination::notifications:
#ifdef TW_HAS_NOTIFICATION_SETTINGS_PAGE
        return &buildNotificationsPage;
#else
        return {};
#endif
    case DesktopSettingsDestination::security:
#ifdef TW_HAS_SECURITY_SETTINGS_PAGE
        return &buildSecurityPage;
#else
        return {};
#endif
    case DesktopSettingsDestination::about:
#ifdef TW_HAS_ABOUT_SETTINGS_PAGE
        return &buildAboutPage;
#else
        return {};
#endif
    case DesktopSettingsDestination::account:
    case DesktopSettingsDestination::models:
        return {};
    }
    return {};
}

} // namespace tw
