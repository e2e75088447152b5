/*
 * Checks what the client does before any request leaves it: how an address becomes a base URL and
 * which error each refusal gives. The tests start a call, collect the exception it ends in and
 * compare its case or text. The order of steps within a test matters, because one client carries
 * its address and state from one configure call to the next.
 */
#include "foundation/SettingsStore.h"
#include "pve/PVEClient.h"
#include "pve/PVETestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tw;
using test::describe;
using test::failureOf;
using Validation = PVEConnectionValidationError::Case;

namespace {
// The client holds on to the pin store and the pin store to the settings, so the members must stay
// in this order. Each test gets a fresh set, with no pins and no address configured.
class PVEClientTest : public ::testing::Test {
protected:
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    PVEClient client{pins};
};

// Compares the whole error, text included, so another PVEError or any other exception type gives
// false. The pointer must hold an exception, as rethrowing requires one.
bool isConnectionFailure(const std::exception_ptr& failure, const QString& text)
{
    try {
        std::rethrow_exception(failure);
    } catch (const PVEError& error) {
        return error == PVEError::connectionFailed(text);
    } catch (...) {
        return false;
    }
}
} // namespace

TEST_F(PVEClientTest, ConfigureNormalisesTheAddress)
{
    // In the third row the port inside the address wins over the argument: 8443 is kept, 8006
    // ignored, the scheme lowercased and the path dropped. The fourth row loses its capitals and
    // the trailing dot. Port 65536 is one above the highest valid port.
    struct Row {
        const char* host;
        qint64 port;
        const char* baseURL;  // none: no base address
    } rows[] = {
        {" 192.0.2.10 ", 8006, "https://192.0.2.10:8006"},
        {"[2001:db8::5]", 8006, "https://[2001:db8::5]:8006"},
        {"HTTPS://192.0.2.10:8443/ui", 8006, "https://192.0.2.10:8443"},
        {"PVE1.Example.", 8006, "https://pve1.example:8006"},
        {"http://192.0.2.10", 8006, nullptr},
        {"192.0.2.10", 0, nullptr},
        {"192.0.2.10", 65536, nullptr},
        {"", 8006, nullptr},
    };
    // All rows share one client, so the first refused row, which follows a valid one, also proves
    // that a refused address clears the earlier base URL.
    for (const auto& row : rows) {
        client.configure(QString::fromUtf8(row.host), row.port, false);
        if (row.baseURL) {
            ASSERT_TRUE(client.baseURL()) << row.host;
            EXPECT_EQ(client.baseURL()->toString(), QString::fromUtf8(row.baseURL));
        } else {
            EXPECT_FALSE(client.baseURL()) << row.host;
            EXPECT_TRUE(isConnectionFailure(failureOf(client.send(PVEEndpoint::clusterResources())),
                                            "No base URL configured"));
            EXPECT_TRUE(isConnectionFailure(failureOf(client.authenticateToken("a!b", "c")), "No base URL configured"));
        }
    }
}

TEST_F(PVEClientTest, RefusalsBeforeAnythingIsSent)
{
    // Raw reads accept only the assistant's endpoints, base address or not.
    EXPECT_TRUE(isPVEError(failureOf(client.readRaw(PVEEndpoint::guest(PVEEndpoint::Case::guestConfig,
                                                                       PVEGuestKind::qemu, "pve1", 100))),
                           PVEError::Case::invalidResponse));
    // No address is configured yet, but the error is not the "No base URL configured" failure that
    // send gives, so the endpoint is judged first.
    EXPECT_TRUE(isPVEError(failureOf(client.readRaw(PVEEndpoint::nodeStatus("pve1"))), PVEError::Case::unauthorized));

    // Self-signed allowed and no pin: not even a connection (the address is
    // reserved for documentation and answers nothing).
    client.configure("192.0.2.10", 8006, true);
    auto failure = failureOf(client.authenticatePassword("root", "x", "pam"));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::certificateConfirmationRequired)) << describe(failure);

    // The address is still the one set above; invalidating alone makes the next send fail with
    // targetChanged.
    client.invalidate();
    failure = failureOf(client.send(PVEEndpoint::clusterResources()));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::targetChanged)) << describe(failure);

    // The owner's hook runs first and its failure stands.
    client.configure("192.0.2.10", 8006, false);
    client.setRequestAuthorization([](std::stop_token) -> QCoro::Task<> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call itself instead of arriving through the
        // awaited task.
        throw PVEConnectionValidationError(Validation::credentialRebindingRequired);
        co_return;
    });
    failure = failureOf(client.send(PVEEndpoint::clusterResources()));
    EXPECT_TRUE(isPVEValidationError(failure, Validation::credentialRebindingRequired)) << describe(failure);
}
