// The assistant's redaction (AIDataRedactor over the program's one rule
// table) on mixed command output: journal and access-log lines, process and
// socket listings, JSON logs, Chinese service messages, an environment dump,
// and among them every secret form the table knows (one line in about
// forty), with the two known secrets of a turn (the model key and a sudo
// password).
//  - 1 MiB with a private-key block in every 200 KiB: redact() for a
//    complete output and redactPrivateKeys() for output cut at a byte
//    count, each a median of 9 turns, target at least 50 MB/s; beside them
//    redact() on 1 MiB of private-key blocks that never end.
//  - 100 MB with a private-key block every 4,000 lines: redact(), a median
//    of 3 turns, target at least 100 MB/s.
//  - 1 MB of each of a set of hostile texts (lines that would make a
//    backtracking matcher try every start again, and texts made of the
//    shortest pieces of each mechanism: "password: |\n  x\n" repeated, one
//    long line of "a://b@", a YAML block of very short lines, passwords
//    piped to sudo, XML elements, …), a median
//    of 9 turns each, all printed; the slowest has the target of at least
//    50 MB/s, and the first three (a repeated client name, quotes, a
//    repeated "password=") at least 100 MB/s each, as before.
// Figures in MB/s of UTF-8 input, with min/max, beside their target with
// met or MISSED; exits with status 1 when one is missed, or when a secret
// is left in the output.

#include "ai/reads/AIDataRedactor.h"

#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../support/BenchFigures.h"

