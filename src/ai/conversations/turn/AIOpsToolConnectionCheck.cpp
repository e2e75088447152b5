/*
 * Settles whether a turn may read devices, first by probing the model's tool support when no valid
 * verification exists, then by activating and validating the grant. The result of the probe is
 * written to launch.profile, which later steps of the turn read.
 */
#include "ai/conversations/turn/AIOpsToolConnectionCheck.h"

#include "ai/conversations/turn/AIOpsTurnNotices.h"
#include "foundation/Error.h"

namespace tw {

bool hasValidToolVerification(const AIModelConfiguration& profile)
{
    return profile.toolVerification && profile.toolVerification->fingerprint == profile.fingerprint()
           && profile.toolVerification->capability == AIModelToolCapability::supported;
}

namespace {

void throwIfCancelled(const AIOpsToolCheckHost& host)
{
    if (host.isCancelled && host.isCancelled())
        throw CancellationError();
}

} // namespace

// `launch` and `host` are references used after the suspension, so the caller must keep both alive
// until the task ends; `key` is held by value.
QCoro::Task<std::optional<bool>> checkToolConnection(AIOpsTurnLaunch& launch, QString key,
                                                     const AIOpsToolCheckHost& host)
{
    if (launch.wantsDeviceReads) {
        if (!hasValidToolVerification(launch.profile)) {
            bool passed = false;
            std::optional<AIModelToolVerification> verification;
            std::exception_ptr failure;
            try {
                verification = co_await host.verifyTools(launch.profile, key);
            } catch (...) {
                failure = std::current_exception();
            }
            // Cancellation must not be mistaken for a failed probe; any other error falls through
            // to the unsupported verdict below.
            if (failure && isCancellation(failure))
                std::rethrow_exception(failure);
            throwIfCancelled(host);
            if (verification && verification->fingerprint == launch.profile.fingerprint()
                && verification->capability == AIModelToolCapability::supported) {
                // The turn may have been replaced while the probe was suspended, so this comes
                // before anything is stored or any notice is touched.
                if (host.isCurrent && !host.isCurrent())
                    co_return std::nullopt;
                launch.profile.toolVerification = *verification;
                try {
                    if (host.recordVerification)
                        host.recordVerification(launch.profile.id, *verification);
                    passed = true;
                } catch (...) {
                    passed = false;
                }
                if (passed && host.removeNotice)
                    host.removeNotice();
            }
            if (!passed) {
                throwIfCancelled(host);
                // The verdict goes only to the launch's copy and is not passed to
                // recordVerification.
                launch.profile.toolVerification = AIModelToolVerification{
                    AIModelToolCapability::unsupported, launch.profile.fingerprint(),
                    host.now ? host.now() : Date::now()};
                if (host.setNotice)
                    host.setNotice(aiTurnNotice::toolCheckFailed());
            }
        }
        if (!launch.hasAuthorizedGrant) {
            if (!hasValidToolVerification(launch.profile))
                co_return false;
            if (host.activateGrant)
                host.activateGrant(launch.grant);
        }
    } else if (!launch.hasAuthorizedGrant) {
        co_return false;
    }
    // Comes after the activation, so a grant activated just above is validated too.
    if (host.grants)
        host.grants->validate(launch.grant, launch.profile.fingerprint());
    co_return true;
}

} // namespace tw
