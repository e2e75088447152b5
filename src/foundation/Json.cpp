#include "foundation/Json.h"

#include "foundation/StrictJson.h"

#include <charconv>

namespace tw::json {

namespace {

[[noreturn]] void refuseDepth()
{
    throw DecodingError({}, "not valid JSON: nested more than " + std::to_string(maximumDepth) + " levels deep");
}

// nlohmann's own tree builder, with a count of the open containers: a
// document is refused at the first container past the bound, before
// anything deeper is read. The parser calls these members by name, so they
// hide the builder's without virtual calls.
class BoundedTreeBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;
    explicit BoundedTreeBuilder(Json& root) : Base(root, true) {}

    bool start_object(std::size_t size)
    {
        enter();
        return Base::start_object(size);
    }
    bool end_object()
    {
        --depth_;
        return Base::end_object();
    }
    bool start_array(std::size_t size)
    {
        enter();
        return Base::start_array(size);
    }
    bool end_array()
    {
        --depth_;
        return Base::end_array();
    }

private:
    void enter()
    {
        if (++depth_ > maximumDepth)
            refuseDepth();
    }

    int depth_ = 0;
};

} // namespace

Json parse(std::string_view text)
{
    try {
        Json result;
        BoundedTreeBuilder builder(result);
        if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false))
            throw DecodingError({}, "not valid JSON");
        return result;
    } catch (const Json::exception& error) {
        throw DecodingError({}, std::string("not valid JSON: ") + error.what());
    }
}

std::optional<Json> parseIfValid(std::string_view text)
{
    try {
        return parse(text);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

Json parse(const QByteArray& bytes)
{
    return parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

namespace {

// Tracks the member names of every open object while the parser runs.
struct DuplicateKeyCheck {
    std::vector<std::vector<std::string>> open;
    std::vector<std::string> path;

    // `depth` counts the containers open around the event's own.
    bool operator()(int depth, Json::parse_event_t event, Json& parsed)
    {
        switch (event) {
        case Json::parse_event_t::object_start:
            if (depth >= maximumDepth)
                refuseDepth();
            open.emplace_back();
            break;
        case Json::parse_event_t::array_start:
            if (depth >= maximumDepth)
                refuseDepth();
            break;
        case Json::parse_event_t::object_end:
            open.pop_back();
            break;
        case Json::parse_event_t::key: {
            auto& names = open.back();
            const auto& name = parsed.get_ref<const std::string&>();
            for (const auto& seen : names) {
                if (seen == name)
                    throw DecodingError({}, "duplicate key \"" + name + "\"");
            }
            names.push_back(name);
            break;
        }
        default:
            break;
        }
        return true;
    }
};

} // namespace

Json parseStrict(std::string_view text)
{
    try {
        DuplicateKeyCheck check;
        return Json::parse(text.begin(), text.end(), std::ref(check));
    } catch (const Json::exception& error) {
        throw DecodingError({}, std::string("not valid JSON: ") + error.what());
    }
}

Json parseStrict(const QByteArray& bytes)
{
    return parseStrict(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

std::optional<std::string> firstKeyOutside(const Json& object, std::initializer_list<std::string_view> allowed)
{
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
    if (std::trunc(value) == value && std::fabs(value) <= exactLimit) {
        if (value == 0 && std::signbit(value))
            out.append("-0");
        else
            appendInteger(out, static_cast<std::int64_t>(value));
        return;
    }
    appendShortestDouble(out, value);
}

} // namespace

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
    if (pos < size && bytes[pos] == ']')
        return elements;
    while (pos < size) {
        const qsizetype start = pos;
        int depth = 0;
        while (pos < size) {
            const char c = bytes[pos];
            if (depth == 0 && (c == ',' || c == ']'))
                break;
            if (c == '"') {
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
