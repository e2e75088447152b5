/*
 * Keeps each scope's published set of credential secrets in the keyring and replaces it through a
 * journal, so that a single write of the active manifest decides which set counts. A publication
 * calls beginBatch(), then addStaged() for the batch's keys, then commit(). Recovery, run by
 * beginBatch(), commit() and abort(), reads the journal and the active manifest and deletes the
 * staged items of whichever set is not in force. Readers decode the active manifest through
 * decodeActive(), which remembers the last valid bytes. The reservation table and that remembered
 * manifest are plain shared state, touched under bindingLock().
 */
#include "cloud/bindings/DesktopCloudBindingStore.h"

#include "cloud/CloudCrypto.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "foundation/SecretStore.h"
#include "foundation/Uuid.h"
#include "foundation/WipeableSecret.h"

#include <QSet>

#include <algorithm>
#include <map>

namespace tw {

namespace {

using Manifest = DesktopCloudBindingStore::Manifest;
using Journal = DesktopCloudBindingStore::Journal;

// Being [[noreturn]], a call ends its branch, so the code after it may use the value the test has
// just shown to be present, as decodeActive() does with its manifest.
[[noreturn]] void storageUnavailable()
{
    throw DesktopCloudPublicationError::storageUnavailable();
}

// The reservations of the process, read and changed only under
// bindingLock(). An entry refers to its batch weakly: once the batch object
// is gone the entry counts as released, and the next access purges it.
struct Reservation {
    // Tells the batch that holds the key now from an earlier batch of the same scope, whose key is
    // identical.
    QUuid id;
    std::weak_ptr<const DesktopCloudBindingBatch> batch;
};

// Static, not a store member, so two stores in one process see each other's reservations. The
// map's key is the service, ":" and the scope key.
std::map<QString, Reservation>& reservations()
{
    static std::map<QString, Reservation> table;
    return table;
}

// The live reservation of `key`, after purging every released entry.
const Reservation* liveReservation(const QString& key)
{
    auto& table = reservations();
    // erase() returns the following entry, so the loop never steps from an iterator it has just
    // removed.
    for (auto it = table.begin(); it != table.end();)
        it = it->second.batch.expired() ? table.erase(it) : std::next(it);
    // The pointer lasts only until its entry is erased, so callers look at it at once, under the
    // same lock, and do not keep it.
    const auto found = table.find(key);
    return found == table.end() ? nullptr : &found->second;
}

bool reservedFor(const QString& key, const QUuid& id)
{
    const Reservation* reservation = liveReservation(key);
    return reservation && reservation->id == id;
}

// The ID test makes a late or repeated call harmless: a batch that lost its reservation cannot
// remove the entry of the batch that followed it.
void endReservation(const QString& key, const QUuid& id)
{
    if (reservedFor(key, id))
        reservations().erase(key);
}

// Scope key K gives "K:active", which has two fields where isValidStagedKey() wants four. A
// checked journal can therefore never list a record among the items recovery deletes.
QString activeAccount(const QString& scopeKey)
{
    return scopeKey + QStringLiteral(":active");
}

QString pendingAccount(const QString& scopeKey)
{
    return scopeKey + QStringLiteral(":pending");
}

// The prefix tests compare text exactly, so a batch needs one spelling: 36 characters, lower case,
// no braces.
QString lowerUuidText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toLower();
}

// Upper-case digits are refused because digests are compared as text, and runtimeIndexDigest()
// writes lower case.
bool isLowerHexDigest(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

// The set drops repeats: a, b, a leaves 2 members against a list of 3, so the answer is false. An
// empty list passes.
bool pairwiseDifferent(const QStringList& list)
{
    return QSet<QString>(list.begin(), list.end()).size() == list.size();
}

// Turns every failure to parse or decode into none and leaves its meaning to the caller:
// decodeActive() and recoverPending() stop with storageUnavailable, while eraseScope() carries on
// without the record.
template <typename Record>
std::optional<Record> decodeRecord(const QByteArray& bytes)
{
    try {
        return json::decode<Record>(json::parseStrict(bytes));
    } catch (...) {
        return std::nullopt;
    }
}

// The limit is inclusive, and it is tested before the bytes reach the keyring, so a record that is
// too large changes nothing stored.
template <typename Record>
QByteArray encodeLimited(const Record& record, std::size_t limit)
{
    QByteArray bytes = json::serialize(json::encode(record));
    if (static_cast<std::size_t>(bytes.size()) > limit)
        throw DesktopCloudPublicationError::limitExceeded();
    return bytes;
}

} // namespace

DesktopCloudBindingBatch::DesktopCloudBindingBatch(QUuid id, DesktopCloudPreparedBindings prepared,
                                                   DesktopCloudBindingStore::Manifest manifest, QString reservationKey)
    : id_(id), prepared_(std::move(prepared)), manifest_(std::move(manifest)), reservationKey_(std::move(reservationKey))
{
}

DesktopCloudBindingStore::DesktopCloudBindingStore(std::shared_ptr<KeychainItemAccess> access)
    : access_(std::move(access))
{
}

std::mutex& DesktopCloudBindingStore::bindingLock()
{
    static std::mutex lock;
    return lock;
}

// --- Item primitives (bindingLock held) ---

KeychainQuery DesktopCloudBindingStore::baseQuery(const QString& account) const
{
    // Like the account's other keyring stores, a call may ask the user to
    // unlock the keyring; the calling worker waits for the answer.
    KeychainQuery query;
    query.service = QString::fromLatin1(service);
    query.account = account;
    query.allowsInteraction = true;
    return query;
}

std::optional<QByteArray> DesktopCloudBindingStore::readItem(const QString& account, std::size_t maximumBytes)
{
    KeychainQuery query = baseQuery(account);
    query.returnData = true;
    return checkedItem(access_->copyMatching(query), maximumBytes);
}

// Separates an item that is not there (none) from one that cannot be used (throws). Success
// without data counts as a failure, so a value returned here is always real data.
std::optional<QByteArray> DesktopCloudBindingStore::checkedItem(KeychainCopyResult result, std::size_t maximumBytes)
{
    if (result.status == KeychainStatus::itemNotFound)
        return std::nullopt;
    if (result.status != KeychainStatus::success || !result.data
        || static_cast<std::size_t>(result.data->size()) > maximumBytes) {
        // The refused bytes may be a credential's secret, so they are wiped before the throw.
        if (result.data)
            wipeBytes(*result.data);
        storageUnavailable();
    }
    return std::move(result.data);
}

// Updates first and adds only when the item is missing, so a scope's first record and its later
// replacements take the same path. Any other update failure stops here, without trying the add.
void DesktopCloudBindingStore::writeItem(const QByteArray& data, const QString& account)
{
    const KeychainQuery query = baseQuery(account);
    const std::int32_t updated = access_->update(query, data);
    if (updated == KeychainStatus::success)
        return;
    if (updated != KeychainStatus::itemNotFound)
        storageUnavailable();
    if (access_->add(query, data, secretItemLabel(query.service)) != KeychainStatus::success)
        storageUnavailable();
}

// A missing item counts as deleted. Recovery depends on this: if it stops halfway through a list,
// the next run starts again from the first key and passes over those already gone.
void DesktopCloudBindingStore::deleteItem(const QString& account)
{
    const std::int32_t status = access_->remove(baseQuery(account));
    if (status != KeychainStatus::success && status != KeychainStatus::itemNotFound)
        storageUnavailable();
}

QByteArray DesktopCloudBindingStore::encodeRecord(const Manifest& manifest, std::size_t limit)
{
    return encodeLimited(manifest, limit);
}

namespace {

// What the staged names of a manifest share: the scope key, "stage" and the
// batch, each followed by ":".
QString stagedPrefix(const Manifest& manifest)
{
    return manifest.scope + QStringLiteral(":stage:") + lowerUuidText(manifest.id) + u':';
}

} // namespace

QByteArray DesktopCloudBindingStore::encodeRecord(const Journal& journal, std::size_t limit)
{
    // The digest's presence is the only mark of which form a journal has. Without it the keys are
    // written whole, and decodeJournal() leaves them as they are.
    if (!journal.pendingIndexDigest)
        return encodeLimited(journal, limit);
    // The named form keeps only what follows the shared prefix of each
    // pending key (a key without it is kept whole, and reads back invalid).
    Journal stored = journal;
    const QString prefix = stagedPrefix(stored.pending);
    // For a scope key K of one character the prefix is 1 + 7 + 36 + 1 = 45 characters, so a key of
    // 109 shrinks to its 64 digits. With 4096 keys that saves 184,320 characters.
    for (QString& key : stored.pending.keys)
        if (key.startsWith(prefix))
            key.remove(0, prefix.size());
    return encodeLimited(stored, limit);
}

std::optional<DesktopCloudBindingStore::Journal> DesktopCloudBindingStore::decodeJournal(const QByteArray& bytes)
{
    std::optional<Journal> journal = decodeRecord<Journal>(bytes);
    if (journal && journal->pendingIndexDigest) {
        // The prefix comes from the record's own scope and ID, which nothing has checked yet.
        // Callers must still compare them with the scope they asked for, through isValidJournal()
        // or a prefix test of their own.
        const QString prefix = stagedPrefix(journal->pending);
        for (QString& key : journal->pending.keys)
            key.prepend(prefix);
    }
    return journal;
}

// --- Checks ---

bool DesktopCloudBindingStore::isValidStagedKey(const QString& key, const QString& scopeKey)
{
    // Empty parts are kept so that a doubled ":" adds a field and fails the count. A scope key
    // that itself holds ":" can never equal the first field, so no key is valid for it.
    const QStringList fields = key.split(u':', Qt::KeepEmptyParts);
    return fields.size() == 4 && fields[0] == scopeKey && fields[1] == QLatin1StringView("stage")
        && parseUuid(fields[2]).has_value() && isLowerHexDigest(fields[3]);
}

namespace {

// The manifest checks; the runtime index's own only when `checkIndex`.
bool isValidManifestOf(const Manifest& manifest, const QString& scopeKey, bool checkIndex)
{
    if (manifest.schema != 1 && manifest.schema != 2)
        return false;
    if (manifest.scope != scopeKey)
        return false;
    if (!isLowerHexDigest(manifest.digest))
        return false;
    // The count is capped before the set is built and the keys are walked, which bounds the work a
    // stored record can cause.
    if (static_cast<std::size_t>(manifest.keys.size()) > DesktopCloudBindingStore::maximumKeys)
        return false;
    // Schema and index must agree: 1 never carries an index, 2 must carry a valid one. Only a
    // journal that names its index by digest skips the second half, through `checkIndex`.
    if (manifest.schema == 1) {
        if (manifest.runtimeIndex)
            return false;
    } else if (checkIndex
               && (!manifest.runtimeIndex || !manifest.runtimeIndex->isValid(scopeKey, manifest.id, manifest.keys))) {
        return false;
    }
    if (!pairwiseDifferent(manifest.keys))
        return false;
    // isValidStagedKey() alone would accept a key of another batch, or a UUID in upper case. The
    // prefix ties every key to this manifest's own ID.
    const QString prefix = scopeKey + QStringLiteral(":stage:") + lowerUuidText(manifest.id) + u':';
    for (const QString& key : manifest.keys)
        if (!key.startsWith(prefix) || !DesktopCloudBindingStore::isValidStagedKey(key, scopeKey))
            return false;
    return true;
}

} // namespace

bool DesktopCloudBindingStore::isValidManifest(const Manifest& manifest, const QString& scopeKey)
{
    return isValidManifestOf(manifest, scopeKey, true);
}

bool DesktopCloudBindingStore::isValidJournal(const Journal& journal, const QString& scopeKey)
{
    if (journal.pendingIndexDigest) {
        // The index left out and named by its digest: it is checked where it
        // counts, as part of the active manifest it must match.
        if (journal.pending.schema != 2 || journal.pending.runtimeIndex || !isLowerHexDigest(*journal.pendingIndexDigest)
            || !isValidManifestOf(journal.pending, scopeKey, false))
            return false;
    } else if (!isValidManifest(journal.pending, scopeKey)) {
        return false;
    }
    if (static_cast<std::size_t>(journal.retired.size()) > maximumKeys || !pairwiseDifferent(journal.retired))
        return false;
    // The two lists must not overlap, because recovery deletes one and keeps the other. A key in
    // both would, after the switch-over, be deleted as retired while the active manifest still
    // names it.
    const QSet<QString> pending(journal.pending.keys.begin(), journal.pending.keys.end());
    for (const QString& key : journal.retired)
        if (!isValidStagedKey(key, scopeKey) || pending.contains(key))
            return false;
    return true;
}

bool DesktopCloudBindingStore::journalNames(const Journal& journal, const Manifest& manifest)
{
    if (!journal.pendingIndexDigest)
        return journal.pending == manifest;
    // The order of the tests matters: the manifest's index is known to be present before it is
    // dereferenced for its digest.
    const Manifest& pending = journal.pending;
    return pending.schema == manifest.schema && pending.scope == manifest.scope && pending.id == manifest.id
        && pending.digest == manifest.digest && pending.keys == manifest.keys && !pending.runtimeIndex
        && manifest.runtimeIndex && runtimeIndexDigest(*manifest.runtimeIndex) == *journal.pendingIndexDigest;
}

// The digest covers the serialized bytes, and a later run compares it with one stored in a
// journal. If the index came to be serialized differently, a journal left from before would no
// longer match its own manifest, and recovery would refuse it.
QString DesktopCloudBindingStore::runtimeIndexDigest(const DesktopCloudRuntimeIndex& index)
{
    return QString::fromLatin1(sha256(json::serialize(json::encode(index))).toHex());
}

// --- Internal steps (bindingLock held) ---

KeychainQuery DesktopCloudBindingStore::activeQuery(const QString& scopeKey) const
{
    KeychainQuery query = baseQuery(activeAccount(scopeKey));
    query.returnData = true;
    // A manifest states its scope key, and no other item of the scope holds
    // a manifest; the bytes last found valid are known without decoding.
    query.recognizes = [this, scopeKey](QByteArrayView bytes) {
        // Reads decodedActive_, so the query must be used under bindingLock() and must not outlive
        // this store.
        if (decodedActive_ && decodedActive_->scopeKey == scopeKey && QByteArrayView(decodedActive_->bytes) == bytes)
            return true;
        // Only the scope is compared here. The full checks are left to decodeActive(), which
        // reports a manifest of the right scope but with bad content as storageUnavailable.
        const std::optional<Manifest> manifest = decodeRecord<Manifest>(bytes.toByteArray());
        return manifest && manifest->scope == scopeKey;
    };
    return query;
}

std::optional<Manifest> DesktopCloudBindingStore::loadActive(const QString& scopeKey)
{
    return decodeActive(checkedItem(access_->copyMatching(activeQuery(scopeKey)), manifestLimit), scopeKey);
}

std::optional<DesktopCloudBindingStore::Manifest>
DesktopCloudBindingStore::decodeActive(const std::optional<QByteArray>& bytes, const QString& scopeKey)
{
    if (!bytes)
        return std::nullopt;
    // The bytes are read from the keyring each time and compared whole, so a manifest changed
    // elsewhere is noticed and only the decoding is saved. One entry is kept: switching between
    // two scopes decodes each time.
    if (decodedActive_ && decodedActive_->scopeKey == scopeKey && decodedActive_->bytes == *bytes)
        return decodedActive_->manifest;
    std::optional<Manifest> manifest = decodeRecord<Manifest>(*bytes);
    if (!manifest || !isValidManifest(*manifest, scopeKey))
        storageUnavailable();
    // Reached only after every check has passed, so bytes that were refused are never remembered
    // as valid.
    decodedActive_ = DecodedActive{scopeKey, *bytes, *manifest};
    return manifest;
}

// Settles the journal of an unfinished publication, if there is one. It can be run again after a
// failure at any step, because the journal is deleted last and the choice of direction is made
// afresh from what is stored.
void DesktopCloudBindingStore::recoverPending(const QString& scopeKey)
{
    const std::optional<QByteArray> bytes = readItem(pendingAccount(scopeKey), journalLimit);
    if (!bytes)
        return;
    const std::optional<Journal> journal = decodeJournal(*bytes);
    if (!journal || !isValidJournal(*journal, scopeKey))
        storageUnavailable();
    // Loaded before anything is deleted: if the active manifest cannot be read, it is unknown
    // which set is in force, and the throw leaves both sets in place.
    const std::optional<Manifest> active = loadActive(scopeKey);
    // Say the journal has B pending and A's items retired. If B is active, A's items go; if A or
    // nothing is active, B's items go.
    if (active && active->id == journal->pending.id) {
        // The switch-over happened: finish by retiring the previous set.
        if (!journalNames(*journal, *active))
            storageUnavailable();
        for (const QString& key : journal->retired)
            deleteItem(key);
    } else {
        // The batch never became active: roll it back.
        for (const QString& key : journal->pending.keys)
            deleteItem(key);
    }
    // The journal holds the names of the items to delete. Removing it earlier would leave the
    // remaining items with no record naming them if a deletion failed.
    deleteItem(pendingAccount(scopeKey));
}

// Throws storageUnavailable unless each credential's stored item has the expected name and exactly
// the expected bytes. A missing item counts as a mismatch.
void DesktopCloudBindingStore::verifyStaged(const Manifest& manifest, const DesktopCloudPreparedBindings& prepared)
{
    const std::vector<CloudBindingCredential>& credentials = prepared.credentials();
    // The loops below use one index for both lists, so the lengths must agree first. Names are
    // then compared before any keyring read, as that needs no secret.
    if (static_cast<std::size_t>(manifest.keys.size()) != credentials.size())
        storageUnavailable();
    for (std::size_t i = 0; i < credentials.size(); ++i)
        if (prepared.stagedCredentialAccount(i, manifest.id) != manifest.keys[static_cast<qsizetype>(i)])
            storageUnavailable();
    // Read a group of items at a time: the keyring answers a group in about
    // the calls one item takes, and a group's secrets stay few in memory.
    for (std::size_t start = 0; start < credentials.size(); start += verifyGroupSize) {
        // With 70 credentials the groups are 0 to 31, 32 to 63 and 64 to 69; min() cuts the last
        // one short.
        const std::size_t end = std::min(credentials.size(), start + verifyGroupSize);
        std::vector<KeychainQuery> queries;
        queries.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) {
            KeychainQuery query = baseQuery(manifest.keys[static_cast<qsizetype>(i)]);
            query.returnData = true;
            queries.push_back(std::move(query));
        }
        std::vector<KeychainCopyResult> read = access_->copyEachMatching(queries);
        const auto wipeAll = [&read] {
            for (KeychainCopyResult& result : read)
                if (result.data)
                    wipeBytes(*result.data);
        };
        // Answers are matched to queries by position, so a reply of another length is refused
        // before it is indexed.
        if (read.size() != queries.size()) {
            wipeAll();
            storageUnavailable();
        }
        for (std::size_t i = start; i < end; ++i) {
            const KeychainCopyResult& stored = read[i - start];
            const bool same = stored.status == KeychainStatus::success && stored.data
                && static_cast<std::size_t>(stored.data->size()) <= stagedVerifyLimit
                && credentials[i].payload.withSecret(
                    [&](QByteArrayView secret) { return QByteArrayView(*stored.data) == secret; });
            // Wipes the whole group, including the items not yet compared, since the throw leaves
            // the loop.
            if (!same) {
                wipeAll();
                storageUnavailable();
            }
        }
        wipeAll();
    }
}

