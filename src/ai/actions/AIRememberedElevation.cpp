/*
 * Keeps passwords in fixed slots of one byte buffer, with a map from scope to slot number, length
 * and expiry. The map, the slot flags and the bytes must change together: an entry that goes takes
 * its flag with it and has its slot zeroed. Lookups purge first, so an entry past its expiry is
 * not found even if the timer has yet to fire. Storing, forgetting and purging end by setting the
 * timer to the earliest expiry left, and clearing stops it.
 */
#include "ai/actions/AIRememberedElevation.h"

#include "ai/actions/AIBootTimer.h"

#include <QString>

#include <cstring>
#include <ctime>
#include <string.h>
#include <sys/mman.h>
#include <tuple>

namespace tw {

namespace {

// Zeroes memory in a way the optimiser may not drop.
void zeroBytes(void* bytes, size_t size)
{
    if (size != 0)
        ::explicit_bzero(bytes, size);
}

} // namespace

std::chrono::nanoseconds bootClockNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

AIActionAuthenticationScope AIActionAuthenticationScope::of(const AIActionProposal& proposal)
{
    return {proposal.sessionID, proposal.ownerServerID, proposal.connectionFingerprint, proposal.modelFingerprint};
}

bool operator<(const AIActionAuthenticationScope& a, const AIActionAuthenticationScope& b)
{
    // The map's order and its notion of equal keys come from here, so all four fields must take
    // part: two scopes that differ only in the model are two entries.
    return std::tie(a.session, a.server, a.connection, a.model) < std::tie(b.session, b.server, b.connection, b.model);
}

AIRememberedElevationStore::AIRememberedElevationStore(BootClock clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock))
{
    // 32 slots of 512 bytes make 16384 bytes; slot 3, for instance, begins at byte 1536.
    bufferSize_ = size_t(kCapacity) * kSlotBytes;
    void* mapped = ::mmap(nullptr, bufferSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
        buffer_ = static_cast<unsigned char*>(mapped);
        mapped_ = true;
        // Kept out of swap and core dumps where the system allows it.
        locked_ = ::mlock(buffer_, bufferSize_) == 0;
        ::madvise(buffer_, bufferSize_, MADV_DONTDUMP);
    } else {
        buffer_ = new unsigned char[bufferSize_];
    }
    // An anonymous mapping starts as zeros, but the heap fallback does not.
    zeroBytes(buffer_, bufferSize_);
    slotUsed_.assign(size_t(kCapacity), false);
    expiryTimer_ = std::make_unique<AIBootTimer>();
    // The purge sets the timer again for the next entry, so one timer serves them all.
    connect(expiryTimer_.get(), &AIBootTimer::timeout, this, [this] { purgeExpired(); });
}

AIRememberedElevationStore::~AIRememberedElevationStore()
{
    entries_.clear();
    // Must come before the memory is given back, after which it may no longer be touched.
    zeroBytes(buffer_, bufferSize_);
    if (mapped_) {
        if (locked_)
            ::munlock(buffer_, bufferSize_);
        ::munmap(buffer_, bufferSize_);
    } else {
        delete[] buffer_;
    }
}

std::chrono::nanoseconds AIRememberedElevationStore::now() const { return clock_ ? clock_() : bootClockNow(); }

// Leaves the map entry in place; the caller erases it, or it would point at a slot that counts as
// free.
void AIRememberedElevationStore::wipeSlot(int slot)
{
    zeroBytes(buffer_ + size_t(slot) * kSlotBytes, kSlotBytes);
    slotUsed_[size_t(slot)] = false;
}

void AIRememberedElevationStore::removeEntry(std::map<AIActionAuthenticationScope, Entry>::iterator it)
{
    // The slot number is read from the entry, so the wipe has to precede the erase.
    wipeSlot(it->second.slot);
    entries_.erase(it);
}

int AIRememberedElevationStore::freeSlot() const
{
    for (int slot = 0; slot < kCapacity; ++slot)
        if (!slotUsed_[size_t(slot)])
            return slot;
    return -1;
}

bool AIRememberedElevationStore::remember(const AIActionAuthenticationScope& scope, const WipeableSecret& password)
{
    const size_t length = std::strlen(password.c_str());
    // A password of exactly 512 bytes fills its slot with no terminating zero, which is why the
    // entry keeps the length.
    if (length == 0 || length > kSlotBytes)
        return false;
    // The capacity test comes first: with 32 entries even a scope already present empties the
    // store, while with 31 its old entry is replaced and the count stays 31.
    if (entries_.size() >= size_t(kCapacity))
        clear();
    else if (const auto existing = entries_.find(scope); existing != entries_.end())
        removeEntry(existing);
    const int slot = freeSlot();
    if (slot < 0)
        return false;
    unsigned char* target = buffer_ + size_t(slot) * kSlotBytes;
    std::memcpy(target, password.c_str(), length);
    slotUsed_[size_t(slot)] = true;
    entries_[scope] = Entry{slot, length, now() + kLifetime};
    armExpiryTimer();
    return true;
}

std::optional<WipeableSecret> AIRememberedElevationStore::password(const AIActionAuthenticationScope& scope)
{
    purgeExpired();
    const auto it = entries_.find(scope);
    if (it == entries_.end())
        return std::nullopt;
    // Through a QString that holds the only copy of its buffer, wiped at once.
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(buffer_ + size_t(it->second.slot) * kSlotBytes),
                                     qsizetype(it->second.length));
    WipeableSecret secret(text);
    wipeText(text);
    return secret;
}

bool AIRememberedElevationStore::contains(const AIActionAuthenticationScope& scope)
{
    purgeExpired();
    return entries_.count(scope) != 0;
}

void AIRememberedElevationStore::forget(const AIActionAuthenticationScope& scope)
{
    if (const auto it = entries_.find(scope); it != entries_.end())
        removeEntry(it);
    armExpiryTimer();
}

void AIRememberedElevationStore::forgetSession(const QUuid& sessionID)
{
    // Raised even when the session has no entry, so a caller that noted the earlier number can
    // tell that a forget came in between.
    generations_[sessionID] += 1;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->first.session == sessionID) {
            wipeSlot(it->second.slot);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    armExpiryTimer();
}

std::uint64_t AIRememberedElevationStore::generation(const QUuid& sessionID) const
{
    const auto it = generations_.constFind(sessionID);
    return it == generations_.constEnd() ? 0 : it.value();
}

void AIRememberedElevationStore::clear()
{
    // The session generations stay as they are; only passwords go.
    entries_.clear();
    zeroBytes(buffer_, bufferSize_);
    slotUsed_.assign(size_t(kCapacity), false);
    expiryTimer_->stop();
}

void AIRememberedElevationStore::purgeExpired()
{
    const auto current = now();
    for (auto it = entries_.begin(); it != entries_.end();) {
        // The last instant is already too late: an entry stored at 100 s is gone at 1000 s.
        if (it->second.expires <= current) {
            wipeSlot(it->second.slot);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    armExpiryTimer();
}

void AIRememberedElevationStore::armExpiryTimer()
{
    if (entries_.empty()) {
        expiryTimer_->stop();
        return;
    }
    // The map is sorted by scope, not by expiry, so every entry is looked at. Expiries of 1900 s
    // and 1200 s, seen at 1000 s, give a delay of 200 s.
    auto earliest = entries_.begin()->second.expires;
    for (const auto& [scope, entry] : entries_)
        earliest = std::min(earliest, entry.expires);
    expiryTimer_->start(earliest - now());
}

} // namespace tw
