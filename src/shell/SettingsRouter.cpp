/*
 * Looks up the texts of the settings pages in one fixed table, filters the pages by a search query
 * and holds the chosen page. Searching builds on the lookups: search() asks matches() about each
 * page, which compares the folded query with the folded title and keywords. visibleSelection()
 * only computes a page from its arguments, so the router's selection changes in setSelection()
 * alone, called directly or through select().
 */
#include "shell/SettingsRouter.h"

#include "foundation/AppLanguage.h"

namespace tw {

namespace {

using D = DesktopSettingsDestination;

// One page's row. The title, group, subtitle and keywords pass through localized() at each call,
// while raw and symbol are returned untranslated and read as Latin-1, so they must stay within
// that range.
struct DestinationTexts {
    const char* raw;
    const char* title;
    const char* group;
    const char* subtitle;
    const char* keywords;
    const char* symbol;
    bool requiresWorkspace;
};

const DestinationTexts& texts(D destination)
{
    // Rows must stand in the order of the enumerators, because the enum's value is the index:
    // models is 3 and takes the fourth row. A new page needs a row here and an entry in
    // allSettingsDestinations(), with both array sizes raised.
    static const std::array<DestinationTexts, 7> table{{
        {"account", TW_TEXT("账号"), TW_TEXT("账户"), TW_TEXT("登录状态与已登录设备。"),
         TW_TEXT("登录 注册 账号 设备 同步"), "person.crop.circle", false},
        {"general", TW_TEXT("通用"), TW_TEXT("应用"), TW_TEXT("界面外观。"), TW_TEXT("外观 主题 浅色 深色 系统"),
         "slider.horizontal.3", false},
        {"notifications", TW_TEXT("通知"), TW_TEXT("应用"), TW_TEXT("服务器资源超过阈值时提醒你。"),
         TW_TEXT("CPU 内存 告警 阈值"), "bell", true},
        {"models", TW_TEXT("AI 模型"), TW_TEXT("工作区"), TW_TEXT("官方 AI 与自带 API Key 的模型。"),
         TW_TEXT("API Key 提供方 模型 连接 AI 运维"), "sparkles", true},
        {"terminal", TW_TEXT("终端"), TW_TEXT("工作区"), TW_TEXT("终端配色、字号与远程内容交互。"),
         TW_TEXT("SSH 配色 字号 字体 剪贴板 链接 OSC"), "terminal", true},
        {"security", TW_TEXT("数据与安全"), TW_TEXT("其他"), TW_TEXT("连接资料与凭据保存在哪里。"),
         TW_TEXT("资料 密码 凭据 钥匙串 存储 隐私 AI 发送"), "lock.shield", false},
        {"about", TW_TEXT("关于 Tarnwick"), TW_TEXT("其他"), TW_TEXT("版本、协议与支持。"),
         TW_TEXT("版本 官网 隐私 协议 条款 开源 许可"), "info.circle", false},
    }};
    return table[static_cast<std::size_t>(destination)];
}

// Canonical decomposition without the combining marks, then case folding:
// "É" and "e" fold alike, as do "ß" and "ss".
QString folded(const QString& text)
{
    // Decomposing first splits "É" into "E" and a separate accent, which the loop can then drop.
    // Form KD also replaces compatibility characters, so a full-width "Ａ" ends up as "a".
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const auto category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing)
            continue;
        out.append(c);
    }
    return out.toCaseFolded();
}

} // namespace

const std::array<DesktopSettingsDestination, 7>& allSettingsDestinations()
{
    static const std::array<D, 7> all{D::account, D::general, D::notifications, D::models,
                                      D::terminal, D::security, D::about};
    return all;
}

QString rawValue(DesktopSettingsDestination destination)
{
    return QString::fromLatin1(texts(destination).raw);
}

std::optional<DesktopSettingsDestination> settingsDestination(QStringView raw)
{
    for (const D destination : allSettingsDestinations()) {
        if (raw == QLatin1String(texts(destination).raw))
            return destination;
    }
    return std::nullopt;
}

QString title(DesktopSettingsDestination destination)
{
    return localized(texts(destination).title);
}

QString groupTitle(DesktopSettingsDestination destination)
{
    return localized(texts(destination).group);
}

QString subtitle(DesktopSettingsDestination destination)
{
    return localized(texts(destination).subtitle);
}

QString searchKeywords(DesktopSettingsDestination destination)
{
    return localized(texts(destination).keywords);
}

QString symbolName(DesktopSettingsDestination destination)
{
    return QString::fromLatin1(texts(destination).symbol);
}

bool requiresLocalWorkspace(DesktopSettingsDestination destination)
{
    return texts(destination).requiresWorkspace;
}

bool containsIgnoringCaseAndDiacritics(const QString& haystack, const QString& needle)
{
    return folded(haystack).contains(folded(needle));
}

bool matches(DesktopSettingsDestination destination, const QString& trimmedQuery)
{
    if (trimmedQuery.isEmpty())
        return true;
    // The query is sought as one piece, not word by word: with the table's own texts "外观 主题" finds
    // the general page and "主题 外观" does not. The joining space lets "通用 外观" match across the end
    // of the title.
    const QString searched = title(destination) + QLatin1Char(' ') + searchKeywords(destination);
    return containsIgnoringCaseAndDiacritics(searched, trimmedQuery);
}

QList<DesktopSettingsDestination> search(const QString& query)
{
    // QString::trimmed removes white space and line breaks at both ends.
    const QString trimmed = query.trimmed();
    QList<D> result;
    for (const D destination : allSettingsDestinations()) {
        if (matches(destination, trimmed))
            result.append(destination);
    }
    return result;
}

std::optional<DesktopSettingsDestination> visibleSelection(std::optional<DesktopSettingsDestination> selection,
                                                           const QString& query)
{
    const QList<D> results = search(query);
    if (results.isEmpty())
        return std::nullopt;
    // With the table's own texts, "AI" finds models and security: a selection of security stays,
    // while account gives way to models, the first match.
    if (selection && results.contains(*selection))
        return selection;
    return results.first();
}

DesktopSettingsRouter::DesktopSettingsRouter(QObject* parent) : QObject(parent) {}

void DesktopSettingsRouter::setSelection(DesktopSettingsDestination destination)
{
    // The early return ends the cycle when a slot of selectionChanged hands the same page back.
    if (selection_ == destination)
        return;
    selection_ = destination;
    Q_EMIT selectionChanged(destination);
}

void DesktopSettingsRouter::select(DesktopSettingsDestination destination)
{
    // The selection is stored before the request goes out, so a directly connected slot already
    // reads the new page from selection().
    setSelection(destination);
    postShowSettingsPage(QVariant(rawValue(destination)));
}

void DesktopSettingsRouter::postShowSettingsPage(const QVariant& object)
{
    Q_EMIT showSettingsPageRequested(object);
}

} // namespace tw
