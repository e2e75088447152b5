// The line rules of the redaction as data, and what makes a name a
// credential's.

#include "foundation/SecretRedactionParts.h"

#include <QString>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace tw::redaction {

namespace {

#define TW_H TW_REDACTION_BLANK

// A name: letters of any script, digits, marks, "_", "." and "-".
#define TW_NAME_CHARACTERS "[\\p{L}\\p{N}\\p{M}_.\\-]"

// After the name: the quote that may close it ("password": or, inside an
// escaped JSON text, \"password\":), then the separator.
#define TW_SEPARATOR "(?:\\\\?[\"'])?" TW_H "*(?:=>|:=|[=:：＝]|为|是|為)" TW_H "*"

// The clients' commands up to their password option: the rest of the
// command, not across a pipe or a list.
#define TW_REST_OF_COMMAND "[^\\r\\n|;&]*?"

// The words of credentials, lower case. A part of a name is a credential's
// when it is one of `words`, when it starts or ends with one of `ends`
// (dbpassword, clientsecret, secretaccesskey), or when it is one of
// `compounds`. A part "key" after another is a credential's ("STRIPE_KEY",
// "AccountKey") unless that one is of `publicWords` (a public key, a
// table's sort key); `keyWords` are the words before a label "key" alone
// that make it one ("API key:", "Secret Access Key:").
constexpr std::array words{
    "password", "passwd", "passphrase", "passcode", "pwd", "pw", "pass", "passe", "secret", "token", "ticket",
    "cookie", "auth", "authorization", "credential", "credentials", "creds", "cred", "psk", "bearer", "signature",
    "sig", "apikey", "privatekey", "secretkey", "accesskey",
    // German, French, Spanish, Portuguese, Italian.
    "passwort", "kennwort", "schlüssel", "schluessel", "geheimnis", "zugangsdaten", "mdp", "clé", "jeton",
    "contraseña", "contrasena", "clave", "secreto", "senha", "chave", "segredo", "segreto", "chiave",
    "credenziali", "credenciales",
    // Russian (and its common forms).
    "пароль", "пароля", "паролем", "ключ", "токен", "секрет",
};
constexpr std::array ends{"password", "passwd", "passphrase", "passwort", "kennwort", "secret", "token", "credential",
                          "credentials", "apikey", "accesskey", "secretkey", "privatekey"};
constexpr std::array compounds{
    "storepass",   "keypass",  "srcstorepass", "deststorepass", "srckeypass", "destkeypass", "newpass",  "oldpass",
    "rootpass",    "adminpass", "dbpass",      "userpass",      "mypass",     "apppass",     "authpass", "smtppass",
    "mailpass",    "ftppass",   "sqlpass",     "wifipass",      "vncpass",    "rpcpass",     "masterpass", "webpass",
    "rootpw",      "dbpw",      "adminpw",     "userpw",        "passkey",    "authkey",     "appkey",   "hmackey",
    "presharedkey", "sharedkey", "accountkey", "sharedaccesskey", "masterkey", "encryptionkey", "signingkey",
    "licensekey",  "clientkey", "servicekey",  "sessionkey",    "subscriptionkey", "consumerkey", "storagekey",
    "webhookkey",  "adminkey",  "rootkey",     "sshkey",        "authtoken",  "wpapsk",
};
constexpr std::array keyWords{"api",     "access",  "secret", "private", "encryption", "encrypt", "signing",
                              "sign",    "master",  "client", "app",     "auth",       "account", "shared",
                              "preshared", "storage", "license", "licence", "service",  "admin",   "root",
                              "session", "subscription", "consumer", "webhook", "hmac", "aes",   "jwt",
                              "ssh",     "tls",     "ssl",    "wep",     "wpa",        "decryption", "crypt",
                              "cipher",  "secure",  "user",   "bot",     "integration", "deploy", "cloud", "master"};
constexpr std::array publicWords{"public",  "pub",    "primary", "foreign", "sort",     "partition", "hash",
                                 "range",   "cache",  "routing", "row",     "unique",   "composite", "idempotency",
                                 "lookup",  "map",    "object",  "host",    "known",    "trusted",   "verify",
                                 "verification", "ca", "cert",   "certificate", "group", "dedup", "index",
                                 "search",  "order",  "join",    "shard",   "sharding", "dict",      "hot",
                                 "primarykey", "foreignkey", "file", "message", "translation", "i18n", "label",
                                 "tag",     "metric", "event",   "config",  "setting",  "natural",   "surrogate",
                                 "registry", "bucket", "record", "column",  "field",    "item",      "entry",
                                 "node",    "redis",  "kafka",   "table",   "sortable", "cluster",   "lock",
                                 "idempotent", "dedupe", "shortcut", "keyboard", "api_version"};
// A last part that says the value is about the credential (where it is,
// how long, what kind), not the credential.
constexpr std::array qualifiers{
    "file",     "files",    "path",      "paths",     "dir",      "directory", "folder",   "length",  "len",
    "size",     "min",      "max",       "minimum",   "maximum",  "count",     "ttl",      "expiry",  "expires",
    "expire",   "expiration", "expired", "lifetime",  "age",      "timeout",   "type",     "types",   "policy",
    "policies", "hint",     "prompt",    "required",  "require",  "enabled",   "enable",   "disabled", "disable",
    "method",   "methods",  "mode",      "format",    "algorithm", "algo",     "strength", "complexity", "history",
    "url",      "uri",      "endpoint",  "endpoints", "header",   "name",      "names",    "env",     "source",
    "ref",      "stdin",    "command",   "cmd",       "plugin",   "provider",  "validation", "rule",  "rules",
    "regex",    "pattern",  "field",     "label",     "limit",    "location",  "version",  "kind",    "class",
    "scope",    "scopes",   "audience",  "issuer",    "prefix",   "suffix",    "used",     "usage",   "store",
    "days",     "interval", "changed",   "set",       "id",       "ids",       "fingerprint", "bucket", "rate",
};
// A first part that says the name is about asking for or allowing one.
constexpr std::array leadingQualifiers{"no", "ask", "use", "prompt", "require", "skip", "allow", "show", "has", "is",
                                       "with", "without", "enable", "disable", "list", "forgot", "proxy", "fastcgi",
                                       "uwsgi", "scgi", "grpc", "memcached", "first", "second", "single"};
// Whole names that hold no credential: the shell's working folders.
constexpr std::array plainNames{"pwd", "oldpwd"};
// Words of the scripts that write no blanks between words, and the
// qualifiers among them; looked for inside the name.
constexpr std::array joinedWords{"密码", "密碼", "口令", "密钥", "密鑰", "秘钥", "私钥", "令牌", "授权码",
                                 "凭证", "凭据", "憑證", "憑據", "パスワード", "暗証番号", "秘密鍵", "シークレット",
                                 "トークン", "認証情報", "パスフレーズ", "合言葉", "비밀번호", "암호", "패스워드",
                                 "비밀키", "비밀 키", "토큰", "인증 정보"};
constexpr std::array joinedQualifiers{"长度", "長度", "策略", "文件", "提示", "规则", "規則", "强度", "強度", "过期",
                                      "有效期", "文件名", "路径", "路徑", "ポリシー", "ファイル", "の長さ", "길이",
                                      "정책", "파일", "密钥环", "密鑰環", "钥匙串", "鑰匙圈", "错误", "錯誤", "失败",
                                      "失敗", "不正确", "不可用", "无效", "無效"};

// The credential words of the languages that put a word's qualifier after
// it ("Ключ API", "clave API", "senha do DB"): a label that starts with one
// is a credential's whatever Latin words or prepositions follow. English
// words are not among them ("Pass rate", "Token bucket").
constexpr std::array leadingWords{"passwort", "kennwort", "schlüssel", "schluessel", "geheimnis", "zugangsdaten", "mdp",
                                  "clé", "jeton", "passe", "contraseña", "contrasena", "clave", "secreto", "senha",
                                  "chave", "segredo", "segreto", "chiave", "credenziali", "credenciales", "пароль",
                                  "пароля", "паролем", "ключ", "токен", "секрет"};
// The prepositions between such a word and what it is of.
constexpr std::array labelPrepositions{"de", "d", "do", "da", "du", "des", "del", "della", "dell", "dei", "di",
                                       "für", "fuer", "von", "от", "для"};
// Words for "key" in Japanese and Korean, which name a credential after a
// word that makes it one ("APIキー", "API 키", "アクセスキー"), and those words
// in these languages (the English ones are keyWords).
constexpr std::array joinedKeyWords{"キー", "키"};
constexpr std::array joinedKeyQualifiers{"アクセス", "秘密", "暗号化", "署名", "認証", "共有", "プライベート", "マスター",
                                         "ライセンス", "サービス", "クライアント", "セッション", "액세스", "비밀", "암호화",
                                         "인증", "서명", "개인", "공유", "마스터", "라이선스", "서비스", "클라이언트", "세션"};

// Whether `word` is the C string `w`, compared no further than the first
// byte that differs (the lists are long and most words differ at once).
bool isWord(std::string_view word, const char* w)
{
    for (const char c : word) {
        if (*w == '\0' || *w != c)
            return false;
        ++w;
    }
    return *w == '\0';
}

template <std::size_t N>
bool among(const std::array<const char*, N>& list, std::string_view word)
{
    return std::any_of(list.begin(), list.end(), [&](const char* w) { return isWord(word, w); });
}

template <std::size_t N>
bool startsOrEndsWithOne(const std::array<const char*, N>& list, std::string_view word, std::string_view* rest)
{
    for (const char* w : list) {
        const std::string_view e(w);
        if (word.size() > e.size() && word.substr(word.size() - e.size()) == e) {
            *rest = word.substr(0, word.size() - e.size());
            return true;
        }
        if (word.size() > e.size() && word.substr(0, e.size()) == e) {
            *rest = word.substr(e.size());
            return true;
        }
    }
    return false;
}

// The parts of a name, lower case: split at "_", "-", ".", blanks, "'",
// between a lower-case letter and an upper-case one, before the last of a
// run of upper-case letters that a lower-case one follows ("APIKey"), and
// between letters and digits.
std::vector<std::string> asciiNameParts(std::string_view name)
{
    std::vector<std::string> parts;
    std::string part;
    enum class Kind { none, lower, upper, digit };
    const auto kindOf = [](char c) {
        if (c >= '0' && c <= '9')
            return Kind::digit;
        if (c >= 'a' && c <= 'z')
            return Kind::lower;
        if (c >= 'A' && c <= 'Z')
            return Kind::upper;
        return Kind::none;
    };
    Kind previous = Kind::none;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const Kind kind = kindOf(c);
        if (kind == Kind::none) {
            if (!part.empty())
                parts.push_back(std::move(part));
            part.clear();
            previous = Kind::none;
            continue;
        }
        const bool splits = (previous == Kind::lower && kind == Kind::upper)
            || (previous == Kind::upper && kind == Kind::upper && i + 1 < name.size() && kindOf(name[i + 1]) == Kind::lower)
            || ((previous == Kind::digit) != (kind == Kind::digit) && previous != Kind::none);
        if (splits && !part.empty()) {
            parts.push_back(std::move(part));
            part.clear();
        }
        part += kind == Kind::upper ? char(c + 32) : c;
        previous = kind;
    }
    if (!part.empty())
        parts.push_back(std::move(part));
    return parts;
}

