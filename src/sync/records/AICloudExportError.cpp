/*
 * Maps each failure case to its fixed name, which what() also returns; a value outside the enum
 * gets the class name instead.
 */
#include "sync/records/AICloudExportError.h"

namespace tw {

const char* AICloudExportError::caseName() const noexcept
{
    switch (case_) {
    case Case::invalidProjection: return "invalidProjection";
    case Case::credentialBindingMismatch: return "credentialBindingMismatch";
    case Case::duplicateIdentity: return "duplicateIdentity";
    case Case::tooManyConversations: return "tooManyConversations";
    }
    return "AICloudExportError";
}

} // namespace tw
