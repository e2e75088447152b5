/*
 * Tracks the live attempts to release a secret and lets the bytes out only while attempt, epoch,
 * deadline, phase and peer proof agree under one registry lock. beginAttempt() adds a state,
 * advanceAttempt() moves it from fresh through reading to input, and consumeInto() makes the last
 * step through submit(). Whatever ends an attempt takes its cleanups out under the lock and runs
 * them after releasing it, so they may call back into the registry. An input registers its own
 * drop() as such a cleanup, which ties the life of unconsumed bytes to the attempt.
 */
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"

#include "cloud/bindings/CloudBindingDigests.h"
#include "foundation/Error.h"
#include "foundation/WipeableSecret.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <ostream>

#ifdef TW_RUNTIME_REGISTRY_LOCK_PROBE
#include <chrono>
// Defined by the hand-out benchmark: told how long each hold of a
// registry's lock lasted.
void twRuntimeRegistryLockHeld(std::uint64_t nanoseconds);
#endif

namespace tw {

std::uint64_t cloudBootClockNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2,000,000,005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// ---------------------------------------------------------------------------
// Destination

DesktopCloudRuntimeDestination DesktopCloudRuntimeDestination::model(QString configDigest)
{
    DesktopCloudRuntimeDestination value;
    value.kind_ = Kind::model;
    value.digest_ = std::move(configDigest);
    return value;
}

DesktopCloudRuntimeDestination DesktopCloudRuntimeDestination::ssh(const QString& host, std::int64_t port, QString user)
{
    DesktopCloudRuntimeDestination value;
    value.kind_ = Kind::ssh;
    // Equality compares text exactly, so the case has to be folded here for "Host" in an attempt
    // to match "host" in a proof.
    value.host_ = host.toLower();
    value.port_ = port;
    value.user_ = std::move(user);
    return value;
}

// ---------------------------------------------------------------------------
// The registry's lock

namespace {

// The registries whose lock this thread holds, innermost first. A lock
// scope that finds its own registry here would block forever on the
// non-recursive mutex; it refuses instead.
struct HeldRegistryLock {
    // Compared by address only, never dereferenced.
    const void* registry;
    HeldRegistryLock* next;
};
// Per thread, so walking and changing the list needs no lock of its own. It spans all registries,
// since one thread may hold the locks of several different ones at once.
thread_local HeldRegistryLock* heldRegistryLocks = nullptr;

// Being noexcept, this ends the program when an action throws; the same goes for runNewestFirst().
void runInOrder(std::vector<DesktopCloudRuntimeRegistry::Cleanup>& actions) noexcept
{
    for (auto& action : actions)
        action();
}

void runNewestFirst(std::vector<DesktopCloudRuntimeRegistry::Cleanup>& actions) noexcept
{
    for (auto it = actions.rbegin(); it != actions.rend(); ++it)
        (*it)();
}

} // namespace

// Holds a registry's lock for one block and records that fact in the thread's list. The list node
// is a member, so recording a hold allocates nothing.
class DesktopCloudRuntimeRegistry::LockScope {
public:
    explicit LockScope(const DesktopCloudRuntimeRegistry& registry) : registry_(registry), held_{&registry, heldRegistryLocks}
    {
        // The whole list is searched, not just its head: a thread that holds registry A and then B
        // must still be refused A. Throwing here happens before the mutex is touched, and the
        // destructor of a half-built scope does not run, so nothing is unlocked by mistake.
        for (const HeldRegistryLock* held = heldRegistryLocks; held; held = held->next) {
            if (held->registry == &registry)
                throw DesktopCloudRuntimeError::invalidAttempt();
        }
        registry_.lock_.lock();
#ifdef TW_RUNTIME_REGISTRY_LOCK_PROBE
        start_ = std::chrono::steady_clock::now();
#endif
        // Linked only once the mutex is held, so a failing lock() leaves no pointer to a dead node
        // behind.
        heldRegistryLocks = &held_;
    }
    ~LockScope()
    {
        // Restoring the previous head is right only because scopes on one thread end in reverse
        // order of their creation; keep them as block locals.
        heldRegistryLocks = held_.next;
#ifdef TW_RUNTIME_REGISTRY_LOCK_PROBE
        // The time is taken before the unlock but reported after it, so the probe's own work does
        // not lengthen the hold it measures.
        const auto held = std::chrono::steady_clock::now() - start_;
        registry_.lock_.unlock();
        twRuntimeRegistryLockHeld(
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count()));
#else
        registry_.lock_.unlock();
#endif
    }
    // The thread's list points at held_ inside this object, and a copy would unlock the mutex a
    // second time.
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    const DesktopCloudRuntimeRegistry& registry_;
    HeldRegistryLock held_;
#ifdef TW_RUNTIME_REGISTRY_LOCK_PROBE
    std::chrono::steady_clock::time_point start_;
#endif
};

