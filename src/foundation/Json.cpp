/*
 * Reads JSON text into a tree under depth and duplicate-key rules, and writes trees back in a
 * compact or a canonical form. Each parse variant ends in read(), which drives TreeBuilder from
 * nlohmann's event parser and turns the library's exceptions into DecodingError; the writers throw
 * EncodingError. The canonical writer recurses through the tree and appends to one buffer owned by
 * the caller. A separate pair of functions splits an array into the raw texts of its elements and
 * joins such texts again, without building a tree. No state is kept between calls.
 */
#include "foundation/Json.h"
#include "foundation/JsonReading.h"

#include "foundation/StrictJson.h"

#include <charconv>

namespace tw::json {

namespace {

enum class Duplicates { lastWins, refused };

// Builds the tree from the parser's events, as nlohmann's own builder does,
// and counts the open containers: a document is refused at the first
// container past maximumDepth, before anything deeper is read. With
// Duplicates::refused a member name that its object already holds is a
// DecodingError.
class TreeBuilder {
public:
    TreeBuilder(Json& root, Duplicates duplicates) : root_(root), duplicates_(duplicates) {}

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(Json::number_integer_t value) { return place(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(value); }
    // Only the double is kept, not the digits as written: 1.50 is later written as 1.5.
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(value); }
    bool string(Json::string_t& value) { return place(value); }
    // Part of the interface sax_parse demands; JSON text never produces this event.
    bool binary(Json::binary_t& value) { return place(std::move(value)); }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    // The member is added as null and filled by the next put(). emplace leaves an existing member
    // in place, so with lastWins member_ points at the old value and put() overwrites it:
    // {"a":1,"a":2} gives 2. A repeated object is replaced, not merged, because put() assigns a
    // fresh empty container.
    bool key(Json::string_t& name)
    {
        auto& members = open_.back()->get_ref<Json::object_t&>();
        const auto [member, added] = members.emplace(name, nullptr);
        if (!added && duplicates_ == Duplicates::refused)
            throw DecodingError({}, "duplicate key \"" + name + "\"");
        member_ = &member->second;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }

    // Throwing here keeps the library's message, which a false return would lose; read() catches
    // it as Json::exception.
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        throw error;
    }

private:
    // The value read at the current position: the document, the next
    // element of the open array, or the member whose name was just read.
    template <class Value>
    Json* put(Value&& value)
    {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            auto& items = container.get_ref<Json::array_t&>();
            items.emplace_back(std::forward<Value>(value));
            return &items.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }

    template <class Value>
    bool place(Value&& value)
    {
        put(std::forward<Value>(value));
        return true;
    }

    // The check comes before the push, so exactly maximumDepth containers may be open at once.
    // put() must run while the parent is still on top of open_, since it stores the new container
    // there.
    bool open(Json::value_t type)
    {
        if (open_.size() >= size_t(maximumDepth))
            throw DecodingError({}, "not valid JSON: nested more than " + std::to_string(maximumDepth) + " levels deep");
        open_.push_back(put(type));
        return true;
    }

    bool close()
    {
        open_.pop_back();
        return true;
    }

    Json& root_;
    const Duplicates duplicates_;
    // The path from the root to the innermost open container. The pointers stay valid although
    // arrays reallocate as they grow: only the innermost container receives values, so a parent
    // cannot grow while a child of it is open.
    std::vector<Json*> open_;
    // Set by key() and used by the very next put(). It is stale after a nested object closes, but
    // the parser reports another key before the next member value.
    Json* member_ = nullptr;
};

Json read(std::string_view text, Duplicates duplicates)
{
    // nlohmann's reader takes a NUL for the end of its input, so whatever
    // follows one would go unread; no valid document holds one (inside a
    // text it must be escaped).
    if (text.find('\0') != std::string_view::npos)
        throw DecodingError({}, "not valid JSON: a NUL byte");
    try {
        Json result;
        TreeBuilder builder(result, duplicates);
        // The flags require the whole input to be one document and make comments a syntax error. A
        // DecodingError thrown by the builder is no Json::exception and passes the handler below
        // unchanged.
        if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false))
            throw DecodingError({}, "not valid JSON");
        return result;
    } catch (const Json::exception& error) {
        throw DecodingError({}, std::string("not valid JSON: ") + error.what());
    }
}

} // namespace

Json parse(std::string_view text)
{
    return read(text, Duplicates::lastWins);
}

std::optional<Json> parseIfValid(std::string_view text)
{
    try {
        return parse(text);
    } catch (const DecodingError&) {
        // Only malformed input becomes none; other exceptions, such as a failed allocation, still
        // reach the caller.
        return std::nullopt;
    }
}

