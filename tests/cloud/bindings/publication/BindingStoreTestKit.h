/*
 * Runs a complete publication for the store tests, or just a part of its staging so that a test
 * can stop midway. publish makes the plan twice, because commit takes bindings prepared afresh,
 * and returns the batch's ID. An error reaches the caller after the abort.
 */
#pragma once

// Driving the binding store the way a publication does: begin, stage each
// credential in a locked step of its own, commit with bindings prepared
// again, abort always.

#include "cloud/bindings/DesktopCloudBindingStore.h"

#include <functional>
#include <memory>
#include <mutex>

namespace tw::test::bindings {

using PlanMaker = std::function<CloudBindingPlan()>;

inline void stageFrom(DesktopCloudBindingStore& store, const DesktopCloudBindingBatch& batch, std::size_t begin,
                      std::size_t end)
{
    const auto& credentials = batch.prepared().credentials();
    for (std::size_t i = begin; i < end && i < credentials.size(); ++i) {
        // checkBatch and addStaged run in one hold of the lock, so the reservation cannot end
        // between them.
        const std::lock_guard<std::mutex> locked(DesktopCloudBindingStore::bindingLock());
        store.checkBatch(batch);
        credentials[i].payload.withSecret([&](QByteArrayView secret) {
            // credentials[i] belongs to keys[i]: both lists are in the same order.
            store.addStaged(secret, batch.manifest().keys[static_cast<qsizetype>(i)]);
        });
    }
}

inline void stageAll(DesktopCloudBindingStore& store, const DesktopCloudBindingBatch& batch)
{
    stageFrom(store, batch, 0, batch.prepared().credentials().size());
}

inline QUuid publish(DesktopCloudBindingStore& store, const PlanMaker& makePlan, const QString& device)
{
    const std::shared_ptr<DesktopCloudBindingBatch> batch =
        store.beginBatch(DesktopCloudPreparedBindings::make(makePlan(), device));
    try {
        stageAll(store, *batch);
        store.commit(*batch, DesktopCloudPreparedBindings::make(makePlan(), device));
    } catch (...) {
        store.abort(*batch);
        throw;
    }
    store.abort(*batch);
    return batch->id();
}

} // namespace tw::test::bindings