std::vector<std::string> nameParts(std::string_view name)
{
    if (std::all_of(name.begin(), name.end(), [](char c) { return std::uint8_t(c) < 0x80; }))
        return asciiNameParts(name);
    const QString text = QString::fromUtf8(name.data(), qsizetype(name.size()));
    std::vector<std::string> parts;
    QString part;
    const auto flush = [&] {
        if (!part.isEmpty())
            parts.push_back(part.toCaseFolded().toStdString());
        part.clear();
    };
    enum class Kind { none, lower, upper, digit, other };
    const auto kindOf = [](QChar c) {
        if (c.isDigit())
            return Kind::digit;
        if (c.isLower())
            return Kind::lower;
        if (c.isUpper())
            return Kind::upper;
        return c.isLetterOrNumber() || c.isMark() ? Kind::other : Kind::none;
    };
    Kind previous = Kind::none;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const Kind kind = kindOf(c);
        if (kind == Kind::none) {
            flush();
            previous = Kind::none;
            continue;
        }
        const bool splits = (previous == Kind::lower && kind == Kind::upper)
            || (previous == Kind::upper && kind == Kind::upper && i + 1 < text.size() && kindOf(text.at(i + 1)) == Kind::lower)
            || ((previous == Kind::digit) != (kind == Kind::digit) && previous != Kind::none);
        if (splits)
            flush();
        part += c;
        previous = kind;
    }
    flush();
    return parts;
}

using Strength = CredentialStrength;

bool isLabelBlank(char c) { return c == ' ' || c == '\t' || c == '\0'; }

// A character of a label's word: ASCII letters, digits, "_", "." and "-",
// and every byte outside ASCII.
bool isLabelWordByte(char c)
{
    const auto u = std::uint8_t(c);
    return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'
        || c == '.' || c == '-';
}

bool isASCIIWord(std::string_view word)
{
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return std::uint8_t(c) < 0x80; });
}

std::string lowerCase(std::string_view word)
{
    // Case folding takes ASCII letters to their lower case and leaves the
    // rest of ASCII: an ASCII word needs no conversion.
    if (std::all_of(word.begin(), word.end(), [](char c) { return std::uint8_t(c) < 0x80; })) {
        std::string lower(word);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = char(c + 32);
        return lower;
    }
    return QString::fromUtf8(word.data(), qsizetype(word.size())).toCaseFolded().toStdString();
}

// The word that ends where `before` does, after its blanks (and an elision's
// apostrophe, "d'"): [start, end) of `before`, empty when there is none.
std::string_view lastLabelWord(std::string_view before, bool* elided = nullptr)
{
    std::size_t end = before.size();
    if (elided)
        *elided = false;
    if (end > 0 && before[end - 1] == '\'') {
        --end;
        if (elided)
            *elided = true;
    } else if (end >= 3 && before.substr(end - 3) == "\xE2\x80\x99") { // ’
        end -= 3;
        if (elided)
            *elided = true;
    } else {
        while (end > 0 && isLabelBlank(before[end - 1]))
            --end;
    }
    std::size_t start = end;
    while (start > 0 && end - start < 64 && isLabelWordByte(before[start - 1]))
        --start;
    return before.substr(start, end - start);
}

// Whether a word of a label is a word for a key in Japanese or Korean
// after one that makes it a credential's: the strength it gives.
Strength joinedKeyStrength(std::string_view name, std::string_view before)
{
    for (const char* keyWord : joinedKeyWords) {
        const std::string_view k(keyWord);
        if (name.size() < k.size() || name.substr(name.size() - k.size()) != k)
            continue;
        std::string_view rest = name.substr(0, name.size() - k.size());
        while (!rest.empty() && (rest.back() == '-' || rest.back() == '_' || isLabelBlank(rest.back())))
            rest.remove_suffix(1);
        if (rest.empty()) {
            if (before.empty() || !isLabelBlank(before.back()))
                return Strength::none;
            rest = lastLabelWord(before);
        }
        if (rest.empty())
            return Strength::none;
        const std::string lower = lowerCase(rest);
        if ((among(keyWords, lower) && !among(publicWords, lower)) || among(joinedKeyQualifiers, lower))
            return Strength::key;
        return Strength::none;
    }
    return Strength::none;
}

} // namespace

CredentialStrength labelStrength(std::string_view name, std::string_view before)
{
    if (const Strength key = joinedKeyStrength(name, before); key != Strength::none)
        return key;
    // The name is what a credential word before it is of: Latin words (a
    // service's or a system's name), at most three, prepositions among
    // them, none saying the value is about the credential.
    if (!isASCIIWord(name) || name.size() > 64)
        return Strength::none;
    const auto qualifies = [](std::string_view word) {
        const std::vector<std::string> parts = nameParts(word);
        return parts.empty() || among(qualifiers, parts.back()) || among(leadingQualifiers, parts.back())
            || among(publicWords, parts.back());
    };
    // The words before the name, nearest first, up to the credential
    // word; what they are is asked only once one is found.
    std::array<std::string_view, 4> between{};
    std::size_t count = 0;
    std::size_t end = before.size();
    for (int words = 1; words <= 4; ++words) {
        const std::string_view rest = before.substr(0, end);
        // A word before needs a blank (or an elision's apostrophe) between.
        if (rest.empty() || !(isLabelBlank(rest.back()) || rest.back() == '\'' || rest.ends_with("\xE2\x80\x99")))
            return Strength::none;
        bool elided = false;
        const std::string_view word = lastLabelWord(rest, &elided);
        if (word.empty())
            return Strength::none;
        end = std::size_t(word.data() - before.data());
        const std::string lower = lowerCase(word);
        if (among(labelPrepositions, lower))
            continue;
        if (elided)
            return Strength::none;
        const std::vector<std::string> parts = nameParts(word);
        const bool leading = !parts.empty() && among(leadingWords, parts.back());
        bool joined = false;
        if (!isASCIIWord(word))
            for (const char* w : joinedWords)
                joined = joined || word.find(w) != std::string_view::npos;
        if (leading || joined) {
            // The credential word in a script of its own takes Latin words
            // after it; one in Latin letters takes them too (its language
            // puts the qualifier after it).
            if (qualifies(name) || std::any_of(between.begin(), between.begin() + count, qualifies))
                return Strength::none;
            return credentialStrength(word) == Strength::none ? Strength::none : Strength::strong;
        }
        if (!isASCIIWord(word) || words == 4)
            return Strength::none;
        between[count++] = word;
    }
    return Strength::none;
}

