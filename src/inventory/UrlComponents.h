#pragma once

#include <QString>
#include <optional>

namespace tw {

// The parts of an absolute URL that the inventory reads: scheme, host and
// port. Follows RFC 3986 (scheme ":" ["//" authority] path ["?" query]
// ["#" fragment], authority = [userinfo "@"] host [":" port]) with one
// allowance: characters beyond ASCII are taken as they are (IRI style).
struct UrlComponents {
    QString scheme;               // as written
    std::optional<QString> host;  // percent-decoded, case kept; a bracketed literal without its brackets
    std::optional<qint64> port;   // present when digits follow the ":" of the authority
};

// None when the text is not a URL under those rules: no valid scheme, a
// character that has no place where it stands (a space, a second "#"), a
// broken percent escape, a port that is not all digits or too long, an
// unterminated or malformed "[...]" literal.
std::optional<UrlComponents> parseUrlComponents(const QString& text);

} // namespace tw
