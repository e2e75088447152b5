#pragma once

// The field rules every vault payload record applies: the text rule (a
// limit in UTF-8 bytes, optionally non-blank, no control character other
// than tab, line feed and carriage return), the identifier rule (a UUID in
// its 8-4-4-4-12 text form, either letter case), the timestamp rule (an
// RFC 3339 date-time with seconds, "T" and "Z" in capitals) and the key-set
// rule of a JSON object. Texts are UTF-8 bytes; the rules never change them.
// Pure functions, linear in their input.

#include "foundation/StrictJson.h"

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace tw {

// True at the first byte below 0x20 other than TAB, LF and CR (DEL and the
// C1 controls pass). False for the empty text.
bool containsForbiddenControlCharacter(std::string_view utf8);

// At most `maxUTF8Bytes` bytes, no forbidden control character, and with
// `nonBlank` at least one character that is not Unicode white space or a
// line break.
bool isValidVaultText(std::string_view utf8, std::size_t maxUTF8Bytes, bool nonBlank);

// Exactly 36 characters: hexadecimal groups of 8, 4, 4, 4 and 12 separated
// by hyphens, upper or lower case; version and variant bits not examined.
bool isVaultIdentifier(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", an optional "." with one or more digits, then "Z"
// or "+hh:mm"/"-hh:mm", and a real calendar date and time.
bool isVaultTimestamp(std::string_view text);

// Every key of `mandatory` is present (a null value counts as present) and
// no key lies outside `mandatory` and `optional`; VaultError::invalidPayload
// otherwise.
void requireVaultKeys(const sjson::Object& object, std::initializer_list<std::string_view> mandatory,
                      std::initializer_list<std::string_view> optional);

// The value under "resources" or "relations" (nullptr when absent): a list
// of at most 1,024 objects with exactly the four string members of a
// resource, each within its rule; VaultError::invalidPayload otherwise.
void requireVaultResourceList(const sjson::Value* value);

} // namespace tw