CredentialStrength credentialStrength(std::string_view name, std::string_view before)
{
    if (name.empty())
        return Strength::none;
    // A long name is judged by its end (a run of dots or letters before
    // "token" is no other name), cut where a character starts.
    if (name.size() > 256) {
        std::size_t cut = name.size() - 256;
        while (cut < name.size() && (std::uint8_t(name[cut]) & 0xC0) == 0x80)
            ++cut;
        name.remove_prefix(cut);
    }
    const std::vector<std::string> parts = nameParts(name);
    if (parts.empty())
        return Strength::none;
    // The words of the scripts that write no blanks.
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return std::uint8_t(c) < 0x80; });
    for (const char* word : joinedWords) {
        if (ascii)
            break;
        if (name.find(word) != std::string_view::npos) {
            for (const char* qualifier : joinedQualifiers)
                if (name.find(qualifier) != std::string_view::npos)
                    return Strength::none;
            return Strength::strong;
        }
    }
    if (parts.size() == 1 && among(plainNames, parts.front()))
        return Strength::none;
    const std::string& last = parts.back();
    if (among(qualifiers, last) && parts.size() > 1)
        return Strength::none;
    Strength found = Strength::none;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        std::string_view rest;
        // A key after another word is a credential's ("STRIPE_KEY",
        // "AccountKey") unless that word makes it a public or a table's key.
        if (part == "key") {
            if (i > 0 && !among(publicWords, parts[i - 1]) && !among(leadingQualifiers, parts[i - 1]))
                found = std::max(found, Strength::key);
            continue;
        }
        if (among(words, part) || among(compounds, part)) {
            if (i > 0 && among(leadingQualifiers, parts[i - 1]))
                continue;
            found = Strength::strong;
            continue;
        }
        if (startsOrEndsWithOne(ends, part, &rest)) {
            // "passwordfile", "tokentype": a qualifier glued on; "tokens" a
            // count.
            if (rest.size() >= 3 && !among(qualifiers, rest) && !among(publicWords, rest)
                && !among(leadingQualifiers, rest))
                found = Strength::strong;
        }
    }
    // The parts joined ("toKen", a name whose case changes inside a word).
    if (found == Strength::none && parts.size() > 1) {
        std::string joined;
        for (const std::string& part : parts)
            joined += part;
        std::string_view rest;
        if (among(words, joined) || among(compounds, joined))
            found = Strength::strong;
        else if (startsOrEndsWithOne(ends, joined, &rest) && rest.size() >= 3 && !among(qualifiers, rest)
                 && !among(publicWords, rest) && !among(leadingQualifiers, rest))
            found = Strength::strong;
    }
    // "Secret Access Key:", "API key:": a last part "key" read with the
    // words before it on the line.
    if (found == Strength::none && parts.size() == 1 && last == "key") {
        std::size_t end = before.size();
        while (end > 0 && (before[end - 1] == ' ' || before[end - 1] == '\t'))
            --end;
        std::size_t start = end;
        while (start > 0 && ((before[start - 1] >= 'A' && before[start - 1] <= 'Z')
                             || (before[start - 1] >= 'a' && before[start - 1] <= 'z')))
            --start;
        if (start < end && end < before.size()) {
            const std::string previous = QString::fromLatin1(before.data() + start, qsizetype(end - start)).toLower().toStdString();
            if ((among(keyWords, previous) && !among(publicWords, previous)) || previous == "secret")
                found = Strength::key;
        }
    }
    // "parola d'ordine".
    if (found == Strength::none && last == "ordine" && parts.size() >= 2 && parts[parts.size() - 2] == "d"
        && parts.size() >= 3 && parts[parts.size() - 3] == "parola")
        found = Strength::strong;
    if (found == Strength::none && last == "ordine") {
        const QString text = QString::fromUtf8(before.data(), qsizetype(before.size())).toLower();
        if (text.endsWith(QLatin1String("parola d'")) || text.endsWith(QLatin1String("parola d’")))
            found = Strength::strong;
    }
    if (found == Strength::none)
        found = labelStrength(name, before);
    return found;
}

