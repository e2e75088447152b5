/*
 * Runs a scripted HTTPS server whose answers can be delayed, split, cut short or mislabelled.
 * Starting it creates a throwaway authority and a leaf certificate in a temporary folder, then
 * listens on loopback; the port and origin are meaningful only after that succeeds. Each
 * connection collects bytes in its own buffer, turns them into requests, looks up a route by
 * method and path and writes the answer that route describes. Routes, recorded requests and the
 * connection count are shared by the connections, and everything after the start runs from event
 * loop callbacks, so the test must keep the loop turning.
 */
#include "cloud/CloudTestTLSServer.h"

#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QTimer>

#include <algorithm>

namespace tw::test {

namespace {

// Blocks for up to 30 seconds. A program that cannot be started, times out, crashes or returns a
// nonzero code counts as failure, and only then is the error text written.
bool runOpenSSL(const QStringList& arguments, const QString& folder, QString* error)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2").arg(arguments.join(' '), QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

} // namespace

CloudTestTLSServer::CloudTestTLSServer() = default;

CloudTestTLSServer::~CloudTestTLSServer()
{
    server_.close();
}

// Returns at the first step that fails, with the reason as text; an empty optional means the
// server is listening. The key files stay in the temporary folder, which lives as long as this
// object.
std::optional<QString> CloudTestTLSServer::start(const QString& subjectAltNames, const QString& commonName)
{
    if (!folder_.isValid())
        return QStringLiteral("no temporary folder");
    const QString dir = folder_.path();
    QFile extensions(dir + QStringLiteral("/leaf.ext"));
    if (!extensions.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write the extension file");
    // With no names given the line is left out altogether, which yields a certificate identified
    // by its common name alone.
    if (!subjectAltNames.isEmpty())
        extensions.write("subjectAltName=" + subjectAltNames.toLatin1() + '\n');
    extensions.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    extensions.close();
    QString error;
    const QStringList ecKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // Three runs in a fixed order: a self-signed authority, then a leaf key with its signing
    // request, then the leaf certificate signed by that authority. Each needs files from the ones
    // before, and the short-circuiting stops at the first failure. The plain file names work
    // because the folder is the working directory, and -nodes leaves the keys without a passphrase
    // so nothing prompts for one.
    if (!runOpenSSL(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ecKey +
                        QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                    QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=Transport Test Authority")},
                    dir, &error) ||
        !runOpenSSL(QStringList{QStringLiteral("req")} + ecKey +
                        QStringList{QStringLiteral("-keyout"), QStringLiteral("leaf.key"), QStringLiteral("-out"),
                                    QStringLiteral("leaf.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName},
                    dir, &error) ||
        !runOpenSSL({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("leaf.csr"),
                     QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                     QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                     QStringLiteral("-extfile"), QStringLiteral("leaf.ext"), QStringLiteral("-out"),
                     QStringLiteral("leaf.pem")},
                    dir, &error))
        return error;

    const auto authorities = QSslCertificate::fromPath(dir + QStringLiteral("/ca.pem"));
    const auto leaves = QSslCertificate::fromPath(dir + QStringLiteral("/leaf.pem"));
    QFile keyFile(dir + QStringLiteral("/leaf.key"));
    if (authorities.isEmpty() || leaves.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
        return QStringLiteral("the certificates could not be read");
    authority_ = authorities.first();
    const QSslKey key(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        return QStringLiteral("the key could not be read");

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(leaves.first());
    tls.setPrivateKey(key);
    // The server asks clients for no certificate; checking the server's certificate is the
    // client's side of the test.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(tls);
    // The signal comes once the TLS handshake is complete, so a client that rejects the
    // certificate during the handshake need not show up in the connection count. The loop takes
    // all waiting connections, since one signal may stand for several.
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, &server_, [this] {
        while (QTcpSocket* next = server_.nextPendingConnection())
            serve(static_cast<QSslSocket*>(next));
    });
    // Port 0 lets the system pick a free port, so servers running side by side do not collide.
    if (!server_.listen(QHostAddress::LocalHost, 0))
        return server_.errorString();
    return std::nullopt;
}

quint16 CloudTestTLSServer::port() const
{
    return server_.serverPort();
}

QString CloudTestTLSServer::origin() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port());
}

// The key is the method, a space and the path exactly as the request line has it, such as "GET
// /token?x=1", query included. Setting the same key again replaces the route for requests parsed
// afterwards.
void CloudTestTLSServer::setRoute(const QByteArray& method, const QByteArray& path, TLSRoute route)
{
    routes_.insert(method + ' ' + path, std::move(route));
}

// The buffer and counters are shared pointers held by the read callback, so they belong to this
// one connection and last as long as the callback does.
void CloudTestTLSServer::serve(QSslSocket* socket)
{
    ++connections_;
    auto buffer = std::make_shared<QByteArray>();
    auto answered = std::make_shared<int>(0);
    // Body bytes still to be read and dropped before the connection closes
    // (after an early answer).
    auto draining = std::make_shared<qint64>(-1);
    QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer, answered, draining] {
        buffer->append(socket->readAll());
        // Minus one means normal parsing; zero or more means an early answer was sent and this
        // many body bytes are still due. They are discarded without being parsed as a new request.
        if (*draining >= 0) {
            const qint64 dropped = std::min<qint64>(*draining, buffer->size());
            buffer->remove(0, dropped);
            *draining -= dropped;
            if (*draining == 0)
                socket->disconnectFromHost();
            return;
        }
        // One read may hold part of a request or several at once, so parsing repeats until the
        // buffer has no complete request left.
        for (;;) {
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            TLSRequest request;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            const TLSRoute route = routeFor(request);
            // The request is recorded without its body and gets no answer. The first request on a
            // connection is served normally, because the count of answers is still zero then.
            if (route.dropsOnKeptConnection && *answered > 0) {
                requests_.append(request);
                buffer->clear();
                socket->disconnectFromHost();
                return;
            }
            if (route.answersBeforeBody) {
                requests_.append(request);
                if (route.leavesBodyUnread) {
                    // Nothing more is read: the client's writes stall once
                    // the buffers between them are full.
                    socket->disconnect(socket, &QSslSocket::readyRead, nullptr, nullptr);
                    // With nobody reading and a buffer of one byte, the socket stops taking data
                    // from the network, which is what makes the client's writes back up.
                    socket->setReadBufferSize(1);
                    buffer->clear();
                    answer(socket, route);
                    return;
                }
                // The rest of the body is read and dropped before the
                // connection closes, so that closing it loses no answer
                // (a close with bytes unread resets the connection).
                const qint64 length = request.headers.value("content-length", "0").toLongLong();
                // With a length of 1000 and 300 body bytes already in the buffer after the blank
                // line, 700 remain to be drained. The minimum keeps bytes beyond the announced
                // body out of the count.
                const qint64 arrived = std::min<qint64>(length, buffer->size() - (headEnd + 4));
                buffer->clear();
                *draining = length - arrived;
                answer(socket, route);
                if (*draining == 0)
                    socket->disconnectFromHost();
                return;
            }
            const qint64 length = request.headers.value("content-length", "0").toLongLong();
            // The 4 is the blank line's "\r\n\r\n". A head ending at 100 with a length of 10 needs
            // 114 bytes; until they are there, the head stays buffered and is parsed again on the
            // next read.
            if (buffer->size() < headEnd + 4 + length)
                return;
            request.body = buffer->mid(headEnd + 4, length);
            buffer->remove(0, headEnd + 4 + length);
            requests_.append(request);
            ++*answered;
            answer(socket, route);
        }
    });
}

TLSRoute CloudTestTLSServer::routeFor(const TLSRequest& request) const
{
    const auto found = routes_.constFind(request.method + ' ' + request.path);
    if (found != routes_.constEnd())
        return *found;
    TLSRoute route;
    route.status = 404;
    route.reason = "Not Found";
    route.body = "{}";
    return route;
}

void CloudTestTLSServer::answer(QSslSocket* socket, const TLSRoute& route)
{
    // Parts of the answer may be written later from timers, when the client could already have
    // gone, so the callbacks check this guarded pointer before writing.
    const QPointer<QSslSocket> guarded(socket);
    if (route.raw) {
        const QByteArray whole = *route.raw;
        const bool closes = route.closesAfter;
        const auto rest = [guarded, whole, closes](qsizetype from) {
            if (!guarded)
                return;
            guarded->write(whole.mid(from));
            if (closes)
                guarded->disconnectFromHost();
        };
        if (!route.splitAt) {
            rest(0);
            return;
        }
        const qsizetype at = *route.splitAt;
        socket->write(whole.left(at));
        // Flushing pushes the first part out now; otherwise both parts could leave together and
        // the split would not be seen by the client.
        socket->flush();
        QTimer::singleShot(5, socket, [rest, at] { rest(at); });
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + route.reason + "\r\n";
    if (!route.contentType.isEmpty())
        head += "Content-Type: " + route.contentType + "\r\n";
    for (const auto& [name, value] : route.headers)
        head += name + ": " + value + "\r\n";
    // A body without a length ends when the connection does, and a wrong length would leave the
    // client waiting or misreading the next answer, so in both cases the connection closes and the
    // head says so.
    const bool closeAfter = route.closesAfter || route.unannounced ||
                            (route.announcedLength && *route.announcedLength != route.body.size());
    if (!route.unannounced)
        head += "Content-Length: " + QByteArray::number(route.announcedLength.value_or(route.body.size())) + "\r\n";
    head += closeAfter ? "Connection: close\r\n\r\n" : "\r\n";
    socket->write(head);

    const auto finish = [guarded, closeAfter, silently = route.closesSilently] {
        if (guarded && silently) {
            // Gone before the client can send again.
            guarded->flush();
            guarded->disconnectFromHost();
        } else if (guarded && closeAfter) {
            guarded->disconnectFromHost();
        }
    };
    if (route.trickleBytes > 0) {
        auto offset = std::make_shared<qsizetype>(0);
        auto timer = new QTimer(socket);
        // The route is captured by value because the caller's copy is gone by the time the timer
        // fires. Ten bytes sent four at a time leave as 4, 4 and 2; the offset then stands at 12,
        // past the end, and the timer stops. A trickled body ignores the stall setting.
        QObject::connect(timer, &QTimer::timeout, socket, [guarded, timer, offset, route, finish] {
            if (!guarded)
                return;
            guarded->write(route.body.mid(*offset, route.trickleBytes));
            *offset += route.trickleBytes;
            if (*offset >= route.body.size()) {
                timer->stop();
                finish();
            }
        });
        timer->start(route.trickleIntervalMs);
        return;
    }
    const auto sendBody = [guarded, body = route.body, finish] {
        if (!guarded)
            return;
        guarded->write(body);
        finish();
    };
    if (route.stallMs > 0)
        QTimer::singleShot(route.stallMs, socket, sendBody);
    else
        sendBody();
}

} // namespace tw::test
