// The vault's primitives on any bytes a peer may send: the AEAD opens and
// HPKE's open over arbitrary keys, nonces, additional data and ciphertexts,
// X25519 with any peer point, HKDF of any length. The only failure any of
// them may report is VaultKeyError, and what one seals the same key opens
// again to the same bytes, while a changed byte never opens.
//
// Input: the first byte picks the operation, the next bytes give the pieces
// (a piece's length is one byte, then its bytes; the last piece takes what
// is left).

#include "cloud/vault/VaultCryptoPrimitives.h"
#include "cloud/vault/VaultErrors.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;
using namespace tw::vaultcrypto;

namespace {

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    QByteArray piece()
    {
        if (at_ >= size_)
            return {};
        const std::size_t wanted = data_[at_];
        ++at_;
        return take(std::min(wanted, size_ - at_));
    }
    QByteArray fixed(std::size_t length) { return take(std::min(length, size_ - at_)); }
    QByteArray rest() { return take(size_ - at_); }

private:
    QByteArray take(std::size_t length)
    {
        QByteArray out(reinterpret_cast<const char*>(data_ + at_), static_cast<qsizetype>(length));
        at_ += length;
        return out;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Runs `call`; any exception but VaultKeyError is a finding. True when it returned.
template <typename Call>
bool returns(Call&& call)
{
    try {
        call();
        return true;
    } catch (const VaultKeyError&) {
        return false;
    }
}

using Open = QByteArray (*)(const VaultSecretBytes&, QByteArrayView, QByteArrayView, QByteArrayView);
using Seal = QByteArray (*)(const VaultSecretBytes&, QByteArrayView, QByteArrayView, QByteArrayView);

void aead(Reader& in, Seal seal, Open open)
{
    const VaultSecretBytes key = VaultSecretBytes::copyOf(in.fixed(32));
    const QByteArray nonce = in.piece();
    const QByteArray aad = in.piece();
    const QByteArray bytes = in.rest();
    // Arbitrary bytes as a sealed message: refused, or opened (never both ways).
    returns([&] { open(key, nonce, bytes, aad); });
    // The same bytes as a plaintext: sealed and opened back, and a changed
    // byte refused.
    QByteArray sealed;
    if (!returns([&] { sealed = seal(key, nonce, bytes, aad); }))
        return;
    QByteArray opened;
    if (!returns([&] { opened = open(key, nonce, sealed, aad); }) || opened != bytes)
        std::abort();
    sealed[sealed.size() / 2] = static_cast<char>(sealed[sealed.size() / 2] ^ 0x20);
    if (returns([&] { open(key, nonce, sealed, aad); }))
        std::abort();
}

void hpkeOpen(Reader& in)
{
    const VaultSecretBytes privateKey = VaultSecretBytes::copyOf(in.fixed(32));
    const QByteArray enc = in.piece();
    const QByteArray info = in.piece();
    const QByteArray aad = in.piece();
    const QByteArray ciphertext = in.rest();
    returns([&] { hpke::open(privateKey, enc, info, aad, ciphertext); });
}

void hpkeRoundTrip(Reader& in)
{
    const QByteArray ikm = in.piece();
    const QByteArray info = in.piece();
    const QByteArray aad = in.piece();
    const QByteArray plaintext = in.rest();
    const X25519KeyPair recipient = hpke::deriveKeyPair(ikm);
    const hpke::Sealed sealed = hpke::seal(recipient.publicKey, info, aad, plaintext);
    if (!hpke::open(recipient.privateKey, sealed.encapsulatedKey, info, aad, sealed.ciphertext).equals(plaintext))
        std::abort();
    QByteArray changed = aad + 'x';
    if (returns([&] { hpke::open(recipient.privateKey, sealed.encapsulatedKey, info, changed, sealed.ciphertext); }))
        std::abort();
}

void agreement(Reader& in)
{
    const VaultSecretBytes privateKey = VaultSecretBytes::copyOf(in.fixed(32));
    const QByteArray peer = in.rest();
    VaultSecretBytes shared;
    if (!returns([&] { shared = x25519(privateKey, peer); }))
        return;
    // A result is never all zero.
    bool zero = true;
    for (std::size_t i = 0; i < shared.size(); ++i)
        zero = zero && shared.data()[i] == 0;
    if (shared.size() != 32 || zero)
        std::abort();
}

void derivation(Reader& in)
{
    const QByteArray lengthBytes = in.fixed(2);
    const std::size_t length = lengthBytes.size() == 2
        ? (static_cast<std::uint8_t>(lengthBytes[0]) << 8 | static_cast<std::uint8_t>(lengthBytes[1])) % 8200
        : 0;
    const QByteArray salt = in.piece();
    const QByteArray info = in.piece();
    const QByteArray ikm = in.rest();
    VaultSecretBytes out;
    const bool derived = returns([&] { out = hkdfSHA256(ikm, salt, info, length); });
    if (derived != (length >= 1 && length <= 255 * 32) || (derived && out.size() != length))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Reader in(data + 1, size - 1);
    switch (data[0] % 6) {
    case 0: aead(in, aes256GCMSeal, aes256GCMOpen); break;
    case 1: aead(in, chacha20Poly1305Seal, chacha20Poly1305Open); break;
    case 2: hpkeOpen(in); break;
    case 3: hpkeRoundTrip(in); break;
    case 4: agreement(in); break;
    case 5: derivation(in); break;
    }
    return 0;
}
