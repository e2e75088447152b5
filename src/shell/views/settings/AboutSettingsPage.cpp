/*
 * Fills the about page from top to bottom: an identity row, a section of legal documents and a
 * section with the web site and support links. buildAboutPage looks up the current ApplicationInfo
 * and hands over to buildAboutPageFor, which lays out whatever values it is given. The click
 * handlers hold their own copies of the callback, the document and the addresses, so neither the
 * info nor the context has to outlive the build.
 */
#include "shell/views/settings/AboutSettingsPage.h"

#include "account/views/DesktopBrandMark.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWWidget.h"
#include "foundation/AppLanguage.h"
#include "shell/ApplicationInfo.h"
#include "shell/LegalDocument.h"
#include "shell/views/settings/SettingsFormPage.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

namespace {

constexpr int iconSize = 56;

// A button drawn as a link: accent-coloured text, no frame.
class LinkButton : public QPushButton {
public:
    LinkButton(const QString& title, const QString& identifier, QWidget* parent = nullptr) : QPushButton(title, parent)
    {
        setObjectName(identifier);
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setFont(TWFont::style(TextStyle::body));
        applyColor();
    }

protected:
    // The links on this page are made without a parent, so the colour resolved in the constructor
    // may not suit the window they end up in. It is resolved again before the button is shown.
    void showEvent(QShowEvent* event) override
    {
        applyColor();
        QPushButton::showEvent(event);
    }
    // The style sheet holds the colour as fixed text, which does not follow a change of theme by
    // itself, so it is written anew on palette and style changes.
    void changeEvent(QEvent* event) override
    {
        QPushButton::changeEvent(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange
            || event->type() == QEvent::ApplicationPaletteChange)
            applyColor();
    }

private:
    void applyColor()
    {
        // name() yields #rrggbb, so an alpha value in the accent would be dropped here.
        const QString color = TW::accent().resolve(this).name();
        const QString sheet = QStringLiteral("QPushButton { color: %1; border: none; padding: 0; text-align: left; "
                                             "background: transparent; }")
                                  .arg(color);
        // setStyleSheet raises a StyleChange event, which leads back here through changeEvent. The
        // second pass finds the same text and stops; without the comparison the calls would keep
        // repeating.
        if (styleSheet() != sheet)
            setStyleSheet(sheet);
    }
};

QWidget* identityRow(const ApplicationInfo& info)
{
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("aboutIdentity"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(14);
    auto* icon = new DesktopBrandMark(iconSize, row);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    line->addWidget(icon, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    auto* name = new StyledLabel(QStringLiteral("Tarnwick"), TWFont::style(TextStyle::title3, QFont::DemiBold),
                                 TW::ink(), row);
    name->setObjectName(QStringLiteral("aboutName"));
    column->addWidget(name);
    auto* version = new StyledLabel(aboutVersionText(info), TextStyle::body, TW::inkSecondary(), row);
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->makeSelectable();
    column->addWidget(version);
    // Without a release channel the column ends after the version, with no empty third line.
    if (info.releaseChannel) {
        auto* channel = new StyledLabel(localized("%@ 测试版", {*info.releaseChannel}), TextStyle::caption,
                                        TW::inkSecondary(), row);
        channel->setObjectName(QStringLiteral("aboutChannel"));
        column->addWidget(channel);
    }
    line->addLayout(column, 1);
    return row;
}

} // namespace

// The two values fall back independently: version 1.2 without a build number reads "版本 1.2（—）".
QString aboutVersionText(const ApplicationInfo& info)
{
    const QString missing = QStringLiteral("—");
    return localized("版本 %@（%@）", {info.version.value_or(missing), info.buildNumber.value_or(missing)});
}

void buildAboutPage(SettingsFormPage& page, const SettingsPageContext& context)
{
    buildAboutPageFor(page, context, ApplicationInfo::current());
}

void buildAboutPageFor(SettingsFormPage& page, const SettingsPageContext& context, const ApplicationInfo& info)
{
    page.addSection()->addWidget(identityRow(info));

    SettingsFormSection* legal = page.addSection(localized("协议"));
    for (const DesktopLegalDocument document :
         {DesktopLegalDocument::privacy, DesktopLegalDocument::terms, DesktopLegalDocument::notices}) {
        auto* button = new LinkButton(legalDocumentTitle(document), QStringLiteral("settings.legal.") + rawValue(document));
        // With no callback in the context the button still appears, but a click does nothing. The
        // button is also the connection's context object, so the handler goes when the button
        // does.
        QObject::connect(button, &QAbstractButton::clicked, button, [show = context.showLegalDocument, document] {
            if (show)
                show(document);
        });
        legal->addWidget(button);
    }

    SettingsFormSection* support = page.addSection(localized("支持"));
    auto* website = new LinkButton(localized("产品官网与下载"), QStringLiteral("settings.website"));
    QObject::connect(website, &QAbstractButton::clicked, website,
                     [url = info.website] { QDesktopServices::openUrl(url); });
    support->addWidget(website);
    auto* mail = new LinkButton(localized("联系支持：") + info.supportEmail, QStringLiteral("settings.support"));
    // Scheme and path are set separately, so the address is not parsed out of a joined URL string.
    QUrl mailto;
    mailto.setScheme(QStringLiteral("mailto"));
    mailto.setPath(info.supportEmail);
    QObject::connect(mail, &QAbstractButton::clicked, mail, [mailto] { QDesktopServices::openUrl(mailto); });
    support->addWidget(mail);
}

} // namespace tw
