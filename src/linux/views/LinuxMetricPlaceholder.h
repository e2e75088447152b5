#pragma once

// The card a resource page shows while its server has no live sample yet:
// the resource's symbol, that the resource is warming up in the background,
// and that the page fills by itself once the first sample arrives.

#include "design/views/DesktopChrome.h"
#include "inventory/LinuxServerModule.h"

namespace tw {

class LinuxMetricPlaceholder : public DesktopCard {
    Q_OBJECT
public:
    explicit LinuxMetricPlaceholder(LinuxServerModule resource, QWidget* parent = nullptr);

    LinuxServerModule resource() const { return resource_; }
    QString symbol() const;
    QString headline() const;
    static QString note();

private:
    LinuxServerModule resource_;
};

} // namespace tw
