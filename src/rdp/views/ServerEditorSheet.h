#pragma once

// The server editor: the modal sheet in which the operator adds a managed
// server or edits the connection data of a saved one.
//
// Adding a Linux server proves the target before anything is kept: the host
// key is checked against its pin (a new or changed key goes to the host-key
// confirmation first), then the login is tested (testSSHLogin: a command that
// prints a marker, against exactly the pinned key, within 15 s), then
// the SSH credential is written to the keyring and only then the server joins
// the directory and the sheet closes. Editing saves the record at once,
// without contacting the target and without touching stored credentials.
//
// Adding a Proxmox VE cluster proves it the same way: the certificate must
// be the one pinned for the address (a new or changed one goes to the
// fingerprint confirmation first), with self-signed certificates allowed or
// not; then a client of its own signs in with the entered API token or
// password and reads the cluster resource list; then the confirmed
// certificate is pinned and the credential bound and written to the
// keyring, and only then the server joins the directory
// (PVECredentialVerification). A confirmation followed by a failure, a
// cancel or a closed sheet leaves no pin behind. Without the certificate pins in its services
// the sheet says adding a cluster is unavailable. Editing a saved Proxmox
// server works either way.
//
// Main thread only; the sheet deletes itself when closed.

#include "design/views/SheetControls.h"
#include "foundation/Error.h"
#include "foundation/ScopedWork.h"
#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "pve/PVECertificateProbe.h"
#include "inventory/PVECertificateTrustStore.h"
#include "pve/views/PVECertificateConfirmation.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHLoginTest.h"
#include "ssh/SSHServices.h"

#include <QCoroTask>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QSpinBox;

namespace tw {

class ServerDirectoryStore;
class StyledLabel;
class TWPillButton;
class TWSegmented;

// The collaborators of the editor.
struct ServerEditorServices {
    // Runs the login test's command (SSHLoginTest.h).
    using CommandRunner = SSHCommandRunner;

    // The host-key trust and the keychain.
    SSHServices ssh;
    // Empty: NativeSSHClient::run.
    CommandRunner runCommand = {};
    // The process-wide certificate pins of Proxmox servers; none: adding a
    // Proxmox cluster is unavailable.
    PVECertificateTrustStore* pvePins = nullptr;
};

class ServerEditorSheet : public SheetDialog {
    Q_OBJECT
public:
    enum class PVEAuthentication { password, token };
    static QString rawValue(PVEAuthentication method);
    static QString title(PVEAuthentication method);

    ServerEditorSheet(ServerDirectoryStore& directory, std::optional<ManagedServer> existingServer,
                      ServerEditorServices services, QWidget* parent = nullptr);
    ~ServerEditorSheet() override;

    bool isEditing() const { return existingServer_.has_value(); }
    ServerKind kind() const { return kind_; }
    bool isTesting() const { return isTesting_; }
    // A test-and-save runs: Escape waits for it ("取消" still cancels).
    bool isBusy() const override { return isTesting_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::optional<DesktopSSHHostChallenge>& hostChallenge() const { return hostChallenge_; }
    const std::optional<PVECertificateChallenge>& certificateChallenge() const { return certificate_.pending(); }
    QDialog* certificateConfirmation() const;
    PVEAuthentication pveAuthentication() const { return pveAuthentication_; }
    void setPVEAuthentication(PVEAuthentication method);
    // The certificate alert's buttons.
    void confirmCertificate();
    void declineCertificate();
    QDialog* hostConfirmation() const { return hostConfirmation_; }

    // Whether the form describes something the primary button may act on.
    bool canSave() const;
    // The record the form describes (a new identifier on every call when adding).
    ManagedServer makeServer() const;
    // The primary action: saves an edit at once, or starts the verification
    // of a new server.
    void save();
    // "取消": cancels a running verification and closes the sheet.
    void cancel();

Q_SIGNALS:
    void stateChanged();

protected:
    void done(int result) override;

private:
    // The login test of a new server; its outcome comes to finishVerification.
    void verifyAndSave(const ManagedServer& candidate);
    // A verification ended: with the host's challenge, or verified when
    // there is none.
    void finishVerification(const ManagedServer& candidate, const std::optional<DesktopSSHHostChallenge>& challenge);
    void failVerification(const QString& message);
    void setKind(ServerKind kind, bool fromUser);
    void showHostChallenge(const DesktopSSHHostChallenge& challenge);
    void verifyAndSavePVE(const ManagedServer& candidate);
    void showCertificateChallenge(const PVECertificateChallenge& challenge);
    void cancelWork();
    void refresh();

    QPointer<ServerDirectoryStore> directory_;
    std::optional<ManagedServer> existingServer_;
    std::shared_ptr<DesktopSSHHostTrust> trust_;
    KeychainManager* keychain_;
    ServerEditorServices::CommandRunner runCommand_;
    PVECertificateTrustStore* pvePins_;

    ServerKind kind_ = ServerKind::linux;
    bool isTesting_ = false;
    std::optional<QString> errorMessage_;
    std::optional<DesktopSSHHostChallenge> hostChallenge_;
    PVEAuthentication pveAuthentication_ = PVEAuthentication::password;
    // The certificate the user confirmed in this sheet is not pinned until
    // the server is added.
    PVECertificateConfirmation certificate_;
    ScopedWork work_{this};
    QPointer<QDialog> hostConfirmation_;

    QWidget* form_ = nullptr;
    TWSegmented* kindPicker_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QLineEdit* hostField_ = nullptr;
    QSpinBox* portField_ = nullptr;
    QGroupBox* sshSection_ = nullptr;
    QLineEdit* usernameField_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    StyledLabel* sshCaption_ = nullptr;
    QGroupBox* pveUnavailableSection_ = nullptr;
    QGroupBox* pveAuthSection_ = nullptr;
    TWSegmented* pveMethodPicker_ = nullptr;
    QLineEdit* tokenIDField_ = nullptr;
    QLineEdit* tokenSecretField_ = nullptr;
    QLineEdit* pveUsernameField_ = nullptr;
    QLineEdit* pvePasswordField_ = nullptr;
    QLineEdit* realmField_ = nullptr;
    QGroupBox* tlsSection_ = nullptr;
    QCheckBox* insecureTLSToggle_ = nullptr;
    QGroupBox* pveEditNoteSection_ = nullptr;
    QGroupBox* verificationSection_ = nullptr;
    QGroupBox* errorSection_ = nullptr;
    StyledLabel* errorLabel_ = nullptr;
    TWPillButton* primaryButton_ = nullptr;
};

// Opens the editor as a window-modal sheet over `parent`: to add a server
// (no existing server) or to edit one. Returns the sheet (deleted on close).
ServerEditorSheet* openServerEditor(QWidget* parent, ServerDirectoryStore& directory,
                                    std::optional<ManagedServer> existingServer, ServerEditorServices services);

} // namespace tw