// ---------------------------------------------------------------------------
// Registry

DesktopCloudRuntimeRegistry::DesktopCloudRuntimeRegistry(Clock now) : now_(std::move(now)), epoch_(QUuid::createUuid())
{
    // beginAttempt() adds a state only while fewer than 32 exist, so after this the vector never
    // has to grow under the lock.
    states_.reserve(maxLiveAttempts);
}

std::shared_ptr<DesktopCloudRuntimeRegistry> DesktopCloudRuntimeRegistry::make(Clock now)
{
    // The default argument covers only an omitted clock; this covers an empty function passed
    // explicitly.
    if (!now)
        now = &cloudBootClockNanoseconds;
    // The constructor is private, which rules out make_shared. Shared ownership is required,
    // because beginAttempt() calls shared_from_this().
    return std::shared_ptr<DesktopCloudRuntimeRegistry>(new DesktopCloudRuntimeRegistry(std::move(now)));
}

QUuid DesktopCloudRuntimeRegistry::epoch() const
{
    LockScope scope(*this);
    return epoch_;
}

std::shared_ptr<const DesktopCloudRuntimeAttempt>
DesktopCloudRuntimeRegistry::beginAttempt(const QUuid& bindingToken, const QUuid& generation,
                                          DesktopCloudRuntimeDestination destination, const QUuid& channelID)
{
    // Made before the lock: the random source is not dictionary work.
    const QUuid id = QUuid::createUuid();
    // Both outlive the locked block, so that swept cleanups run and the failure is thrown with the
    // lock released.
    std::vector<Cleanup> swept;
    std::exception_ptr failure;
    {
        LockScope scope(*this);
        if (generation != epoch_)
            throw DesktopCloudRuntimeError::publicationChanged();
        // Read once, so the sweep and the new deadline are based on the same instant.
        const std::uint64_t now = now_();
        // The stable partition keeps the survivors in the order they began. A state whose deadline
        // equals `now` is swept, in line with checkedLocked(), which calls that instant expired.
        // Submitted states stay whatever their age.
        auto kept = std::stable_partition(states_.begin(), states_.end(), [now](const Entry& entry) {
            return entry.second.phase == Phase::submitted || entry.second.deadline > now;
        });
        // The actions are moved out first, because the erase below destroys the states that own
        // them.
        for (auto it = kept; it != states_.end(); ++it) {
            for (auto& action : it->second.resources)
                swept.push_back(std::move(action));
        }
        states_.erase(kept, states_.end());
        // The failure is recorded, not thrown: a throw here would destroy the swept actions
        // without running them. With 32 states of which one has expired, 31 remain and the new
        // attempt fits; with none expired it is refused.
        if (states_.size() >= maxLiveAttempts)
            failure = std::make_exception_ptr(DesktopCloudRuntimeError::operationInProgress());
        else if (now > std::numeric_limits<std::uint64_t>::max() - attemptLifetimeNanoseconds)
            failure = std::make_exception_ptr(DesktopCloudRuntimeError::invalidAttempt());
        else
            states_.push_back({id, State{bindingToken, now + attemptLifetimeNanoseconds, Phase::fresh, {}}});
    }
    runInOrder(swept);
    if (failure)
        std::rethrow_exception(failure);
    // The attempt owns a reference to the registry, while the registry stores just its ID and
    // state, so the two form no ownership cycle.
    return std::make_shared<const DesktopCloudRuntimeAttempt>(DesktopCloudRuntimeAttempt::Token{}, id, bindingToken,
                                                              generation, std::move(destination), channelID,
                                                              shared_from_this());
}

