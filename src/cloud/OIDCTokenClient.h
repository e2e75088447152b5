#pragma once

// The requests to the sign-in service's token endpoint: the code exchange
// at sign-in (with the PKCE verifier) and the refresh. A public client: no
// client authentication, no scope. The answer becomes CloudCredentials under
// strict rules (bearer type, bounded tokens, a known expiry); an
// "invalid_grant" answer is told apart from every other failure. Signatures
// and claims are the validator's business; the ID token only passes the
// same light checks every token client applies (issuer, client, expiry,
// issue time within 600 s). Requests leave through the cloud transport;
// nothing of them is logged.

#include "cloud/CloudConfiguration.h"
#include "cloud/CloudCredentials.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/OIDCAuthTransaction.h"

#include <QCoroTask>
#include <QDateTime>

#include <functional>
#include <memory>
#include <stop_token>

namespace tw {

class DesktopOIDCTokenExchanging {
public:
    virtual ~DesktopOIDCTokenExchanging() = default;
    virtual QCoro::Task<CloudCredentials> exchange(QString code, std::shared_ptr<OIDCAuthTransaction> transaction,
                                                   QUrl tokenEndpoint, std::stop_token stop = {}) = 0;
    virtual QCoro::Task<CloudCredentials> refresh(CloudCredentials credentials, CloudConfiguration configuration,
                                                  QUrl tokenEndpoint, std::stop_token stop = {}) = 0;
};

class DesktopOIDCTokenClient final : public DesktopOIDCTokenExchanging {
public:
    using Clock = std::function<QDateTime()>;
    static constexpr qsizetype tokenLimit = 32768;
    // The largest token answer read: three tokens at their limits and more.
    static constexpr qint64 responseLimit = 262144;

    DesktopOIDCTokenClient(std::shared_ptr<CloudHTTPTransport> transport, Clock now);

    QCoro::Task<CloudCredentials> exchange(QString code, std::shared_ptr<OIDCAuthTransaction> transaction,
                                           QUrl tokenEndpoint, std::stop_token stop = {}) override;
    QCoro::Task<CloudCredentials> refresh(CloudCredentials credentials, CloudConfiguration configuration,
                                          QUrl tokenEndpoint, std::stop_token stop = {}) override;

private:
    QCoro::Task<CloudCredentials> perform(QUrl tokenEndpoint, QByteArray form, CloudConfiguration configuration,
                                          std::optional<QString> previousRefresh, std::stop_token stop);

    std::shared_ptr<CloudHTTPTransport> transport_;
    Clock now_;
};

} // namespace tw
