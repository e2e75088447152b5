#pragma once

// The one table of redaction rules of the program. Every text that leaves
// this computer for a model, is written into the assistant's records, a
// receipt or a saved conversation, or is shown as a status passes through
// it (the assistant's redactor, the one-shot SSH output path, the Docker
// sample, runtime issues, Proxmox errors). Every hit becomes "[REDACTED]";
// names, schemes and quotes around a value stay.
//
// The rules, in the order they run:
//   - private-key blocks: PEM (any key type, OpenSSH and PGP among them, in
//     any letter case), from the BEGIN line to the nearest END line, and
//     PuTTY key files, from
//     their "PuTTY-User-Key-File-" line to the MAC line;
//   - bearer tokens ("Bearer " stays);
//   - Authorization header values, "Authorization: <scheme> <credentials>"
//     (the scheme word stays) or one value without a scheme;
//   - Cookie and Set-Cookie header values, the whole value;
//   - the user information of URLs ("postgres://[REDACTED]@db/app");
//   - name=value and name: value pairs of credential names (password,
//     passwd, passphrase, pwd, secret, token, ticket, cookie, API, access,
//     secret and private keys, access key IDs; a name may end in one, as
//     DB_PASSWORD or client_secret), in Chinese too (密码, 口令, 密钥, 令牌,
//     ...), with ASCII or full-width separators; a value in double, single,
//     escaped double or Chinese quotes goes whole, escaped quotes included,
//     its quotes stay; a bare value ends at white space, a comma, a
//     semicolon or a quote;
//   - the passwords of common clients' command lines: mysql and mariadb
//     "-p<password>", "sshpass -p", "redis-cli -a", "curl -u", each the
//     whole shell word (quoted parts and what is glued to them);
//   - cloud access key IDs (AKIA…, ASIA…, LTAI…, AKID…);
//   - model-provider keys ("sk-…").
//
// Except for the private-key blocks, no rule matches across a line break,
// so the rules run line by line on the lines that hold one of their
// literals.

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace tw {

struct SecretRedactionRule {
    // An expression in the PCRE syntax of QRegularExpression, compiled with
    // Unicode properties and no other option (flags are inline).
    QString pattern;
    // "$1" and "$2" stand for the first and second capture groups.
    QString replacement;
    // Every match of the pattern contains one of these texts: a text
    // without any of them is not run through the expression. Compared
    // without ASCII letter case when `caseless` (the pattern is (?i)); a
    // text holding a non-ASCII letter the engine folds onto an ASCII one
    // (U+212A KELVIN SIGN, U+017F LONG S) always runs a caseless pattern.
    QStringList literals;
    bool caseless = false;
    // May match across line breaks; such rules come first in the table and
    // run on the whole text.
    bool spansLines = false;
};

// The marker every secret becomes.
inline QString redactionMarker() { return QStringLiteral("[REDACTED]"); }

// The table, in the order the rules run.
const QList<SecretRedactionRule>& secretRedactionRules();

// The characters outside ASCII that a caseless rule matches in place of an
// ASCII letter; a text holding one runs every caseless rule.
inline bool redactionFoldsOntoASCII(char16_t c) { return c == 0x212A || c == 0x017F; }

// Every rule of the table on the text, in table order (a rule the engine
// refuses is skipped); each works on what the rules before it left.
QString redactSecretValues(const QString& text);

// For a text that may end anywhere (a reply still arriving, output cut at
// a byte count): a private-key block whose end has not arrived, from its
// last "-----BEGIN" holding "PRIVATE" and no "-----END", or its last
// "PuTTY-User-Key-File-" with no MAC line after it, to the end of the
// text, becomes the marker.
QString withoutUnterminatedPrivateKey(const QString& text);

} // namespace tw
