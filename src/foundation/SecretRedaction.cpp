#include "foundation/SecretRedaction.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tw {

namespace {

// A blank: tab, space and the Unicode space separators (RE2's \s is ASCII
// only).
#define TW_H "[\\t \\x{00A0}\\x{1680}\\x{2000}-\\x{200A}\\x{202F}\\x{205F}\\x{3000}]"

// The names whose value is a credential. A name may end in one of them
// (DB_PASSWORD, client_secret, aws_secret_access_key, 数据库密码); the short
// ones only after a character that is no letter or digit (DB_PASS, but not
// bypass).
#define TW_LONG_NAMES                                                                                                  \
    "password|passwd|passwort|passphrase|passcode|pwd|kennwort|contraseña|contrasena|mot[ _-]?de[ _-]?passe"           \
    "|schlüssel|schluessel|secret(?:[_-]?(?:access[_-]?)?key|[_-]?id)?"                                                \
    "|(?:api|access|private|secret|encryption|signing|master|client|app|auth)[_-]?key(?:[_-]?id)?|key[_-]?data"       \
    "|ticket|token|cookie"                                                                                             \
    "|密码|密碼|口令|密钥|密鑰|秘钥|私钥|令牌|授权码"
#define TW_SHORT_NAMES "pass|pw|mdp|auth|clave|clé"
#define TW_NAME "(?:" TW_LONG_NAMES "|(?:^|[^A-Za-z0-9])(?:" TW_SHORT_NAMES "))"

// After the name: the quote that may close it ("password": or, inside an
// escaped JSON text, \"password\":), then the separator.
#define TW_SEPARATOR "(?:\\\\?[\"'])?" TW_H "*(?:=>|:=|[=:：＝]|为|是|為)" TW_H "*"

// The clients' commands up to their password option: the rest of the
// command, not across a pipe or a list.
#define TW_REST_OF_COMMAND "[^\\r\\n|;&]*?"

// What every match of a credential name holds (password, passwd and
// passphrase share "pass", pwd and pw "pw"; the keys end in "key", access
// token in "token").
QStringList credentialNameLiterals()
{
    return {QStringLiteral("pass"),     QStringLiteral("pw"),       QStringLiteral("secret"), QStringLiteral("key"),
            QStringLiteral("token"),    QStringLiteral("ticket"),   QStringLiteral("cookie"), QStringLiteral("auth"),
            QStringLiteral("kennwort"), QStringLiteral("contrase"), QStringLiteral("schl"),   QStringLiteral("clave"),
            QStringLiteral("clé"),      QStringLiteral("clÉ"),      QStringLiteral("mdp"),    QStringLiteral("密码"),
            QStringLiteral("密碼"),     QStringLiteral("口令"),     QStringLiteral("密钥"),   QStringLiteral("密鑰"),
            QStringLiteral("秘钥"),     QStringLiteral("私钥"),     QStringLiteral("令牌"),   QStringLiteral("授权码")};
}

// What every match of an option of a credential holds: the name after the
// "-" or "_" before it.
QStringList optionLiterals()
{
    QStringList literals;
    for (const char* name : {"pass", "secret", "token", "api", "access", "private", "creds", "cred"})
        for (const char* before : {"-", "_"})
            literals.append(QString::fromLatin1(before) + QString::fromLatin1(name));
    return literals;
}

// How the value after a rule's match is found. A rule with a value shape
// matches only what stays (the name, the option, the separator); the value
// is read from there by hand, so a long value costs one look at each of its
// characters.
enum class ValueShape {
    // The pattern's own groups and replacement.
    inPattern,
    // A credential value: one in double, single, escaped double or Chinese
    // quotes goes whole, its quotes stay and what is glued to the closing
    // quote goes with it; a bare value is one shell word, ending at a
    // comma or a semicolon too.
    credential,
    // A shell word: quoted parts and what is glued to them, a quote that
    // the line ends before it closes running to the end.
    shellWord,
    // The same, not starting with "-" (another option follows).
    shellWordNoDash,
    // The rest of the line, up to a quote that is not escaped.
    restOfLine,
    // The characters of a token (letters, digits, ._~+/=-).
    tokenCharacters,
};

struct TableEntry {
    SecretRedactionRule rule;
    ValueShape value = ValueShape::inPattern;
};

const QString& marker()
{
    static const QString text = redactionMarker();
    return text;
}

const std::string& markerUTF8()
{
    static const std::string text = redactionMarker().toStdString();
    return text;
}

std::vector<TableEntry> makeTable()
{
    const QString M = marker();
    const QStringList names = credentialNameLiterals();
    const auto line = [](const char* pattern, QStringList literals, bool caseless, ValueShape value,
                         QString replacement = QString()) {
        TableEntry entry;
        entry.rule.pattern = QString::fromUtf8(pattern);
        entry.rule.replacement = std::move(replacement);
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
        "+)[^\\s\"'`,;\\\\]+"
        "|([A-Za-z][A-Za-z0-9._-]*" TW_H "+)[A-Za-z0-9._~+/=-]{16,}(" TW_H "*\\r?(?:$|[,;\"'`\\\\}]))"
        "|[^\\s\"'`,;\\\\]*[0-9=+/@!%$*~^|][^\\s\"'`,;\\\\]*"
        "|[^\\s\"'`,;\\\\]+(" TW_H "*\\r?(?:$|[,;\"'`\\\\}])))",
        {QStringLiteral("authorization")}, true, ValueShape::inPattern, QStringLiteral("$1$2$3") + M + "$4$5"));
    // Every cookie of the header, to the end of the line or a quote.
    table.push_back(line("(?i)(\\b(?:set-)?cookie2?(?:\\\\?[\"'])?" TW_H "*:" TW_H "*(?:\\\\?[\"'])?)",
                         {QStringLiteral("cookie")}, true, ValueShape::restOfLine));
    // The user information of a URL, up to its last "@" before the path.
    table.push_back(line("([A-Za-z][A-Za-z0-9+.-]*://)[^\\s/?#\"'<>`]+@", {QStringLiteral("://")}, false,
                         ValueShape::inPattern, QStringLiteral("$1") + M + QLatin1Char('@')));
    table.back().rule.literalPlace = SecretRedactionRule::Place::beforeUserInfo;
    // Credential pairs. nsswitch.conf's "passwd: files" is no secret, and
    // a YAML block scalar's "|" or ">" leaves its lines to the block rule.
    {
        TableEntry pair = line("(?i)(" TW_NAME TW_SEPARATOR ")", names, true, ValueShape::credential);
        pair.rule.unless = QString::fromUtf8(
            "(?i)passwd:" TW_H "+(?:files|systemd|sss|ldap|nis|nisplus|compat|db|winbind|extrausers|cache|altfiles"
            "|usrfiles|hesiod|mymachines|resolve|dns)|.*[:：]" TW_H "*[|>][0-9+-]*");
        pair.rule.literalPlace = SecretRedactionRule::Place::beforeSeparator;
        table.push_back(pair);
    }
    // JSON members whose name is written with \u escapes
    // ("pass\u0077ord": "x"): the name decoded must be a credential name.
    {
        TableEntry json = line("(\"((?:[^\"\\\\\\r\\n]|\\\\[^\\r\\n])*\\\\u[0-9A-Fa-f]{4}(?:[^\"\\\\\\r\\n]|\\\\[^\\r\\n])*)\"" TW_H
                               "*[:=]" TW_H "*)",
                               {QStringLiteral("\\u")}, false, ValueShape::credential);
        json.rule.decodedName = QString::fromUtf8("(?is).*(?:" TW_LONG_NAMES ")|(?:.*[^A-Za-z0-9])?(?:" TW_SHORT_NAMES ")");
        table.push_back(json);
    }
    // XML elements of credential names.
    table.push_back(line("(?i)(<[A-Za-z0-9_:.-]*(?:" TW_LONG_NAMES ")(?:" TW_H "[^<>\\r\\n]*)?>)[^<\\r\\n]*(</)",
                         {QStringLiteral("</")}, true,
                         ValueShape::inPattern, QStringLiteral("$1") + M + "$2"));
    // Options with their value after a blank (the form with "=" is a pair).
    table.push_back(line("(?i)((?:^|" TW_H ")--?(?:[A-Za-z0-9]+[-_])*(?:password|passwd|pass|passphrase|secret|token"
                         "|api-?key|access-?key|secret-?key|private-?key|creds|credentials)" TW_H "+)",
                         optionLiterals(), true, ValueShape::shellWordNoDash));
    // Dockerfile ENV and ARG with a blank between name and value.
    table.push_back(line("(?i)(^" TW_H "*(?:ENV|ARG)" TW_H "+[A-Za-z0-9_.-]*(?:" TW_LONG_NAMES ")" TW_H "+)",
                         {QStringLiteral("env"), QStringLiteral("arg")}, true, ValueShape::restOfLine));
    table.back().rule.literalPlace = SecretRedactionRule::Place::lineStart;
    // Clients' password arguments: mysql -p<password> (a "-p" alone asks at
    // the terminal), docker login -p, sshpass -p, redis-cli -a, curl -u,
    // sqlcmd -P, mongo -p, ldapsearch -w, smbclient -U user%password.
    table.push_back(line("(\\b(?:mysql(?:dump|admin|import|show|check|pump|sh|binlog|slap)?"
                         "|mariadb(?:-?(?:dump|admin|import|show|check|binlog|slap))?)\\b" TW_REST_OF_COMMAND TW_H "-p)",
                         {QStringLiteral("mysql"), QStringLiteral("mariadb")}, false, ValueShape::shellWord));
    table.push_back(line("(\\b(?:docker|podman|nerdctl|buildah|helm|oras|skopeo)\\b" TW_REST_OF_COMMAND TW_H
                         "login\\b" TW_REST_OF_COMMAND TW_H "-p(?:" TW_H "+|=)?)",
                         {QStringLiteral("docker"), QStringLiteral("podman"), QStringLiteral("nerdctl"),
                          QStringLiteral("buildah"), QStringLiteral("helm"), QStringLiteral("oras"),
                          QStringLiteral("skopeo")},
                         false, ValueShape::shellWordNoDash));
    table.push_back(line("(\\bsshpass(?:" TW_H "+-[^p\\s]\\S*)*" TW_H "+-p" TW_H "*)", {QStringLiteral("sshpass")}, false,
                         ValueShape::shellWord));
    table.push_back(line("(\\bredis-cli\\b" TW_REST_OF_COMMAND TW_H "(?:-a|--pass)" TW_H "+)",
                         {QStringLiteral("redis-cli")}, false, ValueShape::shellWord));
    table.push_back(line("(\\bcurl\\b" TW_REST_OF_COMMAND TW_H "(?:-[uU]" TW_H "*|--(?:proxy-)?user(?:" TW_H "+|=)))",
                         {QStringLiteral("curl")}, false, ValueShape::shellWord));
    table.push_back(line("(\\b(?:sqlcmd|bcp|osql|isql)\\b" TW_REST_OF_COMMAND TW_H "-P" TW_H "*)",
                         {QStringLiteral("sqlcmd"), QStringLiteral("bcp"), QStringLiteral("osql"), QStringLiteral("isql")},
                         false, ValueShape::shellWordNoDash));
    table.push_back(line("(\\bmongo(?:sh|dump|restore|export|import|stat|top|files)?\\b" TW_REST_OF_COMMAND TW_H
                         "-p" TW_H "*)",
                         {QStringLiteral("mongo")}, false, ValueShape::shellWordNoDash));
    table.push_back(line("(\\bldap(?:search|add|modify|delete|whoami|passwd|compare|modrdn|exop|url)\\b" TW_REST_OF_COMMAND
                         TW_H "-w" TW_H "*)",
                         {QStringLiteral("ldap")}, false, ValueShape::shellWordNoDash));
    table.push_back(line("(\\b(?:smbclient|rpcclient|smbmap|smbcacls)\\b" TW_REST_OF_COMMAND TW_H
                         "(?:-U" TW_H "*|--user(?:=|" TW_H "+))[^\\s%'\"]+%)",
                         {QStringLiteral("smbclient"), QStringLiteral("rpcclient"), QStringLiteral("smbmap"),
                          QStringLiteral("smbcacls")},
                         false, ValueShape::shellWord));
    // .netrc: "machine h login u password p" on one line (also where a log
    // line quotes it), "default login u password p" at the start of one, or
    // "password p" (after "login u") on a line of its own.
    table.push_back(line("(?i)(\\bmachine" TW_H "+[^\\s]+[^\\r\\n]*?" TW_H "(?:password|passwd)" TW_H "+)",
                         {QStringLiteral("machine")}, true, ValueShape::shellWord));
    table.push_back(line("(?i)(^" TW_H "*default\\b[^\\r\\n]*?" TW_H "(?:password|passwd)" TW_H "+)",
                         {QStringLiteral("default")}, true, ValueShape::shellWord));
    table.back().rule.literalPlace = SecretRedactionRule::Place::lineStart;
    table.push_back(line("(?i)(^" TW_H "*(?:login" TW_H "+\\S+" TW_H "+)?(?:password|passwd)" TW_H
                         "+)(?:'[^'\\r\\n]*'|\"[^\"\\r\\n]*\"|[^\\s'\"])+(" TW_H "*\\r?)$",
                         {QStringLiteral("password"), QStringLiteral("passwd"), QStringLiteral("login")}, true,
                         ValueShape::inPattern, QStringLiteral("$1") + M + "$2"));
    table.back().rule.literalPlace = SecretRedactionRule::Place::lineStart;
    // .pgpass: host:port:database:user:password, a line or a word of one
    // (a log's line that quotes it).
    {
        TableEntry pgpass = line("(^|\\s)((?:[^:\\s\\\\]|\\\\.)+:(?:[0-9]{1,5}|\\*):(?:[^:\\s\\\\]|\\\\.)+:(?:[^:\\s\\\\]|\\\\.)+:)"
                                 "(?:[^:\\s\\\\]|\\\\.)+(\\s|$)",
                                 {}, false, ValueShape::inPattern, QStringLiteral("$1$2") + M + "$3");
        pgpass.rule.colonFields = 5;
        table.push_back(pgpass);
    }
    // Shadow password hashes (name:hash:...).
    {
        TableEntry shadow = line("^([a-z_][a-z0-9_.-]*\\$?:)!*\\$[^:\\s]+(:)", {}, false, ValueShape::inPattern,
                                 QStringLiteral("$1") + M + "$2");
        shadow.rule.colonFields = 9;
        table.push_back(shadow);
    }
    // Tokens with the prefixes their issuers give them.
    table.push_back(line(
        "\\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}"
        "|gl(?:pat|ptt|rt|dt|cbt|soat|ft|imt|agent|oas)-[A-Za-z0-9_-]{20,}"
        "|xox[abposr]-[A-Za-z0-9-]{10,}|xapp-[A-Za-z0-9-]{10,}"
        "|sk-[A-Za-z0-9_-]{12,}|[sr]k_(?:live|test)_[A-Za-z0-9]{16,}"
        "|AIza[A-Za-z0-9_-]{30,}|ya29\\.[A-Za-z0-9_-]{20,}"
        "|npm_[A-Za-z0-9]{30,}|hf_[A-Za-z0-9]{30,}|pypi-[A-Za-z0-9_-]{50,}"
        "|dop_v1_[a-f0-9]{64}|dckr_pat_[A-Za-z0-9_-]{20,}|SG\\.[A-Za-z0-9_-]{16,}\\.[A-Za-z0-9_-]{16,}"
        "|shp(?:at|ca|pa|ss)_[a-fA-F0-9]{32}|hvs\\.[A-Za-z0-9_-]{24,}|ATATT3[A-Za-z0-9_=-]{20,}|glc_[A-Za-z0-9+/=_-]{20,})",
        {QStringLiteral("ghp_"),    QStringLiteral("gho_"),    QStringLiteral("ghu_"),    QStringLiteral("ghs_"),
         QStringLiteral("ghr_"),    QStringLiteral("github_pat_"), QStringLiteral("glpat-"), QStringLiteral("glptt-"),
         QStringLiteral("glrt-"),   QStringLiteral("gldt-"),   QStringLiteral("glcbt-"),  QStringLiteral("glsoat-"),
         QStringLiteral("glft-"),   QStringLiteral("glimt-"),  QStringLiteral("glagent-"), QStringLiteral("gloas-"),
         QStringLiteral("xoxa-"),   QStringLiteral("xoxb-"),   QStringLiteral("xoxp-"),   QStringLiteral("xoxo-"),
         QStringLiteral("xoxs-"),   QStringLiteral("xoxr-"),   QStringLiteral("xapp-"),   QStringLiteral("sk-"),
         QStringLiteral("sk_"),     QStringLiteral("rk_"),     QStringLiteral("AIza"),    QStringLiteral("ya29."),
         QStringLiteral("npm_"),    QStringLiteral("hf_"),     QStringLiteral("pypi-"),   QStringLiteral("dop_v1_"),
         QStringLiteral("dckr_pat_"), QStringLiteral("SG."),   QStringLiteral("shp"),     QStringLiteral("hvs."),
         QStringLiteral("ATATT3"),  QStringLiteral("glc_")},
        false, ValueShape::inPattern, M));
    // JSON Web Tokens (header and claims both start as "{" in base64).
    table.push_back(line("\\beyJ[A-Za-z0-9_-]{4,}\\.eyJ[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]*", {QStringLiteral("eyJ")}, false,
                         ValueShape::inPattern, M));
    // Cloud access key IDs (their secrets are credential pairs above).
    table.push_back(line("\\b(?:(?:AKIA|ASIA)[A-Z0-9]{16}|LTAI[A-Za-z0-9]{12,30}|AKID[A-Za-z0-9]{13,40})\\b",
                         {QStringLiteral("AKIA"), QStringLiteral("ASIA"), QStringLiteral("LTAI"), QStringLiteral("AKID")},
                         false, ValueShape::inPattern, M));
    return table;
}

