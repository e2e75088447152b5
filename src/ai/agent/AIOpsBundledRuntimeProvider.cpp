/*
 * Finds the packaged runtime's folder and expected manifest digest, and settles once per process
 * whether that runtime can be used. isOfficialRuntimeAvailable() hands the two lookup functions to
 * one static AIOpsRuntimeAvailability. Its value() asks for the digest, then the folder, and
 * passes both to the verifier, whose return or exception becomes the stored answer. A provider
 * instance adds the model profile and key of a session to this.
 */
#include "ai/agent/AIOpsBundledRuntimeProvider.h"

#include <QCoreApplication>
#include <QDir>

#ifndef TARNWICK_AGENT_RUNTIME_MANIFEST_SHA256
#define TARNWICK_AGENT_RUNTIME_MANIFEST_SHA256 ""
#endif

namespace tw {

AIOpsRuntimeAvailability::AIOpsRuntimeAvailability(std::function<std::optional<QString>()> expectedManifestSHA256,
                                                   std::function<std::optional<QString>()> runtimeBundleURL,
                                                   AIOpsOfficialRuntimeBundleVerifier verifier)
    : expected_(std::move(expectedManifestSHA256)), root_(std::move(runtimeBundleURL)), verifier_(std::move(verifier))
{
}

bool AIOpsRuntimeAvailability::value() const
{
    // An exception leaving this lambda would keep once_ unset and make the next reader repeat the
    // check. Catching the verifier's exceptions inside makes a failed check as final as a passed
    // one.
    std::call_once(once_, [this] {
        bool available = false;
        if (const auto expected = expected_()) {
            if (const auto root = root_()) {
                try {
                    verifier_.verify(*root, *expected);
                    available = true;
                } catch (...) {
                    // Any failure of the check reads as unavailable.
                }
            }
        }
        value_ = available;
        // Atomic because isComputed() reads it without going through once_, possibly while another
        // thread is still checking.
        computed_ = true;
    });
    return value_;
}

bool AIOpsRuntimeAvailability::isComputed() const { return computed_; }

AIOpsBundledRuntimeProvider::AIOpsBundledRuntimeProvider(std::optional<AIModelConfiguration> modelConfiguration,
                                                         std::optional<QString> apiKey)
    : modelConfiguration_(std::move(modelConfiguration)), apiKey_(std::move(apiKey)),
      directConnection_(modelConfiguration_ && modelConfiguration_->networkRoute == AIModelNetworkRoute::direct)
{
}

std::optional<QString> AIOpsBundledRuntimeProvider::resourceDirectory()
{
    if (!QCoreApplication::instance())
        return std::nullopt;
    // cleanPath() works on the text alone: "/opt/app/bin" gives "/opt/app/share/tarnwick", whether
    // or not that folder exists.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/tarnwick"));
}

std::optional<QString> AIOpsBundledRuntimeProvider::runtimeBundleURL()
{
    const auto resources = resourceDirectory();
    if (!resources)
        return std::nullopt;
    return *resources + QLatin1Char('/') + QLatin1String(bundleFolder) + QLatin1Char('/');
}

std::optional<QString> AIOpsBundledRuntimeProvider::expectedManifestSHA256()
{
    const QString value = QString::fromLatin1(TARNWICK_AGENT_RUNTIME_MANIFEST_SHA256);
    // An empty digest becomes none, which makes value() answer false before it asks for the
    // folder.
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

bool AIOpsBundledRuntimeProvider::isOfficialRuntimeAvailable()
{
    static const AIOpsRuntimeAvailability availability(&expectedManifestSHA256, &runtimeBundleURL);
    return availability.value();
}

} // namespace tw
