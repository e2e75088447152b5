#pragma once

// The identity of one account vault: the account (issuer, subject, account
// ID) and the vault's own identifier. Two scopes are the same vault when
// the issuers are equal as URLs and the three texts are equal.

#include <QString>
#include <QUrl>

namespace tw {

struct VaultScope {
    QUrl issuer;
    QString subject;
    QString accountID;
    QString vaultID;

    friend bool operator==(const VaultScope& a, const VaultScope& b)
    {
        return a.issuer == b.issuer && a.subject == b.subject && a.accountID == b.accountID && a.vaultID == b.vaultID;
    }
};

} // namespace tw
