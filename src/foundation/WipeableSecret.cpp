#include "foundation/WipeableSecret.h"

#include <openssl/crypto.h>

namespace tw {

WipeableSecret::WipeableSecret(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    bytes_.assign(utf8.constData(), utf8.constData() + utf8.size());
    bytes_.push_back('\0');
    OPENSSL_cleanse(utf8.data(), size_t(utf8.size()));
}

WipeableSecret::~WipeableSecret()
{
    wipe();
}

WipeableSecret::WipeableSecret(WipeableSecret&& other) noexcept : bytes_(std::move(other.bytes_))
{
    other.bytes_.clear();
}

WipeableSecret& WipeableSecret::operator=(WipeableSecret&& other) noexcept
{
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

QString WipeableSecret::text() const
{
    return isEmpty() ? QString() : QString::fromUtf8(bytes_.data(), qsizetype(bytes_.size() - 1));
}

void WipeableSecret::wipe()
{
    if (!bytes_.empty())
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
}

void wipeText(QString& text)
{
    if (!text.isEmpty() && text.isDetached())
        OPENSSL_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    text = QString();
}

void wipeBytes(QByteArray& bytes)
{
    if (!bytes.isEmpty() && bytes.isDetached())
        OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    bytes = QByteArray();
}

} // namespace tw
