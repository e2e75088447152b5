#pragma once

// The HTTP/1.1 answer reader of the account service's transport: it takes
// an answer's bytes as they arrive, however they split, from the start of
// its status line to the end of its body, and leaves what follows unread.
// Everything it reads comes from the service, which is not trusted: the
// head, every chunk-size line and the trailers have their limits, the body
// has the caller's cap (an announced length or chunk past it is refused
// before its bytes come), and anything that is not an answer is invalid.

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

namespace tw {

// Whether `text` is an HTTP token (a method or a header's name).
bool isHTTPToken(QByteArrayView text);

class CloudHTTPAnswerReader {
public:
    // The longest head (status line and headers, or a chunked body's
    // trailers) and the most header lines an answer may carry.
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;
    static constexpr int kMaxHeaderLines = 100;
    // The longest chunk-size line.
    static constexpr qint64 kMaxChunkLine = 1024;

    enum class Progress { needsMore, done, tooLarge, invalid };

    // Starts on a new answer: `noBody` for the answer to a HEAD, `cap` the
    // most body bytes it may carry.
    void begin(bool noBody, qint64 cap);

    // Takes what it can from the front of `buffer`. After `done` the bytes
    // that follow the answer stay in `buffer`; after `tooLarge` or
    // `invalid` the reader is finished with the connection.
    Progress read(QByteArray& buffer);

    // The connection ended: an answer whose end is the connection's end is
    // complete now; any other is cut short.
    Progress atEnd();

    int statusCode() const { return statusCode_; }
    QByteArray takeBody() { return std::move(body_); }
    // Whether the connection may carry another request after this answer.
    bool keepsConnection() const { return keepAlive_ && mode_ != Mode::untilClose; }
    bool readsUntilClose() const { return state_ == State::body && mode_ == Mode::untilClose; }

private:
    enum class State { statusLine, headers, body, chunkSize, chunkData, chunkEnd, trailers, done };
    enum class Mode { none, length, chunked, untilClose };

    std::optional<QByteArrayView> line(const QByteArray& buffer, qsizetype& at);
    bool headTooLong(const QByteArray& buffer, qsizetype at) const;
    bool takeCounted(const QByteArray& buffer, qsizetype& at);
    Progress consume(const QByteArray& buffer, qsizetype& at);
    bool readStatus(QByteArrayView status);
    bool readHeader(QByteArrayView header);
    std::optional<Progress> endOfHead();
    static std::optional<qint64> chunkSize(QByteArrayView sizeLine);

    State state_ = State::statusLine;
    Mode mode_ = Mode::none;
    bool noBody_ = false;
    qint64 cap_ = 0;
    int statusCode_ = 0;
    bool http10_ = false;
    bool keepAlive_ = true;
    bool closes_ = false;
    bool keepAliveAsked_ = false;
    std::optional<qint64> contentLength_;
    QByteArray transferEncoding_;
    qint64 headBytes_ = 0;
    int headerLines_ = 0;
    qint64 remaining_ = 0;
    QByteArray body_;
};

} // namespace tw
