#pragma once

// Whether an action record counts as running at a moment: approved and not
// lapsed, executing, or waiting for its verification (commandSucceeded).
// The approval views count and sort by it. Pure; any thread.

#include "ai/actions/AIActionRecord.h"
#include "foundation/Date.h"

namespace tw {

bool isRunning(const AIActionRecord& record, const Date& now);

} // namespace tw
