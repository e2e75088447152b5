/*
 * Turns the parts of a cloud request into the exact bytes a device signs. A URL is handled as
 * text: splitURLText cuts it up, and canonicalTarget checks the pieces and rebuilds one spelling
 * of path and query. verifiedMessage tests the limits, then passes everything through message,
 * which makes UTF-8 of the texts, to proofMessage, which lays out the bytes. The free parsers
 * answer none for bad input, while the class throws CloudError::invalidRequest.
 */
#include "cloud/CloudDataProof.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"
#include "cloud/CloudLabels.h"

#include <QList>
#include <QUrl>

#include <algorithm>
#include <limits>

namespace tw {

namespace {

// Shifting out the high byte first fixes the order whatever the host's own: 300 (0x12c) becomes 00
// 00 01 2c.
void appendLength(QByteArray& out, quint32 value)
{
    out.append(static_cast<char>((value >> 24) & 0xff));
    out.append(static_cast<char>((value >> 16) & 0xff));
    out.append(static_cast<char>((value >> 8) & 0xff));
    out.append(static_cast<char>(value & 0xff));
}

// The length counts bytes, not characters, and keeps neighbours apart: "ab","c" and "a","bc" give
// different output. The cast to 32 bits relies on the size check in proofMessage.
void appendField(QByteArray& out, QByteArrayView bytes)
{
    appendLength(out, static_cast<quint32>(bytes.size()));
    out.append(bytes);
}

// Most signed requests have no body; the digest of none is the same bytes
// every time, taken once rather than through OpenSSL per request.
QByteArray bodyDigest(QByteArrayView body)
{
    if (!body.isEmpty())
        return sha256(body);
    static const QByteArray empty = sha256({});
    return empty;
}

// "%", "?", "#" and everything beyond ASCII fall through to false, so an escape is refused without
// being parsed.
bool isPathCharacter(char16_t c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    // unreserved
    case '-': case '.': case '_': case '~':
    // sub-delims
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    // the rest of pchar, and the segment separator
    case ':': case '@': case '/':
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<CloudURLTextParts> splitURLText(const QString& text)
{
    // QUrl only judges validity here; the parts are cut from the original text, so escapes stay
    // visible to the later checks.
    if (text.isEmpty() || !QUrl(text, QUrl::StrictMode).isValid())
        return std::nullopt;
    const QStringView view(text);
    qsizetype at = 0;
    // A scheme: the characters before the first ":" when none of "/?#"
    // comes first.
    const qsizetype firstDelimiter = [&] {
        for (qsizetype i = 0; i < view.size(); ++i) {
            const QChar c = view[i];
            if (c == u':' || c == u'/' || c == u'?' || c == u'#')
                return i;
        }
        return view.size();
    }();
    if (firstDelimiter < view.size() && view[firstDelimiter] == u':' && firstDelimiter > 0)
        at = firstDelimiter + 1;
    // An authority after "//", up to the path, query or fragment.
    if (view.sliced(at).startsWith(u"//")) {
        at += 2;
        while (at < view.size() && view[at] != u'/' && view[at] != u'?' && view[at] != u'#')
            ++at;
    }
    const qsizetype pathStart = at;
    while (at < view.size() && view[at] != u'?' && view[at] != u'#')
        ++at;
    CloudURLTextParts parts;
    parts.path = view.sliced(pathStart, at - pathStart).toString();
    if (at < view.size() && view[at] == u'?') {
        const qsizetype queryStart = at + 1;
        at = queryStart;
        // Only "#" ends the query, so a second "?" belongs to it.
        while (at < view.size() && view[at] != u'#')
            ++at;
        parts.query = view.sliced(queryStart, at - queryStart).toString();
    }
    parts.hasFragment = at < view.size() && view[at] == u'#';
    return parts;
}

bool isUnescapedURLPath(QStringView path)
{
    return std::all_of(path.begin(), path.end(), [](QChar c) { return isPathCharacter(c.unicode()); });
}

std::optional<std::int64_t> canonicalCount(QStringView text)
{
    // 2^63 - 1 has 19 digits, so a longer text is out of range or has leading zeros. The bound
    // also keeps the sum below from wrapping.
    if (text.isEmpty() || text.size() > 19)
        return std::nullopt;
    // "0" passes alone, "007" does not: two spellings of one number would sign as different bytes.
    if (text.size() > 1 && text[0] == u'0')
        return std::nullopt;
    std::uint64_t value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c.unicode() - u'0');
    }
    // Nineteen digits stay below 2^64, so only the signed range is left.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

QByteArray proofMessage(QByteArrayView label, QByteArrayView accountID, QByteArrayView deviceID,
                        QByteArrayView method, QByteArrayView path, QByteArrayView nonce, std::int64_t sentAt,
                        QByteArrayView body)
{
    // Checked before any byte is written, since a larger size would be cut by the 32-bit length.
    // The label and body carry no length and are not tested.
    constexpr auto fieldLimit = static_cast<qsizetype>(std::numeric_limits<quint32>::max());
    for (const QByteArrayView field : {accountID, deviceID, method, path, nonce})
        if (field.size() > fieldLimit)
            throw CloudError::invalidRequest();
    QByteArray out;
    out.reserve(label.size() + 1 + 4 * 5 + accountID.size() + deviceID.size() + method.size() + path.size()
                + nonce.size() + 8 + 32);
    out.append(label);
    out.append('\0');
    appendField(out, accountID);
    appendField(out, deviceID);
    appendField(out, method);
    appendField(out, path);
    appendField(out, nonce);
    // The unsigned copy keeps the two's complement bits, so -1 is written as eight ff bytes and 1
    // as seven zero bytes and 01.
    const auto seconds = static_cast<std::uint64_t>(sentAt);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.append(static_cast<char>((seconds >> shift) & 0xff));
    out.append(bodyDigest(body));
    return out;
}

QByteArray CloudDataProof::message(const QString& accountID, const QString& deviceID, const QString& method,
                                   const QString& path, QByteArrayView nonce, std::int64_t sentAt,
                                   QByteArrayView body)
{
    // The UTF-8 temporaries live until the call returns, which is as long as the views into them
    // are used.
    return proofMessage(cloudlabels::cloudDataProofBytes, accountID.toUtf8(), deviceID.toUtf8(), method.toUtf8(),
                        path.toUtf8(), nonce, sentAt, body);
}

QByteArray CloudDataProof::verifiedMessage(const QString& accountID, const QString& deviceID,
                                           const QString& method, const QString& path, QByteArrayView nonce,
                                           std::int64_t sentAt, QByteArrayView body)
{
    // Measured in UTF-8 bytes: 43 characters of three bytes each make 129 and are refused, though
    // the QString's size is only 43.
    const auto identifierFits = [](const QString& text) {
        const qsizetype bytes = text.toUtf8().size();
        return bytes >= 1 && bytes <= maximumIdentifierBytes;
    };
    if (!identifierFits(accountID) || !identifierFits(deviceID))
        throw CloudError::invalidRequest();
    if (method != u"GET" && method != u"PUT" && method != u"DELETE")
        throw CloudError::invalidRequest();
    // Only the leading slash and the size are tested here; escapes and query items are the concern
    // of canonicalTarget.
    if (!path.startsWith(u'/') || path.toUtf8().size() > maximumPathBytes)
        throw CloudError::invalidRequest();
    if (nonce.size() < minimumNonceBytes || nonce.size() > maximumNonceBytes)
        throw CloudError::invalidRequest();
    if (body.size() > maximumBodyBytes)
        throw CloudError::invalidRequest();
    return message(accountID, deviceID, method, path, nonce, sentAt, body);
}

QString CloudDataProof::canonicalTarget(const QString& url, bool allowingQuery)
{
    const std::optional<CloudURLTextParts> parts = splitURLText(url);
    if (!parts || parts->hasFragment)
        throw CloudError::invalidRequest();
    // The slash test is needed beside the character test, which an empty path or "a/b" would pass.
    if (!parts->path.startsWith(u'/') || !isUnescapedURLPath(parts->path))
        throw CloudError::invalidRequest();
    if (!parts->query)
        return parts->path;
    const QString& query = *parts->query;
    // A bare "?" arrives as a present but empty query and is refused even where queries are
    // allowed.
    if (!allowingQuery || query.isEmpty())
        throw CloudError::invalidRequest();
    if (query.contains(u'%') || query.contains(u'+') || query.contains(u';'))
        throw CloudError::invalidRequest();

    // Each optional holds the value and also marks the name as already seen.
    std::optional<QString> cursor;
    std::optional<QString> limit;
    // Empty pieces are kept by the split, so "cursor=1&" yields an empty item, which matches no
    // name and throws.
    for (const QStringView item : QStringView(query).split(u'&')) {
        const qsizetype equals = item.indexOf(u'=');
        const QStringView name = equals < 0 ? item : item.first(equals);
        std::optional<QString>* slot = nullptr;
        if (name == u"cursor")
            slot = &cursor;
        else if (name == u"limit")
            slot = &limit;
        // The null test must come first, as an unknown name leaves no slot to look into. A
        // repeated name and a bare "limit" without "=" end here too.
        if (!slot || slot->has_value() || equals < 0)
            throw CloudError::invalidRequest();
        // The first "=" divides the item, so "limit=1=2" has the value "1=2", which canonicalCount
        // refuses.
        const QStringView value = item.sliced(equals + 1);
        const std::optional<std::int64_t> number = canonicalCount(value);
        if (!number || (slot == &limit && (*number < 1 || *number > 100)))
            throw CloudError::invalidRequest();
        *slot = value.toString();
    }
    // Fixed order: "limit=20&cursor=5" comes out as "cursor=5&limit=20", so both spellings sign
    // alike.
    QStringList items;
    if (cursor)
        items.append(QStringLiteral("cursor=") + *cursor);
    if (limit)
        items.append(QStringLiteral("limit=") + *limit);
    return parts->path + u'?' + items.join(u'&');
}

} // namespace tw
