#pragma once

#include "foundation/ScopedWork.h"
#include "inventory/ManagedRDPConnection.h"
#include "rdp/RDPCertificateChallenge.h"
#include "rdp/RDPDisplayController.h"
#include "rdp/RDPFramePresenter.h"
#include "rdp/RDPQualityController.h"
#include "rdp/RDPSavedCredential.h"
#include "rdp/RDPSessionController.h"

#include <QObject>
#include <memory>
#include <optional>

namespace tw {

class RDPCredentialStore;
class ServerDirectoryStore;

// What every RDP console is made with: the maker of a new engine backend
// per attempt, the application's teardown queue, the maker of picture
// surfaces (none: frames are not drawn) and the clock of the display and
// quality controllers (the system's uptime).
struct RDPConsoleServices {
    RDPSessionController::BackendFactory backendFactory;
    std::shared_ptr<RDPBackendTeardownQueue> teardownQueue;
    std::shared_ptr<RDPTextureSurfaceFactory> surfaceFactory;
    RemoteDesktopClock clock = remoteDesktopUptime;
};

// The state behind one RDP console window: the session, the frame
// presenter, the quality and display controllers of one saved desktop, the
// credential read (without prompting, or with the user's authorization once
// per run), the certificate question and the texts the console shows. No
// attempt starts by itself: only a credential just read, a certificate the
// user trusted, or the reconnect button start one. Main thread only.
class RDPDesktopConsoleModel : public QObject {
    Q_OBJECT
public:
    RDPDesktopConsoleModel(ManagedRDPConnection connection, RDPConsoleServices services, QObject* parent = nullptr);
    ~RDPDesktopConsoleModel() override;

    // Reads the credential without prompting and connects when it is there;
    // otherwise the credential panel says why.
    void loadCredential(RDPCredentialStore& store);
    // Reads it with the user's help (the keyring may ask to be unlocked).
    void authorizeCredential(RDPCredentialStore& store);
    // A new attempt with the kept credential; nothing without one. The
    // message of an earlier attempt and its picture go.
    void connect();
    // Pins the pending certificate in the saved desktop, saves it and
    // connects again.
    void trustCertificate(ServerDirectoryStore& directory);
    // Drops the question, closes the session and its picture, says the
    // connection was blocked (an attempt may be made again).
    void rejectCertificate();

    QString certificateMessage() const;
    QString statusText() const;

    const ManagedRDPConnection& connection() const { return connection_; }
    RDPSessionController& session() const { return *session_; }
    RDPFramePresenter* presenter() const { return presenter_.get(); }
    RDPQualityController& quality() const { return *quality_; }
    RDPDisplayController& display() const { return *display_; }
    const std::optional<QString>& accessMessage() const { return accessMessage_; }
    // The access message is about the last attempt, not the credential: a
    // new attempt with the kept credential may go through.
    bool canRetryAccess() const { return accessMessage_ && accessRetryable_ && credential_.has_value(); }
    bool canAuthorizeCredential() const { return canAuthorizeCredential_; }
    const std::optional<RDPCertificateChallenge>& certificateChallenge() const { return certificateChallenge_; }
    bool hasCredential() const { return credential_.has_value(); }
    bool isLoadingCredential() const { return credentialWork_.isRunning(); }

Q_SIGNALS:
    void connectionChanged();
    void accessMessageChanged();
    void canAuthorizeCredentialChanged();
    void certificateChallengeChanged();
    // The session's state, the credential and the challenge feed these texts.
    void statusTextChanged();
    // A frame reached the presenter (or, without one, the display bookkeeping).
    void framePresented();

private:
    void applyLoaded(const RDPCredentialAccess& access, RDPCredentialStore* store);
    void applyAuthorized(const RDPCredentialAccess& access);
    void sessionStateChanged();
    void setAccessMessage(std::optional<QString> message, bool retryable = false);
    void setCanAuthorizeCredential(bool can);
    void setCertificateChallenge(std::optional<RDPCertificateChallenge> challenge);

    ManagedRDPConnection connection_;
    std::unique_ptr<RDPSessionController> session_;
    std::unique_ptr<RDPFramePresenter> presenter_;
    std::unique_ptr<RDPQualityController> quality_;
    std::unique_ptr<RDPDisplayController> display_;
    std::optional<QString> accessMessage_;
    bool accessRetryable_ = false;
    bool canAuthorizeCredential_ = false;
    std::optional<RDPCertificateChallenge> certificateChallenge_;
    std::optional<RDPSavedCredential> credential_;
    ScopedWork credentialWork_{this};
};

} // namespace tw
