#include "ai/agent/HarnessJournalValues.h"

#include "foundation/AppLanguage.h"
#include "foundation/Json.h"
#include "foundation/Uuid.h"

#include <array>
#include <utility>

namespace tw {

namespace {

constexpr std::array<std::pair<HarnessVisibleEventKind, const char*>, 6> kKinds{{
    {HarnessVisibleEventKind::turnStarted, "turnStarted"},
    {HarnessVisibleEventKind::runtimeRunning, "runtimeRunning"},
    {HarnessVisibleEventKind::runtimeIdle, "runtimeIdle"},
    {HarnessVisibleEventKind::assistantText, "assistantText"},
    {HarnessVisibleEventKind::turnEnded, "turnEnded"},
    {HarnessVisibleEventKind::outcomeUnknown, "outcomeUnknown"},
}};

std::optional<QUuid> uuidMember(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    const std::string& text = it->get_ref<const std::string&>();
    return parseUuid(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

} // namespace

QString harnessVisibleEventKindText(HarnessVisibleEventKind kind)
{
    for (const auto& [value, text] : kKinds) {
        if (value == kind)
            return QString::fromLatin1(text);
    }
    return {};
}

std::optional<HarnessVisibleEventKind> harnessVisibleEventKindFromText(QStringView text)
{
    for (const auto& [value, name] : kKinds) {
        if (text == QLatin1StringView(name))
            return value;
    }
    return std::nullopt;
}

bool harnessEventKindEndsTurn(HarnessVisibleEventKind kind)
{
    return kind == HarnessVisibleEventKind::turnEnded || kind == HarnessVisibleEventKind::outcomeUnknown;
}

QString HarnessJournalError::userMessage() const
{
    return localized("无法读取本机 Agent 会话记录。");
}

QByteArray encodeHarnessStoredEvent(const HarnessStoredEvent& row)
{
    Json object = Json::object();
    object["version"] = row.version;
    object["sessionID"] = uuidText(row.sessionID).toStdString();
    object["cursor"] = row.cursor;
    object["turnID"] = uuidText(row.turnID).toStdString();
    object["runtimeSessionID"] = row.runtimeSessionID.toStdString();
    object["kind"] = harnessVisibleEventKindText(row.kind).toStdString();
    if (row.text)
        object["text"] = row.text->toStdString();
    if (row.sourceSequence)
        object["sourceSequence"] = *row.sourceSequence;
    // Lone surrogates in a text become U+FFFD rather than failing the dump.
    std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    return QByteArray(line.data(), static_cast<qsizetype>(line.size()));
}

std::optional<HarnessStoredEvent> decodeHarnessStoredEvent(const QByteArray& line)
{
    Json object;
    try {
        object = Json::parse(line.constData(), line.constData() + line.size());
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (!object.is_object())
        return std::nullopt;

    HarnessStoredEvent row;
    // Non-negative integers parse as unsigned; anything else is no version 1.
    const auto version = object.find("version");
    if (version == object.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
        return std::nullopt;

    const auto session = uuidMember(object, "sessionID");
    const auto turn = uuidMember(object, "turnID");
    if (!session || !turn)
        return std::nullopt;
    row.sessionID = *session;
    row.turnID = *turn;

    const auto cursor = object.find("cursor");
    if (cursor == object.end() || !cursor->is_number_unsigned())
        return std::nullopt;
    row.cursor = cursor->get<std::uint64_t>();
    if (row.cursor == 0 || row.cursor == UINT64_MAX)
        return std::nullopt;

    const auto runtime = object.find("runtimeSessionID");
    if (runtime == object.end() || !runtime->is_string())
        return std::nullopt;
    row.runtimeSessionID = QString::fromStdString(runtime->get_ref<const std::string&>());

    const auto kind = object.find("kind");
    if (kind == object.end() || !kind->is_string())
        return std::nullopt;
    const auto parsedKind = harnessVisibleEventKindFromText(QString::fromStdString(kind->get_ref<const std::string&>()));
    if (!parsedKind)
        return std::nullopt;
    row.kind = *parsedKind;

    if (const auto text = object.find("text"); text != object.end() && !text->is_null()) {
        if (!text->is_string())
            return std::nullopt;
        const std::string& bytes = text->get_ref<const std::string&>();
        if (bytes.size() > static_cast<size_t>(kHarnessJournalTextLimit))
            return std::nullopt;
        row.text = QString::fromStdString(bytes);
    }
    if (const auto sequence = object.find("sourceSequence"); sequence != object.end() && !sequence->is_null()) {
        // A non-negative integer that fits a signed 64-bit value.
        if (!sequence->is_number_integer())
            return std::nullopt;
        if (sequence->is_number_unsigned()) {
            const auto value = sequence->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(INT64_MAX))
                return std::nullopt;
            row.sourceSequence = static_cast<std::int64_t>(value);
        } else {
            return std::nullopt; // negative
        }
    }
    return row;
}

QString limitHarnessText(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= kHarnessJournalTextLimit)
        return text;
    // Walk back from byte 4093 to the start of a code point.
    qsizetype end = kHarnessJournalTextLimit - 3;
    while (end > 0 && (static_cast<unsigned char>(utf8.at(end)) & 0xC0) == 0x80)
        --end;
    return QString::fromUtf8(utf8.constData(), end) + QChar(0x2026);
}

} // namespace tw
