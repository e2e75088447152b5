/*
 * Wires a catalog, a grant store and an action repository together in one object, so that a test
 * can build proposals, register them and then look at their state or at the bytes on disk. The
 * catalog and the repository read `entries` and `now` through lambdas, so a test changes the world
 * by assigning to those members. Construction fills the entries, issues a grant for that catalog
 * and then opens the repository; each proposal copies its revision and model fingerprint from the
 * grant. The free functions need no world: they turn a thrown scope error into a value and make
 * receipts and bare proposals.
 */
#pragma once

// A small world for the action repository: one Linux host with a systemd
// unit and a Docker container on it, a catalog listing them, a read grant of
// one conversation over the host, and a repository over a temporary actions
// file with a clock the test moves.

#include "ai/scope/CatalogTestSupport.h"
#include "ai/actions/AIActionRepository.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/Uuid.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace tw::test {

inline const QString kModel = QStringLiteral("model-fingerprint");
// Sixty-four hex digits, the length of a full Docker container ID.
inline const QString kContainerID = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Runs the call and answers the AIDeviceScopeError case it threw, or none.
inline std::optional<AIDeviceScopeError::Case> scopeErrorOf(const std::function<void()>& call)
{
    // Only AIDeviceScopeError is turned into a value. An exception of another type passes through
    // and fails the test, so it is not mistaken for a call that succeeded.
    try {
        call();
    } catch (const AIDeviceScopeError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

// Members are initialised in the order written, and later ones use earlier ones: `owner` goes into
// every asset ID, and `host` has to exist before `unit` and `container` take its ID. Destruction
// runs backwards, so the repository goes before the catalog and grants it was given, and the
// folder goes last. The lambdas hold `this`, so a world must not be copied or moved.
struct ActionWorld {
    QTemporaryDir dir;
    QUuid session = fixedUuid(1);
    QUuid owner = fixedUuid(2);
    QList<AIDeviceCatalogEntry> entries;
    // Called before every read of the catalog (a test may change `entries`
    // in the middle of an operation).
    std::function<void()> onCatalogRead;
    // The hook runs before `entries` is returned, so a change it makes already shows in the same
    // read. It is tested first because calling an empty std::function throws.
    AIDeviceCatalog catalog{[this] {
        if (onCatalogRead)
            onCatalogRead();
        return entries;
    }};
    AIReadGrantStore grants;
    Date now = Date::fromReferenceSeconds(800'000'000);
    AIDeviceCatalogEntry host = catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:") + ownerText(),
                                             QStringLiteral("web-01"), owner, QStringLiteral("web-01"));
    AIDeviceCatalogEntry unit =
        catalogEntry(AIAssetKind::systemdUnit, QStringLiteral("linux:%1:nginx.service").arg(ownerText()),
                     QStringLiteral("nginx.service"), owner, QStringLiteral("web-01"), QStringLiteral("c1"),
                     host.assetID());
    AIDeviceCatalogEntry container =
        catalogEntry(AIAssetKind::dockerContainer, QStringLiteral("docker:%1:%2").arg(ownerText(), kContainerID),
                     QStringLiteral("web"), owner, QStringLiteral("web-01"), QStringLiteral("c1"), host.assetID());
    AIReadGrant grant;
    std::unique_ptr<AIActionRepository> repository;
    int nextProposal = 100;

    QString ownerText() const { return owner.toString(QUuid::WithoutBraces); }

    ActionWorld()
    {
        // The entries come first because the grant records the revision of the catalog as it
        // stands. Issued earlier, it would carry the revision of an empty catalog.
        entries = {host, unit, container};
        grant = issueGrant();
        open();
    }

    QString path() const { return dir.path() + QStringLiteral("/ai-operations-v2/actions.json"); }

    // The new grant goes into the store but not into the `grant` member. A test that wants later
    // proposals to carry the new revision or model has to assign the result to `grant` itself.
    AIReadGrant issueGrant(const QString& model = kModel)
    {
        AIReadGrant issued = AIReadGrant::issue(session, catalog.snapshot().revision(), {host}, model,
                                                {AIReadCategory::context, AIReadCategory::metrics,
                                                 AIReadCategory::services, AIReadCategory::docker});
        grants.store(issued);
        return issued;
    }

    void open()
    {
        // The old repository is destroyed before the new one is built on the same file; assignment
        // alone would leave both alive during construction. Calling open() again therefore acts as
        // a restart that keeps the file, catalog and grants.
        repository.reset();
        repository = std::make_unique<AIActionRepository>(path(), catalog, grants, [this] { return now; });
    }

    AIActionProposal proposal(AIAction action, const AIDeviceCatalogEntry& target,
                              std::optional<QString> command = std::nullopt, QUuid turn = fixedUuid(50))
    {
        // Only an SSH command gets a default text and an impact. For another action `command` is
        // passed on as given, so it stays empty unless the test sets it.
        const bool isCommand = action == AIAction::executeSSHCommand;
        // IDs count up from fixedUuid(100), so proposals of one world differ. The expiry is fixed
        // at 300 s after `now` as it is at this moment; moving `now` later brings the proposal
        // closer to it.
        AIActionProposal p{
            .id = fixedUuid(nextProposal++),
            .sessionID = session,
            .turnID = turn,
            .scopeRevision = grant.revision,
            .modelFingerprint = grant.modelFingerprint,
            .target = target.assetID(),
            .ownerServerID = target.ownerServerID,
            .targetName = target.reference.displayName(),
            .ownerName = target.ownerName,
            .connectionFingerprint = target.connectionFingerprint,
            .action = action,
            .reason = QStringLiteral("the service hangs"),
            .precheck = {},
            .createdAt = now,
            .expiresAt = now.addingSeconds(300),
            .command = isCommand ? std::optional<QString>(command.value_or(QStringLiteral("uname -a"))) : command,
            .commandImpact = isCommand ? std::optional<QString>(QStringLiteral("reads the kernel name")) : std::nullopt,
            .returnsToToolCall = std::nullopt,
        };
        return p;
    }

    AIActionProposal command(const QString& text, QUuid turn = fixedUuid(50))
    {
        return proposal(AIAction::executeSSHCommand, host, text, turn);
    }

    const AIDeviceCatalogEntry& entryFor(const AIActionProposal& p) const
    {
        // Compares with the members and not with `entries`, so a proposal is still registered
        // against the original description after a test has edited the catalog list. A target that
        // is neither unit nor container falls back to the host.
        return p.target == unit.assetID() ? unit : p.target == container.assetID() ? container : host;
    }

    // Registered as the tool gateway does it.
    AIActionProposal registered(AIActionProposal p)
    {
        repository->registerProposal(p, grant, entryFor(p));
        return p;
    }

    AIActionState stateOf(const QUuid& id) const
    {
        // An ID without an active record also reads as expired, so this answer alone does not tell
        // a lapsed proposal from one that was never registered.
        const auto record = repository->activeRecord(id);
        return record ? record->state : AIActionState::expired;
    }

    QByteArray fileBytes() const
    {
        QFile file(path());
        // A file that cannot be opened, for instance because nothing has been written yet, reads
        // as empty bytes.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

inline AIActionReceipt receiptFor(const AIActionProposal& p, AIActionState state, Date at)
{
    AIActionReceipt receipt;
    receipt.proposalID = p.id;
    receipt.state = state;
    receipt.recordedAt = at;
    receipt.detail = QStringLiteral("detail");
    return receipt;
}

// A bare proposal of a Linux host for the views' and the clock's tests.
inline AIActionProposal bareProposal(const QUuid& id, Date expiresAt)
{
    // Creation is set back 300 s from the expiry, the same lifetime as in ActionWorld: an expiry
    // of 1300 gives a creation time of 1000. Apart from these two times only the ID varies between
    // calls.
    return AIActionProposal{
        .id = id,
        .sessionID = fixedUuid(1),
        .turnID = fixedUuid(2),
        .scopeRevision = {},
        .modelFingerprint = {},
        .target = *AIAssetID::make(AIAssetKind::linuxHost, u"linux:host"),
        .ownerServerID = fixedUuid(3),
        .targetName = QStringLiteral("host"),
        .ownerName = QStringLiteral("host"),
        .connectionFingerprint = {},
        .action = AIAction::executeSSHCommand,
        .reason = {},
        .precheck = {},
        .createdAt = expiresAt.addingSeconds(-300),
        .expiresAt = expiresAt,
        .command = QStringLiteral("uptime"),
        .commandImpact = QStringLiteral("none"),
        .returnsToToolCall = std::nullopt,
    };
}

} // namespace tw::test
