#pragma once

// Action records for the approval tests: one proposal per call, its times
// counted in seconds from a fixed moment, and time sources whose wall clock
// and sleeps the test moves by hand.

#include "ai/actions/AIActionRecord.h"
#include "ai/actions/AIApprovalClock.h"
#include "ai/approvals/AIApprovalTimeSources.h"
#include "foundation/Date.h"

#include <QList>
#include <QPointer>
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

// The time of the approval clocks a test makes: one wall clock shared by
// every source it hands out, and their boot-time sleeps ended by hand.
class ManualTime {
public:
    class Source : public AIApprovalTimeSource {
    public:
        explicit Source(ManualTime& time) : time_(time) {}
        Date now() const override { return time_.wall; }
        void sleep(double seconds) override
        {
            sleeping = true;
            asked = seconds;
        }
        void cancelSleep() override { sleeping = false; }
        bool sleeping = false;
        double asked = 0;

    private:
        ManualTime& time_;
    };

    Date wall = t0;

    AIApprovalTimeSources sources()
    {
        return [this] {
            auto source = std::make_unique<Source>(*this);
            sources_.emplace_back(source.get());
            return source;
        };
    }

    // The sources with a pending sleep.
    std::vector<Source*> sleeping() const
    {
        std::vector<Source*> out;
        for (const QPointer<Source>& source : sources_)
            if (source && source->sleeping)
                out.push_back(source.data());
        return out;
    }

    // Every pending sleep ends (at the wall clock as set); false when none
    // was pending.
    bool finishSleeps()
    {
        const std::vector<Source*> pending = sleeping();
        std::vector<QPointer<Source>> guarded(pending.begin(), pending.end());
        for (QPointer<Source>& source : guarded) {
            if (!source || !source->sleeping)
                continue;
            source->sleeping = false;
            Q_EMIT source->slept();
        }
        return !pending.empty();
    }

    void setWallClock(const Date& date)
    {
        wall = date;
        std::vector<QPointer<Source>> all = sources_;
        for (QPointer<Source>& source : all)
            if (source)
                Q_EMIT source->wallClockChanged();
    }

private:
    std::vector<QPointer<Source>> sources_;
};

} // namespace tw::test
