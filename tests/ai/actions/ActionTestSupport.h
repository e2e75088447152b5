#pragma once

#include "ai/actions/AIActionRecord.h"

#include <QUuid>

#include <stdexcept>

namespace tw::test {

inline QUuid actionUuid(int n)
{
    return QUuid::fromString(QStringLiteral("aaaaaaaa-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

inline AIAssetID actionAsset(AIAssetKind kind, const QString& stableID)
{
    auto id = AIAssetID::make(kind, stableID);
    if (!id)
        throw std::logic_error("invalid test asset identity");
    return *id;
}

inline AIDeviceReadResult statusRead(const AIAssetID& target, const QString& text)
{
    AIDeviceReadResult result;
    result.assetID = target;
    result.source = AIReadSource::ssh;
    result.sampledAt = Date::fromReferenceSeconds(787654321.25);
    result.collection = AIReadCollection::observed;
    result.payload = AIJSONValue::string(text);
    return result;
}

// A command proposal on a Linux host; `n` sets its id.
inline AIActionProposal commandProposal(int n, const QString& command = QStringLiteral("df -h"))
{
    const AIAssetID host = actionAsset(AIAssetKind::linuxHost, QStringLiteral("linux:host-1"));
    return AIActionProposal{
        .id = actionUuid(n),
        .sessionID = actionUuid(1000),
        .turnID = actionUuid(2000),
        .scopeRevision = QStringLiteral("rev-1"),
        .modelFingerprint = QStringLiteral("model-fp"),
        .target = host,
        .ownerServerID = actionUuid(3000),
        .targetName = QStringLiteral("web-1"),
        .ownerName = QStringLiteral("web-1"),
        .connectionFingerprint = QStringLiteral("conn-fp"),
        .action = AIAction::executeSSHCommand,
        .reason = QStringLiteral("check disk"),
        .precheck = statusRead(host, QStringLiteral("up 3 days")),
        .createdAt = Date::fromReferenceSeconds(787654321.5),
        .expiresAt = Date::fromReferenceSeconds(787654621.5),
        .command = command,
        .commandImpact = QStringLiteral("reads disk usage"),
        .returnsToToolCall = std::nullopt,
    };
}

// A restart proposal of `targetName` with the given stable identifier.
inline AIActionProposal restartProposal(int n, AIAction action, AIAssetKind kind, const QString& stableID,
                                        const QString& targetName)
{
    AIActionProposal proposal = commandProposal(n);
    proposal.action = action;
    proposal.target = actionAsset(kind, stableID);
    proposal.targetName = targetName;
    proposal.precheck = statusRead(proposal.target, QStringLiteral("active"));
    proposal.command.reset();
    proposal.commandImpact.reset();
    return proposal;
}

inline AIActionRecord actionRecord(int n, AIActionState state)
{
    return AIActionRecord{.proposal = commandProposal(n), .state = state, .receipt = std::nullopt};
}

} // namespace tw::test
