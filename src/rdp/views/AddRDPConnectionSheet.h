#pragma once

// The RDP connection editor: the modal sheet in which the operator adds a
// remote desktop or edits a saved one. The record (name, host, port, user
// name, resolution, quality, guest binding) goes into the server directory;
// the Windows logon (user name, password, domain) into the RDP credential
// store, always first: when the keyring step fails the directory is not
// written and the sheet stays open with its fields.
//
// A new desktop gets its identifier once per sheet, so a retried save writes
// the same keyring item; when the sheet closes (or the directory goes)
// between the keyring write and the directory write, the item written for a
// desktop that was never added is deleted again.
//
// Editing reads the stored credential back without prompting; a keyring that
// refuses without the user offers "授权读取" once per desktop and run.
//
// Main thread only; the sheet deletes itself when closed.

#include "design/views/SheetControls.h"
#include "foundation/ScopedWork.h"
#include "inventory/ManagedRDPConnection.h"
#include "pve/PVEGuestAddressCandidate.h"
#include "rdp/RDPCredentialStore.h"

#include <QPointer>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tw {

class ServerDirectoryStore;
class StyledLabel;
class TWPillButton;

class AddRDPConnectionSheet : public SheetDialog {
    Q_OBJECT
public:
    static constexpr std::array<RDPDesktopSize, 4> resolutionChoices{
        RDPDesktopSize{1280, 720}, RDPDesktopSize{1440, 900}, RDPDesktopSize{1920, 1080}, RDPDesktopSize{2560, 1440}};

    // The port text as an unsigned 16-bit decimal number: an optional single
    // leading "+" or "-", then digits only, at most 65535 ("-" only for 0).
    // Not trimmed. None when it does not read.
    static std::optional<quint16> parsePort(const QString& text);
    // "1920 × 1080".
    static QString resolutionTitle(RDPDesktopSize size);
    static QString qualityTitle(RemoteDesktopQualityProfile profile);

    AddRDPConnectionSheet(ServerDirectoryStore& directory, std::shared_ptr<RDPCredentialStore> credentialStore,
                          std::optional<ManagedRDPConnection> existingConnection,
                          std::optional<PVERDPConnectionBinding> pveBinding,
                          std::vector<PVEGuestAddressCandidate> addressCandidates,
                          std::function<void(const ManagedRDPConnection&)> onSaved, QWidget* parent = nullptr);
    ~AddRDPConnectionSheet() override;

    bool isEditing() const { return existingConnection_.has_value(); }
    // The identifier the saved record gets: the edited desktop's, or one
    // made for this sheet.
    const QUuid& recordID() const { return recordID_; }
    bool isSaving() const { return isSaving_; }
    bool isReadingCredential() const { return isReadingCredential_; }
    bool isAuthorizationAvailable() const { return authorizationAvailable_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    bool isBusy() const override { return isSaving_; }

    // The presenter's current suggestions (the section shows while there are any).
    void setAddressCandidates(std::vector<PVEGuestAddressCandidate> candidates);
    // "使用此地址": puts the address into the host field only.
    void useAddress(const QString& address);

    bool canSave() const;
    // The primary action.
    void save();
    // "授权读取": one read the user asked for.
    void authorizeCredentialRead();
    // "取消".
    void cancel();

Q_SIGNALS:
    void stateChanged();

protected:
    void done(int result) override;

private:
    void loadStoredCredential();
    void applyCredential(const RDPSavedCredential& credential);
    // A read's credential (filled in) or its absence (the toggle off);
    // false for any other answer.
    bool applyFoundCredential(const RDPCredentialAccess& access);
    std::optional<ManagedRDPConnection> makeRecord(quint16 port, QString* failure) const;
    void failSave(const QString& message);
    void rebuildCandidates();
    void refresh();

    QPointer<ServerDirectoryStore> directory_;
    std::shared_ptr<RDPCredentialStore> credentials_;
    std::optional<ManagedRDPConnection> existingConnection_;
    std::optional<PVERDPConnectionBinding> pveBinding_;
    std::vector<PVEGuestAddressCandidate> addressCandidates_;
    std::function<void(const ManagedRDPConnection&)> onSaved_;
    QUuid recordID_;
    RDPDesktopSize resolution_;

    bool authorizationAvailable_ = false;
    bool isReadingCredential_ = false;
    bool isSaving_ = false;
    std::optional<QString> errorMessage_;
    ScopedWork appearanceRead_{this};
    ScopedWork explicitRead_{this};
    ScopedWork saving_{this};

    QLineEdit* nameField_ = nullptr;
    QLineEdit* hostField_ = nullptr;
    QLineEdit* portField_ = nullptr;
    QGroupBox* candidatesSection_ = nullptr;
    QWidget* candidateRows_ = nullptr;
    QLineEdit* usernameField_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    QLineEdit* domainField_ = nullptr;
    QCheckBox* rememberToggle_ = nullptr;
    QWidget* authorizationRow_ = nullptr;
    QPushButton* authorizeButton_ = nullptr;
    QComboBox* resolutionPicker_ = nullptr;
    QComboBox* qualityPicker_ = nullptr;
    QGroupBox* errorSection_ = nullptr;
    StyledLabel* errorLabel_ = nullptr;
    TWPillButton* primaryButton_ = nullptr;
};

// Opens the editor as a window-modal sheet over `parent`. Returns the sheet
// (deleted on close).
AddRDPConnectionSheet* openRDPConnectionEditor(QWidget* parent, ServerDirectoryStore& directory,
                                               std::shared_ptr<RDPCredentialStore> credentialStore,
                                               std::optional<ManagedRDPConnection> existingConnection,
                                               std::optional<PVERDPConnectionBinding> pveBinding,
                                               std::vector<PVEGuestAddressCandidate> addressCandidates,
                                               std::function<void(const ManagedRDPConnection&)> onSaved);

} // namespace tw
