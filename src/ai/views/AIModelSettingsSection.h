#pragma once

// The AI model page of the settings window: the product's own model, the
// switch of the assistant's automatic device reads, and the user's own model
// profiles, each tested against its provider before it is stored.
//
// The page holds only a form. Profiles, the active profile, keys and the
// device-read switch live in the AIModelSettingsStore; every change goes
// through its operations. The form is filled from the store once, when it
// first appears; afterwards only the user's edits and the outcomes of the
// two actions (test and save, delete) change it, while the profile list, the
// load error, the switch and the tool capability follow the store.
//
// The section lays its three groups into the settings window's grouped form
// through AIModelSettingsForm (the window owns the form's look).
//
// Both actions run as work that is not tied to the page: a test-and-save or
// a deletion that has begun completes its store operation even when the page
// is closed meanwhile; only its outcome is then dropped. The keyring and the
// network are reached by the store's asynchronous operations, never on the
// UI thread.

#include "ai/models/AIModelConfiguration.h"
#include "ai/models/AIModelProvider.h"
#include "ai/models/AIModelSettingsStore.h"
#include "foundation/ScopedWork.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

class QAbstractButton;
class QLineEdit;

namespace tw {

class OfficialModelOption;
class StyledLabel;
class TWPicker;
class TWPillButton;
class TWSwitch;

// The grouped form the section lays its rows into.
class AIModelSettingsForm {
public:
    virtual ~AIModelSettingsForm() = default;
    // Starts a group under the caption; the rows added next go into it.
    virtual void beginGroup(const QString& header) = 0;
    // A row with the label at the leading edge and the control at the
    // trailing edge; returns the row (hidden and shown as a whole).
    virtual QWidget* addRow(const QString& label, QWidget* control) = 0;
    // A row of one widget across the group's width; returns the row.
    virtual QWidget* addWidget(QWidget* content) = 0;
};

class AIModelSettingsSection : public QObject {
    Q_OBJECT
public:
    // Lays the groups into `form`; `owner` (the page) parents the section,
    // and its first appearance fills the form from the store.
    AIModelSettingsSection(AIModelSettingsStore& settings, AIModelSettingsForm& form, QWidget* owner);
    ~AIModelSettingsSection() override;

    // The form's state.
    const QString& endpointText() const { return endpointText_; }
    const QString& model() const { return model_; }
    const std::optional<QUuid>& profileID() const { return profileID_; }
    const QString& name() const { return name_; }
    AIModelProvider provider() const { return provider_; }
    LLMProtocol apiProtocol() const { return apiProtocol_; }
    AIModelNetworkRoute networkRoute() const { return networkRoute_; }
    const AIModelKeyDraft& keyDraft() const { return keyDraft_; }
    bool isBusy() const { return busy_; }
    bool isLoaded() const { return loaded_; }
    bool showsAdvanced() const { return showsAdvanced_; }
    const std::optional<QString>& statusMessage() const { return statusMessage_; }
    // The text of the status line as shown (empty: the line is hidden).
    QString statusLineText() const;
    // The tool capability of the store's active profile ("未验证" without one).
    QString capabilityText() const;

    // The actions, as the buttons start them.
    void loadActiveProfile();
    void testAndSave();
    void deleteSelectedProfile();

    // The controls, for the settings window's tests.
    OfficialModelOption* officialOption() const { return official_; }
    TWSwitch* deviceReadsSwitch() const { return deviceReads_; }
    StyledLabel* loadErrorLabel() const { return loadErrorLabel_; }
    QWidget* loadErrorRow() const { return loadErrorRow_; }
    TWPicker* profilePicker() const { return profilePicker_; }
    QLineEdit* nameField() const { return nameField_; }
    TWPicker* providerPicker() const { return providerPicker_; }
    QLineEdit* endpointField() const { return endpointField_; }
    QLineEdit* modelField() const { return modelField_; }
    QAbstractButton* advancedToggle() const { return advancedToggle_; }
    TWPicker* protocolPicker() const { return protocolPicker_; }
    TWPicker* routePicker() const { return routePicker_; }
    QWidget* protocolRow() const { return protocolRow_; }
    QLineEdit* keyField() const { return keyField_; }
    TWPillButton* testButton() const { return testButton_; }
    TWPillButton* deleteButton() const { return deleteButton_; }
    StyledLabel* statusLabel() const { return statusLabel_; }
    QWidget* statusRow() const { return statusRow_; }
    // The delete confirmation while it is up.
    QMessageBox* deleteConfirmation() const { return deleteConfirmation_; }

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // A test-and-save or a deletion showed its outcome.
    void actionFinished();

private:
    void buildOfficialGroup(AIModelSettingsForm& form);
    void buildDeviceGroup(AIModelSettingsForm& form);
    void buildProfileGroup(AIModelSettingsForm& form);

    void chooseProfile(const QVariant& tag);
    void chooseProvider(const QVariant& tag);
    void editEndpoint(const QString& text);
    void editKey(const QString& text);
    void setShowsAdvanced(bool shows);
    void confirmDeletion();
    void finishSave(const QUuid& id);
    void failSave(const std::exception& error);

    // The form's controls from the state above.
    void showForm();
    // What follows the store: the picker list, the load error, the switch,
    // the status line's capability.
    void showStore();
    void showBusy();
    void showStatus();
    // Scrolls the page that holds the section until the status line shows.
    void revealStatus();

    AIModelSettingsStore& settings_;
    QPointer<QWidget> owner_;

    QString endpointText_;
    QString model_;
    std::optional<QUuid> profileID_;
    QString name_;
    AIModelProvider provider_ = AIModelProvider::deepseek;
    LLMProtocol apiProtocol_ = LLMProtocol::chatCompletions;
    AIModelNetworkRoute networkRoute_ = AIModelNetworkRoute::system;
    AIModelKeyDraft keyDraft_;
    bool busy_ = false;
    bool loaded_ = false;
    bool showsAdvanced_ = false;
    std::optional<QString> statusMessage_;

    OfficialModelOption* official_ = nullptr;
    TWSwitch* deviceReads_ = nullptr;
    StyledLabel* loadErrorLabel_ = nullptr;
    QWidget* loadErrorRow_ = nullptr;
    TWPicker* profilePicker_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    TWPicker* providerPicker_ = nullptr;
    QLineEdit* endpointField_ = nullptr;
    QLineEdit* modelField_ = nullptr;
    QAbstractButton* advancedToggle_ = nullptr;
    TWPicker* protocolPicker_ = nullptr;
    TWPicker* routePicker_ = nullptr;
    QWidget* protocolRow_ = nullptr;
    QWidget* routeRow_ = nullptr;
    QWidget* advancedNoteRow_ = nullptr;
    QLineEdit* keyField_ = nullptr;
    TWPillButton* testButton_ = nullptr;
    TWPillButton* deleteButton_ = nullptr;
    StyledLabel* statusLabel_ = nullptr;
    QWidget* statusRow_ = nullptr;
    QPointer<QMessageBox> deleteConfirmation_;

    // Declared last: destroyed first, so no outcome reaches a section being
    // torn down.
    ScopedWork saveWork_{this};
    ScopedWork deleteWork_{this};
};

} // namespace tw
