#pragma once

// The one gate before every SSH connection to a managed Linux host with a
// stored credential. Before the caller may connect it guarantees that the
// host presents exactly its pinned key (the trust's strict check), that the
// stored credential belongs to this endpoint and user and carries no other
// host key, and that the pin did not move while the credential was read. The
// gate never raises a challenge of its own: a host without a pin, or with
// another key, ends the attempt with `unapproved` or `changed`; the user then
// approves the key in the login sheet or the server editor and tries again.
//
// It writes nothing and keeps no state: each call probes the host once,
// reads the pin three times and the credential once.

#include "inventory/ManagedServer.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "ssh/SSHCredentialResolution.h"

#include <QCoroTask>

#include <stop_token>

namespace tw {

// Validates the endpoint, requires the pinned key, loads the credential with
// the approved key, and reads the pin once more. Every failure passes through
// unchanged: DesktopSSHHostTrustError, the probe's error, the loader's errors
// (KeychainError, DecodingError), CancellationError. The trust must outlive
// the call.
QCoro::Task<SSHCredentialInfo> verifyHostKeyBeforeConnect(QString host, qint64 port, SSHCredentialLoader load,
                                                          DesktopSSHHostTrust& trust, std::stop_token stop = {});

// How every feature finds the credential of a saved server: the endpoint of
// its host text (the record's port as default), validated before any network
// or keyring work, then the gate with the stored-credential loader. Pass
// allowsInteraction only for work the user asked for (a terminal they open,
// the login sheet): it lets the keyring show its unlock prompt. Background
// work passes false and gets KeychainError::authenticationRequired instead.
// Connect with the returned credential's user name and password and with its
// hostPublicKey as the expected host key. The trust and the keychain must
// outlive the call.
QCoro::Task<SSHCredentialInfo> trustedSSHCredential(ManagedServer server, bool allowsInteraction,
                                                    DesktopSSHHostTrust& trust, KeychainManager& keychain,
                                                    std::stop_token stop = {});

} // namespace tw
