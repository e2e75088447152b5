#pragma once

// Why a verified overwrite of a remote file (or the file operation around
// it) did not go ahead. Every case has its own user text; none carries a
// payload.

#include "foundation/Error.h"

namespace tw {

class LinuxFileWriteError : public Error {
public:
    enum class Case {
        // The SFTP service of the session offers no verified overwrite with
        // a backup.
        unsupported,
        // A plain upload found the target already there.
        conflict,
        // The remote file, its attributes or the backup changed after the
        // preview.
        targetChanged,
        // The local candidate changed while or after it was read.
        localChanged,
        // The preview is unknown or used up, or the session it was made
        // under is no longer the current one.
        staleApproval,
        // Not a fully readable regular file with a size and a modification
        // time.
        unsafeFile,
        // Another file operation of the same server is still running.
        busy,
    };

    static LinuxFileWriteError unsupported() { return LinuxFileWriteError(Case::unsupported); }
    static LinuxFileWriteError conflict() { return LinuxFileWriteError(Case::conflict); }
    static LinuxFileWriteError targetChanged() { return LinuxFileWriteError(Case::targetChanged); }
    static LinuxFileWriteError localChanged() { return LinuxFileWriteError(Case::localChanged); }
    static LinuxFileWriteError staleApproval() { return LinuxFileWriteError(Case::staleApproval); }
    static LinuxFileWriteError unsafeFile() { return LinuxFileWriteError(Case::unsafeFile); }
    static LinuxFileWriteError busy() { return LinuxFileWriteError(Case::busy); }

    Case value() const { return case_; }
    QString userMessage() const override;

    friend bool operator==(const LinuxFileWriteError& a, const LinuxFileWriteError& b) { return a.case_ == b.case_; }

private:
    explicit LinuxFileWriteError(Case value) : case_(value) {}

    Case case_;
};

} // namespace tw
