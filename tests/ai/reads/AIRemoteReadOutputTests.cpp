/*
 * Feeds hand-made command results to the code that judges and parses them, so no host is needed. A
 * result holds standard output, standard error and the runner's own truncation flag;
 * judgeRemoteRead combines the exit marker, permission texts and output size into an outcome, and
 * adds what was cut or left out. The row parsers work on the output text alone and drop lines they
 * cannot accept. The fixtures lean on the byte limits of 16384 for logs and 20480 for listings.
 */
#include "ai/reads/AIRemoteReadOutput.h"

#include "ai/reads/AIRemoteReadCommand.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Starts with a line break so that it can follow other error text and still stand on its own line.
const QString kExit0 = QStringLiteral("\n__TW_AI_EXIT__:0\n");

// By default this is a read that ended with status 0 and was not cut by the runner, so a case
// spells out only what differs.
AIRemoteReadOutput output(QString out, QString err = kExit0, bool truncated = false)
{
    return {std::move(out), std::move(err), truncated, {}};
}

// ASCII without a line break: the character count equals the UTF-8 byte count, and the whole text
// is a single line.
QString bytes(qsizetype count)
{
    return QString(count, QLatin1Char('x'));
}

TEST(AIRemoteReadOutput, collectionFollowsPermissionTextsAndExitStatus)
{
    using O = AIRemoteReadOutcome;
    using T = AIDeviceReadTool;
    struct Case {
        const char* name;
        T tool;
        AIRemoteReadOutput read;
        O expected;
    };
    // Permission texts are looked for regardless of letter case and win over exit status 0. Where
    // they count depends on the tool: on standard error for a listing or journal, but also in the
    // output for docker logs and service status, since a log or process name may contain the same
    // words innocently. Status 141 is 128 plus signal 13, SIGPIPE; it passes as observed only when
    // the output went past the limit, so 100 bytes with 141 is a source error.
    const Case cases[] = {
        {"exit 0, nothing printed", T::listProcesses, output({}), O::observed},
        {"permission text on stderr despite exit 0", T::listServices,
         output({}, QStringLiteral("Permission DENIED\n") + kExit0), O::permissionDenied},
        {"journal not seeing other users", T::getSystemJournal,
         output(QStringLiteral("line\n"),
                QStringLiteral("Hint: You are currently not seeing messages from other users and the system.\n")
                    + kExit0),
         O::permissionDenied},
        {"journal note only matters for the system journal", T::getServiceJournal,
         output(QStringLiteral("line\n"), QStringLiteral("not seeing messages\n") + kExit0), O::observed},
        {"missing marker", T::listProcesses, output(QStringLiteral("1 2 u S 0 0 a\n"), QString()), O::sourceError},
        {"non-zero exit", T::listServices, output({}, QStringLiteral("\n__TW_AI_EXIT__:1\n")), O::sourceError},
        {"runner cut the output", T::listServices, output(bytes(10), kExit0, true), O::sourceError},
        // A failing service logs "permission denied": its journal is read.
        {"log text mentions permission denied", T::getServiceJournal,
         output(QStringLiteral("nginx: open() failed (13: Permission denied)\n")), O::observed},
        {"listing row mentions permission denied", T::listProcesses,
         output(QStringLiteral("1 0 root S 0.0 0.0 permission-denied-x\n")), O::observed},
        // The Docker CLI's refusal arrives merged into standard output.
        {"docker logs refused by the daemon", T::getDockerLogs,
         output(QStringLiteral("permission denied while trying to connect to the Docker daemon socket\n"),
                QStringLiteral("\n__TW_AI_EXIT__:1\n")),
         O::permissionDenied},
        {"status text with permission denied", T::getServiceStatus,
         output(QStringLiteral("Failed: Permission denied\n")), O::permissionDenied},
        // head -c stopped reading; the writer died of SIGPIPE.
        {"141 at the log limit", T::getSystemJournal, output(bytes(16385), QStringLiteral("\n__TW_AI_EXIT__:141\n")),
         O::observed},
        {"141 at the listing limit", T::listProcesses, output(bytes(20481), QStringLiteral("\n__TW_AI_EXIT__:141\n")),
         O::observed},
        {"141 below the limit", T::getSystemJournal, output(bytes(100), QStringLiteral("\n__TW_AI_EXIT__:141\n")),
         O::sourceError},
    };
    for (const Case& c : cases)
        EXPECT_EQ(judgeRemoteRead(c.tool, c.read).outcome, c.expected) << c.name;
}

