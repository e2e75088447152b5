#pragma once

// The two error types of the sync records: a local record that cannot become
// a synced one, and a sync of the account's data that the cloud paused. No
// user text here: the coordinator skips unmappable records and turns a
// pause's code into its own text.

#include <QString>

#include <exception>
#include <string>

namespace tw {

class CloudSyncMappingError : public std::exception {
public:
    enum class Case { invalidRecord };

    explicit CloudSyncMappingError(Case value = Case::invalidRecord) : case_(value) {}
    static CloudSyncMappingError invalidRecord() { return CloudSyncMappingError(Case::invalidRecord); }

    Case value() const { return case_; }
    const char* what() const noexcept override { return "invalidRecord"; }
    friend bool operator==(const CloudSyncMappingError& a, const CloudSyncMappingError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// The error code of a sync report whose phase was paused, unchanged.
class CloudSyncPaused : public std::exception {
public:
    explicit CloudSyncPaused(QString code);

    const QString& code() const { return code_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    QString code_;
    std::string what_;
};

} // namespace tw
