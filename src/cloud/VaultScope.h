#pragma once

// The identity of one account vault: the account (issuer, subject, account
// ID) and the vault's own identifier. Two scopes are the same vault when
// the issuers' absolute texts are equal and the three texts are equal.
//
// A scope that crosses the vault boundary is made by validated(), which
// checks the issuer (https, a host, no user, password, query or fragment,
// at most 512 bytes), the subject (1 to 128 UTF-8 bytes, no NUL or line
// break) and the two UUIDs (stored lower-case), and throws
// VaultError::invalidScope otherwise. Its JSON form and canonical parts are
// what every labelled digest, key and signature over a scope binds.
//
// The issuer's absolute text is the text as written, kept beside the URL:
// QUrl prints a URL its own way (scheme and host folded to lower case,
// percent-escapes of unreserved characters decoded, an international host
// in its ASCII form), and a digest over that printing would differ from one
// over the text the account was signed in with.

#include "foundation/StrictJson.h"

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
    // The issuer's absolute text as written; validated() sets it. A scope
    // put together field by field without it stands for the URL's printing.
    QString issuerText;

    // The checked scope; VaultError::invalidScope on a broken rule. The
    // text form checks the scheme as written and keeps the text unchanged;
    // the URL form takes the URL's fully encoded printing as its text.
    static VaultScope validated(const QString& issuerText, const QString& subject, const QString& accountID,
                                const QString& vaultID);
    static VaultScope validated(const QUrl& issuer, const QString& subject, const QString& accountID,
                                const QString& vaultID);

    // The issuer's absolute text: `issuerText`, or the URL's printing when
    // the scope was put together without one.
    QString absoluteIssuerText() const
    {
        return issuerText.isEmpty() ? issuer.toString(QUrl::FullyEncoded) : issuerText;
    }

    // The issuer's absolute text, the subject, the account ID and the vault
    // ID, as UTF-8 bytes exactly as held.
    QList<QByteArray> canonicalParts() const
    {
        return {absoluteIssuerText().toUtf8(), subject.toUtf8(), accountID.toUtf8(), vaultID.toUtf8()};
    }

    // The JSON form: exactly "issuer" (the absolute text), "subject",
    // "accountID" and "vaultID". Decoding refuses any other member
    // (VaultError::invalidEnvelope), a missing member, a member of another
    // type or an issuer that is no URL text (DecodingError), then applies
    // validated() to the texts.
    sjson::Value jsonValue() const;
    static VaultScope decodeJSON(const sjson::Value& value);

    friend bool operator==(const VaultScope& a, const VaultScope& b)
    {
        return a.absoluteIssuerText() == b.absoluteIssuerText() && a.subject == b.subject
            && a.accountID == b.accountID && a.vaultID == b.vaultID;
    }
};

} // namespace tw