TEST(AIRemoteReadOutput, truncationAtTheByteLimits)
{
    struct Case {
        AIDeviceReadTool tool;
        qsizetype size;
        bool truncated;
        bool complete;
    };
    // The limit itself is still uncut and one byte more is cut. A cut log keeps complete set,
    // whereas a cut listing loses it.
    const Case cases[] = {
        {AIDeviceReadTool::getSystemJournal, 16384, false, true},
        {AIDeviceReadTool::getSystemJournal, 16385, true, true},
        {AIDeviceReadTool::listServices, 20480, false, true},
        {AIDeviceReadTool::listServices, 20481, true, false},
    };
    for (const Case& c : cases) {
        // Exit status 0 here, so the size is the only sign of a cut.
        const AIRemoteReadJudgement judgement = judgeRemoteRead(c.tool, output(bytes(c.size)));
        EXPECT_EQ(judgement.truncated, c.truncated) << c.size;
        EXPECT_EQ(judgement.complete, c.complete) << c.size;
    }
    // The 141 case is truncated even where the size alone would not say so.
    const auto cut = judgeRemoteRead(AIDeviceReadTool::getDockerLogs,
                                     output(bytes(16385), QStringLiteral("__TW_AI_EXIT__:141")));
    EXPECT_TRUE(cut.truncated);
}

TEST(AIRemoteReadOutput, logTextKeepsAtMost16384BytesAndRepairsACutCharacter)
{
    EXPECT_EQ(keptLogText(bytes(16384)).size(), 16384);
    EXPECT_EQ(keptLogText(bytes(16385)).size(), 16384);
    // A three-byte character straddling the boundary becomes U+FFFD.
    const QString text = bytes(16383) + QStringLiteral("\u4e2d") + QStringLiteral("tail");
    const QString kept = keptLogText(text);
    EXPECT_EQ(kept.left(16383), bytes(16383));
    EXPECT_EQ(kept.mid(16383), QStringLiteral("\uFFFD"));
}

TEST(AIRemoteReadOutput, processRowsFirstFiftyLinesWithSevenFields)
{
    QString text;
    for (int i = 0; i < 60; ++i)
        text += QStringLiteral("%1 1 root S 0.%2 1.0 proc%1 extra\n").arg(i + 100).arg(i);
    // With this line there are 61 non-empty lines; the blank one is not counted. The first 50 are
    // examined, one of them has too few fields, and 49 rows remain. The omitted count is 61 - 50 =
    // 11, so a skipped line is not reported as omitted.
    text.prepend(QStringLiteral("  9 1 root S 0.0 0.0\n\n")); // six fields: skipped, still a line
    const auto rows = parseRemoteProcessRows(text);
    ASSERT_EQ(rows.size(), 49);
    // The eighth field, "extra", is dropped: the command is the seventh field alone.
    EXPECT_EQ(rows.front(), (AIRemoteProcessRow{"100", "1", "root", "S", "0.0", "1.0", "proc100"}));
    const auto judgement = judgeRemoteRead(AIDeviceReadTool::listProcesses, output(text));
    EXPECT_EQ(judgement.omittedCount, 11);
    EXPECT_TRUE(judgement.truncated);
}

