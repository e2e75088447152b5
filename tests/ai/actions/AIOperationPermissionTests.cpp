#include "ai/actions/AIOperationPermission.h"

#include "ai/actions/ActionTestSupport.h"

#include <gtest/gtest.h>

#include <QtConcurrent/QtConcurrentRun>

namespace tw {
namespace {

using P = AIOperationPermission;
using test::commandProposal;
using test::restartProposal;

const QString kContainer = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

struct Row {
    const char* what;
    AIActionProposal proposal;
    bool ask;
    bool assist;
    bool full;
};

AIActionProposal commandOn(AIAssetKind kind, const QString& command)
{
    AIActionProposal proposal = commandProposal(1, command);
    proposal.target = test::actionAsset(kind, QStringLiteral("linux:host-1:x.service"));
    return proposal;
}

AIActionProposal unit(const QString& stableID, const QString& name)
{
    return restartProposal(1, AIAction::restartSystemdService, AIAssetKind::systemdUnit, stableID, name);
}

AIActionProposal container(const QString& stableID)
{
    return restartProposal(1, AIAction::restartDockerContainer, AIAssetKind::dockerContainer, stableID,
                           QStringLiteral("web"));
}

template <class T>
AIActionProposal with(AIActionProposal proposal, std::optional<QString> AIActionProposal::*member, T value)
{
    proposal.*member = value;
    return proposal;
}

TEST(AIOperationPermission, AutomaticApprovalByTier)
{
    const QString host = QStringLiteral("linux:host-1");
    const std::vector<Row> rows{
        {"listed read-only command", commandProposal(1, QStringLiteral("uname -a")), false, true, true},
        {"last listed read-only command", commandProposal(1, QStringLiteral("apt list --upgradable")), false, true,
         true},
        {"trailing blank", commandProposal(1, QStringLiteral("uname -a ")), false, false, false},
        {"leading blank", commandProposal(1, QStringLiteral(" uname -a")), false, false, false},
        {"two blanks", commandProposal(1, QStringLiteral("uname  -a")), false, false, false},
        {"upper case", commandProposal(1, QStringLiteral("UNAME -A")), false, false, false},
        {"one more option", commandProposal(1, QStringLiteral("uname -a -r")), false, false, false},
        {"piped", commandProposal(1, QStringLiteral("uname -a | cat")), false, false, false},
        {"second command", commandProposal(1, QStringLiteral("uname -a; reboot")), false, false, false},
        {"redirected", commandProposal(1, QStringLiteral("df -h > /tmp/x")), false, false, false},
        {"package index update", commandProposal(1, QStringLiteral("apt update")), false, false, true},
        {"sudo -n apt-get update", commandProposal(1, QStringLiteral("sudo -n apt-get update")), false, false, true},
        {"sudo without -n", commandProposal(1, QStringLiteral("sudo apt-get update")), false, false, false},
        {"package upgrade", commandProposal(1, QStringLiteral("apt upgrade")), false, false, false},
        {"package install", commandProposal(1, QStringLiteral("apt-get install -y curl")), false, false, false},
        {"listed command on a unit", commandOn(AIAssetKind::systemdUnit, QStringLiteral("uname -a")), false, false,
         false},
        {"listed command on a container", commandOn(AIAssetKind::dockerContainer, QStringLiteral("uptime")), false,
         false, false},
        {"command proposal without command", with(commandProposal(1), &AIActionProposal::command, std::nullopt),
         false, false, false},
        {"unit restart", unit(host + QStringLiteral(":nginx.service"), QStringLiteral("nginx.service")), false, false,
         true},
        {"unit restart, letters of another script",
         unit(host + QStringLiteral(":d\u00e9mon@1.service"), QStringLiteral("d\u00e9mon@1.service")), false, false,
         true},
        {"unit without .service", unit(host + QStringLiteral(":nginx"), QStringLiteral("nginx")), false, false, false},
        {"unit name with a blank", unit(host + QStringLiteral(":my unit.service"), QStringLiteral("my unit.service")),
         false, false, false},
        {"unit name with a slash", unit(host + QStringLiteral(":a/b.service"), QStringLiteral("a/b.service")), false,
         false, false},
        {"identifier ends with another unit", unit(host + QStringLiteral(":cron.service"), QStringLiteral("nginx.service")),
         false, false, false},
        {"identifier ends with the name without a colon",
         unit(QStringLiteral("linux:host-1-nginx.service"), QStringLiteral("nginx.service")), false, false, false},
        {"unit restart carrying a command",
         with(unit(host + QStringLiteral(":nginx.service"), QStringLiteral("nginx.service")),
              &AIActionProposal::command, QStringLiteral("uname -a")),
         false, false, false},
        {"container restart, full id", container(host + u':' + kContainer), false, false, true},
        {"container id after empty parts", container(host + u':' + kContainer + QStringLiteral("::")), false, false,
         true},
        {"short container id", container(host + QStringLiteral(":0123456789ab")), false, false, false},
        {"upper-case container id", container(host + u':' + kContainer.toUpper()), false, false, false},
        {"container name", container(host + QStringLiteral(":web")), false, false, false},
        {"container restart carrying a command",
         with(container(host + u':' + kContainer), &AIActionProposal::command, QStringLiteral("docker ps")), false,
         false, false},
        {"restart action on a host target",
         restartProposal(1, AIAction::restartSystemdService, AIAssetKind::linuxHost,
                         host + QStringLiteral(":nginx.service"), QStringLiteral("nginx.service")),
         false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(aiActionAutoApproves(row.proposal, P::ask), row.ask);
        EXPECT_EQ(aiActionAutoApproves(row.proposal, P::assist), row.assist);
        EXPECT_EQ(aiActionAutoApproves(row.proposal, P::full), row.full);
    }
}

TEST(AIOperationPermission, FixedListsAndTexts)
{
    EXPECT_EQ(autoApprovedReadOnlyCommands().size(), 20);
    EXPECT_EQ(packageIndexUpdateCommands(),
              (QStringList{QStringLiteral("apt update"), QStringLiteral("apt-get update"),
                           QStringLiteral("sudo -n apt update"), QStringLiteral("sudo -n apt-get update")}));
    for (const QString& command : autoApprovedReadOnlyCommands())
        EXPECT_EQ(command, command.trimmed().toLower().simplified()) << command.toStdString();

    // The list is built once even when two threads ask first at once.
    auto first = QtConcurrent::run([] { return &autoApprovedReadOnlyCommands(); });
    auto second = QtConcurrent::run([] { return &autoApprovedReadOnlyCommands(); });
    EXPECT_EQ(first.result(), second.result());

    EXPECT_EQ(allAIOperationPermissions(), (std::array<P, 3>{P::ask, P::assist, P::full}));
    EXPECT_LT(P::ask, P::assist);
    EXPECT_LT(P::assist, P::full);
    for (const P permission : allAIOperationPermissions())
        EXPECT_EQ(aiOperationPermissionFromRawValue(rawValue(permission)), permission);
    EXPECT_EQ(aiOperationPermissionFromRawValue(u"Full"), std::nullopt);
    EXPECT_EQ(title(P::ask), QStringLiteral("请求批准"));
    EXPECT_EQ(title(P::assist), QStringLiteral("只读自动批准"));
    EXPECT_EQ(title(P::full), QStringLiteral("已知操作自动批准"));
    EXPECT_TRUE(summary(P::full).contains(QStringLiteral("sudo 另需本地确认")));
}

} // namespace
} // namespace tw
