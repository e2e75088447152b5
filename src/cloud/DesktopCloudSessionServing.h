#pragma once

// What the account screens' coordinator asks of the account service: the
// browser sign-in and registration, the restore of the remembered session,
// the identity summary, sign-out, the device list and device changes, the
// presence update, account deletion and the official AI gateway's token.
// DesktopCloudSession is the program's implementation; the workspace's
// session boundary wraps one to check the local workspace first, and tests
// script their own. Every operation runs on the UI thread and gives up its
// turn while it waits; none blocks it.

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudIdentitySummary.h"
#include "cloud/DesktopCloudDataSessionServing.h"
#include "cloud/DesktopVaultSessionServing.h"
#include "cloud/TarnwickDeviceClient.h"
#include "foundation/Error.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tw {

// A feature the account service cannot offer now, with its user text.
class DesktopCloudFeatureUnavailable : public Error {
public:
    enum class Case { restore, accountDeletion, deviceUpdate, vaultKeys, encryptedSync, officialAI };
    explicit DesktopCloudFeatureUnavailable(Case value) : case_(value) {}
    Case value() const { return case_; }
    QString userMessage() const override;
    friend bool operator==(const DesktopCloudFeatureUnavailable& a, const DesktopCloudFeatureUnavailable& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// The client no longer holds the session here, but the sign-in service may
// not have ended it.
class DesktopCloudLogoutError : public std::exception {
public:
    enum class Case { remoteLogoutIncomplete };
    Case value() const { return Case::remoteLogoutIncomplete; }
    const char* what() const noexcept override { return "remoteLogoutIncomplete"; }
};

// The account service did not answer what the account may do (its
// capabilities) after the sign-in or the restore had reached it; `cause` is
// the failure of that request.
class DesktopCloudCapabilitiesUnavailable : public std::exception {
public:
    explicit DesktopCloudCapabilitiesUnavailable(std::exception_ptr cause) : cause_(std::move(cause)) {}
    const std::exception_ptr& cause() const { return cause_; }
    const char* what() const noexcept override { return "capabilitiesUnavailable"; }

private:
    std::exception_ptr cause_;
};

// What this computer keeps of an account the service named deleted (its
// word alone: nothing goes until the user decides).
struct DesktopDeletedAccountData {
    TarnwickAccountSession session;
    // A vault of that account is kept here (its keys, with the bindings and
    // the replica beside them).
    bool vaultKept = false;
    // The edits made here that never reached the service, by kind; none
    // when they could not be read.
    std::optional<std::vector<std::pair<VaultObjectKind, std::int64_t>>> unsentEdits;

    friend bool operator==(const DesktopDeletedAccountData&, const DesktopDeletedAccountData&) = default;
};

class DesktopCloudSessionServing {
public:
    virtual ~DesktopCloudSessionServing() = default;

    // The browser sign-in; registration opens the service's sign-up page.
    virtual QCoro::Task<TarnwickAccountSession> signIn() = 0;
    virtual QCoro::Task<TarnwickAccountSession> registerAccount() = 0;
    // The remembered session of this computer; none when nothing is
    // remembered.
    virtual QCoro::Task<std::optional<TarnwickAccountSession>> restore() = 0;
    virtual QCoro::Task<DesktopCloudIdentitySummary> loadIdentitySummary() = 0;
    // Forgets the ready session and abandons a running browser sign-in at
    // once; never fails.
    virtual void invalidate() = 0;
    // The program is ending: requests still under way act on no answer
    // that comes later (no session, token or key leaves this computer
    // because of one); the next start asks the service again. Never fails.
    virtual void shutDown() {}
    // Local first, then the sign-in service's logout. Throws
    // DesktopCloudLogoutError when only the browser's logout is unconfirmed.
    virtual QCoro::Task<void> signOut() = 0;
    virtual QCoro::Task<QList<CloudDevice>> devices() = 0;
    virtual QCoro::Task<void> revokeDevice(QString id) = 0;
    // This computer is online (the presence heartbeat).
    virtual QCoro::Task<void> sendHeartbeat() = 0;
    // Throws CloudAccountDeletionError when the request went out and its
    // answer was lost. Once the account is deleted, this computer's vault
    // keys, replica and credential bindings of it are removed;
    // CloudAccountLocalDataError (DesktopCloudAccountErasure.h) when that
    // did not finish (the account is deleted all the same).
    virtual QCoro::Task<void> deleteAccount() = 0;
    // A value left out is not changed; the service checks what is given.
    virtual QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                                  std::optional<QString> platform) = 0;
    // The bearer token of one official AI gateway request at `url`.
    virtual QCoro::Task<QString> officialAIAccessToken(QUrl url) = 0;
    // The signed-in account's vault session (the caller keeps its own
    // reference). A service without the account vault fails with
    // DesktopCloudFeatureUnavailable vaultKeys.
    virtual QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> vaultSession();
    // The encrypted data session of the unlocked vault. A service without
    // it fails with DesktopCloudFeatureUnavailable encryptedSync.
    virtual QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> dataSession();

    // The account the service last named deleted (a request of any kind
    // refused as a deleted account, or a restore that found another account
    // in its place; or what an earlier run found, recalled) and what this
    // computer keeps of it, read on workers; none when no account was found
    // so, or once it was forgotten.
    virtual QCoro::Task<std::optional<DesktopDeletedAccountData>> accountFoundDeleted();
    // The same session alone, at once.
    virtual std::optional<TarnwickAccountSession> sessionFoundDeleted() const { return std::nullopt; }
    // The user's decision: that account's vault keys, credential bindings
    // and replica leave this computer (CloudAccountLocalDataError when not
    // all of it went); then it is no longer offered.
    virtual QCoro::Task<void> removeAccountFoundDeleted();
    // No longer offered, all of it left where it is (a sign-in ended it).
    virtual void forgetAccountFoundDeleted() {}
    // An account an earlier run found deleted, as the program remembers it:
    // offered as if found in this run, unless one was.
    virtual void recallAccountFoundDeleted(TarnwickAccountSession session) { Q_UNUSED(session); }
    // `observer` runs on the UI thread each time a session ends because the
    // service named its account deleted, on any of its requests (the
    // vault's and the sync's included); one observer, the last one set.
    virtual void observeAccountFoundDeleted(std::function<void()> observer) { Q_UNUSED(observer); }
};

} // namespace tw
