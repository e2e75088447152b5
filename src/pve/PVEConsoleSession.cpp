/*
 * Supplies the localized texts for direct console errors and the check that keeps a node name to
 * plain address characters.
 */
#include "pve/PVEConsoleSession.h"

#include "foundation/AppLanguage.h"

namespace tw {

QString PVEDirectConsoleSessionError::userMessage() const
{
    switch (case_) {
    case Case::requiresPasswordAuthentication:
        return localized("PVE 直连控制台需要账号密码会话；API Token 无法交给内嵌网页的 WebSocket。");
    case Case::invalidBaseURL:
        return localized("PVE 控制台地址无效。");
    case Case::invalidNode:
        return localized("PVE 节点名称无效。");
    case Case::invalidProxy:
        return localized("PVE 返回的一次性控制台代理无效或已过期。");
    }
    return {};
}

bool isValidConsoleNodeName(const QString& node)
{
    if (node.isEmpty())
        return false;
    for (const QChar c : node) {
        const char16_t u = c.unicode();
        // ASCII only, because QChar::isLetter would also admit accented letters. "pve-1" passes;
        // "a/b" fails, as a slash would start another path segment.
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                             u == '_' || u == '-';
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace tw
