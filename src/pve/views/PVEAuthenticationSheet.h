#pragma once

// The sheet in which the operator enters again the credential of a saved
// Proxmox VE server: an API token, or a user name with password and realm,
// and whether a self-signed certificate is allowed. "保存并验证" proves the
// credential first (the certificate pinned for the address or just
// confirmed, a sign-in and one read of the cluster resources with a client
// of the sheet's own); only then is a confirmed certificate pinned, the
// record updated and the credential handed to the cluster store, which binds
// and writes it. Should
// the keyring write fail, the record goes back to what it was, so the old
// credential stays bound to it. "读取本机已保存凭据" fills the form from the
// saved credential without connecting.
//
// The sheet never writes a secret itself and shows none.

#include "design/views/SheetControls.h"
#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "pve/PVECertificateProbe.h"
#include "pve/PVECredentialVerification.h"
#include "pve/views/PVECertificateConfirmation.h"

#include <QPointer>

#include <functional>
#include <optional>

class QCheckBox;
class QFormLayout;
class QGroupBox;
class QLineEdit;
class QMessageBox;

namespace tw {

class KeychainManager;
class PVECertificateTrustStore;
class PVEClusterStore;
class ServerDirectoryStore;
class StyledLabel;
class TWPillButton;
class TWSegmented;

class PVEAuthenticationSheet : public SheetDialog {
    Q_OBJECT
public:
    using Method = PVECredentialEntry::Method;
    static QString rawValue(Method method);
    // "API Token" as it is; the password method's title is localised.
    static QString title(Method method);

    struct Services {
        ServerDirectoryStore* directory = nullptr;
        PVEClusterStore* clusters = nullptr;
        // The saved credential is read from it (never written).
        KeychainManager* keychain = nullptr;
        // A confirmed fingerprint is pinned here once the credential is saved.
        PVECertificateTrustStore* pins = nullptr;
    };
    using SavedHandler = std::function<void(const ManagedServer&)>;

    // `onSaved` runs once after a save, with the updated record, just before
    // the sheet closes. Every service must outlive the sheet.
    PVEAuthenticationSheet(ManagedServer server, Services services, SavedHandler onSaved, QWidget* parent = nullptr);
    ~PVEAuthenticationSheet() override;

    const ManagedServer& server() const { return server_; }
    Method method() const { return method_; }
    void setMethod(Method method);
    bool isSaving() const { return isSaving_; }
    bool isBusy() const override { return isSaving_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    bool savedCredentialLoaded() const { return savedCredentialLoaded_; }
    const std::optional<PVECertificateChallenge>& certificateChallenge() const { return certificate_.pending(); }
    // What the form holds right now.
    PVECredentialEntry entry() const;
    bool canSave() const;

    void loadSavedCredential();
    void save();
    // The alert's two buttons.
    void confirmCertificate();
    void declineCertificate();
    void cancel();

    void done(int result) override;

Q_SIGNALS:
    void stateChanged();

private:
    void refresh();
    void finishSave(const ManagedServer& saved, const std::optional<PVECertificateChallenge>& challenge);
    void fail(const std::exception& error);
    void showCertificateChallenge(const PVECertificateChallenge& challenge);
    // Opens on the password method when the server saved a password and no token.
    void showSavedMethod();

    ManagedServer server_;
    Services services_;
    SavedHandler onSaved_;
    Method method_ = Method::token;
    bool isSaving_ = false;
    bool savedCredentialLoaded_ = false;
    // The operator picked a method: what the keyring holds changes it no more.
    bool methodChosen_ = false;
    std::optional<QString> errorMessage_;
    // The certificate confirmed in this sheet is pinned only with a saved
    // credential.
    PVECertificateConfirmation certificate_;
    ScopedWork work_{this};
    // Which kind of credential the server has saved, learned at opening.
    ScopedWork savedMethodWork_{this};

    QWidget* form_ = nullptr;
    TWSegmented* methodPicker_ = nullptr;
    QGroupBox* tokenSection_ = nullptr;
    QGroupBox* passwordSection_ = nullptr;
    QLineEdit* tokenIDField_ = nullptr;
    QLineEdit* tokenSecretField_ = nullptr;
    QLineEdit* usernameField_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    QLineEdit* realmField_ = nullptr;
    QCheckBox* insecureTLSToggle_ = nullptr;
    StyledLabel* loadCaption_ = nullptr;
    QGroupBox* errorSection_ = nullptr;
    StyledLabel* errorLabel_ = nullptr;
    TWPillButton* primaryButton_ = nullptr;
};

} // namespace tw
