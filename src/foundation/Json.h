#pragma once

// The default coding of every stored and wire JSON document:
// - dates are numbers of seconds (with fraction) since 2001-01-01T00:00:00Z;
// - UUIDs are their canonical 36-character text, written upper case, read in
//   either case, any other form refused;
// - an absent optional field is left out, and reads as absent when missing or null;
// - unknown keys are ignored;
// - a missing required key or a value of the wrong type is a DecodingError that
//   names the key path.
// 64-bit integers stay exact (nlohmann keeps them as integers).

#include "foundation/Date.h"
#include "foundation/Uuid.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tw {

using Json = nlohmann::json;

class DecodingError : public std::runtime_error {
public:
    DecodingError(std::string path, std::string problem)
        : std::runtime_error(path.empty() ? problem : path + ": " + problem),
          path_(std::move(path)), problem_(std::move(problem))
    {
    }
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

private:
    std::string path_;
    std::string problem_;
};

class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace json {

inline std::string joinPath(std::string_view parent, std::string_view key)
{
    if (parent.empty())
        return std::string(key);
    std::string out(parent);
    out += '.';
    out += key;
    return out;
}

inline std::string indexPath(std::string_view parent, size_t index)
{
    return std::string(parent) + "[" + std::to_string(index) + "]";
}

inline std::string typeName(const Json& value) { return value.type_name(); }

// Codec<T>: static T decode(const Json&, const std::string& path) and
// static Json encode(const T&). Records specialise it next to their type.
template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<bool> {
    static bool decode(const Json& j, const std::string& path)
    {
        if (!j.is_boolean())
            throw DecodingError(path, "expected a boolean, found " + typeName(j));
        return j.get<bool>();
    }
    static Json encode(bool v) { return v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T decode(const Json& j, const std::string& path)
    {
        if (j.is_number_integer()) {
            if (j.is_number_unsigned()) {
                const auto v = j.get<std::uint64_t>();
                if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    throw DecodingError(path, "number out of range");
                return static_cast<T>(v);
            }
            const auto v = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
                    throw DecodingError(path, "number out of range");
            } else {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                    throw DecodingError(path, "number out of range");
            }
            return static_cast<T>(v);
        }
        if (j.is_number_float()) {
            // An integral value written with a fraction part (22.0) is accepted.
            const double d = j.get<double>();
            if (!std::isfinite(d) || std::trunc(d) != d)
                throw DecodingError(path, "expected an integer, found a fraction");
            // 2^digits is one past the largest value and exact as a double,
            // unlike max() itself for 64-bit types.
            const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
            if (d < static_cast<double>(std::numeric_limits<T>::min()) || d >= upper)
                throw DecodingError(path, "number out of range");
            return static_cast<T>(d);
        }
        throw DecodingError(path, "expected an integer, found " + typeName(j));
    }
    static Json encode(T v) { return v; }
};

template <>
struct Codec<double> {
    static double decode(const Json& j, const std::string& path)
    {
        if (!j.is_number())
            throw DecodingError(path, "expected a number, found " + typeName(j));
        return j.get<double>();
    }
    static Json encode(double v)
    {
        if (!std::isfinite(v))
            throw EncodingError("cannot encode a non-finite number");
        return v;
    }
};

template <>
struct Codec<std::string> {
    static std::string decode(const Json& j, const std::string& path)
    {
        if (!j.is_string())
            throw DecodingError(path, "expected a string, found " + typeName(j));
        return j.get<std::string>();
    }
    static Json encode(const std::string& v) { return v; }
};

template <>
struct Codec<QString> {
    static QString decode(const Json& j, const std::string& path)
    {
        if (!j.is_string())
            throw DecodingError(path, "expected a string, found " + typeName(j));
        return QString::fromStdString(j.get_ref<const std::string&>());
    }
    static Json encode(const QString& v) { return v.toStdString(); }
};

template <>
struct Codec<QUuid> {
    static QUuid decode(const Json& j, const std::string& path)
    {
        if (!j.is_string())
            throw DecodingError(path, "expected a UUID string, found " + typeName(j));
        const auto parsed = parseUuid(QString::fromStdString(j.get_ref<const std::string&>()));
        if (!parsed)
            throw DecodingError(path, "invalid UUID string");
        return *parsed;
    }
    static Json encode(const QUuid& v) { return uuidText(v).toStdString(); }
};

template <>
struct Codec<Date> {
    static Date decode(const Json& j, const std::string& path)
    {
        if (!j.is_number())
            throw DecodingError(path, "expected a date number, found " + typeName(j));
        return Date::fromReferenceSeconds(j.get<double>());
    }
    static Json encode(const Date& v) { return Codec<double>::encode(v.referenceSeconds()); }
};

// Binary data is written as base64 text, as the default coding does.
template <>
struct Codec<QByteArray> {
    static QByteArray decode(const Json& j, const std::string& path)
    {
        if (!j.is_string())
            throw DecodingError(path, "expected base64 data, found " + typeName(j));
        const auto result = QByteArray::fromBase64Encoding(
            QByteArray::fromStdString(j.get_ref<const std::string&>()),
            QByteArray::AbortOnBase64DecodingErrors);
        if (!result)
            throw DecodingError(path, "invalid base64 data");
        return *result;
    }
    static Json encode(const QByteArray& v) { return v.toBase64().toStdString(); }
};

template <class T>
struct Codec<std::vector<T>> {
    static std::vector<T> decode(const Json& j, const std::string& path)
    {
        if (!j.is_array())
            throw DecodingError(path, "expected an array, found " + typeName(j));
        std::vector<T> out;
        out.reserve(j.size());
        for (size_t i = 0; i < j.size(); ++i)
            out.push_back(Codec<T>::decode(j[i], indexPath(path, i)));
        return out;
    }
    static Json encode(const std::vector<T>& v)
    {
        Json out = Json::array();
        for (const auto& item : v)
            out.push_back(Codec<T>::encode(item));
        return out;
    }
};

template <>
struct Codec<QStringList> {
    static QStringList decode(const Json& j, const std::string& path)
    {
        const auto items = Codec<std::vector<QString>>::decode(j, path);
        return QStringList(items.begin(), items.end());
    }
    static Json encode(const QStringList& v)
    {
        return Codec<std::vector<QString>>::encode(std::vector<QString>(v.begin(), v.end()));
    }
};

template <class T>
struct Codec<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Json& j, const std::string& path)
    {
        if (!j.is_object())
            throw DecodingError(path, "expected an object, found " + typeName(j));
        std::map<std::string, T> out;
        for (auto it = j.begin(); it != j.end(); ++it)
            out.emplace(it.key(), Codec<T>::decode(it.value(), joinPath(path, it.key())));
        return out;
    }
    static Json encode(const std::map<std::string, T>& v)
    {
        Json out = Json::object();
        for (const auto& [key, item] : v)
            out[key] = Codec<T>::encode(item);
        return out;
    }
};