namespace {

// The parameters of a URL's query that carry a credential whatever the URL.
constexpr std::array queryCredentialNames{
    "key", "sig", "signature", "code", "x-amz-signature", "x-amz-credential", "x-amz-security-token",
    "x-goog-signature", "x-goog-credential", "x-goog-security-token", "access_token", "refresh_token", "id_token",
    "token", "api_key", "apikey", "api-key", "client_secret", "secret", "password", "pass", "pwd", "auth", "sas",
    "skoid", "sktid"};

std::vector<TableEntry> makeTable()
{
    const std::string M = markerUTF8();
    const auto literalsOf = [](std::initializer_list<const char*> texts) {
        QStringList list;
        for (const char* text : texts)
            list.append(QString::fromUtf8(text));
        return list;
    };
    QStringList names;
    for (const std::string& literal : credentialNameLiterals())
        names.append(QString::fromStdString(literal));
    const auto line = [](const char* pattern, QStringList literals, bool caseless, ValueShape value,
                         const std::string& replacement = std::string()) {
        TableEntry entry;
        entry.rule.pattern = QString::fromUtf8(pattern);
        entry.rule.replacement = QString::fromStdString(replacement);
        entry.rule.literals = std::move(literals);
        entry.rule.caseless = caseless;
        entry.value = value;
        return entry;
    };
    std::vector<TableEntry> table;
    // Bearer tokens, "Bearer " stays.
    table.push_back(line("(?i)(\\bbearer" TW_H "+)", {QStringLiteral("bearer")}, true, ValueShape::tokenCharacters));
    // Authorization: a known scheme stays and its credentials (one word)
    // go; without one, a word followed by a long token (a scheme of its
    // own), a word with a digit or a token's sign, or a single word that
    // ends the value. Prose after the name is no value.
    table.push_back(line(
        "(?i)(authorization(?:\\\\?[\"'])?" TW_H "*[=:]" TW_H "*(?:\\\\?[\"'])?)"
        "(?:((?:basic|bearer|digest|negotiate|ntlm|token|oauth|hawk|aws4-hmac-sha256|apikey|api-key|key|sharedkey"
        "|sharedaccesssignature|sso-key|splunk|gssapi|mutual|vapid|dpop|scram-sha-1|scram-sha-256)" TW_H
        "+)[^\\s\\x00\"'`,;\\\\]+"
        "|([A-Za-z][A-Za-z0-9._-]*" TW_H "+)(?:[A-Za-z0-9._~+/=-]{16,}|\\[REDACTED\\])(" TW_H "*\\r?(?:$|[,;\"'`\\\\}]))"
        "|[^\\s\\x00\"'`,;\\\\]*[0-9=+/@!%$*~^|][^\\s\\x00\"'`,;\\\\]*"
        "|[^\\s\\x00\"'`,;\\\\]+(" TW_H "*\\r?(?:$|[,;\"'`\\\\}])))",
        {QStringLiteral("authorization")}, true, ValueShape::inPattern, "$1$2$3" + M + "$4$5"));
    // Every cookie of the header, to the end of the line or a quote.
    table.push_back(line("(?i)(\\b(?:set-)?cookie2?(?:\\\\?[\"'])?" TW_H "*:" TW_H "*(?:\\\\?[\"'])?)",
                         {QStringLiteral("cookie")}, true, ValueShape::restOfLine));
    // The user information of a URL, up to its last "@" before the path.
    table.push_back(line("([A-Za-z][A-Za-z0-9+.-]*://)[^\\s\\x00/?#\"'<>`]+@", {QStringLiteral("://")}, false,
                         ValueShape::inPattern, "$1" + M + "@"));
    table.back().rule.literalPlace = SecretRedactionRule::Place::beforeUserInfo;
    table.back().reader = Reader::userInfo;
    // Webhook URLs and bot tokens in URLs: the path after the service's
    // own part is the credential.
    table.push_back(line("((?:hooks\\.slack\\.com/(?:services|workflows|triggers)/|discord(?:app)?\\.com/api/webhooks/[0-9]+/"
                         "|webhook\\.office\\.com/webhookb2/|api\\.telegram\\.org/(?:file/)?bot))[A-Za-z0-9_:@/-]+",
                         literalsOf({"hooks.slack.com/", "/api/webhooks/", "webhook.office.com/", "telegram.org/"}),
                         false, ValueShape::inPattern, "$1" + M));
    // Parameters of a URL's query that carry a credential whatever the
    // URL: signatures of signed URLs, keys, codes.
    {
        std::string parameters;
        for (const char* name : queryCredentialNames) {
            if (!parameters.empty())
                parameters += '|';
            parameters += name;
        }
        const std::string pattern = "(?i)([?&](?:" + parameters + ")=)";
        table.push_back(line(pattern.c_str(),
                             literalsOf({"key=", "sig=", "signature=", "code=", "x-amz-", "x-goog-", "token=", "secret=",
                                         "pass", "pwd=", "auth=", "sas=", "skoid=", "sktid="}),
                             true, ValueShape::queryValue));
        table.back().needsOneOf = "?&";
        table.back().reader = Reader::queryName;
    }
    // Credential pairs: a name whose parts hold a credential word. nsswitch
    // .conf's "passwd: files" is no secret, and a YAML block scalar's "|"
    // or ">" leaves its lines to the block rule.
    {
        TableEntry pair = line("(?i)((" TW_NAME_CHARACTERS "+)" TW_SEPARATOR ")", names, true, ValueShape::credential);
        pair.name = NameCheck::credential;
        pair.keepsPlainValues = true;
        pair.namesHoldLiterals = true;
        pair.rule.unless = QString::fromUtf8(
            "(?i)passwd:" TW_H "+(?:files|systemd|sss|ldap|nis|nisplus|compat|db|winbind|extrausers|cache|altfiles"
            "|usrfiles|hesiod|mymachines|resolve|dns)|.*[:：]" TW_H "*(?:![^\\s\\x00]*" TW_H "+)?[|>][0-9+-]*");
        pair.rule.literalPlace = SecretRedactionRule::Place::beforeSeparator;
        pair.reader = Reader::pair;
        table.push_back(pair);
    }
    // JSON members whose name is written with \u escapes
    // ("pass\u0077ord": "x"): the name decoded must be a credential's.
    {
        TableEntry json = line("(\"((?:[^\"\\\\\\r\\n]|\\\\[^\\r\\n])*\\\\u[0-9A-Fa-f]{4}(?:[^\"\\\\\\r\\n]|\\\\[^\\r\\n])*)\"" TW_H
                               "*[:=]" TW_H "*)",
                               {QStringLiteral("\\u")}, false, ValueShape::credential);
        json.name = NameCheck::credentialJSON;
        json.keepsPlainValues = true;
        table.push_back(json);
    }
    // XML elements of credential names.
    {
        TableEntry xml = line("(?i)(<([A-Za-z0-9_:.-]+)(?:" TW_H "[^<>\\r\\n]*)?>)", names, true, ValueShape::elementContent);
        xml.name = NameCheck::credential;
        xml.keepsPlainValues = true;
        xml.namesHoldLiterals = true;
        xml.needsOneOf = "<";
        xml.reader = Reader::element;
        table.push_back(xml);
    }
    // Options with their value after a blank (the form with "=" is a pair):
    // --password x, --api-key x, -storepass x.
    {
        TableEntry option = line("(?i)((?:^|" TW_H ")-(-?[A-Za-z][A-Za-z0-9_-]*)" TW_H "+)", names, true,
                                 ValueShape::shellWordNoDash);
        option.name = NameCheck::option;
        option.keepsPlainValues = true;
        option.namesHoldLiterals = true;
        option.needsOneOf = "-";
        option.reader = Reader::option;
        table.push_back(option);
    }
    // PHP's define('DB_PASSWORD', 'x').
    {
        TableEntry define = line("(?i)(\\bdefine\\(" TW_H "*['\"]([A-Za-z0-9_.-]+)['\"]" TW_H "*," TW_H "*)",
                                 {QStringLiteral("define")}, true, ValueShape::credential);
        define.name = NameCheck::credential;
        define.keepsPlainValues = true;
        table.push_back(define);
    }
    // Dockerfile ENV and ARG with a blank between name and value.
    {
        TableEntry env = line("(?i)(^" TW_H "*(?:ENV|ARG)" TW_H "+([A-Za-z0-9_.-]+)" TW_H "+)",
                              {QStringLiteral("env"), QStringLiteral("arg")}, true, ValueShape::restOfLine);
        env.name = NameCheck::credential;
        env.rule.literalPlace = SecretRedactionRule::Place::lineStart;
        table.push_back(env);
    }
    // Input given on standard input to a command that reads a password
    // there: echo … | sudo -S, chpasswd, passwd --stdin, the container
    // clients' --password-stdin; and the same as a here-string.
    table.push_back(line(
        "(\\b(?:echo|printf)(?:" TW_H "+-[A-Za-z]+)*" TW_H "+)((?:'[^'\\r\\n]*'|\"(?:[^\"\\\\\\r\\n]|\\\\.)*\"|[^\\s\\x00|;&'\"])"
        "[^|\\r\\n;&]*?)(" TW_H "*\\|" TW_H "*(?:sudo\\b[^|;&\\r\\n]*" TW_H "-[A-Za-z]*S|(?:[^\\s|;&]*/)?chpasswd\\b"
        "|passwd\\b[^|;&\\r\\n]*--stdin|smbpasswd\\b[^|;&\\r\\n]*" TW_H "-[A-Za-z]*s"
        "|(?:docker|podman|nerdctl|helm|oras|skopeo|buildah|crane|regctl)\\b[^|;&\\r\\n]*--password-stdin"
        "|htpasswd\\b[^|;&\\r\\n]*" TW_H "-[A-Za-z]*i|cryptsetup\\b|kinit\\b|openssl\\b[^|;&\\r\\n]*stdin))",
        literalsOf({"echo", "printf"}), false, ValueShape::inPattern, "$1" + M + "$3"));
    table.back().needsOneOf = "|";
    table.back().reader = Reader::standardInput;
    table.push_back(line("(\\b(?:sudo\\b[^|;&\\r\\n<]*" TW_H "-[A-Za-z]*S|chpasswd|passwd\\b[^|;&\\r\\n<]*--stdin"
                         "|(?:docker|podman|nerdctl|helm)\\b[^|;&\\r\\n<]*--password-stdin)[^<\\r\\n|;&]*<<<" TW_H "*)",
                         literalsOf({"<<<"}), false, ValueShape::shellWord));
    // Clients' password arguments: mysql -p<password> (a "-p" alone asks at
    // the terminal), docker login -p, sshpass -p, redis-cli -a, curl -u,
    // sqlcmd -P, mongo -p, ldapsearch -w, smbclient -U user%password,
    // ssh-keygen -N/-P, openssl -k and pass:, keytool's -storepass among
    // the options above, zip -P, 7z -p, ipmitool -P, htpasswd -b, lftp -u,
    // xfreerdp /p:.
    table.push_back(line("(\\b(?:mysql(?:dump|admin|import|show|check|pump|sh|binlog|slap)?"
                         "|mariadb(?:-?(?:dump|admin|import|show|check|binlog|slap))?)\\b" TW_REST_OF_COMMAND TW_H "-p)",
                         literalsOf({"mysql", "mariadb"}), false, ValueShape::shellWord));
    table.push_back(line("(\\b(?:docker|podman|nerdctl|buildah|helm|oras|skopeo)\\b" TW_REST_OF_COMMAND TW_H
                         "login\\b" TW_REST_OF_COMMAND TW_H "-p(?:" TW_H "+|=)?)",
                         literalsOf({"docker", "podman", "nerdctl", "buildah", "helm", "oras", "skopeo"}), false,
                         ValueShape::shellWordNoDash));
    table.push_back(line("(\\bsshpass(?:" TW_H "+-[^p\\s]\\S*)*" TW_H "+-p" TW_H "*)", {QStringLiteral("sshpass")}, false,
                         ValueShape::shellWord));
    table.push_back(line("(\\bredis-cli\\b" TW_REST_OF_COMMAND TW_H "(?:-a|--pass)" TW_H "+)",
                         {QStringLiteral("redis-cli")}, false, ValueShape::shellWord));
    table.push_back(line("(\\bcurl\\b" TW_REST_OF_COMMAND TW_H "(?:-[uU]" TW_H "*|--(?:proxy-)?user(?:" TW_H "+|=)))",
                         {QStringLiteral("curl")}, false, ValueShape::shellWord));
    table.push_back(line("(\\b(?:sqlcmd|bcp|osql|isql)\\b" TW_REST_OF_COMMAND TW_H "-P" TW_H "*)",
                         literalsOf({"sqlcmd", "bcp", "osql", "isql"}), false, ValueShape::shellWordNoDash));
    table.push_back(line("(\\bmongo(?:sh|dump|restore|export|import|stat|top|files)?\\b" TW_REST_OF_COMMAND TW_H
                         "-p" TW_H "*)",
                         {QStringLiteral("mongo")}, false, ValueShape::shellWordNoDash));
    table.push_back(line("(\\bldap(?:search|add|modify|delete|whoami|passwd|compare|modrdn|exop|url)\\b" TW_REST_OF_COMMAND
                         TW_H "-w" TW_H "*)",
                         {QStringLiteral("ldap")}, false, ValueShape::shellWordNoDash));
    table.push_back(line("(\\b(?:smbclient|rpcclient|smbmap|smbcacls)\\b" TW_REST_OF_COMMAND TW_H
                         "(?:-U" TW_H "*|--user(?:=|" TW_H "+))[^\\s\\x00%'\"]+%)",
                         literalsOf({"smbclient", "rpcclient", "smbmap", "smbcacls"}), false, ValueShape::shellWord));
    for (const char* option : {"(\\bssh-keygen\\b" TW_REST_OF_COMMAND TW_H "-N" TW_H "*)",
                               "(\\bssh-keygen\\b" TW_REST_OF_COMMAND TW_H "-P" TW_H "*)"})
        table.push_back(line(option, {QStringLiteral("ssh-keygen")}, false, ValueShape::shellWord));
    table.push_back(line("(\\bopenssl\\b" TW_REST_OF_COMMAND TW_H "-k" TW_H "+)", {QStringLiteral("openssl")}, false,
                         ValueShape::shellWordNoDash));
    table.push_back(line("((?:^|" TW_H ")-(?:pass|passin|passout|password|kpass)(?:" TW_H "+|=)pass:)",
                         {QStringLiteral("pass:")}, false, ValueShape::shellWord));
    table.push_back(line("(\\b(?:zip|unzip|zipcloak|ipmitool)\\b" TW_REST_OF_COMMAND TW_H "-P" TW_H "*)",
                         literalsOf({"zip", "ipmitool"}), false, ValueShape::shellWordNoDash));
    table.push_back(line("(\\b7z[arz]?\\b" TW_REST_OF_COMMAND TW_H "-p)", {QStringLiteral("7z")}, false,
                         ValueShape::shellWord));
    table.push_back(line("(\\bhtpasswd\\b" TW_REST_OF_COMMAND TW_H "-[A-Za-z]*b[A-Za-z]*(?:" TW_H "+[^\\s\\x00-][^\\s\\x00]*){2}"
                         TW_H "+)",
                         {QStringLiteral("htpasswd")}, false, ValueShape::shellWord));
    table.push_back(line("(\\blftp\\b" TW_REST_OF_COMMAND TW_H "-u" TW_H "+[^,\\s\\x00]+,)", {QStringLiteral("lftp")}, false,
                         ValueShape::shellWord));
    table.push_back(line("((?:^|" TW_H ")[/-]p:)", literalsOf({"/p:", "-p:"}), false, ValueShape::shellWord));
    // .netrc: "machine h login u password p" on one line (also where a log
    // line quotes it), "default login u password p" at the start of one, or
    // "password p" (after "login u") on a line of its own. ("passwd alice"
    // is the command, not a .netrc line.)
    table.push_back(line("(?i)(\\bmachine" TW_H "+[^\\s]+[^\\r\\n]*?" TW_H "password" TW_H "+)",
                         {QStringLiteral("machine")}, true, ValueShape::shellWord));
    table.push_back(line("(?i)(^" TW_H "*default\\b[^\\r\\n]*?" TW_H "password" TW_H "+)",
                         {QStringLiteral("default")}, true, ValueShape::shellWord));
    table.back().rule.literalPlace = SecretRedactionRule::Place::lineStart;
    table.push_back(line("(?i)(^" TW_H "*(?:login" TW_H "+\\S+" TW_H "+)?password" TW_H
                         "+)(?:'[^'\\r\\n]*'|\"[^\"\\r\\n]*\"|[^\\s\\x00'\"])+(" TW_H "*\\r?)$",
                         {QStringLiteral("password"), QStringLiteral("login")}, true, ValueShape::inPattern,
                         "$1" + M + "$2"));
    table.back().rule.literalPlace = SecretRedactionRule::Place::lineStartBeforeBlank;
    // .pgpass: host:port:database:user:password, a line or a word of one
    // (a log's line that quotes it).
    {
        TableEntry pgpass = line("(^|\\s)((?:[^:\\s\\\\]|\\\\.)+:(?:[0-9]{1,5}|\\*):(?:[^:\\s\\\\]|\\\\.)+:(?:[^:\\s\\\\]|\\\\.)+:)"
                                 "(?:[^:\\s\\\\]|\\\\.)+(\\s|$)",
                                 {}, false, ValueShape::inPattern, "$1$2" + M + "$3");
        pgpass.rule.colonFields = 5;
        table.push_back(pgpass);
    }
    // Shadow password hashes (name:hash:...).
    {
        TableEntry shadow = line("^([a-z_][a-z0-9_.-]*\\$?:)!*\\$[^:\\s]+(:)", {}, false, ValueShape::inPattern,
                                 "$1" + M + "$2");
        shadow.rule.colonFields = 9;
        table.push_back(shadow);
    }
    // Password hashes after a user's name ("alice:$apr1$…" of htpasswd,
    // "user:$6$…" given to chpasswd -e, "{SSHA}…").
    table.push_back(line("(^|[\\s\\x00\"'=])([A-Za-z0-9_][A-Za-z0-9_.@-]*:)!*(?:\\$(?:[0-9a-z]{1,8}|2[abxy]?)\\$"
                         "|\\{(?:SHA|SSHA|SHA256|SSHA256|SHA512|SSHA512|MD5|SMD5|CRYPT|PBKDF2[^}]*)\\})[^\\s\\x00:\"']+",
                         literalsOf({":$", ":!$", ":{"}), false, ValueShape::inPattern, "$1$2" + M));
    table.back().reader = Reader::passwordHash;
    // Tokens with the prefixes their issuers give them (their public
    // references: GitHub, GitLab, Slack, model providers, Stripe, Google,
    // npm, Hugging Face, PyPI, DigitalOcean, Docker Hub, SendGrid, Shopify,
    // HashiCorp, Atlassian, Grafana, Linear, Postman, Square, Databricks,
    // Supabase, age).
    table.push_back(line(
        "\\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}"
        "|gl(?:pat|ptt|rt|dt|cbt|soat|ft|imt|agent|oas)-[A-Za-z0-9_-]{20,}"
        "|xox[abposre]-[A-Za-z0-9-]{10,}|xoxe\\.xox[bp]-[A-Za-z0-9-]{10,}|xapp-[A-Za-z0-9-]{10,}"
        "|sk-[A-Za-z0-9_-]{12,}|[sr]k_(?:live|test)_[A-Za-z0-9]{16,}|whsec_[A-Za-z0-9]{16,}"
        "|AIza[A-Za-z0-9_-]{30,}|ya29\\.[A-Za-z0-9_-]{20,}|GOCSPX-[A-Za-z0-9_-]{20,}|1//0[A-Za-z0-9_-]{30,}"
        "|npm_[A-Za-z0-9]{30,}|hf_[A-Za-z0-9]{30,}|pypi-[A-Za-z0-9_-]{50,}"
        "|dop_v1_[a-f0-9]{64}|dckr_pat_[A-Za-z0-9_-]{20,}|SG\\.[A-Za-z0-9_-]{16,}\\.[A-Za-z0-9_-]{16,}"
        "|shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}|hv[sb]\\.[A-Za-z0-9_-]{24,}|ATATT3[A-Za-z0-9_=-]{20,}|glc_[A-Za-z0-9+/=_-]{20,}"
        "|glsa_[A-Za-z0-9_]{20,}|lin_api_[A-Za-z0-9]{20,}|PMAK-[A-Za-z0-9-]{20,}|sq0(?:atp|csp)-[A-Za-z0-9_-]{20,}"
        "|dapi[a-f0-9]{32}|sbp_[a-f0-9]{40}|AGE-SECRET-KEY-1[0-9A-Z]{20,})",
        literalsOf({"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-", "glptt-", "glrt-", "gldt-", "glcbt-",
                    "glsoat-", "glft-", "glimt-", "glagent-", "gloas-", "xoxa-", "xoxb-", "xoxp-", "xoxo-", "xoxs-",
                    "xoxr-", "xoxe-", "xoxe.", "xapp-", "sk-", "sk_", "rk_", "whsec_", "AIza", "ya29.", "GOCSPX-",
                    "1//0", "npm_", "hf_", "pypi-", "dop_v1_", "dckr_pat_", "SG.", "shp", "hvs.", "hvb.", "ATATT3",
                    "glc_", "glsa_", "lin_api_", "PMAK-", "sq0", "dapi", "sbp_", "AGE-SECRET-KEY-"}),
        false, ValueShape::inPattern, M));
    // JSON Web Tokens (header and claims both start as "{" in base64).
    table.push_back(line("\\beyJ[A-Za-z0-9_-]{4,}\\.eyJ[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]*", {QStringLiteral("eyJ")}, false,
                         ValueShape::inPattern, M));
    // Cloud access key IDs (their secrets are credential pairs above).
    table.push_back(line("\\b(?:(?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16}|LTAI[A-Za-z0-9]{12,30}|AKID[A-Za-z0-9]{13,40})\\b",
                         literalsOf({"AKIA", "ASIA", "ABIA", "ACCA", "LTAI", "AKID"}), false, ValueShape::inPattern, M));
    return table;
}

} // namespace

