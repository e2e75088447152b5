#pragma once

// The "数据与安全" page: where the local data and the secrets are kept, the
// credential check (enabled while the local workspace is open) and what the
// assistant sends, with the way to the privacy policy. It changes no setting
// itself; its buttons ask the settings window for its sheets.

#include "shell/views/settings/SettingsPageContext.h"

namespace tw {

class SettingsFormPage;

void buildSecurityPage(SettingsFormPage& page, const SettingsPageContext& context);

} // namespace tw