template <class T>
T decode(const Json& j, const std::string& path = {})
{
    return Codec<T>::decode(j, path);
}

template <class T>
Json encode(const T& value)
{
    return Codec<T>::encode(value);
}

// Reads the fields of one JSON object under the default rules.
class ObjectReader {
public:
    ObjectReader(const Json& object, std::string path = {}) : object_(object), path_(std::move(path))
    {
        if (!object_.is_object())
            throw DecodingError(path_, "expected an object, found " + typeName(object_));
    }

    template <class T>
    T required(const char* key) const
    {
        const auto it = object_.find(key);
        if (it == object_.end())
            throw DecodingError(joinPath(path_, key), "required key is missing");
        if (it->is_null())
            throw DecodingError(joinPath(path_, key), "required value is null");
        return Codec<T>::decode(*it, joinPath(path_, key));
    }

    template <class T>
    std::optional<T> optional(const char* key) const
    {
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null())
            return std::nullopt;
        return Codec<T>::decode(*it, joinPath(path_, key));
    }

    bool has(const char* key) const
    {
        const auto it = object_.find(key);
        return it != object_.end() && !it->is_null();
    }

    const Json& object() const { return object_; }
    const std::string& path() const { return path_; }
    std::string pathOf(const char* key) const { return joinPath(path_, key); }

private:
    const Json& object_;
    std::string path_;
};

// Builds one JSON object; absent optionals are left out, never written as null.
class ObjectWriter {
public:
    template <class T>
    ObjectWriter& set(const char* key, const T& value)
    {
        object_[key] = Codec<T>::encode(value);
        return *this;
    }

    template <class T>
    ObjectWriter& setOptional(const char* key, const std::optional<T>& value)
    {
        if (value)
            object_[key] = Codec<T>::encode(*value);
        return *this;
    }

    ObjectWriter& setJson(const char* key, Json value)
    {
        object_[key] = std::move(value);
        return *this;
    }

    Json take() { return std::move(object_); }

private:
    Json object_ = Json::object();
};

// Parses bytes as JSON; a syntax error (or a number too large for a double)
// is a DecodingError at the root.
Json parse(const QByteArray& bytes);
Json parse(std::string_view text);

// Compact serialisation: no indentation, object keys in sorted order.
QByteArray serialize(const Json& value);

// The text of each element of a JSON array exactly as it stands in `bytes`
// (without the whitespace around it), or none when `bytes` is no JSON
// array. Lets a store keep a record it cannot read byte for byte.
std::optional<std::vector<QByteArray>> arrayElementTexts(const QByteArray& bytes);
// A compact JSON array of the given element texts, taken as they are.
QByteArray joinArrayElementTexts(const std::vector<QByteArray>& elements);

template <class T>
T decodeBytes(const QByteArray& bytes)
{
    return decode<T>(parse(bytes));
}

template <class T>
QByteArray encodeBytes(const T& value)
{
    return serialize(encode(value));
}

} // namespace json
} // namespace tw
