/*
 * Turns requests into single JSON lines and the runtime's lines back into messages, checking types
 * on the way. frame() builds a request and ends it with a line feed; decode() expects one line
 * without it and fills a WireMessage member by member through small helpers. The first member that
 * does not fit throws a DecodingError naming its path, so no partly filled message is returned.
 */
#include "ai/agent/HarnessSDKWire.h"

#include <limits>

namespace tw::harness {

namespace {

const Json* presentMember(const Json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end() || found->is_null())
        return nullptr;
    return &*found;
}

std::int64_t signedInteger(const Json& value, const std::string& path)
{
    // Unsigned comes first because is_number_integer() is true for unsigned values too, and a
    // plain conversion would wrap: 9223372036854775807 passes, 9223372036854775808 is refused. A
    // value such as 1.0 is a floating-point number and is refused below.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw DecodingError(path, "number out of range");
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    throw DecodingError(path, "expected an integer, found " + json::typeName(value));
}

QString text(const Json& value, const std::string& path)
{
    if (!value.is_string())
        throw DecodingError(path, "expected a string, found " + json::typeName(value));
    return QString::fromStdString(value.get<std::string>());
}

} // namespace

QByteArray WireRequest::frame() const
{
    Json message = Json::object();
    message["jsonrpc"] = jsonrpc.toStdString();
    message["id"] = id;
    message["method"] = method.toStdString();
    message["params"] = params.toJson();
    // Line feeds inside strings come out escaped, so the one appended below is the only raw one.
    // The replace handler substitutes invalid UTF-8 where the default would throw.
    QByteArray out = QByteArray::fromStdString(message.dump(-1, ' ', false, Json::error_handler_t::replace));
    out.append('\n');
    return out;
}

WireMessage WireMessage::decode(const QByteArray& line)
{
    const Json root = json::parse(line);
    if (!root.is_object())
        throw DecodingError({}, "expected an object, found " + json::typeName(root));
    WireMessage message;
    // Looked up directly and not through presentMember(), so a null version fails as a wrong type,
    // not as missing.
    const auto version = root.find("jsonrpc");
    if (version == root.end())
        throw DecodingError("jsonrpc", "missing");
    message.jsonrpc = text(*version, "jsonrpc");
    if (const Json* id = presentMember(root, "id"))
        message.id = signedInteger(*id, "id");
    if (const Json* method = presentMember(root, "method"))
        message.method = text(*method, "method");
    if (const Json* params = presentMember(root, "params"))
        message.params = JSONValue::fromJson(*params);
    if (const Json* result = presentMember(root, "result"))
        message.result = JSONValue::fromJson(*result);
    if (const Json* error = presentMember(root, "error")) {
        if (!error->is_object())
            throw DecodingError("error", "expected an object, found " + json::typeName(*error));
        const Json* code = presentMember(*error, "code");
        const Json* text_ = presentMember(*error, "message");
        if (!code)
            throw DecodingError("error.code", "missing");
        if (!text_)
            throw DecodingError("error.message", "missing");
        message.error = RemoteError{signedInteger(*code, "error.code"), text(*text_, "error.message")};
    }
    return message;
}

} // namespace tw::harness
