/*
 * Runs the reads, local edits and syncs of one account replica while this session and the vault
 * session that owns it are active. A request packs its work into a coroutine body and hands it to
 * guarded(); frame() surrounds a body with activity checks and one stop token joined from several.
 * Bodies fetch root keys from manager_ where they need them, then send a step to store_, which
 * runs it on the replica's own thread. Operations that may change the replica first call
 * invalidateDerivedState(), which ends runtime attempts and the business snapshot. setEngine()
 * must come before the first sync(), and after deactivate() the activity checks refuse further
 * work.
 */
#include "cloud/data/DesktopCloudDataSession.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaLease.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/DesktopCloudBusinessReader.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/replication/CloudSyncEngine.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/Async.h"

#include <QCoreApplication>
#include <QThread>

#include <array>
#include <exception>
#include <vector>

namespace tw {

namespace {

// Used inside assertions alone, which compile to nothing in release builds, hence the attribute.
// Without an application object there is no UI thread to compare with, so the answer is true.
[[maybe_unused]] bool onUIThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

// A stop source that follows several tokens: stopped as soon as any of them
// is. Lives as long as the wait it serves.
class LinkedStop {
public:
    // A token that is already stopped runs its callback inside the std::stop_callback constructor,
    // so the linked token can be stopped before this constructor returns.
    explicit LinkedStop(std::initializer_list<std::stop_token> tokens)
    {
        for (const std::stop_token& token : tokens) {
            if (!token.stop_possible())
                continue;
            // A copied stop_source shares the stop state of the original, so the callback stops
            // source_ without holding a pointer to this object.
            std::stop_source source = source_;
            // std::stop_callback can be neither copied nor moved, so the vector holds each one
            // through a unique_ptr.
            callbacks_.push_back(std::make_unique<Callback>(token, [source]() mutable { source.request_stop(); }));
        }
    }
    LinkedStop(const LinkedStop&) = delete;
    LinkedStop& operator=(const LinkedStop&) = delete;