// --- Operations that take bindingLock ---

std::shared_ptr<DesktopCloudBindingBatch> DesktopCloudBindingStore::beginBatch(DesktopCloudPreparedBindings prepared)
{
    const std::lock_guard<std::mutex> locked(bindingLock());
    const QString scopeKey = prepared.scopeKey();
    const QString key = QString::fromLatin1(service) + u':' + scopeKey;
    // Tested before recovery: a live batch's journal looks just like an abandoned one, and
    // recoverPending() would delete the items that batch is still adding.
    if (liveReservation(key))
        throw DesktopCloudPublicationError::operationInProgress();
    // A scope has one journal item. Writing the new journal over an unsettled one would lose the
    // names of the staged items it lists.
    recoverPending(scopeKey);

    // A fresh ID gives every credential a new item name, even one whose secret has not changed, so
    // the new items stand beside the active set without touching it.
    const QUuid id = makeUuid();
    Manifest manifest;
    manifest.schema = currentSchema;
    manifest.scope = scopeKey;
    manifest.id = id;
    manifest.digest = prepared.digest();
    // The keys follow the order of the credentials, which verifyStaged() relies on when it pairs
    // them by index.
    const std::size_t count = prepared.credentials().size();
    manifest.keys.reserve(static_cast<qsizetype>(count));
    for (std::size_t i = 0; i < count; ++i)
        manifest.keys.append(prepared.stagedCredentialAccount(i, id));
    manifest.runtimeIndex = DesktopCloudRuntimeIndex::make(prepared, prepared.deviceID(), id);

    const std::optional<Manifest> active = loadActive(scopeKey);
    Journal journal{manifest, active ? active->keys : QStringList(), std::nullopt};
    // The journal's limit holds for the whole pending manifest, as the
    // journal carried it before: what it refuses stays the same.
    (void)encodeLimited(journal, journalLimit);
    // The digest has to be taken before the next step empties the index. The batch's own manifest
    // keeps its index, as the journal holds a copy.
    journal.pendingIndexDigest = runtimeIndexDigest(*journal.pending.runtimeIndex);
    journal.pending.runtimeIndex.reset();
    writeItem(encodeRecord(journal, journalLimit), pendingAccount(scopeKey));

    // Uses new because the constructor is private: make_shared could not reach it, while this
    // friend class can.
    std::shared_ptr<DesktopCloudBindingBatch> batch(
        new DesktopCloudBindingBatch(id, std::move(prepared), std::move(manifest), key));
    // Reserved only after the journal is written, so a failed write leaves the scope free for
    // another attempt.
    reservations()[key] = Reservation{id, batch};
    return batch;
}

