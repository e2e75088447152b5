#pragma once

// The process and service previews of a Linux server's overview: the few
// processes and systemd units that most deserve a look, a header with the
// time of the last listing, and a link to the full module. The rows come
// chosen and ordered by the caller; the card shows a waiting text before
// the first listing, the rows once there are any (a later failure stays
// hidden behind them), and the failure when there are none.

#include "foundation/Date.h"
#include "linux/LinuxCapabilityStatus.h"
#include "linux/LinuxProcess.h"
#include "linux/LinuxServiceUnit.h"

#include "design/views/DesktopChrome.h"

#include <QList>

#include <functional>
#include <optional>

class QGridLayout;
class QVBoxLayout;

namespace tw {

class LinuxTextLabel;

class LinuxPreviewCard : public DesktopCard {
    Q_OBJECT
public:
    enum class Form { waiting, rows, error, unavailable };

    // The process preview: "占用最高的进程".
    struct Processes {
        QList<LinuxProcess> processes;
        // Host cores, at least 1; scales the CPU meters.
        int cpuCores = 1;
        std::optional<Date> updatedAt;
        std::optional<QString> error;
        friend bool operator==(const Processes&, const Processes&) = default;
    };
    // The service preview: "系统服务".
    struct Services {
        QList<LinuxServiceUnit> services;
        LinuxCapabilityStatus capability = LinuxCapabilityStatus::unknown();
        std::optional<Date> updatedAt;
        std::optional<QString> error;
        friend bool operator==(const Services&, const Services&) = default;
    };

    // `showAll` opens the full list.
    LinuxPreviewCard(bool processes, std::function<void()> showAll, QWidget* parent = nullptr);

    void setProcesses(const Processes& value);
    void setServices(const Services& value);

    Form form() const { return form_; }
    // The texts of each row's cells, for tests.
    const QList<QStringList>& rowTexts() const { return rowTexts_; }
    // The waiting, error or reason text shown instead of rows.
    QString messageText() const;
    QString updatedText() const;

private:
    void rebuild(Form form, const QString& message, const QString& symbol, bool warning, int minimumHeight);
    void clearContent();
    // The header's time, then the waiting or failure text when there are no
    // rows (true), else an empty body for the rows (false).
    bool showsMessage(const std::optional<Date>& updatedAt, bool empty, const std::optional<QString>& error,
                      const QString& waiting);

    bool processes_;
    std::function<void()> showAll_;
    QWidget* body_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
    LinuxTextLabel* updated_ = nullptr;
    LinuxTextLabel* message_ = nullptr;
    Form form_ = Form::waiting;
    QList<QStringList> rowTexts_;
    std::optional<Processes> shownProcesses_;
    std::optional<Services> shownServices_;
};

// The name a service row shows: without a trailing ".service" (exactly that
// text, case-sensitive).
QString servicePreviewName(const QString& unit);
// The CPU meter of a process row: its share of the whole host, at most 1.
double processMeterValue(double cpuPercent, int cpuCores);
// "12.3%": the per-core figure with one decimal.
QString processCpuText(double cpuPercent);

} // namespace tw