const std::vector<std::string>& credentialNameLiterals()
{
    // Every word above holds one of these: password, passwd, passphrase and
    // the compounds share "pass", pwd and pw "pw"; the keys end in "key".
    static const std::vector<std::string> literals{
        "pass", "pw", "secret", "key", "token", "ticket", "cookie", "auth", "cred", "psk", "bearer", "sig",
        "kennwort", "contrase", "schl", "clave", "clé", "clÉ", "mdp", "jeton", "senha", "chave", "segre", "chiave",
        "geheimnis", "zugangsdaten", "ordine",
        // Russian, in both cases of their letters.
        "арол", "АРОЛ", "люч", "ЛЮЧ", "окен", "ОКЕН", "екрет", "ЕКРЕТ",
        // Chinese, Japanese, Korean.
        "密码", "密碼", "口令", "密钥", "密鑰", "秘钥", "私钥", "令牌", "授权码", "凭证", "凭据", "憑證", "憑據",
        "パスワード", "暗証番号", "秘密鍵", "シークレット", "トークン", "認証情報", "パスフレーズ", "合言葉",
        "비밀", "암호", "패스워드", "토큰", "인증 정보",
        // The words for a key of Japanese and Korean.
        "キー", "키"};
    return literals;
}

bool isCredentialName(std::string_view name, std::string_view before)
{
    return credentialStrength(name, before) != Strength::none;
}

