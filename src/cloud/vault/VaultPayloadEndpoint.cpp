/*
 * Cuts a URI into its components and rebuilds it in one fixed spelling, so that endpoints
 * differing only in host case or a written default port give equal text. parse() checks each piece
 * against the characters allowed there and keeps host and path escaped. decodedHost() resolves the
 * host's escapes, and normalised() lower-cases the result and escapes it again. The later steps
 * rely on parse() having refused incomplete escapes. normalised() writes "://" without looking at
 * hasAuthority, so that flag has to be checked before it is called.
 */
#include "cloud/vault/VaultPayloadEndpoint.h"

#include <QString>

#include <cstring>

namespace tw::vaultendpoint {

namespace {

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes only a character that isHex() accepts. Setting bit 0x20 lower-cases a letter, so 'B'
// (0x42) becomes 'b' and gives 11.
int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

bool isUnreserved(char c)
{
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c)
{
    // strchr also matches the terminating NUL of its list, so a NUL byte has to be ruled out
    // first.
    return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr;
}

// Every byte of `text` is unreserved, a sub-delimiter, one of `extra`, or
// the start of a complete percent-escape.
bool wellFormed(std::string_view text, const char* extra)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while
            // "%41" has size 3 and passes.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))
                return false;
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelim(c) && (c == '\0' || std::strchr(extra, c) == nullptr))
            return false;
    }
    return true;
}

bool hostAllowed(unsigned char c)
{
    // What a host may hold unescaped: the unreserved characters, the
    // sub-delimiters, and ":" "[" "]" of an IP literal.
    return c < 0x80 && (isUnreserved(static_cast<char>(c)) || isSubDelim(static_cast<char>(c)) || c == ':' || c == '['
                        || c == ']');
}

} // namespace

std::optional<Components> parse(std::string_view text)
{
    Components out;
    // scheme ":" ; the scheme starts with a letter.
    const std::size_t colon = text.find(':');
    // Ruling out a missing or leading colon also proves the text non-empty, so text[0] can be
    // read.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0]))
        return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    out.scheme = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // The fragment and the query, each marked by its first delimiter.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment is cut off before the query is looked for, since a "?" after the "#"
        // belongs to the fragment. A second "#" is not among the allowed characters and fails.
        if (!wellFormed(rest.substr(hash + 1), ":@/?"))
            return std::nullopt;
        out.hasFragment = true;
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        if (!wellFormed(rest.substr(question + 1), ":@/?"))
            return std::nullopt;
        out.hasQuery = true;
        rest = rest.substr(0, question);
    }

    if (rest.substr(0, 2) == "//") {
        out.hasAuthority = true;
        rest = rest.substr(2);
        const std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // With no slash the authority runs to the end and the path is empty; otherwise the path
        // keeps its leading slash.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            // The split is at the last "@". An earlier one would land in the user info, where it
            // is not allowed, so "a@b@h" is refused.
            if (!wellFormed(authority.substr(0, at), ":"))
                return std::nullopt;
            out.hasUserInfo = true;
            authority = authority.substr(at + 1);
        }
        std::string_view port;
        // A bracketed literal holds colons of its own, so its end is found by "]" before a port is
        // looked for: "[::1]:8080" gives host "[::1]" and port "8080".
        if (!authority.empty() && authority.front() == '[') {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos)
                return std::nullopt;
            const std::string_view literal = authority.substr(1, close - 1);
            if (literal.empty())
                return std::nullopt;
            for (const char c : literal)
                if (!isHex(c) && c != ':' && c != '.' && !isUnreserved(c) && !isSubDelim(c))
                    return std::nullopt;
            out.host = std::string(authority.substr(0, close + 1));
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':')
                    return std::nullopt;
                port = after.substr(1);
            }
        } else {
            // Without brackets only one colon can pass: "a:b:80" leaves "a:b" as the host, which
            // fails because ":" is not allowed there.
            const std::size_t portColon = authority.rfind(':');
            const std::string_view host = authority.substr(0, portColon);
            if (!wellFormed(host, ""))
                return std::nullopt;
            out.host = std::string(host);
            if (portColon != std::string_view::npos)
                port = authority.substr(portColon + 1);
        }
        if (!port.empty()) {
            std::uint64_t value = 0;
            for (const char c : port) {
                if (!isDigit(c))
                    return std::nullopt;
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
                // Testing after every digit keeps the 64-bit sum from overflowing and the result
                // within the 32-bit field: 4294967295 passes, 4294967296 does not.
                if (value > 0xFFFFFFFFu)
                    return std::nullopt;
            }
            out.port = static_cast<std::uint32_t>(value);
        }
    }
    if (!wellFormed(rest, ":@/"))
        return std::nullopt;
    out.path = std::string(rest);
    return out;
}

std::optional<std::string> decodedHost(std::string_view host)
{
    std::string bytes;
    bytes.reserve(host.size());
    for (std::size_t i = 0; i < host.size(); ++i) {
        // The parser let only complete escapes through.
        if (host[i] == '%' && i + 2 < host.size()) {
            // Two hex digits make one byte, so "%C3%BC" becomes the bytes C3 BC, the UTF-8 form of
            // "ü".
            bytes.push_back(static_cast<char>(hexValue(host[i + 1]) * 16 + hexValue(host[i + 2])));
            i += 2;
        } else {
            bytes.push_back(host[i]);
        }
    }
    // QString's decoder replaces ill-formed sequences; a round trip shows them.
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const QByteArray back = text.toUtf8();
    // An escape such as "%FF" comes back as the three bytes of U+FFFD, so the sizes differ.
    // Comparing sizes first also keeps memcmp within both buffers.
    if (back.size() != static_cast<qsizetype>(bytes.size()) || std::memcmp(back.data(), bytes.data(), bytes.size()) != 0)
        return std::nullopt;
    return bytes;
}

std::optional<std::string> normalised(const Components& components)
{
    std::string scheme = components.scheme;
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);

    const auto decoded = decodedHost(components.host);
    if (!decoded)
        return std::nullopt;
    const QByteArray lower =
        QString::fromUtf8(decoded->data(), static_cast<qsizetype>(decoded->size())).toLower().toUtf8();
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = scheme + "://";
    for (const char c : lower) {
        // The byte must be unsigned before it is shifted, or one above 0x7F could give a negative
        // index into digits. C3 is written "%C3". A decoded "/" is escaped again as "%2F" and so
        // cannot move the start of the path.
        const auto byte = static_cast<unsigned char>(c);
        if (hostAllowed(byte)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        }
    }
    std::optional<std::uint32_t> port = components.port;
    // An absent port equals neither number. Port 443 under http is kept, because it is not that
    // scheme's default.
    if ((port == 443u && scheme == "https") || (port == 80u && scheme == "http"))
        port.reset();
    if (port)
        out += ':' + std::to_string(*port);
    // The path keeps its case and escapes. User info, query and fragment are not written at all;
    // VaultModelProfilePayload::validate() refuses endpoints that have them.
    out += components.path.empty() ? std::string("/") : components.path;
    return out;
}

} // namespace tw::vaultendpoint