// The host sends fifty rows and counts every line it listed on standard
// error: what the rows leave out is counted from that, not from what
// arrived; without a count, a cut listing's omitted count is a lower bound.
TEST(AIRemoteReadOutput, processOmissionsComeFromTheHostsCount)
{
    QString fifty;
    for (int i = 0; i < 50; ++i)
        fifty += QStringLiteral("%1 1 root S 0.0 0.1 proc%1\n").arg(i + 100);
    // Puts the count ahead of the exit marker, in the order the host command writes them. The
    // return type is spelled out because Qt's string builder, where enabled, makes + yield a proxy
    // that refers to temporaries.
    const auto counted = [](const char* count) -> QString {
        return QStringLiteral("\n__TW_AI_PROCESSES__:") + QString::fromLatin1(count) + kExit0;
    };
    struct Case {
        const char* name;
        AIRemoteReadOutput read;
        qint64 omitted;
        bool truncated;
        bool lowerBound;
    };
    // With a usable count the omission is that count less 50, so 612 gives 562. A signed count, or
    // none, falls back to the lines that arrived: 100 - 50 = 50. In the cut listing the 20481 x
    // characters form a 51st line, hence 1, and since more may have followed, that figure is a
    // lower bound.
    const Case cases[] = {
        {"612 listed, 50 sent", output(fifty, counted("612")), 562, true, false},
        {"exactly 50", output(fifty, counted("50")), 0, false, false},
        {"a short list", output(fifty.left(fifty.indexOf(u'\n') + 1), counted("1")), 0, false, false},
        // A count below what arrived is not believed.
        {"count below the lines", output(fifty, counted("7")), 0, false, false},
        {"count with a sign", output(fifty + fifty, counted("-3")), 50, true, false},
        {"no count, nothing cut", output(fifty + fifty), 50, true, false},
        {"no count, listing cut at its limit", output(fifty + bytes(20481), QStringLiteral("\n__TW_AI_EXIT__:141\n")),
         1, true, true},
        {"no count, runner cut", output(fifty + fifty, kExit0, true), 50, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto judgement = judgeRemoteRead(AIDeviceReadTool::listProcesses, c.read);
        EXPECT_EQ(judgement.omittedCount, c.omitted);
        EXPECT_EQ(judgement.truncated, c.truncated);
        EXPECT_EQ(judgement.omittedCountIsLowerBound, c.lowerBound);
    }
    EXPECT_EQ(parseRemoteProcessCount(QStringLiteral("__TW_AI_PROCESSES__:12 \n__TW_AI_EXIT__:0\n")), 12);
    // A malformed count gives no value instead of its leading digits, so the judgement falls back
    // to the lines received.
    EXPECT_EQ(parseRemoteProcessCount(QStringLiteral("__TW_AI_PROCESSES__:12x\n")), std::nullopt);
    EXPECT_EQ(parseRemoteProcessCount(QStringLiteral("__TW_AI_PROCESSES__:\n")), std::nullopt);
}

// The counts the judgement takes without copying the output agree with the
// copies they stand for: UTF-8 bytes as toUtf8 writes them (a surrogate
// without its pair included) and the lines nonEmptyLines makes.
TEST(AIRemoteReadOutput, countsWithoutCopiesMatchTheCopies)
{
    // The surrogates are built from QChar because a string literal cannot name a lone one. A low
    // unit followed by a high one is not a pair either, so both must be counted singly.
    const QString texts[] = {
        QString(),
        QStringLiteral("plain\n"),
        QStringLiteral("\n\nx\n\n\ny\n \n"),
        QStringLiteral("no line end"),
        QStringLiteral("\u00e9\u4e2d\U0001F600 mixed\n\u25CF unit"),
        // Runs of four units, ASCII or not, and the two- and three-byte edges.
        QStringLiteral("abcd\u007f\u0080ef\u07ff\u0800gh\uffffijklm\u00e9\n"),
        QStringLiteral("a").repeated(4097) + QStringLiteral("\u4e2d\n"),
        QString(QChar(0xD83D)) + QStringLiteral("lone high, then ") + QChar(0xDE00) + QStringLiteral(" lone low"),
        QStringLiteral("ends on a high ") + QChar(0xD83D),
        QString(QChar(0xDE00)) + QChar(0xD83D),
    };
    for (const QString& text : texts) {
        // Compared with Qt's own conversion, so the expected sizes need no table and follow Qt's
        // treatment of lone surrogates.
        EXPECT_EQ(utf8Size(text), text.toUtf8().size()) << text.toStdString();
        EXPECT_EQ(nonEmptyLineCount(text), nonEmptyLines(text).size()) << text.toStdString();
    }
    // Fields split at any white space, as ps pads them.
    const auto rows = parseRemoteProcessRows(QStringLiteral("\t1\t0 root  Ss 0.0\t0.1 init\r\n"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.front(), (AIRemoteProcessRow{"1", "0", "root", "Ss", "0.0", "0.1", "init"}));
}

TEST(AIRemoteReadOutput, serviceAndContainerRows)
{
    const QString services = QStringLiteral(
        "\u25CF nginx.service loaded failed failed A high performance web server\n"
        "ssh.service loaded active running OpenBSD Secure Shell server\n"
        "bad;name.service loaded active running x\n"
        "short.service loaded active\n"
        "dev-sda.device loaded active plugged x\n");
    const auto rows = parseRemoteServiceRows(services);
    // Two of five lines survive. The bullet before a unit and the description after the fourth
    // field are ignored; a refused unit name, a missing field and a unit that is not a service
    // each drop the line.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows.at(0), (AIRemoteServiceRow{"nginx.service", "loaded", "failed", "failed"}));
    EXPECT_EQ(rows.at(1), (AIRemoteServiceRow{"ssh.service", "loaded", "active", "running"}));

    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    const QString containers = id + QStringLiteral("|web|running\n") + id.left(12) + QStringLiteral("|short|running\n")
        + id + QStringLiteral("|empty|\n") + id + QStringLiteral("|four|running|x\n");
    const auto found = parseRemoteContainerRows(containers);
    // An empty state is kept as an empty string, but a shortened id or a fourth field drops the
    // line.
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found.at(0), (AIRemoteContainerRow{id, "web", "running"}));
    EXPECT_EQ(found.at(1), (AIRemoteContainerRow{id, "empty", ""}));
}

} // namespace
} // namespace tw
