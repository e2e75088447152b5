#include "sync/engine/CloudSyncReconciliation.h"

#include "ai/models/AIModelConfiguration.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "foundation/WorkerJob.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/engine/CloudSyncLocalSource.h"
#include "sync/records/AICloudImporter.h"
#include "sync/records/CloudSyncConversationMapping.h"
#include "sync/records/CloudSyncErrors.h"
#include "sync/records/CloudSyncModelRecords.h"
#include "sync/records/CloudSyncSecret.h"
#include "sync/records/CloudSyncServer.h"

#include <QHostAddress>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw {

namespace {

// Maps each slice on a worker of its own and gives the results in the
// slices' order.
template <class Mapped, class Slice, class Map>
QCoro::Task<std::vector<Mapped>> mapSlicesOnWorkers(std::vector<Slice> parts, Map mapSlice)
{
    std::vector<std::function<Mapped()>> jobs;
    jobs.reserve(parts.size());
    for (Slice& part : parts)
        jobs.emplace_back([mapSlice, held = std::make_shared<Slice>(std::move(part))] { return mapSlice(std::move(*held)); });
    co_return co_await runWorkerJobs(std::move(jobs));
}

std::string lowerID(const std::string& id)
{
    return QString::fromStdString(id).toLower().toStdString();
}

// One side of a record: its payload, the credential that travels with it
// and its digest.
template <class Payload>
struct Side {
    Payload payload;
    std::optional<VaultCredentialPayload> credential;
    QString digest;
    // A remote side whose payload names a credential the snapshot lacks:
    // its digest with this computer's credential of that ID standing in
    // (remoteDigest).
    std::optional<QString> standIn;
};

template <class Payload>
using Sides = std::map<std::string, Side<Payload>>;

template <class Payload>
struct Sided {
    Sides<Payload> local;
    Sides<Payload> remote;
    // Local records whose secret the keyring held back: without it the
    // local side cannot be told apart from a record without a secret, so
    // the pass neither uploads nor applies them (the next pass with the
    // keyring open settles them). Likewise remote records whose credential
    // has not reached the replica, when this computer holds none to stand
    // in for it (standInDigest): the next pass with the credential here
    // settles them.
    std::set<std::string> held;

