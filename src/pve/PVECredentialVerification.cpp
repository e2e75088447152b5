#include "pve/PVECredentialVerification.h"

#include "foundation/Async.h"
#include "pve/PVEClient.h"
#include "pve/PVECredentialBroker.h"
#include "pve/PVERecords.h"

namespace tw {

bool PVECredentialEntry::isComplete() const
{
    if (method == Method::token)
        return !tokenID.isEmpty() && !tokenSecret.isEmpty();
    return !password.isEmpty() && !realm.isEmpty();
}

QString PVECredentialEntry::effectiveUsername() const
{
    const QString name = username.trimmed();
    return name.isEmpty() ? QStringLiteral("root") : name;
}

QCoro::Task<std::optional<PVECertificateChallenge>> PVECredentialVerification::verify(
    ManagedServer candidate, PVECredentialEntry entry, const PVECertificateTrustStore& pins, std::stop_token stop)
{
    throwIfCancelled(stop);
    if (candidate.allowInsecureTLS) {
        PVECertificateChallenge challenge =
            co_await PVECertificateProbe::observeFingerprint(candidate.connectionIdentity(pins), pins, stop);
        if (challenge.previousFingerprint != challenge.fingerprint)
            co_return challenge;
    }
    throwIfCancelled(stop);

    // A client for this test only; with self-signed certificates allowed it
    // talks only to the certificate pinned for the address.
    PVEClient client(pins);
    const ServerEndpoint endpoint = parseServerEndpoint(candidate.host, candidate.port);
    client.configure(endpoint.host, endpoint.port, candidate.allowInsecureTLS);
    if (entry.method == PVECredentialEntry::Method::token)
        co_await client.authenticateToken(entry.tokenID, entry.tokenSecret, stop);
    else
        co_await client.authenticatePassword(entry.effectiveUsername(), entry.password, entry.realm, stop);
    co_await client.request<std::vector<ClusterResource>>(PVEEndpoint::clusterResources(), std::nullopt, stop);
    throwIfCancelled(stop);
    co_return std::nullopt;
}

QCoro::Task<std::optional<PVECertificateChallenge>> PVECredentialVerification::verifyAndStore(
    ManagedServer candidate, PVECredentialEntry entry, const PVECertificateTrustStore& pins, KeychainManager& keychain,
    std::stop_token stop)
{
    std::optional<PVECertificateChallenge> challenge = co_await verify(candidate, entry, pins, stop);
    if (challenge)
        co_return challenge;

    // The record is not in the directory yet (or is about to change): a
    // broker without the directory's check binds and writes it.
    PVECredentialBroker writer(keychain, pins, {});
    if (entry.method == PVECredentialEntry::Method::token)
        co_await writer.saveToken(candidate, entry.tokenID, entry.tokenSecret);
    else
        co_await writer.savePassword(candidate, entry.effectiveUsername(), entry.password, entry.realm);
    co_return std::nullopt;
}

} // namespace tw