namespace tw {
namespace {

constexpr int turns = 9;
constexpr qsizetype outputBytes = 1024 * 1024;
constexpr double targetMBps = 50;
constexpr int largeTurns = 3;
constexpr qsizetype largeOutputBytes = 100 * 1000 * 1000;
constexpr int linesPerKey = 4000;
constexpr qsizetype pathologicalBytes = 1000 * 1000;
constexpr double linearTargetMBps = 100;

const QString modelKey = QStringLiteral("sk-bench-Q7v2Lw9TxK4mB8nR3pZ6");
const QString sudoPassword = QStringLiteral("Sud0-pw-4417");

const QStringList ordinaryLines{
    QStringLiteral("Dec 18 10:41:02 web-01 nginx[2211]: 10.0.0.7 - - [18/Dec/2026:10:41:02 +0000] \"GET "
                   "/api/v1/items?page=2 HTTP/1.1\" 200 5123 \"https://app.example.com/list\" \"Mozilla/5.0\""),
    QStringLiteral("Dec 18 10:41:03 web-01 systemd[1]: Started Session 42 of User deploy; keyring unlocked."),
    QStringLiteral("deploy    1234  0.3  1.2 812344 98012 ?        Ssl  10:00   0:12 /usr/bin/node /srv/app/server.js "
                   "--port 8080"),
    QStringLiteral("{\"level\":\"info\",\"ts\":1766054462.1,\"msg\":\"request served\",\"path\":\"/healthz\","
                   "\"status\":200,\"token_type\":\"none\"}"),
    QStringLiteral("Dec 18 10:41:05 web-01 app[881]: 服务在健康检查失败后重启，请查看日志 /var/log/app/error.log。"),
    QStringLiteral("LISTEN 0      511          0.0.0.0:443        0.0.0.0:*    users:((\"nginx\",pid=2211,fd=6))"),
    QStringLiteral("/dev/sda1        98G   41G   53G  44% /"),
    QStringLiteral("  File \"/usr/lib/python3/dist-packages/app/main.py\", line 88, in handle_request"),
    QStringLiteral("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin LANG=C.UTF-8 HOME=/home/deploy"),
    QStringLiteral("Dec 18 10:41:07 web-01 sshd[9120]: Accepted publickey for deploy from 10.0.0.9 port 51234 ssh2"),
    QStringLiteral("Dec 18 10:41:08 web-01 kernel: [12345.678] TCP: request_sock_TCP: Possible SYN flooding on port 443."),
    QStringLiteral("2026-12-18 10:41:09 INFO  Tokenizer passed 128 checks; cache bypassed for monkey-patched keys"),
};

// The forms the table takes out, and the values that must not remain.
struct SecretLine {
    QString text;
    QString value;
};

const QList<SecretLine> secretLines{
    {QStringLiteral("DB_PASSWORD=\"s3cr3tValue\""), QStringLiteral("s3cr3tValue")},
    {QStringLiteral("  password: 'yaml-Pw9'"), QStringLiteral("yaml-Pw9")},
    {QStringLiteral("DATABASE_URL=postgres://app:S3cretPw@db/app"), QStringLiteral("S3cretPw")},
    {QStringLiteral("> Authorization: Basic dXNlcjpTM2NyZXQ="), QStringLiteral("dXNlcjpTM2NyZXQ")},
    {QStringLiteral("< Set-Cookie: session=sc-4242; Path=/; HttpOnly"), QStringLiteral("sc-4242")},
    {QStringLiteral("deploy 4410 mysql -u root -pTopSecret123 app"), QStringLiteral("TopSecret123")},
    {QStringLiteral("aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCY"), QStringLiteral("wJalrXUtnFEMI")},
    {QStringLiteral("{\"password\":\"q\\\"Zx9bcdef\",\"user\":\"app\"}"), QStringLiteral("Zx9bcdef")},
    {QStringLiteral("数据库密码：hunter2-zh，令牌: tk-09zz"), QStringLiteral("hunter2-zh")},
    {QStringLiteral("model key ") + modelKey + QStringLiteral(" sudo ") + sudoPassword, sudoPassword},
};

const QString privateKey = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\n"
                                          "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
                                          "QyNTUxOQAAACBvYmplY3QtaW4tYS1iZW5jaG1hcmstb25seS1ub3QtYS1rZXkAAAAA\n"
                                          "-----END OPENSSH PRIVATE KEY-----");

QString mixedOutput()
{
    QString text;
    qsizetype bytes = 0;
    qsizetype sinceKey = 0;
    for (int i = 0; bytes < outputBytes; ++i) {
        QString line = i % 40 == 39 ? secretLines[(i / 40) % secretLines.size()].text
                                    : ordinaryLines[i % ordinaryLines.size()];
        if (sinceKey >= 200 * 1024) {
            line = privateKey;
            sinceKey = 0;
        }
        line += QLatin1Char('\n');
        const qsizetype lineBytes = line.toUtf8().size();
        if (bytes + lineBytes > outputBytes)
            line = QString::fromUtf8(QByteArray(outputBytes - bytes, 'x'));
        text += line;
        bytes += line.toUtf8().size();
        sinceKey += lineBytes;
    }
    return text;
}

// 100 MB of the same lines, a key block every 4,000 lines.
QString largeOutput()
{
    QString text;
    text.reserve(largeOutputBytes + 4096);
    qsizetype bytes = 0;
    for (int i = 0; bytes < largeOutputBytes; ++i) {
        const QString& line = i % linesPerKey == linesPerKey - 1 ? privateKey
                              : i % 40 == 39 ? secretLines[(i / 40) % secretLines.size()].text
                                             : ordinaryLines[i % ordinaryLines.size()];
        text += line;
        text += QLatin1Char('\n');
        bytes += line.size() + 1; // the Chinese lines count short; the figure divides the real size
    }
    return text;
}

// One line of `unit` repeated to 1 MB.
QString repeatedLine(const QString& unit)
{
    QString text;
    while (text.toUtf8().size() < pathologicalBytes)
        text += unit.repeated(1024);
    return text;
}

bool leaves(const QString& redacted)
{
    for (const SecretLine& secret : secretLines)
        if (redacted.contains(secret.value)) {
            std::printf("a secret was left in the output: %s\n", qPrintable(secret.value));
            return true;
        }
    if (redacted.contains(modelKey) || redacted.contains(QLatin1String("b3BlbnNzaC1rZXkt"))) {
        std::printf("a key was left in the output\n");
        return true;
    }
    return false;
}

bool report(const char* what, const bench::Figures& figures, double target = targetMBps)
{
    const bool met = figures.median() >= target;
    std::printf("%-44s %8.1f MB/s (min %.1f, max %.1f)   target >= %.0f MB/s   %s\n", what, figures.median(),
                figures.min(), figures.max(), target, met ? "met" : "MISSED");
    return met;
}

// The median speed of `turns` redactions of `text`.
bench::Figures timed(const AIDataRedactor& redactor, const QString& text, int count)
{
    const double megabytes = double(text.toUtf8().size()) / 1e6;
    bench::Figures figures;
    for (int turn = 0; turn < count; ++turn) {
        QElapsedTimer clock;
        clock.start();
        const QString redacted = redactor.redact(text);
        figures.add(megabytes / (double(clock.nsecsElapsed()) / 1e9));
        if (redacted.isEmpty())
            std::abort();
    }
    return figures;
}

} // namespace
} // namespace tw

