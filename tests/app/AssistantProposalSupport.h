#pragma once

// What the assistant's tests through the program share to put a command in
// front of the user: the one saved Linux server (web-01 on a documentation
// address, never contacted), a command proposal on a catalog entry as the
// tool gateway builds it, and its registration under a read grant of the
// conversation, as the gateway registers it.

#include "ai/actions/AIActionRepository.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIReadGrant.h"
#include "app/TarnwickApp.h"
#include "foundation/Uuid.h"

#include <QString>
#include <QUuid>

#include <set>

namespace tw::test {

// The server directory holding web-01 alone.
inline constexpr const char* webServerDirectory = R"([
  {"id":"0B9B7C8E-3D53-4C1A-9E43-2F1B5E7D9A01","name":"web-01","kind":"linux","host":"192.0.2.10",
   "port":22,"username":"root","allowInsecureTLS":false}
])";

// What the model proposes, with the texts most tests do not care about.
struct ProposedCommand {
    QString command = QStringLiteral("systemctl reload nginx");
    QString impact = QStringLiteral("nginx reloads its configuration");
    QString reason = QStringLiteral("nginx answers 502");
    // The time the user has to decide.
    double seconds = 300;
};

// The proposal of `what` on `host` in the grant's conversation and the
// given turn, made `now`.
inline AIActionProposal commandProposal(const AIReadGrant& grant, const AIDeviceCatalogEntry& host,
                                        const QUuid& turn, const ProposedCommand& what, Date now = Date::now())
{
    return AIActionProposal{
        .id = makeUuid(),
        .sessionID = grant.sessionID,
        .turnID = turn,
        .scopeRevision = grant.revision,
        .modelFingerprint = grant.modelFingerprint,
        .target = host.assetID(),
        .ownerServerID = host.ownerServerID,
        .targetName = host.reference.displayName(),
        .ownerName = host.ownerName,
        .connectionFingerprint = host.connectionFingerprint,
        .action = AIAction::executeSSHCommand,
        .reason = what.reason,
        .precheck = {},
        .createdAt = now,
        .expiresAt = now.addingSeconds(what.seconds),
        .command = what.command,
        .commandImpact = what.impact,
        .returnsToToolCall = std::nullopt,
    };
}

// The conversation's grant to read `host` (those categories, for the model
// "model"), stored with the program's grants, and the proposal of `what`
// registered under it in the program's action repository.
inline AIActionProposal registerCommand(TarnwickApp& app, const AIDeviceCatalogEntry& host, const QUuid& session,
                                        const QUuid& turn, const ProposedCommand& what = {},
                                        std::set<AIReadCategory> categories = {AIReadCategory::context,
                                                                               AIReadCategory::metrics})
{
    const AIReadGrant grant = AIReadGrant::issue(session, app.aiCatalog().snapshot().revision(), {host},
                                                 QStringLiteral("model"), std::move(categories));
    app.aiReadGrants().store(grant);
    const AIActionProposal proposal = commandProposal(grant, host, turn, what);
    app.aiActions().registerProposal(proposal, grant, host);
    return proposal;
}

} // namespace tw::test