void DesktopCloudBindingStore::commit(const DesktopCloudBindingBatch& batch, const DesktopCloudPreparedBindings& prepared)
{
    const std::lock_guard<std::mutex> locked(bindingLock());
    checkBatch(batch);
    // `prepared` supplies the secrets to compare with, so it must describe the same set as the
    // batch whose manifest is about to become active.
    if (prepared.scopeKey() != batch.prepared().scopeKey() || prepared.digest() != batch.prepared().digest())
        throw DesktopCloudPublicationError::bindingChanged();
    verifyStaged(batch.manifest(), prepared);
    const QString scopeKey = batch.prepared().scopeKey();
    // If this write throws, the reservation still stands and abort() can settle the outcome from
    // whichever manifest the keyring then holds.
    writeItem(encodeLimited(batch.manifest(), manifestLimit), activeAccount(scopeKey));
    // Ended before the clean-up, so that a clean-up failure does not block the next beginBatch(),
    // and a later abort() of this batch does nothing.
    endReservation(batch.reservationKey(), batch.id());
    // The new set is already in force here. Letting a clean-up error out would tell the caller
    // that the publication failed.
    try {
        recoverPending(scopeKey);
    } catch (...) {
        // The journal stays until a later recovery completes it.
    }
}

void DesktopCloudBindingStore::abort(const DesktopCloudBindingBatch& batch)
{
    const std::lock_guard<std::mutex> locked(bindingLock());
    // Without this test, aborting an old batch would run recovery on the journal of a newer one
    // that holds the scope.
    if (!reservedFor(batch.reservationKey(), batch.id()))
        return;
    std::exception_ptr failure;
    try {
        // Recovery goes by the active manifest, so if commit() failed after its write had taken
        // hold, this finishes the switch-over instead of undoing it.
        recoverPending(batch.prepared().scopeKey());
    } catch (...) {
        failure = std::current_exception();
    }
    // The error is held back until the reservation has ended; otherwise a failed rollback would
    // keep the scope reserved for as long as the batch object lives.
    endReservation(batch.reservationKey(), batch.id());
    if (failure)
        std::rethrow_exception(failure);
}

