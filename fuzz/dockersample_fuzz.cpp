// The assistant's Docker sample on any output a host prints: the state
// line's parser and the redaction every sample text passes. The parser may
// only fail with DockerAISampleError and keeps a known state word, four
// short fields without a line break; the redaction leaves no known secret
// in the text (a secret here shares no character with the mark that
// replaces it, so that the mark cannot spell it again).

#include "docker/AIDockerSample.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;

namespace {

bool sharesCharacterWithMark(const QString& secret)
{
    for (const QChar c : QStringLiteral("[REDACTED]"))
        if (secret.contains(c))
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const DockerAISampleOutput::State state = DockerAISampleOutput::parse(bytes);
        static const QStringList states{QStringLiteral("running"), QStringLiteral("exited"),
                                        QStringLiteral("paused"),  QStringLiteral("restarting"),
                                        QStringLiteral("created"), QStringLiteral("dead"),
                                        QStringLiteral("unknown")};
        if (!states.contains(state.status))
            std::abort();
        for (const QString* field : {&state.startedAt, &state.finishedAt})
            if (field->size() > 64 || field->contains(QLatin1Char('\n')))
                std::abort();
    } catch (const DockerAISampleError&) {
    }

    // The first line names a secret; the whole input is the text.
    const QString text = QString::fromUtf8(bytes);
    QStringList secrets{QStringLiteral("hunter2-Secret")};
    const QString first = text.section(QLatin1Char('\n'), 0, 0);
    if (first.size() >= 4 && !sharesCharacterWithMark(first))
        secrets.append(first);
    const QString redacted = DockerAISampleOutput::redacted(text, secrets);
    for (const QString& secret : secrets)
        if (redacted.contains(secret))
            std::abort();
    return 0;
}
