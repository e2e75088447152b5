#pragma once

// What the vault's control records (control state, statements, epoch
// plans) share in their JSON forms beyond the typed member reads of
// vaultwire: byte strings and texts written as the writer takes them, and
// the strict reading of a whole document.

#include "cloud/vault/VaultErrors.h"
#include "foundation/StrictJson.h"

#include <QByteArray>
#include <QString>

namespace tw::vaultcontroljson {

inline sjson::Value bytesValue(QByteArrayView bytes)
{
    return sjson::Value::string(sjson::encodeBase64(bytes).toStdString());
}

inline sjson::Value textValue(const QString& text)
{
    return sjson::Value::string(text.toStdString());
}

// A document that breaks the strict JSON rules is VaultError::invalidPayload.
inline sjson::Value parseDocument(QByteArrayView document)
{
    try {
        return sjson::parse(document);
    } catch (const StrictJsonError&) {
        throw VaultError::invalidPayload();
    }
}

} // namespace tw::vaultcontroljson
