/*
 * Writes console messages as compact JSON and reads them back under strict rules. Reading goes
 * from the outside in: the text must be a JSON object, then the schema version must match, then a
 * single command or event must be named, and only after that are the ids and the payload read.
 * Small typed readers share one rule for absent keys and throw through one helper on a wrong type,
 * so a message is either read whole or not at all. Writing uses the same keys, and fixed tables
 * translate between names and enum values.
 */
#include "pve/PVEConsoleBridgeMessage.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>

namespace tw {

namespace {

// Entry i must be the enumerator with value i and must match entry i of commandTexts, because
// rawValue indexes by enum value while the lookup goes by table position. A new command has to be
// put at the same place in the enum and in both tables.
constexpr std::array<PVEConsoleBridgeCommandName, 11> commandNames{
    PVEConsoleBridgeCommandName::connect,           PVEConsoleBridgeCommandName::disconnect,
    PVEConsoleBridgeCommandName::focus,             PVEConsoleBridgeCommandName::paste,
    PVEConsoleBridgeCommandName::sendKeys,          PVEConsoleBridgeCommandName::setResolutionMode,
    PVEConsoleBridgeCommandName::requestSize,       PVEConsoleBridgeCommandName::setQuality,
    PVEConsoleBridgeCommandName::setCursorMode,     PVEConsoleBridgeCommandName::setVisibility,
    PVEConsoleBridgeCommandName::requestRefresh,
};
// The spelling used in the JSON. For example setQuality has value 7, and entry 7 here is
// "setQuality"; swapping two entries would send one command under the other's name.
constexpr std::array<const char*, 11> commandTexts{
    "connect",  "disconnect",    "focus",         "paste",          "sendKeys",      "setResolutionMode",
    "requestSize", "setQuality", "setCursorMode", "setVisibility", "requestRefresh",
};
// Follows the same order rule as the commands: enum, this table and eventTexts run in step, so
// bell is value 9 and entry 9 in both.
constexpr std::array<PVEConsoleBridgeEventName, 13> eventNames{
    PVEConsoleBridgeEventName::shellReady,        PVEConsoleBridgeEventName::connecting,
    PVEConsoleBridgeEventName::connected,         PVEConsoleBridgeEventName::firstFrame,
    PVEConsoleBridgeEventName::capabilities,      PVEConsoleBridgeEventName::remoteResizeCapability,
    PVEConsoleBridgeEventName::framebufferResize, PVEConsoleBridgeEventName::resizeResult,
    PVEConsoleBridgeEventName::clipboard,         PVEConsoleBridgeEventName::bell,
    PVEConsoleBridgeEventName::metrics,           PVEConsoleBridgeEventName::error,
    PVEConsoleBridgeEventName::disconnected,
};
constexpr std::array<const char*, 13> eventTexts{
    "shellReady",       "connecting",   "connected", "firstFrame", "capabilities", "remoteResizeCapability",
    "framebufferResize", "resizeResult", "clipboard", "bell",       "metrics",      "error",
    "disconnected",
};

// Being noreturn lets the readers use a value right after the check that calls this. The text
// names only the key, so a password that fails to read does not end up in the error.
[[noreturn]] void unreadable(const QString& key)
{
    throw PVEConsoleBridgeDecodingError(QStringLiteral("console message: \"%1\" does not read").arg(key));
}

// A key that is missing or null reads as absent; any other value must have
// the expected type.
bool present(const QJsonObject& object, const QString& key)
{
    const auto it = object.constFind(key);
    return it != object.constEnd() && !it->isNull() && !it->isUndefined();
}

// An empty string counts as present and is returned as such; only a missing or null key gives
// nullopt.
std::optional<QString> readString(const QJsonObject& object, const QString& key)
{
    if (!present(object, key))
        return std::nullopt;
    const QJsonValue value = object.value(key);
    if (!value.isString())
        unreadable(key);
    return value.toString();
}

// Never returns nullopt; the optional only matches the return type of readInteger. The value 12 or
// 12.0 gives 12, while 12.5 throws. The checks must stay ahead of the cast, since converting a
// double that does not fit qint64 is undefined behaviour.
std::optional<qint64> integerOf(const QJsonValue& value, const QString& key)
{
    if (!value.isDouble())
        unreadable(key);
    const double number = value.toDouble();
    // Whole numbers only, within the range a double holds exactly.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
        unreadable(key);
    return static_cast<qint64>(number);
}

std::optional<qint64> readInteger(const QJsonObject& object, const QString& key)
{
    if (!present(object, key))
        return std::nullopt;
    return integerOf(object.value(key), key);
}

// There is no conversion from other types: 1 or "true" throws instead of counting as true.
std::optional<bool> readBool(const QJsonObject& object, const QString& key)
{
    if (!present(object, key))
        return std::nullopt;
    const QJsonValue value = object.value(key);
    if (!value.isBool())
        unreadable(key);
    return value.toBool();
}

std::optional<QJsonObject> readObject(const QJsonObject& object, const QString& key)
{
    if (!present(object, key))
        return std::nullopt;
    const QJsonValue value = object.value(key);
    if (!value.isObject())
        unreadable(key);
    return value.toObject();
}

// Reads every known key whatever the command or event is, and ignores keys it does not know. The
// first value of a wrong type throws, so no half-filled payload is returned.
PVEConsoleBridgePayload decodePayload(const QJsonObject& object)
{
    PVEConsoleBridgePayload payload;
    payload.url = readString(object, QStringLiteral("url"));
    // An empty object gives an empty map, which is not the same as no credentials and is written
    // back as an empty object.
    if (const auto credentials = readObject(object, QStringLiteral("credentials"))) {
        std::map<QString, QString> map;
        for (auto it = credentials->constBegin(); it != credentials->constEnd(); ++it) {
            // Inside the map the rule for null differs: a null entry is not a string and throws,
            // whereas "credentials": null as a whole reads as absent.
            if (!it->isString())
                unreadable(QStringLiteral("credentials"));
            map.emplace(it.key(), it->toString());
        }
        payload.credentials = std::move(map);
    }
    payload.text = readString(object, QStringLiteral("text"));
    // One bad entry rejects the whole list, so a key sequence is never played with a stroke
    // missing.
    if (present(object, QStringLiteral("keys"))) {
        const QJsonValue keys = object.value(QStringLiteral("keys"));
        if (!keys.isArray())
            unreadable(QStringLiteral("keys"));
        std::vector<PVEConsoleKeyStroke> strokes;
        for (const QJsonValue& entry : keys.toArray()) {
            if (!entry.isObject())
                unreadable(QStringLiteral("keys"));
            const QJsonObject stroke = entry.toObject();
            const auto keysym = readInteger(stroke, QStringLiteral("keysym"));
            const auto code = readString(stroke, QStringLiteral("code"));
            // Both are required, while "down" may be absent and then stays unset instead of
            // becoming false. So {"keysym": 65, "code": "KeyA"} is accepted and {"keysym": 65} is
            // not.
            if (!keysym || !code)
                unreadable(QStringLiteral("keys"));
            strokes.push_back({*keysym, *code, readBool(stroke, QStringLiteral("down"))});
        }
        payload.keys = std::move(strokes);
    }
    payload.mode = readString(object, QStringLiteral("mode"));
    payload.width = readInteger(object, QStringLiteral("width"));
    payload.height = readInteger(object, QStringLiteral("height"));
    payload.qualityLevel = readInteger(object, QStringLiteral("qualityLevel"));
    payload.compressionLevel = readInteger(object, QStringLiteral("compressionLevel"));
    payload.supported = readBool(object, QStringLiteral("supported"));
    payload.accepted = readBool(object, QStringLiteral("accepted"));
    payload.clean = readBool(object, QStringLiteral("clean"));
    payload.recoverable = readBool(object, QStringLiteral("recoverable"));
    payload.code = readString(object, QStringLiteral("code"));
    payload.reason = readString(object, QStringLiteral("reason"));
    if (const auto metrics = readObject(object, QStringLiteral("metrics"))) {
        std::map<QString, double> map;
        for (auto it = metrics->constBegin(); it != metrics->constEnd(); ++it) {
            if (!it->isDouble())
                unreadable(QStringLiteral("metrics"));
            map.emplace(it.key(), it->toDouble());
        }
        payload.metrics = std::move(map);
    }
    return payload;
}

// The counterpart of decodePayload: a key spelled differently in the two would be dropped silently
// on reading, as unknown keys are ignored. A field that is set but empty is still written, so its
// presence survives the round trip.
QJsonObject encodePayload(const PVEConsoleBridgePayload& payload)
{
    QJsonObject object;
    if (payload.url)
        object.insert(QStringLiteral("url"), *payload.url);
    if (payload.credentials) {
        QJsonObject credentials;
        for (const auto& [key, value] : *payload.credentials)
            credentials.insert(key, value);
        object.insert(QStringLiteral("credentials"), credentials);
    }
    if (payload.text)
        object.insert(QStringLiteral("text"), *payload.text);
    if (payload.keys) {
        QJsonArray keys;
        for (const PVEConsoleKeyStroke& stroke : *payload.keys) {
            // "down" is added only when set, which keeps the unset state apart from a release.
            QJsonObject entry{{QStringLiteral("keysym"), stroke.keysym}, {QStringLiteral("code"), stroke.code}};
            if (stroke.down)
                entry.insert(QStringLiteral("down"), *stroke.down);
            keys.append(entry);
        }
        object.insert(QStringLiteral("keys"), keys);
    }
    const auto putInteger = [&](const char* key, const std::optional<qint64>& value) {
        if (value)
            object.insert(QLatin1String(key), *value);
    };
    const auto putBool = [&](const char* key, const std::optional<bool>& value) {
        if (value)
            object.insert(QLatin1String(key), *value);
    };
    if (payload.mode)
        object.insert(QStringLiteral("mode"), *payload.mode);
    putInteger("width", payload.width);
    putInteger("height", payload.height);
    putInteger("qualityLevel", payload.qualityLevel);
    putInteger("compressionLevel", payload.compressionLevel);
    putBool("supported", payload.supported);
    putBool("accepted", payload.accepted);
    putBool("clean", payload.clean);
    putBool("recoverable", payload.recoverable);
    if (payload.code)
        object.insert(QStringLiteral("code"), *payload.code);
    if (payload.reason)
        object.insert(QStringLiteral("reason"), *payload.reason);
    if (payload.metrics) {
        QJsonObject metrics;
        // JSON has no NaN or infinity; Qt would write null, and decodePayload refuses a null
        // metric. Writing 0.0 keeps the message readable, though such a value does not come back
        // as it was.
        for (const auto& [key, value] : *payload.metrics)
            metrics.insert(key, std::isfinite(value) ? value : 0.0);
        object.insert(QStringLiteral("metrics"), metrics);
    }
    return object;
}

} // namespace

const std::array<PVEConsoleBridgeCommandName, 11>& allPVEConsoleBridgeCommandNames()
{
    return commandNames;
}

const std::array<PVEConsoleBridgeEventName, 13>& allPVEConsoleBridgeEventNames()
{
    return eventNames;
}

// Indexes without a range check, so the argument must be one of the declared enumerators.
QString rawValue(PVEConsoleBridgeCommandName name)
{
    return QLatin1String(commandTexts[static_cast<size_t>(name)]);
}

QString rawValue(PVEConsoleBridgeEventName name)
{
    return QLatin1String(eventTexts[static_cast<size_t>(name)]);
}

// The match is exact, including letter case: "paste" is found at entry 3, "Paste" gives nullopt,
// which decode reports as unknownMessage.
std::optional<PVEConsoleBridgeCommandName> pveConsoleBridgeCommandName(const QString& raw)
{
    for (size_t i = 0; i < commandTexts.size(); ++i) {
        if (raw == QLatin1String(commandTexts[i]))
            return commandNames[i];
    }
    return std::nullopt;
}

std::optional<PVEConsoleBridgeEventName> pveConsoleBridgeEventName(const QString& raw)
{
    for (size_t i = 0; i < eventTexts.size(); ++i) {
        if (raw == QLatin1String(eventTexts[i]))
            return eventNames[i];
    }
    return std::nullopt;
}

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// order matters: Delete has to go down and up while both modifiers are held, and each press needs
// its release or the key stays down at the other end.
const std::vector<PVEConsoleKeyStroke>& pveConsoleCtrlAltDeleteKeyStrokes()
{
    static const std::vector<PVEConsoleKeyStroke> strokes{
        {0xFFE3, QStringLiteral("ControlLeft"), true}, {0xFFE9, QStringLiteral("AltLeft"), true},
        {0xFFFF, QStringLiteral("Delete"), true},      {0xFFFF, QStringLiteral("Delete"), false},
        {0xFFE9, QStringLiteral("AltLeft"), false},    {0xFFE3, QStringLiteral("ControlLeft"), false},
    };
    return strokes;
}

// Does not check the message: the caller must set exactly one of command and event, otherwise the
// text is written but decode refuses it as malformed. The order of the inserts has no effect,
// since QJsonObject sorts its keys.
QByteArray PVEConsoleBridgeMessage::encoded() const
{
    QJsonObject object{{QStringLiteral("schemaVersion"), schemaVersion}};
    if (sessionID)
        object.insert(QStringLiteral("sessionID"), *sessionID);
    if (requestID)
        object.insert(QStringLiteral("requestID"), *requestID);
    if (command)
        object.insert(QStringLiteral("command"), rawValue(*command));
    if (event)
        object.insert(QStringLiteral("event"), rawValue(*event));
    object.insert(QStringLiteral("payload"), encodePayload(payload));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

PVEConsoleBridgeMessage PVEConsoleBridgeMessage::decode(const QByteArray& json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // A valid document with an array at the top, such as [], is refused here too.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw PVEConsoleBridgeDecodingError(QStringLiteral("console message: not a JSON object"));
    const QJsonObject object = document.object();

    // Checked before any other key, so a message of another schema is reported as unsupported even
    // if the rest of it has a different shape. Version 2 throws unsupportedSchema carrying 2.
    const auto version = readInteger(object, QStringLiteral("schemaVersion"));
    if (!version)
        unreadable(QStringLiteral("schemaVersion"));
    if (*version != currentSchemaVersion)
        throw PVEConsoleBridgeError(PVEConsoleBridgeError::Case::unsupportedSchema, *version);

    const auto commandText = readString(object, QStringLiteral("command"));
    const auto eventText = readString(object, QStringLiteral("event"));
    // Equal means both are there or neither is. Null counts as absent, so a null command beside
    // the event "bell" passes.
    if (commandText.has_value() == eventText.has_value())
        throw PVEConsoleBridgeError(PVEConsoleBridgeError::Case::malformed);

    PVEConsoleBridgeMessage message;
    message.schemaVersion = *version;
    if (eventText) {
        message.event = pveConsoleBridgeEventName(*eventText);
        if (!message.event)
            throw PVEConsoleBridgeError(PVEConsoleBridgeError::Case::unknownMessage);
    } else {
        // The check above leaves commandText set whenever eventText is not, so it can be
        // dereferenced here.
        message.command = pveConsoleBridgeCommandName(*commandText);
        if (!message.command)
            throw PVEConsoleBridgeError(PVEConsoleBridgeError::Case::unknownMessage);
    }
    message.sessionID = readString(object, QStringLiteral("sessionID"));
    message.requestID = readString(object, QStringLiteral("requestID"));
    // Without a payload the message keeps its default one, in which no field is set.
    if (const auto payload = readObject(object, QStringLiteral("payload")))
        message.payload = decodePayload(*payload);
    return message;
}

QString PVEConsoleBridgeMessage::description() const
{
    const QString name = command ? rawValue(*command) : event ? rawValue(*event) : QStringLiteral("invalid");
    // The three texts go in through a single arg call, so a "%3" inside a session id is not taken
    // for a placeholder.
    return QStringLiteral("PVEConsoleBridgeMessage(schema=%1, name=%2, session=%3, request=%4, payload=[redacted])")
        .arg(schemaVersion)
        .arg(name, sessionID.value_or(QStringLiteral("none")), requestID.value_or(QStringLiteral("none")));
}

QString PVEConsoleBridgeError::userMessage() const
{
    switch (case_) {
    case Case::unsupportedSchema:
        return QStringLiteral("Unsupported console message schema %1").arg(version_);
    case Case::malformed:
        return QStringLiteral("Malformed console message");
    case Case::unknownMessage:
        break;
    }
    // Shared by unknownMessage and by any value outside the enum, so every path returns a text.
    return QStringLiteral("Unknown console message");
}

QDebug operator<<(QDebug debug, const PVEConsoleBridgeMessage& message)
{
    // Restores the caller's quoting and spacing settings on return, so noquote affects this output
    // only.
    QDebugStateSaver saver(debug);
    debug.noquote() << message.description();
    return debug;
}

} // namespace tw