bool namesPublicValue(std::string_view name)
{
    if (name.empty() || name.size() > 256)
        return false;
    static constexpr std::array publicParts{"public", "pub", "cert", "certificate", "crt", "fingerprint", "thumbprint",
                                            "digest", "checksum", "sha1", "sha256", "sha384", "sha512", "md5", "etag",
                                            "integrity", "hash", "nonce", "commit", "revision", "rev"};
    for (const std::string& part : nameParts(name))
        if (among(publicParts, part))
            return !isCredentialName(name);
    return false;
}

const std::vector<TableEntry>& table()
{
    static const std::vector<TableEntry> entries = makeTable();
    return entries;
}

// The densest rules' expressions read by hand ---------------------------------

namespace {

// The code point of the UTF-8 at `at` (the text is valid UTF-8, as
// QString::toUtf8 makes it) and its length in bytes.
char32_t codePointAt(std::string_view text, std::size_t at, std::size_t* length)
{
    const auto byte = [&](std::size_t i) { return at + i < text.size() ? std::uint8_t(text[at + i]) : 0; };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        *length = 1;
        return lead;
    }
    if (lead >= 0xF0) {
        *length = 4;
        return char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6
            | char32_t(byte(3) & 0x3F);
    }
    if (lead >= 0xE0) {
        *length = 3;
        return char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | char32_t(byte(2) & 0x3F);
    }
    *length = 2;
    return char32_t(lead & 0x1F) << 6 | char32_t(byte(1) & 0x3F);
}

// A character of a name (TW_NAME_CHARACTERS): a letter, digit or mark of
// any script (Unicode's general categories L, N and M, by ICU), "_", "."
// or "-". The length of the one at `at`, or 0.
std::size_t nameCharacterAt(std::string_view line, std::size_t at)
{
    const char c = line[at];
    if (std::uint8_t(c) < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'
                || c == '-'
            ? 1
            : 0;
    std::size_t length = 0;
    const char32_t code = codePointAt(line, at, &length);
    return (U_GET_GC_MASK(UChar32(code)) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) ? length : 0;
}

// A blank of TW_REDACTION_BLANK at `at`: its length, or 0.
std::size_t blankAt(std::string_view line, std::size_t at)
{
    const std::uint8_t c = std::uint8_t(line[at]);
    if (c == ' ' || c == '\t' || c == '\0')
        return 1;
    if (c < 0xC2)
        return 0;
    std::size_t length = 0;
    const char32_t code = codePointAt(line, at, &length);
    return code == 0x00A0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x202F || code == 0x205F
            || code == 0x3000
        ? length
        : 0;
}

std::size_t blanksFrom(std::string_view line, std::size_t at)
{
    while (at < line.size()) {
        const std::size_t blank = blankAt(line, at);
        if (blank == 0)
            break;
        at += blank;
    }
    return at;
}

// TW_SEPARATOR at `at` (the quote that may close a name, blanks, the
// separator, blanks): where it ends, or npos.
std::size_t separatorEnd(std::string_view line, std::size_t at)
{
    const std::size_t n = line.size();
    std::size_t i = at;
    if (i + 1 < n && line[i] == '\\' && (line[i + 1] == '"' || line[i + 1] == '\''))
        i += 2;
    else if (i < n && (line[i] == '"' || line[i] == '\''))
        i += 1;
    i = blanksFrom(line, i);
    if (i >= n)
        return std::string_view::npos;
    if (line.substr(i, 2) == "=>" || line.substr(i, 2) == ":=")
        i += 2;
    else if (line[i] == '=' || line[i] == ':')
        i += 1;
    else if (const std::string_view three = line.substr(i, 3);
             three == "：" || three == "＝" || three == "为" || three == "是" || three == "為")
        i += 3;
    else
        return std::string_view::npos;
    return blanksFrom(line, i);
}

bool isHanSeparator(std::string_view line, std::size_t at)
{
    const std::string_view three = line.substr(at, 3);
    return three == "为" || three == "是" || three == "為";
}

} // namespace

std::optional<Range> pairMatchAt(std::string_view line, std::size_t from, std::size_t* nameEnd)
{
    std::size_t i = from;
    while (i < line.size()) {
        std::size_t length = nameCharacterAt(line, i);
        if (length == 0) {
            std::size_t skipped = 1;
            if (std::uint8_t(line[i]) >= 0x80)
                codePointAt(line, i, &skipped);
            i += skipped;
            continue;
        }
        // A run of name characters: the name is the longest part of it that
        // a separator follows, the run's end or a Han separator inside it
        // (为, 是 and 為 are letters too).
        const std::size_t runStart = i;
        std::size_t lastHan = std::string_view::npos;
        while (i < line.size() && (length = nameCharacterAt(line, i)) > 0) {
            if (i > runStart && length == 3 && isHanSeparator(line, i))
                lastHan = i;
            i += length;
        }
        if (const std::size_t end = separatorEnd(line, i); end != std::string_view::npos) {
            if (nameEnd)
                *nameEnd = i;
            return Range{runStart, end};
        }
        if (lastHan != std::string_view::npos) {
            if (nameEnd)
                *nameEnd = lastHan;
            return Range{runStart, blanksFrom(line, lastHan + 3)};
        }
    }
    return std::nullopt;
}

std::optional<std::array<std::size_t, 3>> userInfoMatchAt(std::string_view line, std::size_t from)
{
    const auto isSchemeCharacter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.'
            || c == '-';
    };
    const auto endsUserInfo = [](char c) {
        switch (c) {
        case '\t': case '\n': case '\f': case '\r': case ' ': case '\0':
        case '/': case '?': case '#': case '"': case '\'': case '<': case '>': case '`':
            return true;
        default:
            return false;
        }
    };
    for (std::size_t at = from; at < line.size();) {
        const std::size_t colon = line.find("://", at);
        if (colon == std::string_view::npos)
            return std::nullopt;
        at = colon + 1;
        // The scheme: a letter, then letters, digits, "+", "." and "-".
        std::size_t start = colon;
        while (start > from && isSchemeCharacter(line[start - 1]))
            --start;
        while (start < colon && !((line[start] >= 'a' && line[start] <= 'z') || (line[start] >= 'A' && line[start] <= 'Z')))
            ++start;
        if (start == colon)
            continue;
        // The user information runs to the last "@" before the authority
        // ends, one character at least.
        std::size_t lastAt = std::string_view::npos;
        for (std::size_t i = colon + 3; i < line.size() && !endsUserInfo(line[i]); ++i)
            if (line[i] == '@')
                lastAt = i;
        if (lastAt != std::string_view::npos && lastAt > colon + 3)
            return std::array<std::size_t, 3>{start, colon + 3, lastAt + 1};
    }
    return std::nullopt;
}