// Looks the state up by ID alone, with no check of epoch, deadline or phase, so expired and
// submitted attempts can be finished too. After an invalidation the state is already gone and the
// call does nothing.
void DesktopCloudRuntimeRegistry::finish(const DesktopCloudRuntimeAttempt& attempt)
{
    std::vector<Cleanup> actions;
    {
        LockScope scope(*this);
        actions = takeStateLocked(attempt.id());
    }
    runNewestFirst(actions);
}

void DesktopCloudRuntimeRegistry::invalidateAll()
{
    const QUuid next = QUuid::createUuid();
    std::vector<Cleanup> actions;
    {
        LockScope scope(*this);
        // The epoch changes in the same locked step that drops the states. No attempt can begin
        // under the old epoch in between: beginAttempt() then reports publicationChanged, and
        // checkedLocked() rejects attempts made earlier.
        epoch_ = next;
        for (auto& entry : states_) {
            for (auto& action : entry.second.resources)
                actions.push_back(std::move(action));
        }
        states_.clear();
    }
    // The actions were collected attempt by attempt in begin order. With a1 and a2 on the first
    // attempt and b1 on the second, they run as b1, a2, a1.
    runNewestFirst(actions);
}

void DesktopCloudRuntimeRegistry::checkAttempt(const DesktopCloudRuntimeAttempt& attempt, Phase expecting,
                                               const DesktopCloudRuntimePeerProof& proof, std::stop_token stop) const
{
    LockScope scope(*this);
    // Only the throwing matters here; the entry returned is not used.
    matchedLocked(attempt, expecting, proof, stop);
}

void DesktopCloudRuntimeRegistry::advanceAttempt(const DesktopCloudRuntimeAttempt& attempt, Phase expecting, Phase next,
                                                 const DesktopCloudRuntimePeerProof& proof, std::stop_token stop)
{
    LockScope scope(*this);
    // These checks come first, so an expired attempt reports expired even if `next` is wrong as
    // well. The rule below then leaves two possible moves, fresh to reading and reading to input.
    Entry& entry = matchedLocked(attempt, expecting, proof, stop);
    // One step forward at a time; only a consume submits.
    if (next == Phase::submitted || static_cast<int>(next) != static_cast<int>(expecting) + 1)
        throw DesktopCloudRuntimeError::invalidAttempt();
    entry.second.phase = next;
}

DesktopCloudRuntimeRegistry::State DesktopCloudRuntimeRegistry::state(const DesktopCloudRuntimeAttempt& attempt,
                                                                      std::optional<Phase> expecting) const
{
    LockScope scope(*this);
    const State& found = checkedLocked(attempt, expecting).second;
    // Copied while the lock is held and with an empty action list: the cleanups stay with the
    // registry, which must run each of them once.
    return State{found.token, found.deadline, found.phase, {}};
}

