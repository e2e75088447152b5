// What the account's transport decides itself around libcurl: the header
// lines it hands libcurl for a request, and its judgement of an answer's
// head and body as libcurl hands them over.
//
// Input: a byte of options (bit 0: the answer to a HEAD; bits 1-3: the
// cap), a byte that counts the cut points, that many bytes each giving the
// length of the next piece of the body, then the bytes: the answer's head
// lines up to the first empty line, its body after.
//
// Promises:
//  - the same bytes as a request's headers (each line "name: value"): the
//    lines made for libcurl hold no control byte but HTAB, never the
//    caller's Host or framing headers, and every header given is among
//    them; a request is refused only for a name that is no token or a value
//    with a control byte;
//  - the answer: a head judged fine to its end has a final status of 200 to
//    599; the body it lets through, however it is cut, never passes the cap,
//    and an announced length past the cap is refused before any body;
//  - a valid head built around the bytes' length (a status line and a
//    Content-Length) is fine, or too large exactly when the length passes
//    the cap.

#include "cloud/CloudHTTPHeads.h"

#include "FuzzCheck.h"

#include <QList>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace tw;

namespace {

using Verdict = CloudHTTPAnswerHead::Verdict;

constexpr qint64 kCaps[] = {0, 1, 10, 255, 4096, 65536, 1 << 20, qint64(64) << 20};

bool hasControl(QByteArrayView text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

bool isOwn(QByteArrayView name)
{
    for (const char* own : {"host", "content-length", "transfer-encoding", "connection"})
        if (name.compare(QByteArrayView(own), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void checkRequestHeaders(const QByteArray& bytes)
{
    QList<std::pair<QByteArray, QByteArray>> headers;
    for (const QByteArray& line : bytes.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        headers.append(colon < 0 ? std::pair{line, QByteArray()} : std::pair{line.left(colon), line.mid(colon + 1)});
    }
    const bool sendable = std::all_of(headers.begin(), headers.end(), [](const auto& header) {
        return isHTTPToken(header.first) && !hasControl(header.second);
    });
    const auto lines = cloudRequestHeaderLines(headers, bytes.size() % 2 == 0);
    check(lines.has_value() == sendable);
    if (!lines)
        return;
    for (const QByteArray& line : *lines) {
        check(!hasControl(line));
        const qsizetype end = std::max(line.indexOf(':'), line.indexOf(';'));
        check(end > 0);
        check(!isOwn(QByteArrayView(line).first(end)));
    }
    for (const auto& [name, value] : headers) {
        if (isOwn(name))
            continue;
        const QByteArray expected = value.isEmpty() ? QByteArray(name + ';') : QByteArray(name + ": " + value);
        check(lines->contains(expected));
    }
}

void checkAnswer(const QByteArray& bytes, const std::vector<qsizetype>& pieces, bool noBody, qint64 cap)
{
    CloudHTTPAnswerHead head;
    head.begin(noBody, cap);
    qsizetype at = 0;
    Verdict verdict = Verdict::fine;
    while (at < bytes.size() && verdict == Verdict::fine && !head.complete()) {
        const qsizetype end = bytes.indexOf('\n', at);
        const qsizetype next = end < 0 ? bytes.size() : end + 1;
        verdict = head.line(QByteArrayView(bytes).sliced(at, next - at));
        at = next;
    }
    if (verdict != Verdict::fine || !head.complete())
        return;
    check(head.statusCode() >= 200 && head.statusCode() <= 599);
    qint64 passed = 0;
    std::size_t piece = 0;
    while (at < bytes.size()) {
        const qsizetype length =
            piece < pieces.size() ? std::min(pieces[piece++], bytes.size() - at) : bytes.size() - at;
        if (head.body(length) != Verdict::fine)
            break;
        passed += length;
        at += length;
    }
    check(passed <= cap);
    check(head.bodyBytes() >= passed);
}

void checkBuiltHead(qint64 length, qint64 cap)
{
    CloudHTTPAnswerHead head;
    head.begin(false, cap);
    check(head.line("HTTP/1.1 200 OK\r\n") == Verdict::fine);
    check(head.line(QByteArray("Content-Length: " + QByteArray::number(length) + "\r\n")) == Verdict::fine);
    const Verdict end = head.line("\r\n");
    check(end == (length > cap ? Verdict::tooLarge : Verdict::fine));
    check(head.complete());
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

    checkRequestHeaders(bytes);
    checkAnswer(bytes, pieces, noBody, cap);
    checkBuiltHead(bytes.size(), cap);
    return 0;
}
