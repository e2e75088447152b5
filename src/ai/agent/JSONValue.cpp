/*
 * Holds one JSON value in a tagged variant and converts it to and from the Json library type and
 * UTF-8 bytes. The factories fill the variant, and kind() reads its tag back so that toJson() can
 * pick the output form. Text comes in through parse() and fromJson(), which copies the tree
 * recursively under a depth limit, and goes out through toJson() and serialized(). A failure on
 * the way is thrown, so no partly converted value is returned.
 */
#include "ai/agent/JSONValue.h"

#include <cmath>
#include <limits>

namespace tw {

JSONValue JSONValue::object(Object members) { return JSONValue(Storage(std::move(members))); }
JSONValue JSONValue::array(Array items) { return JSONValue(Storage(std::move(items))); }
JSONValue JSONValue::string(QString text) { return JSONValue(Storage(std::move(text))); }
JSONValue JSONValue::integer(std::int64_t value) { return JSONValue(Storage(value)); }
JSONValue JSONValue::number(double value) { return JSONValue(Storage(value)); }
JSONValue JSONValue::boolean(bool value) { return JSONValue(Storage(value)); }
JSONValue JSONValue::null() { return JSONValue(); }

JSONValue::Kind JSONValue::kind() const
{
    // The case numbers are positions in Storage: 1 is Object, 6 is bool, and 0, the monostate,
    // falls to default. Reordering Storage without changing these cases would mislabel values.
    switch (storage_.index()) {
    case 1:
        return Kind::object;
    case 2:
        return Kind::array;
    case 3:
        return Kind::string;
    case 4:
        return Kind::integer;
    case 5:
        return Kind::number;
    case 6:
        return Kind::boolean;
    default:
        return Kind::null;
    }
}

// The pointer leads into this value's own storage, so it lasts only while the value lives and is
// not reassigned.
const JSONValue::Object* JSONValue::asObject() const { return std::get_if<Object>(&storage_); }
const JSONValue::Array* JSONValue::asArray() const { return std::get_if<Array>(&storage_); }

std::optional<QString> JSONValue::asString() const
{
    if (const auto* text = std::get_if<QString>(&storage_))
        return *text;
    return std::nullopt;
}

std::optional<std::int64_t> JSONValue::asInteger() const
{
    if (const auto* value = std::get_if<std::int64_t>(&storage_))
        return *value;
    return std::nullopt;
}

// Strict about the case: integer 1 gives none here, so a caller that accepts both must also ask
// asInteger().
std::optional<double> JSONValue::asNumber() const
{
    if (const auto* value = std::get_if<double>(&storage_))
        return *value;
    return std::nullopt;
}

std::optional<bool> JSONValue::asBool() const
{
    if (const auto* value = std::get_if<bool>(&storage_))
        return *value;
    return std::nullopt;
}

std::optional<JSONValue> JSONValue::member(const QString& name) const
{
    const Object* members = asObject();
    if (!members)
        return std::nullopt;
    const auto found = members->find(name);
    if (found == members->end())
        return std::nullopt;
    // Copies the member with its subtree, so the result may outlive this object.
    return found->second;
}

bool operator==(const JSONValue& a, const JSONValue& b)
{
    if (a.storage_.index() != b.storage_.index())
        return false;
    if (const auto* x = std::get_if<double>(&a.storage_))
        return *x == std::get<double>(b.storage_);
    // Comparing objects and arrays comes back to this operator for the nested values, so [1] and
    // [1.0] differ too.
    return a.storage_ == b.storage_;
}

Json JSONValue::toJson() const
{
    switch (kind()) {
    case Kind::object: {
        // Starts from an explicit object, since a default Json is null and an empty object would
        // then be written as null.
        Json out = Json::object();
        for (const auto& [name, value] : *asObject())
            out[name.toStdString()] = value.toJson();
        return out;
    }
    case Kind::array: {
        Json out = Json::array();
        for (const JSONValue& item : *asArray())
            out.push_back(item.toJson());
        return out;
    }
    case Kind::string:
        return std::get<QString>(storage_).toStdString();
    case Kind::integer:
        return std::get<std::int64_t>(storage_);
    case Kind::number: {
        const double value = std::get<double>(storage_);
        // The library would write NaN or infinity as null without complaint. Throwing here also
        // abandons the containers around the value.
        if (!std::isfinite(value))
            throw EncodingError("a non-finite number cannot be written as JSON");
        return value;
    }
    case Kind::boolean:
        return std::get<bool>(storage_);
    case Kind::null:
        break;
    }
    return nullptr;
}

JSONValue JSONValue::fromJson(const Json& value) { return fromJson(value, 0); }

JSONValue JSONValue::fromJson(const Json& value, int depth)
{
    // The root is depth 0, so a value inside exactly maximumDepth containers still passes and one
    // level more throws before the recursion goes deeper.
    if (depth > maximumDepth)
        throw DecodingError({}, "JSON nested more than " + std::to_string(maximumDepth) + " levels deep");
    switch (value.type()) {
    case Json::value_t::null:
        return null();
    case Json::value_t::object: {
        Object members;
        for (auto it = value.begin(); it != value.end(); ++it)
            members.insert_or_assign(QString::fromStdString(it.key()), fromJson(it.value(), depth + 1));
        return object(std::move(members));
    }
    case Json::value_t::array: {
        Array items;
        items.reserve(value.size());
        for (const Json& item : value)
            items.push_back(fromJson(item, depth + 1));
        return array(std::move(items));
    }
    case Json::value_t::string:
        return string(QString::fromStdString(value.get<std::string>()));
    case Json::value_t::boolean:
        return boolean(value.get<bool>());
    case Json::value_t::number_integer:
        return integer(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
        // The parser hands non-negative whole numbers over as unsigned, so 5 comes through here
        // and becomes an integer. 9223372036854775807 still fits; 18446744073709551615 does not
        // and becomes the double 18446744073709551616, since doubles are not exact at this size.
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return integer(static_cast<std::int64_t>(unsignedValue));
        return number(static_cast<double>(unsignedValue));
    }
    case Json::value_t::number_float:
        return number(value.get<double>());
    default:
        break;
    }
    throw DecodingError({}, "expected a JSON value, found " + json::typeName(value));
}

QByteArray JSONValue::serialized() const
{
    // nlohmann leaves "/" alone and writes no line break in compact form; a
    // line feed inside a string is escaped.
    const std::string text = toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

JSONValue JSONValue::parse(const QByteArray& bytes)
{
    return fromJson(json::parse(std::string_view(bytes.constData(), size_t(bytes.size()))));
}

} // namespace tw
