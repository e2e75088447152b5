/*
 * Builds the account page by handing DesktopPersonalAccountView an adapter, AccountPageForm, which
 * turns the view's requests for sections, rows and widgets into calls on the settings page.
 */
#include "shell/views/settings/AccountSettingsPage.h"

#include "account/views/DesktopPersonalAccountView.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/SettingsPageContext.h"

namespace tw {

namespace {

// The page's sections as the account page's grouped form.
class AccountPageForm : public DesktopAccountPageForm {
public:
    explicit AccountPageForm(SettingsFormPage& page) : page_(page) {}

    QWidget* addSection(const QString& header, QWidget* headerContent) override
    {
        SettingsFormSection* section = page_.addSection(header);
        if (headerContent)
            section->setHeaderContent(headerContent);
        return section;
    }

    // The cast here and in addWidget is unchecked, so `section` has to be a widget that addSection
    // returned. The row just added is the last one, which is how it is found for the caller.
    QWidget* addRow(QWidget* section, const QString& label, QWidget* control) override
    {
        auto* form = static_cast<SettingsFormSection*>(section);
        form->addRow(label, control);
        return form->rows().constLast();
    }

    QWidget* addWidget(QWidget* section, QWidget* content) override
    {
        auto* form = static_cast<SettingsFormSection*>(section);
        form->addWidget(content);
        return form->rows().constLast();
    }

private:
    SettingsFormPage& page_;
};

} // namespace

DesktopPersonalAccountView* buildAccountPage(SettingsFormPage& page, const SettingsPageContext& context)
{
    if (!context.account)
        return nullptr;
    // A local object: the view can use the form only while its constructor runs.
    AccountPageForm form(page);
    DesktopPersonalAccountView::Options options;
    options.openVaultWindow = context.openVaultWindow;
    return new DesktopPersonalAccountView(*context.account, form, &page, std::move(options));
}

} // namespace tw
