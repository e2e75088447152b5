#include "linux/views/LinuxFileTexts.h"

#include "design/TW.h"
#include "foundation/AppLanguage.h"

#include <QLocale>

#include <algorithm>
#include <limits>

namespace tw {

namespace {

const QString dash = QStringLiteral("—");

QLocale displayLocale()
{
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    return locale;
}

} // namespace

QString LinuxFileTexts::kindTitle(LinuxRemoteFileKind kind)
{
    switch (kind) {
    case LinuxRemoteFileKind::directory:
        return localized("文件夹");
    case LinuxRemoteFileKind::regular:
        return localized("文件");
    case LinuxRemoteFileKind::symbolicLink:
        return localized("符号链接");
    case LinuxRemoteFileKind::other:
        break;
    }
    return localized("其他");
}

QString LinuxFileTexts::kindSymbol(LinuxRemoteFileKind kind)
{
    switch (kind) {
    case LinuxRemoteFileKind::directory:
        return QStringLiteral("folder.fill");
    case LinuxRemoteFileKind::regular:
        return QStringLiteral("doc");
    case LinuxRemoteFileKind::symbolicLink:
        return QStringLiteral("link");
    case LinuxRemoteFileKind::other:
        break;
    }
    return QStringLiteral("questionmark.square.dashed");
}

QString LinuxFileTexts::byteCountText(std::uint64_t bytes)
{
    const auto limit = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return TW::formatBytes(std::int64_t(std::min(bytes, limit)), TW::ByteCountStyle::file);
}

QString LinuxFileTexts::sizeText(const LinuxRemoteFile& file)
{
    if (file.kind == LinuxRemoteFileKind::directory || !file.size)
        return dash;
    return byteCountText(*file.size);
}

QString LinuxFileTexts::permissionText(std::optional<std::uint32_t> permissions)
{
    if (!permissions)
        return dash;
    return QStringLiteral("%1").arg(*permissions & 07777u, 4, 8, QLatin1Char('0'));
}

QString LinuxFileTexts::ownerText(const LinuxRemoteFile& file)
{
    if (!file.ownerID)
        return dash;
    if (!file.groupID)
        return QString::number(*file.ownerID);
    return QStringLiteral("%1:%2").arg(*file.ownerID).arg(*file.groupID);
}

QString LinuxFileTexts::tableTimeText(std::optional<Date> date)
{
    if (!date)
        return dash;
    const QLocale locale = displayLocale();
    // Year, abbreviated month, day, then the locale's short time (with its
    // day-period marker where it uses one).
    const QDateTime time = date->toDateTime().toLocalTime();
    const QString day = locale.toString(time.date(), QStringLiteral("yyyy MMM d"));
    return day + QLatin1Char(' ') + locale.toString(time.time(), QLocale::ShortFormat);
}

QString LinuxFileTexts::inspectorTimeText(std::optional<Date> date)
{
    if (!date)
        return dash;
    const QLocale locale = displayLocale();
    const QDateTime time = date->toDateTime().toLocalTime();
    return locale.toString(time.date(), QStringLiteral("yyyy MMM d")) + QLatin1Char(' ')
        + locale.toString(time.time(), QLocale::LongFormat).section(QLatin1Char(' '), 0, 0);
}

QString LinuxFileTexts::approvalTimeText(std::optional<Date> date)
{
    if (!date)
        return localized("未知");
    return displayLocale().toString(date->toDateTime().toLocalTime(), QLocale::ShortFormat);
}

QString LinuxFileTexts::listingTimeText(Date date)
{
    return displayLocale().toString(date.toDateTime().toLocalTime().time(), QStringLiteral("HH:mm:ss"));
}

bool LinuxFileTexts::matchesSearch(const LinuxRemoteFile& file, const QString& query)
{
    if (query.isEmpty())
        return true;
    return file.name.contains(query, Qt::CaseInsensitive)
        || permissionText(file.permissions).contains(query, Qt::CaseInsensitive)
        || ownerText(file).contains(query, Qt::CaseInsensitive);
}

QList<LinuxRemoteFile> LinuxFileTexts::visibleFiles(const QList<LinuxRemoteFile>& listing, const QString& query)
{
    if (query.isEmpty())
        return listing;
    QList<LinuxRemoteFile> visible;
    for (const LinuxRemoteFile& file : listing) {
        if (matchesSearch(file, query))
            visible << file;
    }
    return visible;
}

QString LinuxFileTexts::approvalSizeText(std::uint64_t bytes)
{
    return byteCountText(bytes) + localized("（%llu 字节）").replace(QStringLiteral("%llu"), QString::number(bytes));
}

QString LinuxFileTexts::approvalDigestText(const LinuxFileUploadPreview& preview)
{
    const QString original = preview.original ? preview.original->digest : localized("无");
    return localized("原 SHA256：") + original + localized("\n候选 SHA256：") + preview.candidateDigest;
}

QString LinuxFileTexts::approvalDifferenceText(const LinuxFileUploadPreview& preview)
{
    return preview.difference.isEmpty() ? localized("无法显示文本差异。") : preview.difference;
}

QString LinuxFileTexts::receiptTitle(LinuxFileWriteReceipt::State state)
{
    switch (state) {
    case LinuxFileWriteReceipt::State::saved:
        return localized("文件已保存");
    case LinuxFileWriteReceipt::State::restored:
        return localized("备份已恢复");
    case LinuxFileWriteReceipt::State::notApplied:
        return localized("未替换目标");
    case LinuxFileWriteReceipt::State::unknown:
        break;
    }
    return localized("文件操作结果未知");
}

QString LinuxFileTexts::receiptSymbol(LinuxFileWriteReceipt::State state)
{
    switch (state) {
    case LinuxFileWriteReceipt::State::saved:
    case LinuxFileWriteReceipt::State::restored:
        return QStringLiteral("checkmark.circle");
    case LinuxFileWriteReceipt::State::notApplied:
    case LinuxFileWriteReceipt::State::unknown:
        break;
    }
    return QStringLiteral("exclamationmark.triangle");
}

QString LinuxFileTexts::receiptBackupPrefix(LinuxFileWriteReceipt::State state)
{
    return state == LinuxFileWriteReceipt::State::unknown ? localized("备份位置（需核对）：") : localized("已保留备份：");
}

QString LinuxFileTexts::connectionText(LinuxFileConnectionStatus::Case status)
{
    switch (status) {
    case LinuxFileConnectionStatus::Case::disconnected:
        return localized("未连接");
    case LinuxFileConnectionStatus::Case::connecting:
        return localized("连接中");
    case LinuxFileConnectionStatus::Case::connected:
        return localized("SFTP 已连接");
    case LinuxFileConnectionStatus::Case::failed:
        break;
    }
    return localized("连接失败");
}

LinuxFilesContent LinuxFilesPageRules::content(bool listingEmpty, LinuxFileConnectionStatus::Case status)
{
    if (!listingEmpty)
        return LinuxFilesContent::table;
    switch (status) {
    case LinuxFileConnectionStatus::Case::connected:
        return LinuxFilesContent::table;
    case LinuxFileConnectionStatus::Case::connecting:
        return LinuxFilesContent::connectingPlaceholder;
    case LinuxFileConnectionStatus::Case::failed:
        return LinuxFilesContent::failedPlaceholder;
    case LinuxFileConnectionStatus::Case::disconnected:
        break;
    }
    return LinuxFilesContent::disconnectedPlaceholder;
}

LinuxFilesTableOverlay LinuxFilesPageRules::overlay(bool listingEmpty, bool loading, int visibleCount)
{
    if (listingEmpty)
        return loading ? LinuxFilesTableOverlay::loading : LinuxFilesTableOverlay::emptyFolder;
    return visibleCount == 0 ? LinuxFilesTableOverlay::noSearchResults : LinuxFilesTableOverlay::none;
}

QString LinuxFilesPageRules::deleteMessage(LinuxRemoteFileKind kind)
{
    return kind == LinuxRemoteFileKind::directory ? localized("只能删除空文件夹。此操作无法撤销。")
                                                  : localized("远程文件将被永久删除，此操作无法撤销。");
}

QString LinuxFilesPageRules::restoreMessage(const LinuxFileWriteReceipt& receipt)
{
    return localized("备份：%@\n目标：%@\n将重新核对目标和备份的完整内容。目标已变化时会拒绝；恢复前的当前文件会另存为备份。",
                     {receipt.backupPath.value_or(localized("无")), receipt.targetPath});
}

QList<LinuxFileWriteReceipt> LinuxFilesPageRules::shownReceipts(const QList<LinuxFileWriteReceipt>& receipts)
{
    return receipts.mid(std::max<qsizetype>(0, receipts.size() - 3));
}

bool LinuxFilesPageRules::canDownload(const std::optional<LinuxRemoteFile>& entry)
{
    return entry && entry->kind != LinuxRemoteFileKind::directory;
}

} // namespace tw
