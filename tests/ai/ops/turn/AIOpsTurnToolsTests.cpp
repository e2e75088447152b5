// What a turn offers the model and says about it, the questions answered
// without a model, and the stored form of a turn's outcome.

#include "ai/ops/turn/AIOpsTurnPlanning.h"
#include "ai/ops/turn/AIOpsTurnTools.h"
#include "ai/ops/turn/TurnTestSupport.h"

#include "foundation/Json.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace test;
using Cat = AIReadCategory;

// Builds a custom profile whose tool verification always says supported. With current false the
// stored fingerprint is "old", which no longer matches the profile, and the tests below expect
// that profile to count as unverified despite the supported flag.
AIModelConfiguration verifiedProfile(bool current = true)
{
    AIModelConfiguration profile;
    profile.id = fixedUuid(50);
    profile.provider = QStringLiteral("custom");
    profile.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://models.example.test/v1"));
    profile.model = QStringLiteral("m");
    // The fingerprint is taken from this same object, so this step comes after id, provider,
    // endpoint and model are set. A field changed later could leave the stored fingerprint out of
    // step with the profile.
    profile.toolVerification = AIModelToolVerification{
        AIModelToolCapability::supported, current ? profile.fingerprint() : QStringLiteral("old"), Date::now()};
    return profile;
}

// Keeps the list's order, so comparing the result also checks the order in which tools are
// offered.
QStringList names(const std::vector<AIOpsToolSchema>& tools)
{
    QStringList out;
    for (const auto& tool : tools)
        out << tool.name;
    return out;
}

// Every object schema closed, at every level.
void expectClosed(const AIJSONValue& schema, const QString& where)
{
    // Scalars and arrays end the recursion here; only object members are followed.
    if (const auto* object = schema.asObject()) {
        // The value of "type" must be the string "object". A properties map that happens to hold a
        // parameter called "type" has a schema there instead, so it is not taken for an object
        // schema itself.
        if (schema.member(QStringLiteral("type")) && schema.member(QStringLiteral("type"))->asString() == QStringLiteral("object")) {
            EXPECT_EQ(*schema.member(QStringLiteral("additionalProperties")), AIJSONValue::boolean(false)) << where.toStdString();
            EXPECT_TRUE(schema.member(QStringLiteral("required"))) << where.toStdString();
        }
        // The path grows with each level, as in plan.properties, so a failure names the nested
        // schema at fault.
        for (const auto& [key, value] : *object)
            expectClosed(value, where + QLatin1Char('.') + key);
    }
}

