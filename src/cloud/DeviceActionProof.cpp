/*
 * Builds the byte string that a device signs for an account request. message() turns the texts
 * into UTF-8 and passes them to utf8Message(), which checks the sizes and the path's start and
 * then has proofMessage() lay out the bytes. Nothing is kept between calls.
 */
#include "cloud/DeviceActionProof.h"

#include "cloud/CloudDataProof.h"
#include "cloud/CloudError.h"
#include "cloud/CloudLabels.h"

namespace tw {

QByteArray DeviceActionProof::message(const QString& accountID, const QString& deviceID, const QString& method,
                                      const QString& path, std::int64_t sentAt, QByteArrayView nonce,
                                      QByteArrayView body)
{
    // The temporary UTF-8 arrays live until the call returns, so the views onto them stay valid
    // throughout.
    return utf8Message(accountID.toUtf8(), deviceID.toUtf8(), method.toUtf8(), path.toUtf8(), sentAt, nonce, body);
}

QByteArray DeviceActionProof::utf8Message(QByteArrayView accountID, QByteArrayView deviceID, QByteArrayView method,
                                          QByteArrayView path, std::int64_t sentAt, QByteArrayView nonce,
                                          QByteArrayView body)
{
    if (accountID.isEmpty() || deviceID.isEmpty())
        throw CloudError::invalidRequest();
    // Both bounds are inclusive: 16 and 32 bytes pass, 15 and 33 are refused.
    if (nonce.size() < minimumNonceBytes || nonce.size() > maximumNonceBytes)
        throw CloudError::invalidRequest();
    if (body.size() > maximumBodyBytes)
        throw CloudError::invalidRequest();
    // Bytes count here, not characters: 65 two-byte letters make 130 bytes and are refused.
    if (accountID.size() > maximumIdentifierBytes || deviceID.size() > maximumIdentifierBytes)
        throw CloudError::invalidRequest();
    // An empty path fails here too.
    if (!path.startsWith('/'))
        throw CloudError::invalidRequest();
    // A path or method too long for its length field is refused there.
    return proofMessage(cloudlabels::deviceActionProofBytes, accountID, deviceID, method, path, nonce, sentAt, body);
}

} // namespace tw