void DesktopCloudBindingStore::release(const DesktopCloudBindingBatch& batch)
{
    const std::lock_guard<std::mutex> locked(bindingLock());
    endReservation(batch.reservationKey(), batch.id());
}

void DesktopCloudBindingStore::eraseScope(const QString& scopeKey)
{
    const std::lock_guard<std::mutex> locked(bindingLock());
    if (liveReservation(QString::fromLatin1(service) + u':' + scopeKey))
        throw DesktopCloudPublicationError::operationInProgress();
    // A record is read whatever its size or state: only the names it holds
    // matter, and only those of this scope's staged items are taken.
    const auto record = [this](const QString& account) -> std::optional<QByteArray> {
        KeychainQuery query = baseQuery(account);
        query.returnData = true;
        KeychainCopyResult read = access_->copyMatching(query);
        if (read.status == KeychainStatus::itemNotFound)
            return std::nullopt;
        if (read.status != KeychainStatus::success)
            storageUnavailable();
        return std::move(read.data);
    };
    // Names from three sources, so repeats are expected, and none has been checked. The loop below
    // filters both.
    QStringList named;
    if (const std::optional<QByteArray> bytes = record(pendingAccount(scopeKey))) {
        if (const std::optional<Journal> journal = decodeJournal(*bytes)) {
            named += journal->pending.keys;
            named += journal->retired;
        }
    }
    if (const std::optional<QByteArray> bytes = record(activeAccount(scopeKey))) {
        if (const std::optional<Manifest> manifest = decodeRecord<Manifest>(*bytes))
            named += manifest->keys;
    }
    // When no listing is available, only the items named by the two records are removed.
    if (const std::optional<QStringList> listed = access_->accounts(QString::fromLatin1(service)))
        named += *listed;
    // The prefix ends in ":stage:", so scope "K" does not match "K2:stage:" items, and the
    // ":pending" and ":active" records are left out of the loop.
    const QString stagedPrefix = scopeKey + QStringLiteral(":stage:");
    QSet<QString> removed;
    for (const QString& account : std::as_const(named)) {
        if (!account.startsWith(stagedPrefix) || removed.contains(account))
            continue;
        deleteItem(account);
        removed.insert(account);
    }
    // The records last: until they go, a second call finds the items again.
    deleteItem(pendingAccount(scopeKey));
    deleteItem(activeAccount(scopeKey));
    // decodeActive() compares fresh bytes before using this entry, so it could not bring the
    // erased manifest back; it is merely of no more use.
    decodedActive_.reset();
}

