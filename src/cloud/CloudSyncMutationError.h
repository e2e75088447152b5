#pragma once

// The four refusals of an upload that the vault answers with 409: the
// object moved on (`revisionConflict`), the mutation id was used for another
// body (`mutationConflict`), the account is full (`quota`), or the upload is
// sealed under a key epoch the vault no longer takes (`epochConflict`).

#include <exception>

namespace tw {

class CloudSyncMutationError : public std::exception {
public:
    enum class Case { revisionConflict, mutationConflict, quota, epochConflict };

    explicit CloudSyncMutationError(Case value) : case_(value) {}
    Case value() const { return case_; }
    const char* what() const noexcept override
    {
        switch (case_) {
        case Case::revisionConflict: return "revisionConflict";
        case Case::mutationConflict: return "mutationConflict";
        case Case::quota: return "quota";
        case Case::epochConflict: return "epochConflict";
        }
        return "CloudSyncMutationError";
    }
    friend bool operator==(const CloudSyncMutationError& a, const CloudSyncMutationError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

} // namespace tw
