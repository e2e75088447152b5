#pragma once

// The coloured dot and state text of one systemd service, used by the
// service previews and the service views.

#include "design/views/TWWidget.h"
#include "linux/LinuxServiceUnit.h"

namespace tw {

// The state's text is linuxServiceRuntimeStateDisplayName (the unit's own).
// Green running and reloading, amber activating and deactivating, red
// failed, grey otherwise.
DynamicColor linuxServiceRuntimeStateColor(LinuxServiceRuntimeState state);

class LinuxServiceStateLabel : public TWWidget {
    Q_OBJECT
public:
    explicit LinuxServiceStateLabel(LinuxServiceRuntimeState state, QWidget* parent = nullptr);

    LinuxServiceRuntimeState state() const { return state_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LinuxServiceRuntimeState state_;
};

} // namespace tw