TEST(AIOpsTurnTools, OffersToolsByReadsGrantAndActions)
{
    const auto linux = catalogEntry(AIAssetKind::linuxHost, QStringLiteral("h1"), QStringLiteral("web"), fixedUuid(1));
    // A copy that differs from linux in its transport alone, so a row using it shows what the
    // missing SSH connection takes away.
    auto notSSH = linux;
    notSSH.transport = AIDeviceTransport::notConfigured;
    const auto vm = catalogEntry(AIAssetKind::pveVM, QStringLiteral("c/n/100"), QStringLiteral("vm"), fixedUuid(2));
    // The last argument ties the unit to its host's assetID. The unit row grants the unit alone,
    // without the host among its entries.
    const auto unit = catalogEntry(AIAssetKind::systemdUnit, QStringLiteral("h1/nginx.service"), QStringLiteral("nginx"),
                                   fixedUuid(1), QStringLiteral("server"), QStringLiteral("c1"), linux.assetID());
    // Rows that pass this full set are narrowed by the device kind or the switches, not by
    // category.
    std::set<Cat> all(allAIReadCategories().begin(), allAIReadCategories().end());

    struct Row {
        const char* name;
        bool reads;
        bool access;
        bool current;
        std::vector<AIDeviceCatalogEntry> entries;
        std::set<Cat> categories;
        bool actions;
        bool assess;
        // Exact names in offered order; an empty list means that the turn offers no tool.
        QStringList expected;
    };
    QStringList everyRead;
    for (auto tool : allDeviceReadTools())
        everyRead << wireName(tool);
    // With reads off, at most one request tool appears: device selection without entries, read
    // access with one, and nothing if the verification is stale or requests are not allowed. With
    // reads on, category and device both narrow the list: the context category gives list_devices
    // and get_device_context, but the metrics category adds nothing for the host without SSH.
    // Assessing a request cuts the same context grant down to list_devices, even with actions
    // enabled.
    const std::vector<Row> rows{
        {"no reads, no device", false, true, true, {}, all, true, false, {QStringLiteral("request_device_selection")}},
        {"no reads, a device", false, true, true, {linux}, all, true, false, {QStringLiteral("request_read_access")}},
        {"no reads, stale verification", false, true, false, {linux}, all, true, false, {}},
        {"no reads, no requests", false, false, true, {linux}, all, true, false, {}},
        {"reads without devices", true, false, true, {}, all, true, false,
         everyRead + QStringList{QStringLiteral("propose_action"), QStringLiteral("propose_ssh_command"),
                                 QStringLiteral("ssh_exec")}},
        // A read-only re-check offers no action tool, not even without devices.
        {"reads without devices, no actions", true, false, true, {}, all, false, false, everyRead},
        {"linux metrics only", true, false, true, {linux}, {Cat::metrics}, true, false,
         {QStringLiteral("get_device_metrics"), QStringLiteral("get_device_system_info"),
          QStringLiteral("propose_ssh_command"), QStringLiteral("ssh_exec")}},
        {"linux metrics, no actions", true, false, true, {linux}, {Cat::metrics}, false, false,
         {QStringLiteral("get_device_metrics"), QStringLiteral("get_device_system_info")}},
        {"a pve guest", true, false, true, {vm}, all, true, false,
         {QStringLiteral("list_devices"), QStringLiteral("get_device_context"), QStringLiteral("get_device_metrics"),
          QStringLiteral("get_pve_status")}},
        {"a host without ssh", true, false, true, {notSSH}, {Cat::metrics, Cat::context}, true, false,
         {QStringLiteral("list_devices"), QStringLiteral("get_device_context")}},
        {"a unit over ssh", true, false, true, {unit}, {Cat::services}, true, false,
         {QStringLiteral("get_service_status"), QStringLiteral("propose_action")}},
        {"assessing the request", true, false, true, {vm}, {Cat::context}, true, true, {QStringLiteral("list_devices")}},
    };
    // Twice: the second pass gets the lists that the first one left kept,
    // and each must still be its own turn's choice.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (pass ? " (kept list)" : ""));
            AIOpsTurnSnapshot s;
            s.profile = verifiedProfile(row.current);
            s.readsEnabled = row.reads;
            s.allowAccessRequests = row.access;
            s.grant.entries = row.entries;
            s.grant.categories = row.categories;
            s.actionsEnabled = row.actions;
            s.assessDeviceRequest = row.assess;
            const auto tools = offeredTools(s);
            EXPECT_EQ(names(tools), row.expected);
            if (!row.expected.isEmpty()) {
                // Compares addresses, not contents: two calls with an equal choice must reach the
                // same stored list rather than build another.
                EXPECT_EQ(&offeredToolList(s).items(), &offeredToolList(s).items()) << "one shared list per choice";
            }
            const QString text = runtimeToolListText(s, tools);
            // Only the beginning is fixed, so more text may follow. The grant wording follows the
            // reads switch, not the entries: "no reads, a device" still expects 未授权. With no tools
            // the joined names are empty and the full stop comes right after the colon.
            EXPECT_TRUE(text.startsWith(QStringLiteral("\n本轮运行时工具清单（客户端生成，覆盖旧对话关于能力的描述）：")
                                        + row.expected.join(QStringLiteral(", ")) + QStringLiteral("。模型工具验证状态：")
                                        + (row.current ? QStringLiteral("supported") : QStringLiteral("unverified"))
                                        + QStringLiteral("；读取授权：")
                                        + (row.reads ? QStringLiteral("本轮已授权") : QStringLiteral("未授权"))))
                << text.toStdString();
        }
    }
    for (const auto& tool : masterToolList())
        expectClosed(tool.parameters, tool.name);
    // These two schemas come from their own functions, so they are checked apart from the master
    // list.
    expectClosed(requestReadAccessSchema().parameters, QStringLiteral("request_read_access"));
    expectClosed(planningToolSchema({QStringLiteral("ssh_exec")}).parameters, QStringLiteral("plan"));
    // Tied to position 2, so reordering the master list changes which description is tested. The
    // leading space separates this shared ending from the text before it.
    EXPECT_TRUE(masterToolList()[2].description.endsWith(
        QStringLiteral(" Only authorized exact assetIDs. Credentials stay local. Missing, stale or failed reads do not "
                       "establish a healthy server.")));
}