    // The keys of both sides, each once, the held ones left out.
    std::set<std::string> keys() const
    {
        std::set<std::string> all;
        for (const auto& [key, side] : local)
            all.insert(key);
        for (const auto& [key, side] : remote)
            all.insert(key);
        for (const std::string& key : held)
            all.erase(key);
        return all;
    }
};

template <class Payload>
const Side<Payload>* find(const Sides<Payload>& sides, const std::string& key)
{
    const auto found = sides.find(key);
    return found == sides.end() ? nullptr : &found->second;
}

template <class Payload>
std::optional<QString> digestOf(const Side<Payload>* side)
{
    if (!side)
        return std::nullopt;
    return side->digest;
}

const VaultCredentialPayload* credentialOf(const std::optional<VaultCredentialPayload>& credential)
{
    return credential ? &*credential : nullptr;
}

std::optional<QString> secretTextOf(const std::optional<VaultCredentialPayload>& credential)
{
    if (!credential)
        return std::nullopt;
    return credential->withSecret([](QByteArrayView secret) { return cloudSyncSecretText(secret); });
}

// The credential of `key` taken out of a snapshot's credentials.
std::optional<VaultCredentialPayload> takeCredential(std::map<std::string, VaultCredentialPayload>& credentials,
                                                     const std::string& key)
{
    auto node = credentials.extract(key);
    if (node.empty())
        return std::nullopt;
    return std::move(node.mapped());
}

// Whether `ids` names the credential `id` (letter case aside).
bool names(const std::vector<std::string>& ids, const std::string& id)
{
    const std::string wanted = lowerID(id);
    for (const std::string& each : ids)
        if (lowerID(each) == wanted)
            return true;
    return false;
}

// The digest of a remote record whose payload names a credential that is
// not in the snapshot, with this computer's credential of that ID standing
// in for it; none when this computer holds no such credential. The
// replica has not brought the credential down yet (a first sync brings
// records in bounded batches, the credentials after the records that name
// them), or a conflict holds it back: its secret is unknown, not gone.
template <class Payload>
std::optional<QString> standInDigest(const std::vector<std::string>& named, const Side<Payload>* local,
                                     const std::function<QString(const VaultCredentialPayload*)>& of)
{
    if (!local || !local->credential || !names(named, local->credential->id()))
        return std::nullopt;
    return of(&*local->credential);
}

// The remote digest the decision compares. Digested without the secret it
// lacks, a remote record would differ from every copy that has it, be
// applied as a change, and this computer's listing of it would then go up
// over the account's. So while this computer's copy is what both sides
// last agreed on, the remote side is taken to carry the same secret until
// its own arrives (a changed secret then comes down as a change of its
// own). A copy changed here, or never agreed on, is compared as it is
// (this computer may be the one whose credential never went up).
template <class Payload>
std::optional<QString> remoteDigest(const Side<Payload>* remote, const Side<Payload>* local,
                                    const std::optional<QString>& recorded)
{
    if (!remote)
        return std::nullopt;
    if (remote->standIn && local && recorded && *recorded == local->digest)
        return remote->standIn;
    return remote->digest;
}

// An update time of a conversation; the distant past when it does not read.
Date updateTime(const std::string& text)
{
    const std::optional<Date> parsed = parseCloudSyncDate(QString::fromStdString(text));
    return parsed ? *parsed : Date::fromUnixSeconds(-std::numeric_limits<double>::max());
}

// The uploads of one step: stored together once its records are walked (a
// few requests instead of one per record), and recorded in the ledger and
// counted only once stored. A failure ends the pass before any of them is
// recorded.
struct Uploads {
    std::vector<VaultPayload> payloads;
    // The record's ID and local digest.
    std::vector<std::pair<QString, QString>> records;
};

QCoro::Task<void> send(CloudSyncPass& pass, VaultObjectKind kind, Uploads& uploads)
{
    if (uploads.records.empty())
        co_return;
    co_await pass.remote->putAll(std::move(uploads.payloads), pass.stop);
    for (const auto& [id, digest] : uploads.records) {
        pass.ledger.record(kind, id, digest);
        ++pass.uploaded;
    }
}

// The versions of one step that lose to the other side: kept before the
// step stores or applies anything, so that a failure keeps both.
using Kept = std::vector<std::pair<VaultPayload, std::optional<VaultPayload>>>;

QCoro::Task<void> keep(CloudSyncPass& pass, Kept& kept)
{
    for (auto& [record, credential] : kept)
        co_await pass.remote->keepReplaced(std::move(record), std::move(credential), pass.stop);
    kept.clear();
}

// Whether the other side's version loses to this computer's when this one
// is taken: it differs from what both last agreed on (or they never
// agreed), so it was changed elsewhere and would go without a trace.
bool loses(const std::optional<QString>& side, const std::optional<QString>& recorded)
{
    return side && (!recorded || *recorded != *side);
}

// Counts a lost version and queues it, unless the same version is kept
// already.
template <class Payload>
void keepLost(CloudSyncPass& pass, Kept& kept, VaultObjectKind kind, const std::string& key, Side<Payload>& lost)
{
    ++pass.replaced;
    const auto held = pass.keptDigests.find({kind, key});
    if (held != pass.keptDigests.end() && held->second.contains(lost.digest))
        return;
    std::optional<VaultPayload> credential;
    if (lost.credential)
        credential.emplace(std::move(*lost.credential));
    kept.emplace_back(VaultPayload(std::move(lost.payload)), std::move(credential));
}

// --- connections --------------------------------------------------------

// How the connections are shared out between workers: at least this many
// records a slice (local and remote together), at most maximumSlices.
constexpr std::size_t connectionsPerSlice = 128;
constexpr std::size_t maximumSlices = 8;

QCoro::Task<void> reconcileConnections(CloudSyncPass& pass)
{
    std::vector<CloudSyncLocalServer> servers = co_await pass.source->servers();
    throwIfCancelled(pass.stop);
    pass.heldByKeyring += std::count_if(servers.begin(), servers.end(),
                                        [](const CloudSyncLocalServer& server) { return server.secretWithheld; });

    // Mapped (records made and digested, a thousand HMACs and more) in
    // slices on several workers at once, then joined on a worker in order:
    // a later record of a key still wins as in one walk, and a remote
    // record's stand-in digest is made once every local side is known.
    using Keyed = std::vector<std::pair<std::string, Side<VaultConnectionPayload>>>;
    struct Slice {
        std::vector<CloudSyncLocalServer> local;
        std::vector<std::pair<std::string, VaultConnectionPayload>> remote;
        std::vector<std::optional<VaultCredentialPayload>> remoteCredentials;
    };
    struct Mapped {
        Keyed local;
        Keyed remote;
        // In order of the slice's servers, the withheld ones.
        std::vector<std::string> held;
    };
    const std::size_t total = servers.size() + pass.snapshot.connections.size();
    const std::size_t slices = std::clamp<std::size_t>(total / connectionsPerSlice, 1, maximumSlices);
    std::vector<Slice> parts(slices);
    {
        std::size_t index = 0;
        for (CloudSyncLocalServer& server : servers)
            parts[index++ * slices / servers.size()].local.push_back(std::move(server));
        servers.clear();
        index = 0;
        const std::size_t remoteCount = pass.snapshot.connections.size();
        for (auto& [key, payload] : pass.snapshot.connections) {
            Slice& part = parts[index++ * slices / std::max<std::size_t>(remoteCount, 1)];
            part.remoteCredentials.push_back(takeCredential(pass.snapshot.connectionCredentials, key));
            part.remote.emplace_back(key, std::move(payload));
        }
        pass.snapshot.connections.clear();
    }
    const std::shared_ptr<const CloudSyncDigest> digests = pass.digest;
    auto mapSlice = [digests](Slice slice) {
        Mapped mapped;
        for (const CloudSyncLocalServer& local : slice.local) {
            if (local.secretWithheld) {
                mapped.held.push_back(lowerID(uuidText(local.server.id).toStdString()));
                continue;
            }
            try {
                CloudSyncConnectionRecords records = local.server.syncRecords(local.secret);
                std::string key = lowerID(records.connection.id);
                Side<VaultConnectionPayload> side{std::move(records.connection), std::move(records.credential), {}};
                side.digest = digests->connection(side.payload, credentialOf(side.credential));
                mapped.local.emplace_back(std::move(key), std::move(side));
            } catch (const std::exception&) {
                // A server that cannot travel stays here; the next pass
                // looks at it again.
            }
        }
        for (std::size_t index = 0; index < slice.remote.size(); ++index) {
            auto& [key, payload] = slice.remote[index];
            Side<VaultConnectionPayload> side{std::move(payload), std::move(slice.remoteCredentials[index]), {}};
            side.digest = digests->connection(side.payload, credentialOf(side.credential));
            mapped.remote.emplace_back(key, std::move(side));
        }
        return mapped;
    };
    std::vector<Mapped> mapped = co_await mapSlicesOnWorkers<Mapped>(std::move(parts), mapSlice);
    throwIfCancelled(pass.stop);
    // The credentials no connection took go with the rest, on the worker.
    auto join = [mapped = std::move(mapped), unused = std::move(pass.snapshot.connectionCredentials),
                 digests]() mutable {
        Sided<VaultConnectionPayload> sided;
        for (Mapped& part : mapped) {
            for (std::string& key : part.held)
                sided.held.insert(std::move(key));
            for (auto& [key, side] : part.local)
                sided.local.insert_or_assign(key, std::move(side));
        }
        for (Mapped& part : mapped) {
            for (auto& [key, side] : part.remote) {
                if (!side.credential && !side.payload.credentialIDs.empty()) {
                    const auto of = [&](const VaultCredentialPayload* credential) {
                        return digests->connection(side.payload, credential);
                    };
                    side.standIn = standInDigest(side.payload.credentialIDs, find(sided.local, key), of);
                    if (!side.standIn)
                        sided.held.insert(key);
                }
                sided.remote.insert_or_assign(key, std::move(side));
            }
        }
        mapped.clear();
        unused.clear();
        return sided;
    };
    Sided<VaultConnectionPayload> sided = co_await runOnWorker(std::move(join));
    throwIfCancelled(pass.stop);

    Uploads uploads;
    Kept losing;
    for (const std::string& key : sided.keys()) {
        const QString id = QString::fromStdString(key);
        const Side<VaultConnectionPayload>* local = find(sided.local, key);
        const Side<VaultConnectionPayload>* remote = find(sided.remote, key);
        const std::optional<QString> recorded = pass.ledger.recordedDigest(VaultObjectKind::connection, id);
        const std::optional<QString> remoteSide = remoteDigest(remote, local, recorded);
        switch (cloudSyncDecision(digestOf(local), remoteSide, recorded)) {
        case CloudSyncDecision::upload: {
            if (loses(remoteSide, recorded))
                keepLost(pass, losing, VaultObjectKind::connection, key, sided.remote.at(key));
            auto& side = sided.local.at(key);
            uploads.payloads.emplace_back(std::move(side.payload));
            if (side.credential)
                uploads.payloads.emplace_back(std::move(*side.credential));
            uploads.records.emplace_back(id, side.digest);
            break;
        }
        case CloudSyncDecision::applyRemote: {
            std::optional<CloudSyncServer> server = CloudSyncServer::fromConnectionPayload(remote->payload);
            if (!server)
                break;
            QString digest = *remoteSide;
            std::optional<QString> secret = secretTextOf(remote->credential);
            // A secret that does not read as text: the server comes without
            // it (this computer keeps the secret it has, if any). The ledger
            // then holds what this computer keeps, so that the next pass
            // does not take its copy for a local edit and send it over the
            // account's.
            if (remote->credential && !secret) {
                try {
                    const std::optional<QString> kept = local ? secretTextOf(local->credential) : std::nullopt;
                    const CloudSyncConnectionRecords records = server->syncRecords(kept);
                    digest = pass.digest->connection(records.connection, credentialOf(records.credential));
                } catch (const std::exception&) {
                    // Such a server cannot be sent from here at all.
                }
            }
            // A server this computer refuses to store is skipped like one
            // that does not map: the pass goes on with the others and
            // records nothing for it. It refuses an empty host; a host or
            // user name that starts with "-" (it would read as an option)
            // or holds white space or a control or format character
            // (bidirectional controls among them); and a host with "/",
            // "@", "?", "#" or a line or paragraph separator, which would
            // take a Proxmox address or an SSH endpoint to another host
            // (DesktopCloudSyncSource::isAcceptableHostText). A secret the
            // locked keyring would not take holds the server back the same
            // way, and the pass goes on. Every other failure ends the pass.
            bool refused = false;
            try {
                co_await pass.source->applyServer(std::move(*server), std::move(secret));
            } catch (const CloudSyncMappingError&) {
                refused = true;
            } catch (...) {
                if (!CloudSyncCoordinator::isKeyringLocked(std::current_exception()))
                    throw;
                refused = true;
                ++pass.heldByKeyring;
            }
            throwIfCancelled(pass.stop);
            if (refused)
                break;
            pass.ledger.record(VaultObjectKind::connection, id, digest);
            ++pass.downloaded;
            break;
        }
        case CloudSyncDecision::markSynced:
            pass.ledger.record(VaultObjectKind::connection, id, local->digest);
            break;
        case CloudSyncDecision::nothing:
            break;
        }
    }
    co_await keep(pass, losing);
    co_await send(pass, VaultObjectKind::connection, uploads);
}

// --- model profiles -------------------------------------------------------

QCoro::Task<void> reconcileModelProfiles(CloudSyncPass& pass, std::vector<CloudSyncLocalModelProfile> profiles)
{
    throwIfCancelled(pass.stop);
    // The official profile never travels.
    std::erase_if(profiles, [](const CloudSyncLocalModelProfile& profile) {
        return TarnwickOfficialModel::isOfficialEndpoint(profile.model);
    });
    pass.heldByKeyring += std::count_if(profiles.begin(), profiles.end(),
                                        [](const CloudSyncLocalModelProfile& profile) { return profile.keyWithheld; });

    auto map = [profiles = std::move(profiles), remoteProfiles = std::move(pass.snapshot.modelProfiles),
                credentials = std::move(pass.snapshot.modelCredentials), digest = pass.digest]() mutable {
        Sided<VaultModelProfilePayload> sided;
        for (const CloudSyncLocalModelProfile& local : profiles) {
            if (local.keyWithheld) {
                sided.held.insert(lowerID(uuidText(local.model.id).toStdString()));
                continue;
            }
            try {
                CloudSyncModelProfileRecords records = cloudSyncModelProfileRecords(local.model, local.apiKey);
                std::string key = lowerID(records.profile.id);
                Side<VaultModelProfilePayload> side{std::move(records.profile), std::move(records.credential), {}};
                side.digest = digest->modelProfile(side.payload, credentialOf(side.credential));
                sided.local.insert_or_assign(std::move(key), std::move(side));
            } catch (const std::exception&) {
            }
        }
        for (auto& [key, payload] : remoteProfiles) {
            Side<VaultModelProfilePayload> side{std::move(payload), takeCredential(credentials, key), {}};
            side.digest = digest->modelProfile(side.payload, credentialOf(side.credential));
            if (!side.credential && side.payload.credentialID) {
                const auto of = [&](const VaultCredentialPayload* credential) {
                    return digest->modelProfile(side.payload, credential);
                };
                side.standIn =
                    standInDigest(std::vector<std::string>{*side.payload.credentialID}, find(sided.local, key), of);
                if (!side.standIn)
                    sided.held.insert(key);
            }
            sided.remote.insert_or_assign(key, std::move(side));
        }
        return sided;
    };
    Sided<VaultModelProfilePayload> sided = co_await runOnWorker(std::move(map));
    throwIfCancelled(pass.stop);

    Uploads uploads;
    Kept losing;
    for (const std::string& key : sided.keys()) {
        const QString id = QString::fromStdString(key);
        const Side<VaultModelProfilePayload>* local = find(sided.local, key);
        const Side<VaultModelProfilePayload>* remote = find(sided.remote, key);
        const std::optional<QString> recorded = pass.ledger.recordedDigest(VaultObjectKind::modelProfile, id);
        const std::optional<QString> remoteSide = remoteDigest(remote, local, recorded);
        switch (cloudSyncDecision(digestOf(local), remoteSide, recorded)) {
        case CloudSyncDecision::upload: {
            if (loses(remoteSide, recorded))
                keepLost(pass, losing, VaultObjectKind::modelProfile, key, sided.remote.at(key));
            auto& side = sided.local.at(key);
            uploads.payloads.emplace_back(std::move(side.payload));
            if (side.credential)
                uploads.payloads.emplace_back(std::move(*side.credential));
            uploads.records.emplace_back(id, side.digest);
            break;
        }
        case CloudSyncDecision::applyRemote: {
            AICloudModelImport imported = AICloudImporter::modelImport(remote->payload);
            if (!imported.native)
                break;
            std::optional<QString> apiKey = secretTextOf(remote->credential);
            QString digest = *remoteSide;
            // A key for plain http to another host would cross the network
            // in clear on every request: the profile comes without it. The
            // ledger then holds what this computer keeps (the profile
            // without a key), so that the next pass does not take the
            // keyless profile for a local edit and send it over the
            // account's copy.
            if (apiKey && !cloudSyncKeyMayTravel(*imported.native)) {
                apiKey.reset();
                try {
                    const CloudSyncModelProfileRecords kept = cloudSyncModelProfileRecords(*imported.native, std::nullopt);
                    digest = pass.digest->modelProfile(kept.profile, nullptr);
                } catch (const std::exception&) {
                    // Such a profile cannot be sent from here at all.
                }
            }
            bool held = false;
            try {
                co_await pass.source->saveModelProfile(std::move(*imported.native), std::move(apiKey));
            } catch (...) {
                if (!CloudSyncCoordinator::isKeyringLocked(std::current_exception()))
                    throw;
                held = true;
                ++pass.heldByKeyring;
            }
            throwIfCancelled(pass.stop);
            if (held)
                break;
            pass.ledger.record(VaultObjectKind::modelProfile, id, digest);
            ++pass.downloaded;
            break;
        }
        case CloudSyncDecision::markSynced:
            pass.ledger.record(VaultObjectKind::modelProfile, id, local->digest);
            break;
        case CloudSyncDecision::nothing:
            break;
        }
    }
    co_await keep(pass, losing);
    co_await send(pass, VaultObjectKind::modelProfile, uploads);
}

// --- conversations --------------------------------------------------------

// How the conversations are shared out between workers: at least this many
// records a slice, at most this many slices.
constexpr std::size_t conversationsPerSlice = 8;

QCoro::Task<void> reconcileConversations(CloudSyncPass& pass)
{
    // A copy of the list as it is now: its texts are shared, not copied.
    std::vector<AIOpsConversationSession> sessions = pass.source->sessions();
    // Mapped (redacted, written out and digested) in slices on several
    // workers at once: the history runs to megabytes. Each slice keeps its
    // order, and the slices are joined in order, so a later record of a
    // key still wins as in one walk.
    using Keyed = std::vector<std::pair<std::string, Side<VaultConversationPayload>>>;
    struct Slice {
        std::vector<std::pair<std::string, VaultConversationPayload>> remote;
        std::vector<AIOpsConversationSession> local;
    };
    struct Mapped {
        Keyed remote;
        Keyed local;
    };
    const std::size_t total = pass.snapshot.conversations.size() + sessions.size();
    const std::size_t slices = std::clamp<std::size_t>(total / conversationsPerSlice, 1, maximumSlices);
    std::vector<Slice> parts(slices);
    {
        std::size_t index = 0;
        const std::size_t remoteCount = pass.snapshot.conversations.size();
        for (auto& [key, payload] : pass.snapshot.conversations)
            parts[index++ * slices / std::max<std::size_t>(remoteCount, 1)].remote.emplace_back(key, std::move(payload));
        pass.snapshot.conversations.clear();
        index = 0;
        for (AIOpsConversationSession& session : sessions)
            parts[index++ * slices / sessions.size()].local.push_back(std::move(session));
        sessions.clear();
    }
    const std::shared_ptr<CloudSyncLocalSource> source = pass.source;
    const std::shared_ptr<const CloudSyncDigest> digests = pass.digest;
    auto mapSlice = [source, digests](Slice slice) {
        Mapped mapped;
        for (auto& [key, payload] : slice.remote) {
            Side<VaultConversationPayload> side{std::move(payload), std::nullopt, {}};
            side.digest = digests->conversation(side.payload);
            mapped.remote.emplace_back(key, std::move(side));
        }
        const AICloudRedaction redact = [&source](const QString& text) { return source->redact(text); };
        for (const AIOpsConversationSession& session : slice.local) {
            if (session.messages.empty())
                continue;
            try {
                VaultConversationPayload payload = cloudSyncConversationPayload(session, redact);
                std::string key = lowerID(payload.id);
                Side<VaultConversationPayload> side{std::move(payload), std::nullopt, {}};
                side.digest = digests->conversation(side.payload);
                mapped.local.emplace_back(std::move(key), std::move(side));
            } catch (const std::exception&) {
            }
        }
        return mapped;
    };
    std::vector<Mapped> mapped = co_await mapSlicesOnWorkers<Mapped>(std::move(parts), mapSlice);
    Sided<VaultConversationPayload> sided;
    for (Mapped& part : mapped) {
        for (auto& [key, side] : part.remote)
            sided.remote.insert_or_assign(key, std::move(side));
        for (auto& [key, side] : part.local)
            sided.local.insert_or_assign(key, std::move(side));
    }
    throwIfCancelled(pass.stop);

    Uploads uploads;
    Kept losing;
    for (const std::string& key : sided.keys()) {
        const QString id = QString::fromStdString(key);
        Side<VaultConversationPayload>* local = sided.local.contains(key) ? &sided.local.at(key) : nullptr;
        const Side<VaultConversationPayload>* remote = find(sided.remote, key);
        const std::optional<QString> recorded = pass.ledger.recordedDigest(VaultObjectKind::conversation, id);
        CloudSyncDecision decision = cloudSyncDecision(digestOf<VaultConversationPayload>(local), digestOf(remote),
                                                       recorded);
        // Both sides changed since they last agreed: the one updated last
        // wins; equal times keep this computer's.
        if (decision == CloudSyncDecision::upload && local && remote && recorded && *recorded != remote->digest
            && updateTime(remote->payload.updatedAt) > updateTime(local->payload.updatedAt))
            decision = CloudSyncDecision::applyRemote;
        switch (decision) {
        case CloudSyncDecision::upload: {
            if (remote && loses(remote->digest, recorded))
                keepLost(pass, losing, VaultObjectKind::conversation, key, sided.remote.at(key));
            uploads.payloads.emplace_back(std::move(local->payload));
            uploads.records.emplace_back(id, local->digest);
            break;
        }
        case CloudSyncDecision::applyRemote: {
            std::optional<AIOpsConversationSession> session = cloudSyncSession(remote->payload);
            if (!session)
                break;
            const QString digest = remote->digest;
            // This computer's continuation loses to the one updated later:
            // kept before the other replaces it here.
            if (local && loses(local->digest, recorded)) {
                keepLost(pass, losing, VaultObjectKind::conversation, key, *local);
                co_await keep(pass, losing);
            }
            co_await pass.source->applySyncedSession(std::move(*session));
            throwIfCancelled(pass.stop);
            pass.ledger.record(VaultObjectKind::conversation, id, digest);
            ++pass.downloaded;
            break;
        }
        case CloudSyncDecision::markSynced:
            pass.ledger.record(VaultObjectKind::conversation, id, local->digest);
            break;
        case CloudSyncDecision::nothing:
            break;
        }
    }
    co_await keep(pass, losing);
    co_await send(pass, VaultObjectKind::conversation, uploads);
    // Both sides of every conversation are freed on a worker: megabytes of
    // text in many pieces would hold the UI thread up.
    auto release = [held = std::make_shared<Sided<VaultConversationPayload>>(std::move(sided))]() mutable {
        held.reset();
        return true;
    };
    co_await runOnWorker(std::move(release));
}

// The digest a kept version had as a side of the pass that kept it.
QString keptDigest(const CloudSyncDigest& digests, const CloudReplacedVersion& version)
{
    const VaultCredentialPayload* credential =
        version.credential ? version.credential->get<VaultCredentialPayload>() : nullptr;
    if (const auto* connection = version.record.get<VaultConnectionPayload>())
        return digests.connection(*connection, credential);
    if (const auto* profile = version.record.get<VaultModelProfilePayload>())
        return digests.modelProfile(*profile, credential);
    if (const auto* conversation = version.record.get<VaultConversationPayload>())
        return digests.conversation(*conversation);
    return {};
}

} // namespace

