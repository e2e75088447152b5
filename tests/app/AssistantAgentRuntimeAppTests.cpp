// The agent runtime side of the composition root: the agent workspace's
// read service over the program's one read-tool gateway, never listening,
// and the packaged runtime's availability worked out once at start-up. This
// build packages no runtime, so it reads as unavailable and no runtime is
// started.

#include "ai/agent/AIOpsBundledRuntimeProvider.h"
#include "ai/agent/AIOpsUnixReadToolService.h"
#include "ai/gateway/AIOpsReadToolGateway.h"
#include "app/TarnwickApp.h"
#include "foundation/MemorySecretStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace tw;

TEST(AssistantAgentRuntimeApp, MakesTheReadServiceOverTheGatewayAndFindsNoPackagedRuntime)
{
    TarnwickApp::Options options;
    options.refreshAtLaunch = false;
    TarnwickApp app(test::makeTemporarySettings(), std::make_shared<MemorySecretStore>(), options);

    AIOpsUnixReadToolService& service = app.aiAgentReadService();
    EXPECT_EQ(&service.gateway(), &app.aiReadToolGateway());
    EXPECT_FALSE(service.isRunning());
    EXPECT_EQ(service.listenerFD(), -1);
    EXPECT_FALSE(service.socketPath());
    EXPECT_TRUE(service.registrations().empty());
    EXPECT_EQ(service.active().count(), 0u);

    EXPECT_FALSE(app.aiAgentRuntimeAvailable());
    EXPECT_EQ(app.aiAgentRuntimeAvailable(), AIOpsBundledRuntimeProvider::isOfficialRuntimeAvailable());
}
