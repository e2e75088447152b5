// The account service's HTTP/1.1 answers as the transport reads them: the
// bytes arrive in pieces wherever the network cuts them, and each piece is
// handed to the reader with what it left unread before.
//
// Input: a byte of options (bit 0: the answer to a HEAD; bits 1-3: the cap;
// bits 4-5: the framing of the answer built below; bit 6: an interim answer
// first; bit 7: HTTP/1.0), a byte that counts the cut points, that many
// bytes each giving the length of the next piece, then the bytes.
//
// Twice per input:
//  - the bytes as an answer: read whole, in the pieces and, when short, a
//    byte at a time, they come to the same end (the same progress, status,
//    body, connection and unread bytes); the reader never takes more than
//    it was given, never holds more unread than the longest head and never
//    keeps a body past the cap;
//  - a valid answer built around the bytes as its body (with a length, in
//    chunks whose sizes the cut points give, or until the connection ends):
//    read in the pieces, its body is exactly those bytes, or too large when
//    they pass the cap, and the bytes of the next answer stay unread.

#include "cloud/CloudHTTPAnswerReader.h"

#include "FuzzCheck.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace tw;

namespace {

using Progress = CloudHTTPAnswerReader::Progress;

constexpr qint64 kCaps[] = {0, 1, 10, 255, 4096, 65536, 1 << 20, qint64(64) << 20};

struct Result {
    Progress progress = Progress::needsMore;
    int statusCode = 0;
    QByteArray body;
    bool keeps = false;
    QByteArray unread;

    // Two reads of the same bytes agree: on the end, and on the answer when
    // there is one (after an error nothing else counts).
    bool agrees(const Result& other) const
    {
        if (progress != other.progress)
            return false;
        if (progress == Progress::tooLarge || progress == Progress::invalid)
            return true;
        return statusCode == other.statusCode && body == other.body && keeps == other.keeps && unread == other.unread;
    }
};

// Reads `bytes` handed over in pieces of the given lengths (the last piece
// takes the rest), as the transport hands what arrives; at the end of the
// bytes the connection ends.
Result readInPieces(const QByteArray& bytes, const std::vector<qsizetype>& pieces, bool noBody, qint64 cap,
                    bool connectionEnds)
{
    CloudHTTPAnswerReader reader;
    reader.begin(noBody, cap);
    QByteArray buffer;
    qsizetype given = 0;
    qsizetype taken = 0;
    Result result;
    std::size_t next = 0;
    while (given < bytes.size()) {
        const qsizetype length =
            next < pieces.size() ? std::min(pieces[next++], bytes.size() - given) : bytes.size() - given;
        buffer.append(bytes.constData() + given, length);
        given += length;
        const qsizetype before = buffer.size();
        result.progress = reader.read(buffer);
        // It takes from the front and leaves the rest as it was.
        check(buffer.size() <= before);
        taken += before - buffer.size();
        check(buffer == QByteArrayView(bytes).sliced(taken, given - taken));
        if (result.progress != Progress::needsMore)
            break;
        // What it leaves unread while it waits is never more than a head.
        check(buffer.size() <= CloudHTTPAnswerReader::kMaxHeadBytes);
    }
    if (result.progress == Progress::needsMore && connectionEnds)
        result.progress = reader.atEnd();
    result.statusCode = reader.statusCode();
    result.body = reader.takeBody();
    result.keeps = reader.keepsConnection();
    // What it left, with what never came to it.
    result.unread = bytes.sliced(taken);
    if (result.progress == Progress::done) {
        check(result.statusCode >= 200 && result.statusCode <= 999);
        check(!noBody || result.body.isEmpty());
    }
    // Whatever the end, the body it holds never passed the cap.
    check(result.body.size() <= cap);
    return result;
}

QByteArray chunked(const QByteArray& body, const std::vector<qsizetype>& pieces, bool decorated)
{
    QByteArray wire;
    qsizetype at = 0;
    std::size_t next = 0;
    while (at < body.size()) {
        const qsizetype length = next < pieces.size() ? std::min(pieces[next++], body.size() - at) : body.size() - at;
        wire += QByteArray::number(length, 16);
        if (decorated)
            wire += (next % 2) ? "; name=\"value\"" : ";x";
        wire += "\r\n";
        wire += QByteArrayView(body).sliced(at, length);
        wire += "\r\n";
        at += length;
    }
    wire += decorated ? "0;last\r\nX-Checksum: abc\r\nX-More: d\r\n\r\n" : "0\r\n\r\n";
    return wire;
}

void readValidAnswer(std::uint8_t options, const QByteArray& body, const std::vector<qsizetype>& pieces, qint64 cap)
{
    const int framing = (options >> 4) & 3; // 0 length, 1 chunks, 2 until the end, 3 chunks with extras
    const bool interim = options & 0x40;
    const bool http10 = options & 0x80;
    static constexpr int kStatuses[] = {200, 201, 302, 404, 500};
    const int status = kStatuses[(body.size() + framing) % std::size(kStatuses)];
    const bool untilEnd = framing == 2 || (http10 && framing != 0);

    QByteArray wire;
    if (interim)
        wire += "HTTP/1.1 100 Continue\r\nX-Hint: 1\r\n\r\n";
    wire += (http10 ? "HTTP/1.0 " : "HTTP/1.1 ") + QByteArray::number(status) + " Status\r\nContent-Type: x\r\n";
    if (untilEnd) {
        wire += "\r\n" + body;
    } else if (framing == 0) {
        wire += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    } else {
        wire += "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, pieces, framing == 3);
    }
    const QByteArray following = untilEnd ? QByteArray() : QByteArray("HTTP/1.1 200 OK\r\n");
    const Result result = readInPieces(wire + following, pieces, false, cap, untilEnd);
    if (body.size() > cap) {
        check(result.progress == Progress::tooLarge);
        return;
    }
    check(result.progress == Progress::done);
    check(result.statusCode == status);
    check(result.body == body);
    check(result.unread == following);
    check(result.keeps == (!untilEnd && !http10));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::uint8_t options = data[0];
    const bool noBody = options & 1;
    const qint64 cap = kCaps[(options >> 1) & 7];
    const std::size_t cuts = std::min<std::size_t>(data[1] % 32, size - 2);
    std::vector<qsizetype> pieces;
    for (std::size_t i = 0; i < cuts; ++i)
        pieces.push_back(qsizetype(data[2 + i]) + 1);
    const QByteArray bytes(reinterpret_cast<const char*>(data + 2 + cuts), qsizetype(size - 2 - cuts));

    for (const bool connectionEnds : {false, true}) {
        const Result whole = readInPieces(bytes, {}, noBody, cap, connectionEnds);
        check(readInPieces(bytes, pieces, noBody, cap, connectionEnds).agrees(whole));
        if (bytes.size() <= 2048)
            check(readInPieces(bytes, std::vector<qsizetype>(bytes.size(), 1), noBody, cap, connectionEnds).agrees(whole));
    }

    readValidAnswer(options, bytes, pieces, cap);
    return 0;
}
