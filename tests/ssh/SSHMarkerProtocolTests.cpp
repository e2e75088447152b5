#include "ssh/AssistantOutputRedactor.h"
#include "ssh/NativeSSHClient.h"
#include "ssh/SSHMarkerProtocol.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using Error = NativeSSHClient::Error;

const CommandMarkers markers = CommandMarkers::make(QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));

TEST(SSHMarkerProtocolTest, QuotingAndMarkers)
{
    EXPECT_EQ(shellQuoted(QStringLiteral("it's")), QStringLiteral("'it'\"'\"'s'"));
    EXPECT_EQ(shellQuoted(QStringLiteral("a $b `c` \\n")), QStringLiteral("'a $b `c` \\n'"));
    EXPECT_EQ(markers.ready, QStringLiteral("__TARNWICK_READY_0123456789ABCDEF0123456789ABCDEF__"));
    EXPECT_EQ(markers.standardError, QStringLiteral("__TARNWICK_STDERR_0123456789ABCDEF0123456789ABCDEF__"));
    const QString id = makeRunIdentifier();
    EXPECT_EQ(id.size(), 32);
    EXPECT_EQ(id, id.toUpper());
    EXPECT_NE(id, makeRunIdentifier());
}

TEST(SSHMarkerProtocolTest, WrapperScriptLines)
{
    const QString withStderr = wrapScriptWithStdinLine(QStringLiteral("cat"), QStringLiteral("R"), QStringLiteral("X"),
                                                       QStringLiteral("E"));
    EXPECT_EQ(withStderr,
              QStringLiteral("stty -echo 2>/dev/null\n"
                             "TW_INPUT_ERR=$(mktemp) || exit 125\n"
                             "trap 'rm -f \"$TW_INPUT_ERR\"' EXIT HUP INT TERM\n"
                             "printf '%s\\n' 'R'\n"
                             "IFS= read -r TW_INPUT || exit 125\n"
                             "printf '%s\\n' \"$TW_INPUT\" | sh -c 'cat' 2>\"$TW_INPUT_ERR\"\n"
                             "TW_INPUT_RC=$?\n"
                             "unset TW_INPUT\n"
                             "printf '\\n%s\\n' 'E'\n"
                             "cat \"$TW_INPUT_ERR\"\n"
                             "printf '\\n%s:%s\\n' 'X' \"$TW_INPUT_RC\"\n"
                             "exit\n"));
    const QString without = wrapScriptWithStdinLine(QStringLiteral("id"), QStringLiteral("R"), QStringLiteral("D"),
                                                    std::nullopt);
    EXPECT_EQ(without,
              QStringLiteral("stty -echo 2>/dev/null\n"
                             "printf '%s\\n' 'R'\n"
                             "IFS= read -r TW_INPUT || exit 125\n"
                             "printf '%s\\n' \"$TW_INPUT\" | sh -c 'id'\n"
                             "TW_INPUT_RC=$?\n"
                             "unset TW_INPUT\n"
                             "printf '\\n%s:%s\\n' 'D' \"$TW_INPUT_RC\"\n"
                             "exit\n"));
    EXPECT_TRUE(launchLine(QStringLiteral("echo it's")).startsWith("sh -c 'echo it'\"'\"'s'"));
    EXPECT_TRUE(launchLine(QStringLiteral("x")).endsWith('\n'));
}

TEST(SSHMarkerProtocolTest, ExitStatusAndInputLine)
{
    EXPECT_EQ(parseExitStatus(u"0"), 0);
    EXPECT_EQ(parseExitStatus(u"-3"), -3);
    EXPECT_EQ(parseExitStatus(u"+7"), 7);
    EXPECT_FALSE(parseExitStatus(u""));
    EXPECT_FALSE(parseExitStatus(u"-"));
    EXPECT_FALSE(parseExitStatus(u"1 "));
    EXPECT_FALSE(parseExitStatus(u"x1"));
    EXPECT_FALSE(parseExitStatus(u"99999999999"));

    EXPECT_EQ(prepareInputLine(QStringLiteral("word\n")), QStringLiteral("word"));
    EXPECT_EQ(prepareInputLine(QString()), QString());
    for (const QString& bad : {QStringLiteral("a\tb"), QStringLiteral("a\nb"), QStringLiteral("word\r\n"),
                               QStringLiteral("word\n\n"), QString::fromUtf8("a\u200bb")}) {
        try {
            prepareInputLine(bad);
            ADD_FAILURE() << "accepted " << bad.toStdString();
        } catch (const Error& error) {
            EXPECT_EQ(error.value(), Error::Case::invalidEndpoint);
        }
    }
}

