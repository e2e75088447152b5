#pragma once

// The vault's side of strict JSON: every document that crosses the vault
// boundary (envelopes, decrypted payloads, the replica's and the vault
// client's documents) is checked by the strict rules of foundation/StrictJson
// before it is decoded, and every strict record decoder refuses member names
// it does not know before it reads a field. Size limits are the callers':
// each checks its own before calling.

#include "foundation/StrictJson.h"

#include <QByteArrayView>

#include <initializer_list>
#include <string_view>

namespace tw {

// Checks `bytes` by the strict rules (maximum depth 32); any refusal is
// VaultError::invalidPayload, with no detail of which rule failed.
void validateStrictJSON(QByteArrayView bytes);

// The same check, keeping the tree it reads (one pass instead of a check
// and a second read); any refusal is VaultError::invalidPayload.
sjson::Value readStrictJSON(QByteArrayView bytes);

// Throws VaultError::invalidEnvelope unless every member name of `object` is
// one of `allowed` (compared byte for byte), whichever record is decoded.
// Allowed names that are absent are the decoder's concern. A value that is
// no object is a DecodingError, as the decoder's own reading would report it.
void rejectUnknownKeys(const sjson::Value& object, std::initializer_list<std::string_view> allowed);

} // namespace tw
