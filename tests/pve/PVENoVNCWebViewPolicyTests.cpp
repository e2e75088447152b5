/*
 * Pins down what the embedded console page may load, connect to and send, by running tables of
 * URLs through the policy and comparing the verdicts. Navigation and resource mapping are checked
 * against the console's own scheme, the websocket check against the one address the session
 * expects. URL comparison has its own test, because a different spelling must be told from a
 * different address. The last test follows a message relay through its states, so its steps build
 * on one another and must stay in order.
 */
#include "pve/PVENoVNCWebViewPolicy.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

// The ticket decodes to PVEVNC:ab+c, so it holds both an escaped colon and an escaped plus. The
// websocket rows use these two characters to tell a mere respelling from a changed value.
const QUrl expected(QStringLiteral("wss://pve.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab%2Bc"));

PVENoVNCWebViewPolicy policy()
{
    return {pveConsoleResourceRoot(), expected, true};
}

} // namespace

TEST(PVENoVNCWebViewPolicyTests, navigationStaysInsideTheConsoleResources)
{
    // Several refused rows differ from an accepted one in a single spot. The
    // RemoteDesktopResourcesX row shows that a bare prefix comparison would not do, and ../ must
    // be refused both plainly and as %2e%2e, since either would climb out of the folder.
    const std::pair<const char*, bool> cases[] = {
        {"about:blank", true},
        {"about:srcdoc", false},
        {"tarnwick-console://resources/RemoteDesktopResources/PVEConsole/console.html", true},
        {"tarnwick-console://resources/RemoteDesktopResources/novnc/core/rfb.js", true},
        {"tarnwick-console://resources/RemoteDesktopResources/", false},
        {"tarnwick-console://resources/RemoteDesktopResourcesX/a.html", false},
        {"tarnwick-console://resources/RemoteDesktopResources/../secret.html", false},
        {"tarnwick-console://resources/RemoteDesktopResources/%2e%2e/secret.html", false},
        {"tarnwick-console://resources/RemoteDesktopResources/PVEConsole//console.html", false},
        {"tarnwick-console://other/RemoteDesktopResources/PVEConsole/console.html", false},
        {"tarnwick-console://user@resources/RemoteDesktopResources/PVEConsole/console.html", false},
        {"file:///usr/share/novnc/vnc.html", false},
        {"https://pve.test:8006/", false},
        {"qrc:/RemoteDesktopResources/PVEConsole/console.html", false},
        {"data:text/html,<p>x</p>", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(policy().allowsNavigation(QUrl(QString::fromLatin1(url))), allowed) << url;
}

TEST(PVENoVNCWebViewPolicyTests, resourcesMapIntoTheCompiledInFolder)
{
    EXPECT_EQ(pveConsoleResourcePath(pveConsolePageURL()), ":/RemoteDesktopResources/PVEConsole/console.html");
    // The web channel script is requested from the same host but lives outside the console folder,
    // so it has its own mapping.
    EXPECT_EQ(pveConsoleResourcePath(QUrl("tarnwick-console://resources/qwebchannel.js")),
              ":/qtwebchannel/qwebchannel.js");
    EXPECT_FALSE(pveConsoleResourcePath(QUrl("tarnwick-console://resources/i18n/en/pve.json")));
    // An explicit port is enough to refuse a URL whose path lies in the console folder.
    EXPECT_FALSE(pveConsoleResourcePath(QUrl("tarnwick-console://resources:80/RemoteDesktopResources/a.js")));
}

TEST(PVENoVNCWebViewPolicyTests, onlyTheSessionsWebsocketIsAllowed)
{
    // Leaving out the port is a mismatch, because wss then means 443 and not 8006. A bare + in the
    // ticket is also another value than %2B.
    const std::pair<const char*, bool> cases[] = {
        {"wss://pve.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab%2Bc", true},
        // The same address written with lower-case escapes and an escaped
        // unreserved character.
        {"wss://pve.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocke%74?port=5900&vncticket=PVEVNC%3aab%2bc", true},
        {"WSS://PVE.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab%2Bc", true},
        {"wss://pve.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5901&vncticket=PVEVNC%3Aab%2Bc", false},
        {"wss://pve.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab+c", false},
        {"wss://pve.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab%2Bc#x", false},
        {"wss://u@pve.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab%2Bc", false},
        {"ws://pve.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab%2Bc", false},
        {"wss://evil.test:8006/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab%2Bc", false},
        {"wss://pve.test/api2/json/nodes/n1/qemu/101/vncwebsocket?port=5900&vncticket=PVEVNC%3Aab%2Bc", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(policy().allowsWebSocket(QUrl(QString::fromLatin1(url))), allowed) << url;

    // A session whose own address breaks the rule allows nothing.
    PVENoVNCWebViewPolicy insecure = policy();
    // The policy is asked about its own expected address, so equality alone would pass. The scheme
    // must still be wss and the host must not be empty.
    insecure.expectedWebSocketURL = QUrl("ws://pve.test/x");
    EXPECT_FALSE(insecure.allowsWebSocket(insecure.expectedWebSocketURL));
    insecure.expectedWebSocketURL = QUrl("wss:///x");
    EXPECT_FALSE(insecure.allowsWebSocket(insecure.expectedWebSocketURL));
}

TEST(PVENoVNCWebViewPolicyTests, comparableFormIgnoresHowAnAddressWasEncoded)
{
    EXPECT_EQ(pveConsoleComparableURL(QStringLiteral("wss://h/p?t=a%3ab")),
              pveConsoleComparableURL(QStringLiteral("wss://h/p?t=a%3Ab")));
    EXPECT_NE(pveConsoleComparableURL(QStringLiteral("wss://h/p?t=a%2Bb")),
              pveConsoleComparableURL(QStringLiteral("wss://h/p?t=a+b")));
    // A malformed escape or a leading space gives no comparable form at all, instead of being
    // repaired.
    EXPECT_FALSE(pveConsoleComparableURL(QStringLiteral("wss://h/p?t=%zz")));
    EXPECT_FALSE(pveConsoleComparableURL(QStringLiteral(" wss://h/p")));
}

TEST(PVENoVNCWebViewPolicyTests, relayQueuesUntilAttachedThenPassesThrough)
{
    PVENoVNCBridgeRelay relay;
    PVEConsoleBridgeMessage first;
    first.command = PVEConsoleBridgeCommandName::focus;
    first.requestID = QStringLiteral("1");
    PVEConsoleBridgeMessage second = first;
    second.requestID = QStringLiteral("2");
    relay.send(first);
    relay.send(second);
    EXPECT_EQ(relay.pending().size(), 2u);

    std::vector<QString> delivered;
    // Attaching delivers the queue at once, oldest first. The receiver dereferences requestID, so
    // both messages need one.
    relay.attach([&](const PVEConsoleBridgeMessage& message) { delivered.push_back(*message.requestID); });
    EXPECT_EQ(delivered, (std::vector<QString>{"1", "2"}));
    EXPECT_TRUE(relay.pending().empty());
    relay.send(first);
    EXPECT_EQ(delivered.size(), 3u);

    relay.detach();
    relay.send(second);
    EXPECT_EQ(delivered.size(), 3u);
    EXPECT_EQ(relay.pending().size(), 1u);
    // Detaching with a message still queued drops it, so nothing stale waits for a later receiver.
    relay.detach();
    EXPECT_TRUE(relay.pending().empty());
}
