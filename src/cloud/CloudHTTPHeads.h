#pragma once

// What the account's transport decides itself about the heads of its
// requests and answers; libcurl writes and reads the HTTP around them.
//
// A request's header lines as libcurl takes them: a name that is no HTTP
// token, or a value with any control byte but HTAB (CR, LF, NUL, VT, DEL,
// ...), refuses the whole request, so that no header can end the head early
// and write headers or a request of its own. The caller's Host never goes
// out (the URL's does), nor its framing headers (the transport frames the
// body and manages its connections), and what libcurl would add on its own
// (Accept, Expect, a form's Content-Type) is turned off unless the caller
// set it.
//
// An answer's head as libcurl hands it over, line by line: everything in it
// comes from the service, which is not trusted. A status outside 100 to 599,
// a line with a NUL or a bare CR, a folded line, a header without a name, a
// head past its limits, two different lengths, a transfer coding other than
// chunked, chunks beside a length or in an HTTP/1.0 answer, and an HTTP/1
// answer whose body has no framing at all (it would end wherever the
// connection is cut) are invalid; an announced length past the caller's cap
// is too large before any of the body comes, and so is the body once its
// bytes pass the cap.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <utility>

namespace tw {

// Whether `text` is an HTTP token (a method or a header's name).
bool isHTTPToken(QByteArrayView text);
// Whether `value` holds no control byte but HTAB.
bool isSafeHeaderValue(QByteArrayView value);

// The lines for libcurl's header list ("Name: value", "Name;" for an empty
// value, "Name:" to turn off one of libcurl's own), or none when a header
// cannot be sent safely. `sendsBody`: the request carries a body (possibly
// empty) whose type libcurl would otherwise name.
std::optional<QList<QByteArray>> cloudRequestHeaderLines(const QList<std::pair<QByteArray, QByteArray>>& headers,
                                                         bool sendsBody);

class CloudHTTPAnswerHead {
public:
    // The longest head (status line and headers) and the most header lines
    // an answer may carry.
    static constexpr qint64 kMaxHeadBytes = 64 * 1024;
    static constexpr int kMaxHeaderLines = 100;

    enum class Verdict { fine, tooLarge, invalid };

    // Starts on a new exchange: `noBody` for the answer to a HEAD, `cap` the
    // most body bytes it may carry.
    void begin(bool noBody, qint64 cap);

    // One line of a head as it came, with its line end: a status line
    // starts an answer (an interim one's head is followed by the next), the
    // empty line ends it.
    Verdict line(QByteArrayView line);

    // `size` more bytes of the final answer's body arrived.
    Verdict body(qint64 size);

    // The final answer's head has ended (an interim answer's does not count).
    bool complete() const { return complete_; }
    int statusCode() const { return statusCode_; }
    qint64 bodyBytes() const { return bodyBytes_; }

private:
    enum class Version { http10, http11, http2 };

    Verdict statusLine(QByteArrayView line);
    Verdict header(QByteArrayView line);
    Verdict endOfHead();

    bool noBody_ = false;
    qint64 cap_ = 0;
    bool complete_ = false;
    bool inHead_ = false;
    Version version_ = Version::http11;
    int statusCode_ = 0;
    qint64 headBytes_ = 0;
    int headerLines_ = 0;
    std::optional<qint64> contentLength_;
    int transferCodings_ = 0;
    bool chunked_ = false;
    qint64 bodyBytes_ = 0;
};

} // namespace tw
