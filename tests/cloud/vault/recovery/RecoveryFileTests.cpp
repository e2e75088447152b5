// The recovery file: its bytes, the decoder's checks in their order, the
// reader of a chosen file, the document, and the save into a user's folder.

#include "cloud/vault/recovery/RecoveryTestKit.h"

#include "cloud/vault/VaultRecoveryFile.h"
#include "foundation/Json.h"
#include "foundation/SecureFile.h"
#include "foundation/StrictJson.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tw {
namespace {

using namespace test::recovery;

// The bytes are lent only for the duration of the callback, so they are copied out before it
// returns.
QByteArray materialOf(const VaultRootKey& root)
{
    return root.withMaterialBytes([](QByteArrayView bytes) { return bytes.toByteArray(); });
}

// The golden file with one member's text replaced.
QByteArray goldenWith(const QByteArray& from, const QByteArray& to)
{
    QByteArray file = goldenRecoveryFile();
    // Without this check a row whose text is not in the file would test the unchanged golden file.
    // It is EXPECT because ASSERT cannot be used in a function that returns a value. The
    // replacement below changes every occurrence, not just the first.
    EXPECT_TRUE(file.contains(from)) << from.toStdString();
    file.replace(from, to);
    return file;
}

// A failed ASSERT leaves only this helper; the calling test goes on. The file is flushed and
// closed when the QFile goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, so compare the result with non-empty content when
// the file's existence matters.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

mode_t modeOf(const QString& path)
{
    // lstat looks at the entry itself, so a link at the path is not mistaken for the file it
    // points to. A missing entry gives 0, which never equals the expected 0600.
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

// The golden file padded with trailing spaces (allowed after the value) to
// `size` bytes.
QByteArray goldenPaddedTo(qsizetype size)
{
    // The size must not be smaller than the golden file, since padding can only lengthen it.
    QByteArray file = goldenRecoveryFile();
    file.append(QByteArray(size - file.size(), ' '));
    return file;
}

TEST(RecoveryFileTest, EncodingIsCompactSortedWithEscapedSlashesAndStable)
{
    // Agrees byte for byte with the second implementation's file.
    const VaultRecoveryKit golden = decodeRecoveryFile(goldenRecoveryFile());
    EXPECT_EQ(encodeRecoveryFile(golden), goldenRecoveryFile());

    // A newly made kit shows that the layout rules hold beyond the golden data, and encoding it
    // twice shows that nothing in the output varies from call to call.
    const VaultRecoveryKit kit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 1);
    const QByteArray first = encodeRecoveryFile(kit);
    EXPECT_EQ(encodeRecoveryFile(kit), first);
    // Sorted members put package first and version last, with secret between them.
    EXPECT_TRUE(first.startsWith(R"({"package":{"authorizationPublicKey":")"));
    EXPECT_TRUE(first.endsWith(R"(","version":1})"));
    EXPECT_TRUE(first.contains(QByteArray(R"("secret":")" + kit.secret().code().toLatin1() + '"')));
    EXPECT_TRUE(first.contains(R"("issuer":"https:\/\/id.example.com\/realms\/a")"));
    // Equal counts mean that each slash in the file has a backslash before it.
    EXPECT_EQ(first.count("\\/"), first.count('/'));
    // No member of this kit contains blanks, so any whitespace found would come from the encoder's
    // layout.
    for (char c : {' ', '\n', '\r', '\t'})
        EXPECT_FALSE(first.contains(c));
    EXPECT_LE(first.size(), maximumRecoveryFileBytes);
}

TEST(RecoveryFileTest, DecodesBothSlashFormsToTheProvenKit)
{
    // The golden file escapes its slashes; this copy holds the same JSON values with plain ones.
    // Both must lead to the same secret, scope and root key.
    QByteArray rawSlashes = goldenRecoveryFile();
    rawSlashes.replace("\\/", "/");
    for (const QByteArray& file : {goldenRecoveryFile(), rawSlashes}) {
        const VaultRecoveryKit kit = decodeRecoveryFile(file);
        EXPECT_TRUE(kit.secret().key().equals(fixedSecretBytes()));
        EXPECT_EQ(kit.package().scope, fixedScope());
        // Decoding alone does not yield the root key. Opening the package with the decoded secret
        // and comparing the material proves that the two belong together.
        const VaultRootKey root = VaultRecovery::openPackage(kit.package(), kit.secret(), fixedScope(),
                                                             kit.package().authorizationPublicKey, 3, 2);
        EXPECT_EQ(materialOf(root), fixedRootMaterial());
    }
    // A kit of another account decodes: the account is compared later.
    const VaultScope otherAccount =
        VaultScope::validated(QStringLiteral("https://login.example.org"), QStringLiteral("someone"),
                              QStringLiteral("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
                              QStringLiteral("7d6c5b4a-3928-4716-a5b4-c3d2e1f0a9b8"));
    const VaultRecoveryKit other = VaultRecovery::makeKit(fixedRoot(), otherAccount, 1);
    EXPECT_EQ(decodeRecoveryFile(encodeRecoveryFile(other)).package(), other.package());
}

// Groups the decoder's exceptions by the stage that refuses, so that a table row can name its
// expected outcome. The scope value stands for any VaultError, whatever its case.
enum class Refusal { invalidKey, authenticationFailed, strictJson, decoding, scope };




const char* refusalName(Refusal refusal)
{
    switch (refusal) {
    case Refusal::invalidKey: return "invalidKey";
    case Refusal::authenticationFailed: return "authenticationFailed";
    case Refusal::strictJson: return "strict JSON";
    case Refusal::decoding: return "decoding";
    case Refusal::scope: return "scope";
    }
    return "";
}

// An empty result means the file was accepted. Exceptions of types not listed here pass through
// and fail the test.
std::optional<Refusal> refusalOf(QByteArrayView file)
{
    try {
        decodeRecoveryFile(file);
    } catch (const VaultKeyError& error) {
        if (error.value() == VaultKeyError::Case::invalidKey)
            return Refusal::invalidKey;
        if (error.value() == VaultKeyError::Case::authenticationFailed)
            return Refusal::authenticationFailed;
        // An unexpected key error would otherwise fall through to the empty result and look like
        // an accepted file.
        ADD_FAILURE() << error.what();
    } catch (const StrictJsonError&) {
        return Refusal::strictJson;
    } catch (const DecodingError&) {
        return Refusal::decoding;
    } catch (const VaultError&) {
        return Refusal::scope;
    }
    return std::nullopt;
}

// A file made while the log held entries names its head, as version 2;
// what names no head stays version 1. The head holds only for the package
// it was signed with.
TEST(RecoveryFileTest, AFileNamesTheLogHeadAsVersionTwoAndItsSignatureIsChecked)
{
    VaultRecoveryKit kit = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 1);
    // The head is signed for this kit's package, so the package must exist before signHead is
    // called, and setLogHead must come before encoding.
    kit.setLogHead(VaultRecovery::signHead(fixedRoot(), kit.package(), 4, QByteArray(32, '\x44')));
    const QByteArray file = encodeRecoveryFile(kit);
    EXPECT_TRUE(file.endsWith(R"(","version":2})")) << file.right(40).toStdString();
    const VaultRecoveryKit read = decodeRecoveryFile(file);
    ASSERT_TRUE(read.logHead());
    EXPECT_EQ(*read.logHead(), *kit.logHead());
    EXPECT_FALSE(decodeRecoveryFile(goldenRecoveryFile()).logHead()) << "a file made before names none";

    // Each row edits the text of a valid version 2 file. The count and digest are covered by the
    // signature, so changing 4 to 5 breaks authentication, while a version that does not fit the
    // presence of a head is refused as an invalid key. The digest can be searched for as plain
    // Base64 because neither value contains a slash, which the file would escape.
    const struct {
        const char* name;
        QByteArray from;
        QByteArray to;
        std::optional<Refusal> refusal;
    } changes[] = {
        {"the head's count", R"("count":4)", R"("count":5)", Refusal::authenticationFailed},
        {"version 1 with a head", R"("version":2)", R"("version":1)", Refusal::invalidKey},
        {"the head's digest", QByteArray(32, '\x44').toBase64(), QByteArray(32, '\x45').toBase64(),
         Refusal::authenticationFailed},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        QByteArray changed = file;
        ASSERT_TRUE(changed.contains(change.from));
        changed.replace(change.from, change.to);
        EXPECT_EQ(refusalOf(changed), change.refusal);
    }
    // Signed for another package (another kit of the same root).
    VaultRecoveryKit other = VaultRecovery::makeKit(fixedRoot(), fixedScope(), 1);
    // The root and scope are the same, so only the difference between the two packages can cause
    // the refusal.
    EXPECT_THROW(other.setLogHead(*kit.logHead()), VaultKeyError);
}

TEST(RecoveryFileTest, DecoderRefusesInItsOrder)
{
    const QByteArray code = "TWRK1-oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr-MkVm7";
    // Well formed and with a correct checksum, so it passes the code's own checks and fails only
    // when it is tried against the package.
    const QByteArray anotherCode = VaultRecoverySecret::generate().code().toLatin1();
    QByteArray badChecksum = code;
    // Replaces the final 7, so the text keeps its length and alphabet but the checksum no longer
    // matches.
    badChecksum[53] = 'A';
    // An empty expected value means accepted. The rows follow the decoder from size to JSON
    // syntax, member names, member types, version, code and finally authentication. Rows with two
    // defects show which check comes first: 65,537 bytes of broken JSON count as too large. 2^63-1
    // still fits a signed 64-bit integer and is refused as a version, while 2^63 already fails to
    // decode. The row "package as a string" leaves the old object under a new key p, so that file
    // has four members.
    const struct {
        const char* name;
        QByteArray file;
        std::optional<Refusal> expected;
    } cases[] = {
        {"exactly 65,536 bytes", goldenPaddedTo(65'536), std::nullopt},
        {"65,537 bytes", goldenPaddedTo(65'537), Refusal::invalidKey},
        // Over the limit wins over everything else, even broken JSON.
        {"65,537 bytes of garbage", QByteArray(65'537, '['), Refusal::invalidKey},
        {"empty", QByteArray(), Refusal::strictJson},
        {"a string", R"("TWRK1-")", Refusal::strictJson},
        {"trailing bytes", goldenRecoveryFile() + "x", Refusal::strictJson},
        {"a member twice", goldenWith(R"("version":1})", R"("version":1,"version":1})"), Refusal::strictJson},
        {"an array", "[]", Refusal::invalidKey},
        {"an array of the file", "[" + goldenRecoveryFile() + "]", Refusal::invalidKey},
        {"an empty object", "{}", Refusal::invalidKey},
        {"a fourth member, empty", goldenWith(R"("version":1})", R"("version":1,"x":{}})"), Refusal::invalidKey},
        // Refused before the members are decoded: the broken version is never read.
        {"a fourth member and a bad version", goldenWith(R"("version":1})", R"("version":"1","x":null})"),
         Refusal::invalidKey},
        {"no secret", goldenWith(R"("secret":")" + code + R"(",)", ""), Refusal::invalidKey},
        {"version 2", goldenWith(R"("version":1})", R"("version":2})"), Refusal::invalidKey},
        {"version 0", goldenWith(R"("version":1})", R"("version":0})"), Refusal::invalidKey},
        {"version 2^63-1", goldenWith(R"("version":1})", R"("version":9223372036854775807})"), Refusal::invalidKey},
        {"version 2^63", goldenWith(R"("version":1})", R"("version":9223372036854775808})"), Refusal::decoding},
        {"version 2^64-1", goldenWith(R"("version":1})", R"("version":18446744073709551615})"), Refusal::decoding},
        {"version 2^64", goldenWith(R"("version":1})", R"("version":18446744073709551616})"), Refusal::decoding},
        {"version 1e3", goldenWith(R"("version":1})", R"("version":1e3})"), Refusal::decoding},
        {"version 1.0", goldenWith(R"("version":1})", R"("version":1.0})"), Refusal::decoding},
        {"version \"1\"", goldenWith(R"("version":1})", R"("version":"1"})"), Refusal::decoding},
        {"secret as a number", goldenWith('"' + code + '"', "5"), Refusal::decoding},
        {"package as a string", goldenWith(R"("package":{)", R"("package":"x","p":{)"), Refusal::invalidKey},
        {"package without its nonce", goldenWith(R"("nonce":"wMHCw8TFxsfIycrL",)", ""), Refusal::decoding},
        {"package with a fifth scope key", goldenWith(R"("subject":"user-1")", R"("subject":"user-1","x":"y")"),
         Refusal::scope},
        {"secret with a wrong prefix", goldenWith(code, "TWRK2-" + code.mid(6)), Refusal::invalidKey},
        {"secret one character short", goldenWith(code, code.left(53)), Refusal::invalidKey},
        {"secret with a line break", goldenWith(code, code + "\\n"), Refusal::invalidKey},
        {"secret with a bad checksum", goldenWith(code, badChecksum), Refusal::invalidKey},
        {"the valid code of another secret", goldenWith(code, anotherCode), Refusal::authenticationFailed},
        {"a changed signature", goldenWith("AQ==\"", "AA==\""), Refusal::authenticationFailed},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the message names both the row
        // and the refusal actually seen.
        const auto refusal = refusalOf(c.file);
        EXPECT_EQ(refusal, c.expected) << c.name << ": got " << (refusal ? refusalName(*refusal) : "none");
    }
}

// The reader limits what is loaded, and the decoder judges the content. That is why an empty file
// reads successfully here and is refused only by the decoder.
TEST(RecoveryFileTest, ReaderTakesRegularFilesUpToTheLimit)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString exact = folder.filePath("exact.json");
    const QString over = folder.filePath("over.json");
    const QString empty = folder.filePath("empty.json");
    const QString fifo = folder.filePath("pipe");
    writeFile(exact, goldenPaddedTo(65'536));
    writeFile(over, goldenPaddedTo(65'537));
    writeFile(empty, {});
    // Opening a pipe for reading normally blocks until a writer appears, so a reader without a
    // guard against this would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    EXPECT_EQ(readRecoveryFile(exact), goldenPaddedTo(65'536));
    EXPECT_NO_THROW(decodeRecoveryFile(readRecoveryFile(exact)));
    EXPECT_KEY_ERROR(readRecoveryFile(over), invalidKey);
    EXPECT_EQ(readRecoveryFile(empty), QByteArray());
    EXPECT_THROW(decodeRecoveryFile(readRecoveryFile(empty)), StrictJsonError);
    EXPECT_KEY_ERROR(readRecoveryFile(folder.path()), invalidKey);
    // A pipe nobody writes to is refused without waiting for a writer.
    EXPECT_KEY_ERROR(readRecoveryFile(fifo), invalidKey);
    // A missing file is reported by the file layer, not as an invalid key. The error is caught by
    // hand because its kind has to be compared, which EXPECT_THROW cannot do.
    try {
        readRecoveryFile(folder.filePath("missing.json"));
        ADD_FAILURE() << "a missing file was read";
    } catch (const FileSecurityError& error) {
        EXPECT_EQ(error.kind(), FileSecurityError::Kind::notFound);
    }
}

TEST(RecoveryFileTest, DocumentReadsValidatedFilesAndPrintsRedacted)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString good = folder.filePath("good.json");
    const QString bad = folder.filePath("bad.json");
    writeFile(good, goldenRecoveryFile());
    // Valid JSON with an unacceptable version: read must decode the file and not merely load it.
    writeFile(bad, goldenWith(R"("version":1})", R"("version":2})"));

    const DesktopVaultRecoveryDocument document = DesktopVaultRecoveryDocument::read(good);
    // The document keeps the file's bytes exactly as read, without encoding them again.
    EXPECT_EQ(document.data(), goldenRecoveryFile());
    EXPECT_KEY_ERROR(DesktopVaultRecoveryDocument::read(bad), invalidKey);
    EXPECT_KEY_ERROR(DesktopVaultRecoveryDocument::read(folder.path()), invalidKey);

    QString printed;
    QDebug(&printed) << document;
    EXPECT_EQ(printed.trimmed(), QStringLiteral("DesktopVaultRecoveryDocument(<redacted>)"));
}

// Sets the umask for a block and restores the previous one on leaving it, even when a save throws.
// The umask belongs to the whole process, so a mask left behind would change the files made by
// later tests.
class UmaskScope {
public:
    // umask returns the mask it replaces, which is the only value the destructor needs.
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(RecoveryFileTest, SaveCreatesAndReplacesOwnerOnlyFilesInAnOpenFolder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A user's folder, readable by others: allowed, unlike a private store.
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    const QString target = folder.filePath("Tarnwick recovery.json");
    const DesktopVaultRecoveryDocument first(goldenRecoveryFile());
    // Made from a new kit, so the content check after the second save can tell the new file from
    // the golden one.
    const DesktopVaultRecoveryDocument second(
        encodeRecoveryFile(VaultRecovery::makeKit(fixedRoot(), fixedScope(), 1)));

    // A file created with plain 0666 would end up as 0666, 0644 and 0600 under these masks. Mask 0
    // therefore shows that the owner-only mode does not depend on the umask.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        // Removes the previous round's file, so each mask is tested on creation and not on
        // replacement.
        QFile::remove(target);
        {
            UmaskScope umask(mask);
            first.write(target);
        }
        EXPECT_EQ(modeOf(target), 0600u) << "umask " << mask;
        EXPECT_EQ(readFile(target), goldenRecoveryFile());
    }

    // An existing file that others could read is replaced by a 0600 one.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0644), 0);
    // Writing into the existing inode would keep its 0644 mode; the result must have the mode of a
    // newly saved file.
    second.write(target);
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(readFile(target), second.data());
    // Hidden entries are listed too, so a temporary file left by a save would show up.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("Tarnwick recovery.json")});
}

TEST(RecoveryFileTest, SaveRefusesALinkOrFolderAtTheTargetAndLeavesNothingBehind)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString elsewhere = folder.filePath("elsewhere.txt");
    writeFile(elsewhere, "keep");
    const QString link = folder.filePath("link.json");
    // The link's target is relative and resolves against the link's own folder, so it points to
    // the file written above.
    ASSERT_EQ(::symlink("elsewhere.txt", QFile::encodeName(link).constData()), 0);
    // Following this link would create nowhere.txt, which the checks at the end look for.
    const QString dangling = folder.filePath("dangling.json");
    ASSERT_EQ(::symlink("nowhere.txt", QFile::encodeName(dangling).constData()), 0);
    const QString subfolder = folder.filePath("folder.json");
    ASSERT_TRUE(QDir().mkdir(subfolder));
    const DesktopVaultRecoveryDocument document(goldenRecoveryFile());

    // A link is reported as a link whether or not its target exists. A missing parent folder is
    // reported as not found, so saving does not create folders.
    const struct {
        const char* name;
        QString path;
        FileSecurityError::Kind kind;
    } cases[] = {
        {"a link to a file", link, FileSecurityError::Kind::symbolicLink},
        {"a dangling link", dangling, FileSecurityError::Kind::symbolicLink},
        {"a folder", subfolder, FileSecurityError::Kind::notRegularFile},
        {"a missing folder", folder.filePath("missing/recovery.json"), FileSecurityError::Kind::notFound},
    };
    for (const auto& c : cases) {
        try {
            document.write(c.path);
            ADD_FAILURE() << c.name << ": saved";
        } catch (const FileSecurityError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
        }
    }
    // The refusals must also have no side effects: the linked file keeps its content and the link
    // still points to it.
    EXPECT_EQ(readFile(elsewhere), "keep");
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), elsewhere);
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("nowhere.txt")));
    // QDir::System is needed because Qt otherwise leaves links with a missing target out of the
    // listing, and dangling.json would be absent.
    QStringList entries = QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
    entries.sort();
    // Just the four entries made by the test may remain; a fifth would be a temporary file left by
    // a refused save.
    EXPECT_EQ(entries, (QStringList{"dangling.json", "elsewhere.txt", "folder.json", "link.json"}));
}

} // namespace
} // namespace tw
