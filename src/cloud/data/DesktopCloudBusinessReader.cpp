#include "cloud/data/DesktopCloudBusinessReader.h"

#include "cloud/data/CloudMetadataJSON.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

namespace tw {

// ---- payload -----------------------------------------------------------

namespace {

template <class T>
std::int64_t canonicalBytesOf(const T& record)
{
    return VaultPayload(T(record)).canonicalJSON().size();
}

template <class T>
constexpr VaultObjectKind kindOf()
{
    if constexpr (std::is_same_v<T, VaultConversationPayload>)
        return VaultObjectKind::conversation;
    else if constexpr (std::is_same_v<T, VaultConnectionPayload>)
        return VaultObjectKind::connection;
    else if constexpr (std::is_same_v<T, VaultModelProfilePayload>)
        return VaultObjectKind::modelProfile;
    else if constexpr (std::is_same_v<T, VaultTaskReceiptPayload>)
        return VaultObjectKind::taskReceipt;
    else
        return VaultObjectKind::preferences;
}

} // namespace

DesktopCloudBusinessPayload::DesktopCloudBusinessPayload(VaultConversationPayload record)
    : byteCount_(canonicalBytesOf(record))
{
    record_ = std::make_shared<const Record>(std::move(record));
}

DesktopCloudBusinessPayload::DesktopCloudBusinessPayload(VaultConnectionPayload record)
    : byteCount_(canonicalBytesOf(record))
{
    record_ = std::make_shared<const Record>(std::move(record));
}

DesktopCloudBusinessPayload::DesktopCloudBusinessPayload(VaultModelProfilePayload record)
    : byteCount_(canonicalBytesOf(record))
{
    record_ = std::make_shared<const Record>(std::move(record));
}

DesktopCloudBusinessPayload::DesktopCloudBusinessPayload(VaultTaskReceiptPayload record)
    : byteCount_(canonicalBytesOf(record))
{
    record_ = std::make_shared<const Record>(std::move(record));
}

DesktopCloudBusinessPayload::DesktopCloudBusinessPayload(VaultPreferencesPayload record)
    : byteCount_(canonicalBytesOf(record))
{
    record_ = std::make_shared<const Record>(std::move(record));
}

std::optional<DesktopCloudBusinessPayload> DesktopCloudBusinessPayload::fromVaultPayload(VaultPayload payload)
{
    if (payload.kind() == VaultObjectKind::credential)
        return std::nullopt;
    // Measured before the record moves out: an opened payload is measured
    // without being decoded again.
    const std::int64_t bytes = payload.canonicalJSONOfValidated().size();
    VaultPayload::Record record = std::move(payload).takeRecord();
    return std::visit(
        [bytes](auto&& value) -> std::optional<DesktopCloudBusinessPayload> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, VaultCredentialPayload>)
                return std::nullopt;
            else
                return DesktopCloudBusinessPayload(std::make_shared<const Record>(std::move(value)), bytes);
        },
        std::move(record));
}

QString DesktopCloudBusinessPayload::id() const
{
    return std::visit([](const auto& value) { return QString::fromStdString(value.id); }, *record_);
}

VaultObjectKind DesktopCloudBusinessPayload::kind() const
{
    return std::visit([](const auto& value) { return kindOf<std::decay_t<decltype(value)>>(); }, *record_);
}

const char* DesktopCloudBusinessPayload::caseName() const
{
    return rawValue(kind()).data();
}

QString DesktopCloudBusinessPayload::description() const
{
    return QStringLiteral("kind: %1, body: <redacted>").arg(QLatin1String(caseName()));
}

QDebug operator<<(QDebug debug, const DesktopCloudBusinessPayload& payload)
{
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << payload.description();
    return debug;
}

// ---- reader state ------------------------------------------------------