QString run(const QStringList& chunks, const QString& input = QStringLiteral("secret-input"),
            bool* wroteInput = nullptr)
{
    MarkedShellCollector collector(markers, 1 << 20);
    for (const QString& chunk : chunks) {
        if (collector.feed(chunk.toUtf8()) == MarkedShellCollector::Step::writeInput && wroteInput)
            *wroteInput = true;
        if (collector.isFinished())
            break;
    }
    if (!collector.isFinished())
        collector.finish();
    return parseMarkedCommandOutput(collector.text(), markers, input);
}

TEST(SSHMarkerProtocolTest, CollectsAcrossChunkBoundaries)
{
    const QString ready = markers.ready + QStringLiteral("\n");
    const QString tail = QStringLiteral("\n") + markers.standardError + QStringLiteral("\nwarn\n\n") + markers.exit
        + QStringLiteral(":0\n");
    const QString whole = QStringLiteral("motd line\r\n") + ready + QStringLiteral("foo\n") + tail;
    // Every split point of the stream gives the same result.
    for (qsizetype split = 1; split < whole.size(); ++split) {
        bool wrote = false;
        EXPECT_EQ(run({whole.left(split), whole.mid(split)}, QStringLiteral("x"), &wrote), QStringLiteral("foo\n"))
            << split;
        EXPECT_TRUE(wrote);
    }
}

TEST(SSHMarkerProtocolTest, EchoedLaunchLineDoesNotStartTheInput)
{
    MarkedShellCollector collector(markers, 1 << 20);
    const QByteArray echo = launchLine(wrapScriptWithStdinLine(QStringLiteral("cat"), markers.ready, markers.exit,
                                                               markers.standardError));
    EXPECT_EQ(collector.feed(echo), MarkedShellCollector::Step::waiting);
    EXPECT_FALSE(collector.sawReady());
    EXPECT_EQ(collector.feed((markers.ready + QStringLiteral("\n")).toUtf8()), MarkedShellCollector::Step::writeInput);
}

TEST(SSHMarkerProtocolTest, ParseRules)
{
    const QString ready = markers.ready + QStringLiteral("\n");
    const auto output = [&](const QString& out, const QString& err, const QString& exitLine) {
        return QStringList{ready + out + QStringLiteral("\n") + markers.standardError + QStringLiteral("\n") + err
                           + QStringLiteral("\n") + exitLine};
    };
    EXPECT_EQ(run(output(QStringLiteral("foo"), QString(), markers.exit + QStringLiteral(":0\n"))), QStringLiteral("foo"));
    EXPECT_EQ(run(output(QStringLiteral("foo\n"), QString(), markers.exit + QStringLiteral(":0"))),
              QStringLiteral("foo\n"));
    // The input line is redacted from both outputs.
    EXPECT_EQ(run(output(QStringLiteral("got secret-input"), QString(), markers.exit + QStringLiteral(":0\n"))),
              QStringLiteral("got [REDACTED]"));
    try {
        run(output(QString(), QStringLiteral("  oops secret-input \n"), markers.exit + QStringLiteral(":3\n")));
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::commandFailed(QStringLiteral("oops [REDACTED]")));
    }
    // Missing, misplaced or non-numeric exit lines: the result is unknown.
    const QStringList incomplete[] = {
        {ready + QStringLiteral("foo\n")},
        output(QStringLiteral("foo"), QString(), markers.exit + QStringLiteral(":x\n")),
        output(QStringLiteral("foo"), QString(), markers.exit + QStringLiteral(":\n")),
        {ready + QStringLiteral("\n") + markers.exit + QStringLiteral(":0\n\n") + markers.standardError
         + QStringLiteral("\n")},
    };
    for (const QStringList& chunks : incomplete) {
        try {
            run(chunks);
            ADD_FAILURE() << chunks.join(QString()).toStdString();
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::commandFailed(QStringLiteral("远端未返回完整退出状态，执行结果未知。")));
        }
    }
}

TEST(SSHMarkerProtocolTest, OutputIsBounded)
{
    MarkedShellCollector collector(markers, 1000);
    collector.feed(QByteArray(600, 'a'));
    EXPECT_THROW(collector.feed(QByteArray(600, 'b')), Error);
}

