#pragma once

// Guards this computer's local workspace (servers, model profiles,
// conversations, terminals, pending assistant actions) while the personal
// account changes. It holds the storage scope the workspace belongs to (the
// guest scope; no operation sets another) and the workspace's storage
// access. Before an account operation that must not race with local work,
// suspendForAuthentication() stops that work through the three lifecycle
// hooks the composition root installs; resumeFromSuspension() reopens the
// guest workspace afterwards.
//
// One per process, on the UI thread; every value signals only on change.

#include "cloud/DesktopAccountLifecycleError.h"
#include "foundation/Completion.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUuid>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

// The storage a workspace belongs to: the guest scope (no hash) or one
// account's.
struct DesktopAccountStorageScope {
    std::optional<QString> accountHash;
    bool isGuest() const { return !accountHash.has_value(); }
    friend bool operator==(const DesktopAccountStorageScope&, const DesktopAccountStorageScope&) = default;
};

enum class DesktopAccountStorageAccess { ready, switching, suspended, blocked };

// The hooks the composition root builds over the stores whose work they stop.
struct DesktopAccountLifecycleHooks {
    // Withdraws every authority local work holds now; throws when that
    // cleanup could not be completed.
    std::function<void()> invalidateAuthority;
    // The steps of the suspension that are awaited; may throw.
    std::function<QCoro::Task<void>()> finishSuspension;
    // Reopens what invalidateAuthority closed for the guest workspace.
    std::function<void()> resumeGuest;
};

class DesktopAccountWorkspaceCoordinator : public QObject {
    Q_OBJECT
public:
    explicit DesktopAccountWorkspaceCoordinator(DesktopAccountLifecycleHooks hooks,
                                                DesktopAccountStorageScope scope = {}, QObject* parent = nullptr);
    ~DesktopAccountWorkspaceCoordinator() override;

    const DesktopAccountStorageScope& scope() const { return scope_; }
    DesktopAccountStorageAccess access() const { return access_; }
    const QUuid& generation() const { return generation_; }
    // One sentence for the current access, in the application language.
    QString accessNotice() const;
    static QString accessNotice(DesktopAccountStorageAccess access);

    // Succeeds once the workspace is suspended. Throws
    // DesktopAccountLifecycleError(localCleanupFailed) when the suspension
    // ended blocked, and CancellationError for a waiter whose token was
    // stopped while another caller's suspension succeeded.
    QCoro::Task<void> suspendForAuthentication(std::stop_token stop = {});
    // Reopens a suspended guest workspace; whether it did.
    bool resumeFromSuspension();

Q_SIGNALS:
    void accessChanged();
    void scopeChanged();
    void generationChanged();

private:
    void setAccess(DesktopAccountStorageAccess access);
    void renewGeneration();
    // Takes the whole waiting list and lets every waiter go, in arrival order.
    void releaseWaiters();

    // Callers waiting for the running suspension, in arrival order; each
    // resumed exactly once (from the event loop, see Completion).
    std::vector<std::shared_ptr<Completion<void>>> suspensionWaiters_;
    // Cancel actions run at the start of the next suspension.
    QHash<QUuid, std::function<void()>> cancellations_;
    DesktopAccountLifecycleHooks hooks_;
    DesktopAccountStorageScope scope_;
    DesktopAccountStorageAccess access_ = DesktopAccountStorageAccess::ready;
    QUuid generation_ = QUuid::createUuid();
};

} // namespace tw
