#pragma once

// The texts and choices the file pages draw from: how an entry's kind, size,
// permissions, owner and times read, which entries a search keeps, what
// the content area of the files page shows, and how write receipts and the
// SFTP connection are labelled. Pure functions of their arguments, so the
// page, the inspector and the approval sheet agree and tests can read them.

#include "linux/LinuxFileReplacement.h"
#include "linux/LinuxRemoteFile.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace tw {

class DynamicColor;

struct LinuxFileTexts {
    LinuxFileTexts() = delete;

    // "文件夹", "文件", "符号链接", "其他".
    static QString kindTitle(LinuxRemoteFileKind kind);
    // "folder.fill", "doc", "link", "questionmark.square.dashed".
    static QString kindSymbol(LinuxRemoteFileKind kind);
    // "—" for a directory or an unknown size, else the byte count text (file
    // style, clamped to the largest signed 64-bit value).
    static QString sizeText(const LinuxRemoteFile& file);
    // The byte count text of any count, clamped like sizeText.
    static QString byteCountText(std::uint64_t bytes);
    // The low twelve mode bits as four octal digits ("—" when unknown).
    static QString permissionText(std::optional<std::uint32_t> permissions);
    // "—" without an owner, the owner alone without a group, else "uid:gid".
    static QString ownerText(const LinuxRemoteFile& file);
    // The table's time: year, short month, day, hour and minute in the
    // user's locale; "—" when unknown.
    static QString tableTimeText(std::optional<Date> date);
    // The inspector's time: abbreviated date and standard time.
    static QString inspectorTimeText(std::optional<Date> date);
    // The approval sheet's time: numeric date and short time; "未知".
    static QString approvalTimeText(std::optional<Date> date);
    // The time of the last listing: hour, minute and second.
    static QString listingTimeText(Date date);

    // Whether the entry's name, permission text or owner text holds the
    // query (case-insensitive); an empty query keeps everything.
    static bool matchesSearch(const LinuxRemoteFile& file, const QString& query);
    static QList<LinuxRemoteFile> visibleFiles(const QList<LinuxRemoteFile>& listing, const QString& query);

    // The approval sheet's size: the byte count text followed by the exact
    // count in brackets ("（1536 字节）").
    static QString approvalSizeText(std::uint64_t bytes);
    // The approval sheet's digest block (two lines).
    static QString approvalDigestText(const LinuxFileUploadPreview& preview);
    // The difference, or "无法显示文本差异。" when there is none.
    static QString approvalDifferenceText(const LinuxFileUploadPreview& preview);

    static QString receiptTitle(LinuxFileWriteReceipt::State state);
    static QString receiptSymbol(LinuxFileWriteReceipt::State state);
    // "已保留备份：", or "备份位置（需核对）：" for an unknown outcome.
    static QString receiptBackupPrefix(LinuxFileWriteReceipt::State state);

    static QString connectionText(LinuxFileConnectionStatus::Case status);
};

// What the content area of the files page shows.
enum class LinuxFilesContent {
    disconnectedPlaceholder, // "SFTP 尚未连接" with "连接"
    connectingPlaceholder,   // "正在建立 SFTP 连接"
    failedPlaceholder,       // "无法打开文件工作区" with "重新连接"
    table,
};

// The overlay over the table.
enum class LinuxFilesTableOverlay { none, loading, emptyFolder, noSearchResults };

struct LinuxFilesPageRules {
    LinuxFilesPageRules() = delete;

    // A listing (left from an earlier session too) always shows; otherwise
    // the placeholder of the connection's state, unless connected.
    static LinuxFilesContent content(bool listingEmpty, LinuxFileConnectionStatus::Case status);
    static LinuxFilesTableOverlay overlay(bool listingEmpty, bool loading, int visibleCount);
    // The delete confirmation's message for the entry's kind.
    static QString deleteMessage(LinuxRemoteFileKind kind);
    // The restore confirmation's message.
    static QString restoreMessage(const LinuxFileWriteReceipt& receipt);
    // The newest three receipts, oldest of them first.
    static QList<LinuxFileWriteReceipt> shownReceipts(const QList<LinuxFileWriteReceipt>& receipts);
    // Whether "下载" applies to the entry (anything but a directory).
    static bool canDownload(const std::optional<LinuxRemoteFile>& entry);
};

} // namespace tw
