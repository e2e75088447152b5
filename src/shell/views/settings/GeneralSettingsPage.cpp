#include "shell/views/settings/GeneralSettingsPage.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "design/DesktopAppearance.h"
#include "design/views/TWFormControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"
#include "shell/views/settings/AppearanceChooser.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/SettingsPageContext.h"

namespace tw {

namespace {

const QString kLanguageKey = QStringLiteral("language");
const QString kSystemLanguage = QStringLiteral("system");

} // namespace

QStringList generalPageLanguageCodes()
{
    QStringList codes{kSystemLanguage};
    codes += supportedAppLanguageCodes();
    return codes;
}

QString generalPageLanguageTitle(const QString& code)
{
    return code == kSystemLanguage ? localized("跟随系统") : appLanguageDisplayName(code);
}

void buildGeneralPage(SettingsFormPage& page, const SettingsPageContext& context)
{
    // A window without the program's settings or appearance (a test of the frame alone)
    // shows the page's header only.
    if (!context.defaults || !context.appearance)
        return;
    SettingsFormSection* appearanceSection = page.addSection(localized("外观"));
    DesktopAppearance* appearance = context.appearance;
    auto* chooser = new AppearanceChooser(appearance->mode());
    QObject::connect(chooser, &AppearanceChooser::selectionChosen, appearance,
                     [appearance](AppearanceMode mode) { appearance->setMode(mode); });
    appearanceSection->addWidget(chooser);
    const std::shared_ptr<SettingsStore> defaults = context.defaults;
    // The appearance is stored in the program's settings; a choice made
    // elsewhere (the menu, another window) moves the outline too.
    QObject::connect(defaults.get(), &SettingsStore::valueChanged, chooser, [chooser, defaults](const QString& key) {
        if (key == QLatin1String(kAppearanceModeKey))
            chooser->setSelection(storedAppearanceMode(*defaults));
    });

    SettingsFormSection* language = page.addSection(localized("语言"));
    const QString title = localized("界面语言");
    auto* picker = new TWPicker(title);
    picker->setObjectName(QStringLiteral("languagePicker"));
    for (const QString& code : generalPageLanguageCodes())
        picker->addRow(generalPageLanguageTitle(code), code);
    // A stored value that is neither "system" nor a supported code matches
    // no row.
    const auto showStored = [picker, defaults] {
        picker->setCurrentTag(defaults->string(kLanguageKey).value_or(kSystemLanguage));
    };
    showStored();
    QObject::connect(defaults.get(), &SettingsStore::valueChanged, picker, [showStored](const QString& key) {
        if (key == kLanguageKey)
            showStored();
    });
    // Only a choice of the user reaches the language layer, never the first
    // showing of the page.
    QObject::connect(picker, &TWPicker::rowChosen, picker, [defaults](const QVariant& tag) {
        const QString code = tag.toString();
        defaults->setString(kLanguageKey, code);
        setAppLanguage(code);
    });
    language->addRow(title, picker);

    auto* caption = new SettingsText(localized("重新启动 Tarnwick 后完全生效。"), TWFont::style(TextStyle::caption),
                                     TW::inkSecondary());
    caption->setObjectName(QStringLiteral("languageCaption"));
    language->addWidget(caption);
}

} // namespace tw
