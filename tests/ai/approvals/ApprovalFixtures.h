#pragma once

// Action records for the approval tests: one proposal per call, its times
// counted in seconds from a fixed moment, and a time source whose wall
// clock and waits the test moves by hand.

#include "ai/actions/AIActionRecord.h"
#include "ai/approvals/AIApprovalClock.h"
#include "foundation/Date.h"

#include <QList>
#include <QUuid>

#include <functional>
#include <memory>
#include <vector>

namespace tw::test {

inline const Date t0 = Date::fromReferenceSeconds(800'000'000);

inline Date at(double seconds)
{
    return t0.addingSeconds(seconds);
}

inline QUuid uuidNumber(int n)
{
    return QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

inline const QUuid sessionA = QUuid(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000001"));
inline const QUuid sessionB = QUuid(QStringLiteral("bbbbbbbb-0000-4000-8000-000000000002"));

struct RecordSpec {
    int id = 1;
    AIActionState state = AIActionState::proposed;
    double createdAt = 0;
    double expiresAt = 300;
    AIAction action = AIAction::restartSystemdService;
    QUuid session = sessionA;
};

inline AIActionRecord record(RecordSpec spec)
{
    const QString owner = QStringLiteral("11111111-2222-4333-8444-555555555555");
    const bool ssh = spec.action == AIAction::executeSSHCommand;
    const QString stableID = QStringLiteral("linux:") + owner + (ssh ? QString() : QStringLiteral(":nginx.service"));
    AIActionProposal proposal{
        .id = uuidNumber(spec.id),
        .sessionID = spec.session,
        .turnID = {},
        .scopeRevision = QStringLiteral("rev"),
        .modelFingerprint = QStringLiteral("model"),
        .target = *AIAssetID::make(ssh ? AIAssetKind::linuxHost : AIAssetKind::systemdUnit, stableID),
        .ownerServerID = QUuid(owner),
        .targetName = ssh ? QStringLiteral("web-1") : QStringLiteral("nginx.service"),
        .ownerName = QStringLiteral("web-1"),
        .connectionFingerprint = QStringLiteral("fp-1"),
        .action = spec.action,
        .reason = QStringLiteral("nginx answers 502"),
        .precheck = {},
        .createdAt = at(spec.createdAt),
        .expiresAt = at(spec.expiresAt),
        .command = ssh ? std::optional(QStringLiteral("systemctl reload nginx")) : std::nullopt,
        .commandImpact = std::nullopt,
        .returnsToToolCall = std::nullopt,
    };
    return AIActionRecord{.proposal = proposal, .state = spec.state, .receipt = std::nullopt};
}

// The wall clock is `wall`; waits run when the test says so.
class ManualTimeSource : public AIApprovalTimeSource {
public:
    struct Pending {
        double seconds;
        std::function<void()> done;
        std::shared_ptr<bool> alive;
    };

    Date wall = t0;
    std::vector<Pending> waits;

    Date now() const override { return wall; }

    std::unique_ptr<AIApprovalWait> wait(double seconds, std::function<void()> done) override
    {
        auto alive = std::make_shared<bool>(true);
        waits.push_back({seconds, std::move(done), alive});
        return std::make_unique<Handle>(alive);
    }

    // The waits still pending (not cancelled, not run).
    std::vector<Pending*> pending()
    {
        std::vector<Pending*> open;
        for (Pending& wait : waits)
            if (*wait.alive)
                open.push_back(&wait);
        return open;
    }

    // Runs the newest pending wait, as its sleep ending would.
    bool finishWait()
    {
        auto open = pending();
        if (open.empty())
            return false;
        Pending* wait = open.back();
        *wait->alive = false;
        auto done = wait->done;
        done();
        return true;
    }

    void setWallClock(const Date& date)
    {
        wall = date;
        Q_EMIT wallClockChanged();
    }

private:
    class Handle : public AIApprovalWait {
    public:
        explicit Handle(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
        ~Handle() override { *alive_ = false; }

    private:
        std::shared_ptr<bool> alive_;
    };
};

} // namespace tw::test
