#pragma once

// The gate through which a published credential binding hands its secret to
// a consumer inside the program (the model client for a model profile's API
// key, the SSH client for a connection's login secret): each secret leaves
// the keyring once per attempt, for one stated destination, within 10 s.
//
// A consumer begins an attempt (its destination and a channel of its own),
// states in a peer proof where the secret actually goes, has the data session
// read the input, and consumes the input exactly once: the bytes are copied
// into the consumer's buffer while the registry checks the attempt and the
// proof a last time. An invalidation gives the registry a new epoch; every
// pending attempt, every binding made under the old epoch and every
// unconsumed input is unusable from then on.
//
// Threads: the registry, attempts, proofs and inputs may be used from any
// thread. Three mutexes, always in one order: the registry's, then a proof's
// inside it; an input's alone, never together with another. Cleanup actions
// run after the registry's lock is released. A registry call made on the
// thread that already holds that registry's lock (from the clock, say) is
// refused with invalidAttempt instead of blocking forever.
//
// Nothing here is persisted; a restart forgets every attempt.

#include "cloud/bindings/DesktopCloudBindingErrors.h"

#include <QByteArray>
#include <QDebug>
#include <QString>
#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

namespace tw {

struct VaultModelProfilePayload;
class DesktopCloudRuntimeAttempt;
class DesktopCloudRuntimePeerProof;
class DesktopCloudRuntimeInput;

// Nanoseconds since boot (CLOCK_BOOTTIME: keeps counting while suspended).
std::uint64_t cloudBootClockNanoseconds();

// Where a secret is meant to go (an attempt) or actually goes (a proof): a
// model profile named by its configuration digest, or an SSH host, port and
// user. The host is lowercased when the value is made; the user is not.
class DesktopCloudRuntimeDestination {
public:
    enum class Kind { model, ssh };

    static DesktopCloudRuntimeDestination model(QString configDigest);
    static DesktopCloudRuntimeDestination ssh(const QString& host, std::int64_t port, QString user);

    Kind kind() const { return kind_; }
    // The configuration digest of a model destination (empty for ssh).
    const QString& modelDigest() const { return digest_; }
    // The lowercased host, port and user of an ssh destination (empty, 0
    // and empty for a model).
    const QString& host() const { return host_; }
    std::int64_t port() const { return port_; }
    const QString& user() const { return user_; }

    // Same kind and every carried value equal; text compared exactly.
    friend bool operator==(const DesktopCloudRuntimeDestination&, const DesktopCloudRuntimeDestination&) = default;

private:
    DesktopCloudRuntimeDestination() = default;
    Kind kind_ = Kind::model;
    QString digest_;
    QString host_;
    std::int64_t port_ = 0;
    QString user_;
};

class DesktopCloudRuntimeRegistry : public std::enable_shared_from_this<DesktopCloudRuntimeRegistry> {
public:
    // Monotonic nanoseconds. Called with the registry's lock held; a clock
    // that calls into the same registry is refused (invalidAttempt).
    using Clock = std::function<std::uint64_t()>;
    // Runs once when its attempt ends, after the registry's lock is
    // released. Must not throw.
    using Cleanup = std::function<void()>;

    // An attempt's progress, in this order.
    enum class Phase { fresh, reading, input, submitted };

    // What the registry keeps of one live attempt.
    struct State {
        QUuid token;                  // the binding the attempt was begun for
        std::uint64_t deadline = 0;   // begin time + 10 s on the clock
        Phase phase = Phase::fresh;
        std::vector<Cleanup> resources; // in registration order
    };

    static constexpr std::size_t maxLiveAttempts = 32;
    static constexpr std::uint64_t attemptLifetimeNanoseconds = 10'000'000'000ULL;

    // A registry with a random epoch; its clock defaults to the boot clock.
    static std::shared_ptr<DesktopCloudRuntimeRegistry> make(Clock now = &cloudBootClockNanoseconds);

    DesktopCloudRuntimeRegistry(const DesktopCloudRuntimeRegistry&) = delete;
    DesktopCloudRuntimeRegistry& operator=(const DesktopCloudRuntimeRegistry&) = delete;

