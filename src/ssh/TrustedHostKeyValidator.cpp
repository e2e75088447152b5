/*
 * Turns both the pinned key and the presented key into the same normalised text and compares the
 * two strings, so only an exact match passes.
 */
#include "ssh/TrustedHostKeyValidator.h"

#include "foundation/AppLanguage.h"
#include "ssh/SSHHostKey.h"

namespace tw {

QString TerminalHostKeyError::userMessage() const
{
    switch (kind_) {
    case Kind::missingKnownHost:
        return localized("尚未保存此服务器的已核验主机公钥。");
    case Kind::invalidKnownHost:
        return localized("保存的主机公钥格式无效。");
    case Kind::mismatch:
        return localized("服务器主机密钥与已保存的公钥不匹配，已拒绝连接。");
    }
    return {};
}

// expected_ must be initialised first, because keyType_ is cut from it: everything before the
// first space.
TrustedHostKeyValidator::TrustedHostKeyValidator(const QString& expectedKeyText)
    : expected_(normalizedHostKey(expectedKeyText)), keyType_(expected_.section(QLatin1Char(' '), 0, 0))
{
}

bool TrustedHostKeyValidator::accepts(const QString& presentedKeyText) const
{
    // A presented key that does not parse counts as a refusal, so validate() reports it as a
    // mismatch too.
    try {
        return normalizedHostKey(presentedKeyText) == expected_;
    } catch (const DesktopSSHHostTrustError&) {
        return false;
    }
}

void TrustedHostKeyValidator::validate(const QString& presentedKeyText) const
{
    if (!accepts(presentedKeyText))
        throw TerminalHostKeyError(TerminalHostKeyError::Kind::mismatch);
}

} // namespace tw
