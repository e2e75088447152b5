#include "cloud/DeviceActionProof.h"

#include "cloud/CloudDataProof.h"
#include "cloud/CloudError.h"
#include "cloud/CloudLabels.h"

namespace tw {

QByteArray DeviceActionProof::message(const QString& accountID, const QString& deviceID, const QString& method,
                                      const QString& path, std::int64_t sentAt, QByteArrayView nonce,
                                      QByteArrayView body)
{
    if (accountID.isEmpty() || deviceID.isEmpty())
        throw CloudError::invalidRequest();
    if (nonce.size() < minimumNonceBytes || nonce.size() > maximumNonceBytes)
        throw CloudError::invalidRequest();
    if (body.size() > maximumBodyBytes)
        throw CloudError::invalidRequest();
    const QByteArray account = accountID.toUtf8();
    const QByteArray device = deviceID.toUtf8();
    if (account.size() > maximumIdentifierBytes || device.size() > maximumIdentifierBytes)
        throw CloudError::invalidRequest();
    if (!path.startsWith(QLatin1Char('/')))
        throw CloudError::invalidRequest();
    const QByteArray pathBytes = path.toUtf8();
    const QByteArray methodBytes = method.toUtf8();
    // A path or method too long for its length field is refused there.
    return proofMessage(cloudlabels::deviceActionProofBytes, account, device, methodBytes, pathBytes, nonce, sentAt,
                        body);
}

} // namespace tw
