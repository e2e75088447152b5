#include "shell/views/settings/ModelsSettingsPage.h"

#include "ai/views/AIModelSettingsSection.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/SettingsPageContext.h"

namespace tw {

namespace {

// The page's sections as the section's grouped form.
class SettingsPageForm : public AIModelSettingsForm {
public:
    explicit SettingsPageForm(SettingsFormPage& page) : page_(page) {}

    void beginGroup(const QString& header) override { section_ = page_.addSection(header); }

    QWidget* addRow(const QString& label, QWidget* control) override
    {
        current().addRow(label, control);
        return current().rows().constLast();
    }

    QWidget* addWidget(QWidget* content) override
    {
        current().addWidget(content);
        return current().rows().constLast();
    }

private:
    SettingsFormSection& current()
    {
        if (!section_)
            section_ = page_.addSection();
        return *section_;
    }

    SettingsFormPage& page_;
    SettingsFormSection* section_ = nullptr;
};

} // namespace

void buildModelsPage(SettingsFormPage& page, const SettingsPageContext& context)
{
    if (!context.modelSettings)
        return;
    SettingsPageForm form(page);
    // The official option changes only the model settings; it does not
    // look at the account (its requests ask for a sign-in when they need one).
    new AIModelSettingsSection(*context.modelSettings, form, &page);
}

} // namespace tw
