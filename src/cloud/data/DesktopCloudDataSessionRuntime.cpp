// The data session's runtime bindings: the resolution of one published
// binding against the runtime index and the replica, the binding handed to
// a consumer, and the two steps a binding forwards here: beginning an
// attempt, and reading the secret for an attempt whose peer proof still
// matches.
//
// A connection's secret leaves the keyring only for a peer proof whose host
// key, with the pin generation it reports, is the key pinned for that host
// and port in the program's SSH pins, checked before the secret is read and
// again right before it is handed over. Without the pins nothing leaves.

#include "cloud/CloudError.h"
#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/bindings/DesktopCloudRuntimeIndex.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/data/DesktopCloudHostKeyPins.h"
#include "cloud/data/DesktopCloudRuntimeBinding.h"
#include "cloud/data/DesktopCloudRuntimeMetadata.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "foundation/Async.h"
#include "foundation/WipeableSecret.h"

#include <QUrl>

#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tw {

struct DesktopCloudDataSession::ResolvedRuntimeEntry {
    // The index as first read (or as the binding knew it).
    std::shared_ptr<const DesktopCloudRuntimeIndex> index;
    // The matched entry of it.
    DesktopCloudRuntimeIndex::Entry entry;
};

namespace {

using Runtime = DesktopCloudRuntimeError;
using Phase = DesktopCloudRuntimeRegistry::Phase;

// The identifier of the entry's model profile, else of its connection.
QString entryPayloadID(const DesktopCloudRuntimeIndex::Entry& entry)
{
    if (entry.model)
        return QString::fromStdString(entry.model->id);
    if (entry.connection)
        return QString::fromStdString(entry.connection->id);
    return {};
}

bool hasKind(const DesktopCloudRuntimeIndex::Entry& entry, DesktopCloudRuntimeBindingKind kind)
{
    return kind == DesktopCloudRuntimeBindingKind::model ? entry.model.has_value() : entry.connection.has_value();
}

// Whether the scheme written at the start of `endpoint` is exactly "https".
bool isHTTPSEndpoint(const std::string& endpoint)
{
    const QString text = QString::fromStdString(endpoint);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    return text.startsWith(QLatin1String("https:")) && url.scheme() == QLatin1String("https");
}

// The conditions under which an entry may hand its secret out at run time.
void requireUsable(const DesktopCloudRuntimeIndex::Entry& entry, DesktopCloudRuntimeBindingKind kind,
                   const std::set<VaultModelProtocol>& supportedProtocols)
{
    const auto oneCredentialOf = [&entry](VaultCredentialType type) {
        return entry.credentials.size() == 1 && entry.credentials.front().type == type;
    };
    if (kind == DesktopCloudRuntimeBindingKind::ssh) {
        const auto& connection = entry.connection;
        if (!connection || connection->type != VaultConnectionType::ssh
            || connection->authMethod != VaultConnectionAuthMethod::password
            || !oneCredentialOf(VaultCredentialType::password))
            throw Runtime::unsupportedBinding();
        return;
    }
    const auto& model = entry.model;
    if (!model || model->networkRoute != VaultNetworkRoute::direct || !isHTTPSEndpoint(model->endpoint))
        throw Runtime::unsupportedBinding();
    const std::optional<VaultModelProtocol> protocol = vaultModelProtocol(model->protocolName);
    // Google's interface is never driven with a bound key at run time.
    if (!protocol || *protocol == VaultModelProtocol::googleGenerateContent || !supportedProtocols.contains(*protocol)
        || !oneCredentialOf(VaultCredentialType::apiKey))
        throw Runtime::unsupportedBinding();
}

bool sameID(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The entry's credentials are current and in no unresolved conflict.
void requireCurrentCredentials(const DesktopCloudRuntimeIndex::Entry& entry,
                               const DesktopCloudRuntimeMetadata::Snapshot& metadata)
{
    for (const auto& credential : entry.credentials) {
        for (const auto& conflict : metadata.conflicts) {
            if (conflict.kind == VaultObjectKind::credential
                && (sameID(conflict.originalID, credential.id) || sameID(conflict.copyID, credential.id)))
                throw Runtime::publicationChanged();
        }
        if (!isCurrentVersion(VaultObjectKind::credential, credential.id, credential.version, metadata.entries))
            throw Runtime::publicationChanged();
    }
}

// Whether the replica's payload is the entry's own, field by field.
bool matchesEntry(const std::optional<VaultPayload>& payload, const DesktopCloudRuntimeIndex::Entry& entry)
{
    if (!payload || payload->kind() != entry.objectKind())
        return false;
    if (entry.model) {
        const auto* model = payload->get<VaultModelProfilePayload>();
        return model && *model == *entry.model;
    }
    const auto* connection = payload->get<VaultConnectionPayload>();
    return connection && entry.connection && *connection == *entry.connection;
}

// The host key of an SSH proof must be the one pinned for its host and
// port, with the generation the proof reports; invalidAttempt otherwise.
// Model proofs carry no host key and pass.
QCoro::Task<void> requirePinnedHostKey(std::shared_ptr<DesktopCloudHostKeyPins> pins,
                                       std::shared_ptr<DesktopCloudRuntimePeerProof> proof)
{
    const DesktopCloudRuntimeDestination& destination = proof->destination();
    if (destination.kind() != DesktopCloudRuntimeDestination::Kind::ssh)
        co_return;
    if (!pins || !proof->publicKey() || !proof->pinGeneration())
        throw Runtime::invalidAttempt();
    auto check = [pins, host = destination.host(), port = destination.port(), key = *proof->publicKey(),
                  generation = *proof->pinGeneration()] { return pins->isPinned(host, port, key, generation); };
    const bool pinned = co_await runOnWorker(std::move(check));
    if (!pinned)
        throw Runtime::invalidAttempt();
}

// The secret between the keyring read and the input: wiped when dropped.
struct ReleasedSecret {
    QByteArray bytes;
    ReleasedSecret() = default;
    ReleasedSecret(const ReleasedSecret&) = delete;
    ReleasedSecret& operator=(const ReleasedSecret&) = delete;
    ~ReleasedSecret() { wipeBytes(bytes); }
};

void finishQuietly(const DesktopCloudRuntimeAttempt& attempt)
{
    try {
        attempt.registry()->finish(attempt);
    } catch (...) {
        // Refused only when re-entered under the registry's own lock; the
        // attempt then ends with the registry's next sweep or invalidation.
    }
}

// The read itself; the caller finishes the attempt when it fails.
QCoro::Task<std::shared_ptr<DesktopCloudRuntimeInput>>
readInputSteps(std::shared_ptr<DesktopCloudDataSession> self, std::shared_ptr<const DesktopCloudRuntimeBinding> binding,
               std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
               std::shared_ptr<DesktopCloudRuntimePeerProof> proof, std::stop_token stop)
{
    const std::shared_ptr<DesktopCloudRuntimeRegistry> registry = self->runtimeRegistry();
    self->checkActive(stop);
    if (!self->isSelf(binding->owner()) || binding->generation() != registry->epoch()
        || attempt->bindingToken() != binding->token())
        throw Runtime::sessionChanged();

    // A cancelled read ends its attempt at once, from whichever thread
    // stops the token.
    const std::stop_callback onCancel(stop, [attempt] { finishQuietly(*attempt); });

    registry->advanceAttempt(*attempt, Phase::fresh, Phase::reading, *proof, stop);

    const std::weak_ptr<DesktopCloudDataSession> weak = self;
    const std::shared_ptr<DesktopCloudHostKeyPins> pins = self->hostKeyPins();
    DesktopCloudDataSession::Body<std::shared_ptr<ReleasedSecret>> fetch =
        [weak, binding, attempt, proof, registry, pins](
            std::stop_token token) -> QCoro::Task<std::shared_ptr<ReleasedSecret>> {
        const auto session = weak.lock();
        if (!session)
            throw CloudError::sessionChanged();
        const DesktopCloudRuntimeIndex::Entry& bound = binding->entry();
        // The resolution runs again on the index the binding was resolved
        // from, without asking the keyring for it: readCredential() below
        // reads the manifest in force together with the secret, in one
        // keyring request, and refuses unless its index equals this one. A
        // publication's ID is never reused, so that comparison answers what
        // the resolution's own two reads of the index would have (another
        // publication in force fails the same way, with publicationChanged)
        // with one keyring request in all instead of three; and the secret
        // still leaves the keyring only after every check below passed.
        auto resolved = co_await session->resolveRuntimeEntry(binding->publicationID(), binding->summary().kind,
                                                              entryPayloadID(bound).toLower(),
                                                              binding->supportedModels(), token, binding->index());
        if (!(resolved.entry == bound) || resolved.index->scopeKey != binding->scopeKey())
            throw Runtime::publicationChanged();
        if (binding->generation() != registry->epoch())
            throw Runtime::publicationChanged();
        co_await requirePinnedHostKey(pins, proof);
        if (binding->generation() != registry->epoch())
            throw Runtime::publicationChanged();
        registry->checkAttempt(*attempt, Phase::reading, *proof, token);
        auto read = [bindings = session->bindingStore(), index = std::move(resolved.index),
                     entry = std::move(resolved.entry)] {
            auto secret = std::make_shared<ReleasedSecret>();
            std::lock_guard guard(DesktopCloudBindingStore::bindingLock());
            secret->bytes = bindings->readCredential(*index, entry);
            return secret;
        };
        co_return co_await runOnWorker(std::move(read));
    };
    const std::shared_ptr<ReleasedSecret> secret =
        co_await self->guarded<std::shared_ptr<ReleasedSecret>>(std::move(fetch), stop);

    self->checkActive(stop);
    if (binding->generation() != registry->epoch())
        throw Runtime::publicationChanged();
    // The pin may have moved while the secret was read.
    co_await requirePinnedHostKey(pins, proof);
    registry->advanceAttempt(*attempt, Phase::reading, Phase::input, *proof, stop);
    QByteArray bytes = std::exchange(secret->bytes, {});
    co_return DesktopCloudRuntimeInput::make(std::move(bytes), attempt, proof);
}

} // namespace

QString DesktopCloudDataSession::bindingScopeKey() const
{
    return cloudBindingScopeKey(scope(), session_.deviceID);
}

QCoro::Task<DesktopCloudDataSession::ResolvedRuntimeEntry>
DesktopCloudDataSession::resolveRuntimeEntry(QUuid publicationID, DesktopCloudRuntimeBindingKind kind, QString id,
                                             std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop,
                                             std::shared_ptr<const DesktopCloudRuntimeIndex> known)
{
    // The caller (a guarded body) holds this session for the whole call.
    checkActive(stop);
    // A session made without the keyring's binding store publishes nothing.
    if (!bindingStore_)
        throw DesktopCloudRuntimeError(DesktopCloudRuntimeError::Case::unavailable);
    const QString scopeKey = bindingScopeKey();
    auto readIndex = [bindings = bindingStore_, scopeKey, publicationID] {
        std::lock_guard guard(DesktopCloudBindingStore::bindingLock());
        return bindings->runtimeIndex(scopeKey, publicationID);
    };
    const std::weak_ptr<const DesktopCloudDataSession> weak = weak_from_this();
    const DesktopCloudRuntimeMetadata metadata(store_, [weak, stop] {
        const auto self = weak.lock();
        if (!self)
            throw CloudError::sessionChanged();
        self->checkActive(stop);
    });
    // The replica's side is one step on its thread, read while the keyring
    // answers the index: the metadata snapshot, then the payload of the
    // object the caller names. The replica runs one step at a time, so the
    // snapshot and the payload are of one moment, and the snapshot that
    // would be taken again after the payload cannot differ from the first:
    // it is not taken. What the replica answered is used only after every
    // check of the index passed, and a failure of the index (or of its
    // checks) is raised before anything the replica answered; the payload's
    // own failure is raised where the checks reach the payload. The index
    // is read again once the replica's step ended, so the index and the
    // replica still hold together at one point. An index the caller knew
    // already stands for the first read: it is checked in the same order,
    // and what it names must still be the manifest in force when the caller
    // reads the secret.
    std::optional<QCoro::Task<DesktopCloudRuntimeIndex>> indexRead;
    if (!known)
        indexRead.emplace(runOnWorker(readIndex));
    const VaultObjectKind askedKind =
        kind == DesktopCloudRuntimeBindingKind::model ? VaultObjectKind::modelProfile : VaultObjectKind::connection;
    const QString askedID = id.toLower();
    // The root keys are taken right before the step that reads with them;
    // when they cannot be, the payload is read (and fails) in its place.
    std::shared_ptr<const VaultRootKeys> earlyRoots;
    try {
        earlyRoots = rootKeys(stop);
    } catch (...) {
        earlyRoots.reset();
    }
    QCoro::Task<Settled<DesktopCloudRuntimeMetadata::SnapshotAndPayload>> replicaStep =
        settled(metadata.snapshotWithPayload(askedKind, askedID, earlyRoots));
    std::shared_ptr<const DesktopCloudRuntimeIndex> firstRead;
    std::optional<DesktopCloudRuntimeIndex::Entry> matched;
    std::exception_ptr indexFailure;
    try {
        std::shared_ptr<const DesktopCloudRuntimeIndex> read = known;
        if (indexRead)
            read = std::make_shared<const DesktopCloudRuntimeIndex>(co_await std::move(*indexRead));
        else if (known->publicationID != publicationID || known->scopeKey != scopeKey)
            throw Runtime::publicationChanged();
        const DesktopCloudRuntimeIndex& index = *read;
        checkActive(stop);
        if (!(index.scope == scope()) || index.deviceID != session_.deviceID || index.entries.empty())
            throw Runtime::publicationChanged();
        const DesktopCloudRuntimeIndex::Entry* found = nullptr;
        for (const auto& candidate : index.entries) {
            if (sameID(entryPayloadID(candidate), id) && hasKind(candidate, kind)) {
                found = &candidate;
                break;
            }
        }
        if (!found)
            throw Runtime::publicationChanged();
        matched = *found;
        requireUsable(*matched, kind, supportedProtocols);
        firstRead = std::move(read);
    } catch (...) {
        indexFailure = std::current_exception();
    }
    Settled<DesktopCloudRuntimeMetadata::SnapshotAndPayload> replicaRead = co_await std::move(replicaStep);
    if (indexFailure)
        std::rethrow_exception(indexFailure);
    if (replicaRead.failure)
        std::rethrow_exception(replicaRead.failure);
    std::shared_ptr<const DesktopCloudRuntimeIndex> first = std::move(firstRead);
    DesktopCloudRuntimeIndex::Entry entry = std::move(*matched);
    DesktopCloudRuntimeMetadata::SnapshotAndPayload& view = *replicaRead.value;
    const DesktopCloudRuntimeMetadata::Snapshot& snapshot = view.snapshot;
    checkActive(stop);
    const QString objectID = entryPayloadID(entry).toLower();
    const VaultObjectKind objectKind = entry.objectKind();
    if (!isCurrentVersion(objectKind, objectID, entry.version, snapshot.entries))
        throw Runtime::publicationChanged();
    requireCurrentCredentials(entry, snapshot);

    if (view.payloadFailure)
        std::rethrow_exception(view.payloadFailure);
    std::optional<VaultPayload> payload;
    if (earlyRoots && objectKind == askedKind && objectID == askedID) {
        payload = std::move(view.payload);
        checkActive(stop);
        if (!matchesEntry(payload, entry))
            throw Runtime::publicationChanged();
    } else {
        // Read in its place (the keys could not be taken before the step, or
        // the entry names another object than the one asked for), in a step
        // of its own: the snapshot is then taken again after it and must
        // equal the first.
        const std::shared_ptr<const VaultRootKeys> roots = rootKeys(stop);
        auto readPayload = [objectKind, objectID, roots](SQLiteCloudReplicaStore& replica) {
            return replica.currentPayload(objectKind, objectID, *roots);
        };
        payload = co_await store_->run(std::move(readPayload));
        checkActive(stop);
        if (!matchesEntry(payload, entry))
            throw Runtime::publicationChanged();
        const DesktopCloudRuntimeMetadata::Snapshot after = co_await metadata.snapshot();
        checkActive(stop);
        if (!(after == snapshot))
            throw Runtime::publicationChanged();
    }

    if (bindingScopeKey() != scopeKey)
        throw Runtime::publicationChanged();
    if (!known) {
        const DesktopCloudRuntimeIndex second = co_await runOnWorker(readIndex);
        checkActive(stop);
        if (!(second == *first))
            throw Runtime::publicationChanged();
    }
    co_return ResolvedRuntimeEntry{std::move(first), std::move(entry)};
}

QCoro::Task<std::shared_ptr<DesktopCloudRuntimeBinding>>
DesktopCloudDataSession::runtimeBinding(QUuid publicationID, DesktopCloudRuntimeBindingKind kind, QString id,
                                        std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop)
{
    const std::shared_ptr<DesktopCloudRuntimeRegistry> registry = runtimeRegistry_;
    const QUuid epoch = registry->epoch();
    const std::weak_ptr<DesktopCloudDataSession> weak = weak_from_this();
    Body<std::shared_ptr<DesktopCloudRuntimeBinding>> body =
        [weak, epoch, publicationID, kind, id = std::move(id), protocols = std::move(supportedProtocols)](
            std::stop_token token) -> QCoro::Task<std::shared_ptr<DesktopCloudRuntimeBinding>> {
        const auto self = weak.lock();
        if (!self)
            throw CloudError::sessionChanged();
        ResolvedRuntimeEntry resolved = co_await self->resolveRuntimeEntry(publicationID, kind, id, protocols, token);
        DesktopCloudRuntimeBindingSummary summary = DesktopCloudRuntimeBindingSummary::of(kind, resolved.entry);
        co_return std::make_shared<DesktopCloudRuntimeBinding>(
            std::move(summary), weak, epoch, std::move(resolved.index), std::move(resolved.entry),
            QUuid::createUuid(), protocols);
    };
    std::shared_ptr<DesktopCloudRuntimeBinding> binding =
        co_await guarded<std::shared_ptr<DesktopCloudRuntimeBinding>>(std::move(body), std::move(stop));
    // An invalidation while the binding was resolved (a publication, an
    // edit, a sync, a deactivation) makes it stale before it is handed out.
    if (registry->epoch() != epoch)
        throw Runtime::publicationChanged();
    co_return binding;
}

std::shared_ptr<const DesktopCloudRuntimeAttempt>
DesktopCloudDataSession::beginRuntimeAttempt(const DesktopCloudRuntimeBinding& binding, const QUuid& channelID)
{
    checkActive();
    if (!isSelf(binding.owner()) || binding.generation() != runtimeRegistry_->epoch())
        throw Runtime::publicationChanged();
    const DesktopCloudRuntimeIndex::Entry& entry = binding.entry();
    std::optional<DesktopCloudRuntimeDestination> destination;
    if (entry.model) {
        destination = DesktopCloudRuntimeDestination::model(cloudConfigDigest(&*entry.model, nullptr));
    } else if (entry.connection) {
        destination = DesktopCloudRuntimeDestination::ssh(QString::fromStdString(entry.connection->host),
                                                          entry.connection->port,
                                                          QString::fromStdString(entry.connection->username));
    } else {
        throw Runtime::unsupportedBinding();
    }
    return runtimeRegistry_->beginAttempt(binding.token(), binding.generation(), std::move(*destination), channelID);
}

QCoro::Task<std::shared_ptr<DesktopCloudRuntimeInput>>
DesktopCloudDataSession::readRuntimeInput(std::shared_ptr<const DesktopCloudRuntimeBinding> binding,
                                          std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                                          std::shared_ptr<DesktopCloudRuntimePeerProof> proof, std::stop_token stop)
{
    if (!attempt)
        throw Runtime::invalidAttempt();
    // Whatever ends the read early ends the attempt with it: its place
    // among the 32 is free again and nothing it released survives.
    std::exception_ptr failure;
    std::shared_ptr<DesktopCloudRuntimeInput> input;
    try {
        if (!binding)
            throw Runtime::sessionChanged();
        if (!proof)
            throw Runtime::invalidAttempt();
        input = co_await readInputSteps(shared_from_this(), std::move(binding), attempt, std::move(proof),
                                        std::move(stop));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        finishQuietly(*attempt);
        std::rethrow_exception(failure);
    }
    co_return input;
}

} // namespace tw
