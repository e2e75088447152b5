#pragma once

// The bytes a device-signed account request proves: the proof label and a
// zero byte, then the account ID, device ID, method, path and nonce, each
// after its length as four big-endian bytes, then the sent-at seconds as
// eight big-endian bytes (two's complement), then the SHA-256 of the body.
// Only the Ed25519 signature of these bytes travels; the message itself is
// never sent. The layout is the cloud-data proof's (proofMessage(),
// CloudDataProof.h) under its own label. Pure value code.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace tw {

class DeviceActionProof {
public:
    DeviceActionProof() = delete;

    static constexpr qsizetype minimumNonceBytes = 16;
    static constexpr qsizetype maximumNonceBytes = 32;
    static constexpr qsizetype maximumBodyBytes = 4096;
    static constexpr qsizetype maximumIdentifierBytes = 128;

    // Throws CloudError::invalidRequest, checked in this order: an empty
    // account or device ID, a nonce outside 16 to 32 bytes, a body over 4096
    // bytes, an account or device ID over 128 UTF-8 bytes, a path that does
    // not begin with "/" (or too long for its length field). The method and
    // the identifiers' characters are not checked here.
    static QByteArray message(const QString& accountID, const QString& deviceID, const QString& method,
                              const QString& path, std::int64_t sentAt, QByteArrayView nonce, QByteArrayView body);
    // The same from the texts' UTF-8 bytes, with the same checks in the same
    // order (for a caller that holds the bytes already).
    static QByteArray utf8Message(QByteArrayView accountID, QByteArrayView deviceID, QByteArrayView method,
                                  QByteArrayView path, std::int64_t sentAt, QByteArrayView nonce, QByteArrayView body);
};

} // namespace tw
