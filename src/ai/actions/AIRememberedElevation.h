#pragma once

// Sudo passwords the user asked to remember (the elevation sheet's
// "remember for 15 minutes"), so that later elevated runs of the same
// conversation on the same server, through the same connection and with the
// same model, do not ask again.
//
// The passwords live in one owned byte buffer of fixed size, allocated once,
// locked in memory where the system allows it and left out of core dumps;
// each entry is a slot of it. A slot is overwritten with zeros when its entry
// is forgotten, expires (at the next lookup, or by a one-shot timer at the
// earliest expiry) or is dropped because the store filled, and the whole
// buffer when the store is destroyed (the end of the run). A password leaves
// the store only as a WipeableSecret copy for one run.
//
// Lifetimes count on the boot-time clock (CLOCK_BOOTTIME), which keeps
// counting through a suspend: a password stored at T is valid until T + 900 s
// of real time, whatever the wall clock does. Reuse does not extend it.
//
// Main thread only.

#include "ai/actions/AIActionRecord.h"
#include "foundation/WipeableSecret.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

class AIBootTimer;

// The key of a remembered password: the conversation, the Linux server that
// runs the command, the connection identity the approval saw and the model
// that proposed the action. A change of any of them finds nothing.
struct AIActionAuthenticationScope {
    QUuid session;
    QUuid server;
    QString connection;
    QString model;

    static AIActionAuthenticationScope of(const AIActionProposal& proposal);

    friend bool operator==(const AIActionAuthenticationScope&, const AIActionAuthenticationScope&) = default;
    friend bool operator<(const AIActionAuthenticationScope& a, const AIActionAuthenticationScope& b);
};

// Nanoseconds on CLOCK_BOOTTIME.
std::chrono::nanoseconds bootClockNow();

class AIRememberedElevationStore : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kLifetime{900};
    static constexpr int kCapacity = 32;
    // A slot holds a password of at most this many UTF-8 bytes; a longer one
    // is not remembered (the sheet asks again next time).
    static constexpr size_t kSlotBytes = 512;

    using BootClock = std::function<std::chrono::nanoseconds()>;

    // Without a clock, the system's boot-time clock (tests inject one). A
    // boot-time timer wipes each entry when it expires, lookups or not.
    explicit AIRememberedElevationStore(BootClock clock = {}, QObject* parent = nullptr);
    ~AIRememberedElevationStore() override;
    AIRememberedElevationStore(const AIRememberedElevationStore&) = delete;
    AIRememberedElevationStore& operator=(const AIRememberedElevationStore&) = delete;

    // Stores the password under the scope for 900 s. A store that already
    // holds 32 or more entries is emptied first. False, storing nothing, for
    // an empty password or one longer than a slot.
    bool remember(const AIActionAuthenticationScope& scope, const WipeableSecret& password);
    // Drops every expired entry, then answers a copy of the scope's password.
    std::optional<WipeableSecret> password(const AIActionAuthenticationScope& scope);
    bool contains(const AIActionAuthenticationScope& scope);
    // Removes (and zeroes) one scope's entry.
    void forget(const AIActionAuthenticationScope& scope);
    // Raises the conversation's generation by one (absent counts as 0) and
    // removes every entry of the conversation.
    void forgetSession(const QUuid& sessionID);
    std::uint64_t generation(const QUuid& sessionID) const;
    // Removes every entry (the end of the run, a sign-out).
    void clear();
    // Removes the entries whose 900 s have passed.
    void purgeExpired();
    size_t count() const { return entries_.size(); }

    // The whole buffer, for tests that prove the bytes were zeroed.
    const unsigned char* bufferForTesting() const { return buffer_; }
    size_t bufferSizeForTesting() const { return bufferSize_; }

private:
    struct Entry {
        int slot = -1;
        size_t length = 0;
        std::chrono::nanoseconds expires{};
    };

    void wipeSlot(int slot);
    void removeEntry(std::map<AIActionAuthenticationScope, Entry>::iterator it);
    int freeSlot() const;
    void armExpiryTimer();
    std::chrono::nanoseconds now() const;

    BootClock clock_;
    unsigned char* buffer_ = nullptr;
    size_t bufferSize_ = 0;
    bool mapped_ = false;
    bool locked_ = false;
    std::vector<bool> slotUsed_;
    std::map<AIActionAuthenticationScope, Entry> entries_;
    // Looked up by session only (every session's cleanup at an account
    // change bumps one): hashed.
    QHash<QUuid, std::uint64_t> generations_;
    std::unique_ptr<AIBootTimer> expiryTimer_;
};

} // namespace tw
