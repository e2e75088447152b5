#pragma once

// The one table of redaction rules of the program. Every text that leaves
// this computer for a model, is written into the assistant's records, a
// receipt or a saved conversation, or is shown as a status passes through
// it (the assistant's redactor, the one-shot SSH output path, the Docker
// sample, runtime issues, Proxmox errors). Every hit becomes "[REDACTED]";
// names, schemes and quotes around a value stay.
//
// Matching is linear in the length of the text whatever the text: the
// expressions are RE2's (no backtracking), each line is looked at once for
// the literals of the rules, and only the rules whose literal a line holds
// run on it. A long text (several MB of command output) is worked in pieces
// of whole lines on a few threads of the caller's own, with the same
// result.
//
// Across lines, first:
//   - private-key blocks: PEM (any key type, OpenSSH and PGP among them, in
//     any letter case) and SSH2 blocks, from the BEGIN line to the nearest
//     END line, and PuTTY key files, from their "PuTTY-User-Key-File-" line
//     to the MAC line. A block whose end is missing (output cut at a byte
//     count) runs to the end of the text; an END line with no BEGIN before
//     it (a log tail that starts inside a key) takes the key-body lines
//     before it up to the start of the text; and a text that starts with
//     key-body lines (base64 lines of key length) loses them.
//   - YAML block scalars of a credential name ("password: |" or ">"): the
//     indented lines after the name.
// Then line by line, in table order (secretRedactionRules()):
//   - bearer tokens ("Bearer " stays);
//   - Authorization header values: a known scheme stays and its
//     credentials go; without one, a single word goes (so prose such as
//     "authorization: required for this endpoint" stays);
//   - Cookie and Set-Cookie header values, the rest of the line;
//   - the user information of URLs ("postgres://[REDACTED]@db/app");
//   - name=value and name: value pairs of credential names (password,
//     passwd, passphrase, pwd, secret, token, ticket, cookie, auth, API,
//     access, secret and private keys, access key IDs; a name may end in
//     one, as DB_PASSWORD or client_secret), in Chinese (密码, 口令, 密钥,
//     令牌, ..., also "密码为"/"密码是"), German (Passwort, Kennwort,
//     Schlüssel), French (mot de passe, clé) and Spanish (contraseña,
//     clave), with ASCII or full-width separators, "=>" and ":=" among
//     them; a value in double, single, escaped double or Chinese quotes goes
//     whole, escaped quotes included, and its quotes stay (what is glued to
//     the closing quote goes too); a bare value is one shell word;
//   - the same in JSON members whose name is written with \u escapes;
//   - XML elements of credential names (<password>...</password>);
//   - options with their value after a blank (--password x, --pass x,
//     --http-password x, --token x, --creds u:p, ...), Dockerfile ENV lines;
//   - the passwords of common clients' command lines: mysql and mariadb
//     "-p<password>", "docker login -p", "sshpass -p", "redis-cli -a",
//     "curl -u", "sqlcmd -P", "mongo -p", "ldapsearch -w", "smbclient -U
//     user%password", each the whole shell word;
//   - .netrc lines (machine/login/password) and .pgpass lines
//     (host:port:database:user:password), shadow password hashes;
//   - tokens with well-known prefixes (GitHub, GitLab, Slack, model
//     providers, Stripe, Google, npm, Hugging Face, PyPI, ...), JSON Web
//     Tokens, cloud access key IDs (AKIA…, ASIA…, LTAI…, AKID…).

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
    // When set, group 2 is the content of a JSON string (a member name)
    // and the match counts only when that content, its escapes decoded,
    // is matched whole by this expression.
    QString decodedName;
    // Where a literal must stand for the rule to run on the line.
    enum class Place {
        anywhere,
        // At the end of a word (letters, digits, "_", "-", Latin letters
        // with accents) that a quote, blanks and then a separator follow:
        // = : ： ＝ 为 是 為.
        beforeSeparator,
        // At the start of the line, after blanks.
        lineStart,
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

// The marker every secret becomes.
inline QString redactionMarker() { return QStringLiteral("[REDACTED]"); }

// Every occurrence of each text of `secrets`, in their order, becomes the
// marker, each text looked for in what the ones before it left
// (case-sensitive, left to right, no two occurrences overlapping; an
// empty text is skipped).
QString withSecretsMasked(const QString& text, const QStringList& secrets);

// The line rules, in the order they run.
const QList<SecretRedactionRule>& secretRedactionRules();

// The characters outside ASCII that a caseless rule matches in place of an
// ASCII letter; a text holding one runs every caseless rule.
inline bool redactionFoldsOntoASCII(char16_t c) { return c == 0x212A || c == 0x017F; }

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

} // namespace tw
