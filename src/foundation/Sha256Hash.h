#pragma once

// SHA-256 of a stream of bytes through the system's crypto library, which
// uses the processor's hashing instructions: several times faster than
// QCryptographicHash on the large files the file pages verify.

#include <QByteArray>
#include <QByteArrayView>

struct evp_md_ctx_st;

namespace tw {

class Sha256Hash {
public:
    Sha256Hash();
    ~Sha256Hash();
    Sha256Hash(const Sha256Hash&) = delete;
    Sha256Hash& operator=(const Sha256Hash&) = delete;

    void addData(QByteArrayView bytes);
    // The 32-byte digest of everything added; the hash is spent afterwards.
    QByteArray result();

    static QByteArray hash(QByteArrayView bytes);

private:
    evp_md_ctx_st* context_;
};

} // namespace tw
