#include "terminal/DesktopTerminalCoordinator.h"

#include "terminal/FakeTerminalTransport.h"
#include "terminal/ManualScheduler.h"

#include <gtest/gtest.h>

using namespace tw;
using namespace std::chrono_literals;
using tw::test::FakeTerminalTransport;
using tw::test::ManualScheduler;

namespace {

struct Fixture {
    TerminalSessionController controller{QStringLiteral("web-01")};
    TerminalScreen screen{24, 80};
    ManualScheduler clock;
    QStringList clipboard;
    QList<QUrl> opened;
    int beeps = 0;
    std::unique_ptr<DesktopTerminalCoordinator> coordinator;
    std::shared_ptr<FakeTerminalTransport> transport = std::make_shared<FakeTerminalTransport>();
    QCoro::Task<void> connecting;

    Fixture()
    {
        DesktopTerminalCoordinator::PlatformActions platform;
        platform.copyToClipboard = [this](const QString& t) { clipboard.append(t); };
        platform.openURL = [this](const QUrl& u) { opened.append(u); };
        platform.beep = [this] { ++beeps; };
        coordinator = std::make_unique<DesktopTerminalCoordinator>(&controller, &screen, platform, clock);
        transport->gate->open();
        connecting = controller.connect(transport);
    }

    void output(const QByteArray& bytes) { transport->emitBytes(bytes); }
};

TEST(TerminalResize, BurstDeliversTheLastSizeOnce)
{
    Fixture f;
    f.coordinator->scheduleResize(80, 24);
    f.clock.advance(30ms);
    f.coordinator->scheduleResize(100, 30);
    f.clock.advance(30ms);
    f.coordinator->scheduleResize(120, 40);
    f.clock.advance(59ms);
    EXPECT_TRUE(f.transport->resizes.empty());
    f.clock.advance(1ms);
    ASSERT_EQ(f.transport->resizes.size(), 1u);
    EXPECT_EQ(f.transport->resizes[0], (TerminalGridSize{120, 40}));
    EXPECT_EQ(f.coordinator->lastDeliveredSize(), (TerminalGridSize{120, 40}));

    // The last delivered size again: nothing is scheduled.
    f.coordinator->scheduleResize(120, 40);
    EXPECT_EQ(f.clock.pendingCount(), 0u);
    // Too small: never delivered.
    f.coordinator->scheduleResize(1, 40);
    f.coordinator->scheduleResize(100, 1);
    f.clock.advance(100ms);
    EXPECT_EQ(f.transport->resizes.size(), 1u);
}

TEST(TerminalResize, BurstEndingAtTheDeliveredSizeWithdrawsTheWaitingOne)
{
    Fixture f;
    f.coordinator->scheduleResize(100, 30);
    f.clock.advance(60ms);
    f.coordinator->scheduleResize(90, 30);
    // The view is back at the size the remote side has: the waiting 90 x 30
    // would leave the remote side at a size the view no longer shows.
    f.coordinator->scheduleResize(100, 30);
    f.clock.advance(60ms);
    ASSERT_EQ(f.transport->resizes.size(), 1u);
    EXPECT_EQ(f.transport->resizes[0], (TerminalGridSize{100, 30}));
    EXPECT_FALSE(f.coordinator->pendingSize());

    // The withdrawn size is delivered when the view takes it again.
    f.coordinator->scheduleResize(90, 30);
    f.clock.advance(60ms);
    ASSERT_EQ(f.transport->resizes.size(), 2u);
    EXPECT_EQ(f.transport->resizes[1], (TerminalGridSize{90, 30}));
}

TEST(TerminalResize, DetachCancelsTheWaitingSize)
{
    Fixture f;
    f.coordinator->attach();
    f.coordinator->scheduleResize(100, 30);
    f.coordinator->detach();
    f.clock.advance(100ms);
    EXPECT_TRUE(f.transport->resizes.empty());
    EXPECT_FALSE(f.coordinator->pendingSize());
}

TEST(TerminalCoordinator, AttachRendersKeptOutputAndReportsModes)
{
    Fixture f;
    f.output("first\r\n");
    f.output("\x1b[?1000h\x1b]133;A\x07$ ");
    EXPECT_EQ(f.controller.pendingByteCount(), 25);
    f.coordinator->attach();
    EXPECT_EQ(f.controller.pendingByteCount(), 0);
    EXPECT_EQ(f.screen.lineText(f.screen.screenTopLine()), QStringLiteral("first"));
    EXPECT_EQ(f.controller.shellIntegration().mouseReportingActive, true);
    EXPECT_EQ(f.controller.shellIntegration().synchronizedOutputActive, false);
    EXPECT_FALSE(f.controller.shellIntegration().alternateScreenActive);
    EXPECT_EQ(f.controller.shellIntegration().promptBoundary, ShellPromptBoundary::promptActive);

    f.output("\x1b[?2026h");
    EXPECT_EQ(f.controller.shellIntegration().synchronizedOutputActive, true);
    EXPECT_EQ(f.controller.snapshotText(), QStringLiteral("first\n$"));
    f.controller.clearRenderer();
    EXPECT_EQ(f.controller.snapshotText(), QString());

    f.coordinator->detach();
    EXPECT_FALSE(f.controller.renderBytes);
    f.output("later");
    EXPECT_EQ(f.controller.pendingByteCount(), 5);
}

TEST(TerminalCoordinator, TitleFollowsThePolicyWhileTheDirectoryAlwaysPasses)
{
    Fixture f;
    f.coordinator->attach();
    TerminalSecurityPolicy policy;
    policy.allowRemoteTitleChange = false;
    f.coordinator->setSecurityPolicy(policy);
    f.output("\x1b]0;pwned\x07\x1b]7;file://h/var/tmp\x07");
    EXPECT_EQ(f.controller.title(), QStringLiteral("web-01"));
    EXPECT_FALSE(f.controller.shellIntegration().remoteTitle);
    EXPECT_EQ(f.controller.currentDirectory(), QStringLiteral("/var/tmp"));

    policy.allowRemoteTitleChange = true;
    f.coordinator->setSecurityPolicy(policy);
    f.output("\x1b]2;htop\x07");
    EXPECT_EQ(f.controller.title(), QStringLiteral("htop"));
}

TEST(TerminalCoordinator, BellIsRecordedAndHeard)
{
    Fixture f;
    f.coordinator->attach();
    f.output("\x07");
    EXPECT_EQ(f.controller.shellIntegration().bellCount, 1);
    EXPECT_TRUE(f.controller.shellIntegration().lastBellAt);
    EXPECT_EQ(f.beeps, 1);
}

struct ClipboardCase {
    const char* name;
    bool allowed;
    QByteArray payload;
    bool copied;
};

class ClipboardPolicy : public testing::TestWithParam<ClipboardCase> {};

TEST_P(ClipboardPolicy, CopiesOnlyWhatThePolicyAllows)
{
    Fixture f;
    f.coordinator->attach();
    TerminalSecurityPolicy policy;
    policy.allowOSC52ClipboardWrite = GetParam().allowed;
    f.coordinator->setSecurityPolicy(policy);
    f.output("\x1b]52;c;" + GetParam().payload.toBase64() + "\x07");
    ASSERT_EQ(f.clipboard.size(), GetParam().copied ? 1 : 0);
    if (GetParam().copied) {
        EXPECT_EQ(f.clipboard[0].toUtf8(), GetParam().payload);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ClipboardPolicy,
    testing::Values(ClipboardCase{"notAllowed", false, "hello", false},
                    ClipboardCase{"allowed", true, "hello 你好", true},
                    ClipboardCase{"atTheLimit", true, QByteArray(65536, 'a'), true},
                    ClipboardCase{"oneByteOver", true, QByteArray(65537, 'a'), false},
                    ClipboardCase{"invalidUtf8", true, QByteArray("ab\xff\xfe"), false},
                    ClipboardCase{"truncatedUtf8", true, QByteArray("ab\xe4\xb8"), false}),
    [](const testing::TestParamInfo<ClipboardCase>& p) { return std::string(p.param.name); });

struct LinkCase {
    const char* name;
    QString link;
    bool confirm;
    int expectedOpened;
    bool expectedPending;
};

class LinkPolicy : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkPolicy, OnlyWebLinksAreFollowed)
{
    Fixture f;
    TerminalSecurityPolicy policy;
    policy.requireConfirmationForExternalLinks = GetParam().confirm;
    f.coordinator->setSecurityPolicy(policy);
    f.coordinator->activateLink(GetParam().link);
    EXPECT_EQ(f.opened.size(), GetParam().expectedOpened);
    EXPECT_EQ(f.controller.pendingExternalURL().has_value(), GetParam().expectedPending);
    if (GetParam().expectedPending) {
        EXPECT_EQ(*f.controller.pendingExternalURL(), QUrl(GetParam().link));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkPolicy,
    testing::Values(LinkCase{"httpsConfirmed", QStringLiteral("https://example.org/x"), true, 0, true},
                    LinkCase{"httpsOpened", QStringLiteral("https://example.org/x"), false, 1, false},
                    LinkCase{"upperCaseScheme", QStringLiteral("HTTPS://example.org/"), false, 1, false},
                    LinkCase{"http", QStringLiteral("http://intranet/"), false, 1, false},
                    LinkCase{"file", QStringLiteral("file:///etc/passwd"), false, 0, false},
                    LinkCase{"ssh", QStringLiteral("ssh://root@host"), false, 0, false},
                    LinkCase{"mailto", QStringLiteral("mailto:ops@example.org"), true, 0, false},
                    LinkCase{"noScheme", QStringLiteral("example.org"), false, 0, false},
                    LinkCase{"notAUrl", QStringLiteral("http://exa mple.org"), false, 0, false}),
    [](const testing::TestParamInfo<LinkCase>& p) { return std::string(p.param.name); });

TEST(TerminalCoordinator, InputAndRepliesGoToTheSessionWithItsSecureFlag)
{
    Fixture f;
    f.coordinator->attach();
    f.coordinator->sendInput("ls\r");
    f.output("\x1b[6n");
    ASSERT_EQ(f.transport->sent.size(), 2u);
    EXPECT_EQ(f.transport->sent[0], QByteArray("ls\r"));
    EXPECT_EQ(f.transport->sent[1], QByteArray("\x1b[1;1R"));
    f.controller.secureInputActive = true;
    f.coordinator->sendInput("secret\r");
    EXPECT_FALSE(f.controller.secureInputActive);
    EXPECT_EQ(f.controller.shellIntegration().lastSubmittedCommand, QStringLiteral("ls"));
}

} // namespace
