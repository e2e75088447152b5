/*
 * Runs a helper program as a child process and exchanges one JSON object per line with it over its
 * standard streams. The public start methods first check that interpreter and packages are
 * present, then pass program, arguments and directory to one shared start, which can also wait for
 * a greeting line. Start problems come back as a text and success as nullopt, while failures
 * during an exchange are thrown. Nothing matches an answer to its request, so one exchange has to
 * end before the next begins. The destructor ends the child.
 */
#include "cloud/vault/crypto/VaultCryptoPeer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

#include <stdexcept>

namespace tw::test {

namespace {

// Debian's interpreter, which python3-cryptography belongs to.
constexpr const char* python = "/usr/bin/python3";
constexpr int startLimit = 60000;
// In milliseconds. The timeout text in readLine spells out 60 s, so the two have to change
// together.
constexpr int answerLimit = 60000;

QString supportPath(const QString& relative)
{
    return QStringLiteral(TW_SOURCE_DIR "/tests/support/") + relative;
}

} // namespace

VaultCryptoPeer::~VaultCryptoPeer()
{
    stop();
}

std::optional<QString> VaultCryptoPeer::missingPythonPeer()
{
    if (!QFileInfo::exists(QString::fromLatin1(python)))
        return QStringLiteral("Debian's /usr/bin/python3 is not installed");
    QProcess probe;
    probe.start(QString::fromLatin1(python), {"-c", "import cryptography"});
    // waitForFinished also returns false when the program could not be started, so this one
    // condition covers a failed start, a timeout, a crash and a failed import, which Python
    // reports with a non-zero exit code.
    if (!probe.waitForFinished(startLimit) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return QStringLiteral("python3-cryptography is not installed (scripts/setup.sh installs it)");
    return std::nullopt;
}

std::optional<QString> VaultCryptoPeer::missingNodePeer()
{
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
        return QStringLiteral("node is not installed");
    for (const char* package : {"@hpke/core", "@hpke/chacha20poly1305", "@hpke/dhkem-x25519"})
        if (!QFileInfo::exists(supportPath(QStringLiteral("oidc-peer/node_modules/")) + QLatin1String(package)
                               + QStringLiteral("/package.json")))
            return QStringLiteral("the npm package %1 is missing (scripts/setup.sh installs it)")
                .arg(QLatin1String(package));
    return std::nullopt;
}

std::optional<QString> VaultCryptoPeer::startPython(const QString& module)
{
    if (auto missing = missingPythonPeer())
        return missing;
    // The empty ready line means there is no greeting to wait for. A module that starts and then
    // fails is noticed only at the first request, as an ended peer.
    return start(QString::fromLatin1(python), {supportPath(QStringLiteral("vaultpeer/%1.py").arg(module))},
                 supportPath(QStringLiteral("vaultpeer")), {});
}

std::optional<QString> VaultCryptoPeer::startNodeHPKE()
{
    if (auto missing = missingNodePeer())
        return missing;
    return start(QStandardPaths::findExecutable(QStringLiteral("node")),
                 {supportPath(QStringLiteral("oidc-peer/hpke-peer.mjs"))}, supportPath(QStringLiteral("oidc-peer")),
                 "ready");
}

std::optional<QString> VaultCryptoPeer::start(const QString& program, const QStringList& arguments,
                                              const QString& workingDirectory, const QByteArray& readyLine)
{
    // Error output goes straight to the test's own stderr, so a traceback is visible there and
    // cannot mix with the answer lines on stdout.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setWorkingDirectory(workingDirectory);
    process_.start(program, arguments);
    if (!process_.waitForStarted(startLimit))
        return QStringLiteral("%1 did not start: %2").arg(program, process_.errorString());
    if (!readyLine.isEmpty()) {
        try {
            const QByteArray line = readLine();
            // readLine trims the line, so the expected text is given without its line break.
            if (line != readyLine) {
                stop();
                return QStringLiteral("the peer did not get ready: ") + QString::fromUtf8(line);
            }
        } catch (const std::runtime_error& error) {
            stop();
            return QString::fromUtf8(error.what());
        }
    }
    return std::nullopt;
}

QByteArray VaultCryptoPeer::readLine()
{
    // One deadline spans the whole line; partial output does not extend it.
    const QDeadlineTimer deadline(answerLimit);
    while (!process_.canReadLine()) {
        // The state is looked at only when no full line is buffered, so a last answer from a peer
        // that has already exited is still returned.
        if (process_.state() == QProcess::NotRunning)
            throw std::runtime_error("the peer ended");
        if (deadline.hasExpired())
            throw std::runtime_error("the peer did not answer within 60 s");
        // The result is ignored because the loop checks everything again; the short wait keeps the
        // deadline and the peer's state in view.
        process_.waitForReadyRead(200);
    }
    return process_.readLine().trimmed();
}

QJsonObject VaultCryptoPeer::request(const QJsonObject& request)
{
    // Compact JSON contains no raw line breaks, so the added one marks the end of exactly one
    // request.
    process_.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    // waitForBytesWritten is also false when nothing was left to write, so only bytes still
    // pending count as a failure.
    if (!process_.waitForBytesWritten(answerLimit) && process_.bytesToWrite() > 0)
        throw std::runtime_error("the peer took no request");
    // Text that does not parse gives a null document, which the object check below refuses along
    // with arrays.
    const QJsonDocument answer = QJsonDocument::fromJson(readLine());
    if (!answer.isObject())
        throw std::runtime_error("the peer's answer is not a JSON object");
    return answer.object();
}

void VaultCryptoPeer::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    // Closing the channel gives the peer end of input, its chance to leave by itself. After 10 s
    // it is killed, and the second wait collects the ended process before the QProcess is
    // destroyed.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

QString hexText(QByteArrayView bytes)
{
    return QString::fromLatin1(bytes.toByteArray().toHex());
}

QByteArray fromHexText(const QJsonValue& value)
{
    // A value that is missing or not a string reads as an empty string and so gives an empty
    // array.
    return QByteArray::fromHex(value.toString().toLatin1());
}

} // namespace tw::test
