/*
 * Turns a recovery kit into the bytes of a recovery file and back, and moves those bytes to and
 * from disk. DesktopVaultRecoveryDocument::read() loads a bounded buffer with readRecoveryFile(),
 * runs decodeRecoveryFile() on it as a check and keeps the original bytes, which write() later
 * saves as they are. Bytes made from a kit come out of encodeRecoveryFile() and enter the document
 * through its constructor. Because they contain the recovery code, the encoded or loaded buffer is
 * overwritten before a refusal leaves these functions.
 */
#include "cloud/vault/VaultRecoveryFile.h"

#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/SecureFile.h"
#include "foundation/StrictJson.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace tw {

namespace {

// Calling data() on a QByteArray whose bytes are shared makes a private copy first, so this would
// wipe the copy and leave the original. Callers must therefore hold the only reference to the
// buffer.
void cleanse(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

[[noreturn]] void failRead(const QString& path, int error)
{
    throw FileSecurityError(error == ENOENT ? FileSecurityError::Kind::notFound : FileSecurityError::Kind::ioFailure,
                            path, error);
}

} // namespace

QByteArray encodeRecoveryFile(const VaultRecoveryKit& kit)
{
    const QByteArray code = kit.secret().code().toLatin1();
    // Version 2 is written exactly when the kit has a log head, the pairing that
    // decodeRecoveryFile() insists on.
    sjson::Value file = sjson::Value::object({
        {"version", sjson::Value::unsignedInteger(kit.logHead() ? 2 : 1)},
        {"package", kit.package().toJson()},
        {"secret", sjson::Value::string(std::string(code.constData(), static_cast<size_t>(code.size())))},
    });
    if (const std::optional<VaultRecoveryHead>& head = kit.logHead())
        file.mutableObject()->emplace_back(
            "memberRecords", sjson::Value::object({
                                 {"count", sjson::Value::unsignedInteger(head->count)},
                                 {"head", sjson::Value::string(head->head.toBase64().toStdString())},
                                 {"signature", sjson::Value::string(head->signature.toBase64().toStdString())},
                             }));
    QByteArray bytes = sjson::writeCanonical(file, sjson::Slash::escaped);
    if (bytes.size() > maximumRecoveryFileBytes) {
        cleanse(bytes);
        throw VaultKeyError::invalidKey();
    }
    return bytes;
}

VaultRecoveryKit decodeRecoveryFile(QByteArrayView bytes)
{
    if (bytes.size() > maximumRecoveryFileBytes)
        throw VaultKeyError::invalidKey();
    // Strict: a syntax error, a repeated member or trailing bytes end here
    // with the reader's own error.
    const sjson::Value document = sjson::parse(bytes);

    const sjson::Object* members = document.asObject();
    if (!members)
        throw VaultKeyError::invalidKey();
    static constexpr std::array<std::string_view, 4> expected{"package", "secret", "version", "memberRecords"};
    const bool namesHead = std::any_of(members->begin(), members->end(),
                                       [](const sjson::Member& member) { return member.first == "memberRecords"; });
    // The parser has already refused repeated names, so the right count plus every name being in
    // the list means each wanted member is there once. Without memberRecords, three distinct names
    // from the list can only be package, secret and version.
    if (members->size() != (namesHead ? 4u : 3u))
        throw VaultKeyError::invalidKey();
    for (const auto& [name, value] : *members)
        if (std::find(expected.begin(), expected.end(), name) == expected.end())
            throw VaultKeyError::invalidKey();

    // The members' types and the package's own decoding (DecodingError, or
    // the scope's error); only then the version's value.
    const std::int64_t version = vaultwire::requireInt64(*members, "version");
    VaultRecoveryPackage package = VaultRecoveryPackage::fromJson(vaultwire::requireMember(*members, "package"));
    const std::string& secret = vaultwire::requireString(*members, "secret");
    std::optional<VaultRecoveryHead> head;
    if (namesHead) {
        const sjson::Object& named =
            vaultwire::requireObject(vaultwire::requireMember(*members, "memberRecords"), "memberRecords");
        head = VaultRecoveryHead{vaultwire::requireUInt64(named, "count"), vaultwire::requireBase64(named, "head"),
                                 vaultwire::requireBase64(named, "signature")};
    }
    // The version has to match the shape: a file with memberRecords that says 1, or one without it
    // that says 2, is refused.
    if (version != (namesHead ? 2 : 1))
        throw VaultKeyError::invalidKey();

    VaultRecoverySecret recoverySecret = VaultRecoverySecret::fromCode(QString::fromStdString(secret));
    // Proves that the secret opens the package (signature, box, key).
    VaultRecoveryKit kit(std::move(package), std::move(recoverySecret));
    // The head comes last because its signature belongs to the package's epoch key, which the kit
    // has only once the package is open.
    if (head)
        kit.setLogHead(std::move(*head));
    return kit;
}

QByteArray readRecoveryFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty())
        failRead(path, ENOENT);
    // O_NONBLOCK: a FIFO at the path must not hold the caller at open.
    int fd = -1;
    do {
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EISDIR)
            throw VaultKeyError::invalidKey();
        failRead(path, errno);
    }
    // Closes the descriptor on every way out from here, the throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0)
        failRead(path, errno);
    // The type is taken from the open descriptor, not from the path, so it describes the very file
    // that is read below even if the path is replaced meanwhile.
    if (!S_ISREG(info.st_mode))
        throw VaultKeyError::invalidKey();

    // One byte past the limit tells an oversized file from a full one.
    constexpr qsizetype readLimit = maximumRecoveryFileBytes + 1;
    QByteArray bytes(readLimit, Qt::Uninitialized);
    qsizetype total = 0;
    // One read may return fewer bytes than asked for, so the loop goes on until end of file or
    // 65,537 bytes. A file of 65,536 bytes ends with a read of 0 and passes; a longer one fills
    // the extra byte and is refused.
    while (total < readLimit) {
        const ssize_t got = ::read(fd, bytes.data() + total, static_cast<size_t>(readLimit - total));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Saved first, as later calls could change errno.
            const int error = errno;
            cleanse(bytes);
            failRead(path, error);
        }
        if (got == 0)
            break;
        total += got;
    }
    if (total > maximumRecoveryFileBytes) {
        cleanse(bytes);
        throw VaultKeyError::invalidKey();
    }
    bytes.truncate(total);
    return bytes;
}

DesktopVaultRecoveryDocument::~DesktopVaultRecoveryDocument()
{
    // The file holds the secret in the clear.
    if (data_.isDetached())
        cleanse(data_);
}

DesktopVaultRecoveryDocument DesktopVaultRecoveryDocument::read(const QString& path)
{
    QByteArray bytes = readRecoveryFile(path);
    try {
        // The decoded kit is dropped; the call is made for its exceptions.
        decodeRecoveryFile(bytes);
    } catch (...) {
        cleanse(bytes);
        throw;
    }
    return DesktopVaultRecoveryDocument(std::move(bytes));
}

void DesktopVaultRecoveryDocument::write(const QString& path) const
{
    SecureFile::writeAtomicallyInUserFolder(path, data_, 0600);
}

} // namespace tw
