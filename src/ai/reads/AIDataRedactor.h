#pragma once

// Takes secrets out of text before it leaves this computer for a model, is
// written into the assistant's records or is shown beside them: first the
// secret values its maker knows (longest first), then the program's one
// table of redaction rules (foundation/SecretRedaction.h: private-key
// blocks, bearer and Authorization values, cookies, URL user information,
// credential pairs in English and Chinese, clients' password arguments,
// cloud access key IDs, provider keys). Every hit becomes "[REDACTED]".

#include "foundation/AIJSONValue.h"
#include "foundation/SecretRedaction.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tw {

class AIDataRedactor {
public:
    using PatternRule = SecretRedactionRule;

    // The one shared table (secretRedactionRules()).
    static const QList<PatternRule>& patternRules() { return secretRedactionRules(); }
    static QString marker() { return redactionMarker(); }

    // Drops the empty texts and orders the rest by their number of
    // user-perceived characters, longest first, keeping the given order of
    // equal lengths; duplicates stay.
    static QStringList nonEmptySorted(const QStringList& texts);

    AIDataRedactor() = default;
    // The secrets pass through nonEmptySorted.
    explicit AIDataRedactor(const QStringList& secrets);
    const QStringList& secrets() const { return secrets_; }

    // A complete text: known secrets, then the pattern rules.
    QString redact(const QString& text) const;
    // A text that may end anywhere (a reply still arriving, output cut at a
    // byte count): also a known secret cut off at the end, and a private
    // key block (PEM or PuTTY) whose end has not arrived.
    QString redactPrivateKeys(const QString& text) const;

    // A JSON value: every string through redact(), member names kept,
    // numbers, booleans and null unchanged; and the value of a member whose
    // name says it holds a credential (isCredentialMemberName) becomes the
    // marker whatever it is, so a structured {"password": "x"} does not pass
    // because the text rules only see the string "x".
    AIJSONValue redactJSON(const AIJSONValue& value) const;

    // The pattern rules alone, in table order (a rule the engine refuses is
    // skipped): redactSecretValues().
    static QString applyPatternRules(const QString& text) { return redactSecretValues(text); }

    // The characters outside ASCII that a caseless pattern matches in place
    // of an ASCII letter; a text holding one runs every caseless rule.
    static bool foldsOntoASCII(char16_t c) { return redactionFoldsOntoASCII(c); }

    friend bool operator==(const AIDataRedactor&, const AIDataRedactor&) = default;

private:
    QString replaceKnownSecrets(const QString& text) const;
    QStringList secrets_;
};

// True for a JSON member name that says it holds a credential: the one
// rule of the redaction table (isCredentialName), so "api_key", "private-key"
// and "PVEAuthTicket" are, "keyCount" and "token_type" are not.
bool isCredentialMemberName(const QString& name);

} // namespace tw
