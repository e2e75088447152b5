#pragma once

// The account and device endpoints of the cloud service: the account
// bootstrap, the two-step enrolment of this computer, the device directory,
// presence, a device's update and revocation, and the deletion of the
// account. Device-signed requests carry the four "X-Tarnwick-" proof
// headers. Every request leaves through the cloud transport under a size
// limit; failures are CloudError values or a cancellation.

#include "cloud/CloudConfiguration.h"
#include "cloud/CloudDeviceAuthorization.h"
#include "cloud/CloudHTTPTransport.h"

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

class TarnwickDeviceClient {
public:
    using Clock = std::function<QDateTime()>;

    TarnwickDeviceClient(CloudConfiguration configuration, std::shared_ptr<CloudHTTPTransport> transport,
                         Clock now = {});

    const CloudConfiguration& configuration() const { return configuration_; }

    // "GET /v1/account/self" with a bare access token: the account ID, as
    // received.
    QCoro::Task<QString> bootstrapAccount(QString accessToken, std::stop_token stop = {}) const;
    // Enrols this computer's installation through a signed challenge.
    QCoro::Task<void> enroll(CloudDeviceAuthorization authorization, std::stop_token stop = {}) const;
    QCoro::Task<QList<CloudDevice>> listDevices(CloudDeviceAuthorization authorization,
                                                std::stop_token stop = {}) const;
    QCoro::Task<CloudDevice> reportPresence(CloudDeviceAuthorization authorization, std::stop_token stop = {}) const;
    QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                          std::optional<QString> platform, CloudDeviceAuthorization authorization,
                                          std::stop_token stop = {}) const;
    QCoro::Task<void> revokeDevice(QString id, CloudDeviceAuthorization authorization,
                                   std::stop_token stop = {}) const;
    // "DELETE /v1/account/self", expecting 202.
    QCoro::Task<void> deleteAccount(CloudDeviceAuthorization authorization, std::stop_token stop = {}) const;

    // The request pipeline every operation shares.
    CloudHTTPRequest makeRequest(const QByteArray& method, const QString& path, const std::optional<QByteArray>& body,
                                 const QString& accessToken) const;
    QCoro::Task<CloudHTTPResponse> transmit(CloudHTTPRequest request, std::stop_token stop = {}) const;
    QCoro::Task<QByteArray> send(QByteArray method, QString path, std::optional<QByteArray> body,
                                 CloudDeviceAuthorization authorization, int expecting, bool sign,
                                 std::stop_token stop = {}) const;
    // "/v1/devices/" and the escaped ID; invalidRequest for an ID that is
    // not a valid cloud identifier.
    static QString devicePath(const QString& deviceID);

private:
    CloudConfiguration configuration_;
    std::shared_ptr<CloudHTTPTransport> transport_;
    Clock now_;
};

} // namespace tw