DesktopCloudRuntimeRegistry::Entry& DesktopCloudRuntimeRegistry::checkedLocked(const DesktopCloudRuntimeAttempt& attempt,
                                                                               std::optional<Phase> expecting) const
{
    // An attempt from another registry or an earlier epoch is turned away before its ID is looked
    // up.
    if (attempt.registry().get() != this || attempt.generation() != epoch_)
        throw DesktopCloudRuntimeError::invalidAttempt();
    auto it = std::find_if(states_.begin(), states_.end(), [&](const Entry& entry) { return entry.first == attempt.id(); });
    if (it == states_.end() || it->second.token != attempt.bindingToken())
        throw DesktopCloudRuntimeError::invalidAttempt();
    // Begun at 5 s, an attempt has its deadline at 15 s: one nanosecond earlier it still passes,
    // at 15 s it is expired. For a submitted attempt the clock is not even called. This test
    // precedes the phase test, so a late attempt in the wrong phase reports expired.
    if (it->second.phase != Phase::submitted && now_() >= it->second.deadline)
        throw DesktopCloudRuntimeError::expired();
    if (expecting && *expecting != it->second.phase)
        throw DesktopCloudRuntimeError::invalidAttempt();
    // A writable reference from a const method, possible because states_ is mutable. It is good
    // only while the lock is held and until states_ is next changed.
    return *it;
}

DesktopCloudRuntimeRegistry::Entry& DesktopCloudRuntimeRegistry::matchedLocked(const DesktopCloudRuntimeAttempt& attempt,
                                                                               Phase expecting,
                                                                               const DesktopCloudRuntimePeerProof& proof,
                                                                               const std::stop_token& stop) const
{
    // Callers change the phase only after this whole function has returned, so a failed check
    // leaves the state as it was.
    Entry& entry = checkedLocked(attempt, expecting);
    if (stop.stop_requested())
        throw CancellationError();
    // The proof's lock nests inside the registry's, never the other way.
    std::lock_guard proofLock(proof.lock_);
    if (!proof.matchesLocked(attempt))
        throw DesktopCloudRuntimeError::invalidAttempt();
    // The proof's lock ends here, but the registry's is still held by the caller. A revoke()
    // arriving now can mark the proof invalid, yet its finish() waits until the caller's step is
    // complete.
    return entry;
}

// Moves from `action` only on success. After a false result the caller still owns the action and
// can run it.
bool DesktopCloudRuntimeRegistry::addResourceLocked(const DesktopCloudRuntimeAttempt& attempt, Cleanup& action)
{
    Entry* entry = nullptr;
    // Turns every failed check, expiry included, into a plain false.
    try {
        entry = &checkedLocked(attempt, std::nullopt);
    } catch (...) {
        return false;
    }
    entry->second.resources.push_back(std::move(action));
    return true;
}

std::vector<DesktopCloudRuntimeRegistry::Cleanup> DesktopCloudRuntimeRegistry::takeStateLocked(const QUuid& id)
{
    // An unknown ID yields an empty list, which is what makes a second finish() harmless.
    auto it = std::find_if(states_.begin(), states_.end(), [&](const Entry& entry) { return entry.first == id; });
    if (it == states_.end())
        return {};
    std::vector<Cleanup> actions = std::move(it->second.resources);
    states_.erase(it);
    return actions;
}

