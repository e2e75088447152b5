/*
 * Turns journal events into single JSON lines and back, and shortens texts to the size a line may
 * carry. Encoding builds a JSON object and ends it with a line feed; decoding runs a hand-written
 * reader over the line, then checks each kept member before it fills a row. A row is returned
 * whole or not at all, so one bad member refuses the line. Both directions share one table of kind
 * names, and the decoder enforces the same text limit that the shortening function aims for.
 */
#include "ai/agent/HarnessJournalValues.h"

#include "foundation/AppLanguage.h"
#include "foundation/Json.h"
#include "foundation/Uuid.h"

#include <QUtf8StringView>

#include <array>
#include <utility>

namespace tw {

namespace {

// Used for writing and for reading, so changing a text here makes lines already on disk with the
// old text undecodable. A kind missing here would be written as an empty text, which the decoder
// refuses.
constexpr std::array<std::pair<HarnessVisibleEventKind, const char*>, 6> kKinds{{
    {HarnessVisibleEventKind::turnStarted, "turnStarted"},
    {HarnessVisibleEventKind::runtimeRunning, "runtimeRunning"},
    {HarnessVisibleEventKind::runtimeIdle, "runtimeIdle"},
    {HarnessVisibleEventKind::assistantText, "assistantText"},
    {HarnessVisibleEventKind::turnEnded, "turnEnded"},
    {HarnessVisibleEventKind::outcomeUnknown, "outcomeUnknown"},
}};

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
    // An absent optional is left out of the object, not written as null; the decoder takes both
    // forms as absent.
    if (row.text)
        object["text"] = row.text->toStdString();
    if (row.sourceSequence)
        object["sourceSequence"] = *row.sourceSequence;
    // Lone surrogates in a text become U+FFFD rather than failing the dump.
    std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The dump has no indentation and escapes line feeds inside texts, so this is the only raw
    // line feed and the row stays one line of the journal.
    line.push_back('\n');
    return QByteArray(line.data(), static_cast<qsizetype>(line.size()));
}

namespace {

// A strict reader of one JSON text that is an object: the members the row
// uses are kept as they were written, every other value is checked and
// skipped. Faster than building a document for lines that are mostly one
// long text (the journal reads up to 20 MiB of them at a time); it takes
// exactly the JSON the standard allows (no trailing commas, no control
// characters or invalid UTF-8 in texts, a bounded nesting depth).
class RowReader {
public:
    // `none` means that the member never appeared, which differs from a written null. `text` has
    // meaning only for `string`, and `number` only for `unsignedInteger`; negative, fractional,
    // exponent and oversized numbers are `otherNumber`.
    struct Value {
        enum class Type { none, string, unsignedInteger, otherNumber, null, other } type = Type::none;
        QString text;
        std::uint64_t number = 0;
    };

    // Only pointers into the line are kept, so its bytes must outlive the reader.
    explicit RowReader(QByteArrayView line) : at_(line.data()), end_(line.data() + line.size()) {}

    // Reads the whole line; false for anything that is not one JSON object.
    bool read()
    {
        skipSpace();
        if (!object(0, true))
            return false;
        skipSpace();
        return at_ == end_;
    }

    Value version, sessionID, cursor, turnID, runtimeSessionID, kind, text, sourceSequence;

private:
    // Bounds the recursion between value, object and array, and with it the stack a line can use.
    // The outer object has depth 0, so 64 levels may nest inside it and the 65th is refused.
    static constexpr int kMaximumDepth = 64;

    void skipSpace()
    {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r'))
            ++at_;
    }

    // On a mismatch the position may already have moved. Callers then give up the whole line, so
    // nothing is read from there.
    bool literal(const char* word)
    {
        for (; *word; ++word, ++at_) {
            if (at_ == end_ || *at_ != *word)
                return false;
        }
        return true;
    }

    static int hex(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Builds the unit digit by digit: "20ac" goes 2, 32, 522, 8364, which is U+20AC. The position
    // moves only when all four digits are valid.
    bool hex4(char16_t* unit)
    {
        if (end_ - at_ < 4)
            return false;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex(at_[i]);
            if (digit < 0)
                return false;
            value = value * 16 + digit;
        }
        at_ += 4;
        *unit = static_cast<char16_t>(value);
        return true;
    }

