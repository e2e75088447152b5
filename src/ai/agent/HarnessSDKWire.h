#pragma once

// The runtime's JSON-RPC 2.0 messages as the client writes and reads them:
// one compact JSON text per line, terminated by one line feed, no header.
// Private to the client (and its tests); the rest of the program sees the
// values of HarnessSDKProtocol.h.

#include "ai/agent/JSONValue.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace tw::harness {

// The longest line the client accepts, without its line feed.
inline constexpr qsizetype maximumFrameBytes = 0x100000;

// A request of the client.
struct WireRequest {
    QString jsonrpc = QStringLiteral("2.0");
    std::int64_t id = 0;
    QString method;
    JSONValue params;

    // The compact JSON text ("/" unescaped, no line breaks) and one line
    // feed. EncodingError when the params hold a non-finite number.
    QByteArray frame() const;
};

// The "error" member of an answer; members besides "code" and "message" are
// ignored.
struct RemoteError {
    std::int64_t code = 0;
    QString message;
};

// A message of the runtime: a response when it has an id, else a
// notification. A member whose value is JSON null counts as absent.
struct WireMessage {
    QString jsonrpc;
    std::optional<std::int64_t> id;
    std::optional<QString> method;
    std::optional<JSONValue> params;
    std::optional<JSONValue> result;
    std::optional<RemoteError> error;

    // One line (without its line feed). DecodingError when it is no JSON
    // object, lacks a string "jsonrpc", or has a listed member of the wrong
    // type (a string "id", a numeric "method", an "error" without "code" or
    // "message"). The "jsonrpc" value itself is checked by the caller.
    static WireMessage decode(const QByteArray& line);
};

} // namespace tw::harness
