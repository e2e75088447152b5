// The texts of the tool records: every tool and state label (and which
// follow the language), the texts of a step derived from its record, the
// receipt's JSON forms, and the grouping of records by their reply.

#include "ai/conversations/AIToolRecordTexts.h"

#include "ai/actions/AICommandTextRefusal.h"
#include "ai/scope/CatalogTestSupport.h"
#include "foundation/AppLanguage.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw {
namespace {

using test::fixedUuid;

// Lets a case write its payload as a braced list of keys and values. The qualified call inside
// picks the class's own factory; without the class name it would call this helper again without
// end.
AIJSONValue object(AIJSONValue::Object members)
{
    return AIJSONValue::object(std::move(members));
}

// Builds the record that the cases start from: an observed ssh read with an empty object as
// payload. A case then sets just the part it is about. The asset, the sample time, the truncation
// and the reply id keep their defaults, and the tests of the fallback texts rely on that.
AIOpsReadEvidence record(QString tool, AIJSONValue payload = AIJSONValue::object(),
                         AIReadCollection collection = AIReadCollection::observed,
                         AIReadSource source = AIReadSource::ssh)
{
    AIOpsReadEvidence evidence;
    // Fixed ids, so two records made here carry the same id. The grouping test has to overwrite it
    // to tell its records apart.
    evidence.id = fixedUuid(1);
    evidence.turnID = fixedUuid(2);
    evidence.tool = std::move(tool);
    evidence.result.source = source;
    evidence.result.collection = collection;
    evidence.result.payload = std::move(payload);
    return evidence;
}

// Switches the language for the rest of the enclosing scope. The language is shared by the whole
// process, and the tests without a guard compare Chinese texts, so a guard must not outlive the
// checks it is for.
class LanguageGuard {
public:
    explicit LanguageGuard(const QString& code) { setAppLanguage(code); }
    // Goes back to zh-Hans and not to the language that was set before, so guards do not nest. As
    // a destructor it also runs when an ASSERT leaves the test early, and the tests that follow
    // still find Chinese.
    ~LanguageGuard() { setAppLanguage(QStringLiteral("zh-Hans")); }
};

// The match is exact: another case or a trailing space already makes a name unknown, and an
// unknown name, the empty one included, is shown as it is.
TEST(AIToolRecordLabels, ToolLabelsByExactWireName)
{
    // Both halves are UTF-8 bytes and become QStrings at the comparison. A new tool in the label
    // table needs its row here.
    const std::pair<const char*, const char*> cases[] = {
        {"list_devices", "设备目录"},
        {"get_device_context", "连接信息与缓存"},
        {"ssh_exec", "SSH 命令"},
        {"propose_action", "操作提案"},
        {"propose_ssh_command", "SSH 命令提案"},
        {"get_device_metrics", "设备指标"},
        {"get_device_system_info", "系统与硬件配置"},
        {"get_system_journal", "系统日志"},
        {"list_processes", "进程"},
        {"list_services", "服务目录"},
        {"get_service_status", "服务状态"},
        {"get_service_journal", "服务日志"},
        {"list_docker_containers", "容器目录"},
        {"get_docker_status", "容器状态"},
        {"get_docker_logs", "容器日志"},
        {"get_pve_status", "PVE 状态"},
        {"get_recent_pve_tasks", "PVE 最近任务"},
        // Outside the table, or not written exactly: the wire name itself.
        {"probe_endpoint", "probe_endpoint"},
        {"List_Devices", "List_Devices"},
        {"list_devices ", "list_devices "},
        {"", ""},
    };
    // The tool name is streamed into the message because the rows share one check, and its line
    // number alone would not tell which row failed.
    for (const auto& [tool, label] : cases)
        EXPECT_EQ(AIToolRecordLabels::toolLabel(QString::fromUtf8(tool)), QString::fromUtf8(label)) << tool;
}

TEST(AIToolRecordLabels, ReportedStateWinsOverTheCollection)
{
    // Fourteen states give twelve labels: commandFailed and failed read the same, and so do
    // outcomeUnknown and unknown.
    const std::pair<const char*, const char*> cases[] = {
        {"proposed", "待审批，未执行"},
        {"approved", "已批准，尚无执行结果"},
        {"requiresLocalElevation", "需要本地提权"},
        {"executing", "执行中"},
        {"commandCompleted", "命令完成，目标待验证"},
        {"commandSucceeded", "命令成功，正在复核"},
        {"commandFailed", "执行失败"},
        {"failed", "执行失败"},
        {"verified", "目标已验证"},
        {"verificationFailed", "结果复核失败"},
        {"outcomeUnknown", "结果未知"},
        {"unknown", "结果未知"},
        {"rejected", "已拒绝"},
        {"expired", "已过期"},
    };
    // With permissionDenied alone the label would be 权限不足, as the next test shows. A lookup that
    // asked the collection first would therefore fail on each row.
    for (const auto& [state, label] : cases) {
        // Whatever the collection says.
        const AIOpsReadEvidence evidence = record(QStringLiteral("propose_action"),
                                                  object({{QStringLiteral("state"), AIJSONValue::string(state)}}),
                                                  AIReadCollection::permissionDenied);
        // Takes the result and not the whole record, so the name of the tool has no part in the
        // state label.
        EXPECT_EQ(AIToolRecordLabels::stateLabel(evidence.result), QString::fromUtf8(label)) << state;
    }
}

// Covers the fallback: when the payload yields no state from the table above, the collection
// decides, and for an observed read the source has a say too.
TEST(AIToolRecordLabels, CollectionWhenThePayloadGivesNoKnownState)
{
    struct Case {
        AIJSONValue payload;
        AIReadCollection collection;
        AIReadSource source;
        const char* label;
    };
    // A string in the right member, but not one of the known states, so it is passed over and not
    // shown raw.
    const AIJSONValue executed = object({{QStringLiteral("state"), AIJSONValue::string(QStringLiteral("executed"))}});
    // The member has the right name but holds a number, which counts as no state.
    const AIJSONValue numeric = object({{QStringLiteral("state"), AIJSONValue::number(3)}});
    // Holds the name of a known state, but inside an array. A state is looked for as a member of
    // an object, so 待审批 must not appear here.
    const AIJSONValue list = AIJSONValue::array({AIJSONValue::string(QStringLiteral("proposed"))});
    const AIJSONValue plain = object({{QStringLiteral("value"), AIJSONValue::number(1)}});
    // The first five rows keep the collection observed and vary payload and source: ssh, pve and
    // local read 已返回结果, while cache reads 来自缓存. The rows after them keep the plain payload and go
    // through the other collections.
    const Case cases[] = {
        {executed, AIReadCollection::observed, AIReadSource::ssh, "已返回结果"},
        {numeric, AIReadCollection::observed, AIReadSource::pve, "已返回结果"},
        {list, AIReadCollection::observed, AIReadSource::local, "已返回结果"},
        {plain, AIReadCollection::observed, AIReadSource::cache, "来自缓存"},
        {AIJSONValue::string(QStringLiteral("state")), AIReadCollection::observed, AIReadSource::cache, "来自缓存"},
        {plain, AIReadCollection::stale, AIReadSource::cache, "缓存已过期"},
        {plain, AIReadCollection::missing, AIReadSource::cache, "数据缺失"},
        {plain, AIReadCollection::notConfigured, AIReadSource::ssh, "连接未配置"},
        {plain, AIReadCollection::permissionDenied, AIReadSource::ssh, "权限不足"},
        {plain, AIReadCollection::unreachable, AIReadSource::ssh, "连接不可达"},
        {plain, AIReadCollection::sourceError, AIReadSource::pve, "读取或执行失败"},
        {plain, AIReadCollection::cancelled, AIReadSource::ssh, "读取已停止"},
    };
    for (const Case& c : cases) {
        // The tool stays the same in all rows, so a difference between two labels comes from the
        // payload, the collection or the source.
        const AIOpsReadEvidence evidence = record(QStringLiteral("ssh_exec"), c.payload, c.collection, c.source);
        EXPECT_EQ(AIToolRecordLabels::stateLabel(evidence.result), QString::fromUtf8(c.label)) << c.label;
    }
}

// A proposal refused for its command's text: the step says so, and why, in
// the user's language (the model's English detail is not what they read).
TEST(AIToolRecordLabels, ARefusedCommandSaysWhyInTheUsersLanguage)
{
    AIJSONValue::Object members =
        AICommandTextRefusal::character(0x202E, UnicodeCharacterKind::bidiControl, 1, 6).modelMembers();
    members.emplace(QStringLiteral("error"), AIJSONValue::string(QStringLiteral("command_text_refused")));
    // The collection is sourceError, which for a plain payload reads 读取或执行失败. Getting 命令已拒绝
    // instead shows that the refusal is looked at before the collection.
    const AIOpsReadEvidence evidence =
        record(QStringLiteral("propose_ssh_command"), object(members), AIReadCollection::sourceError,
               AIReadSource::local);
    EXPECT_EQ(AIToolRecordLabels::stateLabel(evidence.result), QStringLiteral("命令已拒绝"));
    const AIExecutionStepContent content = AIExecutionStepContent::make(evidence, {});
    // Must stop the test when the detail is absent, since the lines below dereference it.
    ASSERT_TRUE(content.detail);
    EXPECT_TRUE(content.detail->contains(QStringLiteral("双向文本控制符 U+202E RIGHT-TO-LEFT OVERRIDE")))
        << content.detail->toStdString();
    // The reason is also the first text of the body, so a reader who opens the step meets it
    // before the rest of the result.
    ASSERT_FALSE(content.body.empty());
    EXPECT_EQ(content.body.front().text, *content.detail);
    {
        // The guard sits in a block of its own so that Chinese is back before the last check of
        // the test. The record is the same one as above: the texts are made when asked for and are
        // not stored in it, so an old record follows a change of language.
        LanguageGuard english(QStringLiteral("en"));
        EXPECT_EQ(AIToolRecordLabels::stateLabel(evidence.result), QStringLiteral("Command refused"));
        const AIExecutionStepContent shown = AIExecutionStepContent::make(evidence, {});
        EXPECT_TRUE(shown.detail->startsWith(QStringLiteral("Character 6 on line 1 of the command is a bidirectional")))
            << shown.detail->toStdString();
    }
    // Any other failure keeps its collection's label.
    const AIOpsReadEvidence other = record(
        QStringLiteral("propose_ssh_command"),
        object({{QStringLiteral("error"), AIJSONValue::string(QStringLiteral("tool_or_target_not_supported"))}}),
        AIReadCollection::notConfigured, AIReadSource::local);
    // This error code is not the refusal's, so the label comes from notConfigured, although tool
    // and source are the same as above.
    EXPECT_EQ(AIToolRecordLabels::stateLabel(other.result), QStringLiteral("连接未配置"));
}

// Pins which texts change with the language. A translation added for one of the six states would
// break this test, so the change has to be made on purpose.
TEST(AIToolRecordLabels, SixStateLabelsStayChineseInAnotherLanguage)
{
    LanguageGuard english(QStringLiteral("en"));
    // Puts one state into an otherwise plain ssh record. The payload's state goes first, so the
    // collection can stay at its default.
    const auto state = [](const char* name) {
        return AIToolRecordLabels::stateLabel(
            record(QStringLiteral("ssh_exec"), object({{QStringLiteral("state"), AIJSONValue::string(name)}})).result);
    };
    // These six texts are the same as the ones in the table of ReportedStateWinsOverTheCollection,
    // which runs under zh-Hans.
    EXPECT_EQ(state("executing"), QStringLiteral("执行中"));
    EXPECT_EQ(state("commandSucceeded"), QStringLiteral("命令成功，正在复核"));
    EXPECT_EQ(state("commandFailed"), QStringLiteral("执行失败"));
    EXPECT_EQ(state("outcomeUnknown"), QStringLiteral("结果未知"));
    EXPECT_EQ(state("rejected"), QStringLiteral("已拒绝"));
    EXPECT_EQ(state("expired"), QStringLiteral("已过期"));
    // The other states, the collection labels and the tool labels follow
    // the language.
    EXPECT_EQ(state("proposed"), QStringLiteral("Awaiting approval, not run"));
    EXPECT_EQ(state("verified"), QStringLiteral("Target verified"));
    // The braces pass a default-made payload in place of the helper's empty object. It carries no
    // state either, so the collection gives the label.
    EXPECT_EQ(AIToolRecordLabels::stateLabel(record(QStringLiteral("x"), {}, AIReadCollection::permissionDenied).result),
              QStringLiteral("Permission denied"));
    EXPECT_EQ(AIToolRecordLabels::toolLabel(QStringLiteral("get_device_context")), QStringLiteral("Connection info and cache"));
    // A name without a label has nothing to translate and stays the wire name in English too.
    EXPECT_EQ(AIToolRecordLabels::toolLabel(QStringLiteral("probe_endpoint")), QStringLiteral("probe_endpoint"));
}

// The target line comes from the caller's title function when the record names an asset, and from
// a fixed text when it does not.
TEST(AIExecutionStepContent, TargetFallsBackWithoutAnAsset)
{
    // Counts the calls of the title function, to show that a record without an asset does not
    // reach it.
    int asked = 0;
    // Puts the stable id into the title, so the check on the target proves both that the function
    // was asked and which asset it was given.
    const AIExecutionStepContent::TargetTitle title = [&](const AIAssetID& id) {
        ++asked;
        return QStringLiteral("Web 01 (%1)").arg(id.stableID());
    };
    // Listing the devices is about the whole catalog, so a missing asset is normal there and has
    // its own text. For ssh_exec the same gap reads as a target that was not recorded.
    const AIExecutionStepContent listing = AIExecutionStepContent::make(record(QStringLiteral("list_devices")), title);
    EXPECT_EQ(listing.target, QStringLiteral("本轮授权设备目录"));
    EXPECT_FALSE(listing.assetID);
    EXPECT_EQ(AIExecutionStepContent::make(record(QStringLiteral("ssh_exec")), title).target,
              QStringLiteral("未记录设备目标"));
    EXPECT_EQ(asked, 0);

    AIOpsReadEvidence withAsset = record(QStringLiteral("ssh_exec"));
    // The step must carry this id on unchanged, as well as the title made from it.
    withAsset.result.assetID = AIAssetID::make(AIAssetKind::linuxHost, u"linux:web-01");
    const AIExecutionStepContent content = AIExecutionStepContent::make(withAsset, title);
    EXPECT_EQ(content.target, QStringLiteral("Web 01 (linux:web-01)"));
    EXPECT_EQ(content.assetID, withAsset.result.assetID);
    EXPECT_EQ(content.symbol, QStringLiteral("terminal"));
    EXPECT_EQ(AIExecutionStepContent::make(record(QStringLiteral("list_devices")), title).symbol,
              QStringLiteral("wrench.and.screwdriver"));
    // The source appears under its raw name, and a record without a sample time says so instead of
    // showing an empty line.
    EXPECT_EQ(content.sourceLine, QStringLiteral("来源：ssh"));
    EXPECT_EQ(content.sampleTime, QStringLiteral("未记录采样时间"));
}

// Changes one record step by step, so the order of the checks matters: first not truncated, then
// truncated without a usable count, then with one.
TEST(AIExecutionStepContent, TruncationNoteCountsWhatWasLeftOut)
{
    AIOpsReadEvidence evidence = record(QStringLiteral("list_processes"));
    EXPECT_FALSE(AIExecutionStepContent::make(evidence, {}).truncationNote);
    evidence.result.truncated = true;
    EXPECT_EQ(AIExecutionStepContent::make(evidence, {}).truncationNote, QStringLiteral("结果已截断，部分输出未返回"));
    // A count of -2 cannot be shown as a number of items, so the note falls back to the text
    // without a number.
    evidence.result.omittedCount = -2;
    EXPECT_EQ(AIExecutionStepContent::make(evidence, {}).truncationNote, QStringLiteral("结果已截断，部分输出未返回"));
    // A positive count is named in the note: 3 gives 未返回 3 项.
    evidence.result.omittedCount = 3;
    EXPECT_EQ(AIExecutionStepContent::make(evidence, {}).truncationNote, QStringLiteral("结果已截断 · 未返回 3 项"));
}

// Goes through the receipt of a command. A member of the wrong type is treated like a missing one
// and is not converted.
TEST(AIExecutionStepContent, CommandReceiptMembersCountOnlyInTheirOwnType)
{
    struct Case {
        const char* name;
        AIJSONValue payload;
        bool hasCommand;
        const char* header;
        // The expected body in its order. The flag is true for the headings stdout and stderr, and
        // false for the text and the placeholder.
        std::vector<AIExecutionStepContent::BodyText> body;
    };
    const auto s = [](const char* text) { return AIJSONValue::string(QString::fromUtf8(text)); };
    // An exit code given as the text "1" leaves the header at 工具回执, while the number 2.6 is
    // rounded and shown as 3. A stdout that is empty or a number gets the placeholder, but a
    // single space is output and stays. An empty stderr adds no heading. The detail comes before
    // both streams.
    const Case cases[] = {
        {"empty command still counts",
         object({{"command", s("")}, {"stdout", s("")}, {"stderr", s("")}}),
         true,
         "工具回执",
         {{"stdout", true}, {"（无标准输出）", false}}},
        {"exit code zero and error output",
         object({{"command", s("uptime")}, {"stdout", s(" 10:00 up 3 days")}, {"stderr", s("warning")},
                 {"exitCode", AIJSONValue::number(0)}, {"detail", s("ran once")}}),
         true,
         "退出码：0",
         {{"ran once", false}, {"stdout", true}, {" 10:00 up 3 days", false}, {"stderr", true}, {"warning", false}}},
        {"exit code as text is no exit code",
         object({{"command", s("false")}, {"exitCode", s("1")}, {"stdout", AIJSONValue::number(4)}}),
         true,
         "工具回执",
         {{"stdout", true}, {"（无标准输出）", false}}},
        {"white space is output",
         object({{"command", s("echo")}, {"stdout", s(" ")}, {"exitCode", AIJSONValue::number(2.6)}}),
         true,
         "退出码：3",
         {{"stdout", true}, {" ", false}}},
        {"command of another type is none",
         object({{"command", AIJSONValue::number(1)}, {"stdout", s("x")}}),
         false,
         "工具回执",
         {}},
    };
    for (const Case& c : cases) {
        // An empty title function is enough here, because these records have no asset to ask
        // about.
        const AIExecutionStepContent content = AIExecutionStepContent::make(record(QStringLiteral("ssh_exec"), c.payload), {});
        EXPECT_EQ(bool(content.command), c.hasCommand) << c.name;
        EXPECT_EQ(content.detailsLabel, c.hasCommand ? QStringLiteral("命令与结果") : QStringLiteral("原始结果")) << c.name;
        EXPECT_EQ(content.receiptHeader, QString::fromUtf8(c.header)) << c.name;
        // Without a command the body is the result as JSON, which the next test looks at, so the
        // empty list in that row is not compared.
        if (c.hasCommand) {
            EXPECT_EQ(content.body, c.body) << c.name;
        }
    }
}

// The two forms have different uses: the compact one is a single line, the pretty one is what the
// body shows. They must hold the same data.
TEST(AIExecutionStepContent, ReadResultShowsIndentedJSONAndCopiesOneLine)
{
    // The members are written with zeta first, so that the order checked below comes from the
    // sorting and not from the input.
    AIOpsReadEvidence evidence = record(QStringLiteral("get_service_status"),
                                        object({{QStringLiteral("zeta"), AIJSONValue::number(1)},
                                                {QStringLiteral("alpha"), AIJSONValue::string(QStringLiteral("a/b"))}}));
    evidence.result.sampledAt = Date::fromUnixSeconds(1766145600); // 2025-12-19T12:00:00Z
    const AIExecutionStepContent content = AIExecutionStepContent::make(evidence, {});
    ASSERT_TRUE(content.compactResult);
    ASSERT_TRUE(content.prettyResult);
    // The compact form is byte for byte what the result itself encodes to, so the text copied from
    // a step equals the encoded record.
    EXPECT_EQ(content.compactResult->toUtf8(), evidence.result.encodedJSON());
    EXPECT_FALSE(content.compactResult->contains(QLatin1Char('\n')));
    EXPECT_TRUE(content.compactResult->contains(QStringLiteral("\"sampledAt\":\"2025-12-19T12:00:00Z\"")));
    // One text in the body: the indented form, keys sorted at every level.
    ASSERT_EQ(content.body.size(), 1u);
    const QString& pretty = content.body[0].text;
    EXPECT_EQ(pretty, *content.prettyResult);
    // One level of indentation is two spaces, and the colon is followed by a space.
    EXPECT_TRUE(pretty.contains(QStringLiteral("\n  \"collection\": \"observed\"")));
    EXPECT_LT(pretty.indexOf(QStringLiteral("\"alpha\"")), pretty.indexOf(QStringLiteral("\"zeta\"")));
    EXPECT_FALSE(pretty.contains(QStringLiteral("\"assetID\""))); // no asset: the member is left out
    // Compared as parsed documents, since the texts differ in white space. Indenting must not
    // change a value or drop a member.
    EXPECT_EQ(QJsonDocument::fromJson(pretty.toUtf8()), QJsonDocument::fromJson(content.compactResult->toUtf8()));
}

TEST(AIExecutionStepContent, ResultThatCannotBeWrittenLeavesOutTheResultPart)
{
    // JSON has no form for infinity, so encoding this result fails as a whole. The command is read
    // from the payload's member and not from the encoded text, which is why it is still there.
    const AIOpsReadEvidence evidence = record(
        QStringLiteral("ssh_exec"),
        object({{QStringLiteral("command"), AIJSONValue::string(QStringLiteral("df -h"))},
                {QStringLiteral("ratio"), AIJSONValue::number(std::numeric_limits<double>::infinity())}}));
    const AIExecutionStepContent content = AIExecutionStepContent::make(evidence, {});
    EXPECT_EQ(content.command, QStringLiteral("df -h"));
    EXPECT_FALSE(content.compactResult);
    EXPECT_FALSE(content.prettyResult);
}

// A record belongs to a reply when its id names an assistant message of the conversation. The
// others are kept in a list of their own and are not dropped.
TEST(AIOpsReadEvidenceGroups, RecordsGroupByReplyInStoredOrder)
{
    const auto message = [](const char* id, LLMRole role) {
        return LLMMessage{QString::fromLatin1(id), role, QStringLiteral("text"), {}};
    };
    const std::vector<LLMMessage> messages{message("q1", LLMRole::user), message("r1", LLMRole::assistant),
                                           message("q2", LLMRole::user), message("r2", LLMRole::assistant)};
    // Gives the record the number n as its id, so the expected groups below can be written as
    // numbers.
    const auto made = [](int n, std::optional<QString> reply) {
        AIOpsReadEvidence evidence = record(QStringLiteral("ssh_exec"));
        evidence.id = fixedUuid(n);
        evidence.assistantMessageID = std::move(reply);
        return evidence;
    };
    // Records 1 and 3 name r1, and 2 names r2. The other four find no reply: 4 names a user's
    // message, 5 an id that is not there, 6 none at all, and 7 differs from r1 in case.
    const std::vector<AIOpsReadEvidence> evidence{made(1, QStringLiteral("r1")), made(2, QStringLiteral("r2")),
                                                  made(3, QStringLiteral("r1")), made(4, QStringLiteral("q1")),
                                                  made(5, QStringLiteral("gone")), made(6, std::nullopt),
                                                  made(7, QStringLiteral("R1"))};
    const AIOpsReadEvidenceGroups groups = AIOpsReadEvidenceGroups::grouped(evidence, messages);
    // Two keys, so neither q1 nor R1 opened a group. It is an ASSERT because at() below would
    // throw for a missing key.
    ASSERT_EQ(groups.byReply.size(), 2u);
    const auto ids = [](const std::vector<AIOpsReadEvidence>& list) {
        std::vector<QUuid> out;
        for (const AIOpsReadEvidence& e : list)
            out.push_back(e.id);
        return out;
    };
    EXPECT_EQ(ids(groups.byReply.at(QStringLiteral("r1"))), (std::vector<QUuid>{fixedUuid(1), fixedUuid(3)}));
    EXPECT_EQ(ids(groups.byReply.at(QStringLiteral("r2"))), (std::vector<QUuid>{fixedUuid(2)}));
    EXPECT_EQ(ids(groups.unassociated),
              (std::vector<QUuid>{fixedUuid(4), fixedUuid(5), fixedUuid(6), fixedUuid(7)}));

    // A reply without records gets no empty entry, so a reader of the map has to expect missing
    // keys.
    const AIOpsReadEvidenceGroups none = AIOpsReadEvidenceGroups::grouped({}, messages);
    EXPECT_TRUE(none.byReply.empty());
    EXPECT_TRUE(none.unassociated.empty());
}

// The flag chooses the wording for historical records. The English guard comes after the Chinese
// checks, because it applies from its own line to the end of the test.
TEST(AIOpsReadEvidenceGroups, CountLines)
{
    EXPECT_EQ(AIOpsReadEvidenceGroups::countLine(3, false), QStringLiteral("3 次工具调用"));
    EXPECT_EQ(AIOpsReadEvidenceGroups::countLine(2, true), QStringLiteral("历史工具记录 · 2 次调用"));
    LanguageGuard english(QStringLiteral("en"));
    EXPECT_EQ(AIOpsReadEvidenceGroups::countLine(3, false), QStringLiteral("3 tool calls"));
}

} // namespace
} // namespace tw
