#pragma once

class QWidget;

namespace tw::appwindows {

// Brings one of the program's own windows forward: shown, un-minimised,
// raised and active (the settings, personal-account and vault windows).
void bringForward(QWidget& window);

} // namespace tw::appwindows