// The YAML header of a block scalar of a credential name; group 1 is what
// stands before the name (its indentation, a list's "- ").
const char* const yamlBlockHeader = "(?i)^(" TW_H "*(?:-" TW_H "+)?)[\"']?[A-Za-z0-9_.-]*(?:" TW_LONG_NAMES
                                    "|(?:^|[^A-Za-z0-9])(?:" TW_SHORT_NAMES "))[\"']?" TW_H "*:" TW_H
                                    "*[|>][0-9+-]*" TW_H "*(?:#[^\\r\\n]*)?\\r?$";

#undef TW_LONG_NAMES
#undef TW_SHORT_NAMES
#undef TW_NAME
#undef TW_SEPARATOR
#undef TW_REST_OF_COMMAND

const std::vector<TableEntry>& table()
{
    static const std::vector<TableEntry> entries = makeTable();
    return entries;
}

std::unique_ptr<RE2> compile(const QString& pattern)
{
    if (pattern.isEmpty())
        return nullptr;
    RE2::Options options;
    options.set_log_errors(false);
    // Room for the automata of the larger caseless expressions, so that
    // matching keeps to the DFA.
    options.set_max_mem(int64_t(32) << 20);
    const QByteArray utf8 = pattern.toUtf8();
    auto expression = std::make_unique<RE2>(re2::StringPiece(utf8.constData(), size_t(utf8.size())), options);
    if (!expression->ok())
        return nullptr;
    return expression;
}