namespace {

using ReadError = DesktopCloudBusinessReadError;
using Reader = DesktopCloudBusinessReader;

// What a snapshot was made from: the replica's status and every entry,
// credentials included, with the size of their metadata array.
struct Source {
    CloudReplicaStatus status;
    std::vector<CloudReplicaEntry> entries;
    std::int64_t metadataBytes = 0;
    // The replica's change token from before the first read of the listing
    // to after the last, when it did not move in between: while the replica
    // still shows it, a listing would read this one again. Not part of what
    // a listing is.
    std::optional<std::pair<std::int64_t, std::int64_t>> token;
    friend bool operator==(const Source& a, const Source& b)
    {
        return a.status == b.status && a.entries == b.entries && a.metadataBytes == b.metadataBytes;
    }
};

// The snapshot and its source never change once made, so a request's copy
// of the state shares them.
struct State {
    std::shared_ptr<const DesktopCloudBusinessSnapshot> header;
    std::shared_ptr<const Source> source;
    // Index of the next snapshot entry to deliver.
    std::int64_t offset = 0;
    // Payload bytes of every committed page.
    std::int64_t bytes = 0;
};

// An entry's metadata as a default JSON encoder writes it (members in any
// order: only the size counts).
std::int64_t metadataBytesOf(const CloudReplicaEntry& entry)
{
    return cloudmetadata::entryMetadataBytes(entry);
}

// What one payload fetch brings back from the replica's thread.
struct Fetched {
    enum class Outcome { none, credential, business } outcome = Outcome::none;
    std::optional<DesktopCloudBusinessPayload> payload;
    // What reading or opening the object raised.
    std::exception_ptr error;
};

} // namespace

struct DesktopCloudBusinessReader::Core {
    std::shared_ptr<CloudReplicaActor> store;
    VaultScope scope;
    std::function<void()> check;
    std::int64_t generation = 0;
    std::optional<State> state;
    // The mean payload size of the records a page read last: how many
    // objects a page's next store step asks for. Only a guess; what is
    // delivered never depends on it.
    std::int64_t recordBytesHint = 0;

    void runCheck() const
    {
        if (check)
            check();
    }

    void validate(const QUuid& snapshotID) const
    {
        runCheck();
        if (!state || state->header->id != snapshotID)
            throw ReadError::snapshotChanged();
    }
};

namespace {

using Core = DesktopCloudBusinessReader::Core;

// One pass over the replica's entries between two status reads, within the
// listing limits.
QCoro::Task<Source> listing(std::shared_ptr<Core> core)
{
    const std::shared_ptr<CloudReplicaActor> store = core->store;
    core->runCheck();
    auto readStatus = [](SQLiteCloudReplicaStore& replica) {
        return std::pair(replica.changeToken(), replica.status());
    };
    const auto [firstToken, first] = co_await store->run(readStatus);
    core->runCheck();

    Source source;
    source.metadataBytes = 2;
    std::int64_t businessObjects = 0;
    std::int64_t conversations = 0;
    std::optional<QString> cursor;
    for (;;) {
        auto readEntries = [cursor](SQLiteCloudReplicaStore& replica) {
            return replica.entries(cursor, Reader::listingPageSize);
        };
        std::vector<CloudReplicaEntry> page = co_await store->run(std::move(readEntries));
        core->runCheck();
        const bool complete = page.size() < std::size_t(Reader::listingPageSize);
        if (!complete)
            cursor = cloudObjectKey(page.back().kind, page.back().id);
        for (CloudReplicaEntry& entry : page) {
            if (source.entries.size() >= Reader::maximumEntries)
                throw ReadError::limitExceeded();
            source.metadataBytes =
                cloudmetadata::arrayBytesAfter(source.metadataBytes, source.entries.size(), metadataBytesOf(entry));
            if (entry.kind != VaultObjectKind::credential) {
                ++businessObjects;
                if (entry.kind == VaultObjectKind::conversation)
                    ++conversations;
            }
            if (source.metadataBytes > Reader::maximumMetadataBytes || conversations > Reader::maximumConversations
                || businessObjects > Reader::maximumBusinessObjects)
                throw ReadError::limitExceeded();
            source.entries.push_back(std::move(entry));
        }
        if (complete)
            break;
    }

    auto readStatusAgain = [](SQLiteCloudReplicaStore& replica) {
        return std::pair(replica.changeToken(), replica.status());
    };
    const auto [secondToken, second] = co_await store->run(readStatusAgain);
    core->runCheck();
    if (second != first)
        throw ReadError::snapshotChanged();
    source.status = first;
    if (secondToken == firstToken)
        source.token = firstToken;
    co_return source;
}

// Whether a listing now would equal `source`. The replica's change token
// answers in one step while it has not moved since `source` was read; once
// it has (a change, even one undone since), the replica is listed again
// and compared.
QCoro::Task<bool> listingStillIs(std::shared_ptr<Core> core, const Source& source)
{
    if (source.token) {
        core->runCheck();
        const auto token =
            co_await core->store->run([](SQLiteCloudReplicaStore& replica) { return replica.changeToken(); });
        core->runCheck();
        if (token == *source.token)
            co_return true;
    }
    co_return co_await listing(core) == source;
}

} // namespace

// ---- reader ------------------------------------------------------------

