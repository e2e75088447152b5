/*
 * Turns native console commands into JavaScript statements for the console object of a web page.
 * javaScript() visits the command's variant, encodes its values as script literals and wraps them
 * in a method call. Text has to pass through the literal functions, because call() inserts its
 * arguments as they are.
 */
#include "pve/PVEConsoleBridge.h"

#include "foundation/Json.h"
#include "foundation/Uuid.h"

#include <array>
#include <charconv>
#include <cmath>

namespace tw {

QString rawValue(PVEConsoleScalingMode mode)
{
    switch (mode) {
    case PVEConsoleScalingMode::fit:
        return QStringLiteral("scale");
    case PVEConsoleScalingMode::actualSize:
        return QStringLiteral("off");
    case PVEConsoleScalingMode::remote:
        return QStringLiteral("remote");
    }
    return {};
}

QString rawValue(PVEConsolePointerMode mode)
{
    // Any value other than remoteOnly gives the compatibility name.
    return mode == PVEConsolePointerMode::remoteOnly ? QStringLiteral("remoteOnly") : QStringLiteral("compatibility");
}

QString javaScriptStringLiteral(const QString& text)
{
    std::string literal;
    try {
        // JSON escaping keeps pasted text inside its quotes: a quote becomes \" and a line break
        // \n. Strict handling throws on invalid UTF-8, which yields an empty literal.
        literal = Json(text.toStdString()).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return QStringLiteral("\"\"");
    }
    QString result = QString::fromStdString(literal);
    // Valid in JSON but line terminators in older script engines.
    result.replace(QChar(0x2028), QStringLiteral("\\u2028"));
    result.replace(QChar(0x2029), QStringLiteral("\\u2029"));
    return result;
}

QString javaScriptNumberLiteral(double value)
{
    // to_chars would write nan or inf, which are not JavaScript number literals.
    if (!std::isfinite(value))
        return QStringLiteral("0.0");
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error != std::errc())
        return QStringLiteral("0.0");
    // to_chars adds no terminating zero, so the length comes from its end pointer.
    QString text = QString::fromLatin1(buffer.data(), int(end - buffer.data()));
    // 800 is written as "800" and becomes "800.0"; "720.5" and "1e+30" stay as they are.
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

namespace {

QString call(const char* method, const QString& arguments = {})
{
    // With ?. the statement does nothing while the page has no console object yet.
    return QStringLiteral("window.TarnwickConsole?.") + QLatin1String(method) + QLatin1Char('(') + arguments +
           QStringLiteral(");");
}

} // namespace

QString PVEConsoleBridgeCommand::javaScript() const
{
    struct Writer {
        QString operator()(const Paste& c) const { return call("paste", javaScriptStringLiteral(c.text)); }
        QString operator()(const SetScaling& c) const
        {
            return call("setScaling", javaScriptStringLiteral(rawValue(c.mode)));
        }
        QString operator()(const SetPointerMode& c) const
        {
            return call("setPointerMode", javaScriptStringLiteral(rawValue(c.mode)));
        }
        QString operator()(const SynchronizeViewport& c) const
        {
            return call("synchronizeViewport",
                        javaScriptNumberLiteral(c.width) + QStringLiteral(", ") + javaScriptNumberLiteral(c.height));
        }
        QString operator()(const Focus&) const { return call("focus"); }
        QString operator()(const ShowKeyboard&) const { return call("showKeyboard"); }
        QString operator()(const SendCtrlAltDelete&) const { return call("sendCtrlAltDelete"); }
    };
    // A command type without an overload in Writer fails to compile here.
    return std::visit(Writer{}, value_);
}

PVEConsoleBridgeRequest PVEConsoleBridgeRequest::make(PVEConsoleBridgeCommand command)
{
    // A fresh ID lets two equal commands in a row count as separate requests.
    return {makeUuid(), std::move(command)};
}

} // namespace tw
