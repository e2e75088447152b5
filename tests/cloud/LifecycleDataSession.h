/*
 * Gives the data requests of DesktopCloudDataSessionServing bodies that throw one shared error, so
 * a derived double has to write only the lifecycle part. The bodies hold no co_await or co_return
 * and are therefore ordinary functions, not coroutines. The error leaves the call itself, before
 * any task exists to be awaited.
 */
#pragma once

// A base for test doubles of the account's data session that only play its
// lifecycle (isActive, deactivate, dropRuntimeAttempts, closed): every data
// request fails with DesktopCloudRuntimeError unavailable, so a test that
// reaches one by mistake sees it. Main thread only.

#include "cloud/DesktopCloudDataSessionServing.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/data/DesktopCloudBusinessReader.h"
#include "cloud/data/DesktopCloudRuntimeBinding.h"

namespace tw {

// Defines no lifecycle function; a derived double supplies those the base leaves pure. It may also
// override a single request here to give that one a real answer.
class LifecycleDataSession : public DesktopCloudDataSessionServing {
public:
    // Throws while being called, so a try block must enclose the call and not merely a later
    // co_await of its result.
    QCoro::Task<CloudReplicaStatus> replicaStatus(std::stop_token) override { throw unavailable(); }
    QCoro::Task<std::vector<CloudReplicaEntry>> replicaEntries(std::optional<QString>, int, std::stop_token) override
    {
        throw unavailable();
    }
    QCoro::Task<std::optional<VaultPayload>> payload(VaultObjectKind, QString, std::stop_token) override
    {
        throw unavailable();
    }
    QCoro::Task<DesktopCloudBusinessSnapshot> openBusinessSnapshot(std::int64_t, std::stop_token) override
    {
        throw unavailable();
    }
    QCoro::Task<DesktopCloudBusinessPage> businessPage(QUuid, int, std::int64_t, std::stop_token) override
    {
        throw unavailable();
    }
    // Writes fail as loudly as reads. A body that just finished would let a test believe the
    // payload had been saved.
    QCoro::Task<void> saveLocalPayload(VaultPayload, std::stop_token) override { throw unavailable(); }
    QCoro::Task<void> deleteLocalObject(VaultObjectKind, QString, std::stop_token) override { throw unavailable(); }
    QCoro::Task<CloudSyncReport> sync(std::stop_token) override { throw unavailable(); }
    QCoro::Task<CloudBindingPlan> bindingPlan(std::stop_token) override { throw unavailable(); }
    QCoro::Task<DesktopCloudBindingEligibility> bindingEligibility(std::set<VaultModelProtocol>,
                                                                   std::stop_token) override
    {
        throw unavailable();
    }
    QCoro::Task<DesktopCloudPublishedBindings> publishBindings(std::set<VaultModelProtocol>, std::stop_token) override
    {
        throw unavailable();
    }
    // An empty optional would be a plausible answer here; throwing keeps a mistaken call distinct
    // from it.
    QCoro::Task<std::optional<DesktopCloudPublishedBindings>> publishedBindings(std::set<VaultModelProtocol>,
                                                                                std::stop_token) override
    {
        throw unavailable();
    }
    QCoro::Task<std::shared_ptr<DesktopCloudRuntimeBinding>>
    runtimeBinding(QUuid, DesktopCloudRuntimeBindingKind, QString, std::set<VaultModelProtocol>,
                   std::stop_token) override
    {
        throw unavailable();
    }
    QCoro::Task<std::vector<CloudConflictCopy>> unresolvedConflicts(std::optional<QString>, int,
                                                                    std::stop_token) override
    {
        throw unavailable();
    }
    QCoro::Task<void> resolveCredentialConflict(QString, std::uint64_t, std::int64_t, CloudCredentialConflictSelection,
                                                std::stop_token) override
    {
        throw unavailable();
    }
    // Second overload of bindingPlan. Both are declared here because a class that declares one
    // hides the other from callers using its own type.
    QCoro::Task<CloudBindingPlan> bindingPlan(std::set<VaultModelProtocol>, std::stop_token) override
    {
        throw unavailable();
    }

private:
    // The one place that picks the error case, so the requests cannot drift apart. It is static
    // because the error depends on nothing in the double.
    static DesktopCloudRuntimeError unavailable() { return DesktopCloudRuntimeError(DesktopCloudRuntimeError::Case::unavailable); }
};

} // namespace tw