DesktopCloudBusinessReader::DesktopCloudBusinessReader(std::shared_ptr<CloudReplicaActor> store, VaultScope scope,
                                                       std::function<void()> check)
    : core_(std::make_shared<Core>())
{
    core_->store = std::move(store);
    core_->scope = std::move(scope);
    core_->check = std::move(check);
}

DesktopCloudBusinessReader::~DesktopCloudBusinessReader()
{
    // A step still in flight holds the core: it must find no snapshot.
    invalidate();
}

const VaultScope& DesktopCloudBusinessReader::scope() const
{
    return core_->scope;
}

std::int64_t DesktopCloudBusinessReader::generation() const
{
    return core_->generation;
}

void DesktopCloudBusinessReader::invalidate()
{
    ++core_->generation;
    core_->state.reset();
}

void DesktopCloudBusinessReader::validate(const QUuid& snapshotID) const
{
    core_->validate(snapshotID);
}

QCoro::Task<DesktopCloudBusinessSnapshot> DesktopCloudBusinessReader::makeSnapshot(std::int64_t maximumTotalBytes)
{
    if (maximumTotalBytes < 1 || maximumTotalBytes > maximumSnapshotBytes)
        throw ReadError::invalidRequest();
    const std::shared_ptr<Core> core = core_;
    const std::int64_t generation = core->generation;
    Source first = co_await listing(core);
    const Source second = co_await listing(core);
    if (first != second || core->generation != generation)
        throw ReadError::snapshotChanged();

    DesktopCloudBusinessSnapshot snapshot;
    snapshot.id = QUuid::createUuid();
    snapshot.scope = core->scope;
    snapshot.entries.reserve(first.entries.size());
    std::copy_if(first.entries.begin(), first.entries.end(), std::back_inserter(snapshot.entries),
                 [](const CloudReplicaEntry& entry) { return entry.kind != VaultObjectKind::credential; });
    snapshot.metadataBytes = first.metadataBytes;
    snapshot.maximumTotalBytes = maximumTotalBytes;
    core->state = State{std::make_shared<const DesktopCloudBusinessSnapshot>(snapshot),
                        std::make_shared<const Source>(std::move(first)), 0, 0};
    co_return snapshot;
}

