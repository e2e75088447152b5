/*
 * Builds the pause error and its ready-made what() text.
 */
#include "sync/records/CloudSyncErrors.h"

namespace tw {

// what_ reads code_, not the moved-from parameter, so code_ must stay declared first.
CloudSyncPaused::CloudSyncPaused(QString code)
    : code_(std::move(code)), what_("sync paused: " + code_.toStdString())
{
}

} // namespace tw
