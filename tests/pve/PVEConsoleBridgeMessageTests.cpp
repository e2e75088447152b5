/*
 * Pins down the JSON messages exchanged with the console: which input decodes, which error the
 * rest gives, and what encoding writes. Most tests build a message or JSON text, pass it through
 * decode or encoded, and compare whole values, so they depend on the equality operators of the
 * message, payload and error types. The remaining tests cover the fixed key sequence, the redacted
 * text form and the name tables.
 */
#include "pve/PVEConsoleBridgeMessage.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>

using namespace tw;

namespace {

// Text that is not valid JSON, or whose top level is an array, gives an empty object instead of an
// error.
QJsonObject objectOf(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

// decodingError stands for an exception type of its own; the three values after it are cases of
// PVEConsoleBridgeError and are compared by value.
enum class Outcome { decodes, decodingError, unsupportedSchema, malformed, unknownMessage };

struct DecodeCase {
    const char* name;
    const char* json;
    Outcome outcome;
};

} // namespace

// The rows with two faults show which check comes first. Version 2 with two unknown names reports
// the version, so that check precedes the names. A known command beside an unknown event is
// malformed, so the number of names is checked before their spelling.
TEST(PVEConsoleBridgeMessageTests, decodingFollowsTheCheckOrder)
{
    const DecodeCase cases[] = {
        {"bell alone", R"({"schemaVersion":1,"event":"bell"})", Outcome::decodes},
        {"nulls read as absent", R"({"schemaVersion":1,"event":"bell","sessionID":null,"payload":null})",
         Outcome::decodes},
        {"unknown keys ignored", R"({"schemaVersion":1,"event":"bell","extra":[1,2],"payload":{"x":true}})",
         Outcome::decodes},
        {"version 2", R"({"schemaVersion":2,"event":"bell"})", Outcome::unsupportedSchema},
        {"version 2 before anything else", R"({"schemaVersion":2,"event":"nope","command":"nope"})",
         Outcome::unsupportedSchema},
        {"version as string", R"({"schemaVersion":"1","event":"bell"})", Outcome::decodingError},
        {"version missing", R"({"event":"bell"})", Outcome::decodingError},
        {"not an object", R"(["schemaVersion",1])", Outcome::decodingError},
        {"neither name", R"({"schemaVersion":1})", Outcome::malformed},
        {"both names", R"({"schemaVersion":1,"event":"bell","command":"focus"})", Outcome::malformed},
        {"both names, one unknown", R"({"schemaVersion":1,"event":"nope","command":"focus"})", Outcome::malformed},
        {"unknown event", R"({"schemaVersion":1,"event":"Bell"})", Outcome::unknownMessage},
        {"unknown command", R"({"schemaVersion":1,"command":"reboot"})", Outcome::unknownMessage},
        {"fractional width", R"({"schemaVersion":1,"event":"firstFrame","payload":{"width":1.5,"height":2}})",
         Outcome::decodingError},
        {"supported as number", R"({"schemaVersion":1,"event":"capabilities","payload":{"supported":1}})",
         Outcome::decodingError},
        {"session as number", R"({"schemaVersion":1,"event":"bell","sessionID":5})", Outcome::decodingError},
        {"stroke without code", R"({"schemaVersion":1,"command":"sendKeys","payload":{"keys":[{"keysym":1}]}})",
         Outcome::decodingError},
        {"metrics with a string", R"({"schemaVersion":1,"event":"metrics","payload":{"metrics":{"a":"1"}}})",
         Outcome::decodingError},
    };
    for (const DecodeCase& test : cases) {
        // Adds the row's name to every failure message inside the loop, since all rows fail on the
        // same source lines.
        SCOPED_TRACE(test.name);
        const QByteArray json(test.json);
        switch (test.outcome) {
        case Outcome::decodes:
            EXPECT_NO_THROW(PVEConsoleBridgeMessage::decode(json));
            break;
        case Outcome::decodingError:
            EXPECT_THROW(PVEConsoleBridgeMessage::decode(json), PVEConsoleBridgeDecodingError);
            break;
        default:
            // Catching the error by hand allows its value to be compared, which EXPECT_THROW
            // cannot do. ADD_FAILURE runs only if decode returns; an exception of another type
            // leaves the loop and fails the test.
            try {
                PVEConsoleBridgeMessage::decode(json);
                ADD_FAILURE() << "decoded";
            } catch (const PVEConsoleBridgeError& error) {
                // The unsupported case carries the version it met. It is fixed at 2 here, so a row
                // with another unsupported version would need its own expected value.
                const auto expected = test.outcome == Outcome::unsupportedSchema
                                          ? PVEConsoleBridgeError(PVEConsoleBridgeError::Case::unsupportedSchema, 2)
                                      : test.outcome == Outcome::malformed
                                          ? PVEConsoleBridgeError(PVEConsoleBridgeError::Case::malformed)
                                          : PVEConsoleBridgeError(PVEConsoleBridgeError::Case::unknownMessage);
                EXPECT_EQ(error, expected);
            }
        }
    }
}

TEST(PVEConsoleBridgeMessageTests, bellAloneHasNoSessionRequestOrPayload)
{
    const auto message = PVEConsoleBridgeMessage::decode(R"({"schemaVersion":1,"event":"bell"})");
    EXPECT_EQ(message.event, PVEConsoleBridgeEventName::bell);
    EXPECT_FALSE(message.sessionID);
    EXPECT_FALSE(message.requestID);
    // A missing payload reads as a default one, not as an error.
    EXPECT_EQ(message.payload, PVEConsoleBridgePayload{});
}

TEST(PVEConsoleBridgeMessageTests, emptyCommandWritesEveryEnvelopeKeyButEvent)
{
    PVEConsoleBridgeMessage message;
    message.sessionID = QStringLiteral("S");
    message.requestID = QStringLiteral("R");
    message.command = PVEConsoleBridgeCommandName::focus;
    const QJsonObject object = objectOf(message.encoded());
    // QJsonObject returns its keys sorted, so this list is alphabetical and says nothing about the
    // order in the written text. The absent event is left out, while the empty payload is still
    // written as an object.
    EXPECT_EQ(object.keys(), (QStringList{"command", "payload", "requestID", "schemaVersion", "sessionID"}));
    EXPECT_TRUE(object.value("payload").toObject().isEmpty());
    // The test never sets the version, so 1 comes from the message's default.
    EXPECT_EQ(object.value("schemaVersion").toInt(), 1);
}

// Fills in fields that belong to different messages under one command, which works because the
// payload is not limited by the command's name.
TEST(PVEConsoleBridgeMessageTests, everyPayloadFieldRoundTrips)
{
    PVEConsoleBridgeMessage message;
    message.sessionID = QStringLiteral("S");
    message.requestID = QStringLiteral("R");
    message.command = PVEConsoleBridgeCommandName::sendKeys;
    PVEConsoleBridgePayload& p = message.payload;
    // The escaped %2B must come back as it is; decoding it to a plus sign on the way would change
    // the ticket.
    p.url = QStringLiteral("wss://h:8006/x?port=5900&vncticket=a%2Bb");
    // The quote and the non-ASCII letter test JSON escaping and UTF-8 inside a map value.
    p.credentials = std::map<QString, QString>{{QStringLiteral("password"), QStringLiteral("pw\"ü")}};
    p.text = QStringLiteral("引号\"\n");
    // The assignment copies the shared sequence, so the stroke added next does not change what
    // later callers get.
    p.keys = pveConsoleCtrlAltDeleteKeyStrokes();
    p.keys->push_back({65, QStringLiteral("KeyA"), std::nullopt});
    p.mode = QStringLiteral("fit");
    p.width = 1920;
    p.height = 1080;
    p.qualityLevel = 6;
    p.compressionLevel = 4;
    p.supported = true;
    p.accepted = false;
    p.clean = true;
    p.recoverable = false;
    p.code = QStringLiteral("ticketExpired");
    p.reason = QStringLiteral("why");
    // 16.5 has an exact binary form, so comparing for equality after the trip through text is
    // sound.
    p.metrics = std::map<QString, double>{{QStringLiteral("frameIntervalMs"), 16.5}};
    // A field left at its default would compare equal even if encoding dropped it, so a new
    // payload field is covered only once it is given a value above.
    EXPECT_EQ(PVEConsoleBridgeMessage::decode(message.encoded()), message);

    // A stroke without "down" leaves the key out and reads back absent.
    const QJsonObject last = objectOf(message.encoded()).value("payload").toObject().value("keys").toArray().last().toObject();
    EXPECT_FALSE(last.contains("down"));
}

TEST(PVEConsoleBridgeMessageTests, ctrlAltDeleteIsSixStrokesInOrder)
{
    const auto& strokes = pveConsoleCtrlAltDeleteKeyStrokes();
    // Three presses followed by three releases in reverse order: Delete goes up first and Control,
    // pressed first, goes up last.
    const std::vector<PVEConsoleKeyStroke> expected{
        {65507, "ControlLeft", true}, {65513, "AltLeft", true},  {65535, "Delete", true},
        {65535, "Delete", false},     {65513, "AltLeft", false}, {65507, "ControlLeft", false}};
    EXPECT_EQ(strokes, expected);
}

// The secret sits in both the credentials and the URL, so hiding just one of them would still
// fail. Absent session and request IDs are written as "none".
TEST(PVEConsoleBridgeMessageTests, textFormNeverShowsThePayload)
{
    PVEConsoleBridgeMessage message;
    message.command = PVEConsoleBridgeCommandName::connect;
    message.payload.credentials = std::map<QString, QString>{{QStringLiteral("password"), QStringLiteral("PVEVNC:secret")}};
    message.payload.url = QStringLiteral("wss://h/x?vncticket=PVEVNC:secret");
    const QString text = message.description();
    EXPECT_EQ(text, "PVEConsoleBridgeMessage(schema=1, name=connect, session=none, request=none, payload=[redacted])");
    // Still guards the secret if the expected text above is changed along with the format.
    EXPECT_FALSE(text.contains("secret"));
}

TEST(PVEConsoleBridgeMessageTests, namesReadBackFromTheirRawValues)
{
    for (const auto name : allPVEConsoleBridgeCommandNames())
        EXPECT_EQ(pveConsoleBridgeCommandName(rawValue(name)), name);
    for (const auto name : allPVEConsoleBridgeEventNames())
        EXPECT_EQ(pveConsoleBridgeEventName(rawValue(name)), name);
    // The loops would pass with any spelling that reads back to itself; this line fixes the actual
    // text on the wire for one name.
    EXPECT_EQ(rawValue(PVEConsoleBridgeEventName::remoteResizeCapability), "remoteResizeCapability");
    // "connect" is a command name, so the event lookup must return nothing for it.
    EXPECT_FALSE(pveConsoleBridgeEventName("connect"));
}