struct CompiledRule {
    std::unique_ptr<RE2> expression;
    std::unique_ptr<RE2> unless;
    std::unique_ptr<RE2> decodedName;
    // Pieces of the replacement: text, or a group (>= 0).
    std::vector<std::pair<int, std::string>> replacement;
    ValueShape value = ValueShape::inPattern;
    int colonFields = 0;
    bool caseless = false;
};

std::vector<std::pair<int, std::string>> parsedReplacement(const QString& replacement)
{
    std::vector<std::pair<int, std::string>> pieces;
    const std::string text = replacement.toStdString();
    std::string literal;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            if (!literal.empty())
                pieces.emplace_back(-1, std::exchange(literal, std::string()));
            pieces.emplace_back(text[i + 1] - '0', std::string());
            ++i;
            continue;
        }
        literal += text[i];
    }
    if (!literal.empty())
        pieces.emplace_back(-1, literal);
    return pieces;
}

const std::vector<CompiledRule>& compiledRules()
{
    static const std::vector<CompiledRule> rules = [] {
        std::vector<CompiledRule> all;
        for (const TableEntry& entry : table()) {
            CompiledRule rule;
            rule.expression = compile(entry.rule.pattern);
            rule.unless = compile(entry.rule.unless);
            rule.decodedName = compile(entry.rule.decodedName);
            rule.replacement = parsedReplacement(entry.rule.replacement);
            rule.value = entry.value;
            rule.colonFields = entry.rule.colonFields;
            rule.caseless = entry.rule.caseless;
            all.push_back(std::move(rule));
        }
        return all;
    }();
    return rules;
}

const RE2& yamlHeader()
{
    static const std::unique_ptr<RE2> expression = compile(QString::fromUtf8(yamlBlockHeader));
    return *expression;
}

using Mask = std::uint64_t;

// The rules' literals by their first two bytes (ASCII folded), so that one
// pass over a line tells which rules can match it (running an expression
// costs far more than looking for the few texts its matches contain).
class LiteralScan {
public:
    LiteralScan()
    {
        for (int c = 0; c < 256; ++c)
            lower_[std::size_t(c)] = std::uint8_t(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const std::vector<TableEntry>& entries = table();
        Mask caseless = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Mask bit = Mask(1) << i;
            const SecretRedactionRule& rule = entries[i].rule;
            if (rule.caseless)
                caseless |= bit;
            if (rule.colonFields > 0) {
                colonRules_.emplace_back(rule.colonFields, bit);
                fewestColonFields_ = std::min(fewestColonFields_, std::size_t(rule.colonFields));
                continue;
            }
            for (const QString& literal : rule.literals) {
                const QByteArray bytes = literal.toUtf8();
                Q_ASSERT(bytes.size() >= 2);
                add(std::string(bytes.constData(), std::size_t(bytes.size())), bit, rule.caseless, rule.literalPlace);
            }
        }
        // U+017F LONG S and U+212A KELVIN SIGN stand for s and k in a
        // caseless rule.
        add("\xC5\xBF", caseless, false);
        add("\xE2\x84\xAA", caseless, false);
    }

    // The rules that may match the line.
    Mask mayMatch(std::string_view line) const
    {
        Mask found = 0;
        const std::size_t lineStart = blanksEnd(line, 0);
        const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
        const std::size_t size = line.size();
        for (std::size_t i = 0; i + 1 < size; ++i) {
            // The two bytes as they are first (every case of a caseless
            // literal is there), folded only for the few that may start one.
            const unsigned raw = unsigned(data[i]) | unsigned(data[i + 1]) << 8;
            if (!((rawPairs_[raw >> 6] >> (raw & 63)) & 1))
                continue;
            // The common pairs of letters ("re", "to") mostly go on with a
            // third that no literal has.
            if (i + 2 < size) {
                const unsigned third = tripleIndex(raw | unsigned(data[i + 2]) << 16);
                if (!((rawTriples_[third >> 6] >> (third & 63)) & 1))
                    continue;
            }
            const unsigned key = unsigned(lower_[data[i]]) << 8 | lower_[data[i + 1]];
            for (const Candidate& candidate : candidates_[index_[key]])
                if ((candidate.rules & ~found) && candidate.at(line, i, lineStart, lower_))
                    found |= candidate.rules;
        }
        if (!colonRules_.empty())
            found |= colonMatches(line);
        return found;
    }

private:
    using Place = SecretRedactionRule::Place;

    struct Candidate {
        std::string text; // folded when caseless
        Mask rules = 0;
        bool caseless = false;
        Place place = Place::anywhere;

        // Whether the literal stands at `i` of the line, in its place.
        bool at(std::string_view line, std::size_t i, std::size_t lineStart,
                const std::array<std::uint8_t, 256>& lower) const
        {
            if (text.size() > line.size() - i)
                return false;
            const auto* data = reinterpret_cast<const std::uint8_t*>(line.data()) + i;
            for (std::size_t j = 0; j < text.size(); ++j) {
                const std::uint8_t c = caseless ? lower[data[j]] : data[j];
                if (c != std::uint8_t(text[j]))
                    return false;
            }
            switch (place) {
            case Place::anywhere:
                return true;
            case Place::beforeSeparator:
                return separatorFollows(line, i + text.size());
            case Place::lineStart:
                return lineStart == i;
            case Place::beforeUserInfo:
                return userInfoFollows(line, i + text.size());
            }
            return true;
        }
    };

    // The first byte at or after `from` that is no blank.
    static std::size_t blanksEnd(std::string_view line, std::size_t from)
    {
        static const std::string_view wide[] = {"\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                                "\xE3\x80\x80"};
        std::size_t i = from;
        while (i < line.size()) {
            const std::uint8_t c = std::uint8_t(line[i]);
            if (c == ' ' || c == '\t') {
                ++i;
                continue;
            }
            if (c < 0x80)
                break;
            if (c == 0xE2 && i + 2 < line.size() && std::uint8_t(line[i + 1]) == 0x80
                && std::uint8_t(line[i + 2]) >= 0x80 && std::uint8_t(line[i + 2]) <= 0x8A) {
                i += 3; // U+2000 to U+200A
                continue;
            }
            bool blank = false;
            for (std::string_view w : wide)
                if (line.substr(i, w.size()) == w) {
                    i += w.size();
                    blank = true;
                    break;
                }
            if (!blank)
                break;
        }
        return i;
    }

    // After the rest of a name's word: its closing quote, blanks, then a
    // separator.
    static bool separatorFollows(std::string_view line, std::size_t from)
    {
        std::size_t i = from;
        while (i < line.size()) {
            const std::uint8_t c = std::uint8_t(line[i]);
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
                ++i;
            } else if (c == 0xC3 && i + 1 < line.size()) {
                i += 2; // Latin letters with accents (ñ, ü, é)
            } else {
                break;
            }
        }
        if (i < line.size() && line[i] == '\\')
            ++i;
        if (i < line.size() && (line[i] == '"' || line[i] == '\''))
            ++i;
        i = blanksEnd(line, i);
        if (i >= line.size())
            return false;
        if (line[i] == '=' || line[i] == ':')
            return true;
        if (std::uint8_t(line[i]) < 0x80)
            return false;
        static const std::string_view separators[] = {"：", "＝", "为", "是", "為"};
        for (std::string_view separator : separators)
            if (line.substr(i, separator.size()) == separator)
                return true;
        return false;
    }

    // An "@" before the end of a URL's authority.
    static bool userInfoFollows(std::string_view line, std::size_t from)
    {
        for (std::size_t i = from; i < line.size(); ++i) {
            switch (line[i]) {
            case '@':
                return true;
            case '/': case '?': case '#': case '"': case '\'': case '<': case '>': case '`':
            case ' ': case '\t': case '\r': case '\n': case '\f': case '\v':
                return false;
            default:
                break;
            }
        }
        return false;
    }

    void add(std::string text, Mask rules, bool caseless, Place place = Place::anywhere)
    {
        if (caseless)
            for (char& c : text)
                c = char(lower_[std::uint8_t(c)]);
        const unsigned key = unsigned(lower_[std::uint8_t(text[0])]) << 8 | lower_[std::uint8_t(text[1])];
        // The bytes each of the first three may be: either case of a
        // caseless literal's letters, the byte itself otherwise; any byte
        // after a literal of two.
        const auto variants = [&](std::size_t j) {
            std::vector<unsigned> bytes;
            for (unsigned x = 0; x < 256; ++x)
                if (j >= text.size() || (caseless ? lower_[x] == std::uint8_t(text[j]) : x == std::uint8_t(text[j])))
                    bytes.push_back(x);
            return bytes;
        };
        const std::vector<unsigned> firsts = variants(0);
        const std::vector<unsigned> seconds = variants(1);
        const std::vector<unsigned> thirds = variants(2);
        for (const unsigned x : firsts)
            for (const unsigned y : seconds) {
                const unsigned raw = x | y << 8;
                rawPairs_[raw >> 6] |= std::uint64_t(1) << (raw & 63);
                for (const unsigned z : thirds) {
                    const unsigned third = tripleIndex(raw | z << 16);
                    rawTriples_[third >> 6] |= std::uint64_t(1) << (third & 63);
                }
            }
        if (!((pairs_[key >> 6] >> (key & 63)) & 1)) {
            pairs_[key >> 6] |= std::uint64_t(1) << (key & 63);
            index_[key] = std::uint16_t(candidates_.size());
            candidates_.emplace_back();
        }
        std::vector<Candidate>& list = candidates_[index_[key]];
        const auto same = std::find_if(list.begin(), list.end(), [&](const Candidate& c) {
            return c.text == text && c.caseless == caseless && c.place == place;
        });
        if (same != list.end())
            same->rules |= rules;
        else
            list.push_back(Candidate{std::move(text), rules, caseless, place});
    }