std::optional<Range> optionMatchAt(std::string_view line, std::size_t from)
{
    // A letter of the caseless expression: either ASCII case, and U+212A
    // and U+017F, which fold onto k and s.
    const auto letterAt = [&](std::size_t at) -> std::size_t {
        if (at >= line.size())
            return 0;
        const char c = line[at];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return 1;
        if (line.substr(at, 3) == "\xE2\x84\xAA")
            return 3;
        if (line.substr(at, 2) == "\xC5\xBF")
            return 2;
        return 0;
    };
    for (std::size_t dash = line.find('-', from); dash != std::string_view::npos; dash = line.find('-', dash + 1)) {
        // The line's start or a blank right before the dash, at or after
        // `from`.
        std::size_t start = dash;
        if (dash > 0) {
            std::size_t character = dash - 1;
            while (character > 0 && dash - character < 3 && (std::uint8_t(line[character]) & 0xC0) == 0x80)
                --character;
            if (character < from || blankAt(line, character) != dash - character)
                continue;
            start = character;
        }
        std::size_t i = dash + 1;
        if (i < line.size() && line[i] == '-')
            ++i;
        std::size_t length = letterAt(i);
        if (length == 0)
            continue;
        i += length;
        while (i < line.size()) {
            const char c = line[i];
            if ((c >= '0' && c <= '9') || c == '_' || c == '-')
                length = 1;
            else
                length = letterAt(i);
            if (length == 0)
                break;
            i += length;
        }
        const std::size_t end = blanksFrom(line, i);
        if (end > i)
            return Range{start, end};
    }
    return std::nullopt;
}

std::optional<std::array<std::size_t, 3>> passwordHashMatchAt(std::string_view line, std::size_t from)
{
    const std::size_t n = line.size();
    const auto opensName = [](char c) {
        return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '\0' || c == '"' || c == '\''
            || c == '=';
    };
    const auto nameByte = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    const auto endsHash = [](char c) {
        return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '\0' || c == ':' || c == '"'
            || c == '\'';
    };
    // The next "}" from where a scheme in braces starts (the starts only
    // move on, so the text is looked through once).
    std::size_t nextBrace = 0;
    bool braceFound = false;
    const auto braceAfter = [&](std::size_t at) {
        if (!braceFound || nextBrace < at) {
            nextBrace = line.find('}', at);
            braceFound = true;
        }
        return nextBrace;
    };
    // After the name's colon: "!"s, "$id$" or "{scheme}", then the hash;
    // where it ends, or npos.
    const auto hashEnd = [&](std::size_t i) -> std::size_t {
        while (i < n && line[i] == '!')
            ++i;
        if (i < n && line[i] == '$') {
            std::size_t j = i + 1;
            while (j < n && j - i <= 9 && ((line[j] >= '0' && line[j] <= '9') || (line[j] >= 'a' && line[j] <= 'z')))
                ++j;
            if (j - i - 1 < 1 || j - i - 1 > 8 || j >= n || line[j] != '$')
                return std::string_view::npos;
            i = j + 1;
        } else if (i < n && line[i] == '{') {
            const std::size_t close = braceAfter(i + 1);
            if (close == std::string_view::npos)
                return std::string_view::npos;
            const std::string_view scheme = line.substr(i + 1, close - i - 1);
            static constexpr std::string_view schemes[] = {"SHA",    "SSHA", "SHA256", "SSHA256", "SHA512",
                                                           "SSHA512", "MD5", "SMD5",   "CRYPT"};
            if (!scheme.starts_with("PBKDF2") && std::find(std::begin(schemes), std::end(schemes), scheme) == std::end(schemes))
                return std::string_view::npos;
            i = close + 1;
        } else {
            return std::string_view::npos;
        }
        std::size_t j = i;
        while (j < n && !endsHash(line[j]))
            ++j;
        return j > i ? j : std::string_view::npos;
    };
    // A user's name at `at`, its colon and the hash: [colon's end, end).
    const auto nameAt = [&](std::size_t at) -> std::optional<Range> {
        if (at >= n || !nameByte(line[at]))
            return std::nullopt;
        std::size_t k = at + 1;
        while (k < n && (nameByte(line[k]) || line[k] == '.' || line[k] == '@' || line[k] == '-'))
            ++k;
        if (k >= n || line[k] != ':')
            return std::nullopt;
        const std::size_t end = hashEnd(k + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        return Range{k + 1, end};
    };
    for (std::size_t p = from; p < n; ++p) {
        if (p == 0)
            if (const std::optional<Range> found = nameAt(0))
                return std::array<std::size_t, 3>{0, found->first, found->second};
        if (opensName(line[p]))
            if (const std::optional<Range> found = nameAt(p + 1))
                return std::array<std::size_t, 3>{p, found->first, found->second};
    }
    return std::nullopt;
}

std::optional<Range> queryNameMatchAt(std::string_view line, std::size_t from)
{
    std::string folded;
    for (std::size_t at = from; at < line.size(); ++at) {
        if (line[at] != '?' && line[at] != '&')
            continue;
        // The name folded as a caseless expression folds it: ASCII letters
        // in either case, U+212A for k and U+017F for s.
        folded.clear();
        std::size_t i = at + 1;
        while (i < line.size() && folded.size() <= 32) {
            const char c = line[i];
            if ((c >= 'a' && c <= 'z') || c == '_' || c == '-') {
                folded += c;
                ++i;
            } else if (c >= 'A' && c <= 'Z') {
                folded += char(c + 32);
                ++i;
            } else if (line.substr(i, 3) == "\xE2\x84\xAA") {
                folded += 'k';
                i += 3;
            } else if (line.substr(i, 2) == "\xC5\xBF") {
                folded += 's';
                i += 2;
            } else {
                break;
            }
        }
        if (i < line.size() && line[i] == '=' && among(queryCredentialNames, folded))
            return Range{at, i + 1};
    }
    return std::nullopt;
}


namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isWordByte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RE2's \b after a word's last character: the line ends at `at` or no
// word's character stands there.
bool wordEndsAt(std::string_view line, std::size_t at) { return at >= line.size() || !isWordByte(line[at]); }

// What ends the part of a command the expression's "[^|;&\r\n]" runs over.
bool endsCommand(char c) { return c == '|' || c == ';' || c == '&' || c == '\r' || c == '\n'; }

// The start of the blank that ends at `at` and starts at or after `from`,
// or npos.
std::size_t blankBefore(std::string_view line, std::size_t from, std::size_t at)
{
    if (at <= from)
        return npos;
    const char c = line[at - 1];
    if (c == ' ' || c == '\t' || c == '\0')
        return at - 1;
    if (std::uint8_t(c) < 0x80)
        return npos;
    for (const std::size_t length : {std::size_t(2), std::size_t(3)})
        if (at - from >= length && blankAt(line, at - length) == length)
            return at - length;
    return npos;
}

// After the pipe at `pipe`: blanks, then a command that reads a password
// on its standard input, as the expression's alternatives take it (in
// their order, each "[^|;&\r\n]*" as long as it can be); where the match
// ends, or npos.
std::size_t passwordReaderEnd(std::string_view line, std::size_t pipe)
{
    const std::size_t n = line.size();
    const std::size_t q = blanksFrom(line, pipe + 1);
    const auto commandPartEnd = [&](std::size_t at) {
        while (at < n && !endsCommand(line[at]))
            ++at;
        return at;
    };
    const auto named = [&](std::string_view name) { return startsWith(line, q, name) && wordEndsAt(line, q + name.size()); };
    // The last option in [from, end) after a blank whose letters hold
    // `letter`: where the last of those ends.
    const auto lastOptionWith = [&](std::size_t from, char letter) -> std::size_t {
        for (std::size_t dash = commandPartEnd(from); dash-- > from;) {
            if (line[dash] != '-' || blankBefore(line, from, dash) == npos)
                continue;
            std::size_t found = npos;
            for (std::size_t i = dash + 1; i < n && isASCIILetter(line[i]); ++i)
                if (line[i] == letter)
                    found = i + 1;
            if (found != npos)
                return found;
        }
        return npos;
    };
    // Where the last `text` in the command's part from `from` ends.
    const auto lastText = [&](std::size_t from, std::string_view text) -> std::size_t {
        const std::size_t at = line.substr(from, commandPartEnd(from) - from).rfind(text);
        return at == npos ? npos : from + at + text.size();
    };
    // The alternatives in their order; the first letter tells which may
    // stand here, but for a path that ends in "/chpasswd".
    const char first = q < n ? line[q] : '\0';
    if (first == 's' && named("sudo"))
        if (const std::size_t end = lastOptionWith(q + 4, 'S'); end != npos)
            return end;
    {
        // "chpasswd" after the last "/" of a path that ends in it, or alone.
        std::size_t runEnd = q;
        bool slash = false;
        while (runEnd < n) {
            const char c = line[runEnd];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '|' || c == ';' || c == '&')
                break;
            slash = slash || c == '/';
            ++runEnd;
        }
        for (std::size_t end = runEnd; slash && end > q;) {
            const std::size_t at = line.substr(q, end - q).rfind("/chpasswd");
            if (at == npos)
                break;
            if (wordEndsAt(line, q + at + 9))
                return q + at + 9;
            end = q + at;
        }
        if (first == 'c' && named("chpasswd"))
            return q + 8;
    }
    switch (first) {
    case 'p':
        if (named("passwd"))
            if (const std::size_t end = lastText(q + 6, "--stdin"); end != npos)
                return end;
        break;
    case 's':
        if (named("smbpasswd"))
            if (const std::size_t end = lastOptionWith(q + 9, 's'); end != npos)
                return end;
        break;
    default:
        break;
    }
    static constexpr std::string_view clients[] = {"docker", "podman", "nerdctl", "helm",  "oras",
                                                   "skopeo", "buildah", "crane",  "regctl"};
    for (const std::string_view client : clients)
        if (client.front() == first && named(client)) {
            if (const std::size_t end = lastText(q + client.size(), "--password-stdin"); end != npos)
                return end;
            break;
        }
    switch (first) {
    case 'h':
        if (named("htpasswd"))
            if (const std::size_t end = lastOptionWith(q + 8, 'i'); end != npos)
                return end;
        break;
    case 'c':
        if (named("cryptsetup"))
            return q + 10;
        break;
    case 'k':
        if (named("kinit"))
            return q + 5;
        break;
    case 'o':
        if (named("openssl"))
            if (const std::size_t end = lastText(q + 7, "stdin"); end != npos)
                return end;
        break;
    default:
        break;
    }
    return npos;
}

} // namespace

