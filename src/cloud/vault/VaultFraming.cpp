/*
 * Turns a label and a list of byte strings into one buffer in which each piece is preceded by its
 * length. Both overloads add up the final size, reserve it, then append the label and the parts in
 * the order given. Because of the lengths, the parts "ab", "c" and "a", "bc" give different bytes.
 */
#include "cloud/vault/VaultFraming.h"

#include <QList>

#include <limits>
#include <stdexcept>

namespace tw {

namespace {

void appendFramed(QByteArray& out, QByteArrayView part)
{
    // No input of the vault comes near 4 GiB; a longer part cannot be framed.
    if (static_cast<std::uint64_t>(part.size()) > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("a framed part is longer than 4 GiB");
    // The length as 4 bytes big-endian, written in place.
    const auto length = static_cast<std::uint32_t>(part.size());
    // A part of 300 bytes gets the header 00 00 01 2c.
    const char header[4] = {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xff),
                            static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff)};
    out.append(header, 4);
    out.append(part.data(), part.size());
}

} // namespace

QByteArray labelledParts(QByteArrayView label, std::initializer_list<QByteArrayView> parts)
{
    // Each piece costs 4 header bytes plus its own size, so the reserved total is exactly what the
    // appends below write.
    qsizetype total = 4 + label.size();
    for (QByteArrayView part : parts)
        total += 4 + part.size();
    QByteArray out;
    out.reserve(total);
    appendFramed(out, label);
    for (QByteArrayView part : parts)
        appendFramed(out, part);
    return out;
}

QByteArray labelledParts(QByteArrayView label, const QList<QByteArray>& parts)
{
    qsizetype total = 4 + label.size();
    for (const QByteArray& part : parts)
        total += 4 + part.size();
    QByteArray out;
    out.reserve(total);
    appendFramed(out, label);
    for (const QByteArray& part : parts)
        appendFramed(out, part);
    return out;
}

QByteArray bigEndian64(std::uint64_t value)
{
    QByteArray out(8, '\0');
    // Fills from the last byte back, lowest byte first: 258 ends in 01 02 after six zero bytes.
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return out;
}

QByteArray bigEndian32(std::uint32_t value)
{
    QByteArray out(4, '\0');
    for (int i = 3; i >= 0; --i) {
        out[i] = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return out;
}

} // namespace tw
