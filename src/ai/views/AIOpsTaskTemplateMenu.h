#pragma once

// The submenu "开始排查任务" of the assistant toolbar's conversation menu:
// one plain entry per investigation task template (ai/conversations/
// AIOpsTaskTemplates.h), a divider before the technical checks, whose
// tooltips say which target to select first. No entry is ever disabled.
// Choosing one calls `choose` with the template; the workspace then runs
// startTaskTemplate and shows a refusal in its error alert.

#include "ai/conversations/AIOpsTaskTemplates.h"

#include <functional>

class QMenu;
class QWidget;

namespace tw {

// Adds the submenu to `menu` and returns it.
QMenu* addTaskTemplateMenu(QMenu* menu, std::function<void(const AIOpsTaskTemplate&)> choose);

} // namespace tw
