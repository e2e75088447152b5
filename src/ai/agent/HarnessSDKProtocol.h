#pragma once

// The values the agent runtime client hands out: the runtime's identity from
// its "initialize" answer, the session notifications it sends
// ("session.event", "session.status"), and the client's one error type.

#include "ai/agent/JSONValue.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace tw {

// The name an agent runtime must give in its "initialize" answer.
inline constexpr const char* harnessSDKRuntimeName = "deepseek-harness-sdk-runtime";

// Notification methods the client passes on.
inline constexpr const char* harnessSDKSessionEventMethod = "session.event";
inline constexpr const char* harnessSDKSessionStatusMethod = "session.status";

struct HarnessSDKServerInfo {
    QString name;
    QString version;

    friend bool operator==(const HarnessSDKServerInfo&, const HarnessSDKServerInfo&) = default;
};

// One session notification of the runtime. Members the runtime sent with
// another type are none; two absent values are equal, an absent value
// differs from every present one.
struct HarnessSDKNotification {
    QString method;
    std::optional<QString> sessionID;
    std::optional<QString> status;
    std::optional<JSONValue> event;

    friend bool operator==(const HarnessSDKNotification&, const HarnessSDKNotification&) = default;
};

// The client's failures. It carries no user-facing text of its own: what()
// is for logs and tests. Two errors are equal when they have the same case
// and equal payloads.
class HarnessSDKError : public std::exception {
public:
    enum class Kind {
        timedOut,        // text(): the method of the request that got no answer in time
        invalidResponse, // text(): one of the fixed texts below
        remote,          // code(), text(): the runtime's "error" member
        closed,          // not started, stopping or stopped, or the request could not be written
    };

    // The fixed texts of invalidResponse.
    static constexpr const char* requestTimeoutMustBePositive = "request timeout must be positive";
    static constexpr const char* initializeServerIdentity = "initialize server identity";
    static constexpr const char* promptMessageID = "session/prompt messageId";
    static constexpr const char* missingResult = "missing result";
    static constexpr const char* invalidFrame = "invalid JSON-RPC frame";
    static constexpr const char* frameTooLarge = "frame too large";
    static constexpr const char* notificationBufferOverflow = "notification buffer overflow";

    static HarnessSDKError timedOut(QString method);
    static HarnessSDKError invalidResponse(QString text);
    static HarnessSDKError remote(std::int64_t code, QString message);
    static HarnessSDKError closed();

    Kind kind() const { return kind_; }
    // The method (timedOut), the text (invalidResponse) or the message
    // (remote); empty for closed.
    const QString& text() const { return text_; }
    // The runtime's code (remote); 0 otherwise.
    std::int64_t code() const { return code_; }

    const char* what() const noexcept override;

    friend bool operator==(const HarnessSDKError& a, const HarnessSDKError& b)
    {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.code_ == b.code_;
    }

private:
    HarnessSDKError(Kind kind, QString text, std::int64_t code);

    Kind kind_;
    QString text_;
    std::int64_t code_ = 0;
    std::string what_;
};

} // namespace tw
