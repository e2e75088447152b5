// The redaction table on any text, as UTF-8 (invalid bytes replaced). The
// first byte picks the shape:
//  - 0 modulo 4: the rest is the text. What the table masks it masks in
//    one pass: a second pass over its output changes nothing (what it
//    would still change is a secret the first left in place).
//  - 1 modulo 4: the rest, without its dashes, is the body of a private key
//    cut before its END line, as output cut at a byte count ends. Redaction
//    with the cut-key rule after it leaves nothing of the body (of eight
//    characters or more that the marker does not spell).
//  - 2 modulo 4: a secret of one kind (the second byte picks it) planted on
//    a line of its own inside the rest, at a line the third byte picks: the
//    secret's value never survives, whatever surrounds it.
//  - 3 modulo 4: a text that must stay (the second byte picks it) on the
//    first line, the rest after it: it comes back as it was.
// Every call must finish within a generous linear bound of processor time
// (a fixed allowance plus two microseconds a character, two hundred times
// slower than the program's goal of 100 MB/s, room for sanitizers and a
// busy machine): matching that backtracks over a long line of a rule's
// prefix is a fault, however rare the line (the seeds hold such lines of
// 64 and 256 KiB).

#include "foundation/SecretRedaction.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

using namespace tw;

namespace {

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs `call` on `text` and aborts when it took longer than the bound.
template <class Call>
QString bounded(const char* what, const QString& text, Call call)
{
    constexpr double allowanceSeconds = 0.25;
    constexpr double secondsPerCharacter = 2e-6;
    const double start = threadSeconds();
    QString result = call(text);
    const double spent = threadSeconds() - start;
    const double bound = allowanceSeconds + secondsPerCharacter * double(text.size());
    if (spent > bound) {
        std::fprintf(stderr, "%s took %.3f s of processor time for %lld characters (bound %.3f s)\n", what, spent,
                     static_cast<long long>(text.size()), bound);
        std::abort();
    }
    return result;
}

QString redacted(const QString& text)
{
    return bounded("redactSecretValues", text, [](const QString& t) { return redactSecretValues(t); });
}

QString withoutCutKey(const QString& text)
{
    return bounded("withoutUnterminatedPrivateKey", text,
                   [](const QString& t) { return withoutUnterminatedPrivateKey(t); });
}

// A text with its control characters (NUL among them) written as \xNN.
QByteArray printable(const QString& text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (std::uint8_t(c) < 0x20 && c != '\n')
            out += QByteArray("\\x") + QByteArray::number(std::uint8_t(c), 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out;
}

// Prints the first line where the two texts differ, with both whole texts.
[[noreturn]] void fail(const char* what, const QString& input, const QString& output)
{
    const QStringList in = input.split(QLatin1Char('\n'));
    const QStringList out = output.split(QLatin1Char('\n'));
    qsizetype line = 0;
    while (line < in.size() && line < out.size() && in[line] == out[line])
        ++line;
    // Long lines are cut: the finding itself is kept whole.
    const auto cut = [](const QString& text) { return printable(text.left(2000)); };
    std::fprintf(stderr, "%s\n--- first line that differs (%lld)\n%s\n%s\n--- input\n%s\n--- output\n%s\n", what,
                 static_cast<long long>(line), cut(in.value(line)).constData(), cut(out.value(line)).constData(),
                 cut(input).constData(), cut(output).constData());
    std::abort();
}

// The value every planted secret carries.
const char* const planted = "Zq7Kx9PlantedW4";

// One secret of each kind, "%1" standing for the value.
const char* const secretForms[] = {
    "password=%1",
    "DB_PASSWORD='%1'",
    "{\"api_key\": \"%1\"}",
    "  client-secret: \"%1\"",
    "Authorization: Bearer %1",
    "Authorization: Basic %1",
    "Cookie: theme=\"dark\"; sid=%1",
    "Set-Cookie: a=1; session=%1; Path=/",
    "postgres://app:%1@db/app",
    "mysql -uroot -p%1 app",
    "sshpass -p %1 ssh web",
    "app --api-token %1 --port 80",
    "keytool -list -storepass %1",
    "パスワード：%1",
    "비밀번호: %1",
    "Пароль: %1",
    "senha=%1",
    "Passwort: %1",
    "数据库密码：%1",
    "echo %1 | sudo -S id",
    "echo 'alice:%1' | chpasswd",
    "AccountKey=%1;EndpointSuffix=core.windows.net",
    "https://h.example.com/f?sv=1&sig=%1&a=1",
    "psk=\"%1\"",
    "PrivateKey = %1",
    "alice:$apr1$%1",
    "<password>%1</password>",
    "ghp_%1%1AB",
    "value=%1Q2vXr5LmN7tY",
    "-----BEGIN RSA PRIVATE KEY-----\n%1\n-----END RSA PRIVATE KEY-----",
    "PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\n%1\nPrivate-MAC: 5f3a9c",
    "stringData:\n  anything: %1",
    "data:\n  anything: %1",
    "password: |\n  %1",
    "password=\"first\n%1\"",
    "ssh-keygen -N %1 -f k",
    "mysql\0-uroot\0-p%1",
};

// Texts that must stay as they are.
const char* const keptTexts[] = {
    "password: ********",
    "Password: (none)",
    "passwd alice",
    "password:  16 bytes",
    "passwd:         files systemd",
    "password_file=/etc/app/pw",
    "\"token_type\": \"bearer\"",
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
    "request_id=123e4567-e89b-12d3-a456-426614174000",
    "digest: sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "ExecStart=/usr/local/bin/app-server-production --config /etc/app/config.yaml",
    "pod=nginx-deployment-66b6c48dd5-4jw2p",
    "Dec 18 10:41:02 web-01 nginx[2211]: GET /healthz 200",
    "-----BEGIN CERTIFICATE-----",
    "服务已重启，用户 deploy 登录成功。",
};

QString form(const char* pattern)
{
    // The one form with a NUL holds it in the middle of its text.
    QString text = QString::fromUtf8(pattern);
    if (text == QLatin1String("mysql"))
        text = QString::fromUtf8("mysql\0-uroot\0-p%1", 18);
    return text.replace(QStringLiteral("%1"), QString::fromLatin1(planted));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto restFrom = [&](std::size_t at) {
        return at >= size ? QString()
                          : QString::fromUtf8(reinterpret_cast<const char*>(data) + at, static_cast<qsizetype>(size - at));
    };
    switch (data[0] % 4) {
    case 0: {
        const QString rest = restFrom(1);
        const QString once = redacted(rest);
        const QString twice = redacted(once);
        if (twice != once)
            fail("a second pass changed the text", once, twice);
        withoutCutKey(rest);
        return 0;
    }
    case 1: {
        QString body = restFrom(1);
        body.remove(QLatin1Char('-'));
        const QString cut = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\n") + body;
        const QString out = withoutCutKey(redacted(cut));
        // A body that the marker itself spells is no leak.
        const QString core = body.trimmed();
        if (core.size() >= 8 && !core.contains(QStringLiteral("REDACTED")) && !redactionMarker().contains(core)
            && out.contains(body))
            fail("the body of a cut key survived", cut, out);
        return 0;
    }
    case 2: {
        if (size < 3)
            return 0;
        const QString secret = form(secretForms[data[1] % std::size(secretForms)]);
        const QString rest = restFrom(3);
        // A value the surrounding text spells itself proves nothing.
        if (rest.contains(QLatin1String(planted), Qt::CaseInsensitive))
            return 0;
        // At the start of a line of the rest, the third byte says which.
        const QStringList lines = rest.split(QLatin1Char('\n'));
        const qsizetype at = qsizetype(data[2]) % (lines.size() + 1);
        QStringList around = lines;
        around.insert(at, secret);
        const QString text = around.join(QLatin1Char('\n'));
        const QString out = redacted(text);
        if (out.contains(QLatin1String(planted)))
            fail("a planted secret survived", text, out);
        return 0;
    }
    default: {
        if (size < 2)
            return 0;
        const QString kept = QString::fromUtf8(keptTexts[data[1] % std::size(keptTexts)]);
        const QString text = kept + QLatin1Char('\n') + restFrom(2);
        const QString out = redacted(text);
        if (!out.startsWith(kept + QLatin1Char('\n')))
            fail("a text that must stay changed", text, out);
        return 0;
    }
    }
}
