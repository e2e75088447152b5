/*
 * Binds a session, a vault scope and the services of that scope together, and runs at most one
 * pass at a time over them. The state sits in a Context shared by the engine and its pass: sync()
 * resets the counters there, joins the stop requests and awaits Pass::run(), which updates them as
 * it goes. Stopping reaches a pass through the Context's stop source and the lease. Two helpers
 * find a root key by epoch and check an upload before it is sent.
 */
#include "cloud/replication/CloudSyncEngine.h"

#include "cloud/replication/CloudSyncPass.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/vault/CloudVaultClient.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultKeyManager.h"
#include "cloud/vault/VaultPayload.h"

namespace tw {

// context_ is created only after the last check, so a constructor that throws leaves no
// half-filled engine behind.
CloudSyncEngine::CloudSyncEngine(TarnwickAccountSession session, VaultScope scope,
                                 std::shared_ptr<VaultKeyManager> keys, std::shared_ptr<CloudVaultClient> client,
                                 std::shared_ptr<CloudReplicaActor> store, std::shared_ptr<CloudReplicaLease> lease,
                                 Clock clock)
{
    const auto mismatch = [] { return CloudReplicaError(CloudReplicaError::Case::scopeMismatch); };
    // Only the session's account ID is lower-cased here, so a scope holding upper-case letters is
    // refused; stop(matchingAccountID) relies on this.
    if (!(scope.issuer == session.issuer) || scope.subject != session.subject
        || scope.accountID != session.accountID.toLower())
        throw mismatch();
    // Must come before the scope() calls below, which dereference these pointers.
    if (!keys || !client || !store || !lease || !clock)
        throw mismatch();
    if (!(client->scope() == scope) || !(store->scope() == scope) || !(lease->scope() == scope))
        throw mismatch();
    // An equal scope is not enough: stop() releases this lease, and the replica has to notice.
    if (store->lease() != lease)
        throw mismatch();
    context_ = std::make_shared<Context>();
    context_->session = std::move(session);
    context_->scope = std::move(scope);
    context_->keys = std::move(keys);
    context_->client = std::move(client);
    context_->store = std::move(store);
    context_->lease = std::move(lease);
    context_->clock = std::move(clock);
}

CloudSyncEngine::~CloudSyncEngine()
{
    // A pass still running holds the context: its waits end and it reports
    // "stopped". The lease stays with the replica's owner.
    context_->stopSource.request_stop();
}

const TarnwickAccountSession& CloudSyncEngine::session() const
{
    return context_->session;
}

const VaultScope& CloudSyncEngine::scope() const
{
    return context_->scope;
}

const std::shared_ptr<CloudReplicaLease>& CloudSyncEngine::lease() const
{
    return context_->lease;
}

bool CloudSyncEngine::isRunning() const
{
    return context_->running;
}

void CloudSyncEngine::stop()
{
    // Released first, so a wait ended by the stop request already finds the lease gone.
    context_->lease->release();
    context_->stopSource.request_stop();
}

void CloudSyncEngine::stop(const QString& matchingAccountID)
{
    if (matchingAccountID.toLower() == context_->scope.accountID)
        stop();
}

QCoro::Task<CloudSyncReport> CloudSyncEngine::sync(TarnwickAccountSession session, std::stop_token stop)
{
    // Nothing of `this` is touched after the first wait: the pass works on
    // the shared context, which outlives the engine.
    const std::shared_ptr<Context> context = context_;
    if (!(session == context->session)) {
        CloudSyncReport report;
        report.phase = CloudSyncPhase::paused;
        report.errorCode = QStringLiteral("session_changed");
        co_return report;
    }
    // There is no wait between this test and setting the flag, so two calls on the UI thread
    // cannot both pass.
    if (context->running)
        co_return context->report(CloudSyncPhase::inProgress);

    context->running = true;
    // A pass that ends before body() reads the replica's status reports cursor 0.
    context->cursor = 0;
    context->uploaded = 0;
    context->downloaded = 0;
    context->copies.clear();
    context->more = false;

    // The pass watches one token fed by two sources. A callback registered on an already stopped
    // token fires at once, so a pass begun after stop() starts out stopped.
    std::stop_source passStop;
    const std::stop_callback fromCaller(stop, [&passStop] { passStop.request_stop(); });
    const std::stop_callback fromEngine(context->stopSource.get_token(), [&passStop] { passStop.request_stop(); });
    Pass pass(context, std::move(session), passStop.get_token());
    CloudSyncReport report = co_await pass.run();
    context->running = false;
    co_return report;
}

void CloudSyncEngine::verifyPreparedUpload(const CloudPreparedMutation& mutation, const VaultRootKeys& roots,
                                           const VaultScope& scope)
{
    if (mutation.method() != QLatin1String("PUT"))
        return;
    const VaultRootKey& root = rootOfEpoch(roots, mutation.keyEpoch());
    const VaultMutation body = mutation.upload();
    // The plaintext is not kept; a failed check shows only as an exception.
    const QByteArray plaintext = VaultCrypto::open(body.envelope(), root, scope);
    (void)VaultPayload::validating(plaintext, body.envelope().kind());
}

// The result refers into `roots`, which must outlive its use. With epochs 3 and 4 present, asking
// for 5 throws.
const VaultRootKey& rootOfEpoch(const VaultRootKeys& roots, std::uint64_t epoch)
{
    for (const VaultRootKey& root : roots)
        if (root.keyEpoch() == epoch)
            return root;
    throw CloudReplicaError(CloudReplicaError::Case::missingRoot);
}

CloudSyncReport CloudSyncEngine::Context::report(CloudSyncPhase phase, std::optional<QString> code,
                                                 std::optional<std::chrono::system_clock::time_point> retryAfter) const
{
    CloudSyncReport result;
    result.phase = phase;
    result.cursor = cursor;
    result.uploaded = uploaded;
    result.downloaded = downloaded;
    result.conflictIDs = copies;
    result.errorCode = std::move(code);
    result.retryAfter = retryAfter;
    return result;
}

} // namespace tw