    // The current epoch (read under the lock).
    QUuid epoch() const;

    // Sweeps the expired unsubmitted attempts, then registers a fresh one
    // that lives 10 s. publicationChanged when `generation` is not the
    // current epoch (nothing else happens); operationInProgress when 32
    // attempts remain after the sweep (submitted ones count); invalidAttempt
    // when the deadline overflows. The sweep stands either way, and its
    // cleanups run (in collection order) before the return or the throw.
    std::shared_ptr<const DesktopCloudRuntimeAttempt> beginAttempt(const QUuid& bindingToken, const QUuid& generation,
                                                                   DesktopCloudRuntimeDestination destination,
                                                                   const QUuid& channelID);

    // Removes the attempt's state, if any, and runs its cleanups newest
    // first. A second call does nothing. Fails only when re-entered under
    // this registry's lock (invalidAttempt, nothing removed).
    void finish(const DesktopCloudRuntimeAttempt& attempt);

    // A new epoch; every state dropped and all their cleanups run, the last
    // registered first. Fails only when re-entered under this registry's
    // lock (invalidAttempt, nothing changed).
    void invalidateAll();

    // The data session's locked steps of a read. Under the lock: the state
    // check expecting `expecting`, then the stop token (CancellationError),
    // then the proof's match under the proof's lock (invalidAttempt when it
    // does not match). The state check fails with invalidAttempt (another
    // epoch, not registered, another binding, wrong phase) or expired (an
    // unsubmitted attempt at or past its deadline). Nothing is changed.
    void checkAttempt(const DesktopCloudRuntimeAttempt& attempt, Phase expecting,
                      const DesktopCloudRuntimePeerProof& proof, std::stop_token stop) const;
    // The same checks, then the phase set to `next`, in one locked step.
    // `next` must be the phase right after `expecting` and not submitted
    // (only a consume submits); invalidAttempt otherwise, nothing changed.
    void advanceAttempt(const DesktopCloudRuntimeAttempt& attempt, Phase expecting, Phase next,
                        const DesktopCloudRuntimePeerProof& proof, std::stop_token stop);

    // The state check alone (no expected phase accepts any); a copy of the
    // state without its cleanups.
    State state(const DesktopCloudRuntimeAttempt& attempt, std::optional<Phase> expecting) const;

private:
    explicit DesktopCloudRuntimeRegistry(Clock now);

    friend class DesktopCloudRuntimeAttempt;
    friend class DesktopCloudRuntimeInput;
    class LockScope;

    using Entry = std::pair<QUuid, State>;

    // With the lock held.
    Entry& checkedLocked(const DesktopCloudRuntimeAttempt& attempt, std::optional<Phase> expecting) const;
    Entry& matchedLocked(const DesktopCloudRuntimeAttempt& attempt, Phase expecting,
                         const DesktopCloudRuntimePeerProof& proof, const std::stop_token& stop) const;
    bool addResourceLocked(const DesktopCloudRuntimeAttempt& attempt, Cleanup& action);
    std::vector<Cleanup> takeStateLocked(const QUuid& id);
    // Takes a consumed input's bytes into `buffer` (see
    // DesktopCloudRuntimeInput::consumeInto).
    void submit(const DesktopCloudRuntimeAttempt& attempt, const DesktopCloudRuntimePeerProof& proof,
                const QByteArray& bytes, std::span<char> buffer, const std::stop_token& stop);

    mutable std::mutex lock_;
    Clock now_;
    QUuid epoch_;
    // The live attempts in the order they began (never more than 32).
    mutable std::vector<Entry> states_;
};

// One attempt to hand a secret over: immutable, made by beginAttempt, shared
// by its proof and its input (compared by identity, never by value).
class DesktopCloudRuntimeAttempt {
public:
    DesktopCloudRuntimeAttempt(const DesktopCloudRuntimeAttempt&) = delete;
    DesktopCloudRuntimeAttempt& operator=(const DesktopCloudRuntimeAttempt&) = delete;

    const QUuid& id() const { return id_; }
    const QUuid& bindingToken() const { return bindingToken_; }
    // The registry epoch the binding was made under.
    const QUuid& generation() const { return generation_; }
    const DesktopCloudRuntimeDestination& destination() const { return destination_; }
    const QUuid& channelID() const { return channelID_; }
    const std::shared_ptr<DesktopCloudRuntimeRegistry>& registry() const { return registry_; }

