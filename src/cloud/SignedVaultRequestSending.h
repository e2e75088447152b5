#pragma once

// What the account client needs from the vault's request signer: one
// device-signed vault request (the change feed, object, key and control
// requests) sent with a given device authorization. The signer resolves the
// path against the API URL, checks the request against the known vault
// paths, signs it with the installation key and sends it; every status is a
// response, and only transport, size and cancellation failures are thrown.
// Without a scope only "GET /v1/vault/state" with an empty body is a valid
// request. The account client holds at most one signer; until one is
// handed in, its vault requests fail with CloudError::invalidConfiguration.

#include "cloud/CloudDeviceAuthorization.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/VaultScope.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>
#include <stop_token>

namespace tw {

class SignedVaultRequestSending {
public:
    virtual ~SignedVaultRequestSending() = default;
    virtual QCoro::Task<CloudHTTPResponse> sendSignedVaultRequest(std::optional<VaultScope> scope, QByteArray method,
                                                                  QString path, QByteArray body,
                                                                  CloudDeviceAuthorization authorization,
                                                                  std::stop_token stop) = 0;
};

} // namespace tw
