// The `systemctl show` parsers on any text a host prints: the unit list and
// the detail of one unit. The only failure they may report is
// LinuxManagementError; a list keeps one unit per name, every unit has a
// name, and a detail names the unit asked for.

#include "linux/LinuxManagementError.h"
#include "linux/LinuxServiceUnit.h"

#include <QSet>

#include <cstdint>
#include <cstdlib>

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        QSet<QString> names;
        for (const LinuxServiceUnit& unit : parseSystemdUnitList(text)) {
            if (unit.name.trimmed().isEmpty() || names.contains(unit.name))
                std::abort();
            names.insert(unit.name);
            (void)linuxServiceRuntimeState(unit);
            (void)linuxUnitFileCategory(unit.unitFileState);
        }
    } catch (const LinuxManagementError&) {
    }
    try {
        const LinuxServiceUnit unit = checkedSystemdDetail(text, QStringLiteral("ssh.service"));
        if (unit.name != QLatin1String("ssh.service"))
            std::abort();
    } catch (const LinuxManagementError&) {
    }
    return 0;
}
