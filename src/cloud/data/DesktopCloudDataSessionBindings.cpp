// The data session's credential bindings: the plan of what may be bound,
// its eligibility, the publication of the plan's credentials into this
// computer's keyring and the lookup of the publication in force.
//
// Keyring work runs on workers. The binding lock is taken inside the
// worker's job around exactly one store operation and never held across a
// co_await; beginBatch, commit and abort take it themselves.

#include "cloud/CloudError.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/DesktopCloudDataSession.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "foundation/Async.h"

#include <QCoroTimer>

#include <chrono>
#include <exception>
#include <mutex>

namespace tw {

namespace {

// The binding snapshot of the replica read with `roots`.
QCoro::Task<CloudBindingSnapshot> readBindingSnapshot(std::shared_ptr<CloudReplicaActor> store,
                                                      std::shared_ptr<const VaultRootKeys> roots)
{
    auto step = [roots](SQLiteCloudReplicaStore& replica) { return replica.bindingSnapshot(*roots); };
    co_return co_await store->run(std::move(step));
}

} // namespace

QCoro::Task<CloudBindingPlan> DesktopCloudDataSession::bindingPlan(std::set<VaultModelProtocol> supportedProtocols,
                                                                   std::stop_token stop)
{
    const std::weak_ptr<DesktopCloudDataSession> weak = weak_from_this();
    Body<CloudBindingPlan> body = [weak, protocols = std::move(supportedProtocols)](
                                      std::stop_token token) -> QCoro::Task<CloudBindingPlan> {
        auto self = weak.lock();
        if (!self)
            throw CloudError::sessionChanged();
        const std::shared_ptr<const VaultRootKeys> roots = self->rootKeys(token);
        CloudBindingSnapshot snapshot = co_await readBindingSnapshot(self->store(), roots);
        self->checkActive(token);
        co_return snapshot.makePlan(protocols);
    };
    co_return co_await guarded<CloudBindingPlan>(std::move(body), std::move(stop));
}

QCoro::Task<DesktopCloudBindingEligibility>
DesktopCloudDataSession::bindingEligibility(std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop)
{
    const std::weak_ptr<DesktopCloudDataSession> weak = weak_from_this();
    Body<DesktopCloudBindingEligibility> body = [weak, protocols = std::move(supportedProtocols)](
                                                    std::stop_token token)
        -> QCoro::Task<DesktopCloudBindingEligibility> {
        auto self = weak.lock();
        if (!self)
            throw CloudError::sessionChanged();
        const std::shared_ptr<const VaultRootKeys> roots = self->rootKeys(token);
        CloudBindingSnapshot snapshot = co_await readBindingSnapshot(self->store(), roots);
        co_return DesktopCloudBindingEligibility(snapshot.makePlan(protocols));
    };
    co_return co_await guarded<DesktopCloudBindingEligibility>(std::move(body), std::move(stop));
}

QCoro::Task<DesktopCloudPreparedBindings>
DesktopCloudDataSession::prepareBindings(std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop)
{
    // Nothing of this session is touched after the wait: the caller holds
    // it, and the device ID is taken before.
    const QString deviceID = session_.deviceID;
    const std::shared_ptr<const VaultRootKeys> roots = rootKeys(stop);
    CloudBindingSnapshot snapshot = co_await readBindingSnapshot(store_, roots);
    co_return DesktopCloudPreparedBindings::make(snapshot.makePlan(supportedProtocols), deviceID);
}

namespace {

// The steps of one publication after its batch began: every credential
// staged, the readiness hook again, a second preparation and the commit
// against it. The caller aborts the batch whatever this ends with.
QCoro::Task<DesktopCloudPublishedBindings> stageAndCommit(std::weak_ptr<DesktopCloudDataSession> weak,
                                                          std::shared_ptr<DesktopCloudBindingStore> bindings,
                                                          std::shared_ptr<DesktopCloudBindingBatch> batch,
                                                          std::set<VaultModelProtocol> protocols,
                                                          std::stop_token stop)
{
    const auto live = [&weak]() {
        auto self = weak.lock();
        if (!self)
            throw CloudError::sessionChanged();
        return self;
    };
    const std::size_t count = batch->prepared().credentials().size();
    for (std::size_t index = 0; index < count; ++index) {
        live()->checkActive(stop);
        auto stage = [bindings, batch, index] {
            std::lock_guard guard(DesktopCloudBindingStore::bindingLock());
            bindings->checkBatch(*batch);
            const auto& credentials = batch->prepared().credentials();
            if (index >= credentials.size() || index >= static_cast<std::size_t>(batch->manifest().keys.size()))
                throw DesktopCloudPublicationError::bindingChanged();
            const QString& account = batch->manifest().keys.at(static_cast<qsizetype>(index));
            credentials[index].payload.withSecret(
                [&](QByteArrayView secret) { bindings->addStaged(secret, account); });
        };
        co_await runOnWorker(std::move(stage));
        // Other UI work may run between two credentials.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
    {
        const DesktopCloudDataSession::Hook authorize = live()->authorize();
        if (authorize)
            co_await authorize();
    }
    live()->checkActive(stop);
    auto second = std::make_shared<DesktopCloudPreparedBindings>(co_await live()->prepareBindings(protocols, stop));
    live()->checkActive(stop);
    auto commit = [bindings, batch, second] { bindings->commit(*batch, *second); };
    co_await runOnWorker(std::move(commit));
    co_return DesktopCloudPublishedBindings(batch->id(), *second);
}

} // namespace

QCoro::Task<DesktopCloudPublishedBindings>
DesktopCloudDataSession::publishBindings(std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop)
{
    // Bindings made under the publication in force go stale now, even when
    // the frame then refuses.
    runtimeRegistry_->invalidateAll();
    const std::weak_ptr<DesktopCloudDataSession> weak = weak_from_this();
    Body<DesktopCloudPublishedBindings> body = [weak, protocols = std::move(supportedProtocols)](
                                                   std::stop_token token)
        -> QCoro::Task<DesktopCloudPublishedBindings> {
        auto self = weak.lock();
        if (!self)
            throw CloudError::sessionChanged();
        DesktopCloudPreparedBindings first = co_await self->prepareBindings(protocols, token);
        self = weak.lock();
        if (!self)
            throw CloudError::sessionChanged();
        self->checkActive(token);
        const std::shared_ptr<DesktopCloudBindingStore> bindings = self->bindingStore();
        if (!bindings)
            throw DesktopCloudPublicationError(DesktopCloudPublicationError::Case::unavailable);
        self.reset();

        auto begin = [bindings, prepared = std::move(first)]() mutable {
            return bindings->beginBatch(std::move(prepared));
        };
        const std::shared_ptr<DesktopCloudBindingBatch> batch = co_await runOnWorker(std::move(begin));

        // From here on every exit ends with the batch's abort: after a
        // commit it does nothing, after a failure it rolls the staged items
        // back and keeps the publication in force. Its own error is not the
        // caller's.
        Settled<DesktopCloudPublishedBindings> outcome =
            co_await settled(stageAndCommit(weak, bindings, batch, protocols, token));
        auto abort = [bindings, batch] {
            try {
                bindings->abort(*batch);
            } catch (...) {
                // The reservation ended all the same; the next batch of the
                // scope completes the rollback.
            }
        };
        co_await runOnWorker(std::move(abort));
        if (outcome.failure)
            std::rethrow_exception(outcome.failure);
        co_return std::move(*outcome.value);
    };
    co_return co_await guarded<DesktopCloudPublishedBindings>(std::move(body), std::move(stop));
}

QCoro::Task<std::optional<DesktopCloudPublishedBindings>>
DesktopCloudDataSession::publishedBindings(std::set<VaultModelProtocol> supportedProtocols, std::stop_token stop)
{
    const std::weak_ptr<DesktopCloudDataSession> weak = weak_from_this();
    Body<std::optional<DesktopCloudPublishedBindings>> body = [weak, protocols = std::move(supportedProtocols)](
                                                                  std::stop_token token)
        -> QCoro::Task<std::optional<DesktopCloudPublishedBindings>> {
        auto self = weak.lock();
        if (!self)
            throw CloudError::sessionChanged();
        auto prepared = std::make_shared<DesktopCloudPreparedBindings>(co_await self->prepareBindings(protocols, token));
        self = weak.lock();
        if (!self)
            throw CloudError::sessionChanged();
        self->checkActive(token);
        if (!self->bindingStore())
            throw DesktopCloudPublicationError(DesktopCloudPublicationError::Case::unavailable);
        auto lookup = [bindings = self->bindingStore(), prepared] {
            std::lock_guard guard(DesktopCloudBindingStore::bindingLock());
            return bindings->activePublication(*prepared);
        };
        self.reset();
        const std::optional<QUuid> id = co_await runOnWorker(std::move(lookup));
        if (!id)
            co_return std::nullopt;
        co_return DesktopCloudPublishedBindings(*id, *prepared);
    };
    co_return co_await guarded<std::optional<DesktopCloudPublishedBindings>>(std::move(body), std::move(stop));
}

} // namespace tw
