#pragma once

// Fixtures the design tests share: a desktop appearance of the test's own and
// runtime statuses built from their three phases.

#include "design/DesktopAppearance.h"
#include "design/views/TWEffect.h"
#include "foundation/SettingsStore.h"
#include "runtime/ServerRuntimeStatus.h"
#include "support/TestSupport.h"

#include <QWidget>

#include <memory>
#include <optional>

namespace tw::test {

// A desktop appearance over temporary settings, without the portal, pinned to
// a system scheme and installed as the current one while it lives.
class ScopedAppearance {
public:
    explicit ScopedAppearance(ColorScheme scheme, bool applyApplicationPalette = false)
        : settings_(makeTemporarySettings()),
          appearance_(std::make_unique<DesktopAppearance>(
              *settings_, DesktopAppearance::Options{.usePortal = false,
                                                     .applyApplicationPalette = applyApplicationPalette}))
    {
        DesktopAppearance::setCurrent(appearance_.get());
        appearance_->setSystemColorSchemeOverride(scheme);
    }
    ~ScopedAppearance() { DesktopAppearance::setCurrent(nullptr); }
    ScopedAppearance(const ScopedAppearance&) = delete;
    ScopedAppearance& operator=(const ScopedAppearance&) = delete;

    DesktopAppearance* operator->() const { return appearance_.get(); }

private:
    std::shared_ptr<SettingsStore> settings_;
    std::unique_ptr<DesktopAppearance> appearance_;
};

inline ServerRuntimeStatus runtimeStatus(ServerDataPhase data, ServerAccessPhase access = ServerAccessPhase::unknown,
                                         ServerTransportPhase transport = ServerTransportPhase::unknown,
                                         std::optional<ServerRuntimeIssue> issue = std::nullopt)
{
    ServerRuntimeStatus s;
    s.data = data;
    s.access = access;
    s.transport = transport;
    s.issue = std::move(issue);
    return s;
}

// Where a widget's appearance stands: at its start (faded out, below its
// place) or in place (no effect left, or one at rest that only draws shadows).
inline bool appearanceStarting(const QWidget* widget)
{
    const auto* effect = qobject_cast<const TWEffect*>(widget->graphicsEffect());
    return effect && effect->opacity() < 1 && effect->offsetY() > 0;
}
inline bool standsInPlace(const QWidget* widget)
{
    const auto* effect = qobject_cast<const TWEffect*>(widget->graphicsEffect());
    return !effect || (effect->opacity() == 1 && effect->offsetY() == 0);
}

} // namespace tw::test
