#pragma once

// Why installing or removing the background collector on a host failed, or
// why it was not started.

#include "foundation/Error.h"

#include <QString>

namespace tw {

class LinuxBackgroundMonitorError : public Error {
public:
    enum class Case {
        // A step of the install or removal script failed; the payload is the
        // marker line the script printed, or empty when it printed none.
        failed,
        // The host has no crontab command.
        noCron,
        // An install or removal for the same server is still running.
        busy,
    };

    static LinuxBackgroundMonitorError failed(QString marker) { return {Case::failed, std::move(marker)}; }
    static LinuxBackgroundMonitorError noCron() { return {Case::noCron}; }
    static LinuxBackgroundMonitorError busy() { return {Case::busy}; }

    Case value() const { return case_; }
    // The marker line of `failed`.
    const QString& marker() const { return marker_; }
    QString userMessage() const override;

    friend bool operator==(const LinuxBackgroundMonitorError& a, const LinuxBackgroundMonitorError& b)
    {
        return a.case_ == b.case_ && a.marker_ == b.marker_;
    }

private:
    LinuxBackgroundMonitorError(Case value, QString marker = {}) : case_(value), marker_(std::move(marker)) {}

    Case case_;
    QString marker_;
};

} // namespace tw
