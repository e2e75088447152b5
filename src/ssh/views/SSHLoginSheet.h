#pragma once

// The modal sheet in which the user enters the SSH user name and password of
// a saved Linux server. It checks the host identity first: when shown it
// probes the host and compares the key with the pin; a new or changed key
// must be confirmed in the host confirmation sheet before the form unlocks,
// and no credential is handed on before the host presents exactly its pinned
// key. With a trusted key a remembered credential fills the form. "连接"
// builds the credential with the trusted key and hands it to the caller,
// which logs in with it; only when that login succeeds is the credential
// stored (when asked to). Then the sheet tells the directory's runtime store
// that the user acted on the server (which lifts a failure held until the
// user acts), calls the caller's connected handler (which may now refresh:
// the keyring holds the new credential) and closes. A refused login leaves
// the remembered credential as it was and the sheet open with the message.
//
// Main thread only. Open it with open() (window-modal); it deletes itself
// when closed.

#include "design/views/SheetControls.h"
#include "foundation/ScopedWork.h"
#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHServices.h"

#include <QCoroTask>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLineEdit;
class QProgressBar;

namespace tw {

class ServerDirectoryStore;
class StyledLabel;
class TWPillButton;

class SSHLoginSheet : public SheetDialog {
    Q_OBJECT
public:
    // Logs in with the credential built by the sheet. Returns once the login
    // succeeded (the sheet then stores the credential when asked to, and
    // closes); throws an Error when it did not (the sheet shows its message
    // and stores nothing), or CancellationError when the caller no longer
    // wants the login (the sheet closes and stores nothing).
    using ConnectHandler = std::function<QCoro::Task<void>(KeychainManager::SSHCredentialInfo credential)>;
    // Runs once the login succeeded and the credential is stored (when it
    // is), before the sheet closes.
    using ConnectedHandler = std::function<void(const KeychainManager::SSHCredentialInfo& credential)>;

    // A login that only proves the credential (testSSHLogin against the
    // credential's host key), for callers that open nothing with it.
    static ConnectHandler loginTest();

    // The host-key trust and the keychain come from `services`.
    SSHLoginSheet(ManagedServer server, ServerDirectoryStore& directory, bool requiresRememberedCredential,
                  ConnectHandler onConnect, SSHServices services, QWidget* parent = nullptr);
    ~SSHLoginSheet() override;

    // State, for the views around it and for tests.
    QString username() const;
    QString password() const;
    bool remember() const { return remember_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::optional<DesktopSSHHostChallenge>& hostChallenge() const { return hostChallenge_; }
    // The confirmation sheet while a challenge is shown.
    QDialog* hostConfirmation() const { return hostConfirmation_; }
    // Both fields non-empty as typed.
    bool canConnect() const;
    // A login (or the keyring read after an approval) that the user started
    // is running: Escape waits for it. The first host check is not busy.
    bool isBusy() const override { return isLoading_ && work_.isRunning(); }

    // The server refused the remembered password of this user: call before
    // the sheet is shown. The form then starts with this user name and an
    // empty password, says why it is shown, and the remembered credential
    // is not filled in.
    void setRefusedCredential(const QString& username);

    void setConnectedHandler(ConnectedHandler handler) { onConnected_ = std::move(handler); }
    // For callers that open the sheet to mend the server, not to log in:
    // once the user approves a new or changed key and a remembered
    // credential goes with it, the sheet notes the user's action, calls
    // `reviewed` and closes, without a login or the connected handler.
    // Without a remembered credential the form stays for the user.
    void setHostReviewHandler(std::function<void()> reviewed) { onReviewed_ = std::move(reviewed); }

    // The action of "连接".
    void startConnect();
    // The action of "取消": cancels what runs and closes the sheet.
    void cancel();

Q_SIGNALS:
    // The form changed its state (loading, message, challenge).
    void stateChanged();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    // How a login that the sheet started ended.
    enum class ConnectOutcome { connected, failed, withdrawn, directoryGone };
    struct ConnectResult {
        ConnectOutcome outcome = ConnectOutcome::failed;
        // The credential that logged in (connected only).
        std::optional<KeychainManager::SSHCredentialInfo> credential;
    };

    void checkHostIdentity();
    void finishHostCheck(const std::optional<DesktopSSHHostChallenge>& challenge);
    // Reads the remembered credential as `scope`'s work.
    void loadRememberedCredential(ScopedWork& scope);
    void finishLoadingCredential(std::optional<KeychainManager::SSHCredentialInfo> credential, bool nothingRemembered,
                                 std::optional<QString> failure);
    void finishConnect(const ConnectResult& result, std::optional<QString> failure);
    void startLoadingRememberedCredential();
    void showHostChallenge(const DesktopSSHHostChallenge& challenge);
    void cancelAll();
    void refresh();

    ManagedServer server_;
    QPointer<ServerDirectoryStore> directory_;
    bool requiresRememberedCredential_;
    ConnectHandler onConnect_;
    ConnectedHandler onConnected_;
    std::function<void()> onReviewed_;
    // The user approved a key in this sheet.
    bool approvedKey_ = false;
    std::shared_ptr<DesktopSSHHostTrust> trust_;
    KeychainManager* keychain_;

    std::optional<QString> refusedUsername_;
    bool remember_ = true;
    bool isLoading_ = true;
    std::optional<QString> errorMessage_;
    std::optional<DesktopSSHHostChallenge> hostChallenge_;
    bool checked_ = false;
    // The check when the sheet is first shown (and the credential read that
    // follows it); not busy.
    ScopedWork hostCheck_{this};
    // What the user started: a login, or the credential read after an
    // approval.
    ScopedWork work_{this};
    QPointer<QDialog> hostConfirmation_;

    QWidget* form_ = nullptr;
    QLineEdit* usernameField_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    QCheckBox* rememberToggle_ = nullptr;
    StyledLabel* errorLabel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    StyledLabel* progressLabel_ = nullptr;
    TWPillButton* connectButton_ = nullptr;
};

} // namespace tw
