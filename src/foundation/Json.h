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
//
// A record is described once, as the list of its fields (key and member), and
// RecordCodec reads and writes it from that list:
//
//   template <>
//   struct Codec<Desk> : RecordCodec<Desk> {
//       static auto fields()
//       {
//           return std::tuple{field("id", &Desk::id),            // required key
//                             field("note", &Desk::note),        // std::optional member: optional key
//                             defaultedField("size", &Desk::size, Size{})}; // missing or null: the default
//       }
//   };
//
// Fields are read in the listed order (the first failure decides which key an
// error names). A field may name its own codec (field<PortCodec>("port", ...)),
// and a Codec that declares `static T validated(T decoded, const std::string&
// path)` has each decoded value passed through it (to check or normalise it).
// An enumeration stored as its text derives from EnumCodec<E>, lists its cases
// once (`static constexpr EnumTable<E, N> cases`) and names itself (`noun`).

#include "foundation/Date.h"
#include "foundation/Uuid.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QStringView>
#include <nlohmann/json.hpp>

#include <array>
#include <initializer_list>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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

// A date as milliseconds since 1970-01-01T00:00:00Z (a number that may carry
// a fraction): the form of the history files. Name it per field:
// field<UnixMillisecondsCodec>("date", &T::date).
struct UnixMillisecondsCodec {
    static Date decode(const Json& j, const std::string& path)
    {
        return Date::fromUnixSeconds(Codec<double>::decode(j, path) / 1000.0);
    }
    static Json encode(const Date& date) { return Codec<double>::encode(date.unixSeconds() * 1000.0); }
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

    template <class T, class C = Codec<T>>
    T required(const char* key) const
    {
        const auto it = object_.find(key);
        if (it == object_.end())
            throw DecodingError(joinPath(path_, key), "required key is missing");
        if (it->is_null())
            throw DecodingError(joinPath(path_, key), "required value is null");
        return C::decode(*it, joinPath(path_, key));
    }

    template <class T, class C = Codec<T>>
    std::optional<T> optional(const char* key) const
    {
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null())
            return std::nullopt;
        return C::decode(*it, joinPath(path_, key));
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
    template <class T, class C = Codec<T>>
    ObjectWriter& set(const char* key, const T& value)
    {
        object_[key] = C::encode(value);
        return *this;
    }

