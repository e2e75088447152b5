// The texts and rules the file pages draw from: modes, owners, sizes, the
// search, what the content area shows and which receipts the panel keeps.

#include "foundation/AppLanguage.h"
#include "linux/views/LinuxFileTexts.h"

#include <gtest/gtest.h>

#include <limits>

namespace tw {
namespace {

// The path is filled in under /srv/ so the search test can prove paths are not searched. Size,
// permissions, owner and group stay unset, and the tests rely on each of them rendering as "—".
LinuxRemoteFile entry(const QString& name, LinuxRemoteFileKind kind = LinuxRemoteFileKind::regular)
{
    LinuxRemoteFile file;
    file.name = name;
    file.path = QStringLiteral("/srv/") + name;
    file.kind = kind;
    return file;
}

// Bits above the twelfth carry the file type and are dropped: 0100644 leaves 0644 and 041777
// leaves 1777. Setuid and sticky digits survive, as in 4755. A small mode is padded, so 07 reads
// 0007, and a missing mode is a dash, which differs from a mode of zero.
TEST(LinuxFileTexts, PermissionTextKeepsTheLowTwelveBitsAsFourOctalDigits)
{
    const struct {
        std::optional<std::uint32_t> mode;
        const char* expected;
    } cases[] = {
        {0100644, "0644"}, {04755, "4755"}, {07, "0007"}, {041777, "1777"}, {std::nullopt, "—"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinuxFileTexts::permissionText(c.mode), QString::fromUtf8(c.expected)) << c.expected;
}

// The owner decides whether anything is shown. The steps build on one entry, so their order
// matters: group alone, then both, then owner 0 with the group cleared. That last state checks
// that root's id 0 counts as a known owner.
TEST(LinuxFileTexts, OwnerTextNeedsTheOwnerAndAddsTheGroupWhenKnown)
{
    LinuxRemoteFile file = entry(QStringLiteral("a"));
    EXPECT_EQ(LinuxFileTexts::ownerText(file), QStringLiteral("—"));
    file.groupID = 1000;
    EXPECT_EQ(LinuxFileTexts::ownerText(file), QStringLiteral("—")) << "a group without an owner shows nothing";
    file.ownerID = 1000;
    EXPECT_EQ(LinuxFileTexts::ownerText(file), QStringLiteral("1000:1000"));
    file.ownerID = 0;
    file.groupID.reset();
    EXPECT_EQ(LinuxFileTexts::ownerText(file), QStringLiteral("0"));
}

TEST(LinuxFileTexts, SizeTextHidesFolderSizesAndClampsHugeCounts)
{
    LinuxRemoteFile folder = entry(QStringLiteral("etc"), LinuxRemoteFileKind::directory);
    folder.size = 4096;
    EXPECT_EQ(LinuxFileTexts::sizeText(folder), QStringLiteral("—"));
    LinuxRemoteFile file = entry(QStringLiteral("a"));
    EXPECT_EQ(LinuxFileTexts::sizeText(file), QStringLiteral("—"));
    file.size = 999;
    EXPECT_EQ(LinuxFileTexts::sizeText(file), QStringLiteral("999 B"));
    // The largest unsigned value, 2^64-1, is shown exactly as 2^63-1 would be, so a count beyond
    // the signed range cannot turn negative.
    file.size = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(LinuxFileTexts::sizeText(file),
              LinuxFileTexts::byteCountText(std::uint64_t(std::numeric_limits<std::int64_t>::max())));
}

// The approval text pairs a rounded size with the exact byte count. The rounded part may be
// clamped, but the count in brackets keeps all twenty digits of 2^64-1.
TEST(LinuxFileTexts, ApprovalSizeAddsTheExactUnclampedCount)
{
    EXPECT_TRUE(LinuxFileTexts::approvalSizeText(1536).endsWith(QStringLiteral("（1536 字节）")));
    EXPECT_TRUE(LinuxFileTexts::approvalSizeText(0).startsWith(QStringLiteral("0 B")));
    EXPECT_TRUE(LinuxFileTexts::approvalSizeText(0).endsWith(QStringLiteral("（0 字节）")));
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(LinuxFileTexts::approvalSizeText(huge).endsWith(QStringLiteral("（18446744073709551615 字节）")));
}

TEST(LinuxFileTexts, DigestBlockAlwaysReadsAsTwoLinesOriginalFirst)
{
    LinuxFileUploadPreview preview;
    preview.candidateDigest = QStringLiteral("bbbb");
    EXPECT_EQ(LinuxFileTexts::approvalDigestText(preview), QStringLiteral("原 SHA256：无\n候选 SHA256：bbbb"));
    // An original that exists is what switches the first line from "无" to a digest, so an empty
    // snapshot is put in place before its digest is set.
    preview.original = LinuxFileContentSnapshot{};
    preview.original->digest = QStringLiteral("aaaa");
    EXPECT_EQ(LinuxFileTexts::approvalDigestText(preview), QStringLiteral("原 SHA256：aaaa\n候选 SHA256：bbbb"));
    // Both labels follow the language, the first one included.
    setAppLanguage(QStringLiteral("en"));
    const QString english = LinuxFileTexts::approvalDigestText(preview);
    // The language is set back before any check runs, because it applies to the whole program and
    // the following expectations, here and in other tests, are in Chinese.
    setAppLanguage(QStringLiteral("zh-Hans"));
    EXPECT_EQ(english, QStringLiteral("Original SHA256: aaaa\nCandidate SHA256: bbbb"));
    // The preview has no difference text, so the fallback sentence is expected.
    EXPECT_EQ(LinuxFileTexts::approvalDifferenceText(preview), QStringLiteral("无法显示文本差异。"));
}

// The query is compared without regard to case but is not trimmed: "NGINX" matches while " nginx"
// does not. "1000:" matches because owner and group are searched as the joined text "1000:1000".
// The kind's name and the path are left out.
TEST(LinuxFileTexts, SearchLooksAtNameModeAndOwnerOnly)
{
    LinuxRemoteFile file = entry(QStringLiteral("nginx.conf"));
    file.permissions = 0100755;
    file.ownerID = 1000;
    file.groupID = 1000;
    file.size = 2048;
    const struct {
        const char* query;
        bool matches;
    } cases[] = {
        {"", true},       {"755", true},   {"1000:", true}, {"NGINX", true}, {" nginx", false},
        {"文件", false},  {"/srv", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LinuxFileTexts::matchesSearch(file, QString::fromUtf8(c.query)), c.matches) << c.query;
    // The size is visible in the table but is not searched.
    EXPECT_FALSE(LinuxFileTexts::matchesSearch(file, LinuxFileTexts::sizeText(file)));
    // Absent fields are searched as their "—".
    EXPECT_TRUE(LinuxFileTexts::matchesSearch(entry(QStringLiteral("x")), QStringLiteral("—")));
}

TEST(LinuxFilesPageRules, ContentShowsAnyListingAndOtherwiseTheConnectionsPlaceholder)
{
    using Status = LinuxFileConnectionStatus::Case;
    const struct {
        bool empty;
        Status status;
        LinuxFilesContent expected;
    } cases[] = {
        {true, Status::disconnected, LinuxFilesContent::disconnectedPlaceholder},
        {true, Status::connecting, LinuxFilesContent::connectingPlaceholder},
        {true, Status::failed, LinuxFilesContent::failedPlaceholder},
        {true, Status::connected, LinuxFilesContent::table},
        {false, Status::failed, LinuxFilesContent::table},
        {false, Status::connecting, LinuxFilesContent::table},
    };
    // The status matters just for an empty listing. With rows present, a failed or connecting
    // session keeps the table, so a dropped connection does not wipe what the user was looking at.
    for (const auto& c : cases)
        EXPECT_EQ(LinuxFilesPageRules::content(c.empty, c.status), c.expected) << int(c.status) << c.empty;
}

TEST(LinuxFilesPageRules, TableOverlayByPrecedence)
{
    // The first flag is set for an empty listing, and the last number counts the rows left to
    // show. The second flag gives the loading overlay over an empty listing. With entries listed
    // and no row left, the answer is noSearchResults even though that flag is set.
    EXPECT_EQ(LinuxFilesPageRules::overlay(true, true, 0), LinuxFilesTableOverlay::loading);
    EXPECT_EQ(LinuxFilesPageRules::overlay(true, false, 0), LinuxFilesTableOverlay::emptyFolder);
    EXPECT_EQ(LinuxFilesPageRules::overlay(false, true, 0), LinuxFilesTableOverlay::noSearchResults);
    EXPECT_EQ(LinuxFilesPageRules::overlay(false, false, 3), LinuxFilesTableOverlay::none);
}

TEST(LinuxFilesPageRules, ReceiptsPanelKeepsTheNewestThreeOldestFirst)
{
    // Receipts are appended oldest first. Of 0, 1, 2 and 3 the first is dropped and the rest keep
    // their order, so the newest stays last.
    QList<LinuxFileWriteReceipt> receipts;
    for (int i = 0; i < 4; ++i) {
        LinuxFileWriteReceipt receipt;
        receipt.targetPath = QString::number(i);
        receipts << receipt;
    }
    QStringList shown;
    for (const auto& receipt : LinuxFilesPageRules::shownReceipts(receipts))
        shown << receipt.targetPath;
    EXPECT_EQ(shown, (QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
    EXPECT_EQ(LinuxFileTexts::receiptBackupPrefix(LinuxFileWriteReceipt::State::unknown),
              QStringLiteral("备份位置（需核对）："));
    EXPECT_EQ(LinuxFileTexts::receiptBackupPrefix(LinuxFileWriteReceipt::State::saved), QStringLiteral("已保留备份："));
}

TEST(LinuxFilesPageRules, DeleteMessagesAndDownloadByKind)
{
    EXPECT_EQ(LinuxFilesPageRules::deleteMessage(LinuxRemoteFileKind::directory),
              QStringLiteral("只能删除空文件夹。此操作无法撤销。"));
    // A symbolic link and an unclassified entry are treated like a regular file, both for the
    // warning and for the download. Directories are the one kind set apart.
    for (auto kind : {LinuxRemoteFileKind::regular, LinuxRemoteFileKind::symbolicLink, LinuxRemoteFileKind::other}) {
        EXPECT_EQ(LinuxFilesPageRules::deleteMessage(kind), QStringLiteral("远程文件将被永久删除，此操作无法撤销。"));
        EXPECT_TRUE(LinuxFilesPageRules::canDownload(entry(QStringLiteral("a"), kind)));
    }
    EXPECT_FALSE(LinuxFilesPageRules::canDownload(entry(QStringLiteral("d"), LinuxRemoteFileKind::directory)));
    // No selection arrives as nullopt and must answer false.
    EXPECT_FALSE(LinuxFilesPageRules::canDownload(std::nullopt));
}

} // namespace
} // namespace tw
