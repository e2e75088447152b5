// The parser of the journal script's output, apart from the service's
// coroutines so that it builds on its own (the fuzz targets compile it with
// clang and the sanitizers).

#include "linux/LinuxSystemdService.h"

#include "linux/LinuxManagementError.h"
#include "linux/LinuxProcessService.h"

namespace tw {

namespace {

const QString kRestrictedMarker = QStringLiteral("__TARNWICK_JOURNAL_RESTRICTED__");

} // namespace

LinuxServiceJournal LinuxSystemdService::parseJournal(const QString& output, const QString& unit, Date fetchedAt)
{
    if (hasMarkerLine(output, QStringLiteral("__TARNWICK_SYSTEMD_UNAVAILABLE__")))
        throw LinuxManagementError::systemdUnavailable();
    QString content = output;
    const QString restrictedBlock = QLatin1Char('\n') + kRestrictedMarker + QLatin1Char('\n');
    if (content.startsWith(restrictedBlock)) {
        content.remove(0, restrictedBlock.size());
        // journalctl answers a user who may not read the system journal with
        // an empty result and status 0.
        if (content.trimmed() == QLatin1String("-- No entries --"))
            throw LinuxManagementError::permissionDenied(content.trimmed());
    }
    return {unit, content, fetchedAt};
}

} // namespace tw
