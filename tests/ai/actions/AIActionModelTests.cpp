#include "ai/actions/AIActionRecord.h"

#include "ai/actions/ActionTestSupport.h"
#include "foundation/AppLanguage.h"

#include <gtest/gtest.h>

#include <set>

namespace tw {
namespace {

using test::actionUuid;
using test::commandProposal;

// The stored form of a full proposal, keys in sorted order as the store's
// writer happens to put them (readers take keys by name).
const QByteArray kProposalText =
    R"({"action":"execute_ssh_command","command":"df -h","commandImpact":"reads disk usage",)"
    R"("connectionFingerprint":"conn-fp","createdAt":787654321.5,"expiresAt":787654621.5,)"
    R"("id":"AAAAAAAA-0000-0000-0000-000000000001","modelFingerprint":"model-fp","ownerName":"web-1",)"
    R"("ownerServerID":"AAAAAAAA-0000-0000-0000-000000003000","precheck":{"assetID":{"kind":"linuxHost",)"
    R"("stableID":"linux:host-1"},"collection":"observed","omittedCount":0,"payload":"up 3 days",)"
    R"("sampledAt":787654321.25,"source":"ssh","truncated":false},"reason":"check disk",)"
    R"("returnsToToolCall":true,"scopeRevision":"rev-1","sessionID":"AAAAAAAA-0000-0000-0000-000000001000",)"
    R"("target":{"kind":"linuxHost","stableID":"linux:host-1"},"targetName":"web-1",)"
    R"("turnID":"AAAAAAAA-0000-0000-0000-000000002000"})";

AIActionProposal goldenProposal()
{
    AIActionProposal proposal = commandProposal(1);
    proposal.returnsToToolCall = true;
    return proposal;
}

Json parsed(const QByteArray& text)
{
    return json::parseStrict(text);
}

TEST(AIActionModel, ProposalStoredFormAndDigest)
{
    const AIActionProposal proposal = goldenProposal();
    EXPECT_EQ(json::serialize(json::encode(proposal)), kProposalText);
    EXPECT_EQ(json::decode<AIActionProposal>(parsed(kProposalText)), proposal);
    // SHA-256 of the sorted, compact UTF-8 text, worked out apart from this
    // code.
    EXPECT_EQ(proposal.digest(), QStringLiteral("b77a47901194a12e98aa0a01194b694daa9e65aeb3ba66957bcf3a08df676d90"));

    // Absent and false are different proposals with different digests.
    AIActionProposal withFalse = proposal;
    withFalse.returnsToToolCall = false;
    AIActionProposal withoutFlag = proposal;
    withoutFlag.returnsToToolCall.reset();
    EXPECT_NE(withFalse, withoutFlag);
    EXPECT_EQ(withFalse.digest(), QStringLiteral("72c26b137595476f24a6c54ee17fc993a49a30755d78e364a636237d88429f70"));
    EXPECT_NE(withFalse.digest(), withoutFlag.digest());
    EXPECT_FALSE(json::encode(withoutFlag).contains("returnsToToolCall"));
}

TEST(AIActionModel, KeyOrderAndNullOptionalsDoNotChangeWhatIsRead)
{
    // The same object with its members reversed.
    const Json sorted = parsed(kProposalText);
    QByteArray reversed = "{";
    std::vector<std::string> keys;
    for (auto it = sorted.begin(); it != sorted.end(); ++it)
        keys.push_back(it.key());
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        if (reversed.size() > 1)
            reversed += ',';
        reversed += QByteArray::fromStdString(Json(*it).dump() + ":" + sorted.at(*it).dump());
    }
    reversed += '}';
    ASSERT_NE(reversed, kProposalText);
    const auto fromReversed = json::decode<AIActionProposal>(parsed(reversed));
    EXPECT_EQ(fromReversed, goldenProposal());
    EXPECT_EQ(fromReversed.digest(), goldenProposal().digest());