    // The rules of the numbers of ':'-separated fields ("\:" does not
    // separate) that a word of the line (between white space) has.
    Mask colonMatches(std::string_view line) const
    {
        Mask found = 0;
        const auto wordHas = [&](int colons) {
            for (const auto& [fields, bit] : colonRules_)
                if (colons + 1 == fields)
                    found |= bit;
        };
        const auto* data = reinterpret_cast<const std::uint8_t*>(line.data());
        // Most lines have fewer colons than the fewest fields a rule wants
        // (a count the compiler does many bytes at a time).
        std::size_t all = 0;
        for (std::size_t i = 0; i < line.size(); ++i)
            all += data[i] == ':';
        if (all + 1 < fewestColonFields_)
            return 0;
        if (std::memchr(data, '\\', line.size())) {
            int colons = 0;
            for (std::size_t i = 0; i < line.size(); ++i) {
                const char c = line[i];
                if (c == '\\') {
                    ++i;
                } else if (c == ':') {
                    ++colons;
                } else if (byteKinds_[std::uint8_t(c)] == 2) {
                    wordHas(colons);
                    colons = 0;
                }
            }
            wordHas(colons);
            return found;
        }
        // Without escapes, one pass with no branch on the bytes: the counts
        // of colons that the words of the line end with, as bits.
        std::uint32_t seen = 0;
        std::uint32_t colons = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const std::uint8_t kind = byteKinds_[data[i]];
            const std::uint32_t blank = kind >> 1;
            seen |= blank << std::min<std::uint32_t>(colons, 31);
            colons = (colons + (kind & 1)) * (blank ^ 1);
        }
        seen |= 1u << std::min<std::uint32_t>(colons, 31);
        for (const auto& [fields, bit] : colonRules_)
            if (fields - 1 < 31 && (seen >> (fields - 1) & 1))
                found |= bit;
        return found;
    }

    // 1 for a colon, 2 for white space.
    std::array<std::uint8_t, 256> byteKinds_ = [] {
        std::array<std::uint8_t, 256> kinds{};
        kinds[':'] = 1;
        for (const char c : {' ', '\t', '\r', '\n', '\f', '\v'})
            kinds[std::uint8_t(c)] = 2;
        return kinds;
    }();

    std::array<std::uint8_t, 256> lower_{};
    // The first three bytes as they are, hashed into 2^17 bits (a table
    // that stays in the first-level cache).
    static unsigned tripleIndex(unsigned bytes) { return (bytes * 0x9E3779B1u) >> 15; }

    // The first two bytes of the literals, folded; and as they may stand
    // in a line (both cases of a caseless literal's letters), with the
    // first three.
    std::array<std::uint64_t, 1024> pairs_{};
    std::array<std::uint64_t, 1024> rawPairs_{};
    std::vector<std::uint64_t> rawTriples_ = std::vector<std::uint64_t>(std::size_t(1) << 11);
    std::array<std::uint16_t, 65536> index_{};
    std::vector<std::vector<Candidate>> candidates_;
    std::vector<std::pair<int, Mask>> colonRules_;
    std::size_t fewestColonFields_ = std::size_t(-1);
};

const LiteralScan& literalScan()
{
    static const LiteralScan scan;
    return scan;
}

// The end of a quoted part that starts at `from` (its opening quote), one
// past its closing quote, or the end of the line when it does not close.
std::size_t quotedEnd(std::string_view line, std::size_t from)
{
    const char quote = line[from];
    const std::size_t close = line.find(quote, from + 1);
    return close == std::string_view::npos ? line.size() : close + 1;
}

bool isShellBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A shell word from `from`: quoted parts and what is glued to them.
std::size_t shellWordEnd(std::string_view line, std::size_t from, std::string_view stops = {})
{
    std::size_t i = from;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '\'' || c == '"') {
            i = quotedEnd(line, i);
            continue;
        }
        if (isShellBlank(c) || stops.find(c) != std::string_view::npos)
            break;
        ++i;
    }
    return i;
}

bool startsWith(std::string_view line, std::size_t at, std::string_view text)
{
    return line.substr(at, text.size()) == text;
}

// A bare credential value stops at a comma, a semicolon or the Chinese
// punctuation that ends a clause, besides white space.
bool isBareStop(std::string_view line, std::size_t i, std::size_t* width)
{
    static const std::string_view wide[] = {"，", "；", "、", "。", "“", "”", "「", "」"};
    const char c = line[i];
    *width = 1;
    if (isShellBlank(c) || c == ',' || c == ';')
        return true;
    if (std::uint8_t(c) >= 0x80)
        for (std::string_view w : wide)
            if (startsWith(line, i, w)) {
                *width = w.size();
                return true;
            }
    return false;
}

std::size_t bareWordEnd(std::string_view line, std::size_t from, bool stopAtBrackets, bool glued = false)
{
    std::size_t i = from;
    while (i < line.size()) {
        const char c = line[i];
        if (c == '\'' || c == '"') {
            i = quotedEnd(line, i);
            continue;
        }
        std::size_t width = 1;
        if (isBareStop(line, i, &width))
            break;
        // A JSON member's value ends at its object's "}"; after a closing
        // quote "]", ")" and ">" close what the quoted value stood in.
        if (stopAtBrackets && (c == '}' || (glued && (c == ']' || c == ')' || c == '>'))))
            break;
        ++i;
    }
    return i;
}

// The value of a rule with a shape, from `from`: [start, end) goes, the
// opening and closing quotes around it stay.
struct Value {
    std::size_t end = 0;
    std::string_view open;
    std::string_view close;
    bool empty = true;
};

// `json`: the value of a JSON member, which a closing bracket ends.
Value valueAt(std::string_view line, std::size_t from, ValueShape shape, bool json)
{
    Value value;
    value.end = from;
    if (from >= line.size())
        return value;
    const char first = line[from];
    switch (shape) {
    case ValueShape::inPattern:
        return value;
    case ValueShape::shellWordNoDash:
        if (first == '-')
            return value;
        [[fallthrough]];
    case ValueShape::shellWord:
        value.end = shellWordEnd(line, from);
        break;
    case ValueShape::tokenCharacters: {
        std::size_t i = from;
        while (i < line.size()) {
            const char c = line[i];
            const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
                || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
            // U+212A and U+017F are letters to a caseless reader.
            if (!token && !startsWith(line, i, "\xE2\x84\xAA") && !startsWith(line, i, "\xC5\xBF"))
                break;
            i += token ? 1 : (std::uint8_t(c) == 0xE2 ? 3 : 2);
        }
        value.end = i;
        break;
    }
    case ValueShape::restOfLine: {
        std::size_t i = from;
        std::size_t last = from; // one past the last character that is no blank
        while (i < line.size()) {
            const char c = line[i];
            if (c == '"' || c == '\'' || c == '`')
                break;
            if (c == '\\') {
                if (i + 1 >= line.size() || line[i + 1] == '\r')
                    break;
                i += 2;
                last = i;
                continue;
            }
            ++i;
            if (!isShellBlank(c))
                last = i;
        }
        value.end = last;
        break;
    }
    case ValueShape::credential: {
        // The glued tail after a closing quote ends where a bare value
        // would, and before a closing bracket (the end of a JSON object).
        const auto glued = [&](std::size_t at) { return bareWordEnd(line, at, true, true); };
        if (first == '"' || first == '\'') {
            std::size_t i = from + 1;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i];
                if (c == first) {
                    closed = true;
                    break;
                }
                if (c == '\r')
                    break;
                // In double quotes a backslash escapes the next character.
                i += (first == '"' && c == '\\' && i + 1 < line.size() && line[i + 1] != '\r') ? 2 : 1;
            }
            value.open = line.substr(from, 1);
            if (!closed) {
                value.end = i;
            } else {
                value.close = line.substr(i, 1);
                value.end = glued(i + 1);
            }
            value.empty = false;
            return value;
        }
        if (startsWith(line, from, "\\\"")) {
            std::size_t i = from + 2;
            bool closed = false;
            while (i < line.size() && line[i] != '\r') {
                if (startsWith(line, i, "\\\"")) {
                    closed = true;
                    break;
                }
                i += line[i] == '\\' && i + 1 < line.size() ? 2 : 1;
            }
            value.open = line.substr(from, 2);
            value.close = closed ? line.substr(i, 2) : std::string_view();
            value.end = closed ? i + 2 : i;
            value.empty = false;
            return value;
        }
        for (const auto& [opening, closing] : {std::pair<std::string_view, std::string_view>{"“", "”"},
                                               {"「", "」"}, {"『", "』"}}) {
            if (!startsWith(line, from, opening))
                continue;
            const std::size_t close = line.find(closing, from + opening.size());
            value.open = line.substr(from, opening.size());
            if (close == std::string_view::npos) {
                std::size_t end = line.size();
                if (end > from && line[end - 1] == '\r')
                    --end;
                value.end = end;
            } else {
                value.close = line.substr(close, closing.size());
                value.end = close + closing.size();
            }
            value.empty = false;
            return value;
        }
        value.end = bareWordEnd(line, from, json);
        break;
    }
    }
    value.empty = value.end == from;
    return value;
}