// --- Operations under the caller's bindingLock ---

void DesktopCloudBindingStore::checkBatch(const DesktopCloudBindingBatch& batch)
{
    const QString scopeKey = batch.prepared().scopeKey();
    if (QString::fromLatin1(service) + u':' + scopeKey != batch.reservationKey())
        throw DesktopCloudPublicationError::bindingChanged();
    if (!reservedFor(batch.reservationKey(), batch.id()))
        throw DesktopCloudPublicationError::bindingChanged();
    // The journal is read on every call, so one that was removed or replaced in the meantime is
    // noticed. Only its decoding is skipped when the bytes are unchanged.
    const std::optional<QByteArray> bytes = readItem(pendingAccount(scopeKey), journalLimit);
    if (!bytes)
        storageUnavailable();
    // Bytes equal to those that passed before decode to the same journal.
    if (!batch.checkedJournal_.isEmpty() && *bytes == batch.checkedJournal_)
        return;
    const std::optional<Journal> journal = decodeJournal(*bytes);
    if (!journal || !isValidJournal(*journal, scopeKey) || !journalNames(*journal, batch.manifest()))
        storageUnavailable();
    // Set only after all checks have passed. Empty means that none has passed yet, which is why
    // the shortcut above tests for it.
    batch.checkedJournal_ = *bytes;
}

