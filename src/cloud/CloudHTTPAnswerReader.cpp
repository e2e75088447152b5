/*
 * Reads one HTTP/1.x answer out of a buffer that the caller keeps filling. read() runs consume(),
 * a state machine that goes from the status line through the headers to a counted body, a chunked
 * one with trailers, or one that runs until the connection closes; endOfHead() makes that choice.
 * The place reached is kept in members, so an answer may be split at any byte and the next read()
 * goes on from there. begin() has to come before each answer, since a fresh reader has a cap of 0.
 * The caller reports the connection's end through atEnd().
 */
#include "cloud/CloudHTTPAnswerReader.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tw {

namespace {

bool isTokenCharacter(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the string's own terminator, so without the first test a NUL byte would
    // count as a token character.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool hasToken(const QByteArray& list, const char* token)
{
    // The whole trimmed part has to match: "Keep-Alive, close" holds close, "closed" does not.
    for (const QByteArray& part : list.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

bool isHTTPToken(QByteArrayView text)
{
    // all_of is true for an empty range, so emptiness is tested on its own.
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isTokenCharacter);
}

// Assigning a fresh reader puts every member back to its default, the body included, so takeBody()
// has to come before the next begin().
void CloudHTTPAnswerReader::begin(bool noBody, qint64 cap)
{
    *this = CloudHTTPAnswerReader();
    noBody_ = noBody;
    cap_ = cap;
}

CloudHTTPAnswerReader::Progress CloudHTTPAnswerReader::read(QByteArray& buffer)
{
    // consume() only moves this offset and leaves the buffer alone, so the views line() returns
    // stay valid while they are used. The bytes taken are then removed in one go.
    qsizetype at = 0;
    const Progress progress = consume(buffer, at);
    if (at > 0)
        buffer.remove(0, at);
    return progress;
}

CloudHTTPAnswerReader::Progress CloudHTTPAnswerReader::atEnd()
{
    // A counted or chunked body that is still short is invalid here. So is an answer that was
    // already done, so this is for an answer still being read.
    if (readsUntilClose()) {
        state_ = State::done;
        return Progress::done;
    }
    return Progress::invalid;
}

// The next line from `at`, without its line break, or none yet.
std::optional<QByteArrayView> CloudHTTPAnswerReader::line(const QByteArray& buffer, qsizetype& at)
{
    // Without a line break neither `at` nor headBytes_ moves, and the next call searches the same
    // line again from its start.
    const qsizetype end = buffer.indexOf('\n', at);
    if (end < 0)
        return std::nullopt;
    qsizetype length = end - at;
    // Both CRLF and a bare LF end a line. The length test keeps an empty line from looking at the
    // byte before it, which belongs to the previous line.
    if (length > 0 && buffer[end - 1] == '\r')
        --length;
    const QByteArrayView found(buffer.constData() + at, length);
    // The line break counts towards the limit too.
    headBytes_ += end + 1 - at;
    at = end + 1;
    return found;
}

bool CloudHTTPAnswerReader::headTooLong(const QByteArray& buffer, qsizetype at) const
{
    // Adds the unfinished line still waiting to the lines already counted, so a line that never
    // ends cannot grow the buffer past the limit.
    return headBytes_ + (buffer.size() - at) > kMaxHeadBytes;
}

// Takes what is there of the `remaining_` bytes the body still counts
// (a length's or a chunk's); whether all of them have come.
bool CloudHTTPAnswerReader::takeCounted(const QByteArray& buffer, qsizetype& at)
{
    // With 10 bytes remaining and 4 in the buffer, 4 are taken, 6 remain and the answer is false.
    // Bytes beyond the count stay in the buffer for whatever follows.
    const qint64 taken = std::min<qint64>(remaining_, buffer.size() - at);
    body_.append(buffer.constData() + at, taken);
    at += taken;
    remaining_ -= taken;
    return remaining_ == 0;
}

CloudHTTPAnswerReader::Progress CloudHTTPAnswerReader::consume(const QByteArray& buffer, qsizetype& at)
{
    // Each pass handles one state and either returns or breaks to the next pass, so one call goes
    // as far as the bytes allow.
    while (true) {
        switch (state_) {
        case State::statusLine: {
            const auto status = line(buffer, at);
            if (!status)
                return headTooLong(buffer, at) ? Progress::invalid : Progress::needsMore;
            if (!readStatus(*status))
                return Progress::invalid;
            state_ = State::headers;
            break;
        }
        case State::headers: {
            const auto header = line(buffer, at);
            if (!header)
                return headTooLong(buffer, at) ? Progress::invalid : Progress::needsMore;
            // headTooLong() is asked only about unfinished lines; this catches a head that passes
            // the limit with a complete one.
            if (headBytes_ > kMaxHeadBytes)
                return Progress::invalid;
            if (!header->isEmpty()) {
                if (++headerLines_ > kMaxHeaderLines || !readHeader(*header))
                    return Progress::invalid;
                break;
            }
            // No decision means that reading goes on in the state endOfHead() set. That may be
            // done, which the next pass returns.
            if (const auto decided = endOfHead())
                return *decided;
            break;
        }
        case State::body: {
            const qsizetype available = buffer.size() - at;
            if (mode_ == Mode::length) {
                if (!takeCounted(buffer, at))
                    return Progress::needsMore;
                state_ = State::done;
                break;
            }
            // Only a body that runs until the close gets here. No length was announced for it, so
            // the cap is checked against what has arrived before it is appended.
            if (available > cap_ - body_.size())
                return Progress::tooLarge;
            body_.append(buffer.constData() + at, available);
            at += available;
            return Progress::needsMore;
        }
        case State::chunkSize: {
            const qsizetype start = at;
            const auto sizeLine = line(buffer, at);
            if (!sizeLine)
                return buffer.size() - at > kMaxChunkLine ? Progress::invalid : Progress::needsMore;
            // The line may have come whole in one read, so its length, line break included, is
            // checked here as well.
            if (at - start > kMaxChunkLine)
                return Progress::invalid;
            const auto size = chunkSize(*sizeLine);
            if (!size)
                return Progress::invalid;
            // Compared by subtraction because the size can be the largest qint64, and adding it to
            // the body's size would overflow.
            if (*size > cap_ - body_.size())
                return Progress::tooLarge;
            remaining_ = *size;
            state_ = remaining_ == 0 ? State::trailers : State::chunkData;
            // line() counted the chunk-size line as head bytes. Starting again from 0 keeps many
            // small chunks from using up the limit meant for the trailers.
            headBytes_ = 0;
            break;
        }
        case State::chunkData: {
            if (!takeCounted(buffer, at))
                return Progress::needsMore;
            state_ = State::chunkEnd;
            break;
        }
        case State::chunkEnd: {
            const qsizetype available = buffer.size() - at;
            // The line break after a chunk's data may itself be split: a lone CR waits for its LF,
            // and any other byte is invalid.
            if (available >= 1 && buffer[at] == '\n') {
                at += 1;
            } else if (available >= 2 && buffer[at] == '\r' && buffer[at + 1] == '\n') {
                at += 2;
            } else if (available >= 2 || (available == 1 && buffer[at] != '\r')) {
                return Progress::invalid;
            } else {
                return Progress::needsMore;
            }
            state_ = State::chunkSize;
            break;
        }
        case State::trailers: {
            const auto trailer = line(buffer, at);
            if (!trailer)
                return headTooLong(buffer, at) ? Progress::invalid : Progress::needsMore;
            if (headBytes_ > kMaxHeadBytes)
                return Progress::invalid;
            // Trailers are dropped unread; only the empty line that ends them matters.
            if (trailer->isEmpty())
                state_ = State::done;
            break;
        }
        case State::done:
            return Progress::done;
        }
    }
}

bool CloudHTTPAnswerReader::readStatus(QByteArrayView status)
{
    // "HTTP/1.x NNN reason"
    if (status.size() < 12 || !status.startsWith("HTTP/1.") || status[8] != ' ')
        return false;
    const char minor = status[7];
    if (minor != '0' && minor != '1')
        return false;
    // "HTTP/1.1 200" is 12 characters: the minor version is at 7, a space at 8 and the code at 9
    // to 11.
    int code = 0;
    for (int i = 9; i < 12; ++i) {
        if (status[i] < '0' || status[i] > '9')
            return false;
        code = code * 10 + (status[i] - '0');
    }
    if (status.size() > 12 && status[12] != ' ')
        return false;
    if (code < 100)
        return false;
    statusCode_ = code;
    http10_ = minor == '0';
    keepAlive_ = !http10_;
    return true;
}

bool CloudHTTPAnswerReader::readHeader(QByteArrayView header)
{
    const qsizetype colon = header.indexOf(':');
    // Refuses a line with no colon (-1) and one with an empty name (0).
    if (colon <= 0)
        return false;
    const QByteArray name = header.first(colon).toByteArray();
    if (!isHTTPToken(name))
        return false;
    const QByteArray value = header.sliced(colon + 1).toByteArray().trimmed();
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        // 18 digits stay below the largest qint64, so the conversion cannot overflow.
        if (value.isEmpty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        const qint64 length = value.toLongLong();
        // The same length given twice is accepted; two different ones leave the body's end
        // undecided.
        if (contentLength_ && *contentLength_ != length)
            return false;
        contentLength_ = length;
    } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
        // Repeated lines join into one list in order, since the last coding decides the framing:
        // "gzip" and then "chunked" becomes "gzip, chunked".
        transferEncoding_ = transferEncoding_.isEmpty() ? value : transferEncoding_ + ", " + value;
    } else if (name.compare("Connection", Qt::CaseInsensitive) == 0) {
        if (hasToken(value, "close"))
            closes_ = true;
        if (hasToken(value, "keep-alive"))
            keepAliveAsked_ = true;
    }
    return true;
}

// The head has ended: what follows, or the decision.
std::optional<CloudHTTPAnswerReader::Progress> CloudHTTPAnswerReader::endOfHead()
{
    if (statusCode_ < 200) {
        // An interim answer; a protocol switch was never asked for.
        if (statusCode_ == 101)
            return Progress::invalid;
        // begin() wipes all that the interim head left, its counts included, and the next pass
        // reads a new status line from the bytes that follow.
        const qint64 cap = cap_;
        const bool noBody = noBody_;
        begin(noBody, cap);
        return std::nullopt;
    }
    // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes it unless keep-alive was
    // named. "close" wins when both are named.
    keepAlive_ = !closes_ && (!http10_ || keepAliveAsked_);
    // A transfer coding beside a length, or in an HTTP/1.0 answer, is
    // framing a server and whatever stands between may read differently:
    // the coding decides this answer, and the connection carries no other.
    if (!transferEncoding_.isEmpty() && (contentLength_ || http10_))
        keepAlive_ = false;
    // Comes before any look at the length, so a HEAD answer announcing 5000 bytes under a cap of
    // 100 is done, not too large.
    if (noBody_ || statusCode_ == 204 || statusCode_ == 304) {
        mode_ = Mode::none;
        state_ = State::done;
        return std::nullopt;
    }
    if (!transferEncoding_.isEmpty()) {
        const QList<QByteArray> codings = transferEncoding_.split(',');
        if (codings.last().trimmed().compare("chunked", Qt::CaseInsensitive) == 0) {
            mode_ = Mode::chunked;
            state_ = State::chunkSize;
            headBytes_ = 0;
            return std::nullopt;
        }
        // Without chunked as the last coding, only the connection's end marks the end of the body.
        mode_ = Mode::untilClose;
        keepAlive_ = false;
        state_ = State::body;
        return std::nullopt;
    }
    if (contentLength_) {
        // Checked before reserve(), so an announced length cannot ask for more memory than the
        // cap.
        if (*contentLength_ > cap_)
            return Progress::tooLarge;
        mode_ = Mode::length;
        remaining_ = *contentLength_;
        body_.reserve(remaining_);
        state_ = remaining_ == 0 ? State::done : State::body;
        return std::nullopt;
    }
    mode_ = Mode::untilClose;
    keepAlive_ = false;
    state_ = State::body;
    return std::nullopt;
}

// A chunk-size line's size (extensions after ';' are ignored); none if
// it is not one. A size beyond every cap reads as the largest.
std::optional<qint64> CloudHTTPAnswerReader::chunkSize(QByteArrayView sizeLine)
{
    // "1a;name=value" reads as 0x1a, 26 bytes.
    const qsizetype semicolon = sizeLine.indexOf(';');
    QByteArrayView digits = semicolon >= 0 ? sizeLine.first(semicolon) : sizeLine;
    digits = digits.trimmed();
    if (digits.isEmpty())
        return std::nullopt;
    qint64 size = 0;
    for (const char c : digits) {
        int value = 0;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            return std::nullopt;
        // Beyond this bound another digit would overflow. The size then stays at the largest value
        // through any further digits, which the caller finds past its cap.
        if (size > (std::numeric_limits<qint64>::max() >> 4))
            size = std::numeric_limits<qint64>::max();
        else
            size = size * 16 + value;
    }
    return size;
}

} // namespace tw