    // Whether the attempt passes the state check with no expected phase
    // (false once expired, finished, swept or invalidated).
    bool isActive() const;
    // Registers an action for when the attempt ends. When it is no longer
    // active the action runs at once (after the lock is released) and the
    // result is false. Re-entered under the registry's lock it neither
    // registers nor runs the action and fails with invalidAttempt.
    bool addCleanup(DesktopCloudRuntimeRegistry::Cleanup action) const;

private:
    friend class DesktopCloudRuntimeRegistry;
    struct Token {};

public:
    // Only the registry makes attempts (the token is private to it).
    DesktopCloudRuntimeAttempt(Token, QUuid id, QUuid bindingToken, QUuid generation,
                               DesktopCloudRuntimeDestination destination, QUuid channelID,
                               std::shared_ptr<DesktopCloudRuntimeRegistry> registry);

private:
    const QUuid id_;
    const QUuid bindingToken_;
    const QUuid generation_;
    const DesktopCloudRuntimeDestination destination_;
    const QUuid channelID_;
    const std::shared_ptr<DesktopCloudRuntimeRegistry> registry_;
};

// Where the consumer says the secret actually goes, for the one attempt it
// vouches for. Valid until revoked.
class DesktopCloudRuntimePeerProof {
public:
    // The largest host key text an SSH proof may carry, in UTF-8 bytes.
    static constexpr qsizetype maxPublicKeyBytes = 8192;

    // A model proof: the configuration digest of `model` (cloudConfigDigest;
    // its errors pass on) on the attempt's own channel, no host key, no pin
    // generation.
    static std::shared_ptr<DesktopCloudRuntimePeerProof> model(std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                                                               const VaultModelProfilePayload& model);
    // An SSH proof: the channel in use, the host (lowercased here), port and
    // user, the server's host public key as presented and the pin generation
    // reported for that key.
    static std::shared_ptr<DesktopCloudRuntimePeerProof> ssh(std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                                                             const QUuid& channelID, const QString& host,
                                                             std::int64_t port, QString username,
                                                             std::optional<QString> publicKey,
                                                             std::optional<std::int64_t> pinGeneration);

    DesktopCloudRuntimePeerProof(const DesktopCloudRuntimePeerProof&) = delete;
    DesktopCloudRuntimePeerProof& operator=(const DesktopCloudRuntimePeerProof&) = delete;

    const std::shared_ptr<const DesktopCloudRuntimeAttempt>& attempt() const { return attempt_; }
    const DesktopCloudRuntimeDestination& destination() const { return destination_; }
    const QUuid& channelID() const { return channelID_; }
    const std::optional<QString>& publicKey() const { return publicKey_; }
    const std::optional<std::int64_t>& pinGeneration() const { return pinGeneration_; }

    // True only while the proof is valid, was made for this very attempt
    // object, uses its channel and names its destination: a model proof the
    // same digest and no host key or pin generation; an SSH proof the same
    // host, port and user, a host key of 1...8192 UTF-8 bytes and a non-zero
    // pin generation. Whether the key is the one pinned for the host is the
    // data session's check. Takes the proof's lock.
    bool matches(const DesktopCloudRuntimeAttempt& attempt) const;
    // Makes the proof invalid, then finishes its attempt (which also ends a
    // submitted one).
    void revoke();

private:
    friend class DesktopCloudRuntimeRegistry;
    friend struct DesktopCloudRuntimeTestAccess;
    struct Token {};

public:
    DesktopCloudRuntimePeerProof(Token, std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                                 DesktopCloudRuntimeDestination destination, QUuid channelID,
                                 std::optional<QString> publicKey, std::optional<std::int64_t> pinGeneration);

private:
    bool matchesLocked(const DesktopCloudRuntimeAttempt& attempt) const;

