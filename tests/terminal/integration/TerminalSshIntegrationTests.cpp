// Terminal tabs against a private OpenSSH server on 127.0.0.1 (started by the
// test support fixture): the whole road from the workspace store through the
// session, its controller and the embedded SSH transport to the screen model.

#include "ssh/SSHHostKeyPins.h"
#include "support/SshdFixture.h"
#include "terminal/integration/LoopbackServer.h"
#include "support/TestSupport.h"
#include "terminal/DesktopTerminalCoordinator.h"
#include "terminal/TerminalWorkspaceStore.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace tw;

namespace {

class TerminalOverSsh : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string missing = test::SshdFixture::sharedMissingReason(true); !missing.empty())
            TW_SKIP_MISSING_PEER(missing);
        sshd_ = test::SshdFixture::shared();
        server_ = test::loopbackServer(*sshd_);
        credential_ = test::loopbackCredential(*sshd_);
        credential_.hostPublicKey = sshd_->hostKey();
        store_ = std::make_unique<TerminalWorkspaceStore>(*settings_, TerminalTransportFactory::withEmbeddedSSH());
        // The server's key is the approved pin of its endpoint.
        const QString pinned = sshd_->hostKey();
        const QString host = sshd_->host();
        const qint64 port = sshd_->port();
        setHostKeyPinLookup([pinned, host, port](const QString& h, qint64 p) -> std::optional<QString> {
            if (h == host && p == port)
                return pinned;
            return std::nullopt;
        });
    }

    void TearDown() override
    {
        coordinator_.reset();
        store_.reset();
        setHostKeyPinLookup({});
    }

    // Opens the server's SSH tab with a screen attached, as the terminal view does.
    std::shared_ptr<TerminalSession> open()
    {
        auto task = store_->openSSHSession(server_, credential_, store_->takeLease());
        auto session = store_->firstSession(server_.id, std::nullopt);
        EXPECT_TRUE(session);
        coordinator_ = std::make_unique<DesktopTerminalCoordinator>(session->controller(), &screen_,
                                                                    DesktopTerminalCoordinator::PlatformActions{});
        coordinator_->attach();
        EXPECT_TRUE(QTest::qWaitFor([&] { return session->state() != TerminalSessionState::connecting; }, 40000));
        EXPECT_TRUE(isLive(session->state())) << session->errorMessage().value_or(QString()).toStdString();
        return session;
    }

    bool screenShows(const QString& text, int milliseconds = 20000)
    {
        return QTest::qWaitFor([&] { return screen_.bufferText().contains(text); }, milliseconds);
    }

    test::SshdFixture* sshd_ = nullptr;
    std::shared_ptr<SettingsStore> settings_ = test::makeTemporarySettings();
    ManagedServer server_;
    KeychainManager::SSHCredentialInfo credential_;
    std::unique_ptr<TerminalWorkspaceStore> store_;
    TerminalScreen screen_{24, 80};
    std::unique_ptr<DesktopTerminalCoordinator> coordinator_;
};

TEST_F(TerminalOverSsh, OutputOfACommandLandsInTheScreen)
{
    auto session = open();
    coordinator_->sendInput("echo tarnwick-$((6*7))\r");
    EXPECT_TRUE(screenShows(QStringLiteral("tarnwick-42"))) << screen_.bufferText().toStdString();
    EXPECT_EQ(session->controller()->shellIntegration().lastSubmittedCommand, QStringLiteral("echo tarnwick-$((6*7))"));
    EXPECT_EQ(session->state(), TerminalSessionState::running);
    store_->close(*session);
}

TEST_F(TerminalOverSsh, ResizeReachesTheRemoteSide)
{
    auto session = open();
    coordinator_->scheduleResize(80, 24);
    // Once the controller has the size, the transport sends it before any
    // input that follows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->controller()->latestSize() == TerminalGridSize{80, 24}; }, 2000));
    coordinator_->sendInput("stty size; tput cols\r");
    EXPECT_TRUE(screenShows(QStringLiteral("24 80"))) << screen_.bufferText().toStdString();

    screen_.resize(30, 100);
    coordinator_->scheduleResize(100, 30);
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->controller()->latestSize() == TerminalGridSize{100, 30}; }, 2000));
    coordinator_->sendInput("clear; stty size; tput cols\r");
    EXPECT_TRUE(screenShows(QStringLiteral("30 100"))) << screen_.bufferText().toStdString();
    EXPECT_TRUE(screenShows(QStringLiteral("\n100")));
    store_->close(*session);
}

