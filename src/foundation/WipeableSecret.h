#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

namespace tw {

// A secret's UTF-8 bytes (NUL-terminated) that are overwritten when wiped,
// moved from or destroyed. Move-only, so no stray copy outlives a wipe.
class WipeableSecret {
public:
    WipeableSecret() = default;
    explicit WipeableSecret(const QString& text);
    ~WipeableSecret();
    WipeableSecret(WipeableSecret&& other) noexcept;
    WipeableSecret& operator=(WipeableSecret&& other) noexcept;
    WipeableSecret(const WipeableSecret&) = delete;
    WipeableSecret& operator=(const WipeableSecret&) = delete;

    // The bytes with a terminating NUL; "" when empty.
    const char* c_str() const { return bytes_.empty() ? "" : bytes_.data(); }
    bool isEmpty() const { return bytes_.size() <= 1; }
    // A copy as text (for masking it in messages); wipe it with wipeText.
    QString text() const;
    void wipe();

private:
    std::vector<char> bytes_;
};

// Overwrites the characters of a text that holds the only copy of its buffer,
// then empties it. A shared buffer is only released (the other holders keep it).
void wipeText(QString& text);
// The same for bytes (a plaintext that held a secret, a key's raw form).
void wipeBytes(QByteArray& bytes);

} // namespace tw
