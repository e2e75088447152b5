// The redaction table on any text, as UTF-8 (invalid bytes replaced). The
// first byte picks the shape:
//  - even: the rest is the text. What the table masks it masks in one
//    pass: a second pass over its output changes nothing (what it would
//    still change is a secret the first left in place).
//  - odd: the rest, without its dashes, is the body of a private key cut
//    before its END line, as output cut at a byte count ends. Redaction
//    with the cut-key rule after it leaves nothing of the body (of eight
//    characters or more that the marker does not spell).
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QString rest =
        QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    if (data[0] % 2 == 0) {
        const QString once = redacted(rest);
        if (redacted(once) != once)
            std::abort();
        withoutCutKey(rest);
        return 0;
    }
    QString body = rest;
    body.remove(QLatin1Char('-'));
    const QString cut = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\n") + body;
    const QString out = withoutCutKey(redacted(cut));
    // A body that the marker itself spells is no leak.
    const QString core = body.trimmed();
    if (core.size() >= 8 && !core.contains(QStringLiteral("REDACTED")) && !redactionMarker().contains(core)
        && out.contains(body))
        std::abort();
    return 0;
}
