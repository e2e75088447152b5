/*
 * Defines two exception types that each carry one enum case and nothing else. Code that fails
 * throws a value made by a named factory or the explicit constructor; a handler reads value() to
 * branch, or what() to get the case name as text. The two types are unrelated apart from
 * std::exception, so a handler for one does not catch the other, even where their case names
 * match.
 */
#pragma once

// The errors of credential bindings on this computer, without user texts
// (the screens map their cases to their own messages):
// DesktopCloudPublicationError for publishing synced credentials into the
// keyring, DesktopCloudRuntimeError for resolving a published binding and
// handing its secret to a consumer. Cases keep their order; the raw text of
// each is its case name.

#include <exception>

namespace tw {

class DesktopCloudPublicationError : public std::exception {
public:
    // A new case also needs its line in caseName(), or what() falls back to the class name.
    enum class Case { unavailable, storageUnavailable, bindingChanged, operationInProgress, limitExceeded };

    // The unavailable case has no factory below, so it is made through this constructor; explicit
    // keeps a bare Case from turning into an error unnoticed.
    explicit DesktopCloudPublicationError(Case value) : case_(value) {}
    static DesktopCloudPublicationError storageUnavailable() { return DesktopCloudPublicationError(Case::storageUnavailable); }
    static DesktopCloudPublicationError bindingChanged() { return DesktopCloudPublicationError(Case::bindingChanged); }
    static DesktopCloudPublicationError operationInProgress() { return DesktopCloudPublicationError(Case::operationInProgress); }
    static DesktopCloudPublicationError limitExceeded() { return DesktopCloudPublicationError(Case::limitExceeded); }

    Case value() const { return case_; }
    const char* caseName() const noexcept
    {
        switch (case_) {
        case Case::unavailable: return "unavailable";
        case Case::storageUnavailable: return "storageUnavailable";
        case Case::bindingChanged: return "bindingChanged";
        case Case::operationInProgress: return "operationInProgress";
        case Case::limitExceeded: return "limitExceeded";
        }
        // Reached only when the enum holds a value outside the listed cases, so the function still
        // returns a valid text.
        return "DesktopCloudPublicationError";
    }
    // The text is a string literal, so nothing is allocated and the pointer stays valid after the
    // exception is gone.
    const char* what() const noexcept override { return caseName(); }
    friend bool operator==(const DesktopCloudPublicationError& a, const DesktopCloudPublicationError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// Thrown, for example, by cloudConfigDigest as storageUnavailable when it gets neither a model nor
// a connection.
class DesktopCloudRuntimeError : public std::exception {
public:
    // Some names also occur in the publication error, but the enums are scoped and distinct: their
    // values do not compare with each other, and equal names may have different numbers, as
    // storageUnavailable is 1 there and 5 here.
    enum class Case {
        unavailable,
        unsupportedBinding,
        requiresRepublish,
        publicationChanged,
        sessionChanged,
        storageUnavailable,
        limitExceeded,
        operationInProgress,
        invalidAttempt,
        expired,
    };

    // As above, this is the way to make the unavailable case, which has no factory.
    explicit DesktopCloudRuntimeError(Case value) : case_(value) {}
    static DesktopCloudRuntimeError unsupportedBinding() { return DesktopCloudRuntimeError(Case::unsupportedBinding); }
    static DesktopCloudRuntimeError requiresRepublish() { return DesktopCloudRuntimeError(Case::requiresRepublish); }
    static DesktopCloudRuntimeError publicationChanged() { return DesktopCloudRuntimeError(Case::publicationChanged); }
    static DesktopCloudRuntimeError sessionChanged() { return DesktopCloudRuntimeError(Case::sessionChanged); }
    static DesktopCloudRuntimeError storageUnavailable() { return DesktopCloudRuntimeError(Case::storageUnavailable); }
    static DesktopCloudRuntimeError limitExceeded() { return DesktopCloudRuntimeError(Case::limitExceeded); }
    static DesktopCloudRuntimeError operationInProgress() { return DesktopCloudRuntimeError(Case::operationInProgress); }
    static DesktopCloudRuntimeError invalidAttempt() { return DesktopCloudRuntimeError(Case::invalidAttempt); }
    static DesktopCloudRuntimeError expired() { return DesktopCloudRuntimeError(Case::expired); }

    Case value() const { return case_; }
    const char* caseName() const noexcept
    {
        // There is no default branch, which lets compilers that check enum switches warn about a
        // case left out.
        switch (case_) {
        case Case::unavailable: return "unavailable";
        case Case::unsupportedBinding: return "unsupportedBinding";
        case Case::requiresRepublish: return "requiresRepublish";
        case Case::publicationChanged: return "publicationChanged";
        case Case::sessionChanged: return "sessionChanged";
        case Case::storageUnavailable: return "storageUnavailable";
        case Case::limitExceeded: return "limitExceeded";
        case Case::operationInProgress: return "operationInProgress";
        case Case::invalidAttempt: return "invalidAttempt";
        case Case::expired: return "expired";
        }
        return "DesktopCloudRuntimeError";
    }
    const char* what() const noexcept override { return caseName(); }
    // Equality looks at the case alone, so two errors thrown from different places with the same
    // case are equal.
    friend bool operator==(const DesktopCloudRuntimeError& a, const DesktopCloudRuntimeError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

} // namespace tw