// Uses add() directly, not writeItem(), whose update would overwrite an item that already has this
// name.
void DesktopCloudBindingStore::addStaged(QByteArrayView secret, const QString& account)
{
    const KeychainQuery query = baseQuery(account);
    QByteArray data = secret.toByteArray();
    const std::int32_t added = access_->add(query, data, secretItemLabel(query.service));
    // Wiped before the status is tested, so the copy is cleared whether the add succeeded or was
    // refused. The caller's own bytes are not touched.
    wipeBytes(data);
    if (added != KeychainStatus::success)
        storageUnavailable();
    // Not read back here: commit() reads every staged item and compares it
    // with its secret before the switch-over, so an item the keyring did not
    // keep as written stops the publication there. The journal names every
    // item, so a rollback removes it either way.
}

std::optional<QUuid> DesktopCloudBindingStore::activePublication(const DesktopCloudPreparedBindings& prepared)
{
    const std::optional<Manifest> active = loadActive(prepared.scopeKey());
    // The digest settles most differences without reading a secret. Once it matches, a missing or
    // altered item makes verifyStaged() throw storageUnavailable; it does not give none.
    if (!active || active->digest != prepared.digest())
        return std::nullopt;
    verifyStaged(*active, prepared);
    return active->id;
}

DesktopCloudRuntimeIndex DesktopCloudBindingStore::runtimeIndex(const QString& scopeKey, const QUuid& publicationID)
{
    std::optional<Manifest> active = loadActive(scopeKey);
    if (!active || active->id != publicationID)
        throw DesktopCloudRuntimeError::publicationChanged();
    // A schema 1 manifest is valid and can be active, but it has no index to hand out.
    if (active->schema != 2 || !active->runtimeIndex)
        throw DesktopCloudRuntimeError::requiresRepublish();
    // Moves out of this call's own copy, so the manifest remembered in decodedActive_ keeps its
    // index.
    return std::move(*active->runtimeIndex);
}