Json parse(const QByteArray& bytes)
{
    return parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

Json parseStrict(std::string_view text)
{
    return read(text, Duplicates::refused);
}

Json parseStrict(const QByteArray& bytes)
{
    return parseStrict(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

std::optional<std::string> firstKeyOutside(const Json& object, std::initializer_list<std::string_view> allowed)
{
    // An empty object gives none. On an array with elements, it.key() would throw nlohmann's own
    // exception, hence the precondition that this is an object.
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const auto name : allowed) {
            if (it.key() == name) {
                known = true;
                break;
            }
        }
        if (!known)
            return it.key();
    }
    return std::nullopt;
}

namespace {

void appendCanonicalDouble(QByteArray& out, double value)
{
    if (!std::isfinite(value))
        throw EncodingError("cannot encode a non-finite number");
    // Integral values within the exactly representable range read as
    // integers everywhere; write them without a fraction.
    constexpr double exactLimit = 9007199254740992.0; // 2^53
    // 3.0 is written as "3" and 2.5 goes on to the shortest form, as does 1e16, which lies past
    // the limit. The bound also keeps the cast to a 64-bit integer from overflowing.
    if (std::trunc(value) == value && std::fabs(value) <= exactLimit) {
        // The integer cast would drop the sign of negative zero.
        if (value == 0 && std::signbit(value))
            out.append("-0");
        else
            appendInteger(out, static_cast<std::int64_t>(value));
        return;
    }
    appendShortestDouble(out, value);
}

} // namespace

// Sorted members come from nlohmann's default object type, an ordered map. For example
// {"b":[1,2.0],"a":"x/y"} becomes {"a":"x\/y","b":[1,2]}. If a nested value throws, out keeps the
// text appended so far.
void appendCanonical(QByteArray& out, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out.append('{');
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out.append(',');
            first = false;
            sjson::appendString(out, it.key(), sjson::Slash::escaped);
            out.append(':');
            appendCanonical(out, it.value());
        }
        out.append('}');
        break;
    }
    case Json::value_t::array: {
        out.append('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out.append(',');
            first = false;
            appendCanonical(out, item);
        }
        out.append(']');
        break;
    }
    case Json::value_t::string:
        sjson::appendString(out, value.get_ref<const std::string&>(), sjson::Slash::escaped);
        break;
    case Json::value_t::boolean:
        out.append(value.get<bool>() ? "true" : "false");
        break;
    case Json::value_t::number_integer:
        appendInteger(out, value.get<std::int64_t>());
        break;
    // Kept apart from the signed case: 18446744073709551615 read as a signed integer would come
    // out as -1.
    case Json::value_t::number_unsigned:
        appendInteger(out, value.get<std::uint64_t>());
        break;
    case Json::value_t::number_float:
        appendCanonicalDouble(out, value.get<double>());
        break;
    case Json::value_t::null:
    case Json::value_t::discarded:
        out.append("null");
        break;
    case Json::value_t::binary:
        throw EncodingError("cannot encode binary data as JSON");
    }
}

void appendInteger(QByteArray& out, std::uint64_t value)
{
    // The longest 64-bit texts have 20 characters, with the sign counted, so to_chars cannot run
    // out of room and its error code needs no check.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr - digits);
}

void appendInteger(QByteArray& out, std::int64_t value)
{
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr - digits);
}

void appendShortestDouble(QByteArray& out, double value)
{
    if (!std::isfinite(value))
        throw EncodingError("cannot encode a non-finite number");
    // The shortest digits that read back to the value, as nlohmann's dump
    // writes them (the assistant's stored records hold this form).
    char digits[64];
    // Keeps a fraction on integral values ("1.0"), unlike the canonical form. The function expects
    // a finite value, which the check above ensures.
    const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end - digits);
}

QByteArray canonicalSerialize(const Json& value)
{
    QByteArray out;
    appendCanonical(out, value);
    return out;
}

QByteArray serialize(const Json& value)
{
    try {
        // Text stays raw UTF-8, and invalid UTF-8 throws instead of being replaced. Unlike the
        // canonical form, slashes are not escaped, 3.0 stays "3.0", and a non-finite number in the
        // tree is written as null.
        return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::strict));
    } catch (const Json::type_error& error) {
        throw EncodingError(error.what());
    }
}

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::optional<std::vector<QByteArray>> arrayElementTexts(const QByteArray& bytes)
{
    // Checked whole first: the scan below relies on well-formed JSON.
    if (!Json::accept(bytes.cbegin(), bytes.cend()))
        return std::nullopt;
    const qsizetype size = bytes.size();
    qsizetype pos = 0;
    const auto skipSpace = [&] {
        while (pos < size && isJsonSpace(bytes[pos]))
            ++pos;
    };
    skipSpace();
    if (pos >= size || bytes[pos] != '[')
        return std::nullopt;
    ++pos;
    std::vector<QByteArray> elements;
    skipSpace();
    // An empty array gives an empty list, not none; without this return the loop would add one
    // empty element.
    if (pos < size && bytes[pos] == ']')
        return elements;
    while (pos < size) {
        const qsizetype start = pos;
        // Counts the brackets open inside the current element, so only a comma or bracket at depth
        // 0 ends it: [{"a":[1,2]}, "x,]"] splits into {"a":[1,2]} and "x,]".
        int depth = 0;
        while (pos < size) {
            const char c = bytes[pos];
            if (depth == 0 && (c == ',' || c == ']'))
                break;
            if (c == '"') {
                // Skips the string so that brackets and commas in it are not counted. It stops on
                // the closing quote, which the step at the end of the loop passes.
                for (++pos; pos < size && bytes[pos] != '"'; ++pos) {
                    if (bytes[pos] == '\\')
                        ++pos;
                }
            } else if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                --depth;
            }
            ++pos;
        }
        qsizetype end = pos;
        // Space before the comma or bracket is dropped; space inside the element is kept.
        while (end > start && isJsonSpace(bytes[end - 1]))
            --end;
        elements.push_back(bytes.mid(start, end - start));
        if (pos >= size || bytes[pos] == ']')
            break;
        ++pos; // the comma
        skipSpace();
    }
    return elements;
}

// The texts are not checked, so each must be one complete JSON value: an empty one between two
// others would give "[1,,2]". No elements give "[]".
QByteArray joinArrayElementTexts(const std::vector<QByteArray>& elements)
{
    QByteArray out("[");
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            out += ',';
        out += elements[i];
    }
    out += ']';
    return out;
}

} // namespace tw::json
