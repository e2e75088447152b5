#pragma once

// The failures of the assistant's cloud records (export, credential binding,
// import checks, merge preview). No user text: callers skip the record or
// decide what to show.

#include <exception>

namespace tw {

class AICloudExportError : public std::exception {
public:
    enum class Case {
        // The input cannot be expressed as a valid record.
        invalidProjection,
        // A credential does not belong to the record it is bound to.
        credentialBindingMismatch,
        // Two items share an identifier.
        duplicateIdentity,
        // More than 1,000 distinct conversations on the two sides of a merge.
        tooManyConversations,
    };

    explicit AICloudExportError(Case value) : case_(value) {}
    static AICloudExportError invalidProjection() { return AICloudExportError(Case::invalidProjection); }
    static AICloudExportError credentialBindingMismatch()
    {
        return AICloudExportError(Case::credentialBindingMismatch);
    }
    static AICloudExportError duplicateIdentity() { return AICloudExportError(Case::duplicateIdentity); }
    static AICloudExportError tooManyConversations() { return AICloudExportError(Case::tooManyConversations); }

    Case value() const { return case_; }
    // "invalidProjection" and so on, for logs and test output.
    const char* caseName() const noexcept;
    const char* what() const noexcept override { return caseName(); }
    friend bool operator==(const AICloudExportError& a, const AICloudExportError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

} // namespace tw
