#include "foundation/Json.h"

namespace tw::json {

Json parse(std::string_view text)
{
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        throw DecodingError({}, std::string("not valid JSON: ") + error.what());
    }
}

Json parse(const QByteArray& bytes)
{
    return parse(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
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
