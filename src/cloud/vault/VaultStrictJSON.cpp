/*
 * Runs the foundation's strict JSON reader on vault documents and turns its StrictJsonError into
 * the vault's own error; rejectUnknownKeys() then checks member names in a parsed tree.
 */
#include "cloud/vault/VaultStrictJSON.h"

#include "cloud/vault/VaultErrors.h"
#include "foundation/Json.h"

namespace tw {

void validateStrictJSON(QByteArrayView bytes)
{
    try {
        sjson::validate(bytes);
    } catch (const StrictJsonError&) {
        throw VaultError::invalidPayload();
    }
}

sjson::Value readStrictJSON(QByteArrayView bytes)
{
    try {
        return sjson::parse(bytes);
    } catch (const StrictJsonError&) {
        throw VaultError::invalidPayload();
    }
}

void rejectUnknownKeys(const sjson::Value& object, std::initializer_list<std::string_view> allowed)
{
    const sjson::Object* members = object.asObject();
    if (!members)
        throw DecodingError({}, "expected an object");
    // Only this object's own names are looked at; a nested object needs its own call. An object
    // with no members passes.
    for (const sjson::Member& member : *members) {
        bool known = false;
        for (const std::string_view name : allowed) {
            if (member.first == name) {
                known = true;
                break;
            }
        }
        if (!known)
            throw VaultError::invalidEnvelope();
    }
}

} // namespace tw