    std::stop_token token() const { return source_.get_token(); }

private:
    using Callback = std::stop_callback<std::function<void()>>;
    std::stop_source source_;
    // Destroying a callback unregisters it, and waits if it is running on another thread at that
    // moment. Once this object is gone, no token calls into it any more.
    std::vector<std::unique_ptr<Callback>> callbacks_;
};

// The report codes after which this session cannot go on.
bool endsSession(const std::optional<QString>& code)
{
    static const std::array<QStringView, 4> codes{u"forbidden", u"reauthentication_required", u"session_changed",
                                                  u"stopped"};
    // A report without an error code, or with a code outside the list, leaves the session usable.
    if (!code)
        return false;
    for (const QStringView ending : codes) {
        if (*code == ending)
            return true;
    }
    return false;
}

// One page of the replica's entries after `after`, each with its payload.
// Credentials are listed, never opened: their secrets leave the replica only
// through a runtime binding.
std::vector<DesktopCloudDataSessionServing::ListedObject> listedPage(SQLiteCloudReplicaStore& replica,
                                                                     const std::optional<QString>& after, int limit,
                                                                     const VaultRootKeys& roots)
{
    std::vector<DesktopCloudDataSessionServing::ListedObject> page;
    // opened and slots run in parallel: opened[i] is the object to open, slots[i] its index in
    // page. For a page of conversation, credential, deleted profile, preferences, opened holds two
    // objects and slots is {0, 3}, so the second payload lands in page[3] and the two entries
    // between keep none.
    std::vector<std::pair<VaultObjectKind, QString>> opened;
    std::vector<std::size_t> slots;
    for (CloudReplicaEntry& entry : replica.entries(after, limit)) {
        if (!entry.isDeleted && entry.kind != VaultObjectKind::credential) {
            // The id is copied and the slot noted before the entry is moved into page below;
            // page.size() is then exactly the index the entry is about to get.
            opened.emplace_back(entry.kind, entry.id);
            slots.push_back(page.size());
        }
        page.push_back(DesktopCloudDataSessionServing::ListedObject{std::move(entry), std::nullopt});
    }
    // Opened on several threads at once and taken in order: the first
    // entry that fails raises its error, as a read of one after the other.
    std::vector<SQLiteCloudReplicaStore::OpenedPayload> payloads = replica.currentPayloads(opened, roots);
    for (std::size_t index = 0; index < payloads.size(); ++index)
        page[slots[index]].payload = payloads[index].take();
    return page;
}

} // namespace

DesktopCloudDataSession::DesktopCloudDataSession(Parts parts)
    : owner_(std::move(parts.owner)), session_(std::move(parts.session)), manager_(std::move(parts.manager)),
      store_(std::move(parts.store)), lease_(std::move(parts.lease)), authorize_(std::move(parts.authorize)),
      bindingStore_(std::move(parts.bindingStore)), runtimeRegistry_(std::move(parts.runtimeRegistry)),
      hostKeyPins_(std::move(parts.hostKeyPins))
{
    // The engine is not among the required parts, since setEngine() supplies it later.
    Q_ASSERT(store_ && lease_ && manager_ && runtimeRegistry_);
}

DesktopCloudDataSession::~DesktopCloudDataSession()
{
    // No attempt of a session that is gone may still read a secret.
    runtimeRegistry_->invalidateAll();
}

// Accepts one engine per session. Until it is set, sync() fails with sessionChanged and
// deactivate() has no pass to stop.
void DesktopCloudDataSession::setEngine(std::shared_ptr<CloudSyncEngine> engine)
{
    Q_ASSERT(!engine_);
    engine_ = std::move(engine);
}

const VaultScope& DesktopCloudDataSession::scope() const
{
    return lease_->scope();
}

// False for an expired pointer as well, so a session that is gone never matches.
bool DesktopCloudDataSession::isSelf(const std::weak_ptr<DesktopCloudDataSession>& other) const
{
    const std::shared_ptr<DesktopCloudDataSession> held = other.lock();
    return held && held.get() == this;
}

// --- lifecycle ------------------------------------------------------------

void DesktopCloudDataSession::dropRuntimeAttempts()
{
    runtimeRegistry_->invalidateAll();
}

// Made on first use, not in the constructor: weak_from_this() yields an empty pointer until a
// shared_ptr owns the session, and the check would then fail every time.
DesktopCloudBusinessReader& DesktopCloudDataSession::businessReader()
{
    if (!businessReader_) {
        // Weak because the session owns the reader and the reader keeps the check; a strong
        // pointer here would be a cycle that keeps both alive.
        const std::weak_ptr<DesktopCloudDataSession> self = weak_from_this();
        auto check = [self] {
            const std::shared_ptr<DesktopCloudDataSession> held = self.lock();
            if (!held)
                throw CloudError::sessionChanged();
            // No caller's stop token is passed: the reader outlives single requests, so its check
            // may depend on the state of the session but not on one request.
            held->checkActive();
        };
        businessReader_ = std::make_unique<DesktopCloudBusinessReader>(store_, lease_->scope(), std::move(check));
    }
    return *businessReader_;
}

// Creates the reader if there is none yet. Invalidating raises its generation, so a snapshot or
// page still being read fails at its next check.
void DesktopCloudDataSession::resetBusinessReader()
{
    businessReader().invalidate();
}

// Called at the start of an operation, before its body is queued. An edit or sync that is then
// cancelled or fails has therefore still ended the current business snapshot, and the caller must
// open a new one.
void DesktopCloudDataSession::invalidateDerivedState()
{
    runtimeRegistry_->invalidateAll();
    resetBusinessReader();
}

void DesktopCloudDataSession::deactivate()
{
    Q_ASSERT_X(onUIThread(), "DesktopCloudDataSession", "the data session runs on the UI thread");
    // Stands before the early return, so a repeated call still drops attempts and snapshots, while
    // the teardown below runs once.
    invalidateDerivedState();
    if (!active_)
        return;
    // Cleared before the stop request, which runs its callbacks within this call. Whatever wakes
    // up through them already sees an inactive session and reports sessionChanged.
    active_ = false;
    stopSource_.request_stop();
    lease_->release();
    // Ends the waits of a pass that is still running; its replica calls fail
    // on the released lease already.
    if (engine_)
        engine_->stop();
    // Set before the close starts, because a QCoro task runs at once up to its first suspension
    // and may finish the completion before control comes back here.
    stopTask_ = Completion<void>::make();
    // Store and completion are parameters, not captures: parameters are copied into the coroutine
    // frame, whereas captures would live in the lambda object, which is destroyed when
    // deactivate() returns. They also keep the store alive if the session goes away during the
    // close.
    const auto close = [](std::shared_ptr<CloudReplicaActor> store,
                          std::shared_ptr<Completion<void>> done) -> QCoro::Task<void> {
        try {
            QCoro::Task<void> closing = store->close();
            co_await closing;
        } catch (...) {
            // A close that fails leaves nothing to undo.
        }
        // Reached after a failed close too; otherwise everyone waiting in closed() would hang.
        done->finish();
    };
    QCoro::Task<void> closing = close(store_, stopTask_);
    Q_UNUSED(closing); // detached: it ends on its own
}

// Waits for the store close that deactivate() started, and starts none itself: on a session that
// was never deactivated it returns at once. The local pointer keeps the completion alive even if
// the session is destroyed during the wait.
QCoro::Task<void> DesktopCloudDataSession::closed()
{
    const std::shared_ptr<Completion<void>> done = stopTask_;
    if (!done)
        co_return;
    Completion<void>::Awaiter waiting{done};
    co_await waiting;
}

// --- the shared steps -------------------------------------------------------

void DesktopCloudDataSession::checkActive(const std::stop_token& stop) const
{
    // The order decides which error a caller sees. deactivate() also stops the tokens of running
    // requests, so with the stop test first, an ended session would look like a cancellation by
    // the user. As it stands, CancellationError means that the session itself was still active.
    if (!active_)
        throw CloudError::sessionChanged();
    const std::shared_ptr<DesktopVaultSession> owner = owner_.lock();
    if (!owner || !owner->isActive())
        throw CloudError::sessionChanged();
    if (stop.stop_requested())
        throw CancellationError();
}

// Collects one key for each epoch the manager lists, with an activity check before each, so a
// deactivation or a stop ends the loop with an error and never with a partial set. The result is
// shared and const because a step on the replica's thread reads it while the body waits.
std::shared_ptr<const VaultRootKeys> DesktopCloudDataSession::rootKeys(const std::stop_token& stop) const
{
    auto roots = std::make_shared<VaultRootKeys>();
    for (const std::uint64_t epoch : manager_->rootKeyEpochs()) {
        checkActive(stop);
        roots->push_back(manager_->rootKey(epoch));
    }
    return roots;
}

// Runs a body as a data operation of the vault session. Activity is checked before and after: if
// the session ends while the body runs, its outcome is withheld and the caller gets an error. An
// error from here therefore does not prove that the body changed nothing.
QCoro::Task<void> DesktopCloudDataSession::frame(Body<void> body, std::stop_token stop)
{
    Q_ASSERT_X(onUIThread(), "DesktopCloudDataSession", "the data session runs on the UI thread");
    checkActive(stop);
    // checkActive() held the owner just for its own duration. This pointer keeps the vault session
    // alive across the await below.
    const std::shared_ptr<DesktopVaultSession> owner = owner_.lock();
    if (!owner)
        throw CloudError::sessionChanged();
    // Held for the request: the vault session may replace this session
    // while the request waits.
    const std::shared_ptr<DesktopCloudDataSession> self = shared_from_this();
    const std::stop_token deactivation = stopSource_.get_token();
    DesktopVaultSession::Work<void> work = [body = std::move(body), stop,
                                            deactivation](std::stop_token frameStop) -> QCoro::Task<void> {
        // Joins the stop of the frame, of the caller and of deactivate(). It lives in the
        // coroutine frame, so its callbacks stay registered exactly as long as the body runs.
        const LinkedStop linked{frameStop, stop, deactivation};
        co_await body(linked.token());
    };
    // Held weakly, so a check that the owner keeps past the request does not prolong the life of
    // this session.
    const std::weak_ptr<DesktopCloudDataSession> weak = self;
    auto check = [weak, stop] {
        const std::shared_ptr<DesktopCloudDataSession> held = weak.lock();
        if (!held)
            throw CloudError::sessionChanged();
        held->checkActive(stop);
    };
    co_await owner->performDataOperation<void>(std::move(work), authorize_, std::move(check), stop);
    checkActive(stop);
}

// --- replica reads ----------------------------------------------------------

QCoro::Task<CloudReplicaStatus> DesktopCloudDataSession::replicaStatus(std::stop_token stop)
{
    // The store is copied into the body, which then needs nothing of the session. Bodies that also
    // use manager_ or the reader capture `this` and depend on the session being held for the
    // request.
    const std::shared_ptr<CloudReplicaActor> store = store_;
    Body<CloudReplicaStatus> body = [store](std::stop_token) -> QCoro::Task<CloudReplicaStatus> {
        auto step = [](SQLiteCloudReplicaStore& replica) { return replica.status(); };
        co_return co_await store->run(std::move(step));
    };
    co_return co_await guarded<CloudReplicaStatus>(std::move(body), std::move(stop));
}

// Without `after` the page starts at the first entry; to go on, pass the key of the last entry
// received, as listPages() builds it with cloudObjectKey(). Nothing is opened here, so no root
// keys are fetched.
QCoro::Task<std::vector<CloudReplicaEntry>> DesktopCloudDataSession::replicaEntries(std::optional<QString> after,
                                                                                    int limit, std::stop_token stop)
{
    const std::shared_ptr<CloudReplicaActor> store = store_;
    Body<std::vector<CloudReplicaEntry>> body =
        [store, after, limit](std::stop_token) -> QCoro::Task<std::vector<CloudReplicaEntry>> {
        auto step = [after, limit](SQLiteCloudReplicaStore& replica) { return replica.entries(after, limit); };
        co_return co_await store->run(std::move(step));
    };
    co_return co_await guarded<std::vector<CloudReplicaEntry>>(std::move(body), std::move(stop));
}

QCoro::Task<std::optional<VaultPayload>> DesktopCloudDataSession::payload(VaultObjectKind kind, QString id,
                                                                          std::stop_token stop)
{
    const std::shared_ptr<CloudReplicaActor> store = store_;
    Body<std::optional<VaultPayload>> body = [this, store, kind,
                                              id](std::stop_token token) -> QCoro::Task<std::optional<VaultPayload>> {
        // Secrets leave the replica only through a runtime binding.
        if (kind == VaultObjectKind::credential)
            throw DesktopCloudRuntimeError::unsupportedBinding();
        // Fetched before the step is sent off: the step runs on the replica's thread and must not
        // touch manager_ or the session, so it gets the finished key set.
        const std::shared_ptr<const VaultRootKeys> roots = rootKeys(token);
        auto step = [kind, id, roots](SQLiteCloudReplicaStore& replica) {
            return replica.currentPayload(kind, id, *roots);
        };
        co_return co_await store->run(std::move(step));
    };
    co_return co_await guarded<std::optional<VaultPayload>>(std::move(body), std::move(stop));
}

// Entries and payloads come from a single step, so each payload belongs to the entry it is listed
// with. One object that cannot be opened fails the whole page.
QCoro::Task<std::vector<DesktopCloudDataSessionServing::ListedObject>>
DesktopCloudDataSession::replicaObjects(std::optional<QString> after, int limit, std::stop_token stop)
{
    const std::shared_ptr<CloudReplicaActor> store = store_;
    Body<std::vector<ListedObject>> body = [this, store, after,
                                            limit](std::stop_token token) -> QCoro::Task<std::vector<ListedObject>> {
        const std::shared_ptr<const VaultRootKeys> roots = rootKeys(token);
        auto step = [after, limit, roots](SQLiteCloudReplicaStore& replica) {
            return listedPage(replica, after, limit, *roots);
        };
        co_return co_await store->run(std::move(step));
    };
    co_return co_await guarded<std::vector<ListedObject>>(std::move(body), std::move(stop));
}

// Reads the replica to its end, one step per page, and checks for a stop after each. Other steps
// can run between two pages, so callers must not take the result for one consistent state; the
// business reader is the one that compares listings.
QCoro::Task<std::vector<DesktopCloudDataSessionServing::ListedObject>>
DesktopCloudDataSession::listPages(std::shared_ptr<const VaultRootKeys> roots, int pageSize, std::stop_token stop)
{
    const std::shared_ptr<CloudReplicaActor> store = store_;
    std::vector<ListedObject> listing;
    std::optional<QString> cursor;
    for (;;) {
        // The cursor is captured by value: the step runs on another thread, and each round needs
        // the cursor as it was when the step was made.
        auto step = [cursor, pageSize, roots](SQLiteCloudReplicaStore& replica) {
            return listedPage(replica, cursor, pageSize, *roots);
        };
        std::vector<ListedObject> page = co_await store->run(std::move(step));
        checkActive(stop);
        // A short page is the last one. With a page size of 256, 600 entries arrive as 256, 256
        // and 88. With 512 entries both pages are full, so a third, empty page ends the loop.
        const bool last = page.empty() || static_cast<int>(page.size()) < pageSize;
        // Must come before the entries are moved into the listing, which would leave the last id
        // empty or unspecified. A page that is not the last has at least one entry, so back() is
        // valid.
        if (!last)
            cursor = cloudObjectKey(page.back().entry.kind, page.back().entry.id);
        listing.reserve(listing.size() + page.size());
        for (ListedObject& listed : page)
            listing.push_back(std::move(listed));
        if (last)
            co_return listing;
    }
}

QCoro::Task<std::vector<DesktopCloudDataSessionServing::ListedObject>>
DesktopCloudDataSession::replicaListing(int pageSize, std::stop_token stop)
{
    Body<std::vector<ListedObject>> body = [this, pageSize](std::stop_token token) -> QCoro::Task<std::vector<ListedObject>> {
        co_return co_await listPages(rootKeys(token), pageSize, token);
    };
    co_return co_await guarded<std::vector<ListedObject>>(std::move(body), std::move(stop));
}

QCoro::Task<DesktopCloudDataSessionServing::SyncListing>
DesktopCloudDataSession::syncListing(int pageSize, std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop)
{
    const std::shared_ptr<CloudReplicaActor> store = store_;
    Body<SyncListing> body = [this, store, pageSize,
                              protocols = std::move(supportedProtocols)](std::stop_token token) -> QCoro::Task<SyncListing> {
        // One key set serves both the listing and the binding snapshot, so both open objects with
        // the same epochs.
        const std::shared_ptr<const VaultRootKeys> roots = rootKeys(token);
        SyncListing listing;
        listing.objects = co_await listPages(roots, pageSize, token);
        // The versions a pass replaced are kept for the user, not listed
        // with the account's records.
        auto kept = [](SQLiteCloudReplicaStore& replica) {
            return replica.underLease([&] { return replica.replacedCopyKeys(); });
        };
        // Keys are pairs of kind text and id, so a record of another kind that happens to share
        // the id of a replaced copy stays in the listing.
        const std::set<std::pair<QString, QString>> replaced = co_await store->run(std::move(kept));
        checkActive(token);
        if (!replaced.empty())
            std::erase_if(listing.objects, [&](const ListedObject& listed) {
                return replaced.contains(
                    {QString::fromStdString(std::string(rawValue(listed.entry.kind))), listed.entry.id});
            });
        // The binding plan as bindingPlan() makes it.
        auto step = [roots](SQLiteCloudReplicaStore& replica) { return replica.bindingSnapshot(*roots); };
        CloudBindingSnapshot snapshot = co_await store->run(std::move(step));
        checkActive(token);
        // Planned on a worker: a plan over many connections would hold the
        // UI thread up.
        auto plan = [snapshot = std::move(snapshot), protocols] { return snapshot.makePlan(protocols); };
        listing.plan = co_await runOnWorker(std::move(plan));
        // The worker knows nothing of the session, so a deactivation during planning is first
        // noticed here.
        checkActive(token);
        co_return listing;
    };
    co_return co_await guarded<SyncListing>(std::move(body), std::move(stop));
}

QCoro::Task<std::vector<CloudConflictCopy>>
DesktopCloudDataSession::unresolvedConflicts(std::optional<QString> after, int limit, std::stop_token stop)
{
    const std::shared_ptr<CloudReplicaActor> store = store_;
    Body<std::vector<CloudConflictCopy>> body =
        [store, after, limit](std::stop_token) -> QCoro::Task<std::vector<CloudConflictCopy>> {
        auto step = [after, limit](SQLiteCloudReplicaStore& replica) {
            return replica.unresolvedConflicts(after, limit);
        };
        co_return co_await store->run(std::move(step));
    };
    co_return co_await guarded<std::vector<CloudConflictCopy>>(std::move(body), std::move(stop));
}

QCoro::Task<CloudConflictCopy> DesktopCloudDataSession::keepReplacedVersion(VaultPayload record,
                                                                          std::optional<VaultPayload> credential,
                                                                          std::stop_token stop)
{
    invalidateDerivedState();
    const std::shared_ptr<CloudReplicaActor> store = store_;
    // One shared holder goes through body and step, so the payloads are not copied on the way. The
    // step passes them on by reference and leaves them in place.
    const auto held = std::make_shared<std::pair<VaultPayload, std::optional<VaultPayload>>>(std::move(record),
                                                                                             std::move(credential));
    Body<CloudConflictCopy> body = [this, store, held](std::stop_token token) -> QCoro::Task<CloudConflictCopy> {
        // New content is sealed under the current key, so the other epochs are not fetched. The
        // check after it keeps the key from going to the store once the session has ended.
        auto root = std::make_shared<const VaultRootKey>(manager_->currentRootKey());
        checkActive(token);
        auto step = [held, root](SQLiteCloudReplicaStore& replica) {
            return replica.keepReplacedVersion(held->first, held->second, *root);
        };
        co_return co_await store->run(std::move(step));
    };
    co_return co_await guarded<CloudConflictCopy>(std::move(body), std::move(stop));
}

QCoro::Task<std::vector<CloudReplacedVersion>> DesktopCloudDataSession::replacedVersions(std::stop_token stop)
{
    const std::shared_ptr<CloudReplicaActor> store = store_;
    Body<std::vector<CloudReplacedVersion>> body =
        [this, store](std::stop_token token) -> QCoro::Task<std::vector<CloudReplacedVersion>> {
        const std::shared_ptr<const VaultRootKeys> roots = rootKeys(token);
        auto step = [roots](SQLiteCloudReplicaStore& replica) {
            // The list of copies and the opening of each happen in one step, so no other step can
            // settle a copy in between. If one copy fails to open, the call fails and returns no
            // partial list.
            std::vector<CloudReplacedVersion> versions;
            for (const CloudConflictCopy& copy : replica.replacedVersions())
                versions.push_back(replica.replacedVersion(copy.copyID, *roots));
            return versions;
        };
        co_return co_await store->run(std::move(step));
    };
    co_return co_await guarded<std::vector<CloudReplacedVersion>>(std::move(body), std::move(stop));
}

QCoro::Task<void> DesktopCloudDataSession::settleReplacedVersion(QString copyID, bool restore, std::stop_token stop)
{
    invalidateDerivedState();
    const std::shared_ptr<CloudReplicaActor> store = store_;
    Body<void> body = [this, store, copyID, restore](std::stop_token token) -> QCoro::Task<void> {
        // Both the keys of all listed epochs and the current key are fetched before the step,
        // which then settles the copy in one go on the replica's thread.
        const std::shared_ptr<const VaultRootKeys> roots = rootKeys(token);
        auto root = std::make_shared<const VaultRootKey>(manager_->currentRootKey());
        checkActive(token);
        auto step = [copyID, restore, roots, root](SQLiteCloudReplicaStore& replica) {
            replica.settleReplacedVersion(copyID, restore, *roots, *root);
        };
        co_await store->run(std::move(step));
    };
    co_await guarded<void>(std::move(body), std::move(stop));
}

// --- business reads ---------------------------------------------------------

QCoro::Task<DesktopCloudBusinessSnapshot> DesktopCloudDataSession::openBusinessSnapshot(std::int64_t maximumTotalBytes,
                                                                                        std::stop_token stop)
{
    // Ends the earlier snapshot before the new one is tried. makeSnapshot() alone would keep the
    // old one on failure, but through this method a failed open leaves none.
    resetBusinessReader();
    Body<DesktopCloudBusinessSnapshot> body = [this,
                                               maximumTotalBytes](std::stop_token) -> QCoro::Task<DesktopCloudBusinessSnapshot> {
        co_return co_await businessReader().makeSnapshot(maximumTotalBytes);
    };
    DesktopCloudBusinessSnapshot snapshot =
        co_await guarded<DesktopCloudBusinessSnapshot>(std::move(body), std::move(stop));
    // An edit or a sync may have invalidated the reader between the end of makeSnapshot() and this
    // point. Such a snapshot fails here with snapshotChanged instead of reaching the caller.
    businessReader().validate(snapshot.id);
    co_return snapshot;
}

// Reads a page and moves the position past it in one call. If a page of 64 records starts at 0,
// the commit moves the position to 64 and the next call starts there. When the read fails, the
// commit is not reached and the same page can be asked for again. Of two overlapping calls that
// read from the same position, the second to commit fails with snapshotChanged.
QCoro::Task<DesktopCloudBusinessPage> DesktopCloudDataSession::businessPage(QUuid snapshotID, int maximumRecords,
                                                                            std::int64_t maximumBytes,
                                                                            std::stop_token stop)
{
    Body<DesktopCloudBusinessPage> body = [this, snapshotID, maximumRecords,
                                           maximumBytes](std::stop_token token) -> QCoro::Task<DesktopCloudBusinessPage> {
        const std::shared_ptr<const VaultRootKeys> roots = rootKeys(token);
        co_return co_await businessReader().page(snapshotID, maximumRecords, maximumBytes, roots);
    };
    DesktopCloudBusinessPage page = co_await guarded<DesktopCloudBusinessPage>(std::move(body), std::move(stop));
    // After the frame: a page that does not continue the read is not handed
    // out, and the position stays.
    businessReader().commit(page);
    co_return page;
}

// --- local edits ------------------------------------------------------------

QCoro::Task<void> DesktopCloudDataSession::saveLocalPayload(VaultPayload payload, std::stop_token stop)
{
    invalidateDerivedState();
    const std::shared_ptr<CloudReplicaActor> store = store_;
    const auto held = std::make_shared<VaultPayload>(std::move(payload));
    Body<void> body = [this, store, held](std::stop_token token) -> QCoro::Task<void> {
        auto root = std::make_shared<const VaultRootKey>(manager_->currentRootKey());
        checkActive(token);
        // The lambda needs no `mutable`: its shared_ptr is const here, but the payload it points
        // to is not, so it can be moved from. The edit takes a duplicate of the key because the
        // shared one is const.
        auto step = [held, root](SQLiteCloudReplicaStore& replica) {
            // The step runs once: the payload moves into the edit.
            replica.apply(CloudLocalEdit::put(std::move(*held), root->duplicate()));
        };
        co_await store->run(std::move(step));
    };
    co_await guarded<void>(std::move(body), std::move(stop));
}

QCoro::Task<void> DesktopCloudDataSession::saveLocalPayloads(std::vector<VaultPayload> payloads, std::stop_token stop)
{
    invalidateDerivedState();
    const std::shared_ptr<CloudReplicaActor> store = store_;
    const auto held = std::make_shared<std::vector<VaultPayload>>(std::move(payloads));
    Body<void> body = [this, store, held](std::stop_token token) -> QCoro::Task<void> {
        auto root = std::make_shared<const VaultRootKey>(manager_->currentRootKey());
        checkActive(token);
        auto step = [held, root](SQLiteCloudReplicaStore& replica) {
            // The step runs once: the payloads move into their edits, all
            // kept or (when one fails) none.
            replica.inTransaction([&] {
                // Each edit consumes a key, hence one duplicate per payload. An empty list runs a
                // transaction without edits and succeeds.
                for (VaultPayload& payload : *held)
                    replica.saveLocalEdit(CloudLocalEdit::put(std::move(payload), root->duplicate()));
            });
        };
        co_await store->run(std::move(step));
    };
    co_await guarded<void>(std::move(body), std::move(stop));
}

// The deletion is stored as a local edit, with the current key like a put. The entry can therefore
// still turn up in listings, marked as deleted and without a payload.
QCoro::Task<void> DesktopCloudDataSession::deleteLocalObject(VaultObjectKind kind, QString id, std::stop_token stop)
{
    invalidateDerivedState();
    const std::shared_ptr<CloudReplicaActor> store = store_;
    Body<void> body = [this, store, kind, id](std::stop_token token) -> QCoro::Task<void> {
        auto root = std::make_shared<const VaultRootKey>(manager_->currentRootKey());
        checkActive(token);
        auto step = [kind, id, root](SQLiteCloudReplicaStore& replica) {
            replica.apply(CloudLocalEdit::remove(kind, id, root->duplicate()));
        };
        co_await store->run(std::move(step));
    };
    co_await guarded<void>(std::move(body), std::move(stop));
}

// The expected revision and copy version go to the store together with the selection, all in one
// step. The method returns nothing, so no credential content reaches the caller.
QCoro::Task<void> DesktopCloudDataSession::resolveCredentialConflict(QString copyID, std::uint64_t expectedRevision,
                                                                     std::int64_t expectedCopyVersion,
                                                                     CloudCredentialConflictSelection selection,
                                                                     std::stop_token stop)
{
    invalidateDerivedState();
    const std::shared_ptr<CloudReplicaActor> store = store_;
    Body<void> body = [this, store, copyID, expectedRevision, expectedCopyVersion,
                       selection](std::stop_token token) -> QCoro::Task<void> {
        const std::shared_ptr<const VaultRootKeys> roots = rootKeys(token);
        auto root = std::make_shared<const VaultRootKey>(manager_->currentRootKey());
        checkActive(token);
        auto step = [copyID, expectedRevision, expectedCopyVersion, selection, roots,
                     root](SQLiteCloudReplicaStore& replica) {
            replica.resolveCredentialConflict(copyID, expectedRevision, expectedCopyVersion, selection, *roots, *root);
        };
        co_await store->run(std::move(step));
    };
    co_await guarded<void>(std::move(body), std::move(stop));
}

// --- sync -------------------------------------------------------------------

QCoro::Task<CloudSyncReport> DesktopCloudDataSession::sync(std::stop_token stop)
{
    invalidateDerivedState();
    const std::shared_ptr<CloudSyncEngine> engine = engine_;
    const TarnwickAccountSession session = session_;
    Body<CloudSyncReport> body = [engine, session](std::stop_token token) -> QCoro::Task<CloudSyncReport> {
        // Thrown inside the body, so a missing engine reaches the caller the same way as any other
        // failure of the pass.
        if (!engine)
            throw CloudError::sessionChanged();
        co_return co_await engine->sync(session, std::move(token));
    };
    CloudSyncReport report = co_await guarded<CloudSyncReport>(std::move(body), std::move(stop));
    // Deactivation waits until guarded() has returned. Inside the frame, its closing activity
    // check would throw sessionChanged and the report with the reason would be lost. Here a report
    // with "forbidden" ends the session and is still handed to the caller.
    if (endsSession(report.errorCode))
        deactivate();
    co_return report;
}

// Always fails with unsupportedBinding once the body runs; syncListing() makes a plan, for the
// protocols passed to it.
QCoro::Task<CloudBindingPlan> DesktopCloudDataSession::bindingPlan(std::stop_token stop)
{
    Body<CloudBindingPlan> body = [](std::stop_token) -> QCoro::Task<CloudBindingPlan> {
        // A plan is always for the protocols a caller can drive.
        throw DesktopCloudRuntimeError::unsupportedBinding();
        // Never reached, but the co_return makes the lambda a coroutine. Without it the lambda
        // would be an ordinary function, and the error would be thrown by the call itself instead
        // of arriving through the task.
        co_return CloudBindingPlan{};
    };
    co_return co_await guarded<CloudBindingPlan>(std::move(body), std::move(stop));
}

} // namespace tw
