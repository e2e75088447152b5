#pragma once

// The terminal page of the settings window: the colour theme, the font size
// and what remote programs may do through the terminal (write the clipboard,
// open links without asking). Every control writes its setting at once; open
// terminals follow the stored values (they observe the same settings).

#include <QString>

namespace tw {

class SettingsFormPage;
struct SettingsPageContext;

// The size as the page shows it: one fraction digit in the current locale.
QString terminalFontSizeText(double size);

void buildTerminalPage(SettingsFormPage& page, const SettingsPageContext& context);

} // namespace tw
