// Docker's duration and status wording (`docker ps` RunningFor and Status)
// on any text a host prints, one line at a time. A duration read has an
// amount and a length not negative and a text; an age is the length of the
// duration before " ago"; the shown text is empty only for an empty line.

#include "docker/DockerTimeText.h"

#include <QStringList>

#include <cstdint>
#include <cstdlib>

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (const std::optional<DockerDuration> duration = parseDockerDuration(line)) {
            if (duration->amount < 0 || duration->seconds() < 0 || duration->text().isEmpty())
                std::abort();
        }
        if (const std::optional<std::int64_t> age = dockerAgeSeconds(line)) {
            const std::optional<DockerDuration> duration = parseDockerDuration(line.chopped(4));
            if (!line.endsWith(QLatin1String(" ago")) || !duration || duration->seconds() != *age)
                std::abort();
        }
        if (dockerTimeText(line).isEmpty() != line.isEmpty())
            std::abort();
    }
    return 0;
}