QByteArray DesktopCloudBindingStore::readCredential(const DesktopCloudRuntimeIndex& index,
                                                    const DesktopCloudRuntimeIndex::Entry& entry)
{
    // Requires the caller's index to equal the active one in full, not just in ID, so an entry
    // from an altered or outdated index cannot select an item.
    const auto checkActive = [&](const std::optional<Manifest>& active) {
        if (!active || active->id != index.publicationID)
            throw DesktopCloudRuntimeError::publicationChanged();
        if (!active->runtimeIndex || !(*active->runtimeIndex == index))
            throw DesktopCloudRuntimeError::publicationChanged();
    };
    const bool listed = std::find(index.entries.begin(), index.entries.end(), entry) != index.entries.end();
    if (!listed || entry.credentials.size() != 1) {
        // Both paths out of here throw, but the manifest is loaded first so that a keyring failure
        // is reported as such and not as a changed publication.
        checkActive(loadActive(index.scopeKey));
        throw DesktopCloudRuntimeError::publicationChanged();
    }
    const DesktopCloudRuntimeIndex::Credential& credential = entry.credentials.front();

    // The manifest in force and the item in one keyring request. The
    // checks keep their order; the secret is wiped unless every one of the
    // manifest's passes.
    KeychainQuery manifestQuery = activeQuery(index.scopeKey);
    KeychainQuery secretQuery = baseQuery(credential.itemKey);
    secretQuery.returnData = true;
    // The item's name holds a digest of its secret.
    secretQuery.recognizes = [&credential, &index](QByteArrayView bytes) {
        return credential.stagedAccount(index.scopeKey, index.publicationID, bytes) == credential.itemKey;
    };
    std::vector<KeychainCopyResult> read = access_->copyEachMatching({manifestQuery, secretQuery});
    const auto wipeRead = [&read] {
        for (KeychainCopyResult& each : read)
            if (each.data)
                wipeBytes(*each.data);
    };
    // Position 0 is the manifest and position 1 the secret; another count would make the indexing
    // below meaningless.
    if (read.size() != 2) {
        wipeRead();
        storageUnavailable();
    }
    std::optional<QByteArray> secret;
    try {
        // The manifest is judged before the secret: after a new publication the old item may be
        // gone too, and the caller should then hear publicationChanged, not a storage error.
        checkActive(decodeActive(checkedItem(std::move(read[0]), manifestLimit), index.scopeKey));
        secret = checkedItem(std::move(read[1]), stagedRuntimeLimit);
    } catch (...) {
        // When the manifest fails its check, the secret is still in read[1] and is wiped here.
        wipeRead();
        throw;
    }
    if (!secret || secret->isEmpty())
        throw DesktopCloudRuntimeError::storageUnavailable();
    // The name is worked out again from the bytes actually returned. A changed secret gives other
    // digits, hence another name, and is wiped instead of handed out.
    if (credential.stagedAccount(index.scopeKey, index.publicationID, *secret) != credential.itemKey) {
        wipeBytes(*secret);
        throw DesktopCloudRuntimeError::storageUnavailable();
    }
    return std::move(*secret);
}

} // namespace tw