QCoro::Task<DesktopCloudBusinessPage> DesktopCloudBusinessReader::page(QUuid snapshotID, std::int64_t maximumRecords,
                                                                      std::int64_t maximumBytes,
                                                                      std::shared_ptr<const VaultRootKeys> roots)
{
    if (maximumRecords < 1 || maximumRecords > maximumPageRecords || maximumBytes < 1
        || maximumBytes > maximumPageBytes || !roots)
        throw ReadError::invalidRequest();
    const std::shared_ptr<Core> core = core_;
    core->validate(snapshotID);
    // The request works on this copy; every validation reads the current
    // state.
    const State state = *core->state;

    if (!co_await listingStillIs(core, *state.source))
        throw ReadError::snapshotChanged();
    core->validate(snapshotID);

    const std::vector<CloudReplicaEntry>& entries = state.header->entries;
    const std::int64_t total = std::int64_t(entries.size());
    const std::int64_t end = std::min(total, state.offset + maximumRecords);
    const std::shared_ptr<CloudReplicaActor> store = core->store;

    DesktopCloudBusinessPage page;
    page.snapshotID = snapshotID;
    page.startIndex = state.offset;
    std::int64_t pageBytes = 0;
    // The page's candidates are read and opened in store steps, each
    // opening its objects over threads; the results are then taken in order
    // exactly as one fetch after the other would give them. A step asks for
    // about as many objects as the page's budgets still hold at the size of
    // the records read last (all the page may take when nothing was read
    // yet), so that objects past the page's end are rarely opened, and the
    // next step goes on where it stopped while the budgets hold more.
    std::int64_t next = state.offset;
    bool full = false;
    while (next < end && !full) {
        std::int64_t count = end - next;
        if (core->recordBytesHint > 0) {
            const std::int64_t budget =
                std::min(maximumBytes - pageBytes, state.header->maximumTotalBytes - state.bytes - pageBytes);
            count = std::clamp<std::int64_t>(budget / core->recordBytesHint + 1, 1, count);
        }
        const std::int64_t stepEnd = next + count;
        std::vector<std::pair<VaultObjectKind, QString>> candidates;
        candidates.reserve(std::size_t(count));
        for (std::int64_t index = next; index < stepEnd; ++index)
            candidates.emplace_back(entries[std::size_t(index)].kind, entries[std::size_t(index)].id);
        // The replica's thread reads the rows that probably come next (as
        // many as this step asks for) while these are opened and checked; a
        // later step asked of another replica state reads them anew.
        std::vector<std::pair<VaultObjectKind, QString>> ahead;
        const std::int64_t aheadEnd = std::min(total, stepEnd + count);
        ahead.reserve(std::size_t(std::max<std::int64_t>(0, aheadEnd - stepEnd)));
        for (std::int64_t index = stepEnd; index < aheadEnd; ++index)
            ahead.emplace_back(entries[std::size_t(index)].kind, entries[std::size_t(index)].id);
        auto fetch = [candidates = std::move(candidates), ahead = std::move(ahead),
                      roots](SQLiteCloudReplicaStore& replica) {
            std::vector<Fetched> fetched(candidates.size());
            auto measure = [&fetched](std::size_t index, std::optional<VaultPayload>& payload) {
                if (!payload)
                    return;
                Fetched& into = fetched[index];
                if (payload->kind() == VaultObjectKind::credential) {
                    into.outcome = Fetched::Outcome::credential;
                    payload.reset();
                    return;
                }
                into.outcome = Fetched::Outcome::business;
                into.payload = DesktopCloudBusinessPayload::fromVaultPayload(std::move(*payload));
                payload.reset();
            };
            std::vector<SQLiteCloudReplicaStore::OpenedPayload> opened =
                replica.currentPayloads(candidates, *roots, measure, ahead);
            for (std::size_t index = 0; index < opened.size(); ++index)
                fetched[index].error = opened[index].error;
            return fetched;
        };
        std::vector<Fetched> fetchedAll = co_await store->run(std::move(fetch));

        std::int64_t measured = 0;
        std::int64_t measuredBytes = 0;
        for (std::int64_t index = next; index < stepEnd; ++index) {
            const CloudReplicaEntry& entry = entries[std::size_t(index)];
            Fetched& fetched = fetchedAll[std::size_t(index - next)];
            if (fetched.error)
                std::rethrow_exception(fetched.error);
            core->validate(snapshotID);

            DesktopCloudBusinessRecord record{entry, std::nullopt};
            std::int64_t bytes = 0;
            switch (fetched.outcome) {
            case Fetched::Outcome::none:
                // A server deletion or a pending local deletion; a live
                // object without a payload does not match its entry.
                if (!entry.isDeleted && !entry.hasLocalEdit)
                    throw ReadError::snapshotChanged();
                break;
            case Fetched::Outcome::credential: throw ReadError::snapshotChanged();
            case Fetched::Outcome::business:
                if (!fetched.payload || fetched.payload->kind() != entry.kind
                    || fetched.payload->id().toLower() != entry.id)
                    throw ReadError::snapshotChanged();
                bytes = fetched.payload->byteCount();
                record.payload = std::move(fetched.payload);
                ++measured;
                measuredBytes += bytes;
                break;
            }

            if (bytes > maximumBytes - pageBytes) {
                if (page.records.empty())
                    throw ReadError::objectExceedsPageBudget();
                full = true;
                break;
            }
            if (bytes > state.header->maximumTotalBytes - state.bytes - pageBytes) {
                if (page.records.empty())
                    throw ReadError::snapshotBudgetExceeded();
                full = true;
                break;
            }
            page.records.push_back(std::move(record));
            pageBytes += bytes;
        }
        if (measured > 0)
            core->recordBytesHint = std::max<std::int64_t>(1, measuredBytes / measured);
        next = stepEnd;
    }

    if (!co_await listingStillIs(core, *state.source))
        throw ReadError::snapshotChanged();
    core->validate(snapshotID);

    page.endIndex = state.offset + std::int64_t(page.records.size());
    page.encodedBytes = pageBytes;
    page.cumulativeBytes = state.bytes + pageBytes;
    page.hasMore = page.endIndex < total;
    co_return page;
}

void DesktopCloudBusinessReader::commit(const DesktopCloudBusinessPage& page)
{
    core_->validate(page.snapshotID);
    State& state = *core_->state;
    // A page the reader did not hand out for this position (its range not
    // inside the snapshot, or its records not its range) is refused too, so
    // the position never leaves the snapshot.
    const std::int64_t total = std::int64_t(state.header->entries.size());
    if (page.startIndex != state.offset || state.bytes + page.encodedBytes != page.cumulativeBytes
        || page.endIndex < page.startIndex || page.endIndex > total
        || page.endIndex - page.startIndex != std::int64_t(page.records.size()))
        throw ReadError::snapshotChanged();
    state.offset = page.endIndex;
    state.bytes = page.cumulativeBytes;
}

} // namespace tw
