// The messages of failed SSH connections: the common socket, resolver and
// libssh failures read as the program's own sentences, in the chosen
// language, with the system's or the library's text kept as the detail only.

#include "foundation/AppLanguage.h"
#include "ssh/SSHConnectionError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <netdb.h>

namespace tw {
namespace {

using Kind = SSHConnectionError::Kind;
using Cause = SSHConnectionError::NetworkCause;

// These sentences are compared whole with the program's zh-Hans texts, so a change of one
// character in its wording has to be made here too.
const QString refused = QStringLiteral("SSH 服务器拒绝了连接。请检查端口，并确认服务器上的 SSH 服务正在运行。");
const QString unreachable = QStringLiteral("无法访问 SSH 服务器所在的网络或主机。请检查地址和网络连接。");
const QString hostNotFound = QStringLiteral("找不到该主机名。请检查地址的拼写和 DNS 设置。");
const QString reset = QStringLiteral("SSH 服务器中断了连接。请稍后重试，或确认服务器允许本机连接。");
const QString timedOut = QStringLiteral("连接 SSH 服务器超时。请检查地址、端口和网络，或确认服务器防火墙已放行。");
const QString lost = QStringLiteral("SSH 连接已断开，请重新连接。");

// One failure and what it must turn into. The error comes from a function, so it is built inside
// the loop, under the row's own trace, and not while the table is being filled.
struct Row {
    const char* name;
    std::function<SSHConnectionError()> make;
    Kind kind;
    // Compared only when the kind is networkFailure. In the timeout, notConnected and
    // handshakeFailure rows, Cause::other merely fills the field.
    Cause cause;
    // Empty: the detail follows the program's sentence.
    QString message;
};

class SSHConnectionErrorTest : public testing::Test {
protected:
    // The expected sentences are Chinese, so the language is fixed before each test and does not
    // depend on the machine or on what ran earlier.
    void SetUp() override { setAppLanguage(QStringLiteral("zh-Hans")); }
    // One test switches to English. Putting zh-Hans back keeps that choice from reaching later
    // tests in the same process that compare Chinese text without setting a language.
    void TearDown() override { setAppLanguage(QStringLiteral("zh-Hans")); }
};

TEST_F(SSHConnectionErrorTest, CommonFailuresReadAsTheProgramsOwnSentences)
{
    // The inner lambda captures by value because the outer parameter is gone by the time the loop
    // calls make().
    const auto socket = [](int error) { return [error] { return SSHConnectionError::fromSocketError(error); }; };
    // The second number matters for EAI_SYSTEM, where the resolver only says that the real reason
    // is a system error. EAI_SYSTEM with ECONNREFUSED must therefore read the same as a refused
    // socket.
    const auto resolver = [](int code, int system = 0) {
        return [code, system] { return SSHConnectionError::fromResolverError(code, system); };
    };
    // The fallback is the kind kept when the text names no more precise failure. With
    // handshakeFailure as fallback, "Connection refused" still becomes networkFailure, while the
    // "kex error" text stays handshakeFailure.
    const auto library = [](const char* text, Kind fallback) {
        return [text, fallback] { return SSHConnectionError::fromLibraryText(QString::fromUtf8(text), fallback); };
    };
    const std::vector<Row> rows = {
        {"refused", socket(ECONNREFUSED), Kind::networkFailure, Cause::refused, refused},
        {"no route to the host", socket(EHOSTUNREACH), Kind::networkFailure, Cause::unreachable, unreachable},
        {"network unreachable", socket(ENETUNREACH), Kind::networkFailure, Cause::unreachable, unreachable},
        {"address no connection goes to (0.0.0.1)", socket(EINVAL), Kind::networkFailure, Cause::unreachable,
         unreachable},
        {"connect timed out", socket(ETIMEDOUT), Kind::timeout, Cause::other, timedOut},
        {"reset", socket(ECONNRESET), Kind::networkFailure, Cause::reset, reset},
        {"other socket failure", socket(EACCES), Kind::networkFailure, Cause::other, {}},
        {"unknown host name", resolver(EAI_NONAME), Kind::networkFailure, Cause::hostNotFound, hostNotFound},
        {"name server not answering", resolver(EAI_AGAIN), Kind::networkFailure, Cause::hostNotFound, hostNotFound},
        {"resolver's system error", resolver(EAI_SYSTEM, ECONNREFUSED), Kind::networkFailure, Cause::refused, refused},
        {"libssh: reset during the handshake", library("Socket error: Connection reset by peer", Kind::notConnected),
         Kind::networkFailure, Cause::reset, reset},
        {"libssh: refused", library("Connection refused", Kind::handshakeFailure), Kind::networkFailure,
         Cause::refused, refused},
        {"libssh: its time limit", library("Timeout connecting to 10.0.0.5", Kind::handshakeFailure), Kind::timeout,
         Cause::other, timedOut},
        {"libssh: peer went away", library("Socket error: disconnected", Kind::notConnected), Kind::notConnected,
         Cause::other, lost},
        {"libssh: no common algorithm",
         library("kex error : no match for method server host key algo", Kind::handshakeFailure),
         Kind::handshakeFailure, Cause::other, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SSHConnectionError error = row.make();
        EXPECT_EQ(error.kind(), row.kind);
        if (row.kind == Kind::networkFailure) {
            EXPECT_EQ(error.networkCause(), row.cause);
        }
        // This has to hold for the checks below to mean anything: every string ends with and
        // contains the empty string, so an empty detail would pass the endsWith check without
        // showing anything.
        EXPECT_FALSE(error.detail().isEmpty());
        if (row.message.isEmpty()) {
            // No sentence of ours for it: the detail says what happened.
            EXPECT_TRUE(error.userMessage().endsWith(error.detail())) << error.userMessage().toStdString();
        } else {
            EXPECT_EQ(error.userMessage(), row.message);
            EXPECT_FALSE(error.userMessage().contains(error.detail()));
        }
    }
}

TEST_F(SSHConnectionErrorTest, MessagesFollowTheChosenLanguage)
{
    // The errors are built while the language is still zh-Hans and read after the switch to
    // English. The test passes only if userMessage() picks the language when it is called; a
    // sentence fixed at construction would come out in Chinese.
    const std::vector<std::pair<SSHConnectionError, QString>> rows = {
        {SSHConnectionError::fromSocketError(ECONNREFUSED),
         QStringLiteral("The SSH server refused the connection. Check the port, and make sure the SSH service is "
                        "running on the server.")},
        {SSHConnectionError::fromSocketError(EHOSTUNREACH),
         QStringLiteral("The network or host of the SSH server cannot be reached. Check the address and the network "
                        "connection.")},
        {SSHConnectionError::fromResolverError(EAI_NONAME),
         QStringLiteral("The host name cannot be found. Check the spelling of the address and the DNS settings.")},
        {SSHConnectionError::fromSocketError(ECONNRESET),
         QStringLiteral("The SSH server broke off the connection. Try again later, or make sure the server accepts "
                        "connections from this computer.")},
    };
    setAppLanguage(QStringLiteral("en"));
    for (const auto& [error, message] : rows)
        EXPECT_EQ(error.userMessage(), message);
}

} // namespace
} // namespace tw
