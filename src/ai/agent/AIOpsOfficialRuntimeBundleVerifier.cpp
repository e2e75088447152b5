/*
 * Checks a runtime folder against a manifest whose digest the caller already knows, and returns
 * the paths needed to start the runtime. verify() works outward from that digest: the manifest's
 * bytes must match it before they are parsed, then the fields must match the constants and pins,
 * then the files on disk must be the listed ones, and last each file's content and execute
 * permission must match its row. Each step relies on the ones before, so their order matters.
 * Refusals leave as AIOpsRuntimeBundleFailure, while system errors during the walk or the hashing
 * can leave as std::system_error, so a caller has to expect both.
 */
#include "ai/agent/AIOpsOfficialRuntimeBundleVerifier.h"

#include "foundation/Json.h"
#include "foundation/Sha256Hash.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tw {

namespace {

using Error = AIOpsRuntimeBundleError;

[[noreturn]] void fail(Error error) { throw AIOpsRuntimeBundleFailure(error); }

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// Closes its descriptor on every way out, including the throws of fail(). Copying is deleted
// because two owners would close the same number twice, and the second close could hit a file
// opened in between.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The manifest, read whole after its size was checked on the open file.
QByteArray readManifest(const QString& path)
{
    Descriptor file(::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0)
        fail(Error::invalidManifest);
    // verify() has already looked at this path, but the name could lead to another file by the
    // time it is opened. These checks therefore run on the open descriptor, which is what gets
    // read.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1
        || status.st_size > AIOpsOfficialRuntimeBundleVerifier::maximumManifestBytes)
        fail(Error::invalidManifest);
    QByteArray bytes;
    bytes.reserve(qsizetype(status.st_size));
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            fail(Error::invalidManifest);
        if (count == 0)
            break;
        bytes.append(buffer, qsizetype(count));
        // The file may grow after fstat(), so the limit is checked again on what was really read.
        // The buffer can pass it by at most one 64 KiB chunk before the refusal; a manifest of
        // exactly the limit is accepted.
        if (bytes.size() > AIOpsOfficialRuntimeBundleVerifier::maximumManifestBytes)
            fail(Error::invalidManifest);
    }
    return bytes;
}

// Hashes in chunks, so memory use does not depend on the file's size. Failures to open or read are
// thrown as std::system_error with the errno, not as a bundle failure.
QString hashFile(const QString& path)
{
    Descriptor file(::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open a runtime file");
    Sha256Hash hash;
    QByteArray buffer(AIOpsOfficialRuntimeBundleVerifier::hashReadBytes, Qt::Uninitialized);
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer.data(), size_t(buffer.size()));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw std::system_error(errno, std::generic_category(), "cannot read a runtime file");
        if (count == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), qsizetype(count)));
    }
    return sha256Hex(hash.result());
}

