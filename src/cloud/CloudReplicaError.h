#pragma once

// The errors of the local replica of one vault scope, without user texts
// (the screens above decide what to show). The replica store itself comes
// later; the vault's object records already report two of its cases: a
// record assembled from the replica's own rows that does not pair
// (`corrupt`) and a receipt that does not follow the one the replica holds
// (`checkpointRejected`).

#include <exception>

namespace tw {

class CloudReplicaError : public std::exception {
public:
    enum class Case {
        stopped,
        unsafeFile,
        alreadyOpen,
        unavailable,
        corrupt,
        unsupportedSchema,
        scopeMismatch,
        unknownBase,
        conflict,
        deleted,
        missingRoot,
        checkpointRejected,
    };

    explicit CloudReplicaError(Case value) : case_(value) {}
    static CloudReplicaError stopped() { return CloudReplicaError(Case::stopped); }
    static CloudReplicaError corrupt() { return CloudReplicaError(Case::corrupt); }
    static CloudReplicaError checkpointRejected() { return CloudReplicaError(Case::checkpointRejected); }

    Case value() const { return case_; }
    const char* caseName() const noexcept
    {
        switch (case_) {
        case Case::stopped: return "stopped";
        case Case::unsafeFile: return "unsafeFile";
        case Case::alreadyOpen: return "alreadyOpen";
        case Case::unavailable: return "unavailable";
        case Case::corrupt: return "corrupt";
        case Case::unsupportedSchema: return "unsupportedSchema";
        case Case::scopeMismatch: return "scopeMismatch";
        case Case::unknownBase: return "unknownBase";
        case Case::conflict: return "conflict";
        case Case::deleted: return "deleted";
        case Case::missingRoot: return "missingRoot";
        case Case::checkpointRejected: return "checkpointRejected";
        }
        return "CloudReplicaError";
    }
    const char* what() const noexcept override { return caseName(); }
    friend bool operator==(const CloudReplicaError& a, const CloudReplicaError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

} // namespace tw
