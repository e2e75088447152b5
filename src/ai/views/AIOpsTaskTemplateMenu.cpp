/*
 * Builds a submenu from the template table and passes the chosen entry to one shared callback.
 */
#include "ai/views/AIOpsTaskTemplateMenu.h"

#include "foundation/AppLanguage.h"

#include <QAction>
#include <QMenu>

#include <memory>

namespace tw {

QMenu* addTaskTemplateMenu(QMenu* menu, std::function<void(const AIOpsTaskTemplate&)> choose)
{
    QMenu* submenu = menu->addMenu(localized("开始排查任务"));
    submenu->setObjectName(QStringLiteral("ai-task-template-menu"));
    submenu->setToolTipsVisible(true);
    // The handlers share one callback object, which lives as long as a handler still holds it,
    // well after this function has returned.
    auto shared = std::make_shared<std::function<void(const AIOpsTaskTemplate&)>>(std::move(choose));
    for (const AIOpsTaskTemplate& entry : aiOpsTaskTemplates()) {
        if (entry.dividerBefore)
            submenu->addSeparator();
        QAction* action = submenu->addAction(localized(entry.entry));
        if (entry.toolTip)
            action->setToolTip(localized(entry.toolTip));
        const AIOpsTaskTemplate* chosen = &entry; // the table lives for the whole run
        // With the submenu as context, the connection ends when the submenu is destroyed.
        QObject::connect(action, &QAction::triggered, submenu, [shared, chosen] {
            if (*shared)
                (*shared)(*chosen);
        });
    }
    return submenu;
}

} // namespace tw
