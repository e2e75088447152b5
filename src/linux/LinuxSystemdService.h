#pragma once

// Talks to systemd on a managed host: lists the service units, reads one,
// runs one of the five actions on one and reads its journal, each by one
// fixed script through the command executor. Keeps nothing between calls;
// several calls may be in flight at once.

#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxElevationConsent.h"
#include "linux/LinuxSystemdServicing.h"

#include <functional>
#include <memory>

namespace tw {

class LinuxSystemdService final : public LinuxSystemdServicing {
public:
    // `consent` decides whether an action refused for lack of permission is
    // run once more through sudo with the login password; without one it
    // never is. `clock` stamps the journals (the wall clock by default).
    explicit LinuxSystemdService(std::shared_ptr<LinuxCommandExecuting> executor,
                                 std::shared_ptr<LinuxElevationConsenting> consent = {},
                                 std::function<Date()> clock = {});

    static constexpr double listTimeout = 30;
    static constexpr double detailTimeout = 15;
    static constexpr double actionTimeout = 30;
    static constexpr double journalTimeout = 30;

    QCoro::Task<QList<LinuxServiceUnit>> listServices(LinuxCommandConnection connection,
                                                      std::stop_token stop) override;
    QCoro::Task<LinuxServiceUnit> serviceDetail(QString unit, LinuxCommandConnection connection,
                                                std::stop_token stop) override;
    QCoro::Task<> perform(LinuxServiceAction action, QString unit, LinuxCommandConnection connection,
                          std::stop_token stop) override;
    QCoro::Task<LinuxServiceJournal> journal(QString unit, int lines, LinuxCommandConnection connection,
                                             std::stop_token stop) override;

    // The journal script's output: systemdUnavailable for its marker; for a
    // user who may not read the system journal (the restricted marker) an
    // answer of only "-- No entries --" is permissionDenied, other output is
    // kept without the marker.
    static LinuxServiceJournal parseJournal(const QString& output, const QString& unit, Date fetchedAt);

private:
    std::shared_ptr<LinuxCommandExecuting> executor_;
    std::shared_ptr<LinuxElevationConsenting> consent_;
    std::function<Date()> clock_;
};

} // namespace tw
