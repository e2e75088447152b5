#pragma once

// Small builders of investigation records and operations tasks for the
// history tests.

#include "ai/history/AIOpsInvestigationRecord.h"
#include "ai/scope/AIOpsTask.h"
#include "foundation/Uuid.h"

#include <QFile>
#include <QString>

namespace tw::test {

inline AIAssetID hostID(int n)
{
    return *AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("linux:host-%1").arg(n));
}

inline AIOpsEvidenceAsset observedAsset(const AIAssetID& id, std::optional<Date> sampledAt = Date::fromReferenceSeconds(1000))
{
    return AIOpsEvidenceAsset{id, QStringLiteral("host"), AIObservationSource::make(AIObservationSourceKind::linux, id.stableID()),
                              sampledAt, AIObservationStatus::ok, AICollectionResult::observed};
}

// A valid record scoped to `assetCount` hosts, with one prompt.
inline AIOpsInvestigationRecord makeRecord(const QUuid& id, int assetCount = 2)
{
    AIOpsInvestigationRecord record;
    record.id = id;
    record.serverID = makeUuid();
    record.serverName = QStringLiteral("web-01");
    record.createdAt = Date::fromReferenceSeconds(500);
    record.updatedAt = Date::fromReferenceSeconds(600);
    for (int i = 0; i < assetCount; ++i)
        record.assets.push_back(observedAsset(hostID(i)));
    record.prompts.push_back(
        AIOpsHistoryPrompt{makeUuid(), makeUuid(), QStringLiteral("为什么 nginx 不工作？"), Date::fromReferenceSeconds(550)});
    return record;
}

inline AIOpsToolEvidence makeEvidence(const AIOpsInvestigationRecord& record, std::vector<AIOpsEvidenceAsset> assets = {})
{
    return AIOpsToolEvidence{makeUuid(), record.id, makeUuid(), AIReadToolName::getAssetStatus, Date::fromReferenceSeconds(700),
                             AIOpsToolEvidence::Outcome::returned, AICollectionResult::observed, std::move(assets), false};
}

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A task of `session` with a fixed scope; `n` makes its id and goal.
inline AIOpsTask makeTask(const QUuid& session, int n, const QUuid& turn = QUuid(0x11111111, 0x2222, 0x4333, 0x84, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55))
{
    const QUuid id(uint(n + 1), 0x7a5c, 0x4b1d, 0x9e, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07);
    return AIOpsTask::make(id, session, turn, QStringLiteral("任务 %1").arg(n), AIOpsTaskKind::investigation,
                           {AIOpsTaskScope{hostID(1), QStringLiteral("fp-1")}},
                           AIOpsTaskAcceptancePolicy::technicalStateOnly, Date::fromReferenceSeconds(1000 + n));
}

} // namespace tw::test
