#pragma once

#include "foundation/Error.h"
#include "foundation/Json.h"

#include <QString>
#include <QStringView>
#include <QUrl>
#include <array>
#include <optional>

namespace tw {

// The one error of remote-desktop sessions: the failed state of an RDP
// session and the failures of the Proxmox consoles. Whatever it holds can be
// shown: construction scrubs the texts (redact) and strips user, password,
// query and fragment from the endpoint, and there is no other way to make one.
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
    // The text value of each case is its name.
    static constexpr json::EnumTable<Code, 7> codeTexts{{
        {Code::authenticationRequired, "authenticationRequired"},
        {Code::certificateRejected, "certificateRejected"},
        {Code::unsupportedCapability, "unsupportedCapability"},
        {Code::connectionFailed, "connectionFailed"},
        {Code::protocolFailure, "protocolFailure"},
        {Code::timedOut, "timedOut"},
        {Code::cancelled, "cancelled"},
    }};

    RemoteDesktopError(Code code, const QString& message, const std::optional<QString>& recoverySuggestion = {},
                       const std::optional<QUrl>& endpoint = {});

    Code code() const { return code_; }
    const QString& message() const { return message_; }
    const std::optional<QString>& recoverySuggestion() const { return recoverySuggestion_; }
    const std::optional<QUrl>& endpoint() const { return endpoint_; }

    // The message, the suggestion when present and not empty, and the
    // endpoint's full text when present, joined by one space.
    QString summary() const;
    // "RemoteDesktopError(<code>): <summary>".
    QString debugDescription() const;
    QString userMessage() const override { return summary(); }

    // Replaces the values of ticket, cookie, password and secret parameters
    // ("name=value", the name in any letter case, up to white space or "&")
    // and the user and password of "scheme://user:password@" with
    // "<redacted>".
    static QString redact(const QString& text);
    // The URL with scheme, host, port and path only; none when it does not
    // split into parts or does not rebuild.
    static std::optional<QUrl> sanitizedEndpoint(const QUrl& url);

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

QString rawValue(RemoteDesktopError::Code code);
std::optional<RemoteDesktopError::Code> remoteDesktopErrorCode(QStringView rawValue);

} // namespace tw
