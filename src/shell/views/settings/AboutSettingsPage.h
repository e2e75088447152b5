#pragma once

// The "关于 Tarnwick" page: the program's icon, name, version and build (and
// the release channel of a test build), its legal documents, and the links
// to the product's web site and to support by e-mail, which the desktop
// opens with its own handlers (browser, mail program).

#include "shell/views/settings/SettingsPageContext.h"

#include <QString>

namespace tw {

class SettingsFormPage;
struct ApplicationInfo;

// With the values this program was built with.
void buildAboutPage(SettingsFormPage& page, const SettingsPageContext& context);
void buildAboutPageFor(SettingsFormPage& page, const SettingsPageContext& context, const ApplicationInfo& info);

// "版本 1.2（34）", "—" for a missing value.
QString aboutVersionText(const ApplicationInfo& info);

} // namespace tw
