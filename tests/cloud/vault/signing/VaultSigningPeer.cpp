/*
 * Runs a Python script as a child process and talks to it over its standard streams, one line of
 * JSON each way. start() has to succeed before anything else is asked; after that ask() writes a
 * command and blocks until a whole answer line, the child's exit or a timeout. classify() and
 * target() are built on ask() and turn an answer without "canonical" into an empty optional. Calls
 * share the one process and its stream, so each answer is read before the next command goes out.
 */
#include "cloud/vault/signing/VaultSigningPeer.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace tw::test {

namespace {

constexpr const char* python = "/usr/bin/python3";
// Python starts slowly on a loaded machine.
constexpr int limitMs = 60000;

QString scriptPath()
{
    return QStringLiteral(TW_SOURCE_DIR "/tests/support/vaultpeer/signing.py");
}

} // namespace

VaultSigningPeer::~VaultSigningPeer()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    // End of input lets a peer that reads to the end finish by itself; it is killed only if it is
    // still running after ten seconds.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        // kill() does not wait, so the exit is awaited here before process_ is destroyed.
        process_.waitForFinished(10000);
    }
}

// The probe goes through ask() and not target(), whose EXPECT would record a test failure instead
// of handing the reason to the caller.
std::optional<QString> VaultSigningPeer::start()
{
    if (!QFileInfo::exists(QString::fromLatin1(python)))
        return QStringLiteral("Debian's /usr/bin/python3 is not installed");
    // Standard error goes straight to the test's own, so Python tracebacks are visible and cannot
    // mix with the answers on standard output.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -B keeps Python from writing bytecode files into the source tree.
    process_.start(QString::fromLatin1(python), {QStringLiteral("-B"), scriptPath()});
    if (!process_.waitForStarted(limitMs))
        return QStringLiteral("the vault peer did not start: ") + process_.errorString();
    // A first answer proves the module loads.
    if (ask({{"do", "target"}, {"url", "/"}, {"allowingQuery", false}}).contains(QStringLiteral("error")))
        return QStringLiteral("the vault peer does not answer");
    return std::nullopt;
}

QJsonObject VaultSigningPeer::ask(const QJsonObject& command)
{
    // Compact JSON holds no line breaks, so the added newline is the one end of the command;
    // indented output would split it.
    process_.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    process_.waitForBytesWritten(limitMs);
    const QDeadlineTimer deadline(limitMs);
    while (!deadline.hasExpired() && !process_.canReadLine()) {
        if (process_.state() == QProcess::NotRunning)
            break;
        // Waits in short slices and loops, since a ready read may bring only part of a line and
        // the child may exit meanwhile.
        process_.waitForReadyRead(100);
    }
    // Asks for a line and not for a running process: a child that has exited may have left a full
    // answer in the buffer.
    if (!process_.canReadLine())
        return {{"error", "no answer"}};
    return QJsonDocument::fromJson(process_.readLine()).object();
}

std::optional<QString> VaultSigningPeer::classify(const QString& method, const QString& url)
{
    const QJsonObject answer = ask({{"do", "classify"}, {"method", method}, {"url", url}});
    // A peer that fails to answer fails the test here, so it does not pass for a refusal, which
    // also returns no value.
    EXPECT_FALSE(answer.contains(QStringLiteral("error"))) << url.toStdString();
    if (!answer.contains(QStringLiteral("canonical")))
        return std::nullopt;
    return answer.value(QStringLiteral("canonical")).toString();
}

std::optional<QString> VaultSigningPeer::target(const QString& url, bool allowingQuery)
{
    const QJsonObject answer = ask({{"do", "target"}, {"url", url}, {"allowingQuery", allowingQuery}});
    EXPECT_FALSE(answer.contains(QStringLiteral("error"))) << url.toStdString();
    if (!answer.contains(QStringLiteral("canonical")))
        return std::nullopt;
    return answer.value(QStringLiteral("canonical")).toString();
}

} // namespace tw::test