// `buffer` must be at least as long as `bytes`; consumeInto() checks that before calling, and
// nothing here repeats it. Empty bytes skip the copy, as an empty span may carry a null pointer.
void DesktopCloudRuntimeRegistry::submit(const DesktopCloudRuntimeAttempt& attempt,
                                         const DesktopCloudRuntimePeerProof& proof, const QByteArray& bytes,
                                         std::span<char> buffer, const std::stop_token& stop)
{
    LockScope scope(*this);
    // If a check throws, the phase stays at input. Once it is set, only the copy follows, which
    // cannot throw, so a submitted phase and a filled buffer go together.
    matchedLocked(attempt, Phase::input, proof, stop).second.phase = Phase::submitted;
    // The consumer's part under the lock is this bounded copy, nothing of
    // its own.
    if (!bytes.isEmpty())
        std::memcpy(buffer.data(), bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// Attempt

DesktopCloudRuntimeAttempt::DesktopCloudRuntimeAttempt(Token, QUuid id, QUuid bindingToken, QUuid generation,
                                                       DesktopCloudRuntimeDestination destination, QUuid channelID,
                                                       std::shared_ptr<DesktopCloudRuntimeRegistry> registry)
    : id_(id),
      bindingToken_(bindingToken),
      generation_(generation),
      destination_(std::move(destination)),
      channelID_(channelID),
      registry_(std::move(registry))
{
}

bool DesktopCloudRuntimeAttempt::isActive() const
{
    // Taken outside the try block, so a call made under the registry's own lock fails with
    // invalidAttempt and is not mistaken for an inactive attempt.
    DesktopCloudRuntimeRegistry::LockScope scope(*registry_);
    try {
        registry_->checkedLocked(*this, std::nullopt);
        return true;
    } catch (...) {
        return false;
    }
}

bool DesktopCloudRuntimeAttempt::addCleanup(DesktopCloudRuntimeRegistry::Cleanup action) const
{
    bool added = false;
    {
        DesktopCloudRuntimeRegistry::LockScope scope(*registry_);
        added = registry_->addResourceLocked(*this, action);
    }
    // Reached with the lock released, so the action may use the registry. It is still intact,
    // because a refused registration does not move from it.
    if (!added && action)
        action();
    return added;
}

// ---------------------------------------------------------------------------
// Peer proof

DesktopCloudRuntimePeerProof::DesktopCloudRuntimePeerProof(Token, std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                                                           DesktopCloudRuntimeDestination destination, QUuid channelID,
                                                           std::optional<QString> publicKey,
                                                           std::optional<std::int64_t> pinGeneration)
    : attempt_(std::move(attempt)),
      destination_(std::move(destination)),
      channelID_(channelID),
      publicKey_(std::move(publicKey)),
      pinGeneration_(pinGeneration),
      publicKeyBytes_(publicKey_ ? publicKey_->toUtf8().size() : 0)
{
}

std::shared_ptr<DesktopCloudRuntimePeerProof>
DesktopCloudRuntimePeerProof::model(std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                                    const VaultModelProfilePayload& model)
{
    if (!attempt)
        throw DesktopCloudRuntimeError::invalidAttempt();
    // Computed from the payload handed in, not copied from the attempt's destination, so that the
    // later match really compares two separate digests.
    auto destination = DesktopCloudRuntimeDestination::model(cloudConfigDigest(&model, nullptr));
    // Read before the call below, whose arguments move `attempt` away; argument evaluation order
    // would not guarantee it there.
    const QUuid channel = attempt->channelID();
    return std::make_shared<DesktopCloudRuntimePeerProof>(Token{}, std::move(attempt), std::move(destination), channel,
                                                          std::nullopt, std::nullopt);
}

std::shared_ptr<DesktopCloudRuntimePeerProof>
DesktopCloudRuntimePeerProof::ssh(std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt, const QUuid& channelID,
                                  const QString& host, std::int64_t port, QString username,
                                  std::optional<QString> publicKey, std::optional<std::int64_t> pinGeneration)
{
    if (!attempt)
        throw DesktopCloudRuntimeError::invalidAttempt();
    // The key and pin are not judged here. A proof with no key or with pin generation 0 can be
    // built, but it never matches.
    return std::make_shared<DesktopCloudRuntimePeerProof>(
        Token{}, std::move(attempt), DesktopCloudRuntimeDestination::ssh(host, port, std::move(username)), channelID,
        std::move(publicKey), pinGeneration);
}

bool DesktopCloudRuntimePeerProof::matches(const DesktopCloudRuntimeAttempt& attempt) const
{
    std::lock_guard guard(lock_);
    // The comparison is a separate function because matchedLocked() already holds this
    // non-recursive mutex when it needs the same answer.
    return matchesLocked(attempt);
}

bool DesktopCloudRuntimePeerProof::matchesLocked(const DesktopCloudRuntimeAttempt& attempt) const
{
    // Object identity decides: another attempt with equal values does not match.
    if (!valid_ || attempt_.get() != &attempt)
        return false;
    if (channelID_ != attempt.channelID())
        return false;
    const DesktopCloudRuntimeDestination& intended = attempt.destination();
    if (destination_.kind() != intended.kind())
        return false;
    switch (destination_.kind()) {
    case DesktopCloudRuntimeDestination::Kind::model:
        return destination_.modelDigest() == intended.modelDigest() && !publicKey_ && !pinGeneration_;
    case DesktopCloudRuntimeDestination::Kind::ssh:
        // A key of 8192 UTF-8 bytes passes and one of 8193 fails; an empty key fails too, although
        // the optional is set.
        return destination_ == intended && publicKey_ && publicKeyBytes_ > 0 && publicKeyBytes_ <= maxPublicKeyBytes
            && pinGeneration_ && *pinGeneration_ != 0;
    }
    return false;
}

void DesktopCloudRuntimePeerProof::revoke()
{
    {
        // Released before finish() takes the registry's lock. Holding both would reverse the order
        // used in matchedLocked() and could deadlock with a running check.
        std::lock_guard guard(lock_);
        valid_ = false;
    }
    attempt_->registry()->finish(*attempt_);
}

// ---------------------------------------------------------------------------
// Input

DesktopCloudRuntimeInput::DesktopCloudRuntimeInput(Token, QByteArray bytes,
                                                   std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                                                   std::shared_ptr<DesktopCloudRuntimePeerProof> peer)
    : bytes_(std::move(bytes)), attempt_(std::move(attempt)), peer_(std::move(peer))
{
}

DesktopCloudRuntimeInput::~DesktopCloudRuntimeInput()
{
    // No lock is needed: the last owner is gone, and the cleanup's weak pointer can no longer be
    // turned into a live one. After a consume or a drop there is nothing left to wipe.
    if (bytes_)
        wipeBytes(*bytes_);
}

std::shared_ptr<DesktopCloudRuntimeInput>
DesktopCloudRuntimeInput::make(QByteArray bytes, std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                               std::shared_ptr<DesktopCloudRuntimePeerProof> peer)
{
    if (!attempt || !peer) {
        // No input owns the bytes yet, so no destructor would wipe them on this path.
        wipeBytes(bytes);
        throw DesktopCloudRuntimeError::invalidAttempt();
    }
    auto input = std::make_shared<DesktopCloudRuntimeInput>(Token{}, std::move(bytes), attempt, std::move(peer));
    // A strong pointer would close a cycle from input to attempt to registry to cleanup and back,
    // keeping the secret until the attempt ended. If the attempt is already over, addCleanup()
    // runs the action at once, so the bytes are wiped before the error is thrown.
    std::weak_ptr<DesktopCloudRuntimeInput> weak = input;
    // Ends with the attempt: finished, swept or invalidated, the bytes go.
    if (!attempt->addCleanup([weak] {
            if (auto alive = weak.lock())
                alive->drop();
        }))
        throw DesktopCloudRuntimeError::invalidAttempt();
    return input;
}

void DesktopCloudRuntimeInput::drop()
{
    std::lock_guard guard(lock_);
    if (bytes_) {
        wipeBytes(*bytes_);
        // Clearing the optional, not just the bytes, is what lets a later consume tell a dropped
        // secret from an empty one.
        bytes_.reset();
    }
}

std::size_t DesktopCloudRuntimeInput::byteCount() const
{
    std::lock_guard guard(lock_);
    return bytes_ ? static_cast<std::size_t>(bytes_->size()) : 0;
}

std::size_t DesktopCloudRuntimeInput::consumeInto(const DesktopCloudRuntimeAttempt& attempt, std::span<char> buffer,
                                                  std::stop_token stop)
{
    // Tested before the bytes are taken, so a call with the wrong attempt leaves the input usable.
    if (&attempt != attempt_.get())
        throw DesktopCloudRuntimeError::invalidAttempt();
    std::optional<QByteArray> taken;
    {
        // Alone: released before the registry's lock is taken.
        std::lock_guard guard(lock_);
        // The swap makes the input single-use: of two simultaneous calls, or a call and a drop(),
        // one gets the bytes and the other finds nothing.
        taken.swap(bytes_);
    }
    DesktopCloudRuntimeRegistry& registry = *attempt_->registry();
    const auto finishQuietly = [&] {
        try {
            registry.finish(attempt);
        } catch (...) {
            // Only refused when called under this registry's lock; the
            // failure being reported already says what went wrong.
        }
    };
    if (!taken) {
        finishQuietly();
        throw DesktopCloudRuntimeError::invalidAttempt();
    }
    QByteArray bytes = std::move(*taken);
    taken.reset();
    // Noted before the wipe, since the length is still needed for the return value.
    const auto length = static_cast<std::size_t>(bytes.size());
    try {
        // submit() copies without a bounds check and relies on this one. A 40-byte secret and a
        // 32-byte buffer fail here; with a 64-byte buffer the last 24 bytes are left untouched.
        if (buffer.size() < length)
            throw DesktopCloudRuntimeError::limitExceeded();
        registry.submit(attempt, *peer_, bytes, buffer, stop);
    } catch (...) {
        // This local holds the bytes now, so the drop() triggered by finishing the attempt would
        // find nothing to wipe; it has to happen here.
        wipeBytes(bytes);
        finishQuietly();
        throw;
    }
    // Success does not finish the attempt: its submitted state keeps its place until the consumer,
    // a guard, a revoke or an invalidation ends it.
    wipeBytes(bytes);
    return length;
}

// ---------------------------------------------------------------------------
// Guard

DesktopCloudRuntimeAttemptGuard& DesktopCloudRuntimeAttemptGuard::operator=(DesktopCloudRuntimeAttemptGuard&& other) noexcept
{
    // Without this test a self-move would finish the guard's own attempt. The attempt held so far
    // is finished before being replaced, so it does not keep its place until the deadline.
    if (this != &other) {
        finish();
        attempt_ = std::move(other.attempt_);
    }
    return *this;
}

void DesktopCloudRuntimeAttemptGuard::finish() noexcept
{
    if (!attempt_)
        return;
    // The guard is emptied before the call, so a cleanup that reaches this same guard finds
    // nothing to finish. The local pointer keeps the attempt, and through it the registry, alive
    // until the call returns.
    const auto attempt = std::move(attempt_);
    attempt_.reset();
    try {
        attempt->registry()->finish(*attempt);
    } catch (...) {
        // Refused only under the registry's own lock, where nothing can be
        // finished; the attempt then ends with its deadline or the epoch.
    }
}

// ---------------------------------------------------------------------------
// Redacted descriptions

std::ostream& operator<<(std::ostream& out, const DesktopCloudRuntimeAttempt&)
{
    // The parameter is unnamed and nothing is read from it, so neither IDs nor tokens can reach a
    // log this way.
    return out << "attempt(<redacted>)";
}

std::ostream& operator<<(std::ostream& out, const DesktopCloudRuntimePeerProof&)
{
    return out << "proof(<redacted>)";
}

std::ostream& operator<<(std::ostream& out, const DesktopCloudRuntimeInput&)
{
    return out << "input(<redacted>)";
}

QDebug operator<<(QDebug debug, const DesktopCloudRuntimeAttempt&)
{
    // Restores the caller's quoting and spacing settings on return, so the changes below affect
    // this one item only.
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "attempt(<redacted>)";
    return debug;
}

QDebug operator<<(QDebug debug, const DesktopCloudRuntimePeerProof&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "proof(<redacted>)";
    return debug;
}

QDebug operator<<(QDebug debug, const DesktopCloudRuntimeInput&)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "input(<redacted>)";
    return debug;
}

} // namespace tw
