#include "ai/ops/model/AIOpsToolCallChecks.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

AIOpsToolCall call(const QString& name)
{
    return AIOpsToolCall{QStringLiteral("call-1"), name, QByteArray("{}"), std::nullopt};
}

std::vector<AIOpsToolCall> calls(const QStringList& names)
{
    std::vector<AIOpsToolCall> out;
    for (const QString& name : names)
        out.push_back(call(name));
    return out;
}

TEST(AIOpsToolCallChecksTest, OfferedToolsMatchOnlyExactNames)
{
    const std::vector<AIOpsToolSchema> offered{{QStringLiteral("list_devices"), {}, AIJSONValue::object()},
                                               {QStringLiteral("get_device_metrics"), {}, AIJSONValue::object()}};
    const struct {
        QString name;
        bool offered;
    } cases[] = {
        {QStringLiteral("get_device_metrics"), true},
        {QStringLiteral("list_devices"), true},
        {QStringLiteral("Get_Device_Metrics"), false},
        {QStringLiteral(" list_devices"), false},
        {QStringLiteral("list_devices "), false},
        {QStringLiteral("list_processes"), false},
        {QString(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(callNamesOfferedTool(call(c.name), offered), c.offered) << c.name.toStdString();
    EXPECT_FALSE(callNamesOfferedTool(call(QStringLiteral("list_devices")), {}));
}

TEST(AIOpsToolCallChecksTest, OnlyListingAndContextCallsStayWithinTheDeviceContext)
{
    const struct {
        QStringList names;
        bool beyond;
    } cases[] = {
        {{}, false},
        {{"list_devices"}, false},
        {{"get_device_context", "list_devices", "get_device_context"}, false},
        {{"list_devices", "list_processes"}, true},
        {{"List_Devices"}, true},
        {{"get_device_context "}, true},
        {{"get_device_context", ""}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(callsBeyondDeviceContext(calls(c.names)), c.beyond) << c.names.join(u',').toStdString();
}

} // namespace
} // namespace tw
