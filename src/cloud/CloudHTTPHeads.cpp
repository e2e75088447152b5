/*
 * Turns a request's headers into lines for libcurl, and judges an answer's head line by line and
 * its body by size. line() is the entry for the head: a status line opens it, header() checks what
 * follows, and the empty line leads to endOfHead(), which either waits for the next head after an
 * interim answer or completes the final one. body() then adds up the bytes against the cap.
 * begin() has to come first, and any verdict but fine means that the transfer should stop.
 */
#include "cloud/CloudHTTPHeads.h"

#include <algorithm>
#include <cstring>

namespace tw {

namespace {

bool isTokenCharacter(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The NUL test is needed because strchr finds the terminator of its own string.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isControl(char c)
{
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control byte; as
    // unsigned, UTF-8 text in a value is let through.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

bool named(QByteArrayView name, const char* expected)
{
    return name.compare(QByteArrayView(expected), Qt::CaseInsensitive) == 0;
}

// Headers the transport never passes on: the URL names the host, and libcurl
// frames the body and manages the connections.
bool isTransportsOwn(QByteArrayView name)
{
    return named(name, "Host") || named(name, "Content-Length") || named(name, "Transfer-Encoding") ||
           named(name, "Connection");
}

QByteArrayView trimmed(QByteArrayView text)
{
    while (!text.isEmpty() && (text.front() == ' ' || text.front() == '\t'))
        text = text.sliced(1);
    while (!text.isEmpty() && (text.back() == ' ' || text.back() == '\t'))
        text.chop(1);
    return text;
}

} // namespace

bool isHTTPToken(QByteArrayView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

bool isSafeHeaderValue(QByteArrayView value)
{
    return std::none_of(value.begin(), value.end(), isControl);
}

std::optional<QList<QByteArray>> cloudRequestHeaderLines(const QList<std::pair<QByteArray, QByteArray>>& headers,
                                                         bool sendsBody)
{
    QList<QByteArray> lines;
    // Room for the Accept, Expect and Content-Type lines that may be added below.
    lines.reserve(headers.size() + 3);
    bool accept = false;
    bool expect = false;
    bool contentType = false;
    for (const auto& [name, value] : headers) {
        // Tested before the transport's own headers are skipped, so even a Host that would be
        // dropped refuses the request when its value is malformed.
        if (!isHTTPToken(name) || !isSafeHeaderValue(value))
            return std::nullopt;
        if (isTransportsOwn(name))
            continue;
        // Only the name counts: an Accept with an empty value is still the caller's, and no
        // "Accept:" line is added after it.
        accept = accept || named(name, "Accept");
        expect = expect || named(name, "Expect");
        contentType = contentType || named(name, "Content-Type");
        // libcurl drops a header written "Name:" and sends "Name;" as the
        // header with an empty value.
        lines.append(value.isEmpty() ? QByteArray(name + ';') : QByteArray(name + ": " + value));
    }
    if (!accept)
        lines.append(QByteArrayLiteral("Accept:"));
    // The body goes at once: no wait for a 100 Continue that a server may
    // never send.
    if (!expect)
        lines.append(QByteArrayLiteral("Expect:"));
    if (sendsBody && !contentType)
        lines.append(QByteArrayLiteral("Content-Type:"));
    return lines;
}

// Clears the body count as well. The transport calls this again before each attempt, so bytes from
// a failed one do not count against the next.
void CloudHTTPAnswerHead::begin(bool noBody, qint64 cap)
{
    *this = CloudHTTPAnswerHead();
    noBody_ = noBody;
    cap_ = cap;
}

CloudHTTPAnswerHead::Verdict CloudHTTPAnswerHead::line(QByteArrayView line)
{
    // Counted with the line end. The count is not reset after the final head, so a chunked body's
    // trailers share its limit.
    headBytes_ += line.size();
    if (headBytes_ > kMaxHeadBytes)
        return Verdict::invalid;
    if (!line.endsWith('\n'))
        return Verdict::invalid;
    // The line end goes before the control byte check, which would otherwise refuse every line for
    // its own LF.
    line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    // No NUL, bare CR or other control byte anywhere in a line.
    if (!isSafeHeaderValue(line))
        return Verdict::invalid;
    // Outside a head, a line is a trailer once the final head is complete; before that it has to
    // be a status line.
    if (!inHead_) {
        if (complete_)
            return line.isEmpty() ? Verdict::fine : header(line); // a chunked body's trailers
        return statusLine(line);
    }
    if (line.isEmpty())
        return endOfHead();
    return header(line);
}

CloudHTTPAnswerHead::Verdict CloudHTTPAnswerHead::statusLine(QByteArrayView line)
{
    QByteArrayView rest;
    if (line.startsWith("HTTP/1.1 ")) {
        version_ = Version::http11;
        rest = line.sliced(9);
    } else if (line.startsWith("HTTP/1.0 ")) {
        version_ = Version::http10;
        rest = line.sliced(9);
    } else if (line.startsWith("HTTP/2 ")) {
        version_ = Version::http2;
        rest = line.sliced(7);
    } else {
        return Verdict::invalid;
    }
    // Accepts "200", "200 " and "200 OK" but not "2000".
    if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' '))
        return Verdict::invalid;
    int status = 0;
    for (int i = 0; i < 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return Verdict::invalid;
        status = status * 10 + (rest[i] - '0');
    }
    if (status < 100 || status > 599)
        return Verdict::invalid;
    statusCode_ = status;
    // What an interim head announced about its body must not carry over, so each status line
    // clears the framing fields.
    inHead_ = true;
    headerLines_ = 0;
    contentLength_.reset();
    transferCodings_ = 0;
    chunked_ = false;
    return Verdict::fine;
}

CloudHTTPAnswerHead::Verdict CloudHTTPAnswerHead::header(QByteArrayView line)
{
    if (++headerLines_ > kMaxHeaderLines)
        return Verdict::invalid;
    const qsizetype colon = line.indexOf(':');
    // A folded line starts with white space and has no name of its own.
    if (colon <= 0 || !isHTTPToken(line.first(colon)))
        return Verdict::invalid;
    // Trailers are checked for form and number only; a Content-Length among them no longer changes
    // anything.
    if (complete_)
        return Verdict::fine;
    const QByteArrayView name = line.first(colon);
    const QByteArrayView value = trimmed(line.sliced(colon + 1));
    if (named(name, "Content-Length")) {
        // At most 18 digits, so toLongLong() cannot overflow; a list such as "5, 5" is refused for
        // its comma.
        if (value.isEmpty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return Verdict::invalid;
        const qint64 length = value.toLongLong();
        if (contentLength_ && *contentLength_ != length)
            return Verdict::invalid;
        contentLength_ = length;
    } else if (named(name, "Transfer-Encoding")) {
        ++transferCodings_;
        // The whole value has to be "chunked", so "gzip, chunked" is refused, as is a second
        // Transfer-Encoding line.
        chunked_ = value.compare(QByteArrayView("chunked"), Qt::CaseInsensitive) == 0;
        if (transferCodings_ > 1 || !chunked_)
            return Verdict::invalid;
    }
    return Verdict::fine;
}

CloudHTTPAnswerHead::Verdict CloudHTTPAnswerHead::endOfHead()
{
    inHead_ = false;
    if (statusCode_ < 200) {
        // An interim answer; the final one follows. Nothing was asked to
        // switch protocols.
        if (statusCode_ == 101)
            return Verdict::invalid;
        // The next head gets the full limit again. complete_ stays false, so the next line is read
        // as a status line.
        headBytes_ = 0;
        return Verdict::fine;
    }
    complete_ = true;
    // No body follows, so a missing length is fine and an announced one is not held to the cap.
    if (noBody_ || statusCode_ == 204 || statusCode_ == 304)
        return Verdict::fine;
    // HTTP/2 marks the end of a body in its own frames, so no length is required; one that is
    // given still has to fit the cap.
    if (version_ == Version::http2)
        return contentLength_ && *contentLength_ > cap_ ? Verdict::tooLarge : Verdict::fine;
    if (chunked_)
        return contentLength_ || version_ == Version::http10 ? Verdict::invalid : Verdict::fine;
    if (!contentLength_)
        return Verdict::invalid;
    return *contentLength_ > cap_ ? Verdict::tooLarge : Verdict::fine;
}

CloudHTTPAnswerHead::Verdict CloudHTTPAnswerHead::body(qint64 size)
{
    // Chunked bodies, and HTTP/2 ones without a length, meet the cap only here. With a cap of 10,
    // pieces of 6 and 4 are fine and one more byte is too large.
    bodyBytes_ += size;
    return bodyBytes_ > cap_ ? Verdict::tooLarge : Verdict::fine;
}

} // namespace tw
