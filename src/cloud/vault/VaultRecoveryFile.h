#pragma once

// The recovery file: the one artefact of the account vault that the user
// keeps outside the program, a small JSON document that holds the vault's
// recovery package and the recovery code that opens it:
//
//     {"package":{...},"secret":"TWRK1-...","version":1}
//
// or, made by a computer that held the vault's membership log, version 2
// with the log's head as that computer held it (VaultRecoveryHead, signed
// with the package's epoch key):
//
//     {"memberRecords":{"count":N,"head":"...","signature":"..."},
//      "package":{...},"secret":"TWRK1-...","version":2}
//
// A computer that recovers with a version 2 file pins that head (a log the
// service shows it must hold that very entry there); a version 1 file pins
// nothing, so the recovered computer takes the first well-signed log it is
// shown that reaches its epoch.
//
// compact, members sorted at every level, "/" written as "\/" (a reader
// takes both forms), at most 65,536 bytes. Because it holds the secret in
// the clear it is written with mode 0600 from its first byte and its
// in-memory document never prints its contents.
//
// Reading and saving touch the disk: callers run them on a worker, never
// on the UI thread.

#include "cloud/vault/VaultRecovery.h"
#include "foundation/Logging.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace tw {

inline constexpr qsizetype maximumRecoveryFileBytes = 65'536;

// The file's bytes for `kit`; VaultKeyError::invalidKey above the limit.
QByteArray encodeRecoveryFile(const VaultRecoveryKit& kit);

// The kit of a recovery file, checked in this order: the size
// (invalidKey); strict JSON (StrictJsonError); a top-level object
// (invalidKey) with exactly the members "package", "secret" and "version"
// (and "memberRecords" in version 2; invalidKey); the members' types and
// the package's own decoding (its error passed on); version 1 or 2
// (invalidKey); the recovery code (invalidKey); the proof that the code's
// secret opens the package (authenticationFailed); and the head's
// signature (authenticationFailed). The package's account is not compared
// here.
VaultRecoveryKit decodeRecoveryFile(QByteArrayView bytes);

// The bytes of the file at `path`: a regular file only (a folder, device or
// pipe is invalidKey), read to at most one byte past the limit (more is
// invalidKey). An open or read failure is FileSecurityError.
QByteArray readRecoveryFile(const QString& path);

// The document handed to a save or open dialog: the encoded file, never
// shown. Prints as "DesktopVaultRecoveryDocument(<redacted>)".
class DesktopVaultRecoveryDocument {
public:
    // The encoded bytes of a kit (encodeRecoveryFile's result).
    explicit DesktopVaultRecoveryDocument(QByteArray data) : data_(std::move(data)) {}
    // Copies share the bytes; the last owner overwrites them.
    DesktopVaultRecoveryDocument(const DesktopVaultRecoveryDocument&) = default;
    DesktopVaultRecoveryDocument(DesktopVaultRecoveryDocument&&) noexcept = default;
    DesktopVaultRecoveryDocument& operator=(const DesktopVaultRecoveryDocument&) = default;
    DesktopVaultRecoveryDocument& operator=(DesktopVaultRecoveryDocument&&) noexcept = default;
    ~DesktopVaultRecoveryDocument();
    // Reads the file the user chose and validates it with
    // decodeRecoveryFile; the bytes are kept unchanged.
    static DesktopVaultRecoveryDocument read(const QString& path);

    const QByteArray& data() const { return data_; }

    // Saves the bytes at `path` in a folder the user chose: a 0600 file
    // beside the target, written and flushed, renamed over it (a symbolic
    // link or a folder at the target is refused), so the old file stays
    // whole or the new one is complete, and the file is never readable by
    // others. FileSecurityError on failure, the old file unchanged.
    void write(const QString& path) const;

private:
    QByteArray data_;
};

} // namespace tw

TW_REDACTED_DEBUG(tw::DesktopVaultRecoveryDocument)
