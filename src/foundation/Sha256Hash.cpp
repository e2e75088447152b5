#include "foundation/Sha256Hash.h"

#include <openssl/evp.h>

#include <new>

namespace tw {

namespace {

// The digest's implementation, fetched from the provider once: initialising
// with EVP_sha256() looks it up again on every hash, which costs more than
// hashing a short text.
const EVP_MD* sha256Method()
{
    static const EVP_MD* const fetched = [] {
        const EVP_MD* method = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        return method ? method : EVP_sha256();
    }();
    return fetched;
}

} // namespace

Sha256Hash::Sha256Hash() : context_(EVP_MD_CTX_new())
{
    if (!context_ || EVP_DigestInit_ex(context_, sha256Method(), nullptr) != 1) {
        EVP_MD_CTX_free(context_);
        throw std::bad_alloc();
    }
}

Sha256Hash::~Sha256Hash()
{
    EVP_MD_CTX_free(context_);
}

void Sha256Hash::addData(QByteArrayView bytes)
{
    if (!bytes.isEmpty() && EVP_DigestUpdate(context_, bytes.data(), std::size_t(bytes.size())) != 1)
        throw std::bad_alloc();
}

QByteArray Sha256Hash::result()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1)
        throw std::bad_alloc();
    return QByteArray(reinterpret_cast<const char*>(digest), qsizetype(length));
}

QByteArray Sha256Hash::hash(QByteArrayView bytes)
{
    Sha256Hash hash;
    hash.addData(bytes);
    return hash.result();
}

Sha256Behind::Sha256Behind(qsizetype bound) : bound_(bound), thread_([this] { run(); })
{
}

Sha256Behind::~Sha256Behind()
{
    if (!thread_.joinable())
        return;
    {
        const std::lock_guard<std::mutex> held(mutex_);
        ending_ = true;
        dropping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Sha256Behind::addData(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        addData(QByteArray(bytes.data(), bytes.size()));
}

void Sha256Behind::addData(QByteArray&& bytes)
{
    if (bytes.isEmpty())
        return;
    QByteArray copy = std::move(bytes);
    std::unique_lock<std::mutex> held(mutex_);
    // One chunk larger than the bound still goes in once the queue is empty.
    changed_.wait(held, [&] { return queued_ == 0 || queued_ + copy.size() <= bound_; });
    queued_ += copy.size();
    queue_.push_back(std::move(copy));
    held.unlock();
    changed_.notify_all();
}

QByteArray Sha256Behind::result()
{
    {
        const std::lock_guard<std::mutex> held(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
    return hash_.result();
}

void Sha256Behind::run()
{
    for (;;) {
        QByteArray chunk;
        {
            std::unique_lock<std::mutex> held(mutex_);
            changed_.wait(held, [&] { return !queue_.empty() || ending_; });
            if (dropping_ || queue_.empty())
                return;
            chunk = std::move(queue_.front());
            queue_.pop_front();
        }
        hash_.addData(chunk);
        {
            const std::lock_guard<std::mutex> held(mutex_);
            queued_ -= chunk.size();
        }
        changed_.notify_all();
    }
}

QString sha256Hex(QByteArrayView digest)
{
    return QString::fromLatin1(digest.toByteArray().toHex());
}

QString sha256HexOfText(const QString& text)
{
    return sha256Hex(Sha256Hash::hash(text.toUtf8()));
}

} // namespace tw
