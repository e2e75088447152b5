#pragma once

// What the program knows of the background collector on one server.

#include "foundation/Date.h"

#include <QString>

#include <optional>

namespace tw {

class LinuxBackgroundMonitorState {
public:
    enum class Case {
        // The tagged crontab line is present.
        installed,
        // The host cannot run the collector (no crontab).
        unsupported,
        // Nothing read yet for this server.
        unknown,
        // The tagged crontab line is absent.
        notInstalled,
    };

    // `since`: the date of the first record read back; none without records.
    static LinuxBackgroundMonitorState installed(std::optional<Date> since)
    {
        return {Case::installed, since, {}};
    }
    // `message`: the user message of the failure that showed it.
    static LinuxBackgroundMonitorState unsupported(QString message) { return {Case::unsupported, {}, std::move(message)}; }
    static LinuxBackgroundMonitorState unknown() { return {Case::unknown, {}, {}}; }
    static LinuxBackgroundMonitorState notInstalled() { return {Case::notInstalled, {}, {}}; }

    Case value() const { return case_; }
    const std::optional<Date>& since() const { return since_; }
    const QString& message() const { return message_; }

    friend bool operator==(const LinuxBackgroundMonitorState&, const LinuxBackgroundMonitorState&) = default;

private:
    LinuxBackgroundMonitorState(Case value, std::optional<Date> since, QString message)
        : case_(value), since_(since), message_(std::move(message))
    {
    }

    Case case_;
    std::optional<Date> since_;
    QString message_;
};

} // namespace tw