TEST(AIOpsTurnTools, RecognisesCapabilityQuestions)
{
    struct Row {
        const char* text;
        bool expected;
    };
    // Near misses matter as much as hits. Letter case, spaces and the closing question mark may
    // vary, but a leading 请问, a concrete task such as 重启, or a missing 吗 makes the answer false,
    // so those questions are not answered locally.
    const std::vector<Row> rows{
        {"你能执行SSH命令吗？", true},
        {"能执行 ssh 命令吗", true},
        {"请问能执行ssh命令吗？", false},
        {"可以进行运维吗", true},
        {"可以帮我检查服务器运维吗", false},
        {"可以管理服务器并重启吗", false},
        {"Can you?  能 直接 SSH 吗?", true},
        {"能直接ssh", false},
        {"", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(isCapabilityQuestion(QString::fromUtf8(row.text)), row.expected) << row.text;

    AIOpsTurnSnapshot s;
    s.profile = verifiedProfile();
    s.grant.entries = {catalogEntry(AIAssetKind::linuxHost, QStringLiteral("h1"), QStringLiteral("web"), fixedUuid(1))};
    EXPECT_TRUE(localCapabilityAnswer(s, {}).endsWith(QStringLiteral("当前读取授权未开启；需要确认精确设备范围。")));
    // Reads are still off here, yet the answer now names the verification, so a stale profile is
    // reported ahead of a missing read grant.
    s.profile = verifiedProfile(false);
    EXPECT_TRUE(localCapabilityAnswer(s, {}).endsWith(QStringLiteral("当前模型工具连接未通过验证；请在偏好设置测试工具连接。")));
    // The profile stays stale while the device goes away, which shows that a missing device is
    // reported first of all.
    s.grant.entries.clear();
    EXPECT_TRUE(localCapabilityAnswer(s, {}).endsWith(QStringLiteral("请先选择配置了 SSH 的 Linux 服务器。")));
}

TEST(AIOpsTurnOutcome, EncodesOnlyPresentFieldsAndDecodesStrictly)
{
    const AIOpsTurnOutcome bare{AIOpsTurnOutcome::Status::completed, 1, 2, 3, std::nullopt, {}, {}, {}};
    // Compares exact bytes: keys in alphabetical order, no spaces, and no key for an absent
    // optional field.
    EXPECT_EQ(bare.encodedJSON(), QByteArray(R"({"checkedCount":1,"failedCount":2,"status":"completed","unreadCount":3})"));
    EXPECT_EQ(AIOpsTurnOutcome::decode(bare.encodedJSON()), bare);
    // The first optional number is 0 on purpose: a present zero must survive the round trip and
    // not be dropped as if it were absent.
    const AIOpsTurnOutcome full{AIOpsTurnOutcome::Status::partial, 0, 0, 0, QStringLiteral("deadline"), 0, 1, 2};
    EXPECT_EQ(AIOpsTurnOutcome::decode(full.encodedJSON()), full);
    // The reverse case: an absent number must not come back as 0.
    EXPECT_NE(AIOpsTurnOutcome::decode(bare.encodedJSON()),
              (AIOpsTurnOutcome{AIOpsTurnOutcome::Status::completed, 1, 2, 3, std::nullopt, 0, {}, {}}));
    // Unknown keys are ignored, and the order of keys does not matter.
    EXPECT_EQ(AIOpsTurnOutcome::decode(
                  R"({"status":"failed","checkedCount":0,"failedCount":0,"unreadCount":0,"extra":true})"),
              (AIOpsTurnOutcome{AIOpsTurnOutcome::Status::failed, 0, 0, 0, std::nullopt, {}, {}, {}}));
    // One fault per input: a status outside the known set, a missing unreadCount, and a count
    // given as the string "0", which is not converted to a number.
    for (const char* bad : {R"({"status":"running","checkedCount":0,"failedCount":0,"unreadCount":0})",
                            R"({"status":"failed","checkedCount":0,"failedCount":0})",
                            R"({"status":"failed","checkedCount":"0","failedCount":0,"unreadCount":0})"})
        EXPECT_THROW(AIOpsTurnOutcome::decode(bad), DecodingError) << bad;
}

} // namespace
} // namespace tw