    mutable std::mutex lock_;
    bool valid_ = true;
    const std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt_;
    const DesktopCloudRuntimeDestination destination_;
    const QUuid channelID_;
    const std::optional<QString> publicKey_;
    const std::optional<std::int64_t> pinGeneration_;
    // The key's UTF-8 length, measured once here rather than under the
    // registry's lock.
    const qsizetype publicKeyBytes_;
};

// A released secret, consumed at most once. Its bytes are wiped when they
// are copied out, when the attempt ends (finished, swept, invalidated) and
// when the input goes away.
class DesktopCloudRuntimeInput {
public:
    // Takes the bytes and ties their lifetime to the attempt. When the
    // attempt has already ended the bytes are wiped and the error is
    // invalidAttempt.
    static std::shared_ptr<DesktopCloudRuntimeInput> make(QByteArray bytes,
                                                          std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                                                          std::shared_ptr<DesktopCloudRuntimePeerProof> peer);

    DesktopCloudRuntimeInput(const DesktopCloudRuntimeInput&) = delete;
    DesktopCloudRuntimeInput& operator=(const DesktopCloudRuntimeInput&) = delete;
    ~DesktopCloudRuntimeInput();

    const std::shared_ptr<const DesktopCloudRuntimeAttempt>& attempt() const { return attempt_; }
    // How many bytes a consume copies (0 once consumed or dropped), so the
    // consumer can size its buffer.
    std::size_t byteCount() const;

    // Hands the secret over once: copies it into the front of `buffer` and
    // returns its length, while the registry checks the attempt (expecting
    // the input phase), the stop token and the proof; the attempt is then
    // submitted and stays registered until finished, revoked or
    // invalidated. invalidAttempt, nothing changed, for another attempt
    // object. Every other failure finishes the attempt: invalidAttempt for a
    // second consume or dropped bytes, limitExceeded when `buffer` is
    // smaller than the secret, the state check's and the proof's errors,
    // CancellationError.
    std::size_t consumeInto(const DesktopCloudRuntimeAttempt& attempt, std::span<char> buffer,
                            std::stop_token stop = {});

private:
    struct Token {};

public:
    DesktopCloudRuntimeInput(Token, QByteArray bytes, std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                             std::shared_ptr<DesktopCloudRuntimePeerProof> peer);

private:
    void drop();

    mutable std::mutex lock_;
    std::optional<QByteArray> bytes_;
    const std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt_;
    const std::shared_ptr<DesktopCloudRuntimePeerProof> peer_;
};

// Finishes its attempt when it goes out of scope, on every path (a consumer
// that throws included), so no forgotten attempt keeps one of the 32 places.
class DesktopCloudRuntimeAttemptGuard {
public:
    explicit DesktopCloudRuntimeAttemptGuard(std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt)
        : attempt_(std::move(attempt))
    {
    }
    DesktopCloudRuntimeAttemptGuard(DesktopCloudRuntimeAttemptGuard&& other) noexcept = default;
    DesktopCloudRuntimeAttemptGuard& operator=(DesktopCloudRuntimeAttemptGuard&& other) noexcept;
    DesktopCloudRuntimeAttemptGuard(const DesktopCloudRuntimeAttemptGuard&) = delete;
    DesktopCloudRuntimeAttemptGuard& operator=(const DesktopCloudRuntimeAttemptGuard&) = delete;
    ~DesktopCloudRuntimeAttemptGuard() { finish(); }

    const std::shared_ptr<const DesktopCloudRuntimeAttempt>& attempt() const { return attempt_; }
    // Finishes now (once); the guard then holds nothing.
    void finish() noexcept;

private:
    std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt_;
};

// These describe themselves without their contents: "attempt(<redacted>)",
// "proof(<redacted>)", "input(<redacted>)".
std::ostream& operator<<(std::ostream& out, const DesktopCloudRuntimeAttempt&);
std::ostream& operator<<(std::ostream& out, const DesktopCloudRuntimePeerProof&);
std::ostream& operator<<(std::ostream& out, const DesktopCloudRuntimeInput&);
QDebug operator<<(QDebug debug, const DesktopCloudRuntimeAttempt&);
QDebug operator<<(QDebug debug, const DesktopCloudRuntimePeerProof&);
QDebug operator<<(QDebug debug, const DesktopCloudRuntimeInput&);

} // namespace tw
