#pragma once

// Reading JSON from outside (hosts, Proxmox VE, the account service, a
// model, stored files). Copying, writing or walking a parsed document goes
// down each level in turn, so a document nested tens of thousands of levels
// deep would exhaust the stack after it was read: json::parse and
// json::parseStrict refuse, with a DecodingError, the first array or object
// past maximumDepth levels (the top-level value is level 1), and every
// other reader of outside JSON (the model stream's and the wire's) holds to
// the same bound.

#include "foundation/Json.h"

#include <optional>
#include <string_view>

namespace tw::json {

inline constexpr int maximumDepth = 512;

// parse() for readers that treat every unreadable answer alike: none where
// parse() throws.
std::optional<Json> parseIfValid(std::string_view text);

} // namespace tw::json
