#pragma once

// The fixed labels of the remote steps of the Linux features. A failure is
// classified under the label of its step (LinuxManagementError::classify),
// and the label reaches the user inside the message ("重命名失败。"), so
// every label is looked up in the application language like any other user
// text.

#include <QString>

namespace tw {

enum class LinuxStep {
    connectServer,
    readProcessSummary,
    readProcessDetail,
    terminateProcess,
    forceTerminateProcess,
    readServiceSummary,
    readServiceDetail,
    readServiceJournal,
    connectSFTP,
    openDirectory,
    refreshDirectory,
    goBack,
    goForward,
    rename,
    deleteItem,
    createDirectory,
    download,
    upload,
    restoreBackup,
};

// The label in the application language.
QString linuxStepLabel(LinuxStep step);
// Its Simplified Chinese text (the lookup key).
const char* linuxStepSourceText(LinuxStep step);

} // namespace tw