// Every entry below the folder open as `directory`, at every depth, hidden
// ones included; regular files with one link go into `found`.
void walk(int directory, const QString& relative, QSet<QString>& found)
{
    // walk() owns `directory` from here: on success the stream closes it through closedir(), on
    // failure it is closed by hand below. The caller must not close it again.
    DIR* listing = ::fdopendir(directory);
    if (!listing) {
        ::close(directory);
        fail(Error::missingBundle);
    }
    // Closes the stream also when a check below, or a nested walk(), throws.
    struct Closer {
        DIR* listing;
        ~Closer() { ::closedir(listing); }
    } closer{listing};
    for (;;) {
        // readdir() returns null both at the end and on an error, and only errno tells them apart.
        // It must be cleared before each call, or a value left by an earlier call would look like
        // a failed listing.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0)
                fail(Error::missingBundle);
            break;
        }
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // Builds the same form the manifest rows use, so the two sets can be compared directly:
        // "runtime" and then "node_modules" gives "runtime/node_modules".
        const QString path = relative.isEmpty() ? QFile::decodeName(name)
                                                : relative + QLatin1Char('/') + QFile::decodeName(name);
        struct stat status {};
        // Looked up relative to the open folder, not through a full path, so the entry examined
        // belongs to the folder being listed. Without AT_SYMLINK_NOFOLLOW the link's target would
        // be reported and the S_ISLNK test could not match.
        if (::fstatat(::dirfd(listing), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot read a runtime entry");
        if (S_ISLNK(status.st_mode))
            fail(Error::symbolicOrHardLink);
        if (S_ISDIR(status.st_mode)) {
            // O_NOFOLLOW makes this fail if the entry has become a link since fstatat(). Each
            // level keeps its descriptor open until its subtree is done, so nesting depth sets how
            // many are open at once.
            const int child = ::openat(::dirfd(listing), name.constData(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                fail(Error::missingBundle);
            walk(child, path, found);
            continue;
        }
        if (!S_ISREG(status.st_mode))
            fail(Error::unexpectedFile);
        // A second hard link means the same content can be changed through another name, possibly
        // one outside this folder.
        if (status.st_nlink != 1)
            fail(Error::symbolicOrHardLink);
        found.insert(path);
    }
}

// Returns a reference into `object`, which must outlive it. The type test is passed as a member
// function pointer, so an absent field and one of the wrong type end in the same DecodingError
// naming the field.
const Json& member(const Json& object, const char* name, bool (Json::*isType)() const noexcept)
{
    const auto found = object.find(name);
    if (found == object.end() || !((*found).*isType)())
        throw DecodingError(name, "missing or of another type");
    return *found;
}

QString text(const Json& object, const char* name)
{
    return QString::fromStdString(member(object, name, &Json::is_string).get<std::string>());
}

} // namespace

const char* AIOpsRuntimeBundleFailure::what() const noexcept
{
    switch (error_) {
    case Error::missingBundle:
        return "missingBundle";
    case Error::invalidManifest:
        return "invalidManifest";
    case Error::unexpectedFile:
        return "unexpectedFile";
    case Error::symbolicOrHardLink:
        return "symbolicOrHardLink";
    // Leaves the switch for the final return, so the function returns a string on every path. The
    // strings are literals, so the pointer stays valid after the exception is gone.
    case Error::contentMismatch:
        break;
    }
    return "contentMismatch";
}

// Checks shape only: each field must be present and of its type, and unknown fields are ignored.
// Whether the values are acceptable, and whether paths repeat, is left to verify().
AIOpsOfficialRuntimeBundleManifest AIOpsOfficialRuntimeBundleManifest::decode(const QByteArray& bytes)
{
    const Json root = json::parse(bytes);
    if (!root.is_object())
        throw DecodingError({}, "expected an object");
    AIOpsOfficialRuntimeBundleManifest manifest;
    manifest.schemaVersion = member(root, "schemaVersion", &Json::is_number_integer).get<qint64>();
    manifest.dshVersion = text(root, "dshVersion");
    manifest.nodeVersion = text(root, "nodeVersion");
    manifest.sourceLockSHA256 = text(root, "sourceLockSHA256");
    manifest.architecture = text(root, "architecture");
    manifest.profile = text(root, "profile");
    for (const Json& tool : member(root, "expectedTools", &Json::is_array)) {
        if (!tool.is_string())
            throw DecodingError("expectedTools", "expected strings");
        manifest.expectedTools.append(QString::fromStdString(tool.get<std::string>()));
    }
    manifest.nodeExecutable = text(root, "nodeExecutable");
    manifest.runtimeEntrypoint = text(root, "runtimeEntrypoint");
    manifest.preflightEntrypoint = text(root, "preflightEntrypoint");
    manifest.sealedProfile = text(root, "sealedProfile");
    manifest.homeOverlayIsolation = text(root, "homeOverlayIsolation");
    manifest.runtimeToolTable = text(root, "runtimeToolTable");
    for (const Json& row : member(root, "files", &Json::is_array)) {
        if (!row.is_object())
            throw DecodingError("files", "expected objects");
        FileRow file;
        file.path = text(row, "path");
        file.sha256 = text(row, "sha256");
        file.executable = member(row, "executable", &Json::is_boolean).get<bool>();
        manifest.files.push_back(std::move(file));
    }
    return manifest;
}

AIOpsOfficialRuntimeBundleVerifier::Pins AIOpsOfficialRuntimeBundleVerifier::Pins::shipped()
{
    // No runtime package ships with this build: these pins match none, so a
    // folder found in the resources is never taken for the official runtime.
    // A release that bundles the runtime sets them to its package's digests.
    return {QString(64, QLatin1Char('0')), QString(64, QLatin1Char('0'))};
}

// verify() compares this list with the manifest's as a whole, so the order counts too: the same
// four names in another order are refused.
QStringList AIOpsOfficialRuntimeBundleVerifier::expectedTools()
{
    return {QStringLiteral("list_assets"), QStringLiteral("get_asset_status"), QStringLiteral("get_systemd_status"),
            QStringLiteral("get_docker_status")};
}

// Files the manifest must list in addition to the three programs it names. For the first one
// verify() also compares the listed digest with a pin.
QStringList AIOpsOfficialRuntimeBundleVerifier::requiredProfilePaths()
{
    return {QString::fromLatin1(profileBootPath),
            QStringLiteral("runtime/node_modules/@deepseek-ai/dsh/profiles/tarnwick-readonly/package.json"),
            QStringLiteral("runtime/node_modules/@deepseek-ai/dsh/profiles/tarnwick-readonly/cordis.patch.yml"),
            QStringLiteral("runtime/node_modules/@deepseek-ai/dsh/profiles/tarnwick-readonly/cordis.yml"),
            QStringLiteral("runtime/node_modules/@deepseek-ai/dsh/profiles/tarnwick-readonly/readonly-tool-allowlist.json")};
}

AIOpsOfficialRuntimeBundleVerifier::AIOpsOfficialRuntimeBundleVerifier(Pins pins) : pins_(std::move(pins)) {}

bool AIOpsOfficialRuntimeBundleVerifier::isSafeRelativePath(const QString& path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')))
        return false;
    // split() keeps empty parts, which is what catches doubled and trailing slashes: "a//b" gives
    // "a", "", "b" and is refused, as are "a/" and "../x". A name that merely starts with dots,
    // such as "..a", passes.
    for (const QString& component : path.split(QLatin1Char('/'))) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            return false;
    }
    return true;
}

AIOpsVerifiedOfficialRuntime AIOpsOfficialRuntimeBundleVerifier::verify(const QString& givenRoot,
                                                                         const QString& expectedManifestSHA256) const
{
    // Also drops a trailing slash, which runtimeBundleURL() adds. With the slash kept, lstat()
    // below would follow a linked root and report the folder behind it instead of the link.
    const QString root = QDir::cleanPath(QDir(givenRoot).absolutePath());
    const QString manifestPath = root + QLatin1Char('/') + QLatin1String(manifestName);

    struct stat rootStatus {};
    // A root that is absent, a link or not a folder is reported as invalidManifest; missingBundle
    // is kept for folders that cannot be opened or listed later.
    if (::lstat(encoded(root).constData(), &rootStatus) != 0 || !S_ISDIR(rootStatus.st_mode))
        fail(Error::invalidManifest);
    struct stat manifestStatus {};
    if (::lstat(encoded(manifestPath).constData(), &manifestStatus) != 0 || !S_ISREG(manifestStatus.st_mode)
        || manifestStatus.st_nlink != 1)
        fail(Error::invalidManifest);

    const QByteArray bytes = readManifest(manifestPath);
    // The caller may give the digest in capitals. The digests inside the manifest get no such
    // treatment: they are compared as written and must have the form sha256Hex() produces.
    const QString expected = expectedManifestSHA256.toLower();
    if (sha256Hex(Sha256Hash::hash(bytes)) != expected)
        fail(Error::invalidManifest);

    AIOpsOfficialRuntimeBundleManifest manifest;
    try {
        manifest = AIOpsOfficialRuntimeBundleManifest::decode(bytes);
    } catch (const DecodingError&) {
        fail(Error::invalidManifest);
    }
    // Every field must match exactly, with no range of accepted versions. Moving to another
    // runtime therefore means changing these constants and the pins together with the package.
    if (manifest.schemaVersion != schemaVersion || manifest.dshVersion != QLatin1String(dshVersion)
        || manifest.nodeVersion != QLatin1String(nodeVersion) || manifest.sourceLockSHA256 != pins_.sourceLockSHA256
        || manifest.architecture != QLatin1String(architecture) || manifest.profile != QLatin1String(profile)
        || manifest.expectedTools != expectedTools() || manifest.nodeExecutable != QLatin1String(nodeExecutable)
        || manifest.runtimeEntrypoint != QLatin1String(runtimeEntrypoint)
        || manifest.preflightEntrypoint != QLatin1String(preflightEntrypoint)
        || manifest.sealedProfile != QLatin1String(sealedProfile)
        || manifest.homeOverlayIsolation != QLatin1String(homeOverlayIsolation)
        || manifest.runtimeToolTable != QLatin1String(runtimeToolTable))
        fail(Error::invalidManifest);

    QSet<QString> listed;
    for (const auto& row : manifest.files)
        listed.insert(row.path);
    // A repeated path shrinks the set: three rows with two distinct paths give 2 < 3. Without this
    // test two rows could state different digests for one file, and the searches below that stop
    // at the first match could miss the second.
    if (qsizetype(listed.size()) < qsizetype(manifest.files.size()))
        fail(Error::invalidManifest);
    QStringList required{manifest.nodeExecutable, manifest.runtimeEntrypoint, manifest.preflightEntrypoint};
    required += requiredProfilePaths();
    for (const QString& path : required) {
        if (!listed.contains(path))
            fail(Error::invalidManifest);
    }
    // This path is refused even when it is properly listed, so a matching digest cannot bring the
    // file in.
    if (listed.contains(QLatin1String(forbiddenPatchPath)))
        fail(Error::invalidManifest);
    // The path is known to be listed exactly once by now, so the loop finds it and may stop there.
    // The same holds for the node executable below.
    for (const auto& row : manifest.files) {
        if (row.path == QLatin1String(profileBootPath)) {
            if (row.sha256 != pins_.profileBootSHA256)
                fail(Error::invalidManifest);
            break;
        }
    }
    for (const auto& row : manifest.files) {
        if (row.path == manifest.nodeExecutable) {
            if (!row.executable)
                fail(Error::invalidManifest);
            break;
        }
    }
    // Must come before the content loop, which appends these paths to the root: "../x" would lead
    // to a file outside it.
    for (const QString& path : listed) {
        if (!isSafeRelativePath(path))
            fail(Error::invalidManifest);
    }

    const int directory = ::open(encoded(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        fail(Error::missingBundle);
    QSet<QString> found;
    // walk() takes over the descriptor and closes it, also when it throws.
    walk(directory, QString(), found);
    QSet<QString> wanted = listed;
    // The manifest cannot contain its own digest, so it is expected on disk without needing a row.
    // With rows "a" and "b", the folder must hold exactly "a", "b" and the manifest.
    wanted.insert(QLatin1String(manifestName));
    // Set equality works both ways: an extra file and a listed but absent one both end as
    // unexpectedFile.
    if (found != wanted)
        fail(Error::unexpectedFile);

    // Reading every file is the costly part, so it runs after the cheaper checks have passed.
    for (const auto& row : manifest.files) {
        const QString file = root + QLatin1Char('/') + row.path;
        struct stat status {};
        if (::lstat(encoded(file).constData(), &status) != 0 || !S_ISREG(status.st_mode))
            fail(Error::contentMismatch);
        if (hashFile(file) != row.sha256)
            fail(Error::contentMismatch);
        // Asks whether the process's effective user may execute the file, rather than comparing
        // mode bits. The answer must equal the row in both directions, so a file marked as not
        // executable is refused if it can be run.
        const bool executable = ::faccessat(AT_FDCWD, encoded(file).constData(), X_OK, AT_EACCESS) == 0;
        if (executable != row.executable)
            fail(Error::contentMismatch);
    }

    // The digest returned is the lowercased one, which may differ in case from the caller's
    // argument. The paths are absolute and built on the cleaned root.
    return {root, expected, root + QLatin1Char('/') + manifest.nodeExecutable,
            root + QLatin1Char('/') + manifest.runtimeEntrypoint, root + QLatin1Char('/') + manifest.preflightEntrypoint};
}

} // namespace tw
