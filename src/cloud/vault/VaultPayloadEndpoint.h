#pragma once

// A model endpoint read as RFC 3986 URI components, for the model profile's
// checks and its binding fingerprint. Only the absolute form with an
// authority is of interest; anything the URI grammar refuses (a space, a
// byte outside ASCII, a stray "%", a port that is no number) does not parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::vaultendpoint {

struct Components {
    std::string scheme;          // as written
    bool hasAuthority = false;
    bool hasUserInfo = false;    // an "@" in the authority, even with nothing before it
    std::string host;            // as written (percent-encoded), brackets kept around an IP literal
    std::optional<std::uint32_t> port; // none when absent or empty
    std::string path;            // as written (percent-encoded)
    bool hasQuery = false;       // a "?" is present, even with nothing after it
    bool hasFragment = false;    // a "#" is present, even with nothing after it
};

std::optional<Components> parse(std::string_view text);

// The host with its percent-escapes resolved, as UTF-8; none when the
// escapes do not form UTF-8.
std::optional<std::string> decodedHost(std::string_view host);

// The normalised endpoint of a fingerprint: scheme and host lower-cased
// (the host's escapes resolved, lower-cased in full Unicode and escaped
// again where a host may not hold the character), the scheme's default
// port dropped, an empty path written as "/". None when the host's escapes
// do not form UTF-8.
std::optional<std::string> normalised(const Components& components);

} // namespace tw::vaultendpoint
