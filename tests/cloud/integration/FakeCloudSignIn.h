#pragma once

// The program's sign-in at the fake cloud service's OpenID peer, for tests
// and benchmarks that need a real bearer token: the attempt's page through
// the loopback browser and the stub browser, the code exchanged with PKCE,
// both tokens validated against the peer's keys.

#include "cloud/CloudConfiguration.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudCredentialVault.h"
#include "cloud/vault/VaultMemberRecord.h"
#include "support/FakeCloudFixture.h"

#include <QString>

#include <exception>
#include <memory>
#include <thread>
#include <variant>

namespace tw::test {

// The installation signer of `session`'s device, from the installation the
// account client stored in `credentials` (none when it stored none). The
// store is read on a thread of its own, as the program reads the keyring
// (never on the UI thread).
inline VaultInstallationSigner installationSigner(CloudCredentialVault& credentials,
                                                  const TarnwickAccountSession& session)
{
    std::optional<DeviceInstallation> stored;
    std::exception_ptr failure;
    std::thread reader([&] {
        try {
            stored = credentials.loadInstallation(CloudAccountIdentity{session.issuer, session.subject});
        } catch (...) {
            failure = std::current_exception();
        }
    });
    reader.join();
    if (failure)
        std::rethrow_exception(failure);
    if (!stored)
        return {};
    return [installation = *stored](QByteArrayView message) { return installation.sign(message); };
}

// A started fake with the program's transport (trusting the fake's
// authority), the loopback browser and a configuration for both.
class FakeCloudAccount {
public:
    FakeCloudAccount();
    ~FakeCloudAccount();

    // Starts the fake; the reason it could not, or none.
    std::optional<QString> start();
    // Signs the peer's test user in (within 60 s); the failure's
    // description, or none.
    std::optional<QString> signIn();

    FakeCloudFixture& cloud() { return cloud_; }
    const CloudConfiguration& configuration() const { return *configuration_; }
    const std::shared_ptr<URLSessionCloudTransport>& transport() const { return transport_; }
    const QString& accessToken() const { return accessToken_; }
    const QString& subject() const { return subject_; }

private:
    struct Browsers;
    FakeCloudFixture cloud_;
    std::shared_ptr<URLSessionCloudTransport> transport_;
    std::unique_ptr<Browsers> browsers_;
    std::optional<CloudConfiguration> configuration_;
    QString accessToken_;
    QString subject_;
};

} // namespace tw::test
