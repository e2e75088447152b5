/*
 * Linear name scans over a reply's tool calls; the coordinator runs the first on each call before
 * dispatch, and the second decides whether the turn then expects a live read.
 */
#include "ai/ops/model/AIOpsToolCallChecks.h"

#include "ai/reads/AIDeviceReadTool.h"

#include <algorithm>

namespace tw {

bool callNamesOfferedTool(const AIOpsToolCall& call, const std::vector<AIOpsToolSchema>& tools)
{
    return std::any_of(tools.begin(), tools.end(), [&call](const AIOpsToolSchema& tool) { return tool.name == call.name; });
}

bool callsBeyondDeviceContext(const std::vector<AIOpsToolCall>& calls)
{
    const QString listing = wireName(AIDeviceReadTool::listDevices);
    const QString context = wireName(AIDeviceReadTool::getDeviceContext);
    // One other name is enough: list_devices beside ssh_exec gives true, list_devices twice gives
    // false.
    return std::any_of(calls.begin(), calls.end(), [&](const AIOpsToolCall& call) {
        return call.name != listing && call.name != context;
    });
}

} // namespace tw
