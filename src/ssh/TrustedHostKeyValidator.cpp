#include "ssh/TrustedHostKeyValidator.h"

#include "ssh/SSHHostKey.h"
#include "terminal/base/TerminalTransport.h"

namespace tw {

TrustedHostKeyValidator::TrustedHostKeyValidator(const QString& expectedKeyText)
    : expected_(normalizedHostKey(expectedKeyText)), keyType_(expected_.section(QLatin1Char(' '), 0, 0))
{
}

bool TrustedHostKeyValidator::accepts(const QString& presentedKeyText) const
{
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
