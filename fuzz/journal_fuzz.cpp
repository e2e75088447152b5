// The journal parser on any text a host prints. The only failure it may
// report is LinuxManagementError; a journal names the unit asked for, keeps
// the time it was given, and its content is the output or what follows the
// restricted marker's block at its start.

#include "linux/LinuxManagementError.h"
#include "linux/LinuxSystemdService.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString unit = QStringLiteral("nginx.service");
    const Date fetchedAt = Date::fromUnixSeconds(1700000000);
    try {
        const LinuxServiceJournal journal = LinuxSystemdService::parseJournal(text, unit, fetchedAt);
        if (journal.unit != unit || journal.fetchedAt != fetchedAt || !text.endsWith(journal.content))
            std::abort();
        if (journal.content.size() != text.size()
            && !text.startsWith(QStringLiteral("\n__TARNWICK_JOURNAL_RESTRICTED__\n")))
            std::abort();
    } catch (const LinuxManagementError&) {
    }
    return 0;
}
