#pragma once

// The parts of the redaction behind foundation/SecretRedaction.h, shared by
// its files and by nothing else:
//  - SecretRedactionRules.cpp: the line rules as data, and what makes a
//    name a credential's (its parts, in the languages the program's users
//    write);
//  - SecretRedactionValues.cpp: where a value ends in each syntax, the
//    values that are no secret (placeholders, sizes) and the shape of a
//    random token;
//  - SecretRedactionKeyBlocks.cpp: private-key blocks of every armour across
//    lines;
//  - SecretRedaction.cpp: the driver (the literal prefilter, the rules on
//    each line, the states carried from line to line, long texts in pieces,
//    known secrets).
// Every function here works on UTF-8.

#include "foundation/SecretRedaction.h"

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A blank: NUL (the separator of /proc/*/cmdline), tab, space and the
// Unicode space separators (RE2's \s is ASCII only).
#define TW_REDACTION_BLANK "[\\x00\\t \\x{00A0}\\x{1680}\\x{2000}-\\x{200A}\\x{202F}\\x{205F}\\x{3000}]"

namespace tw::redaction {

using Range = std::pair<std::size_t, std::size_t>;

// The marker as UTF-8.
const std::string& markerUTF8();

// An expression of RE2's syntax, or nothing when it is empty or refused.
std::unique_ptr<RE2> compile(std::string_view pattern);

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
    // comma or a semicolon too (and at "&" or "#" in a URL's query).
    credential,
    // A shell word: quoted parts and what is glued to them, a quote that
    // the line ends before it closes running to the end.
    shellWord,
    // The same, not starting with "-" (another option follows).
    shellWordNoDash,
    // The rest of the line; inside quotes, up to the one that closes them
    // (a quoted part right after "=", a cookie's quoted value, is inside
    // it).
    restOfLine,
    // The characters of a token (letters, digits, ._~+/=-).
    tokenCharacters,
    // A parameter of a URL's query: up to "&", "#", white space, a quote,
    // "<" or ">".
    queryValue,
    // An XML element's content: up to the next "<".
    elementContent,
};

// What a rule asks of a name its match holds.
enum class NameCheck {
    none,
    // Group 2 is a name: it must be a credential's (isCredentialName).
    credential,
    // Group 2 is the content of a JSON string: decoded, it must be a
    // credential's name.
    credentialJSON,
    // Group 2 is an option's name after its first "-": a long option's
    // ("-api-key") or a short one's of lower-case letters alone ("storepass";
    // "-pTopSecret" is "-p" with its value glued on).
    option,
};

// Who finds a rule's matches: RE2, or for the rules whose matches are
// densest in what a line may hold, a reader by hand that finds what the
// rule's expression finds (leftmost, the same bounds; the expression stays
// the rule's definition, and tests hold the two alike).
enum class Reader {
    expression,
    // The credential pairs' name and separator (pairMatchAt).
    pair,
    // A URL's user information (userInfoMatchAt).
    userInfo,
    // A credential's parameter of a URL's query (queryNameMatchAt).
    queryName,
    // An option with its value after a blank (optionMatchAt).
    option,
    // A password hash after a user's name (passwordHashMatchAt).
    passwordHash,
    // A value echoed into a command that reads a password on its standard
    // input (standardInputMatchAt).
    standardInput,
    // An XML element's start tag (elementMatchAt).
    element,
};

struct TableEntry {
    SecretRedactionRule rule;
    Reader reader = Reader::expression;
    ValueShape value = ValueShape::inPattern;
    NameCheck name = NameCheck::none;
    // A value that is no secret (a placeholder, a size) stays.
    bool keepsPlainValues = false;
    // The rule's literals are the credential names' (credentialNameLiterals):
    // a match that holds none of them names no credential.
    bool namesHoldLiterals = false;
    // Every match holds one of these bytes, when set: a line without any
    // is not run through the expression.
    std::string_view needsOneOf;
};

// The line rules, in the order they run.
const std::vector<TableEntry>& table();

// Whether `name` (UTF-8) names a credential: one of its parts (split at
// "_", "-", ".", blanks, digits and changes of letter case) is a credential
// word in one of the languages the program knows, or the name holds one of
// the words of the scripts that write no blanks between words, and its
// last part does not say it holds something about the credential rather
// than the credential (a file, a length, a type, a policy …). `before` is
// the text before the name on its line: "Secret Access Key" and "parola
// d'ordine" are read with the words before their last.
bool isCredentialName(std::string_view name, std::string_view before = {});

// How strongly a name says it holds a credential: a key's name ("api_key",
// "PrivateKey") may hold a key file's path, a password's or a token's not.
enum class CredentialStrength { none, key, strong };
CredentialStrength credentialStrength(std::string_view name, std::string_view before = {});

// What the words of its label before a name that names no credential on
// its own make of it: a credential word of a language that puts what it
// qualifies after it, with Latin words or prepositions after it ("Ключ
// API", "Пароль для DB", "密码 root", "clave API", "senha do DB"), or a word
// for a key of Japanese or Korean after a word that makes it a credential's
// ("APIキー", "API 키"). credentialStrength asks it last.
CredentialStrength labelStrength(std::string_view name, std::string_view before);

// Whether the name before a value says the value is public (a public key,
// a certificate, a fingerprint, a digest).
bool namesPublicValue(std::string_view name);

// The texts every match of a credential name holds, compared without
// ASCII letter case: each credential word that isCredentialName takes holds
// one of them.
const std::vector<std::string>& credentialNameLiterals();

// The match of the credential pairs' expression, "(name)(separator)", that
// starts first at or after `from`, read by hand: the name a run of letters,
// digits and marks of any script, "_", "." and "-", then the quote that may
// close it, blanks, the separator ("=", ":", "=>", ":=", "：", "＝", "为",
// "是", "為") and blanks. `nameEnd`, when given, gets where the name ends.
std::optional<Range> pairMatchAt(std::string_view line, std::size_t from, std::size_t* nameEnd = nullptr);

// The match of the user information's expression that starts first at or
// after `from`: where the scheme starts, where its "://" ends, and one past
// the last "@" before the authority ends.
std::optional<std::array<std::size_t, 3>> userInfoMatchAt(std::string_view line, std::size_t from);

// The match of the options' expression, "(^|blank)-(-?letter[letters,
// digits, _, -]*)blanks", that starts first at or after `from` (caseless:
// U+212A and U+017F are letters too).
std::optional<Range> optionMatchAt(std::string_view line, std::size_t from);

// The match of the password hashes' expression (a blank, quote or "=",
// or the line's start, then "user:", "!"s, "$id$" or "{scheme}" and the
// hash) that starts first at or after `from`: where it starts, where the
// name's colon ends (what stays ends there) and where it ends.
std::optional<std::array<std::size_t, 3>> passwordHashMatchAt(std::string_view line, std::size_t from);

// The match of the standard input's expression (echo or printf, their
// options, the value, then a pipe into sudo -S, chpasswd, passwd --stdin
// and their kin) that starts first at or after `from`: where it starts,
// where what stays before the value ends (group 1), where the pipe and the
// command after it start (group 3) and where the match ends.
std::optional<std::array<std::size_t, 4>> standardInputMatchAt(std::string_view line, std::size_t from);

// The match of the XML elements' expression ("<", the name, blanks and
// attributes, ">") that starts first at or after `from`: where it starts,
// where the name ends and where it ends (caseless: U+212A and U+017F are
// letters of the name too).
std::optional<std::array<std::size_t, 3>> elementMatchAt(std::string_view line, std::size_t from);

// The first "?" or "&" at or after `from` with a credential's parameter
// name and "=" after it (the query rule's expression, caseless as it is).
std::optional<Range> queryNameMatchAt(std::string_view line, std::size_t from);

// Value reading --------------------------------------------------------------

bool isShellBlank(char c);
// Whether `text` stands at `at` of the line (compared byte by byte, the
// first one mostly deciding: most of the lists' texts are two or three
// bytes long, and a call to memcmp for each would cost more).
inline bool startsWith(std::string_view line, std::size_t at, std::string_view text)
{
    if (at > line.size() || text.size() > line.size() - at)
        return false;
    for (std::size_t j = 0; j < text.size(); ++j)
        if (line[at + j] != text[j])
            return false;
    return true;
}
std::size_t shellWordEnd(std::string_view line, std::size_t from, std::string_view stops = {});

// The value of a rule with a shape, from `from`: [from + open.size(), end -
// close.size()) goes, the opening and closing quotes around it stay.
struct Value {
    std::size_t end = 0;
    std::string_view open;
    std::string_view close;
    bool empty = true;
};

// `json`: the value of a JSON member, which a closing bracket ends; `query`:
// a bare value ends at "&" and "#" too; `enclosing`: the quote (", ', `, or
// \" inside an escaped text) that a rest of the line stands inside.
Value valueAt(std::string_view line, std::size_t from, ValueShape shape, bool json, bool query = false,
              std::string_view enclosing = {});

// The content of a JSON string with its escapes decoded, or nothing when it
// is no JSON string content.
std::optional<std::string> decodedJSONString(std::string_view text);

// A value that stands for no secret: a mask of a value ("********",
// "(none)", "<hidden>", the marker itself) or a size ("16 bytes", "32
// characters"), and with `pathsArePlain` a path ("/etc/ssl/app.key").
// `value` is the value without its quotes, `after` the rest of the line
// after it.
bool isPlainValue(std::string_view value, std::string_view after, bool pathsArePlain);

// Whether a text has the shape of a random token: long enough, of a mix of
// characters that words, names, numbers, paths, digests, UUIDs and public
// keys do not have, and of enough entropy.
bool looksLikeRandomToken(std::string_view text);

// Every value in an assignment or argument position of the line (after "=",
// ":", "：", "＝" or an option, in quotes or not, an XML element's content)
// that has the shape of a random token becomes the marker, whatever its
// name, unless its name says it is public. False when there was none;
// `out` gets the line otherwise.
bool maskTokenShapedValues(std::string_view line, std::string& out);

// Key blocks ----------------------------------------------------------------

// The private-key blocks of every armour (PEM with OpenSSH and PGP among
// them, SSH2, PuTTY, OpenVPN static keys) in order, overlapping ones
// joined: each BEGIN to the nearest END after it, a BEGIN with no END to
// the end of the text, an END with no BEGIN since the block before it back
// over the key lines before it, and a text that opens with key-body lines.
// With `markerLines`, the expressions run only on those lines of the text
// (sorted, as keyMarkerLines gives them).
std::vector<Range> keyBlocks(std::string_view text, const std::vector<Range>* markerLines = nullptr);

// The lines of [from, to) of the text (which starts a line there) that may
// hold the BEGIN or END line of a key block, each [start, end) without its
// line feed, appended to `lines`.
void keyMarkerLines(std::string_view text, std::size_t from, std::size_t to, std::vector<Range>& lines);

// Where the first key block whose end has not arrived starts, if one does.
std::optional<std::size_t> unterminatedKeyStart(std::string_view text);

} // namespace tw::redaction
