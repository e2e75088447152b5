#pragma once

// The right-hand inspector pane of a Linux server's page: the inspector of
// the selection's kind (process, service or file) from the module view
// table, or "选择不再可用" when the selection belongs to another server. It
// adds no frame or controls of its own; whether the selected object still
// exists is the inspector's concern.

#include "linux/LinuxInspectorSelection.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"

#include <QWidget>

namespace tw {

class LinuxInspectorView : public QWidget {
    Q_OBJECT
public:
    LinuxInspectorView(const LinuxModuleViewContext& context, const LinuxWorkspaceModuleViews& views,
                       LinuxInspectorSelection selection, QWidget* parent = nullptr);

    const LinuxInspectorSelection& selection() const { return selection_; }
    // The inspector shown (or the state in its place).
    QWidget* inspector() const { return inspector_; }

private:
    LinuxInspectorSelection selection_;
    QWidget* inspector_ = nullptr;
};

} // namespace tw
