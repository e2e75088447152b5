#pragma once

// The messages between the program and the page of the direct console: one
// JSON envelope in both directions. The program sends commands (connect,
// keys, resolution, quality, ...); the page posts events (ready, progress,
// first frame, sizes, metrics, errors). A connect command carries the VNC
// password, so a message's text form never shows its payload.

#include "foundation/Error.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <array>
#include <map>
#include <optional>
#include <vector>

class QDebug;

namespace tw {

enum class PVEConsoleBridgeCommandName {
    connect,
    disconnect,
    focus,
    paste,
    sendKeys,
    setResolutionMode,
    requestSize,
    setQuality,
    setCursorMode,
    setVisibility,
    requestRefresh,
};

enum class PVEConsoleBridgeEventName {
    shellReady,
    connecting,
    connected,
    firstFrame,
    capabilities,
    remoteResizeCapability,
    framebufferResize,
    resizeResult,
    clipboard,
    bell,
    metrics,
    error,
    disconnected,
};

const std::array<PVEConsoleBridgeCommandName, 11>& allPVEConsoleBridgeCommandNames();
const std::array<PVEConsoleBridgeEventName, 13>& allPVEConsoleBridgeEventNames();
QString rawValue(PVEConsoleBridgeCommandName name);
QString rawValue(PVEConsoleBridgeEventName name);
std::optional<PVEConsoleBridgeCommandName> pveConsoleBridgeCommandName(const QString& raw);
std::optional<PVEConsoleBridgeEventName> pveConsoleBridgeEventName(const QString& raw);

// One key press or release: an X11 keysym and the DOM key code.
struct PVEConsoleKeyStroke {
    qint64 keysym = 0;
    QString code;
    std::optional<bool> down;

    friend bool operator==(const PVEConsoleKeyStroke&, const PVEConsoleKeyStroke&) = default;
};

// Ctrl+Alt+Delete: both modifiers down, Delete down and up, then Alt and
// Control up.
const std::vector<PVEConsoleKeyStroke>& pveConsoleCtrlAltDeleteKeyStrokes();

// Every field may be absent; an absent field is left out of the JSON.
struct PVEConsoleBridgePayload {
    std::optional<QString> url;
    std::optional<std::map<QString, QString>> credentials;
    std::optional<QString> text;
    std::optional<std::vector<PVEConsoleKeyStroke>> keys;
    std::optional<QString> mode;
    std::optional<qint64> width;
    std::optional<qint64> height;
    std::optional<qint64> qualityLevel;
    std::optional<qint64> compressionLevel;
    std::optional<bool> supported;
    std::optional<bool> accepted;
    std::optional<bool> clean;
    std::optional<bool> recoverable;
    std::optional<QString> code;
    std::optional<QString> reason;
    std::optional<std::map<QString, double>> metrics;

    friend bool operator==(const PVEConsoleBridgePayload&, const PVEConsoleBridgePayload&) = default;
};

struct PVEConsoleBridgeMessage {
    static constexpr qint64 currentSchemaVersion = 1;

    qint64 schemaVersion = currentSchemaVersion;
    std::optional<QString> sessionID;
    std::optional<QString> requestID;
    std::optional<PVEConsoleBridgeCommandName> command;
    std::optional<PVEConsoleBridgeEventName> event;
    PVEConsoleBridgePayload payload;

    friend bool operator==(const PVEConsoleBridgeMessage&, const PVEConsoleBridgeMessage&) = default;

    // Compact JSON; "payload" always written, absent fields left out.
    QByteArray encoded() const;
    // Throws PVEConsoleBridgeError, or PVEConsoleBridgeDecodingError for a
    // text that is no JSON object or a value of the wrong type.
    static PVEConsoleBridgeMessage decode(const QByteArray& json);

    // "PVEConsoleBridgeMessage(schema=1, name=connect, session=…, request=…,
    // payload=[redacted])": never the payload.
    QString description() const;
};

class PVEConsoleBridgeError : public Error {
public:
    enum class Case { unsupportedSchema, malformed, unknownMessage };
    explicit PVEConsoleBridgeError(Case value, qint64 version = 0) : case_(value), version_(version) {}
    Case value() const { return case_; }
    // The version read, for unsupportedSchema.
    qint64 version() const { return version_; }
    QString userMessage() const override;

    friend bool operator==(const PVEConsoleBridgeError& a, const PVEConsoleBridgeError& b)
    {
        return a.case_ == b.case_ && (a.case_ != Case::unsupportedSchema || a.version_ == b.version_);
    }

private:
    Case case_;
    qint64 version_;
};

// The JSON itself does not read: not an object, a required key missing, a
// value of the wrong type.
class PVEConsoleBridgeDecodingError : public Error {
public:
    explicit PVEConsoleBridgeDecodingError(QString detail) : detail_(std::move(detail)) {}
    QString userMessage() const override { return detail_; }

private:
    QString detail_;
};

QDebug operator<<(QDebug debug, const PVEConsoleBridgeMessage& message);

} // namespace tw

Q_DECLARE_METATYPE(tw::PVEConsoleBridgeMessage)
