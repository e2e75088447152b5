/*
 * Lets the model settings section lay its groups and rows into the page through a small adapter,
 * then keeps the official model's option informed of the sign-in state. The adapter turns a group
 * into a page section and hands back the frame of a row it added. The state is set once at build
 * time and again whenever the store reports a change.
 */
#include "shell/views/settings/ModelsSettingsPage.h"

#include "ai/views/AIModelSettingsSection.h"
#include "ai/views/OfficialModelOption.h"
#include "account/DesktopPersonalAccountStore.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/SettingsPageContext.h"

#include <QPointer>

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
        // The section's own call returns nothing, so the new row's frame is read back as the last
        // entry of its list.
        return current().rows().constLast();
    }

    QWidget* addWidget(QWidget* content) override
    {
        current().addWidget(content);
        return current().rows().constLast();
    }

private:
    // Rows that arrive before the first group land in a section without a caption, made here on
    // demand.
    SettingsFormSection& current()
    {
        if (!section_)
            section_ = page_.addSection();
        return *section_;
    }

    SettingsFormPage& page_;
    SettingsFormSection* section_ = nullptr;
};

bool signedIn(const DesktopPersonalAccountStore& account)
{
    const DesktopAccountCoordinator& current = account.authentication();
    return current.phase() == DesktopAccountPhase::authenticatedLocked && current.session().has_value();
}

} // namespace

void buildModelsPage(SettingsFormPage& page, const SettingsPageContext& context)
{
    if (!context.modelSettings)
        return;
    SettingsPageForm form(page);
    // The adapter is a local, so rows can be added through it only until this function returns.
    auto* section = new AIModelSettingsSection(*context.modelSettings, form, &page);
    OfficialModelOption* official = section->officialOption();
    if (DesktopPersonalAccountStore* account = context.account) {
        official->setAccountSignedIn(signedIn(*account));
        QPointer<DesktopPersonalAccountStore> watched(account);
        // With the option as context the connection ends when the option is destroyed; the guarded
        // pointer reads null once the store is gone.
        QObject::connect(account, &DesktopPersonalAccountStore::changed, official, [official, watched] {
            if (watched)
                official->setAccountSignedIn(signedIn(*watched));
        });
    }
}

} // namespace tw
