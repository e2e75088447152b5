#pragma once

// The account and device endpoints of the cloud service: the account
// bootstrap, the two-step enrolment of this computer, the device directory,
// presence, a device's update and revocation, and the deletion of the
// account. Device-signed requests carry the four "X-Tarnwick-" proof
// headers. Every request leaves through the cloud transport under a size
// limit; failures are CloudError values or a cancellation.
//
// It is also the vault's request signer (SignedVaultRequestSending): every
// vault request is checked against the session and the vault scope and the
// known request shapes (CloudVaultProof), signed over its cloud-data proof
// message and sent; a 403 "vault_locked" is VaultKeyError::locked.

#include "cloud/CloudConfiguration.h"
#include "cloud/CloudDeviceAuthorization.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/SignedVaultRequestSending.h"
#include "cloud/VaultScope.h"
#include "foundation/Json.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

// One device of the account as the service describes it.
struct CloudDevice {
    QString id;
    QByteArray publicKey;
    QString displayName;
    QString platform;
    std::optional<QDateTime> lastSeenAt;
    bool online = false;

    friend bool operator==(const CloudDevice& a, const CloudDevice& b) = default;
};

class TarnwickDeviceClient final : public SignedVaultRequestSending {
public:
    using Clock = std::function<QDateTime()>;

    // The pipeline's fixed bounds.
    static constexpr qsizetype maximumRequestBytes = 4096;
    static constexpr qint64 maximumResponseBytes = 131072;
    static constexpr int proofNonceBytes = 24;
    static constexpr qsizetype maximumDeviceIDBytes = 128;
    static constexpr qsizetype maximumDisplayNameScalars = 64;
    static constexpr qsizetype maximumChallengeBytes = 256;
    // The accepted platform words of a device update, compared exactly.
    static constexpr const char* platformWords[] = {"unknown", "ios", "android", "macos", "windows", "linux"};

    // Without a clock the system's time is read.
    TarnwickDeviceClient(CloudConfiguration configuration, std::shared_ptr<CloudHTTPTransport> transport,
                         Clock now = {});

    const CloudConfiguration& configuration() const { return configuration_; }

    // "GET /v1/account/self" with a bare access token: the account ID, as
    // received.
    QCoro::Task<QString> bootstrapAccount(QString accessToken, std::stop_token stop = {}) const;
    // Enrols this computer's installation through a signed challenge:
    // "POST /v1/devices/challenges", then "POST /v1/devices" with the
    // challenge and its signature (bearer token only, no proof headers).
    QCoro::Task<void> enroll(CloudDeviceAuthorization authorization, std::stop_token stop = {}) const;
    // Signed "GET /v1/device-directory": every device in the service's
    // order; one bad record fails the whole answer.
    QCoro::Task<QList<CloudDevice>> listDevices(CloudDeviceAuthorization authorization,
                                                std::stop_token stop = {}) const;
    // Signed "POST" of "{}" to this device's path and "/presence": its record,
    // which must carry this installation's public key.
    QCoro::Task<CloudDevice> reportPresence(CloudDeviceAuthorization authorization, std::stop_token stop = {}) const;
    // Signed "PATCH" of the fields given (at least one): a new display name
    // (sent untrimmed) or platform word.
    QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                          std::optional<QString> platform, CloudDeviceAuthorization authorization,
                                          std::stop_token stop = {}) const;
    // Signed "DELETE" of a device's path, expecting 204.
    QCoro::Task<void> revokeDevice(QString id, CloudDeviceAuthorization authorization,
                                   std::stop_token stop = {}) const;
    // Whether the account is gone, asked after a deletion whose answer was
    // lost: a signed "GET /v1/device-directory" that the service refuses
    // (403 or 404) as a deleted or unknown account ("error"
    // "account_deleted" or "account_not_found") is true, a listing (200)
    // false; any other status is httpStatus and a failure to reach the
    // service passes through: neither proves anything.
    QCoro::Task<bool> accountIsGone(CloudDeviceAuthorization authorization, std::stop_token stop = {}) const;
    // "DELETE /v1/account/self", expecting 202.
    QCoro::Task<void> deleteAccount(CloudDeviceAuthorization authorization, std::stop_token stop = {}) const;

    // The request pipeline every operation shares. `path` is already
    // percent-encoded. invalidRequest for a bad token, a body over 4096
    // bytes or a path that gives no valid URL.
    CloudHTTPRequest makeRequest(const QByteArray& method, const QString& path, const std::optional<QByteArray>& body,
                                 const QString& accessToken) const;
    // Cancellation before sending and after the answer; an answer over
    // 131072 bytes is responseTooLarge; a failure that is neither a
    // CloudError nor a cancellation is networkUnavailable.
    QCoro::Task<CloudHTTPResponse> transmit(CloudHTTPRequest request, std::stop_token stop = {}) const;
    // The issuer check, the request, with `sign` the four proof headers (a
    // fresh nonce and the clock's whole seconds), the transmission and the
    // status rule; the body of an answer with the expected status.
    QCoro::Task<QByteArray> send(QByteArray method, QString path, std::optional<QByteArray> body,
                                 CloudDeviceAuthorization authorization, int expecting, bool sign,
                                 std::stop_token stop = {}) const;
    // One device-signed vault request, checked before anything is sent:
    // without a scope only "GET /v1/vault/state" with an empty body
    // (else invalidRequest); with one, the session's issuer, subject and
    // lower-cased account ID must be the scope's (else sessionChanged). The
    // path, already canonical, is resolved against the API URL and must stay
    // on its scheme, host and port and be exactly its own canonical request
    // (else invalidRequest); the proof's input checks follow
    // (CloudVaultProof::message). Signed with a fresh 24-byte nonce and the
    // clock's whole seconds by the installation's key, sent with a 24 MiB
    // answer cap for an object download and 128 KiB for the rest. Transport
    // failures and cancellation pass unchanged; an answer over the cap is
    // responseTooLarge; a 403 whose JSON "error" is "vault_locked" is
    // VaultKeyError::locked; every other status is returned.
    QCoro::Task<CloudHTTPResponse> sendSignedVaultRequest(std::optional<VaultScope> scope, QByteArray method,
                                                          QString path, QByteArray body,
                                                          CloudDeviceAuthorization authorization,
                                                          std::stop_token stop) override;

    // "/v1/devices/" and the ID with every byte outside RFC 3986's
    // unreserved set percent-encoded; invalidRequest for an ID that is
    // empty, over 128 UTF-8 bytes, holds a control or format character, is
    // "." or "..", or cannot be encoded.
    static QString devicePath(const QString& deviceID);
    // An RFC 3339 date-time string, with or without fractional seconds;
    // invalidResponse for anything else.
    static QDateTime decodeDate(const Json& value);

private:
    QDateTime now() const;
    // send() without the status rule: the answer as it came.
    QCoro::Task<CloudHTTPResponse> exchange(QByteArray method, QString path, std::optional<QByteArray> body,
                                            CloudDeviceAuthorization authorization, bool sign,
                                            std::stop_token stop = {}) const;

    CloudConfiguration configuration_;
    std::shared_ptr<CloudHTTPTransport> transport_;
    Clock now_;
};

} // namespace tw
