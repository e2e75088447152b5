#pragma once

// The runtime provider of the packaged agent runtime. An instance carries the
// model profile and key of one agent session (the key in memory only, never
// printed); the class-level operations locate the runtime folder among the
// application's resources, read the manifest digest this build expects, and
// work out once per process whether the packaged runtime is available by
// running the bundle check.
//
// On Linux the application's resources are "<program folder>/../share/tarnwick"
// and the expected manifest digest is fixed at build time (the CMake cache
// value TARNWICK_AGENT_RUNTIME_MANIFEST_SHA256, empty by default: no runtime
// is packaged, so the runtime is unavailable and its folder is never read).

#include "ai/agent/AIOpsAgentRuntime.h"
#include "ai/agent/AIOpsOfficialRuntimeBundleVerifier.h"
#include "ai/models/AIModelConfiguration.h"
#include "foundation/Logging.h"

#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace tw {

// The once-computed availability: the first reader runs the check, readers
// meanwhile wait for its answer, later readers get the stored answer, even if
// the folder changes on disk. Every failure reads as false, unlogged.
class AIOpsRuntimeAvailability {
public:
    AIOpsRuntimeAvailability(std::function<std::optional<QString>()> expectedManifestSHA256,
                             std::function<std::optional<QString>()> runtimeBundleURL,
                             AIOpsOfficialRuntimeBundleVerifier verifier = AIOpsOfficialRuntimeBundleVerifier());
    bool value() const;
    bool isComputed() const;

private:
    std::function<std::optional<QString>()> expected_;
    std::function<std::optional<QString>()> root_;
    AIOpsOfficialRuntimeBundleVerifier verifier_;
    mutable std::once_flag once_;
    mutable bool value_ = false;
    mutable std::atomic<bool> computed_ = false;
};

class AIOpsBundledRuntimeProvider : public AIOpsAgentRuntimeProviding {
public:
    // The runtime folder below the resources.
    static constexpr const char* bundleFolder = "ZeredodORA/x86_64";

    AIOpsBundledRuntimeProvider(std::optional<AIModelConfiguration> modelConfiguration, std::optional<QString> apiKey);

    const std::optional<AIModelConfiguration>& modelConfiguration() const { return modelConfiguration_; }
    bool hasAPIKey() const { return apiKey_.has_value(); }
    bool directConnection() const { return directConnection_; }
    const std::optional<QString>& preflightManifestSHA256() const { return preflightManifestSHA256_; }

    bool isRuntimeAvailable() const override { return isOfficialRuntimeAvailable(); }

    // The application's resource folder, none when it cannot be told (no
    // application object).
    static std::optional<QString> resourceDirectory();
    // The resource folder plus "ZeredodORA/x86_64"; none without one.
    static std::optional<QString> runtimeBundleURL();
    // The digest this build expects of the runtime's "manifest.json",
    // unchanged; none when the build names none.
    static std::optional<QString> expectedManifestSHA256();
    // Computed on first use, once per process.
    static bool isOfficialRuntimeAvailable();

private:
    std::optional<AIModelConfiguration> modelConfiguration_;
    std::optional<QString> apiKey_;
    bool directConnection_ = false;
    AIOpsOfficialRuntimeBundleVerifier verifier_;
    std::optional<QString> preflightManifestSHA256_;
};

TW_REDACTED_DEBUG(AIOpsBundledRuntimeProvider)

} // namespace tw
