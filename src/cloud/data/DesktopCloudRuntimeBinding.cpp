/*
 * Describes a binding for display and passes its two operations on to the data session that issued
 * it. Beginning an attempt and reading the input both lock the weak owner first, fail with
 * sessionChanged when it is gone, and otherwise hand the session the binding itself. An attempt
 * has to be begun first, because readInput takes it as an argument.
 */
#include "cloud/data/DesktopCloudRuntimeBinding.h"

#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudRuntimeRegistry.h"
#include "cloud/data/DesktopCloudDataSession.h"

#include <ostream>
#include <stdexcept>

namespace tw {

DesktopCloudRuntimeBindingSummary DesktopCloudRuntimeBindingSummary::of(DesktopCloudRuntimeBindingKind kind,
                                                                        const DesktopCloudRuntimeIndex::Entry& entry)
{
    DesktopCloudRuntimeBindingSummary summary;
    summary.kind = kind;
    // The model is looked at first, so an entry holding both is labelled by its model; the kind
    // passed in is stored but does not steer this choice.
    if (entry.model) {
        summary.displayName = QString::fromStdString(entry.model->name);
        summary.endpointLabel = QString::fromStdString(entry.model->endpoint);
    } else if (entry.connection) {
        summary.displayName = QString::fromStdString(entry.connection->displayName);
        // Host "db1" with port 22 gives "db1:22".
        summary.endpointLabel =
            QString::fromStdString(entry.connection->host) + QLatin1Char(':') + QString::number(entry.connection->port);
    }
    return summary;
}

DesktopCloudRuntimeBinding::DesktopCloudRuntimeBinding(DesktopCloudRuntimeBindingSummary summary,
                                                       std::weak_ptr<DesktopCloudDataSession> owner, QUuid generation,
                                                       std::shared_ptr<const DesktopCloudRuntimeIndex> index,
                                                       DesktopCloudRuntimeIndex::Entry entry, QUuid token,
                                                       std::set<VaultModelProtocol> supportedModels)
    : summary_(std::move(summary)), owner_(std::move(owner)), generation_(generation), index_(std::move(index)),
      entry_(std::move(entry)), token_(token), supportedModels_(std::move(supportedModels))
{
    // Tests the member, because the parameter has already been moved from. publicationID() and
    // scopeKey() dereference index_ without a test of their own and rely on this one.
    if (!index_)
        throw std::invalid_argument("a runtime binding needs the index it was resolved from");
}

std::shared_ptr<const DesktopCloudRuntimeAttempt> DesktopCloudRuntimeBinding::beginAttempt(const QUuid& channelID) const
{
    // The local strong reference keeps the session alive until its call returns, even if the last
    // other owner lets go meanwhile.
    const std::shared_ptr<DesktopCloudDataSession> owner = owner_.lock();
    if (!owner)
        throw DesktopCloudRuntimeError::sessionChanged();
    return owner->beginRuntimeAttempt(*this, channelID);
}

QCoro::Task<std::shared_ptr<DesktopCloudRuntimeInput>>
DesktopCloudRuntimeBinding::readInput(std::shared_ptr<const DesktopCloudRuntimeAttempt> attempt,
                                      std::shared_ptr<DesktopCloudRuntimePeerProof> proof, std::stop_token stop) const
{
    // Both stay alive until the read ends, whatever happens to the caller's
    // references meanwhile.
    const std::shared_ptr<const DesktopCloudRuntimeBinding> self = shared_from_this();
    const std::shared_ptr<DesktopCloudDataSession> owner = owner_.lock();
    // Thrown inside the coroutine, so the caller meets it on awaiting the task, whereas
    // beginAttempt throws straight from the call.
    if (!owner)
        throw DesktopCloudRuntimeError::sessionChanged();
    co_return co_await owner->readRuntimeInput(self, std::move(attempt), std::move(proof), std::move(stop));
}

std::ostream& operator<<(std::ostream& out, const DesktopCloudRuntimeBinding&)
{
    return out << "binding(<redacted>)";
}

QDebug operator<<(QDebug debug, const DesktopCloudRuntimeBinding&)
{
    // Restores the caller's quoting and spacing on return; otherwise noquote and nospace would
    // stay in force for whatever is streamed next.
    QDebugStateSaver saver(debug);
    debug.noquote().nospace() << "binding(<redacted>)";
    return debug;
}

} // namespace tw