int main()
{
    using namespace tw;
    const QString output = mixedOutput();
    const double megabytes = double(output.toUtf8().size()) / 1e6;
    const AIDataRedactor redactor({modelKey, sudoPassword});

    // Once before timing: the expressions are compiled on first use.
    if (leaves(redactor.redact(output)) || leaves(redactor.redactPrivateKeys(output)))
        return 1;

    bench::Figures complete;
    bench::Figures cut;
    for (int turn = 0; turn < turns; ++turn) {
        QElapsedTimer clock;
        clock.start();
        const QString whole = redactor.redact(output);
        complete.add(megabytes / (double(clock.nsecsElapsed()) / 1e9));
        clock.restart();
        const QString streamed = redactor.redactPrivateKeys(output);
        cut.add(megabytes / (double(clock.nsecsElapsed()) / 1e9));
        if (whole.size() >= output.size() || streamed.isEmpty())
            return 1;
    }
    // Output that opens key blocks and never closes them (a dump cut short,
    // or text written to look so): each begin is looked at once.
    QString unclosed;
    while (unclosed.size() < outputBytes)
        unclosed += QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n");
    const double unclosedMegabytes = double(unclosed.toUtf8().size()) / 1e6;
    bench::Figures open;
    for (int turn = 0; turn < turns; ++turn) {
        QElapsedTimer clock;
        clock.start();
        const QString redacted = redactor.redact(unclosed);
        open.add(unclosedMegabytes / (double(clock.nsecsElapsed()) / 1e9));
        // The first begin runs to the end of the text.
        if (redacted.contains(QLatin1String("MIIEow")))
            return 1;
    }

    const QString large = largeOutput();
    if (leaves(redactor.redact(large)))
        return 1;
    const bench::Figures largeFigures = timed(redactor, large, largeTurns);
    const double largeMegabytes = double(large.toUtf8().size()) / 1e6;

    // Hostile texts: lines that a backtracking matcher would try again at
    // every start, and texts made of the shortest pieces of each mechanism
    // (block scalars, options, pairs, runs of token characters, states
    // carried from line to line). Each is timed alone; the slowest counts.
    struct Pathological {
        const char* what;
        QString unit;
    };
    const Pathological pathological[] = {
        {"one line of \"mysql \"", QStringLiteral("mysql ")},
        {"one line of quotes", QStringLiteral("\"")},
        {"one line of \"password=\"", QStringLiteral("password=")},
        {"one line of \"a://b@\"", QStringLiteral("a://b@")},
        {"\"password: |\\n  x\\n\" repeated", QStringLiteral("password: |\n  x\n")},
        {"a YAML block of very short lines", QStringLiteral("k:\n - x\n")},
        {"\"data:\\n a: b\\n\" repeated", QStringLiteral("data:\n a: b\n")},
        {"one line of \"--password \"", QStringLiteral("--password ")},
        {"one line of \"key: \"", QStringLiteral("key: ")},
        {"one line of \"api_key=\\\"\"", QStringLiteral("api_key=\"")},
        {"one line of tokens after \"=\"", QStringLiteral("Xk29dQ7pLmZ3vB8nRt5Y=")},
        {"one run of token characters", QStringLiteral("Xk29dQ7pLmZ3vB8n")},
        {"one line of \"echo x | \"", QStringLiteral("echo x | ")},
        {"one line of \"-----END RSA PRIVATE KEY-----\"", QStringLiteral("-----END RSA PRIVATE KEY-----")},
        {"lines of \"-----END PRIVATE KEY-----\"", QStringLiteral("AAAA\n-----END PRIVATE KEY-----\n")},
        {"lines of an open quote", QStringLiteral("password=\"x\n")},
        {"lines ending in \\\\", QStringLiteral("--token \\\n")},
        {"one line of \"パスワード：\"", QStringLiteral("パスワード：")},
        {"one line of \"?key=&\"", QStringLiteral("?key=&")},
        {"one line of \"echo x | sudo -S \"", QStringLiteral("echo x | sudo -S ")},
        {"one line of \"<password>x</password>\"", QStringLiteral("<password>x</password>")},
        {"one line of \"pw=x;\"", QStringLiteral("pw=x;")},
        {"one line of \"a:$1$x \"", QStringLiteral("a:$1$x ")},
        {"one line of \"Authorization: x \"", QStringLiteral("Authorization: x ")},
        {"lines of \"token:\"", QStringLiteral("token:\n")},
        {"one line of \"<password a=\\\"b\\\">\"", QStringLiteral("<password a=\"b\">")},
    };
    std::vector<bench::Figures> pathologicalFigures;
    for (const Pathological& input : pathological)
        pathologicalFigures.push_back(timed(redactor, repeatedLine(input.unit), turns));

    std::printf("redaction of %.2f MB of mixed command output, %d turns\n", megabytes, turns);
    const bool completeMet = report("redact (complete output)", complete);
    const bool cutMet = report("redactPrivateKeys (cut output)", cut);
    const bool openMet = report("redact (key blocks never closed)", open);
    std::printf("redaction of %.1f MB of mixed command output, a key block every %d lines, %d turns\n",
                largeMegabytes, linesPerKey, largeTurns);
    bool linearMet = report("redact (100 MB)", largeFigures, linearTargetMBps);
    std::printf("redaction of 1 MB hostile texts, %d turns each\n", turns);
    std::size_t slowest = 0;
    for (std::size_t i = 0; i < pathologicalFigures.size(); ++i) {
        std::printf("  %-52s %8.1f MB/s\n", pathological[i].what, pathologicalFigures[i].median());
        if (pathologicalFigures[i].median() < pathologicalFigures[slowest].median())
            slowest = i;
    }
    // The three lines of a backtracking matcher's worst case keep their
    // own target.
    for (std::size_t i = 0; i < 3; ++i)
        linearMet = report((std::string("redact (") + pathological[i].what + ")").c_str(), pathologicalFigures[i],
                           linearTargetMBps)
            && linearMet;
    const std::string slowestWhat = std::string("redact (slowest hostile: ") + pathological[slowest].what + ")";
    const bool hostileMet = report(slowestWhat.c_str(), pathologicalFigures[slowest], targetMBps);
    return completeMet && cutMet && openMet && linearMet && hostileMet ? 0 : 1;
}