bool cloudSyncKeyMayTravel(const AIModelConfiguration& model)
{
    const QUrl& url = model.endpoint.url();
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https")
        return true;
    if (scheme != u"http")
        return false;
    const QString host = url.host();
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QCoro::Task<void> runCloudSyncPass(CloudSyncPass& pass)
{
    co_await pass.remote->sync(pass.stop);
    // This computer's model profiles with their keys are read (from the
    // keyring, on a worker) while the snapshot is taken: nothing the pass
    // does before their reconciliation touches them.
    QCoro::Task<std::vector<CloudSyncLocalModelProfile>> reading = pass.source->modelProfiles();
    std::exception_ptr failure;
    try {
        pass.snapshot = co_await pass.remote->snapshot(pass.stop);
    } catch (...) {
        failure = std::current_exception();
    }
    // Awaited on every path, so that the read never outlives the pass; a
    // failed snapshot ends the pass with its own error.
    std::optional<std::vector<CloudSyncLocalModelProfile>> profiles;
    try {
        profiles = co_await std::move(reading);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    pass.uploaded = 0;
    pass.downloaded = 0;
    pass.replaced = 0;
    pass.heldByKeyring = 0;
    pass.kept = co_await pass.remote->replaced(pass.stop);
    throwIfCancelled(pass.stop);
    pass.keptDigests.clear();
    for (const CloudReplacedVersion& version : pass.kept)
        pass.keptDigests[{version.copy.kind, lowerID(version.copy.originalID.toStdString())}].insert(
            keptDigest(*pass.digest, version));
    co_await reconcileConnections(pass);
    co_await reconcileModelProfiles(pass, std::move(*profiles));
    co_await reconcileConversations(pass);
    pass.ledger.save(*pass.settings);
    if (pass.uploaded > 0)
        co_await pass.remote->syncAfterUploads(pass.stop);
    pass.kept = co_await pass.remote->replaced(pass.stop);
}

} // namespace tw
