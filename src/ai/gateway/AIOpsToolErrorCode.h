#pragma once

// The fixed codes with which a failed device read reaches the model: one
// snake_case word and the collection it stands for, never a message text,
// a host name or remote output. Each component keeps its own error type and
// user texts; this is the one place that maps all of them for the model.

#include "ai/context/AIDeviceContext.h"

#include <QString>

#include <exception>
#include <vector>

namespace tw {

struct AIOpsToolErrorCode {
    AIReadCollection collection = AIReadCollection::sourceError;
    QString code;

    friend bool operator==(const AIOpsToolErrorCode&, const AIOpsToolErrorCode&) = default;
};

// The pair for any failure. Types are tested in this order: the Proxmox
// client's validation errors, then PVEError, the URL loading error, the
// keychain, the SSH client, the read timeout, the command errors, a refused
// command text (before the device scope errors it belongs to), the device
// scope errors; anything else (and no failure) is (sourceError, "read_failed").
// Pure; never throws.
AIOpsToolErrorCode errorCode(const std::exception_ptr& failure);

// The payload a failed call answers with: {"error": code}, and for a
// refused command text the members that say why (the refused character by
// code point and Unicode name, where it stands), so that the model can
// propose the command again without it. Pure; never throws.
AIJSONValue toolErrorPayload(const std::exception_ptr& failure);

// The 33 codes, each once, in the order of the mapping.
const std::vector<QString>& allToolErrorCodes();

} // namespace tw