// The content of a JSON string with its escapes decoded (as UTF-8); an
// escape it cannot read stays as it is.
std::string decodedJSONString(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto hex = [&](std::size_t at) -> int {
        if (at + 4 > text.size())
            return -1;
        int value = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char c = text[k];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        return value;
    };
    const auto append = [&](char32_t code) {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char e = text[i + 1];
        if (e == 'u') {
            const int unit = hex(i + 2);
            if (unit < 0) {
                out += c;
                continue;
            }
            char32_t code = char32_t(unit);
            i += 5;
            if (unit >= 0xD800 && unit < 0xDC00 && i + 6 < text.size() + 0 && text[i + 1] == '\\'
                && text[i + 2] == 'u') {
                const int low = hex(i + 3);
                if (low >= 0xDC00 && low < 0xE000) {
                    code = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
                    i += 6;
                }
            }
            append(code);
            continue;
        }
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
        ++i;
    }
    return out;
}

// Every match of the rule in the line replaced; false when there was none.
bool applyRule(const CompiledRule& rule, std::string_view line, std::string& out)
{
    const RE2& expression = *rule.expression;
    // A rule whose value is read by hand keeps its whole match: the
    // automaton alone finds it, no groups needed.
    const bool wholeMatch = rule.value != ValueShape::inPattern && !rule.decodedName;
    const int groups = wholeMatch ? 1 : std::min(1 + expression.NumberOfCapturingGroups(), 10);
    re2::StringPiece match[10];
    const re2::StringPiece text(line.data(), line.size());
    std::size_t from = 0;
    std::size_t copied = 0;
    bool any = false;
    while (from <= line.size() && expression.Match(text, from, line.size(), RE2::UNANCHORED, match, groups)) {
        const std::size_t start = std::size_t(match[0].data() - line.data());
        const std::size_t end = start + match[0].size();
        from = end > start ? end : end + 1;
        Value value;
        if (rule.value != ValueShape::inPattern) {
            value = valueAt(line, end, rule.value, bool(rule.decodedName));
            if (value.empty)
                continue;
            from = std::max(from, value.end);
        }
        const std::string_view whole = line.substr(start, (rule.value == ValueShape::inPattern ? end : value.end) - start);
        // The exceptions are short lines of configuration.
        if (rule.unless && whole.size() <= 4096
            && RE2::FullMatch(re2::StringPiece(whole.data(), whole.size()), *rule.unless))
            continue;
        if (rule.decodedName && groups > 2) {
            const std::string name = decodedJSONString(std::string_view(match[2].data(), match[2].size()));
            if (!RE2::FullMatch(name, *rule.decodedName))
                continue;
        }
        if (!any)
            out.clear();
        any = true;
        out.append(line.substr(copied, start - copied));
        if (rule.value == ValueShape::inPattern) {
            for (const auto& [group, literal] : rule.replacement) {
                if (group < 0)
                    out += literal;
                else if (group < groups && match[group].data())
                    out.append(match[group].data(), match[group].size());
            }
            copied = end;
        } else {
            out.append(line.substr(start, end - start));
            out += value.open;
            out += markerUTF8();
            out += value.close;
            copied = value.end;
        }
    }
    if (any)
        out.append(line.substr(copied));
    return any;
}

// Private-key blocks -------------------------------------------------------

const RE2& pemBegin()
{
    static const std::unique_ptr<RE2> expression = compile(QString::fromUtf8(
        "(?i)----*" TW_H "*BEGIN" TW_H "+(?:[A-Z0-9]+" TW_H "+)*PRIVATE" TW_H "+KEY(?:" TW_H "+BLOCK)?" TW_H "*-{3,}"));
    return *expression;
}

const RE2& pemEnd()
{
    static const std::unique_ptr<RE2> expression = compile(QString::fromUtf8(
        "(?i)----*" TW_H "*END" TW_H "+(?:[A-Z0-9]+" TW_H "+)*PRIVATE" TW_H "+KEY(?:" TW_H "+BLOCK)?" TW_H "*-{3,}"));
    return *expression;
}

const RE2& puttyBegin()
{
    static const std::unique_ptr<RE2> expression = compile(QStringLiteral("PuTTY-User-Key-File-[0-9]+:"));
    return *expression;
}

const RE2& puttyEnd()
{
    static const std::unique_ptr<RE2> expression = compile(QStringLiteral("Private-(?:MAC|Hash):[^\\r\\n]*"));
    return *expression;
}

#undef TW_H

std::optional<std::pair<std::size_t, std::size_t>> find(const RE2& expression, std::string_view text, std::size_t from,
                                                        std::size_t to)
{
    re2::StringPiece match;
    if (from > to || !expression.Match(re2::StringPiece(text.data(), text.size()), from, to, RE2::UNANCHORED, &match, 1))
        return std::nullopt;
    const std::size_t start = std::size_t(match.data() - text.data());
    return std::make_pair(start, start + match.size());
}

// A line of a key's body: base64 alone (blanks around it and a CR aside),
// no longer than a key file's lines are.
bool isKeyBodyLine(std::string_view line)
{
    if (line.size() > 256)
        return false;
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && (line[begin] == ' ' || line[begin] == '\t'))
        ++begin;
    while (end > begin && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
        --end;
    if (begin == end)
        return false;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = line[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
              || c == '='))
            return false;
    }
    return true;
}

// A key body line long enough, in both letter cases, not to be a word or
// a hexadecimal digest.
bool isFullKeyBodyLine(std::string_view line)
{
    if (!isKeyBodyLine(line))
        return false;
    std::size_t letters = 0;
    bool upper = false;
    bool lower = false;
    for (const char c : line) {
        upper |= c >= 'A' && c <= 'Z';
        lower |= c >= 'a' && c <= 'z';
        letters += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    }
    return letters >= 40 && upper && lower;
}

// The header lines inside a key file (PEM's and PuTTY's).
bool isKeyHeaderLine(std::string_view line)
{
    std::size_t begin = 0;
    while (begin < line.size() && (line[begin] == ' ' || line[begin] == '\t'))
        ++begin;
    line.remove_prefix(begin);
    for (std::string_view header : {"Proc-Type:", "DEK-Info:", "Comment:", "Private-Lines:", "Public-Lines:",
                                    "Encryption:", "Key-Derivation:", "Argon2-Memory:", "Argon2-Passes:",
                                    "Argon2-Parallelism:", "Argon2-Salt:"})
        if (line.substr(0, header.size()) == header)
            return true;
    return false;
}

// Where the key material before an END with no BEGIN starts: the start
// of the key-body and header lines right before it, up to the start of
// the text.
std::size_t keyBodyStart(std::string_view text, std::size_t endMarker)
{
    std::size_t lineStart = text.rfind('\n', endMarker == 0 ? 0 : endMarker - 1);
    lineStart = (lineStart == std::string_view::npos || endMarker == 0) ? 0 : lineStart + 1;
    if (lineStart < endMarker && !isKeyBodyLine(text.substr(lineStart, endMarker - lineStart)))
        return endMarker;
    std::size_t start = lineStart;
    while (start > 0) {
        const std::size_t previousEnd = start - 1; // the line feed
        std::size_t previousStart = previousEnd == 0 ? std::string_view::npos : text.rfind('\n', previousEnd - 1);
        previousStart = previousStart == std::string_view::npos ? 0 : previousStart + 1;
        const std::string_view previous = text.substr(previousStart, previousEnd - previousStart);
        if (!isKeyBodyLine(previous) && !isKeyHeaderLine(previous))
            break;
        start = previousStart;
    }
    return start;
}

using Range = std::pair<std::size_t, std::size_t>;

// One kind of block over the text: every BEGIN to the nearest END after
// it, a BEGIN with no END to the end of the text, and an END before the
// first BEGIN back over the key lines before it.
// `find` looks for an expression's first match in [from, to) of the text.
template <class Find>
void findBlocks(const RE2& begin, const RE2& end, std::string_view text, std::vector<Range>& blocks, const Find& find)
{
    std::optional<Range> opening = find(begin, 0, text.size());
    if (const auto closing = find(end, 0, opening ? opening->first : text.size())) {
        blocks.emplace_back(keyBodyStart(text, closing->first), closing->second);
        opening = find(begin, closing->second, text.size());
    }
    while (opening) {
        const auto closing = find(end, opening->second, text.size());
        if (!closing) {
            blocks.emplace_back(opening->first, text.size());
            break;
        }
        blocks.emplace_back(opening->first, closing->second);
        opening = find(begin, closing->second, text.size());
    }
}

