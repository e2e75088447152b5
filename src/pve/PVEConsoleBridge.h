#pragma once

// What the console window does on the server's own console page: the display
// settings it offers and the commands it runs through the helper object
// "window.TarnwickConsole" it injects into the page. Each command becomes one
// JavaScript statement that calls the helper through optional chaining, so a
// page without the helper ignores it. Every value reaches the script as a
// JSON literal, never as script text.

#include <QString>
#include <QUuid>

#include <variant>

namespace tw {

// The noVNC page's resize setting.
enum class PVEConsoleScalingMode { fit, actualSize, remote };
// "scale", "off", "remote".
QString rawValue(PVEConsoleScalingMode mode);

enum class PVEConsolePointerMode { remoteOnly, compatibility };
// "remoteOnly", "compatibility".
QString rawValue(PVEConsolePointerMode mode);

class PVEConsoleBridgeCommand {
public:
    struct Paste {
        QString text;
        friend bool operator==(const Paste&, const Paste&) = default;
    };
    struct SetScaling {
        PVEConsoleScalingMode mode;
        friend bool operator==(const SetScaling&, const SetScaling&) = default;
    };
    struct SetPointerMode {
        PVEConsolePointerMode mode;
        friend bool operator==(const SetPointerMode&, const SetPointerMode&) = default;
    };
    // The visible console area in points.
    struct SynchronizeViewport {
        double width = 0;
        double height = 0;
        friend bool operator==(const SynchronizeViewport&, const SynchronizeViewport&) = default;
    };
    struct Focus {
        friend bool operator==(const Focus&, const Focus&) = default;
    };
    struct ShowKeyboard {
        friend bool operator==(const ShowKeyboard&, const ShowKeyboard&) = default;
    };
    struct SendCtrlAltDelete {
        friend bool operator==(const SendCtrlAltDelete&, const SendCtrlAltDelete&) = default;
    };
    using Value = std::variant<Paste, SetScaling, SetPointerMode, SynchronizeViewport, Focus, ShowKeyboard,
                               SendCtrlAltDelete>;

    static PVEConsoleBridgeCommand paste(QString text) { return {Paste{std::move(text)}}; }
    static PVEConsoleBridgeCommand setScaling(PVEConsoleScalingMode mode) { return {SetScaling{mode}}; }
    static PVEConsoleBridgeCommand setPointerMode(PVEConsolePointerMode mode) { return {SetPointerMode{mode}}; }
    static PVEConsoleBridgeCommand synchronizeViewport(double width, double height)
    {
        return {SynchronizeViewport{width, height}};
    }
    static PVEConsoleBridgeCommand focus() { return {Focus{}}; }
    static PVEConsoleBridgeCommand showKeyboard() { return {ShowKeyboard{}}; }
    static PVEConsoleBridgeCommand sendCtrlAltDelete() { return {SendCtrlAltDelete{}}; }

    const Value& value() const { return value_; }
    // The statement, e.g. window.TarnwickConsole?.setScaling("scale");
    QString javaScript() const;

    friend bool operator==(const PVEConsoleBridgeCommand&, const PVEConsoleBridgeCommand&) = default;

private:
    PVEConsoleBridgeCommand(Value value) : value_(std::move(value)) {}
    Value value_;
};

// A command with an identity of its own, so that the same command issued
// twice in a row is run twice.
struct PVEConsoleBridgeRequest {
    QUuid id;
    PVEConsoleBridgeCommand command;

    static PVEConsoleBridgeRequest make(PVEConsoleBridgeCommand command);
    friend bool operator==(const PVEConsoleBridgeRequest&, const PVEConsoleBridgeRequest&) = default;
};

// A text as a JSON string literal (quotes included), which a JavaScript
// engine reads back as exactly that text; "\"\"" should the text not encode.
QString javaScriptStringLiteral(const QString& text);
// The shortest decimal that reads back as the same double, with ".0" for
// whole numbers (1280 -> "1280.0"); a number that is not finite is written 0.0.
QString javaScriptNumberLiteral(double value);

} // namespace tw
