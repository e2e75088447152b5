#pragma once

// The bytes a device proves when it signs a cloud-data request, and the
// canonical form of a request target that goes into them.
//
// The message: a label and one zero byte, then the account ID, device ID,
// method, path (with its query) and nonce, each after its length as four
// big-endian bytes, then the sent-at seconds as eight big-endian bytes (two's
// complement), then the SHA-256 of the body (of zero bytes for an empty
// body). Nothing separates the fields and nothing follows the digest. The
// device-action proof has the same layout under its own label; both are
// built by proofMessage().
//
// URLs are taken as text, exactly as written: a URL object would already
// have decoded the escapes of unreserved characters ("%63" reads as "c"),
// and a target with any escape must be refused, not repaired. Pure
// functions, any thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace tw {

// The components of a URL text, split without resolving it against a base
// (RFC 3986, appendix B): everything before the first "?" or "#" after the
// authority is the path, as written.
struct CloudURLTextParts {
    QString path;
    // Absent without "?"; empty for a "?" with nothing after it.
    std::optional<QString> query;
    // A "#", even with nothing after it.
    bool hasFragment = false;
};

// None for a text that is not a valid URL (QUrl's strict reading).
std::optional<CloudURLTextParts> splitURLText(const QString& text);

// Whether a path written this way is its own decoded form: no "%" and only
// characters a path may hold unescaped (RFC 3986's pchar and "/").
bool isUnescapedURLPath(QStringView path);

// The decimal text of an integer from 0 to 2^63 - 1 in its one canonical
// spelling (digits only, no sign, no leading zero); none otherwise.
std::optional<std::int64_t> canonicalCount(QStringView text);

// The shared layout: `label`, a zero byte, the five length-prefixed fields,
// sent-at and the body's digest. Throws CloudError::invalidRequest only for
// a field too long for its four-byte length, which no checked caller passes.
QByteArray proofMessage(QByteArrayView label, QByteArrayView accountID, QByteArrayView deviceID,
                        QByteArrayView method, QByteArrayView path, QByteArrayView nonce, std::int64_t sentAt,
                        QByteArrayView body);

class CloudDataProof {
public:
    CloudDataProof() = delete;

    // The limits of verifiedMessage().
    static constexpr qsizetype maximumIdentifierBytes = 128;
    static constexpr qsizetype maximumPathBytes = 4096;
    static constexpr qsizetype minimumNonceBytes = 16;
    static constexpr qsizetype maximumNonceBytes = 32;
    static constexpr qsizetype maximumBodyBytes = 16'781'312; // 16 MiB + 4 KiB

    // The message under the cloud-data label, the texts as UTF-8. No checks.
    static QByteArray message(const QString& accountID, const QString& deviceID, const QString& method,
                              const QString& path, QByteArrayView nonce, std::int64_t sentAt, QByteArrayView body);

    // The same after its limits, checked in this order, each failure
    // CloudError::invalidRequest: account ID and device ID of 1 to 128 UTF-8
    // bytes, a method of "GET", "PUT" or "DELETE", a path that begins with
    // "/" and is at most 4096 UTF-8 bytes, a nonce of 16 to 32 bytes, a body
    // of at most 16,781,312 bytes.
    static QByteArray verifiedMessage(const QString& accountID, const QString& deviceID, const QString& method,
                                      const QString& path, QByteArrayView nonce, std::int64_t sentAt,
                                      QByteArrayView body);

    // The path as written, and "?" with the query items when there are any:
    // only "cursor" (0 to 2^63 - 1) and "limit" (1 to 100), each at most
    // once with a canonical number, sorted by name whatever their order.
    // CloudError::invalidRequest for a text that is no URL, a fragment (an
    // empty one too), a path that does not begin with "/" or holds an escape
    // or a character that would need one, a query when `allowingQuery` is
    // false, an empty query, a query holding "%", "+" or ";", or any item
    // outside those rules. Scheme, user, host and port are not looked at.
    static QString canonicalTarget(const QString& url, bool allowingQuery);
};

} // namespace tw
