#include "ssh/integration/SshdTestSupport.h"
#include "ssh/SilentListener.h"

#include "foundation/Async.h"
#include "ssh/SSHHostKey.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/SSHHostKeyProbe.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <optional>
#include <typeinfo>


namespace tw::test {
namespace {

QString runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(20000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

TEST(SSHHostKeyProbeIntegration, KeyAndFingerprintMatchOpenSSHTools)
{
    TW_REQUIRE_SSHD(false);
    const qint64 mark = sshd->logMark();
    const SSHHostKeyProbeResult result = waitFor(SSHHostKeyProbe::fetch(sshd->host(), sshd->port()));

    const QString scanned = runTool(QStringLiteral("/usr/bin/ssh-keyscan"),
                                    {QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-p"),
                                     QString::number(sshd->port()), sshd->host()});
    QString scannedKey;
    for (const QString& line : scanned.split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() >= 3 && !line.startsWith(QLatin1Char('#')))
            scannedKey = fields.at(1) + QLatin1Char(' ') + fields.at(2);
    }
    ASSERT_FALSE(scannedKey.isEmpty()) << scanned.toStdString();
    EXPECT_EQ(result.publicKey, scannedKey);

    const QString listed = runTool(QStringLiteral("/usr/bin/ssh-keygen"),
                                   {QStringLiteral("-lf"), sshd->hostKeyPublicFile()});
    EXPECT_EQ(result.fingerprint, listed.split(QLatin1Char(' ')).value(1));

    // The probe ends after the key exchange: no authentication request.
    const QString log = waitForLog(*sshd, mark, [](const QString& text) {
        return text.contains(QLatin1String("Connection closed")) || text.contains(QLatin1String("disconnect"));
    });
    EXPECT_FALSE(log.contains(QLatin1String("userauth-request"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("tarnwick-host-key-probe"))) << log.toStdString();
}

TEST(SSHHostKeyProbeIntegration, CancellationEndsAWaitingProbeAtOnce)
{
    // A listener that accepts but never speaks: the probe waits for a banner.
    const SilentListener listener;
    ASSERT_TRUE(listener.isListening());

    std::stop_source source;
    const QObject frame; // the timer ends with this frame, whenever the probe ends
    QTimer::singleShot(200, &frame, [&] { source.request_stop(); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(waitFor(SSHHostKeyProbe::fetch(QStringLiteral("127.0.0.1"), listener.port(),
                                                source.get_token())),
                 CancellationError);
    EXPECT_LT(timer.elapsed(), 8000);

    // And a silent server runs into the probe's own time limit.
    timer.restart();
    try {
        waitFor(SSHHostKeyProbe::fetch(QStringLiteral("127.0.0.1"), listener.port(), {},
                                       std::chrono::milliseconds(500)));
        ADD_FAILURE();
    } catch (const SSHConnectionError& error) {
        EXPECT_EQ(error.kind(), SSHConnectionError::Kind::timeout);
    }
    EXPECT_LT(timer.elapsed(), 8000);
}

// Real attempts at hosts that give no usable key: each reads as what went
// wrong, never as an invalid host key. The peers are on loopback; "0.0.1"
// (which glibc would read as 0.0.0.1) is refused before anything is sent.
TEST(SSHHostKeyProbeIntegration, AHostWithoutAKeyReadsAsTheConnectionFailure)
{
    // Accepts and closes at once; and one that answers in another protocol.
    QTcpServer closing;
    ASSERT_TRUE(closing.listen(QHostAddress::LocalHost));
    QObject::connect(&closing, &QTcpServer::newConnection, [&closing] {
        while (QTcpSocket* socket = closing.nextPendingConnection())
            socket->close();
    });
    QTcpServer web;
    ASSERT_TRUE(web.listen(QHostAddress::LocalHost));
    QObject::connect(&web, &QTcpServer::newConnection, [&web] {
        while (QTcpSocket* socket = web.nextPendingConnection()) {
            socket->write("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
        }
    });
    using Cause = SSHConnectionError::NetworkCause;
    const struct {
        const char* name;
        QString host;
        quint16 port;
        // The cause of a network failure, where one is certain.
        std::optional<Cause> cause;
    } cases[] = {
        {"incomplete IPv4 address", QStringLiteral("0.0.1"), 22, Cause::hostNotFound},
        {"a bare number", QStringLiteral("1"), 22, Cause::hostNotFound},
        {"closed at once", QStringLiteral("127.0.0.1"), closing.serverPort(), std::nullopt},
        {"not an SSH server", QStringLiteral("127.0.0.1"), web.serverPort(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            waitFor(SSHHostKeyProbe::fetch(c.host, c.port, {}, std::chrono::seconds(10)));
            ADD_FAILURE() << "a key was read";
        } catch (const SSHConnectionError& error) {
            // Closed or answered at once: no time-out.
            EXPECT_NE(error.kind(), SSHConnectionError::Kind::timeout);
            if (c.cause) {
                EXPECT_EQ(error.kind(), SSHConnectionError::Kind::networkFailure);
                EXPECT_EQ(error.networkCause(), *c.cause);
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << "failed with " << typeid(error).name() << ": " << userMessageOf(error).toStdString();
        }
    }
}

} // namespace
} // namespace tw::test
