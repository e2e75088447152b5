#pragma once

// Fixtures the design tests share: a desktop appearance of the test's own and
// runtime statuses built from their three phases.

#include "design/DesktopAppearance.h"
#include "foundation/SettingsStore.h"
#include "shell/base/ServerRuntimeStatus.h"
#include "support/TestSupport.h"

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

} // namespace tw::test
