#pragma once

// The account page: the personal account's page
// (account/views/DesktopPersonalAccountView) laid into the page's grouped
// form, over the program's one personal account store.

namespace tw {

class DesktopPersonalAccountView;
class SettingsFormPage;
struct SettingsPageContext;

// Needs `context.account`. Returns the page's view (owned by the page).
DesktopPersonalAccountView* buildAccountPage(SettingsFormPage& page, const SettingsPageContext& context);

} // namespace tw
