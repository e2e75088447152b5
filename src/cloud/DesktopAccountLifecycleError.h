#pragma once

// The failure of a step that brings the local workspace to rest around an
// account change, or of a check that the workspace is at rest. It carries
// no user text: each caller shows its own.

#include <exception>

namespace tw {

class DesktopAccountLifecycleError : public std::exception {
public:
    enum class Case {
        // The guest-data snapshot outside a suspended guest workspace.
        invalidScope,
        // Declared for callers that tell it apart; nothing raises it.
        transitionInProgress,
        // Local work could not be stopped completely.
        localCleanupFailed,
    };
    explicit DesktopAccountLifecycleError(Case value) : case_(value) {}
    Case value() const { return case_; }
    const char* what() const noexcept override;
    friend bool operator==(const DesktopAccountLifecycleError& a, const DesktopAccountLifecycleError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

inline const char* DesktopAccountLifecycleError::what() const noexcept
{
    switch (case_) {
    case Case::invalidScope:
        return "invalidScope";
    case Case::transitionInProgress:
        return "transitionInProgress";
    case Case::localCleanupFailed:
        break;
    }
    return "localCleanupFailed";
}

} // namespace tw
