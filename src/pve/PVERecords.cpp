#include "pve/PVERecords.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tw {

namespace {

const Json* valueAt(const Json& object, const char* key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// An optional sign and one or more ASCII digits, nothing else, in range.
std::optional<qint64> parseDecimalInteger(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (start == text.size())
        return std::nullopt;
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    }
    // from_chars takes a leading minus but no plus.
    const char* first = text.data() + (text[0] == '+' ? 1 : 0);
    qint64 value = 0;
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<qint64> wholeNumber(const Json& value)
{
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()
            && value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<qint64>(d);
    }
    return std::nullopt;
}

// The shortest text that reads back as the same double, with a fraction
// part kept for whole numbers (4096.0).
QString floatText(double value)
{
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc())
        return QString::number(value, 'g', 17);
    std::string text(buffer, end);
    if (std::isfinite(value) && text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return QString::fromStdString(text);
}

} // namespace

namespace pve::lenient {

std::optional<QString> text(const Json& object, const char* key)
{
    const Json* value = valueAt(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_string())
        return QString::fromStdString(value->get_ref<const std::string&>());
    if (value->is_number_integer())
        return value->is_number_unsigned() ? QString::number(value->get<std::uint64_t>())
                                           : QString::number(value->get<qint64>());
    if (value->is_number_float())
        return floatText(value->get<double>());
    if (value->is_boolean())
        return value->get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    return std::nullopt;
}

std::optional<qint64> integer(const Json& object, const char* key)
{
    const Json* value = valueAt(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_number())
        return wholeNumber(*value);
    if (value->is_string())
        return parseDecimalInteger(value->get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> number(const Json& object, const char* key)
{
    const Json* value = valueAt(object, key);
    if (!value)
        return std::nullopt;
    if (value->is_number())
        return value->get<double>();
    if (!value->is_string())
        return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))
        || std::isspace(static_cast<unsigned char>(text.back())))
        return std::nullopt;
    double parsed = 0;
    // from_chars is the C locale's reading and takes no leading "+" or blanks.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed))
        return std::nullopt;
    return parsed;
}

} // namespace pve::lenient

std::vector<RRDDataPoint> sortedByTimeAscending(std::vector<RRDDataPoint> points)
{
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    return points;
}

std::vector<RRDDataPoint> sortedByTimeDescending(std::vector<RRDDataPoint> points)
{
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
    return points;
}

std::vector<double> timeIntervals(const std::vector<RRDDataPoint>& points)
{
    std::vector<double> out;
    for (size_t i = 1; i < points.size(); ++i)
        out.push_back(static_cast<double>(points[i].time) - static_cast<double>(points[i - 1].time));
    return out;
}

namespace json {

qint64 PVEPortCodec::decode(const Json& j, const std::string& path)
{
    std::optional<qint64> port;
    if (j.is_number())
        port = wholeNumber(j);
    else if (j.is_string()) {
        const std::string& text = j.get_ref<const std::string&>();
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            port = parseDecimalInteger(text);
    } else {
        throw DecodingError(path, "expected a port, found " + typeName(j));
    }
    if (!port || *port < 1 || *port > 65535)
        throw DecodingError(path, "port is not a number from 1 to 65535");
    return *port;
}

VMConfig Codec<VMConfig>::decode(const Json& j, const std::string& path)
{
    if (!j.is_object())
        throw DecodingError(path, "expected an object, found " + typeName(j));
    using namespace pve::lenient;
    VMConfig config;
    config.name = text(j, "name");
    config.description = text(j, "description");
    config.cores = integer(j, "cores");
    config.sockets = integer(j, "sockets");
    config.memory = integer(j, "memory");
    config.ostype = text(j, "ostype");
    config.boot = text(j, "boot");
    config.net0 = text(j, "net0");
    config.scsi0 = text(j, "scsi0");
    config.ide2 = text(j, "ide2");
    config.tags = text(j, "tags");
    config.agent = text(j, "agent");
    return config;
}

RRDDataPoint Codec<RRDDataPoint>::decode(const Json& j, const std::string& path)
{
    const ObjectReader reader(j, path);
    using pve::lenient::number;
    RRDDataPoint point;
    point.time = reader.required<qint64>("time");
    point.cpu = number(j, "cpu");
    point.maxcpu = number(j, "maxcpu");
    point.mem = number(j, "mem");
    point.maxmem = number(j, "maxmem");
    point.memused = number(j, "memused");
    point.memtotal = number(j, "memtotal");
    point.netin = number(j, "netin");
    point.netout = number(j, "netout");
    point.diskread = number(j, "diskread");
    point.diskwrite = number(j, "diskwrite");
    return point;
}

} // namespace json

} // namespace tw
