#pragma once

// Whether a facility of a host (systemd) can be used: not there (with the
// reason), there but refused to this account (with the remote text), not
// determined yet, or usable.

#include <QString>

namespace tw {

class LinuxCapabilityStatus {
public:
    enum class Case { unavailable, permissionDenied, unknown, available };

    static LinuxCapabilityStatus unavailable(QString reason) { return {Case::unavailable, std::move(reason)}; }
    static LinuxCapabilityStatus permissionDenied(QString detail) { return {Case::permissionDenied, std::move(detail)}; }
    static LinuxCapabilityStatus unknown() { return {Case::unknown}; }
    static LinuxCapabilityStatus available() { return {Case::available}; }

    Case value() const { return case_; }
    // The reason or the remote text; empty for the cases without one.
    const QString& text() const { return text_; }

    friend bool operator==(const LinuxCapabilityStatus&, const LinuxCapabilityStatus&) = default;

private:
    LinuxCapabilityStatus(Case value, QString text = {}) : case_(value), text_(std::move(text)) {}

    Case case_;
    QString text_;
};

} // namespace tw
