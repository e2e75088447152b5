#pragma once

// The one store of RDP credentials: the user name, password and optional
// domain of each saved remote desktop, one keyring item per desktop
// (service "com.tarnwick.rdp.credentials.v1", account the desktop's
// upper-case UUID text, data the JSON of RDPSavedCredential).
//
// The application has one store (the composition root makes it), shared by
// the console, the desktop editor, the hub and the main window's warm-up, so
// that what one of them learned this run holds for all: a per-desktop cache
// of the last answer, the desktops whose last read needed the user
// (blocked), and those for which the one interactive attempt was granted
// (offer taken). A read the user did not ask for never prompts; after one
// that needed the user, exactly one caller may offer an interactive read
// (claimAuthorizationOffer) until a successful read, a save or a delete
// clears both marks.
//
// Operations run one at a time in arrival order; the keyring calls run on
// worker threads and the cache is touched only on the thread that owns the
// store (the main thread).

#include "foundation/Async.h"
#include "foundation/SecretStore.h"
#include "rdp/RDPSavedCredential.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>
#include <stop_token>

namespace tw {

class RDPCredentialStore {
public:
    static inline const QString service = QStringLiteral("com.tarnwick.rdp.credentials.v1");

    // Items live in the given secret store (required).
    explicit RDPCredentialStore(std::shared_ptr<SecretStore> store);
    RDPCredentialStore(const RDPCredentialStore&) = delete;
    RDPCredentialStore& operator=(const RDPCredentialStore&) = delete;

    // The desktop's credential. A load that is not interactive answers from
    // the cache when it holds the desktop (whatever the answer was) and
    // never prompts; an interactive one reads the keyring again and may ask
    // the user to unlock it. Never throws: a stop request answers failed
    // and records nothing.
    QCoro::Task<RDPCredentialAccess> loadCredential(QUuid desktopID, bool interactive, std::stop_token stop = {});

    // The access state of each desktop, each a non-interactive load in list
    // order (what the cache holds, else a keyring read that fills it).
    QCoro::Task<QHash<QUuid, RDPCredentialAccess>> accessStates(QList<QUuid> desktopIDs, std::stop_token stop = {});

    // Writes the credential (replacing a stored one). Throws KeychainError
    // (saveFailed with the keyring's status) and leaves the cache as it was.
    QCoro::Task<> saveCredential(RDPSavedCredential credential, QUuid desktopID);

    // Deletes the desktop's item; an absent item counts as deleted. Throws
    // KeychainError (deleteFailed) and leaves the cache as it was.
    QCoro::Task<> deleteCredential(QUuid desktopID);

    // Whether the caller may now offer the user one interactive load: true
    // once after a read that needed the user, false afterwards.
    QCoro::Task<bool> claimAuthorizationOffer(QUuid desktopID);

private:
    QCoro::Task<RDPCredentialAccess> loadInTurn(const SerialExecutor::Turn& turn, QUuid desktopID, bool interactive,
                                                std::stop_token stop);
    void clearMarks(const QUuid& desktopID);

    std::shared_ptr<SecretStore> store_;
    SerialExecutor executor_;
    QHash<QUuid, RDPCredentialAccess> cache_;
    QSet<QUuid> authorizationBlocked_;
    QSet<QUuid> authorizationPromptTaken_;
};

} // namespace tw
