// The SSH pins as the data session checks a consumer's host key: the key
// compared normalised with the pin, and the generation of the endpoint's pin
// moving on with every pin written for it, so a key read before a
// replacement fails afterwards even when the same key was pinned again.

#include "app/AppCloudHostKeyPins.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHHostKeyPins.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace tw {
namespace {

const QString kKey = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl");
const QString kOther = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBJ1A2sr8g3HJ6ZXbG2EcrWDvfMpVaCQh5FtO6y3sJ7y");

// A pin store in memory; `failing` makes every read throw.
struct Pins {
    std::mutex mutex;
    std::map<std::pair<QString, qint64>, QString> pins;
    bool failing = false;

    HostKeyPinLookup lookup()
    {
        return [this](const QString& host, qint64 port) -> std::optional<QString> {
            std::lock_guard guard(mutex);
            if (failing)
                throw DesktopSSHHostTrustError(DesktopSSHHostTrustError::Case::storageUnavailable);
            const auto found = pins.find({host, port});
            return found == pins.end() ? std::nullopt : std::optional<QString>(found->second);
        };
    }
    // A pin written the way the store writes one, announced to observers.
    void write(const QString& host, qint64 port, const QString& key)
    {
        {
            std::lock_guard guard(mutex);
            pins[{host, port}] = normalizedHostKey(key);
        }
        announceHostKeyPin(host, port, normalizedHostKey(key));
    }
};

TEST(AppCloudHostKeyPins, OnlyThePinnedKeyWithItsCurrentGenerationPasses)
{
    Pins store;
    AppCloudHostKeyPins pins(store.lookup());
    EXPECT_EQ(pins.pinnedHostKey(QStringLiteral("db.example"), 22), std::nullopt);
    EXPECT_FALSE(pins.isPinned(QStringLiteral("db.example"), 22, kKey, 1)) << "no pin";

    store.write(QStringLiteral("db.example"), 22, kKey + QStringLiteral(" a comment"));
    const auto pin = pins.pinnedHostKey(QStringLiteral("DB.example"), 22);
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->publicKey, kKey);
    EXPECT_GT(pin->generation, 0);

    struct Case {
        const char* name;
        QString host;
        std::int64_t port;
        QString key;
        std::int64_t generation;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"the pinned key and generation", QStringLiteral("db.example"), 22, kKey, pin->generation, true},
        {"the key as the server writes it", QStringLiteral("DB.EXAMPLE"), 22, kKey + QStringLiteral(" host"),
         pin->generation, true},
        {"another key", QStringLiteral("db.example"), 22, kOther, pin->generation, false},
        {"another generation", QStringLiteral("db.example"), 22, kKey, pin->generation + 1, false},
        {"another port", QStringLiteral("db.example"), 2222, kKey, pin->generation, false},
        {"a key that does not parse", QStringLiteral("db.example"), 22, QStringLiteral("ssh-ed25519 ???"),
         pin->generation, false},
        {"an invalid endpoint", QStringLiteral("db example"), 22, kKey, pin->generation, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pins.isPinned(c.host, c.port, c.key, c.generation), c.passes) << c.name;

    // The same key pinned again: the generation read before no longer passes.
    store.write(QStringLiteral("db.example"), 22, kKey);
    EXPECT_FALSE(pins.isPinned(QStringLiteral("db.example"), 22, kKey, pin->generation));
    const auto again = pins.pinnedHostKey(QStringLiteral("db.example"), 22);
    ASSERT_TRUE(again.has_value());
    EXPECT_GT(again->generation, pin->generation);
    EXPECT_TRUE(pins.isPinned(QStringLiteral("db.example"), 22, kKey, again->generation));

    // A store that cannot be read passes nothing and says so to readers.
    {
        std::lock_guard guard(store.mutex);
        store.failing = true;
    }
    EXPECT_FALSE(pins.isPinned(QStringLiteral("db.example"), 22, kKey, again->generation));
    EXPECT_THROW(pins.pinnedHostKey(QStringLiteral("db.example"), 22), DesktopSSHHostTrustError);
}

} // namespace
} // namespace tw
