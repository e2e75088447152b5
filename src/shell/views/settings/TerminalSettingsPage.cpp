/*
 * Builds a form page whose controls and the settings store are tied in both directions. A user's
 * choice goes through a control's signal into the store, and the store's change signal runs one
 * refresh function that sets the controls from the stored values. The rows are built first, then
 * filled by a direct call of that function, which is connected to the store last.
 */
#include "shell/views/settings/TerminalSettingsPage.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWFormControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/SettingsPageContext.h"
#include "terminal/TerminalSecurityPolicy.h"
#include "terminal/TerminalTheme.h"

#include <QHBoxLayout>
#include <QLocale>

namespace tw {

namespace {

// Converted once, so the handlers that write and the refresh that compares keys use the same
// strings.
const QString kThemeKey = QString::fromLatin1(kTerminalThemeKey);
const QString kFontSizeKey = QString::fromLatin1(kTerminalFontSizeKey);
const QString kOSC52Key = QString::fromLatin1(kTerminalAllowOSC52Key);
const QString kConfirmLinksKey = QString::fromLatin1(kTerminalConfirmLinksKey);

} // namespace

// Format 'f' with precision 1 keeps the digit of a whole size: 13 gives "13.0" in an English
// locale and "13,0" in a German one.
QString terminalFontSizeText(double size) { return QLocale().toString(size, 'f', 1); }

void buildTerminalPage(SettingsFormPage& page, const SettingsPageContext& context)
{
    // A window without the program's settings (a test of the frame alone)
    // shows the page's header only.
    if (!context.defaults)
        return;
    // The handlers below capture this shared pointer by value, so the store lives as long as their
    // connections do and the context need not outlive this call.
    const std::shared_ptr<SettingsStore> defaults = context.defaults;

    SettingsFormSection* display = page.addSection(localized("显示"));
    const QString themeTitle = localized("配色方案");
    auto* theme = new TWPicker(themeTitle);
    theme->setObjectName(QStringLiteral("terminalThemePicker"));
    // The titles come localised from the themes themselves.
    for (TerminalThemeID id : allTerminalThemeIDs())
        theme->addRow(terminalTheme(id).title, rawValue(id));
    // The tag is the theme's raw value, the same text the refresh uses to select a row.
    QObject::connect(theme, &TWPicker::rowChosen, theme,
                     [defaults](const QVariant& tag) { defaults->setString(kThemeKey, tag.toString()); });
    display->addRow(themeTitle, theme);

    auto* sizeRow = new QWidget;
    auto* sizeLayout = new QHBoxLayout(sizeRow);
    sizeLayout->setContentsMargins(0, 0, 0, 0);
    sizeLayout->setSpacing(10);
    auto* slider = new TWSlider(10, 22, 0.5, sizeRow);
    slider->setObjectName(QStringLiteral("terminalFontSizeSlider"));
    slider->setAccessibleName(localized("字号"));
    slider->setFixedWidth(180);
    auto* sizeText = new StyledLabel(QString(), TWFont::style(TextStyle::body, QFont::Normal, FontDesign::monospaced),
                                     TW::inkSecondary(), sizeRow);
    sizeText->setObjectName(QStringLiteral("terminalFontSizeText"));
    sizeText->setFixedWidth(34);
    sizeText->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    sizeLayout->addWidget(slider, 0, Qt::AlignVCenter);
    sizeLayout->addWidget(sizeText, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, so the slider and its text stay side by side.
    sizeLayout->addStretch();
    // Only the size is stored here; the text beside the slider is set by the refresh once the
    // store reports this key.
    QObject::connect(slider, &TWSlider::valueChosen, slider,
                     [defaults](double size) { defaults->setNumber(kFontSizeKey, size); });
    display->addRow(localized("字号"), sizeRow);

    SettingsFormSection* remote = page.addSection(localized("远程内容"),
                                                  localized("远程写入剪贴板单次最多 64 KiB，默认关闭。"));
    const QString osc52Title = localized("允许远程写入剪贴板（OSC 52）");
    auto* osc52 = new TWSwitch(osc52Title);
    osc52->setObjectName(QStringLiteral("terminalOSC52Switch"));
    QObject::connect(osc52, &TWSwitch::switched, osc52, [defaults](bool on) { defaults->setBoolean(kOSC52Key, on); });
    remote->addRow(osc52Title, osc52);
    const QString linksTitle = localized("打开终端中的链接前询问");
    auto* links = new TWSwitch(linksTitle);
    links->setObjectName(QStringLiteral("terminalConfirmLinksSwitch"));
    QObject::connect(links, &TWSwitch::switched, links,
                     [defaults](bool on) { defaults->setBoolean(kConfirmLinksKey, on); });
    remote->addRow(linksTitle, links);

    // The controls show the stored values, with the terminals' defaults for
    // absent ones, and follow a change made elsewhere (a terminal's own theme
    // menu) while the page is open.
    const auto show = [=](const QString& key) {
        if (key.isEmpty() || key == kThemeKey)
            theme->setCurrentTag(defaults->string(kThemeKey).value_or(rawValue(TerminalThemeID::tarnwickMidnight)));
        if (key.isEmpty() || key == kFontSizeKey) {
            const double size = defaults->number(kFontSizeKey).value_or(kDefaultTerminalFontSize);
            slider->setValue(size);
            sizeText->setText(terminalFontSizeText(size));
        }
        if (key.isEmpty() || key == kOSC52Key)
            osc52->setOn(defaults->boolean(kOSC52Key).value_or(false));
        // An absent value counts as true here but as false for the switch above, so an empty store
        // shows the question on and clipboard writing off.
        if (key.isEmpty() || key == kConfirmLinksKey)
            links->setOn(defaults->boolean(kConfirmLinksKey).value_or(true));
    };
    // The empty key passes each test above, so this call fills all the controls.
    show(QString());
    // The picker is the context object, so its destruction ends this connection. The refresh also
    // holds plain pointers to the other controls, which therefore must live as long as the picker.
    QObject::connect(defaults.get(), &SettingsStore::valueChanged, theme, show);
}

} // namespace tw