    // A string after its opening quote; its text into `out` when given.
    bool string(QString* out)
    {
        QString text;
        for (;;) {
            const char* runStart = at_;
            // Takes everything up to the next quote, backslash or control character in one piece.
            // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
            // negative and end the run.
            while (at_ != end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20)
                ++at_;
            const QUtf8StringView run(runStart, at_ - runStart);
            // Checking run by run is enough, because a run stops only at an ASCII byte or at the
            // end of the line, never inside a valid multi-byte character. Texts that are skipped
            // are checked too.
            if (!run.isValidUtf8())
                return false;
            if (out)
                text += run.toString();
            if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20)
                return false;
            // Only a quote or a backslash can stand here. A quote ends the string; otherwise an
            // escape follows.
            if (*at_++ == '"')
                break;
            if (at_ == end_)
                return false;
            char16_t unit = 0;
            switch (*at_++) {
            case '"': unit = u'"'; break;
            case '\\': unit = u'\\'; break;
            case '/': unit = u'/'; break;
            case 'b': unit = u'\b'; break;
            case 'f': unit = u'\f'; break;
            case 'n': unit = u'\n'; break;
            case 'r': unit = u'\r'; break;
            case 't': unit = u'\t'; break;
            case 'u': {
                if (!hex4(&unit))
                    return false;
                if (QChar::isLowSurrogate(unit))
                    return false;
                if (QChar::isHighSurrogate(unit)) {
                    char16_t low = 0;
                    if (!literal("\\u") || !hex4(&low) || !QChar::isLowSurrogate(low))
                        return false;
                    if (out) {
                        text += QChar(unit);
                        text += QChar(low);
                    }
                    continue;
                }
                break;
            }
            default:
                return false;
            }
            if (out)
                text += QChar(unit);
        }
        if (out)
            *out = std::move(text);
        return true;
    }

    bool number(Value* out)
    {
        const char* begin = at_;
        const bool negative = at_ != end_ && *at_ == '-';
        if (negative)
            ++at_;
        if (at_ == end_ || *at_ < '0' || *at_ > '9')
            return false;
        // A leading zero stands alone. In "012" the number ends after the 0, and the caller then
        // refuses the 1, where it needs a comma or a closing bracket.
        if (*at_ == '0')
            ++at_;
        else
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
                ++at_;
        bool integral = true;
        if (at_ != end_ && *at_ == '.') {
            integral = false;
            ++at_;
            if (at_ == end_ || *at_ < '0' || *at_ > '9')
                return false;
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
                ++at_;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            integral = false;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-'))
                ++at_;
            if (at_ == end_ || *at_ < '0' || *at_ > '9')
                return false;
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
                ++at_;
        }
        if (!out)
            return true;
        // Set first, so that each early return below leaves a valid number that no field of the
        // row accepts, such as -1, 1.0 or 1e3.
        out->type = Value::Type::otherNumber;
        if (!integral || negative)
            return true;
        std::uint64_t value = 0;
        for (const char* digit = begin; digit != at_; ++digit) {
            const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(*digit - '0');
            // The first test catches a product that would wrap, the second a sum that did. For
            // 18446744073709551615 the last step adds 5 to ...610 and fits; a final 6 would wrap
            // to 0, which is less than ...610.
            if (value > UINT64_MAX / 10 || next < value * 10)
                return true; // too large for any field: not an unsigned integer
            value = next;
        }
        out->type = Value::Type::unsignedInteger;
        out->number = value;
        return true;
    }

    // Any value; kept in `out` when given.
    bool value(int depth, Value* out)
    {
        if (at_ == end_)
            return false;
        switch (*at_) {
        case '"':
            ++at_;
            if (out)
                out->type = Value::Type::string;
            return string(out ? &out->text : nullptr);
        case '{':
            if (out)
                out->type = Value::Type::other;
            return object(depth + 1, false);
        case '[':
            if (out)
                out->type = Value::Type::other;
            return array(depth + 1);
        case 't':
            if (out)
                out->type = Value::Type::other;
            return literal("true");
        case 'f':
            if (out)
                out->type = Value::Type::other;
            return literal("false");
        case 'n':
            if (out)
                out->type = Value::Type::null;
            return literal("null");
        default:
            // Every other byte lands here, and number refuses it unless it is a minus sign or a
            // digit.
            return number(out);
        }
    }