TEST(SSHMarkerProtocolTest, AssistantCollectorFindsReadyAndDoneLines)
{
    const QString ready = QStringLiteral("TW_AI_READY_A");
    const QString done = QStringLiteral("TW_AI_DONE_B");
    {
        AssistantShellCollector collector(ready, done, 1000);
        // An echo that merely contains the marker does not count.
        EXPECT_EQ(collector.feed("sh -c 'printf TW_AI_READY_A'\n"), AssistantShellCollector::Step::waiting);
        // The ready line counts before its line feed has arrived.
        EXPECT_EQ(collector.feed("TW_AI_READY_A"), AssistantShellCollector::Step::writePassword);
        EXPECT_EQ(collector.feed("\nout\n"), AssistantShellCollector::Step::waiting);
        EXPECT_EQ(collector.feed("\nTW_AI_DONE_B:2\n"), AssistantShellCollector::Step::finished);
        EXPECT_EQ(collector.exitStatus(), 2);
        EXPECT_FALSE(collector.truncated());
        EXPECT_EQ(collector.buffer(), QByteArray("\nout\n\nTW_AI_DONE_B:2\n"));
    }
    {
        // Only the first done line is examined.
        AssistantShellCollector collector(ready, done, 1000);
        collector.feed("TW_AI_READY_A\n");
        EXPECT_EQ(collector.feed("TW_AI_DONE_B:x\nTW_AI_DONE_B:0\n"), AssistantShellCollector::Step::waiting);
        collector.finish();
        EXPECT_FALSE(collector.exitStatus());
    }
    {
        // A bound smaller than what arrives before the ready line.
        AssistantShellCollector collector(ready, done, 8);
        EXPECT_EQ(collector.feed("TW_AI_READY_A\n"), AssistantShellCollector::Step::finished);
        EXPECT_TRUE(collector.truncated());
        EXPECT_EQ(collector.buffer(), QByteArray("TW_AI_RE"));
    }
}

TEST(SSHMarkerProtocolTest, AssistantRedaction)
{
    const QStringList secrets = nonEmptySorted({QStringLiteral("pw"), QString(), QStringLiteral("longer-pw")});
    EXPECT_EQ(secrets, (QStringList{QStringLiteral("longer-pw"), QStringLiteral("pw")}));
    struct Row {
        QString input;
        QString expected;
    };
    const Row rows[] = {
        {QStringLiteral("echo longer-pw"), QStringLiteral("echo [REDACTED]")},
        {QStringLiteral("Authorization: Bearer abc.def-123"), QStringLiteral("Authorization: Bearer [REDACTED]")},
        {QStringLiteral("{\"password\": \"hunter2\", \"user\": \"x\"}"),
         QStringLiteral("{\"password\": \"[REDACTED]\", \"user\": \"x\"}")},
        {QStringLiteral("{\"api_key\":\"k\"}"), QStringLiteral("{\"api_key\":\"[REDACTED]\"}")},
        {QStringLiteral("TOKEN=abc123;next"), QStringLiteral("TOKEN=[REDACTED];next")},
        {QStringLiteral("key sk-abcdefghijklmnop end"), QStringLiteral("key [REDACTED] end")},
        {QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nAAA\n-----END OPENSSH PRIVATE KEY-----\nafter"),
         QStringLiteral("[REDACTED]\nafter")},
        {QStringLiteral("Authorization: Basic dXNlcjpwdw== next"),
         QStringLiteral("Authorization: Basic [REDACTED] next")},
        {QStringLiteral("authorization:abc123"), QStringLiteral("authorization:[REDACTED]")},
        {QStringLiteral("GET https://bob:hunter2@db.internal/x ok"), QStringLiteral("GET https://[REDACTED]@db.internal/x ok")},
        {QStringLiteral("password=hunter2 secret=s token=t"),
         QStringLiteral("password=[REDACTED] secret=[REDACTED] token=[REDACTED]")},
        {QStringLiteral("{\"token\":\"t\",\"secret\": \"s\"}"),
         QStringLiteral("{\"token\":\"[REDACTED]\",\"secret\": \"[REDACTED]\"}")},
        {QStringLiteral("mail bob@example.com at http://example.com/a@b"),
         QStringLiteral("mail bob@example.com at http://example.com/a@b")},
        {QStringLiteral("plain text"), QStringLiteral("plain text")},
    };
    for (const Row& row : rows)
        EXPECT_EQ(redactAssistantOutput(row.input, secrets), row.expected) << row.input.toStdString();
}

} // namespace
} // namespace tw
