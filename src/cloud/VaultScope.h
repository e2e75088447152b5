#pragma once

// The identity of one account vault: the account (issuer, subject, account
// ID) and the vault's own identifier. Two scopes are the same vault when
// the issuers are equal as URLs and the three texts are equal.
//
// A scope that crosses the vault boundary is made by validated(), which
// checks the issuer (https, a host, no user, password, query or fragment,
// at most 512 bytes), the subject (1 to 128 UTF-8 bytes, no NUL or line
// break) and the two UUIDs (stored lower-case), and throws
// VaultError::invalidScope otherwise. Its JSON form and canonical parts are
// what every labelled digest, key and signature over a scope binds.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

namespace tw {

struct VaultScope {
    QUrl issuer;
    QString subject;
    QString accountID;
    QString vaultID;

    // The checked scope; VaultError::invalidScope on a broken rule.
    static VaultScope validated(const QUrl& issuer, const QString& subject, const QString& accountID,
                                const QString& vaultID);

    // The issuer's absolute text, the subject, the account ID and the vault
    // ID, as UTF-8 bytes exactly as held.
    QList<QByteArray> canonicalParts() const
    {
        return {issuer.toString(QUrl::FullyEncoded).toUtf8(), subject.toUtf8(), accountID.toUtf8(),
                vaultID.toUtf8()};
    }

    friend bool operator==(const VaultScope& a, const VaultScope& b)
    {
        return a.issuer == b.issuer && a.subject == b.subject && a.accountID == b.accountID && a.vaultID == b.vaultID;
    }
};

} // namespace tw
