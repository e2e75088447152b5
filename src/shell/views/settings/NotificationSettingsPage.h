#pragma once

// The notification page of the settings window: the CPU and memory
// thresholds of the desktop alert center, and the request for permission to
// show notifications.

#include <QString>

namespace tw {

class SettingsFormPage;
struct SettingsPageContext;

// A threshold ratio as the page shows it: a percentage without fraction
// digits in the current locale (0.9 is "90%"), also outside the slider's range.
QString alertThresholdText(double ratio);

void buildNotificationsPage(SettingsFormPage& page, const SettingsPageContext& context);

} // namespace tw
