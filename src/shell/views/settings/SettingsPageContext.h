#pragma once

// What the settings window hands to every page builder: the program's one
// settings object, the appearance, the alert center, the account state, the
// server directory, the model settings and the window's two sheets. Pages keep no save step:
// each control writes its setting (or its store) as soon as it changes.

#include <functional>
#include <memory>

namespace tw {

class AIModelSettingsStore;
class DesktopAlertCenter;
class DesktopAppearance;
class DesktopPersonalAccountStore;
class DesktopSettingsRouter;
class ServerDirectoryStore;
class SettingsStore;

// The program's legal documents (defined beside the documents themselves).
enum class DesktopLegalDocument;

struct SettingsPageContext {
    // The program's one settings object.
    std::shared_ptr<SettingsStore> defaults;
    DesktopAppearance* appearance = nullptr;
    DesktopAlertCenter* alerts = nullptr;
    DesktopPersonalAccountStore* account = nullptr;
    ServerDirectoryStore* directory = nullptr;
    // The assistant's model profiles (the AI model page; none: the page
    // says that it is not available).
    AIModelSettingsStore* modelSettings = nullptr;
    // Present a legal document, or the credential recovery, over the
    // settings window.
    std::function<void(DesktopLegalDocument)> showLegalDocument;
    std::function<void()> showCredentialRecovery;
    // The settings router (a page may open another page).
    DesktopSettingsRouter* router = nullptr;
    // Opens the window "account-vault" (the account page's vault row).
    std::function<void()> openVaultWindow;
};

} // namespace tw