// A text that starts with key-body lines (a window of output that opens
// inside a key): those lines, when one of them has a key line's length.
std::optional<Range> leadingKeyBody(std::string_view text)
{
    std::size_t at = 0;
    std::size_t runEnd = 0;
    bool full = false;
    while (at < text.size()) {
        std::size_t lineEnd = text.find('\n', at);
        if (lineEnd == std::string_view::npos)
            lineEnd = text.size();
        const std::string_view line = text.substr(at, lineEnd - at);
        if (!isKeyBodyLine(line))
            break;
        full |= isFullKeyBodyLine(line);
        runEnd = line.back() == '\r' ? lineEnd - 1 : lineEnd;
        at = lineEnd + 1;
    }
    if (!full)
        return std::nullopt;
    return Range{0, runEnd};
}

// The blocks of every kind, in order, overlapping ones joined.
// With `markerLines`, the expressions run only on those lines of the text
// (sorted): none of their matches holds a line feed, and every one is on a
// line that keyMarkerLines() gives.
std::vector<Range> keyBlocks(std::string_view text, const std::vector<Range>* markerLines = nullptr)
{
    std::vector<Range> blocks;
    const auto inWhole = [&](const RE2& expression, std::size_t from, std::size_t to) {
        return find(expression, text, from, to);
    };
    const auto onLines = [&](const RE2& expression, std::size_t from, std::size_t to) -> std::optional<Range> {
        auto line = std::lower_bound(markerLines->begin(), markerLines->end(), from,
                                     [](const Range& r, std::size_t at) { return r.second < at; });
        for (; line != markerLines->end() && line->first < to; ++line)
            if (const auto match = find(expression, text, std::max(from, line->first), std::min(to, line->second)))
                return match;
        return std::nullopt;
    };
    if (markerLines) {
        findBlocks(pemBegin(), pemEnd(), text, blocks, onLines);
        findBlocks(puttyBegin(), puttyEnd(), text, blocks, onLines);
    } else {
        findBlocks(pemBegin(), pemEnd(), text, blocks, inWhole);
        findBlocks(puttyBegin(), puttyEnd(), text, blocks, inWhole);
    }
    if (const std::optional<Range> leading = leadingKeyBody(text))
        blocks.push_back(*leading);
    std::sort(blocks.begin(), blocks.end());
    std::vector<Range> joined;
    for (const Range& block : blocks) {
        if (!joined.empty() && block.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, block.second);
        else
            joined.push_back(block);
    }
    return joined;
}


// The lines of [from, to) of the text (which starts a line there) that may
// hold the BEGIN or END line of a key block: every match of the block
// expressions holds "private" in some letter case (the PEM ones read
// case-insensitively, PuTTY's "Private-MAC:"), or "PuTTY-User-Key-File-".
// Each line is [start, end) without its line feed.
void keyMarkerLines(std::string_view text, std::size_t from, std::size_t to, std::vector<Range>& lines)
{
    static constexpr std::string_view putty = "PuTTY-User-Key-File-";
    const auto addLineOf = [&](std::size_t at) {
        if (!lines.empty() && lines.back().second >= at)
            return;
        const std::size_t feed = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
        const std::size_t start = feed == std::string_view::npos || feed < from ? from : feed + 1;
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        lines.emplace_back(start, end);
    };
    const auto isPrivate = [&](std::size_t at) {
        static constexpr std::string_view word = "private";
        if (at + word.size() > text.size())
            return false;
        for (std::size_t j = 0; j < word.size(); ++j)
            if ((text[at + j] | 0x20) != word[j])
                return false;
        return true;
    };
    // The "v" of "private", in either case, found a block of bytes at a time.
    std::size_t nextLower = from;
    std::size_t nextUpper = from;
    std::size_t nextPutty = from;
    const auto next = [&](std::size_t& at, char c) {
        const void* found = at < to ? std::memchr(text.data() + at, c, to - at) : nullptr;
        at = found ? std::size_t(static_cast<const char*>(found) - text.data()) : to;
    };
    next(nextLower, 'v');
    next(nextUpper, 'V');
    nextPutty = text.substr(0, to).find(putty, from);
    if (nextPutty == std::string_view::npos)
        nextPutty = to;
    while (nextLower < to || nextUpper < to || nextPutty < to) {
        const std::size_t at = std::min({nextLower, nextUpper, nextPutty});
        if (at == nextPutty) {
            addLineOf(at);
            nextPutty = text.substr(0, to).find(putty, at + 1);
            if (nextPutty == std::string_view::npos)
                nextPutty = to;
            continue;
        }
        if (at >= from + 3 && isPrivate(at - 3))
            addLineOf(at - 3);
        const bool lower = at == nextLower;
        std::size_t& which = lower ? nextLower : nextUpper;
        ++which;
        next(which, lower ? 'v' : 'V');
    }
}

// The indentation of a line in spaces, or -1 for a blank line.
int indentationOf(std::string_view line)
{
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ')
        ++i;
    for (std::size_t j = i; j < line.size(); ++j)
        if (!isShellBlank(line[j]))
            return int(i);
    return -1;
}

std::string_view viewOf(const QByteArray& bytes) { return std::string_view(bytes.constData(), std::size_t(bytes.size())); }

// The UTF-16 code units of UTF-8 text (every byte that does not continue a
// character starts one unit, a four-byte one two): how far the same text
// reaches in the QString it was converted from.
qsizetype utf16Units(std::string_view bytes)
{
    qsizetype units = 0;
    std::size_t i = 0;
    // Eight ASCII bytes at a time, the common case.
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (!(word & 0x8080808080808080u)) {
            units += 8;
            continue;
        }
        for (std::size_t j = i; j < i + 8; ++j) {
            const auto b = std::uint8_t(bytes[j]);
            units += (b & 0xC0) != 0x80;
            units += b >= 0xF0;
        }
    }
    for (; i < bytes.size(); ++i) {
        const auto b = std::uint8_t(bytes[i]);
        units += (b & 0xC0) != 0x80;
        units += b >= 0xF0;
    }
    return units;
}

// A change of the UTF-8 text: [start, end) becomes `text`.
struct Change {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string text;
};

// The original text with the changes made: the unchanged parts copied as
// they were (lone surrogates among them), the changed ones converted.
QString withChanges(const QString& original, std::string_view bytes, const std::vector<Change>& changes)
{
    QString out;
    out.reserve(original.size() + qsizetype(changes.size()) * 8);
    const QStringView source(original);
    std::size_t byteAt = 0;
    qsizetype unitAt = 0;
    for (const Change& change : changes) {
        const qsizetype kept = utf16Units(bytes.substr(byteAt, change.start - byteAt));
        out += source.mid(unitAt, kept);
        unitAt += kept + utf16Units(bytes.substr(change.start, change.end - change.start));
        out += QString::fromUtf8(change.text.data(), qsizetype(change.text.size()));
        byteAt = change.end;
    }
    out += source.mid(unitAt);
    return out;
}

// The line rules over the lines of `whole` that start in [from, to), with
// the key blocks (sorted, none across the line feed before `from`) each
// becoming the marker within its line. `blockIndentation` is the state of a
// YAML block scalar of a credential (its header's indentation, or -1) on
// entry and on return. With `calmFrom` set, the run stops at the first line
// start after `from`, not past *calmFrom, where no block scalar is open, and
// returns that start (`to` when it ran through). `firstHeader`, when given,
// gets the start of the first line that opened a block scalar.
struct LineRun {
    std::vector<Change> changes;
    int blockIndentation = -1;
    std::size_t firstHeader = std::string_view::npos;
};

std::size_t redactLines(std::string_view whole, const std::vector<Range>& blocks, std::size_t from, std::size_t to,
                        bool everyLine, LineRun& run, std::optional<std::size_t> calmFrom = std::nullopt)
{
    const std::vector<CompiledRule>& rules = compiledRules();
    const Mask everyRule = rules.size() >= 64 ? ~Mask(0) : (Mask(1) << rules.size()) - 1;
    // The credential pairs hold every name a block scalar's header holds.
    Mask pairRule = 0;
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (rules[i].value == ValueShape::credential && !rules[i].decodedName)
            pairRule |= Mask(1) << i;
    const LiteralScan& scan = literalScan();
    std::vector<Change>& changes = run.changes;
    int& blockIndentation = run.blockIndentation;
    std::size_t nextBlock = std::size_t(
        std::lower_bound(blocks.begin(), blocks.end(), from, [](const Range& r, std::size_t at) { return r.first < at; })
        - blocks.begin());
    std::string line;
    std::string joined;
    std::string replaced;
    for (std::size_t start = from; start < to;) {
        if (calmFrom && start > from && start <= *calmFrom && blockIndentation < 0)
            return start;
        std::size_t end = whole.find('\n', start);
        if (end == std::string_view::npos)
            end = whole.size();
        std::string_view view = whole.substr(start, end - start);
        bool lineChanged = false;
        // A line with key blocks in it: the blocks become the marker, and
        // the line runs on to the line feed after the last of them.
        if (nextBlock < blocks.size() && blocks[nextBlock].first <= end) {
            joined.clear();
            std::size_t at = start;
            while (nextBlock < blocks.size() && blocks[nextBlock].first <= end) {
                joined.append(whole.substr(at, blocks[nextBlock].first - at));
                joined += markerUTF8();
                at = blocks[nextBlock].second;
                ++nextBlock;
                end = at >= whole.size() ? whole.size() : whole.find('\n', at);
                if (end == std::string_view::npos)
                    end = whole.size();
            }
            joined.append(whole.substr(at, end - at));
            line = joined;
            view = joined;
            lineChanged = true;
        }
        if (blockIndentation >= 0 && !lineChanged) {
            const int indentation = indentationOf(view);
            if (indentation < 0) {
                start = end + 1;
                continue;
            }
            if (indentation > blockIndentation) {
                const std::string_view content = view.substr(std::size_t(indentation));
                const bool cr = !content.empty() && content.back() == '\r';
                line.assign(view.substr(0, std::size_t(indentation)));
                line += markerUTF8();
                if (cr)
                    line += '\r';
                if (line != view)
                    changes.push_back(Change{start, end, line});
                start = end + 1;
                continue;
            }
            blockIndentation = -1;
        }
        const Mask candidates = view.empty() ? 0 : everyLine ? everyRule : scan.mayMatch(view);
        if ((candidates & pairRule) && blockIndentation < 0) {
            re2::StringPiece header[2];
            if (yamlHeader().Match(re2::StringPiece(view.data(), view.size()), 0, view.size(), RE2::ANCHOR_START,
                                   header, 2)) {
                blockIndentation = int(header[1].size());
                if (run.firstHeader == std::string_view::npos)
                    run.firstHeader = start;
            }
        }
        for (std::size_t index = 0; candidates && index < rules.size(); ++index) {
            const Mask bit = Mask(1) << index;
            if (!(candidates & bit) || !rules[index].expression)
                continue;
            if (applyRule(rules[index], lineChanged ? std::string_view(line) : view, replaced)) {
                line.swap(replaced);
                lineChanged = true;
            }
        }
        if (lineChanged)
            changes.push_back(Change{start, end, line});
        start = end + 1;
    }
    return to;
}

