#pragma once

#include "foundation/Error.h"
#include "foundation/Json.h"

#include <QString>
#include <QStringView>
#include <QUrl>
#include <array>
#include <optional>

namespace tw {

// The failure of a remote-desktop session (an RDP desktop or a Proxmox
// console). Its texts are scrubbed when it is made: secret parameter values
// and URL passwords become "<redacted>", and the endpoint loses user,
// password, query and fragment. So whatever an error holds can be shown and
// logged. It has no stored form.
class RemoteDesktopError : public Error {
public:
    enum class Code {
        authenticationRequired,
        certificateRejected,
        unsupportedCapability,
        connectionFailed,
        protocolFailure,
        timedOut,
        cancelled,
    };

    RemoteDesktopError(Code code, const QString& message, const std::optional<QString>& recoverySuggestion = std::nullopt,
                       const std::optional<QUrl>& endpoint = std::nullopt);

    Code code() const { return code_; }
    const QString& message() const { return message_; }
    const std::optional<QString>& recoverySuggestion() const { return recoverySuggestion_; }
    const std::optional<QUrl>& endpoint() const { return endpoint_; }

    // The message, the suggestion when present and not empty and the
    // endpoint when present, joined by single spaces.
    QString summary() const;
    QString userMessage() const override { return summary(); }
    // "RemoteDesktopError(<code>): <summary>".
    QString debugDescription() const;

    // The endpoint without user, password, query and fragment; none when the
    // URL cannot be taken apart or put together again.
    static std::optional<QUrl> sanitizedEndpoint(const QUrl& url);
    // Masks the values of the parameters vncticket, PVEAuthCookie, ticket,
    // password, cookie and secret (any letter case; the name stays) and the
    // user and password of "scheme://user:password@host".
    static QString redact(const QString& text);

    friend bool operator==(const RemoteDesktopError& a, const RemoteDesktopError& b)
    {
        return a.code_ == b.code_ && a.message_ == b.message_ && a.recoverySuggestion_ == b.recoverySuggestion_
            && a.endpoint_ == b.endpoint_;
    }

private:
    Code code_;
    QString message_;
    std::optional<QString> recoverySuggestion_;
    std::optional<QUrl> endpoint_;
};

namespace json {
// Only the text values of the codes; the error itself is never encoded.
template <>
struct Codec<RemoteDesktopError::Code> : EnumCodec<RemoteDesktopError::Code> {
    static constexpr const char* noun = "remote desktop error code";
    static constexpr EnumTable<RemoteDesktopError::Code, 7> cases{{
        {RemoteDesktopError::Code::authenticationRequired, "authenticationRequired"},
        {RemoteDesktopError::Code::certificateRejected, "certificateRejected"},
        {RemoteDesktopError::Code::unsupportedCapability, "unsupportedCapability"},
        {RemoteDesktopError::Code::connectionFailed, "connectionFailed"},
        {RemoteDesktopError::Code::protocolFailure, "protocolFailure"},
        {RemoteDesktopError::Code::timedOut, "timedOut"},
        {RemoteDesktopError::Code::cancelled, "cancelled"},
    }};
};
} // namespace json

QString rawValue(RemoteDesktopError::Code code);
std::optional<RemoteDesktopError::Code> remoteDesktopErrorCode(QStringView rawValue);

} // namespace tw