TEST_F(TerminalOverSsh, SizeChangedWhileConnectingIsTheRemoteSize)
{
    // The attempt is still checking the host key when the view takes its
    // size: the shell starts with it or is told right after.
    auto task = store_->openSSHSession(server_, credential_, store_->takeLease());
    auto session = store_->firstSession(server_.id, std::nullopt);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->controller()->state(), TerminalConnectionState::connecting());
    session->controller()->resize({100, 30});
    coordinator_ = std::make_unique<DesktopTerminalCoordinator>(session->controller(), &screen_,
                                                                DesktopTerminalCoordinator::PlatformActions{});
    coordinator_->attach();
    ASSERT_TRUE(QTest::qWaitFor([&] { return isLive(session->state()); }, 40000))
        << session->errorMessage().value_or(QString()).toStdString();
    coordinator_->sendInput("stty size\r");
    EXPECT_TRUE(screenShows(QStringLiteral("30 100"))) << screen_.bufferText().toStdString();
    store_->close(*session);
}

TEST_F(TerminalOverSsh, FullScreenProgramDrawsItsPagesAndGivesTheShellBack)
{
    auto session = open();
    coordinator_->scheduleResize(80, 24);
    // Once the controller has the size, the transport sends it before any
    // input that follows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->controller()->latestSize() == TerminalGridSize{80, 24}; }, 2000));
    const auto row = [&](int index) {
        QString text = screen_.lineText(screen_.screenTopLine() + index);
        while (text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        return text;
    };
    const auto pageStartsAt = [&](int first) {
        for (int index = 0; index < 23; ++index) {
            const QString expected = QStringLiteral("row-%1").arg(first + index, 3, 10, QLatin1Char('0'));
            if (row(index) != expected)
                return false;
        }
        return true;
    };

    coordinator_->sendInput("f=$(mktemp); seq -f 'row-%03g' 1 200 > $f; clear; "
                            "LESS= less $f; rm -f $f; echo less-$((40+2))-done\r");
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen_.alternateScreenActive() && pageStartsAt(1); }, 20000))
        << screen_.bufferText().toStdString();
    // Every row holds exactly its line: no stray characters from the
    // command line, the prompt or a half-drawn status line.
    EXPECT_TRUE(row(23).startsWith(QStringLiteral("/tmp/"))) << row(23).toStdString();

    coordinator_->sendInput(" ");
    EXPECT_TRUE(QTest::qWaitFor([&] { return pageStartsAt(24); }, 10000)) << screen_.bufferText().toStdString();
    coordinator_->sendInput("g");
    EXPECT_TRUE(QTest::qWaitFor([&] { return pageStartsAt(1); }, 10000)) << screen_.bufferText().toStdString();

    coordinator_->sendInput("q");
    ASSERT_TRUE(screenShows(QStringLiteral("less-42-done"))) << screen_.bufferText().toStdString();
    EXPECT_FALSE(screen_.alternateScreenActive());
    // The pager's pages went with the alternate screen.
    EXPECT_FALSE(screen_.bufferText().contains(QStringLiteral("row-024")));
    store_->close(*session);
}

TEST_F(TerminalOverSsh, ExitCodeEndsTheTab)
{
    auto session = open();
    coordinator_->sendInput("exit 3\r");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !isLive(session->state()); }, 20000));
    // The transport reports the shell's end with its exit code and the
    // message "Remote shell exited", which the tab shows.
    EXPECT_EQ(session->state(), TerminalSessionState::disconnected);
    EXPECT_EQ(session->errorMessage(), QStringLiteral("Remote shell exited"));
    EXPECT_EQ(session->exitStatus(), 3);
    ASSERT_TRUE(session->controller()->lastTermination());
    EXPECT_EQ(session->controller()->lastTermination()->exitCode, 3);
    store_->close(*session);
    ASSERT_FALSE(store_->recentConnections().empty());
    EXPECT_EQ(store_->recentConnections()[0].exitStatus, 3);
    EXPECT_TRUE(store_->recentConnections()[0].closedAt);
}

TEST_F(TerminalOverSsh, ChangedHostKeyIsRefusedWithoutLoggingIn)
{
    credential_.hostPublicKey = sshd_->hostKey(QStringLiteral("ecdsa-sha2-nistp256"));
    auto task = store_->openSSHSession(server_, credential_, store_->takeLease());
    auto session = store_->firstSession(server_.id, std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->state() != TerminalSessionState::connecting; }, 40000));
    EXPECT_EQ(session->state(), TerminalSessionState::failed);
    EXPECT_TRUE(session->errorMessage().value_or(QString()).startsWith(QStringLiteral("终端连接失败：")));
}

} // namespace
