#pragma once

// The program's account settings for the fake cloud service on loopback:
// its origin and issuer as the official addresses, its certificate
// authority trusted, and sign-in pages handed to the stub browser.

#include "app/AppAccountService.h"
#include "app/TarnwickApp.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/OfficialCloudEndpoints.h"
#include "foundation/SettingsStore.h"
#include "support/FakeCloudFixture.h"
#include "support/StubBrowser.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tw::test {

inline AppAccountService::Deployment fakeCloudDeployment(const FakeCloudFixture& cloud, StubBrowser& stub)
{
    AppAccountService::Deployment deployment;
    deployment.endpoints = OfficialCloudEndpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
    deployment.extraCertificateAuthorities = {cloud.authority()};
    deployment.openURL = stub.opener();
    return deployment;
}

// What the app tests against the fake cloud service share, beside their own
// fixture base: the service on loopback answering the account's
// capabilities, the stub browser, a settings file and a data folder of the
// test's own, the program once a test makes it, and the operations the test
// runs on it, each awaited within the limit.
class FakeCloudApp {
public:
    static inline const QByteArray capabilities =
        R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
    static constexpr int limitMs = 120000;

protected:
    // Starts the service; the reason when it could not start (the test then
    // fails as a missing peer).
    std::optional<QString> startCloud()
    {
        if (auto missing = cloud.start())
            return missing;
        cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, capabilities);
        stub = std::make_unique<StubBrowser>(QList<QSslCertificate>{cloud.authority()});
        defaults = makeTemporarySettings();
        previousDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
        return std::nullopt;
    }

    // Ends what the test started: its operations, the program, then the
    // data folder's variable as it was.
    void stopApp()
    {
        operations.clear();
        app.reset();
        turnEventLoop();
        if (previousDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", previousDataHome);
    }

    // The program's options: no start-up refresh or monitoring, every file
    // of the assistant and the history in the test's folder, the account
    // on the fake service.
    TarnwickApp::Options options()
    {
        TarnwickApp::Options out;
        out.refreshAtLaunch = false;
        out.monitorLinuxServers = false;
        out.refreshProxmoxClusters = false;
        out.monitoringHistoryFile = folder.filePath(QStringLiteral("linux-history-v1.json"));
        out.pveHistoryFile = folder.filePath(QStringLiteral("pve-history.json"));
        out.conversationHistoryFile = folder.filePath(QStringLiteral("ai-operations-v2/history.json"));
        out.legacyConversationsFile = folder.filePath(QStringLiteral("ai-conversations-v1.json"));
        out.actionsFile = folder.filePath(QStringLiteral("actions.json"));
        out.associationsFile = folder.filePath(QStringLiteral("associations.json"));
        out.investigationsDirectory = folder.filePath(QStringLiteral("ai-agent-events-v1"));
        out.account = fakeCloudDeployment(cloud, *stub);
        return out;
    }

    template <class T>
    std::shared_ptr<Ended<T>> run(QCoro::Task<T> task)
    {
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(waitUntilDone(ended, limitMs)) << stub->failure().toStdString();
        return ended;
    }
    std::shared_ptr<Ended<Nothing>> run(QCoro::Task<void> task) { return run(asValue(std::move(task))); }

    FakeCloudFixture cloud;
    std::unique_ptr<StubBrowser> stub;
    QTemporaryDir folder;
    QTemporaryDir dataHome;
    QByteArray previousDataHome;
    std::shared_ptr<SettingsStore> defaults;
    std::unique_ptr<TarnwickApp> app;
    Operations operations;
};

} // namespace tw::test