std::optional<std::array<std::size_t, 4>> standardInputMatchAt(std::string_view line, std::size_t from)
{
    // The expression, from a start: "echo" or "printf" after a word's
    // boundary, options (blanks, "-", letters) as many as stand there,
    // blanks, the value's first part (a quoted text or one character that
    // is no blank, quote or separator), the rest of the value as short as
    // it can be, blanks, the pipe and the command. Read in the order a
    // backtracking matcher tries it: the value after all the options
    // first, then a space separator of Unicode's that the blanks before it
    // hold (the value's class takes it), then the last option's "-" as the
    // value. All but a quoted first part reach the same pipe: the first
    // "|", ";", "&", CR or LF after the options.
    const std::size_t n = line.size();
    const std::size_t lastPipe = line.rfind('|');
    if (lastPipe == npos || lastPipe < from)
        return std::nullopt;
    // A line that names none of the commands holds no match: asked once,
    // from its start (the calls after a match go on from its end).
    if (from == 0) {
        static constexpr std::string_view commands[] = {"sudo",   "passwd",  "docker", "podman",     "nerdctl",
                                                        "helm",   "oras",    "skopeo", "buildah",    "crane",
                                                        "regctl", "cryptsetup", "kinit", "openssl"};
        if (std::none_of(std::begin(commands), std::end(commands),
                         [&](std::string_view command) { return line.find(command) != npos; }))
            return std::nullopt;
    }
    // The first separator at or after a place; the places asked mostly move
    // on, and one that moves back is looked at up to the one before.
    std::size_t askedFrom = npos;
    std::size_t answer = npos;
    const auto separatorFrom = [&](std::size_t at) {
        if (askedFrom != npos && at <= answer && at >= askedFrom)
            return answer;
        std::size_t i = at;
        const std::size_t stop = askedFrom != npos && at < askedFrom ? askedFrom : n;
        while (i < stop && !endsCommand(line[i]))
            ++i;
        if (i < stop || stop == n)
            answer = i;
        askedFrom = at;
        return answer;
    };
    // The command after a pipe, for the last two pipes asked.
    std::array<std::pair<std::size_t, std::size_t>, 2> readers{{{npos, npos}, {npos, npos}}};
    const auto readerAfter = [&](std::size_t pipe) {
        for (const auto& [asked, end] : readers)
            if (asked == pipe)
                return end;
        readers[1] = readers[0];
        readers[0] = {pipe, passwordReaderEnd(line, pipe)};
        return readers[0].second;
    };
    std::size_t skipTo = from;
    for (std::size_t s = from; s <= lastPipe; ++s) {
        std::size_t at = s;
        if (line[s] == 'e' && startsWith(line, s, "echo"))
            at += 4;
        else if (line[s] == 'p' && startsWith(line, s, "printf"))
            at += 6;
        else
            continue;
        if (s < skipTo || (s > 0 && isWordByte(line[s - 1])))
            continue;
        std::size_t lastDash = npos;
        for (;;) {
            const std::size_t dash = blanksFrom(line, at);
            if (dash == at || dash + 1 >= n || line[dash] != '-' || !isASCIILetter(line[dash + 1]))
                break;
            at = dash + 2;
            while (at < n && isASCIILetter(line[at]))
                ++at;
            lastDash = dash;
        }
        const std::size_t valueAt = blanksFrom(line, at);
        // Group 3 starts at the blanks before the pipe, none before the
        // value's end.
        const auto found = [&](std::size_t valueStart, std::size_t valueEnd, std::size_t pipe, std::size_t end) {
            std::size_t blanks = pipe;
            for (std::size_t before; (before = blankBefore(line, valueEnd, blanks)) != npos;)
                blanks = before;
            return std::array<std::size_t, 4>{s, valueStart, blanks, end};
        };
        if (valueAt > at && valueAt < n) {
            const char x = line[valueAt];
            std::size_t valueEnd = npos;
            if (x == '\'') {
                const std::size_t close = line.find_first_of("'\r\n", valueAt + 1);
                if (close != npos && line[close] == '\'')
                    valueEnd = close + 1;
            } else if (x == '"') {
                for (std::size_t i = valueAt + 1; i < n;) {
                    const char c = line[i];
                    if (c == '"') {
                        valueEnd = i + 1;
                        break;
                    }
                    if (c == '\r' || c == '\n' || (c == '\\' && (i + 1 >= n || line[i + 1] == '\n')))
                        break;
                    i += c == '\\' ? 2 : 1;
                }
            } else if (!(x == '\t' || x == '\n' || x == '\f' || x == '\r' || x == ' ' || x == '\0' || x == '|' || x == ';'
                         || x == '&')) {
                std::size_t length = 1;
                if (std::uint8_t(x) >= 0x80)
                    codePointAt(line, valueAt, &length);
                valueEnd = valueAt + length;
            }
            if (valueEnd != npos) {
                const std::size_t pipe = separatorFrom(valueEnd);
                if (pipe < n && line[pipe] == '|')
                    if (const std::size_t end = readerAfter(pipe); end != npos)
                        return found(valueAt, valueEnd, pipe, end);
            }
        }
        const std::size_t pipe = separatorFrom(valueAt);
        if (pipe < n && line[pipe] == '|')
            if (const std::size_t end = readerAfter(pipe); end != npos) {
                if (valueAt > at) {
                    const std::size_t firstEnd = at + blankAt(line, at);
                    for (std::size_t b = valueAt, before; (before = blankBefore(line, firstEnd, b)) != npos; b = before)
                        if (b - before > 1)
                            return found(before, b, pipe, end);
                }
                if (lastDash != npos)
                    return found(lastDash, lastDash + 1, pipe, end);
            }
        // A start inside these options reads the same options, value and
        // pipe after them: it fails as this one did.
        skipTo = valueAt;
    }
    return std::nullopt;
}

std::optional<std::array<std::size_t, 3>> elementMatchAt(std::string_view line, std::size_t from)
{
    const std::size_t n = line.size();
    // A character of the name: ASCII letters, digits, "_", ":", "." and
    // "-", and U+212A and U+017F, which the caseless expression folds onto
    // k and s.
    const auto nameCharacterAt = [&](std::size_t at) -> std::size_t {
        const char c = line[at];
        if (isWordByte(c) || c == ':' || c == '.' || c == '-')
            return 1;
        if (startsWith(line, at, "\xE2\x84\xAA"))
            return 3;
        if (startsWith(line, at, "\xC5\xBF"))
            return 2;
        return 0;
    };
    for (std::size_t open = line.find('<', from); open != npos; open = line.find('<', open + 1)) {
        std::size_t i = open + 1;
        for (std::size_t length = 0; i < n && (length = nameCharacterAt(i)) > 0;)
            i += length;
        if (i == open + 1 || i >= n)
            continue;
        const std::size_t nameEnd = i;
        if (line[i] != '>') {
            const std::size_t blank = blankAt(line, i);
            if (blank == 0)
                continue;
            i += blank;
            while (i < n && line[i] != '<' && line[i] != '>' && line[i] != '\r' && line[i] != '\n')
                ++i;
            if (i >= n || line[i] != '>')
                continue;
        }
        return std::array<std::size_t, 3>{open, nameEnd, i + 1};
    }
    return std::nullopt;
}


#undef TW_H
#undef TW_NAME_CHARACTERS
#undef TW_SEPARATOR
#undef TW_REST_OF_COMMAND

} // namespace tw::redaction
