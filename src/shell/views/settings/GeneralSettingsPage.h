#pragma once

// The general page of the settings window: the appearance (follow the
// system, light or dark) and the interface language.

#include <QString>
#include <QStringList>

namespace tw {

class SettingsFormPage;
struct SettingsPageContext;

// "system" and then the supported languages, in the picker's order.
QStringList generalPageLanguageCodes();
// A row's label: "跟随系统" (looked up) for "system", else the language's own
// name, the same in every interface language.
QString generalPageLanguageTitle(const QString& code);

// Two sections: "外观" with the appearance chooser, "语言" with the picker
// "界面语言" and the caption that a restart completes the change. Choosing a
// language stores it under "language" and hands it to the language layer.
void buildGeneralPage(SettingsFormPage& page, const SettingsPageContext& context);

} // namespace tw