QString redacted(const QString& text, bool everyLine)
{
    if (text.isEmpty())
        return text;
    const QByteArray current = text.toUtf8();
    const std::string_view whole = viewOf(current);

    // The blocks across lines, on the whole text; each becomes the marker
    // within its line, and the line rules see the line as it is then.
    const std::vector<Range> blocks = keyBlocks(whole);

    // The rest line by line: no match of theirs holds a line feed. Only the
    // lines that change are copied.
    LineRun run;
    redactLines(whole, blocks, 0, whole.size() + 1, everyLine, run);
    if (run.changes.empty())
        return text;
    return withChanges(text, whole, run.changes);
}

// Long texts ---------------------------------------------------------------
//
// A long text is worked in pieces of whole lines on a few threads: its
// UTF-8, the line rules and the result. The key blocks are found on the
// whole text first, as above, and no piece starts inside one (nor inside the
// line a block runs on to). A piece's lines run as if no YAML block scalar
// were open at its start; the pieces after one that ends inside a block
// scalar run again, in order, from the true state, up to the first line
// where both runs agree that none is open.

// Runs work(i) for every i in [0, count) on the calling thread and up to
// `threads` - 1 others.
template <class Work>
void inParallel(std::size_t count, int threads, const Work& work)
{
    std::atomic<std::size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    const auto drain = [&] {
        try {
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
                work(i);
        } catch (...) {
            next.store(count);
            const std::lock_guard<std::mutex> lock(failureLock);
            if (!failure)
                failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t extra = count == 0 ? 0 : std::min(std::size_t(std::max(threads, 1) - 1), count - 1);
    try {
        for (std::size_t i = 0; i < extra; ++i)
            helpers.emplace_back(drain);
    } catch (const std::system_error&) {
        // No thread to be had: the calling thread does the rest.
    }
    drain();
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
}

// The UTF-8 of UTF-16 text as QString::toUtf8() writes it: a surrogate
// without its other half becomes "?".
std::size_t utf8Size(QStringView text)
{
    const char16_t* data = text.utf16();
    const std::size_t size = std::size_t(text.size());
    std::size_t bytes = 0;
    std::size_t i = 0;
    while (i < size) {
        // Four ASCII units at a time, the common case.
        if (i + 4 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if (!(word & 0xFF80FF80FF80FF80u)) {
                bytes += 4;
                i += 4;
                continue;
            }
        }
        const char16_t c = data[i];
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < size && data[i + 1] >= 0xDC00 && data[i + 1] < 0xE000) {
            bytes += 4;
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            bytes += 1;
        } else {
            bytes += 3;
        }
        ++i;
    }
    return bytes;
}

char* appendUtf8(QStringView text, char* out)
{
    const char16_t* data = text.utf16();
    const std::size_t size = std::size_t(text.size());
    std::size_t i = 0;
    while (i < size) {
        if (i + 4 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if (!(word & 0xFF80FF80FF80FF80u)) {
                out[0] = char(word);
                out[1] = char(word >> 16);
                out[2] = char(word >> 32);
                out[3] = char(word >> 48);
                out += 4;
                i += 4;
                continue;
            }
        }
        const char32_t c = data[i];
        if (c < 0x80) {
            *out++ = char(c);
        } else if (c < 0x800) {
            *out++ = char(0xC0 | (c >> 6));
            *out++ = char(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < size && data[i + 1] >= 0xDC00 && data[i + 1] < 0xE000) {
            const char32_t code = 0x10000 + ((c - 0xD800) << 10) + (char32_t(data[i + 1]) - 0xDC00);
            *out++ = char(0xF0 | (code >> 18));
            *out++ = char(0x80 | ((code >> 12) & 0x3F));
            *out++ = char(0x80 | ((code >> 6) & 0x3F));
            *out++ = char(0x80 | (code & 0x3F));
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            *out++ = '?';
        } else {
            *out++ = char(0xE0 | (c >> 12));
            *out++ = char(0x80 | ((c >> 6) & 0x3F));
            *out++ = char(0x80 | (c & 0x3F));
        }
        ++i;
    }
    return out;
}

// Where a piece starts: in the UTF-16 text and in its UTF-8.
struct PieceStart {
    qsizetype unit = 0;
    std::size_t byte = 0;
};

// A change with the text it puts in, as UTF-16, and where it stands in the
// original text.
struct UnitChange {
    qsizetype start = 0;
    qsizetype end = 0;
    QString text;
};

QString redactedInPieces(const QString& text, qsizetype pieceUnits, int threads)
{
    if (text.isEmpty())
        return text;
    const QStringView source(text);
    pieceUnits = std::max<qsizetype>(pieceUnits, 1);

    // Pieces of whole lines, each at least pieceUnits long but the last.
    std::vector<PieceStart> starts{PieceStart{}};
    for (qsizetype at = pieceUnits; at < source.size();) {
        const qsizetype feed = source.indexOf(QLatin1Char('\n'), at - 1);
        if (feed < 0 || feed + 1 >= source.size())
            break;
        starts.push_back(PieceStart{feed + 1, 0});
        at = feed + 1 + pieceUnits;
    }
    const auto unitEnd = [&](std::size_t piece) {
        return piece + 1 < starts.size() ? starts[piece + 1].unit : source.size();
    };

    // The UTF-8, written by the pieces into one buffer.
    std::vector<std::size_t> sizes(starts.size());
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        sizes[piece] = utf8Size(source.mid(starts[piece].unit, unitEnd(piece) - starts[piece].unit));
    });
    std::size_t total = 0;
    for (std::size_t piece = 0; piece < starts.size(); ++piece) {
        starts[piece].byte = total;
        total += sizes[piece];
    }
    std::unique_ptr<char[]> bytes(new char[std::max<std::size_t>(total, 1)]);
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        appendUtf8(source.mid(starts[piece].unit, unitEnd(piece) - starts[piece].unit), bytes.get() + starts[piece].byte);
    });
    const std::string_view whole(bytes.get(), total);

    // The lines that may hold a block's BEGIN or END line, looked for by
    // the pieces; the blocks themselves in order on those lines alone.
    std::vector<std::vector<Range>> markerLinesOf(starts.size());
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        const std::size_t to = piece + 1 < starts.size() ? starts[piece + 1].byte : whole.size();
        keyMarkerLines(whole, starts[piece].byte, to, markerLinesOf[piece]);
    });
    std::vector<Range> markerLines;
    for (const std::vector<Range>& lines : markerLinesOf)
        markerLines.insert(markerLines.end(), lines.begin(), lines.end());
    const std::vector<Range> blocks = keyBlocks(whole, &markerLines);
    // No piece starts inside a block: a line feed in one ends no line.
    {
        std::vector<PieceStart> kept{starts.front()};
        std::size_t block = 0;
        for (std::size_t piece = 1; piece < starts.size(); ++piece) {
            const std::size_t feed = starts[piece].byte - 1;
            while (block < blocks.size() && blocks[block].second <= feed)
                ++block;
            if (block < blocks.size() && blocks[block].first <= feed)
                continue;
            kept.push_back(starts[piece]);
        }
        starts.swap(kept);
    }
    const auto byteEnd = [&](std::size_t piece) {
        return piece + 1 < starts.size() ? starts[piece + 1].byte : whole.size() + 1;
    };

    // The lines of every piece as if no block scalar were open at its start.
    std::vector<LineRun> runs(starts.size());
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        redactLines(whole, blocks, starts[piece].byte, byteEnd(piece), false, runs[piece]);
    });
    // Then, in order, the pieces that start inside one again.
    for (std::size_t piece = 1; piece < starts.size(); ++piece) {
        const int open = runs[piece - 1].blockIndentation;
        if (open < 0)
            continue;
        LineRun again;
        again.blockIndentation = open;
        const std::size_t calm = std::min(runs[piece].firstHeader, byteEnd(piece));
        const std::size_t agreed = redactLines(whole, blocks, starts[piece].byte, byteEnd(piece), false, again, calm);
        if (agreed < byteEnd(piece)) {
            for (const Change& change : runs[piece].changes)
                if (change.start >= agreed)
                    again.changes.push_back(change);
            again.blockIndentation = runs[piece].blockIndentation;
        }
        again.firstHeader = runs[piece].firstHeader;
        runs[piece] = std::move(again);
    }

    // The result: what did not change copied from the original (lone
    // surrogates among it), the changed lines converted.
    std::vector<std::vector<UnitChange>> converted(starts.size());
    std::vector<qsizetype> lengths(starts.size());
    bool any = false;
    for (const LineRun& run : runs)
        any = any || !run.changes.empty();
    if (!any)
        return text;
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        std::size_t byteAt = starts[piece].byte;
        qsizetype unitAt = starts[piece].unit;
        qsizetype length = (piece + 1 < starts.size() ? starts[piece + 1].unit : source.size()) - unitAt;
        for (const Change& change : runs[piece].changes) {
            UnitChange unitChange;
            unitChange.start = unitAt + utf16Units(whole.substr(byteAt, change.start - byteAt));
            unitChange.end = unitChange.start + utf16Units(whole.substr(change.start, change.end - change.start));
            unitChange.text = QString::fromUtf8(change.text.data(), qsizetype(change.text.size()));
            length += unitChange.text.size() - (unitChange.end - unitChange.start);
            byteAt = change.end;
            unitAt = unitChange.end;
            converted[piece].push_back(std::move(unitChange));
        }
        lengths[piece] = length;
    });
    std::vector<qsizetype> offsets(starts.size());
    qsizetype size = 0;
    for (std::size_t piece = 0; piece < starts.size(); ++piece) {
        offsets[piece] = size;
        size += lengths[piece];
    }
    QString out(size, Qt::Uninitialized);
    QChar* target = out.data();
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        QChar* at = target + offsets[piece];
        qsizetype unitAt = starts[piece].unit;
        const auto copy = [&](qsizetype to) {
            std::copy(source.data() + unitAt, source.data() + to, at);
            at += to - unitAt;
        };
        for (const UnitChange& change : converted[piece]) {
            copy(change.start);
            at = std::copy(change.text.constData(), change.text.constData() + change.text.size(), at);
            unitAt = change.end;
        }
        copy(unitEnd(piece));
    });
    return out;
}

