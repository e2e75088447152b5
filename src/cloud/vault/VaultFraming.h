#pragma once

// The one byte layout in which the vault feeds a fixed label and a list of
// byte strings into SHA-256, HKDF, AEAD additional data, HPKE info and
// Ed25519 signatures: the label and then each part, each written as its
// length (unsigned 32-bit big-endian) followed by its bytes, with no other
// separator. Integers inside parts are unsigned big-endian (64-bit for
// epochs, revisions, versions and times; 32-bit for the payload schema
// version), written by the callers with bigEndian64/bigEndian32.

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <initializer_list>

namespace tw {

QByteArray labelledParts(QByteArrayView label, std::initializer_list<QByteArrayView> parts);
// The same over a list built at run time.
QByteArray labelledParts(QByteArrayView label, const QList<QByteArray>& parts);

QByteArray bigEndian64(std::uint64_t value);
QByteArray bigEndian32(std::uint32_t value);

} // namespace tw
