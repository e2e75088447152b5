#include "cloud/data/CloudMetadataJSON.h"

#include "foundation/StrictJson.h"

#include <charconv>

namespace tw::cloudmetadata {

namespace {

// One string token as a default encoder writes it: "/" escaped.
void appendEscaped(QByteArray& out, const char* data, qsizetype size)
{
    sjson::appendString(out, std::string_view(data, static_cast<std::size_t>(size)), sjson::Slash::escaped);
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

QByteArray entryMetadata(const CloudReplicaEntry& entry)
{
    QByteArray out;
    out.reserve(160);
    out.append('{');
    appendName(out, "kind");
    appendString(out, rawValue(entry.kind));
    out.append(',');
    appendName(out, "id");
    appendString(out, entry.id);
    out.append(',');
    appendName(out, "localVersion");
    appendInteger(out, entry.localVersion);
    if (entry.serverRevision) {
        out.append(',');
        appendName(out, "serverRevision");
        appendUnsigned(out, *entry.serverRevision);
    }
    out.append(',');
    appendName(out, "hasLocalEdit");
    appendBool(out, entry.hasLocalEdit);
    out.append(',');
    appendName(out, "isDeleted");
    appendBool(out, entry.isDeleted);
    out.append('}');
    return out;
}

} // namespace tw::cloudmetadata
