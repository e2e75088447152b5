#include "cloud/DeviceActionProof.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"
#include "cloud/CloudLabels.h"

#include <limits>

namespace tw {

namespace {

void appendLength(QByteArray& out, quint64 length)
{
    const auto value = static_cast<quint32>(length);
    out.append(static_cast<char>((value >> 24) & 0xff));
    out.append(static_cast<char>((value >> 16) & 0xff));
    out.append(static_cast<char>((value >> 8) & 0xff));
    out.append(static_cast<char>(value & 0xff));
}

void appendField(QByteArray& out, QByteArrayView bytes)
{
    appendLength(out, static_cast<quint64>(bytes.size()));
    out.append(bytes);
}

} // namespace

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
    // Only the path and the method are unbounded: refuse rather than cut
    // what would not fit its length field.
    constexpr auto fieldLimit = static_cast<qsizetype>(std::numeric_limits<quint32>::max());
    if (pathBytes.size() > fieldLimit || methodBytes.size() > fieldLimit)
        throw CloudError::invalidRequest();

    const QByteArrayView label = cloudlabels::deviceActionProofBytes;
    QByteArray out;
    out.reserve(label.size() + 1 + 4 * 5 + account.size() + device.size() + methodBytes.size() + pathBytes.size()
                + nonce.size() + 8 + 32);
    out.append(label);
    out.append('\0');
    appendField(out, account);
    appendField(out, device);
    appendField(out, methodBytes);
    appendField(out, pathBytes);
    appendField(out, nonce);
    const auto seconds = static_cast<quint64>(sentAt);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.append(static_cast<char>((seconds >> shift) & 0xff));
    out.append(sha256(body));
    return out;
}

} // namespace tw
