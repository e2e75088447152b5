#pragma once

// The one table of redaction rules of the program. Every text that leaves
// this computer for a model, is written into the assistant's records, a
// receipt or a saved conversation, or is shown as a status passes through
// it (the assistant's redactor, the one-shot SSH output path, the Docker
// sample, runtime issues, Proxmox errors). Every hit becomes "[REDACTED]";
// names, schemes and quotes around a value stay.
//
// Secrets are caught by kind, not by a list of forms:
//   - a credential's name (isCredentialName: one of its parts is a
//     credential word in one of the program's languages) before a value in
//     every syntax of configurations, logs and command lines: k=v, k: v,
//     "k": v, JSON members written with \u escapes, YAML, INI, TOML, XML
//     elements and attributes, PHP's define(), --opt v, --opt=v, -storepass v,
//     environment assignments, Dockerfile ENV lines, URL queries; a value in
//     quotes goes whole and its quotes stay, a bare value is one shell word;
//   - a value of a random token's shape (length, mix of characters,
//     entropy) after "=", ":", an option, in quotes or in an XML element,
//     whatever its name, but for digests of 32, 40, 64 and 128 hexadecimal
//     digits, UUIDs, public keys, numbers, paths and names whose parts say
//     they are public (a public key, a certificate, a fingerprint);
//   - tokens of the families their issuers give prefixes to, JSON Web
//     Tokens, cloud access key IDs, webhook URLs and bot tokens in URLs, the
//     signatures, keys and codes of a URL's query, URL user information,
//     Bearer, Authorization (a known scheme stays) and cookie headers;
//   - passwords given on standard input (echo … | sudo -S, chpasswd, passwd
//     --stdin, --password-stdin, here-strings) and to clients as options
//     (mysql -p, sshpass -p, ssh-keygen -N, openssl -k and pass:, zip -P,
//     .netrc and .pgpass lines, password hashes after a user's name);
//   - across lines: private-key blocks of every armour (PEM with OpenSSH and
//     PGP, SSH2, PuTTY, OpenVPN static keys), several in one text, cut at
//     either end; YAML block scalars of a credential and vault-encrypted
//     values; Kubernetes Secrets' data and stringData under any name; vault
//     bodies after "$ANSIBLE_VAULT;"; a quoted value, a line continued with
//     "\" and a YAML value going on below its line.
// What stands for no secret stays: masks ("********", "(none)", the marker
// itself) and sizes ("16 bytes"); words that only hold a credential word
// (bypass, keyboard) and names about a credential (password_file,
// token_type, max_tokens).
//
// Matching is linear in the length of the text whatever the text: the
// expressions are RE2's (no backtracking), each line is looked at once for
// the literals of the rules, and only the rules whose literal a line holds
// run on it. The rules whose matches hostile output packs densest (the
// credential pairs, URL user information, a query's credentials, options,
// password hashes, values piped into commands that read a password on
// standard input, XML elements) are found by readers by hand that find
// what their expressions find, one look at each byte, without RE2's cost
// for each match. A long text (several MB of command output) is worked
// in pieces of whole lines on a few threads of the caller's own, with the
// same result. NUL (the separator of /proc/*/cmdline) is a blank.

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace tw {

struct SecretRedactionRule {
    // An expression in RE2's syntax (no look-around, no back-references),
    // matched on the UTF-8 of one line without its line feed; flags are
    // inline.
    QString pattern;
    // "$1" to "$9" stand for capture groups; a group that took no part in
    // the match stands for nothing.
    QString replacement;
    // Every match of the pattern contains one of these texts: a line
    // without any of them is not run through the expression. Compared
    // without ASCII letter case when `caseless` (the pattern is (?i)); a
    // line holding a non-ASCII letter the engine folds onto an ASCII one
    // (U+212A KELVIN SIGN, U+017F LONG S) always runs a caseless pattern.
    QStringList literals;
    bool caseless = false;
    // A match this expression matches whole is no secret and stays.
    QString unless;
    // Where a literal must stand for the rule to run on the line.
    enum class Place {
        anywhere,
        // Inside a word (letters of any script, digits, "_", "-", ".")
        // that a quote, blanks and then a separator follow: = : ： ＝ 为 是
        // 為.
        beforeSeparator,
        // At the start of the line, after blanks.
        lineStart,
        // The same, with a blank right after it.
        lineStartBeforeBlank,
        // "://" with an "@" before the next "/", "?", "#", white space,
        // quote, "<", ">" or "`".
        beforeUserInfo,
    };
    Place literalPlace = Place::anywhere;
    // In place of literals: the rule runs on the lines with a word (between
    // white space) of this many ':'-separated fields ("\:" does not
    // separate).
    int colonFields = 0;
};

// Whether a name (of a member, a key, an option, an environment variable)
// says it holds a credential: one of its parts (split at "_", "-", ".",
// blanks, digits and changes of letter case) is a credential word in one of
// the languages the program knows (password, secret, token, an API or
// private key, credentials, Passwort, contraseña, senha, пароль, 密码,
// パスワード, 비밀번호 …), and its last part does not say it holds something
// about one (a file, a length, a type, a policy). "password_file",
// "token_type", "keyCount" and "public_key" are no credential's names.
bool isCredentialName(QStringView name);

// The marker every secret becomes.
inline QString redactionMarker() { return QStringLiteral("[REDACTED]"); }

// Every occurrence of each text of `secrets`, in their order, becomes the
// marker, each text looked for in what the ones before it left
// (case-sensitive, left to right, no two occurrences overlapping; an
// empty text is skipped).
QString withSecretsMasked(const QString& text, const QStringList& secrets);

// The line rules, in the order they run.
const QList<SecretRedactionRule>& secretRedactionRules();

// The characters a caseless rule matches in place of a letter of its
// literals that they are not (U+212A KELVIN SIGN and U+017F LONG S for k
// and s, the Cyrillic letters of old forms U+1C80 to U+1C88 for the
// Russian words); a text holding one runs every caseless rule.
inline bool redactionFoldsOntoASCII(char16_t c) { return c == 0x212A || c == 0x017F || (c >= 0x1C80 && c <= 0x1C88); }

// The blocks across lines, then every rule of the table on the text, in
// table order (a rule the engine refuses is skipped); each works on what
// the rules before it left.
QString redactSecretValues(const QString& text);

// What redactSecretValues does with a long text, for any text: the text
// worked in pieces of whole lines of about `pieceUnits` UTF-16 units each,
// on up to `threads` threads. The result is redactSecretValues' own.
QString redactSecretValuesInPieces(const QString& text, qsizetype pieceUnits, int threads);

// The same with every rule run on every line, whatever literals it holds:
// what redactSecretValues must give for every text.
QString redactSecretValuesOnEveryLine(const QString& text);

// For a text that may end anywhere (a reply still arriving, output cut at
// a byte count): a private-key block whose end has not arrived, from its
// BEGIN line or "PuTTY-User-Key-File-" line with no END or MAC line after
// it, to the end of the text, becomes the marker.
QString withoutUnterminatedPrivateKey(const QString& text);

// Compiles the rules' expressions and the literal prefilter, which the
// first text redacted would otherwise wait for (some milliseconds): for a
// worker at start-up. Any thread; the rules are built once.
void loadRedactionRules();

} // namespace tw