    Value* memberOf(const QString& key)
    {
        if (key == u"version")
            return &version;
        if (key == u"sessionID")
            return &sessionID;
        if (key == u"cursor")
            return &cursor;
        if (key == u"turnID")
            return &turnID;
        if (key == u"runtimeSessionID")
            return &runtimeSessionID;
        if (key == u"kind")
            return &kind;
        if (key == u"text")
            return &text;
        if (key == u"sourceSequence")
            return &sourceSequence;
        return nullptr;
    }

    bool object(int depth, bool top)
    {
        if (depth > kMaximumDepth || at_ == end_ || *at_ != '{')
            return false;
        ++at_;
        skipSpace();
        if (at_ != end_ && *at_ == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            // The loop comes back here after a comma, so a trailing comma before the closing brace
            // is refused.
            if (at_ == end_ || *at_ != '"')
                return false;
            ++at_;
            QString key;
            if (!string(&key))
                return false;
            skipSpace();
            if (at_ == end_ || *at_ != ':')
                return false;
            ++at_;
            skipSpace();
            // Members are kept from the outer object only; a "cursor" inside a nested object
            // cannot replace the row's own.
            Value* kept = top ? memberOf(key) : nullptr;
            if (kept)
                *kept = Value{}; // a repeated key: the last one counts
            if (!value(depth, kept))
                return false;
            skipSpace();
            if (at_ == end_)
                return false;
            if (*at_ == '}') {
                ++at_;
                return true;
            }
            if (*at_++ != ',')
                return false;
            skipSpace();
        }
    }

    bool array(int depth)
    {
        if (depth > kMaximumDepth)
            return false;
        // Steps over the opening bracket without testing it, because value calls this only when it
        // has seen one.
        ++at_;
        skipSpace();
        if (at_ != end_ && *at_ == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            if (!value(depth, nullptr))
                return false;
            skipSpace();
            if (at_ == end_)
                return false;
            if (*at_ == ']') {
                ++at_;
                return true;
            }
            if (*at_++ != ',')
                return false;
            skipSpace();
        }
    }

    const char* at_;
    const char* end_;
};

} // namespace

std::optional<HarnessStoredEvent> decodeHarnessStoredEvent(QByteArrayView line)
{
    RowReader reader(line);
    if (!reader.read())
        return std::nullopt;
    using Type = RowReader::Value::Type;

    HarnessStoredEvent row;
    // Just the integer 1 passes; "1" as a string, 1.0 and a missing version are refused.
    if (reader.version.type != Type::unsignedInteger || reader.version.number != 1)
        return std::nullopt;
    if (reader.sessionID.type != Type::string || reader.turnID.type != Type::string)
        return std::nullopt;
    const auto session = parseUuid(reader.sessionID.text);
    const auto turn = parseUuid(reader.turnID.text);
    if (!session || !turn)
        return std::nullopt;
    row.sessionID = *session;
    row.turnID = *turn;

    // Cursors run from 1 to UINT64_MAX - 1, so adding one to an accepted cursor cannot wrap.
    if (reader.cursor.type != Type::unsignedInteger || reader.cursor.number == 0 || reader.cursor.number == UINT64_MAX)
        return std::nullopt;
    row.cursor = reader.cursor.number;

    if (reader.runtimeSessionID.type != Type::string)
        return std::nullopt;
    // May be empty: only the type is checked, unlike the two identifiers above, which must parse
    // as UUIDs.
    row.runtimeSessionID = std::move(reader.runtimeSessionID.text);

    if (reader.kind.type != Type::string)
        return std::nullopt;
    const auto kind = harnessVisibleEventKindFromText(reader.kind.text);
    if (!kind)
        return std::nullopt;
    row.kind = *kind;

    if (reader.text.type != Type::none && reader.text.type != Type::null) {
        if (reader.text.type != Type::string)
            return std::nullopt;
        // The limit counts UTF-8 bytes, not QString units, so a text of three-byte characters
        // reaches it at a third of the characters.
        if (reader.text.text.toUtf8().size() > kHarnessJournalTextLimit)
            return std::nullopt;
        row.text = std::move(reader.text.text);
    }
    if (reader.sourceSequence.type != Type::none && reader.sourceSequence.type != Type::null) {
        // A non-negative integer that fits a signed 64-bit value.
        if (reader.sourceSequence.type != Type::unsignedInteger ||
            reader.sourceSequence.number > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        // The bound above makes this cast exact; a larger number would turn negative.
        row.sourceSequence = static_cast<std::int64_t>(reader.sourceSequence.number);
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
