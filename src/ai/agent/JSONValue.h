#pragma once

// The JSON value of the agent runtime's protocol. Seven cases: object, array,
// string, integer (signed 64 bits), number (double), bool and null. Unlike
// AIJSONValue it keeps whole numbers apart from doubles: integer 1 and
// number 1.0 are different values. Two values are equal when they have the
// same case and equal payloads (numbers compared as doubles, object members
// by name in any order, arrays element by element).
//
// Reading takes, in this order: null, object, array, string, bool, a number
// that fits a signed 64-bit integer (integer), any other number (number), so
// 9223372036854775808 reads as a number. Writing a non-finite number fails
// with EncodingError.

#include "foundation/Json.h"
#include "foundation/JsonReading.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace tw {

class JSONValue {
public:
    using Object = std::map<QString, JSONValue>;
    using Array = std::vector<JSONValue>;

    enum class Kind { object, array, string, integer, number, boolean, null };

    // null
    JSONValue() = default;

    static JSONValue object(Object members = {});
    static JSONValue array(Array items = {});
    static JSONValue string(QString text);
    static JSONValue integer(std::int64_t value);
    static JSONValue number(double value);
    static JSONValue boolean(bool value);
    static JSONValue null();

    Kind kind() const;
    bool isObject() const { return kind() == Kind::object; }
    bool isArray() const { return kind() == Kind::array; }
    bool isString() const { return kind() == Kind::string; }
    bool isInteger() const { return kind() == Kind::integer; }
    bool isNumber() const { return kind() == Kind::number; }
    bool isBool() const { return kind() == Kind::boolean; }
    bool isNull() const { return kind() == Kind::null; }

    // The payload when the value has that case, else none.
    const Object* asObject() const;
    const Array* asArray() const;
    std::optional<QString> asString() const;
    std::optional<std::int64_t> asInteger() const;
    std::optional<double> asNumber() const;
    std::optional<bool> asBool() const;

    // The member `name` of an object; none when the value is not an object,
    // is an empty object, or lacks the member.
    std::optional<JSONValue> member(const QString& name) const;

    friend bool operator==(const JSONValue& a, const JSONValue& b);

    // The plain JSON value; EncodingError for a non-finite number.
    Json toJson() const;
    // Any JSON value, by the reading order above. A value nested deeper
    // than maximumDepth is a DecodingError (the tree is walked recursively).
    static constexpr int maximumDepth = json::maximumDepth;
    static JSONValue fromJson(const Json& value);

    // Compact JSON text without line breaks, "/" not escaped, raw UTF-8;
    // EncodingError for a non-finite number. And its reverse (DecodingError
    // on text that is not one JSON value).
    QByteArray serialized() const;
    static JSONValue parse(const QByteArray& bytes);

private:
    using Storage = std::variant<std::monostate, Object, Array, QString, std::int64_t, double, bool>;
    explicit JSONValue(Storage storage) : storage_(std::move(storage)) {}
    static JSONValue fromJson(const Json& value, int depth);

    Storage storage_;
};

namespace json {
template <>
struct Codec<JSONValue> {
    static JSONValue decode(const Json& j, const std::string&) { return JSONValue::fromJson(j); }
    static Json encode(const JSONValue& v) { return v.toJson(); }
};
} // namespace json

} // namespace tw