    template <class T, class C = Codec<T>>
    ObjectWriter& setOptional(const char* key, const std::optional<T>& value)
    {
        if (value)
            object_[key] = C::encode(*value);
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


// ---- Record descriptions (see the top of this file) ----

enum class FieldPresence {
    required, // missing or null is an error
    optional, // a std::optional member: missing or null reads as absent, absent is left out
    defaulted, // missing or null reads as the field's default; always written
};

// A required key. M is the member's type, C its codec.
template <class T, class M, class C>
struct RequiredField {
    static constexpr FieldPresence presence = FieldPresence::required;
    const char* key;
    M T::*member;

    void read(const ObjectReader& reader, T& out) const { out.*member = reader.required<M, C>(key); }
    void write(ObjectWriter& writer, const T& in) const { writer.set<M, C>(key, in.*member); }
};

// An optional key for a std::optional<M> member.
template <class T, class M, class C>
struct OptionalField {
    static constexpr FieldPresence presence = FieldPresence::optional;
    const char* key;
    std::optional<M> T::*member;

    void read(const ObjectReader& reader, T& out) const { out.*member = reader.optional<M, C>(key); }
    void write(ObjectWriter& writer, const T& in) const { writer.setOptional<M, C>(key, in.*member); }
};

// A key that reads as `fallback` when missing or null.
template <class T, class M, class C>
struct DefaultedField {
    static constexpr FieldPresence presence = FieldPresence::defaulted;
    const char* key;
    M T::*member;
    M fallback;

    void read(const ObjectReader& reader, T& out) const
    {
        auto value = reader.optional<M, C>(key);
        out.*member = value ? std::move(*value) : fallback;
    }
    void write(ObjectWriter& writer, const T& in) const { writer.set<M, C>(key, in.*member); }
};

namespace detail {
template <class M>
struct OptionalValue {
    static constexpr bool isOptional = false;
};
template <class M>
struct OptionalValue<std::optional<M>> {
    static constexpr bool isOptional = true;
    using Type = M;
};
template <class Given, class M>
using CodecOr = std::conditional_t<std::is_void_v<Given>, Codec<M>, Given>;
} // namespace detail

// A field of the record: a std::optional member is an optional key, any other
// member a required key. C replaces the value type's Codec.
template <class C = void, class T, class M>
constexpr auto field(const char* key, M T::*member)
{
    if constexpr (detail::OptionalValue<M>::isOptional) {
        using Value = typename detail::OptionalValue<M>::Type;
        return OptionalField<T, Value, detail::CodecOr<C, Value>>{key, member};
    } else {
        return RequiredField<T, M, detail::CodecOr<C, M>>{key, member};
    }
}

// A field that reads as `fallback` when its key is missing or null.
template <class C = void, class T, class M>
auto defaultedField(const char* key, M T::*member, std::type_identity_t<M> fallback)
{
    return DefaultedField<T, M, detail::CodecOr<C, M>>{key, member, std::move(fallback)};
}

// Decodes and encodes T from the field list of Codec<T>::fields(). Decoding
// starts from a value-initialised T and passes the result through
// Codec<T>::validated when there is one.
template <class T>
struct RecordCodec {
    static T decode(const Json& j, const std::string& path)
    {
        const ObjectReader reader(j, path);
        T value{};
        std::apply([&](const auto&... fields) { (fields.read(reader, value), ...); }, Codec<T>::fields());
        if constexpr (requires { Codec<T>::validated(std::move(value), path); })
            return Codec<T>::validated(std::move(value), path);
        else
            return value;
    }

    static Json encode(const T& value)
    {
        ObjectWriter writer;
        std::apply([&](const auto&... fields) { (fields.write(writer, value), ...); }, Codec<T>::fields());
        return writer.take();
    }
};

// ---- Enumerations stored as their text ----

// The cases of an enumeration and their texts, each listed once.
template <class E, size_t N>
using EnumTable = std::array<std::pair<E, const char*>, N>;

template <class E, size_t N>
QString enumText(const EnumTable<E, N>& table, E value)
{
    for (const auto& [candidate, text] : table) {
        if (candidate == value)
            return QString::fromLatin1(text);
    }
    return {};
}

// The case whose text is exactly `text` (letter case included).
template <class E, size_t N>
std::optional<E> enumFromText(const EnumTable<E, N>& table, QStringView text)
{
    for (const auto& [candidate, name] : table) {
        if (text == QLatin1StringView(name))
            return candidate;
    }
    return std::nullopt;
}

// Decodes and encodes E as the text of Codec<E>::cases; any other text (or a
// non-string) is a DecodingError "unknown <Codec<E>::noun> \"text\"".
template <class E>
struct EnumCodec {
    static E decode(const Json& j, const std::string& path)
    {
        const QString text = Codec<QString>::decode(j, path);
        if (const auto value = enumFromText(Codec<E>::cases, text))
            return *value;
        throw DecodingError(path, std::string("unknown ") + Codec<E>::noun + " \"" + text.toStdString() + "\"");
    }
    static Json encode(E value) { return enumText(Codec<E>::cases, value).toStdString(); }
};

// Parses bytes as JSON; a syntax error, a number too large for a double or
// nesting past json::maximumDepth (JsonReading.h) is a DecodingError.
Json parse(const QByteArray& bytes);
Json parse(std::string_view text);

// Compact serialisation: no indentation, object keys in sorted order.
QByteArray serialize(const Json& value);

// Strict reading, for records whose every member matters (the assistant's
// tool arguments and records): like parse(), and an object that names one
// member twice, at any depth, is a DecodingError "duplicate key \"name\""
// (at the root path) instead of the last one silently winning. Integers that
// fit 64 bits stay exact; nesting is bounded as in parse().
Json parseStrict(const QByteArray& bytes);
Json parseStrict(std::string_view text);

// The first member name of `object` (in the reader's order, which is sorted)
// that is not one of `allowed`, compared exactly; none when all are allowed.
// `object` must be an object.
std::optional<std::string> firstKeyOutside(const Json& object, std::initializer_list<std::string_view> allowed);

// The canonical form of a JSON value, the one whose bytes are counted and
// compared: compact, members sorted by name at every level, text as raw
// UTF-8 with the slash escaped ("\/"), floating-point numbers in the shortest
// form that reads back to the same value and integral ones without a
// fraction ("3", not "3.0"). A non-finite number or invalid UTF-8 is an
// EncodingError.
QByteArray canonicalSerialize(const Json& value);
void appendCanonical(QByteArray& out, const Json& value);

// The number writer that this canonical form and the strict writer
// (foundation/StrictJson.h) share; their strings share sjson::appendString.
// An integer as its decimal text; a double in the shortest form that reads
// back to the same value ("1.5", "1.0", "1e+16", "5e-324"), a non-finite one
// an EncodingError.
void appendInteger(QByteArray& out, std::uint64_t value);
void appendInteger(QByteArray& out, std::int64_t value);
void appendShortestDouble(QByteArray& out, double value);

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
