#pragma once

// The strict JSON of documents that two parties must read the same way (the
// account vault's envelopes, payloads, statements and recovery file):
//
// Reading refuses, with StrictJsonError and no detail of which rule failed:
// invalid UTF-8 anywhere; anything but one RFC 8259 text whose top level is
// an object or an array; a byte-order mark; whitespace other than TAB, LF,
// CR and SPACE; bytes after the value other than whitespace; a value inside
// more than `maxDepth` containers (the top level is depth 0; an empty
// container at depth `maxDepth` passes); and an object that names one
// member twice, names compared after escape resolution and under Unicode
// canonical equivalence (NFC), so "\u0061" and "a", or "é" and "e\u0301",
// are one name.
//
// Numbers keep their text's exactness: an integer literal (no fraction, no
// exponent) reads exactly as unsigned to 2^64 - 1 or signed down to -2^63,
// never through a double; "1.0" and "1e3" are numbers but not integers.
// Strings are decoded in bulk (runs without escapes copied whole), so
// megabyte texts cost little more than a copy.
//
// Writing (canonical form): compact, members sorted by the bytes of their
// names at every level, strings as raw UTF-8 with only the escapes JSON
// requires ('"', '\\', controls below 0x20 as \b \f \n \r \t or \u00XX) and
// the slash written as the caller chooses, raw "/" or escaped "\/".
// Integers as their decimal text; other numbers in the shortest form that
// reads back to the same double; a non-finite number or invalid UTF-8 is
// an EncodingError.

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tw {

class StrictJsonError : public std::exception {
public:
    const char* what() const noexcept override { return "not a strict JSON document"; }
};

namespace sjson {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

class Value;
using Member = std::pair<std::string, Value>;
using Array = std::vector<Value>;
// Members in document order when read; any order when built (the writer sorts).
using Object = std::vector<Member>;

class Value {
public:
    Value() = default; // null

    static Value null() { return Value(); }
    static Value boolean(bool value);
    static Value string(std::string text);
    static Value unsignedInteger(std::uint64_t value);
    static Value signedInteger(std::int64_t value);
    // A number that is not written as an integer (not finite: EncodingError
    // when written).
    static Value number(double value);
    static Value array(Array items = {});
    static Value object(Object members = {});

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }
    bool isObject() const { return kind() == Kind::object; }
    bool isArray() const { return kind() == Kind::array; }
    bool isString() const { return kind() == Kind::string; }
    bool isNumber() const { return kind() == Kind::number; }
    bool isBool() const { return kind() == Kind::boolean; }

    // The payload when the value has that kind, else none / nullptr.
    std::optional<bool> asBool() const;
    const std::string* asString() const;
    const Array* asArray() const;
    const Object* asObject() const;
    Array* mutableArray();
    Object* mutableObject();
    // An integer literal within range, exactly; none for a fraction or an
    // exponent ("1.0", "1e3"), a value out of range or another kind. "-0"
    // is a negative literal: 0 as signed, none as unsigned.
    std::optional<std::uint64_t> asUInt64() const;
    std::optional<std::int64_t> asInt64() const;
    // Any number as a double (an integer beyond 2^53 rounded).
    std::optional<double> asDouble() const;
    // Whether the number was written (or built) as an integer literal; one
    // beyond the exact range (2^64, -2^63 - 1) reads as another number.
    bool isIntegerLiteral() const;

    // The member named exactly `name` (bytes compared); nullptr when absent
    // or when this is no object. Linear in the members: callers that read
    // many members of one large object index them once.
    const Value* member(std::string_view name) const;

    // Moves the text out of a string value (its memory reused by the caller).
    std::string takeString();

private:
    struct Number {
        // Exactly one of the three is meaningful, by `form`.
        enum class Form : std::uint8_t { unsignedInteger, negativeInteger, other } form;
        std::uint64_t magnitude; // integer forms: the value (negative: its magnitude)
        double value;            // every form: the nearest double
    };
    using Storage = std::variant<std::monostate, bool, Number, std::string, Array, Object>;
    explicit Value(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
    friend class Reader;
};

struct ReadOptions {
    int maxDepth = 32;
};

// Checks `bytes` by the rules above without building a tree.
void validate(QByteArrayView bytes, ReadOptions options = {});
// Reads `bytes` by the rules above into a tree.
Value parse(QByteArrayView bytes, ReadOptions options = {});

enum class Slash { raw, escaped };

QByteArray writeCanonical(const Value& value, Slash slash);
void appendCanonical(QByteArray& out, const Value& value, Slash slash);
// One JSON string token of `text` (quotes included), as the writer writes it.
void appendString(QByteArray& out, std::string_view text, Slash slash);

// Standard Base64 (RFC 4648 section 4: "+" and "/", "=" padding, no line
// breaks or spaces). Decoding refuses every other form: a missing or extra
// "=", a length that is no multiple of 4, a character outside the alphabet,
// and non-zero bits in the last character's unused low bits (so one byte
// string has exactly one text). Fast enough for 16 MiB in a few ms.
QByteArray encodeBase64(QByteArrayView bytes);
void appendBase64(QByteArray& out, QByteArrayView bytes);
std::optional<QByteArray> decodeBase64(std::string_view text);

} // namespace sjson

// An internet date-time as RFC 3339 writes it: "YYYY-MM-DDTHH:MM:SS", an
// optional "." and one or more digits, then "Z" or "+hh:mm"/"-hh:mm"; the
// "T" and "Z" in capitals; at most 64 bytes; calendar-valid (month 1-12,
// day within the month, leap years), hour 0-23, minute 0-59, second 0-59
// (no leap second), offset within ±23:59. None for anything else. The
// result is the instant in whole seconds since 1970 (fraction dropped) and
// the offset in minutes.
struct InternetDateTime {
    std::int64_t secondsSince1970 = 0;
    int offsetMinutes = 0;
};
std::optional<InternetDateTime> parseInternetDateTime(std::string_view text);

} // namespace tw
