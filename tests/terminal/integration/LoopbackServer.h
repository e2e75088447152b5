#pragma once

// The saved server and the password credential of the shared loopback sshd's
// login user, as the terminal's integration tests connect to it.

#include "inventory/KeychainManager.h"
#include "inventory/ManagedServer.h"
#include "support/SshdFixture.h"

#include <QUuid>

namespace tw::test {

inline ManagedServer loopbackServer(const SshdFixture& sshd)
{
    ManagedServer server;
    server.id = QUuid::createUuid();
    server.name = QStringLiteral("loopback");
    server.kind = ServerKind::linux;
    server.host = sshd.host();
    server.port = sshd.port();
    server.username = sshd.username();
    return server;
}

inline KeychainManager::SSHCredentialInfo loopbackCredential(const SshdFixture& sshd)
{
    KeychainManager::SSHCredentialInfo credential;
    credential.host = sshd.host();
    credential.port = sshd.port();
    credential.username = sshd.username();
    credential.password = sshd.password();
    return credential;
}

} // namespace tw::test
