#pragma once

// The single error type of the model-streaming module, raised by the request
// builder, the SSE decoder, the event parser and reader, the HTTP stream and
// the clients (the tool-calling model client too). Two errors are equal when
// they have the same case and, for http, the same status code. An http error
// may carry the provider's own explanation from its error body, already made
// safe to show (providerErrorMessage).

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

namespace tw {

class LLMError : public Error {
public:
    enum class Kind {
        http,              // a status outside 200 to 399 (3xx is redirectRejected)
        invalidConnection, // the connection's settings are unusable
        invalidKey,        // the API key is empty or holds control characters
        invalidResponse,   // the answer cannot be parsed
        oversizedResponse, // a size limit was exceeded
        unexpectedEOF,     // the body ended before the reply was complete
        providerError,     // the provider reported an error in the stream or answer
        unsupportedTools,  // the model asked for a tool call
        incomplete,        // the reply stopped without a normal end
        redirectRejected,  // the server answered with a redirect
        network,           // the service could not be reached
    };

    explicit LLMError(Kind kind) : kind_(kind) {}
    static LLMError http(int statusCode, QString providerMessage = {})
    {
        LLMError error(Kind::http, statusCode);
        error.providerMessage_ = std::move(providerMessage);
        return error;
    }
    static LLMError invalidConnection() { return LLMError(Kind::invalidConnection); }
    static LLMError invalidKey() { return LLMError(Kind::invalidKey); }
    static LLMError invalidResponse() { return LLMError(Kind::invalidResponse); }
    static LLMError oversizedResponse() { return LLMError(Kind::oversizedResponse); }
    static LLMError unexpectedEOF() { return LLMError(Kind::unexpectedEOF); }
    static LLMError providerError() { return LLMError(Kind::providerError); }
    static LLMError unsupportedTools() { return LLMError(Kind::unsupportedTools); }
    static LLMError incomplete() { return LLMError(Kind::incomplete); }
    static LLMError redirectRejected() { return LLMError(Kind::redirectRejected); }
    static LLMError network() { return LLMError(Kind::network); }

    Kind kind() const { return kind_; }
    // The status code of an http error; none for the other cases.
    std::optional<int> statusCode() const;

    // The provider's explanation of an http error (empty when it gave none).
    const QString& providerMessage() const { return providerMessage_; }

    // The user text in the module's language (localizedLanguageBundle()).
    QString errorDescription() const;
    QString userMessage() const override { return errorDescription(); }

    friend bool operator==(const LLMError& a, const LLMError& b)
    {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::http || a.status_ == b.status_);
    }

private:
    QString statusDescription() const;
    LLMError(Kind kind, int status) : kind_(kind), status_(status) {}

    Kind kind_;
    int status_ = 0;
    QString providerMessage_;
};

// The provider's own message in an error body, safe to show: the message of
// {"error": {"message": ...}} (OpenAI-compatible services, Gemini),
// {"type": "error", "error": {"type": ..., "message": ...}} (Anthropic),
// {"error": "..."}, {"message": ...} or {"detail": "..."} (other
// compatible services), also as the first element of an array. Control,
// format and direction characters are dropped, white space is folded,
// secrets are redacted (the request's key among them when given) and the
// text is cut to at most providerMessageLimit characters. Empty for a body
// that is not JSON or holds no such message.
inline constexpr qsizetype providerMessageLimit = 300;
QString providerErrorMessage(const QByteArray& body, const QString& apiKey = {});

// The error callers of the module see: a cancellation stays a cancellation
// (CancellationError is rethrown as such), an LLMError is returned unchanged,
// anything else becomes network. Returns the mapped failure as an
// exception_ptr, ready to rethrow.
std::exception_ptr normalizeLLMError(std::exception_ptr failure);

} // namespace tw