    // Null optionals read as absent; members nobody knows are ignored.
    Json withNulls = sorted;
    withNulls["command"] = nullptr;
    withNulls["commandImpact"] = nullptr;
    withNulls["returnsToToolCall"] = nullptr;
    withNulls["futureField"] = "ignored";
    const auto read = json::decode<AIActionProposal>(withNulls);
    EXPECT_EQ(read.command, std::nullopt);
    EXPECT_EQ(read.commandImpact, std::nullopt);
    EXPECT_EQ(read.returnsToToolCall, std::nullopt);
    const Json written = json::encode(read);
    for (const char* key : {"command", "commandImpact", "returnsToToolCall", "futureField"})
        EXPECT_FALSE(written.contains(key)) << key;
}

TEST(AIActionModel, ProposalReadFailsOnAnyBrokenRequiredMember)
{
    const Json base = parsed(kProposalText);
    const std::set<std::string> optional{"command", "commandImpact", "returnsToToolCall"};
    int required = 0;
    for (auto it = base.begin(); it != base.end(); ++it) {
        Json without = base;
        without.erase(it.key());
        if (optional.count(it.key())) {
            EXPECT_NO_THROW(json::decode<AIActionProposal>(without)) << it.key();
            continue;
        }
        ++required;
        EXPECT_THROW(json::decode<AIActionProposal>(without), DecodingError) << it.key();
        Json nulled = base;
        nulled[it.key()] = nullptr;
        EXPECT_THROW(json::decode<AIActionProposal>(nulled), DecodingError) << it.key();
    }
    EXPECT_EQ(required, 15);

    struct Case {
        const char* key;
        Json value;
    };
    const std::vector<Case> broken{
        {"id", "not-a-uuid"},
        {"sessionID", "AAAAAAAA0000000000000000000000001000"},
        {"action", "Execute_SSH_Command"},
        {"action", "reboot_host"},
        {"reason", 42},
        {"createdAt", "2025-01-01T00:00:00Z"},
        {"returnsToToolCall", "true"},
        {"target", "linux:host-1"},
        {"target", Json{{"kind", "linuxHost"}, {"stableID", "   "}}},
        {"precheck", Json{{"source", "ssh"}}},
    };
    for (const Case& c : broken) {
        Json changed = base;
        changed[c.key] = c.value;
        EXPECT_THROW(json::decode<AIActionProposal>(changed), DecodingError) << c.key << " " << c.value.dump();
    }
}

TEST(AIActionModel, ReceiptAndRecordStoredForms)
{
    const QByteArray minimal =
        R"({"detail":"done","proposalID":"AAAAAAAA-0000-0000-0000-000000000001","recordedAt":787654400.75,"state":"commandCompleted"})";
    const auto receipt = json::decode<AIActionReceipt>(parsed(minimal));
    EXPECT_EQ(receipt.state, AIActionState::commandCompleted);
    EXPECT_FALSE(receipt.verification || receipt.exitCode || receipt.standardOutput || receipt.errorOutput
                 || receipt.outputTruncated);
    EXPECT_EQ(json::serialize(json::encode(receipt)), minimal);

    AIActionReceipt full = receipt;
    full.state = AIActionState::verified;
    full.verification = test::statusRead(commandProposal(1).target, QStringLiteral("running"));
    full.verification->sampledAt = Date::fromReferenceSeconds(787654401.123456789);
    full.exitCode = -1;
    full.standardOutput = QStringLiteral("ok\n");
    full.errorOutput = QString();
    full.outputTruncated = false;
    const AIActionRecord record{.proposal = goldenProposal(), .state = AIActionState::verified, .receipt = full};
    const QByteArray text = json::serialize(json::encode(record));
    EXPECT_EQ(
        text,
        QByteArray(R"({"proposal":)") + kProposalText
            + R"(,"receipt":{"detail":"done","errorOutput":"","exitCode":-1,"outputTruncated":false,)"
              R"("proposalID":"AAAAAAAA-0000-0000-0000-000000000001","recordedAt":787654400.75,"standardOutput":"ok\n",)"
              R"("state":"verified","verification":{"assetID":{"kind":"linuxHost","stableID":"linux:host-1"},)"
              R"("collection":"observed","omittedCount":0,"payload":"running","sampledAt":787654401.1234568,)"
              R"("source":"ssh","truncated":false}},"state":"verified"})");
    // Dates read back exactly, the read result's own date included.
    EXPECT_EQ(json::decode<AIActionRecord>(parsed(text)), record);

    // State names are exact: another letter case or an unknown name fails.
    for (const char* state : {"Verified", "VERIFIED", "paused", ""}) {
        Json changed = parsed(text);
        changed["state"] = state;
        EXPECT_THROW(json::decode<AIActionRecord>(changed), DecodingError) << state;
    }
    Json withoutProposal = parsed(text);
    withoutProposal.erase("proposal");
    EXPECT_THROW(json::decode<AIActionRecord>(withoutProposal), DecodingError);
    Json withoutReceipt = parsed(text);
    withoutReceipt.erase("receipt");
    EXPECT_EQ(json::decode<AIActionRecord>(withoutReceipt).receipt, std::nullopt);
}

TEST(AIActionModel, EqualityComparesTextsCanonicallyAndDatesExactly)
{
    AIActionProposal a = commandProposal(1);
    AIActionProposal b = commandProposal(1);
    a.reason = QStringLiteral("caf\u00e9");
    b.reason = QStringLiteral("cafe\u0301");
    EXPECT_EQ(a, b);
    b.reason = QStringLiteral("cafe");
    EXPECT_NE(a, b);

    AIActionProposal later = commandProposal(1);
    later.expiresAt = later.expiresAt.addingSeconds(1e-6);
    EXPECT_NE(later, commandProposal(1));
    EXPECT_NE(later.digest(), commandProposal(1).digest());

    AIActionProposal otherRead = commandProposal(1);
    otherRead.precheck.truncated = true;
    EXPECT_NE(otherRead, commandProposal(1));

    // An equal copy digests alike: 64 lower-case hexadecimal characters.
    const QString digest = commandProposal(7).digest();
    EXPECT_EQ(digest, commandProposal(7).digest());
    EXPECT_EQ(digest.size(), 64);
    for (const QChar c : digest)
        EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'));

    AIActionReceipt r1{.proposalID = actionUuid(1), .state = AIActionState::commandFailed,
                       .recordedAt = Date::fromReferenceSeconds(1), .detail = QStringLiteral("x")};
    AIActionReceipt r2 = r1;
    r2.outputTruncated = false;
    EXPECT_NE(r1, r2);
}

TEST(AIActionModel, StatesActionsAndTheirTexts)
{
    struct Row {
        AIActionState state;
        const char* name;
        const char* label;
        AIActionStateClass cls;
        bool acceptsReceipt;
        bool receiptState;
    };
    using C = AIActionStateClass;
    using S = AIActionState;
    const std::vector<Row> rows{
        {S::proposed, "proposed", "待批准", C::pending, false, false},
        {S::approved, "approved", "已批准", C::pending, false, false},
        {S::requiresLocalElevation, "requiresLocalElevation", "需要本地提升权限", C::pending, false, true},
        {S::executing, "executing", "执行中", C::inFlight, true, false},
        {S::commandCompleted, "commandCompleted", "命令已完成，目标待验证", C::settled, false, true},
        {S::commandSucceeded, "commandSucceeded", "命令成功，正在复核", C::inFlight, true, true},
        {S::commandFailed, "commandFailed", "命令失败", C::settled, false, true},
        {S::verified, "verified", "运行状态已复核", C::settled, false, true},
        {S::verificationFailed, "verificationFailed", "运行状态复核失败", C::settled, false, true},
        {S::outcomeUnknown, "outcomeUnknown", "执行结果未知，需只读复核", C::unknownOutcome, true, true},
        {S::rejected, "rejected", "已拒绝", C::settled, false, false},
        {S::expired, "expired", "已过期", C::settled, false, false},
    };
    ASSERT_EQ(rows.size(), allAIActionStates().size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(allAIActionStates()[i], row.state);
        EXPECT_EQ(rawValue(row.state), QString::fromLatin1(row.name));
        EXPECT_EQ(aiActionStateFromRawValue(QString::fromLatin1(row.name)), row.state);
        EXPECT_EQ(aiActionStateFromRawValue(QString::fromLatin1(row.name).toUpper()), std::nullopt);
        EXPECT_EQ(label(row.state), QString::fromUtf8(row.label));
        EXPECT_EQ(stateClass(row.state), row.cls);
        EXPECT_EQ(acceptsReceipt(row.state), row.acceptsReceipt);
        EXPECT_EQ(isReceiptState(row.state), row.receiptState);
    }

    struct ActionRow {
        AIAction action;
        const char* wire;
        const char* title;
        AIReadCategory category;
        AIDeviceReadTool tool;
    };
    const std::vector<ActionRow> actions{
        {AIAction::restartSystemdService, "restart_systemd_service", "重启 systemd 服务", AIReadCategory::services,
         AIDeviceReadTool::getServiceStatus},
        {AIAction::restartDockerContainer, "restart_docker_container", "重启 Docker 容器", AIReadCategory::docker,
         AIDeviceReadTool::getDockerStatus},
        {AIAction::executeSSHCommand, "execute_ssh_command", "执行 SSH 命令", AIReadCategory::metrics,
         AIDeviceReadTool::getDeviceSystemInfo},
    };
    for (const ActionRow& row : actions) {
        SCOPED_TRACE(row.wire);
        EXPECT_EQ(rawValue(row.action), QString::fromLatin1(row.wire));
        EXPECT_EQ(aiActionFromRawValue(QString::fromLatin1(row.wire)), row.action);
        EXPECT_EQ(title(row.action), QString::fromUtf8(row.title));
        EXPECT_EQ(readCategory(row.action), row.category);
        EXPECT_EQ(precheckTool(row.action), row.tool);
    }
    EXPECT_EQ(aiActionFromRawValue(u"restartSystemdService"), std::nullopt);
    EXPECT_EQ(impactText(AIAction::restartSystemdService), impactText(AIAction::restartDockerContainer));
    EXPECT_NE(impactText(AIAction::executeSSHCommand), impactText(AIAction::restartDockerContainer));

    // Looked up at the time of use: a new language shows at once.
    setAppLanguage(QStringLiteral("en"));
    EXPECT_EQ(label(AIActionState::commandSucceeded), QStringLiteral("Command succeeded, re-checking"));
    EXPECT_EQ(title(AIAction::executeSSHCommand), QStringLiteral("Run SSH command"));
    setAppLanguage(QStringLiteral("zh-Hans"));
    EXPECT_EQ(label(AIActionState::commandSucceeded), QStringLiteral("命令成功，正在复核"));
}

} // namespace
} // namespace tw
