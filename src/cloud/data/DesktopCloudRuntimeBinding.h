#pragma once

// One published credential binding handed to a consumer inside the program
// (the model client for a profile's API key, the SSH client for a
// connection's password): what the data session resolved from the active
// runtime index, the registry epoch it was resolved under and a token of
// its own. The consumer begins an attempt on it, builds a peer proof of
// where the secret really goes, reads the input and consumes it once
// (DesktopCloudRuntimeRegistry.h); both steps go back to the data session
// that made the binding, which checks everything again. Once the registry's
// epoch moves on (a publication, a local edit, a sync, a deactivation) the
// binding is stale and a new one must be asked for.
//
// The binding holds its data session weakly: a binding whose session is gone
// fails with DesktopCloudRuntimeError sessionChanged. It holds no secret but
// describes itself redacted all the same. Made by the data session, always
// in a std::shared_ptr; used on the UI thread.

#include "cloud/bindings/DesktopCloudRuntimeIndex.h"
#include "cloud/vault/VaultPayloadRecords.h"

#include <QCoroTask>
#include <QDebug>
#include <QString>
#include <QUuid>

#include <iosfwd>
#include <memory>
#include <set>
#include <stop_token>

namespace tw {

class DesktopCloudDataSession;
class DesktopCloudRuntimeAttempt;
class DesktopCloudRuntimeInput;
class DesktopCloudRuntimePeerProof;

enum class DesktopCloudRuntimeBindingKind { model, ssh };

// What the screens show of a binding. For a model profile its name and its
// endpoint; for a connection its display name and "<host as stored>:<port>";
// both empty for an entry with neither.
struct DesktopCloudRuntimeBindingSummary {
    DesktopCloudRuntimeBindingKind kind = DesktopCloudRuntimeBindingKind::model;
    QString displayName;
    QString endpointLabel;

    // The summary of `entry` for a binding of `kind`.
    static DesktopCloudRuntimeBindingSummary of(DesktopCloudRuntimeBindingKind kind,
                                                const DesktopCloudRuntimeIndex::Entry& entry);
    friend bool operator==(const DesktopCloudRuntimeBindingSummary&, const DesktopCloudRuntimeBindingSummary&) = default;
};

class DesktopCloudRuntimeBinding : public std::enable_shared_from_this<DesktopCloudRuntimeBinding> {
public:
    // `index` is the index the binding was resolved from (never null).
    DesktopCloudRuntimeBinding(DesktopCloudRuntimeBindingSummary summary, std::weak_ptr<DesktopCloudDataSession> owner,
                               QUuid generation, std::shared_ptr<const DesktopCloudRuntimeIndex> index,
                               DesktopCloudRuntimeIndex::Entry entry, QUuid token,
                               std::set<VaultModelProtocol> supportedModels);
    DesktopCloudRuntimeBinding(const DesktopCloudRuntimeBinding&) = delete;
    DesktopCloudRuntimeBinding& operator=(const DesktopCloudRuntimeBinding&) = delete;

    const DesktopCloudRuntimeBindingSummary& summary() const { return summary_; }
    // The entry's model profile or connection; none when it has none.
    const VaultModelProfilePayload* model() const { return entry_.model ? &*entry_.model : nullptr; }
    const VaultConnectionPayload* connection() const { return entry_.connection ? &*entry_.connection : nullptr; }

    const std::weak_ptr<DesktopCloudDataSession>& owner() const { return owner_; }
    // The registry epoch the binding was made under.
    const QUuid& generation() const { return generation_; }
    const QUuid& publicationID() const { return index_->publicationID; }
    const QString& scopeKey() const { return index_->scopeKey; }
    // The whole index it was resolved from, as read then (it holds no
    // secret), which a hand-out resolves on again.
    const std::shared_ptr<const DesktopCloudRuntimeIndex>& index() const { return index_; }
    const DesktopCloudRuntimeIndex::Entry& entry() const { return entry_; }
    // Random, made with the binding; every attempt of the binding carries it.
    const QUuid& token() const { return token_; }
    // The protocols the binding was resolved with, and is resolved with
    // again before its secret is read.
    const std::set<VaultModelProtocol>& supportedModels() const { return supportedModels_; }

    // Begins an attempt for the binding's destination on the consumer's
    // channel. DesktopCloudRuntimeError sessionChanged when the data
    // session is gone; else the data session's errors (publicationChanged
    // for a stale binding, unsupportedBinding, the registry's own).
    std::shared_ptr<const DesktopCloudRuntimeAttempt> beginAttempt(const QUuid& channelID) const;

    // Reads the secret for `attempt`, whose destination `proof` vouches
    // for. The attempt is finished on every failure. sessionChanged when
    // the data session is gone; else the data session's errors.
    QCoro::Task<std::shared_ptr<DesktopCloudRuntimeInput>>
    readInput(std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
              std::shared_ptr<DesktopCloudRuntimePeerProof> proof, std::stop_token stop = {}) const;

private:
    const DesktopCloudRuntimeBindingSummary summary_;
    const std::weak_ptr<DesktopCloudDataSession> owner_;
    const QUuid generation_;
    const std::shared_ptr<const DesktopCloudRuntimeIndex> index_;
    const DesktopCloudRuntimeIndex::Entry entry_;
    const QUuid token_;
    const std::set<VaultModelProtocol> supportedModels_;
};

// "binding(<redacted>)": no field is ever printed.
std::ostream& operator<<(std::ostream& out, const DesktopCloudRuntimeBinding&);
QDebug operator<<(QDebug debug, const DesktopCloudRuntimeBinding&);

} // namespace tw
