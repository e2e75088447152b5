#include "cloud/data/CloudMetadataJSON.h"

#include <charconv>

namespace tw::cloudmetadata {

namespace {

void appendEscaped(QByteArray& out, const char* data, qsizetype size)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.append('"');
    for (qsizetype i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '/': out.append("\\/", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default:
            if (c < 0x20) {
                const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                out.append(escape, 6);
            } else {
                out.append(char(c));
            }
        }
    }
    out.append('"');
}

template <class Integer>
void appendNumber(QByteArray& out, Integer value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr - buffer);
}

} // namespace

void appendString(QByteArray& out, QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    appendEscaped(out, utf8.constData(), utf8.size());
}

void appendString(QByteArray& out, std::string_view utf8)
{
    appendEscaped(out, utf8.data(), qsizetype(utf8.size()));
}

void appendName(QByteArray& out, std::string_view name)
{
    appendEscaped(out, name.data(), qsizetype(name.size()));
    out.append(':');
}

void appendInteger(QByteArray& out, std::int64_t value)
{
    appendNumber(out, value);
}

void appendUnsigned(QByteArray& out, std::uint64_t value)
{
    appendNumber(out, value);
}

void appendBool(QByteArray& out, bool value)
{
    if (value)
        out.append("true", 4);
    else
        out.append("false", 5);
}

} // namespace tw::cloudmetadata