// Texts longer than this go in pieces of this many UTF-16 units, on this
// many threads at most.
constexpr qsizetype longTextUnits = qsizetype(4) << 20;
constexpr qsizetype textPieceUnits = qsizetype(1) << 20;
constexpr int textThreads = 4;

int threadsForText()
{
    static const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(textThreads)));
    return threads;
}

// The first place at or after `from` where `needle` (not empty) stands in
// `text`, or -1. The text is looked at for the needle's first and last
// units eight places at a time, and compared whole only where both stand.
qsizetype indexOfSecret(QStringView text, QStringView needle, qsizetype from)
{
    const qsizetype size = needle.size();
    if (from < 0 || size > text.size() - from)
        return -1;
    const char16_t* data = text.utf16();
    const char16_t* const key = needle.utf16();
    const qsizetype last = size - 1;
    qsizetype at = from;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi16(short(key[0]));
    const __m128i final = _mm_set1_epi16(short(key[last]));
    for (; at + last + 8 <= text.size(); at += 8) {
        const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + last));
        // Two bits for every unit where both stand.
        unsigned both = unsigned(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(starts, first), _mm_cmpeq_epi16(ends, final))));
        while (both) {
            const qsizetype candidate = at + qsizetype(std::countr_zero(both) / 2);
            if (last < 1 || std::equal(key + 1, key + last, data + candidate + 1))
                return candidate;
            both &= both - 1;
            both &= both - 1;
        }
    }
#endif
    for (; at + size <= text.size(); ++at)
        if (data[at] == key[0] && std::equal(key + 1, key + size, data + at + 1))
            return at;
    return -1;
}

// `text` with `secret` at each of `hits` (in order, none overlapping)
// replaced by the marker, built by pieces on a few threads.
QString withHitsMasked(QStringView text, qsizetype secretSize, const std::vector<qsizetype>& hits, int threads)
{
    const qsizetype markerSize = marker().size();
    const qsizetype size = text.size() + qsizetype(hits.size()) * (markerSize - secretSize);
    // Where each piece starts in the text, none inside a hit, and the
    // first hit at or after it.
    const std::size_t pieces = std::size_t(std::max<qsizetype>(1, text.size() / textPieceUnits));
    std::vector<std::pair<qsizetype, std::size_t>> starts;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        qsizetype at = qsizetype(double(text.size()) * double(piece) / double(pieces));
        std::size_t hit = std::size_t(std::lower_bound(hits.begin(), hits.end(), at) - hits.begin());
        if (hit > 0 && hits[hit - 1] + secretSize > at)
            at = hits[hit - 1] + secretSize;
        if (!starts.empty() && at <= starts.back().first)
            continue;
        starts.emplace_back(at, hit);
    }
    QString out(size, Qt::Uninitialized);
    QChar* const target = out.data();
    inParallel(starts.size(), threads, [&](std::size_t piece) {
        const auto [from, firstHit] = starts[piece];
        const qsizetype to = piece + 1 < starts.size() ? starts[piece + 1].first : text.size();
        const std::size_t endHit = piece + 1 < starts.size() ? starts[piece + 1].second : hits.size();
        QChar* write = target + from + qsizetype(firstHit) * (markerSize - secretSize);
        qsizetype read = from;
        for (std::size_t hit = firstHit; hit < endHit; ++hit) {
            write = std::copy(text.data() + read, text.data() + hits[hit], write);
            write = std::copy(marker().constData(), marker().constData() + markerSize, write);
            read = hits[hit] + secretSize;
        }
        std::copy(text.data() + read, text.data() + to, write);
    });
    return out;
}

} // namespace

const QList<SecretRedactionRule>& secretRedactionRules()
{
    static const QList<SecretRedactionRule> rules = [] {
        QList<SecretRedactionRule> all;
        for (const TableEntry& entry : table())
            all.append(entry.rule);
        return all;
    }();
    return rules;
}

QString redactSecretValues(const QString& text)
{
    if (text.size() > longTextUnits)
        return redactedInPieces(text, textPieceUnits, threadsForText());
    return redacted(text, false);
}

QString withSecretsMasked(const QString& text, const QStringList& secrets)
{
    // One copy per secret that occurs (QString::replace moves the rest of
    // the text again for every thousand hits, far too slow for long output
    // with many), built by pieces on a few threads when the text is long;
    // once this call owns its copy, a secret no shorter than the marker
    // shrinks it in place behind the search (no fresh memory to fault in).
    QString result = text;
    bool owned = false;
    const QString& replacement = marker();
    for (const QString& secret : secrets) {
        if (secret.isEmpty())
            continue;
        qsizetype at = indexOfSecret(result, secret, 0);
        if (at < 0)
            continue;
        const bool shrinksInPlace = owned && secret.size() >= replacement.size();
        if (result.size() > longTextUnits && !shrinksInPlace) {
            std::vector<qsizetype> hits;
            for (; at >= 0; at = indexOfSecret(result, secret, at + secret.size()))
                hits.push_back(at);
            result = withHitsMasked(result, secret.size(), hits, threadsForText());
            owned = true;
            continue;
        }
        if (shrinksInPlace) {
            // The text only shrinks.
            QChar* data = result.data();
            qsizetype read = 0;
            qsizetype write = 0;
            while (at >= 0) {
                std::copy(data + read, data + at, data + write);
                write += at - read;
                std::copy(replacement.constData(), replacement.constData() + replacement.size(), data + write);
                write += replacement.size();
                read = at + secret.size();
                at = indexOfSecret(result, secret, read);
            }
            std::copy(data + read, data + result.size(), data + write);
            result.truncate(write + (result.size() - read));
            continue;
        }
        QString out;
        out.reserve(result.size() + (secret.size() >= replacement.size() ? 0 : result.size() / 8));
        qsizetype copied = 0;
        while (at >= 0) {
            out += QStringView(result).mid(copied, at - copied);
            out += replacement;
            copied = at + secret.size();
            at = indexOfSecret(result, secret, copied);
        }
        out += QStringView(result).mid(copied);
        result = std::move(out);
        owned = true;
    }
    return result;
}

QString redactSecretValuesInPieces(const QString& text, qsizetype pieceUnits, int threads)
{
    return redactedInPieces(text, pieceUnits, threads);
}

QString redactSecretValuesOnEveryLine(const QString& text) { return redacted(text, true); }

QString withoutUnterminatedPrivateKey(const QString& text)
{
    const QByteArray current = text.toUtf8();
    const std::string_view whole = viewOf(current);
    // The first BEGIN with no END after it; every later one has none either.
    std::optional<std::size_t> cut;
    for (const auto& [begin, end] : {std::pair<const RE2*, const RE2*>{&pemBegin(), &pemEnd()},
                                     {&puttyBegin(), &puttyEnd()}}) {
        auto opening = find(*begin, whole, 0, whole.size());
        while (opening) {
            const auto closing = find(*end, whole, opening->second, whole.size());
            if (!closing) {
                cut = std::min(cut.value_or(opening->first), opening->first);
                break;
            }
            opening = find(*begin, whole, closing->second, whole.size());
        }
    }
    if (!cut)
        return text;
    return text.left(utf16Units(whole.substr(0, *cut))) + marker();
}

} // namespace tw
