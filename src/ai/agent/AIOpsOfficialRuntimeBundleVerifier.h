#pragma once

// The check of the packaged agent runtime folder before the program counts
// the runtime as available. The folder must hold:
// - "manifest.json", a plain file with one link, whose SHA-256 is exactly the
//   digest the program expects, describing exactly the runtime version,
//   platform, read-only profile, tool list and entry points this program is
//   built for, and pinning the runtime's source lock and its profile-boot
//   file;
// - exactly the files the manifest lists, each a regular file with one link,
//   with the listed SHA-256 and executable permission, and nothing else: no
//   extra file (hidden ones included), no symbolic link, no hard link.
//   Directories are neither required nor listed.
// The first failing check decides; the error names the class of problem,
// never the file. Reads the file system, writes nothing, keeps no state.
// Synchronous; it hashes every file of the folder in 1 MiB reads.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <exception>
#include <vector>

namespace tw {

enum class AIOpsRuntimeBundleError { missingBundle, invalidManifest, unexpectedFile, symbolicOrHardLink, contentMismatch };

// The failure of a check: its case only, no text for the user.
class AIOpsRuntimeBundleFailure : public std::exception {
public:
    explicit AIOpsRuntimeBundleFailure(AIOpsRuntimeBundleError error) : error_(error) {}
    AIOpsRuntimeBundleError error() const { return error_; }
    const char* what() const noexcept override;

private:
    AIOpsRuntimeBundleError error_;
};

// The content of "manifest.json": fourteen required members.
struct AIOpsOfficialRuntimeBundleManifest {
    struct FileRow {
        QString path;
        QString sha256;
        bool executable = false;
    };

    qint64 schemaVersion = 0;
    QString dshVersion;
    QString nodeVersion;
    QString sourceLockSHA256;
    QString architecture;
    QString profile;
    QStringList expectedTools;
    QString nodeExecutable;
    QString runtimeEntrypoint;
    QString preflightEntrypoint;
    QString sealedProfile;
    QString homeOverlayIsolation;
    QString runtimeToolTable;
    std::vector<FileRow> files;

    // DecodingError for anything but an object with every member of its type.
    static AIOpsOfficialRuntimeBundleManifest decode(const QByteArray& bytes);
};

// A folder that passed the check: file-system paths.
struct AIOpsVerifiedOfficialRuntime {
    QString root;
    QString manifestSHA256;
    QString node;
    QString live;
    QString preflight;

    friend bool operator==(const AIOpsVerifiedOfficialRuntime&, const AIOpsVerifiedOfficialRuntime&) = default;
};

class AIOpsOfficialRuntimeBundleVerifier {
public:
    // The two digests fixed for one release of the runtime package.
    struct Pins {
        QString sourceLockSHA256;
        QString profileBootSHA256;
        // The release this program is built against.
        static Pins shipped();
    };

    // The manifest's demanded values.
    static constexpr qint64 schemaVersion = 2;
    static constexpr const char* dshVersion = "0.1.5-rc.2";
    static constexpr const char* nodeVersion = "24.9.0";
    static constexpr const char* architecture = "x86_64";
    static constexpr const char* profile = "tarnwick-readonly";
    static constexpr const char* nodeExecutable = "runtime/node_modules/node/bin/node";
    static constexpr const char* runtimeEntrypoint = "restricted-live.mjs";
    static constexpr const char* preflightEntrypoint = "restricted-preflight.mjs";
    static constexpr const char* sealedProfile = "runtime/node_modules/@deepseek-ai/dsh/profiles/tarnwick-readonly";
    static constexpr const char* homeOverlayIsolation = "patched-loader";
    static constexpr const char* runtimeToolTable = "preflight-required";
    static constexpr const char* profileBootPath = "runtime/node_modules/@deepseek-ai/dsh/lib/profile-boot-Dk-7KqJc.js";
    static constexpr const char* forbiddenPatchPath = "runtime/node_modules/@deepseek-ai/dsh/cordis.patch.yml";
    static constexpr const char* manifestName = "manifest.json";
    // The manifest is read whole; larger files are refused before reading.
    static constexpr qint64 maximumManifestBytes = 8 * 1024 * 1024;
    static constexpr qint64 hashReadBytes = 1024 * 1024;

    static QStringList expectedTools();
    // The profile files every manifest must list.
    static QStringList requiredProfilePaths();

    explicit AIOpsOfficialRuntimeBundleVerifier(Pins pins = Pins::shipped());

    // The check of `root` against the manifest digest `expectedManifestSHA256`
    // (hexadecimal, either case). Throws AIOpsRuntimeBundleFailure, or
    // std::system_error when the type of an entry cannot be read or a listed
    // file cannot be opened or read for hashing.
    AIOpsVerifiedOfficialRuntime verify(const QString& root, const QString& expectedManifestSHA256) const;

    // Whether a manifest path is safe: not empty, relative, no "\", and no
    // empty, "." or ".." component.
    static bool isSafeRelativePath(const QString& path);

private:
    Pins pins_;
};

} // namespace tw
