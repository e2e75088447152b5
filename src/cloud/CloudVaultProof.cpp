/*
 * Decides whether a vault request has a known shape and builds the message signed for it. A path
 * is looked up in a table of fixed rows first and matched piece by piece against the patterned
 * rows only if it is not there. A query is then checked against its fixed row and must already be
 * in canonical form, since nothing is rewritten on the caller's behalf. The message builder puts
 * its own path through the same classifier, so a shape refused there cannot be signed here.
 */
#include "cloud/CloudVaultProof.h"

#include "cloud/CloudAccountRecords.h"
#include "cloud/CloudDataProof.h"
#include "cloud/CloudError.h"
#include "cloud/vault/VaultObjectKind.h"
#include "foundation/Uuid.h"

#include <QList>
#include <QStringList>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace tw {

namespace {

// The lists do not own their elements. A row stays valid because it is initialized in place inside
// a static array; a row copied out of a shorter-lived one would point at dead storage.
struct FixedShape {
    const char16_t* path;
    std::initializer_list<const char16_t*> methods;
    // Names a query may hold; a query is allowed only with queryMethod.
    std::initializer_list<const char16_t*> queryNames;
    // Null for a row that takes no query at all.
    const char16_t* queryMethod;
};

const std::array<FixedShape, 11>& fixedShapes()
{
    static const std::array<FixedShape, 11> shapes{{
        {u"/v1/vault/changes", {u"GET"}, {u"cursor", u"limit"}, u"GET"},
        {u"/v1/vault/epochs", {u"GET", u"POST"}, {u"afterEpoch"}, u"GET"},
        {u"/v1/vault/epochs/complete", {u"POST"}, {}, nullptr},
        {u"/v1/vault/state", {u"GET", u"POST"}, {}, nullptr},
        {u"/v1/vault/devices/self/key", {u"PUT"}, {}, nullptr},
        {u"/v1/vault/devices/self/key-package", {u"GET"}, {}, nullptr},
        {u"/v1/vault/unlock-requests", {u"GET", u"POST"}, {}, nullptr},
        {u"/v1/vault/recovery-package", {u"GET", u"PUT"}, {}, nullptr},
        {u"/v1/vault/members/self/recover", {u"POST"}, {}, nullptr},
        {u"/v1/vault/members/statements", {u"POST"}, {}, nullptr},
        {u"/v1/vault/members/records", {u"GET", u"POST"}, {u"from"}, u"GET"},
    }};
    return shapes;
}

// The parse alone does not settle the letter case, so the text is also compared with its
// lower-case form. An object then has one accepted path, not one for each spelling of its ID.
bool isLowerCaseUUID(QStringView text)
{
    return parseUuid(text).has_value() && text.toString().toLower() == text;
}

// Whether the path matches one of the patterned rows with the method.
bool matchesPatternedRow(QStringView method, QStringView path)
{
    // The leading "/" yields an empty first piece, so "/v1/vault/objects/<kind>/<id>" splits into
    // six. A trailing "/" adds an empty last piece and matches no row.
    const QList<QStringView> pieces = path.split(u'/');
    if (pieces.size() == 5 && pieces[0].isEmpty() && pieces[1] == u"v1" && pieces[2] == u"vault"
        && pieces[3] == u"unlock-requests")
        return parseUuid(pieces[4]).has_value() && method == u"GET";
    if (pieces.size() != 6 || !pieces[0].isEmpty() || pieces[1] != u"v1" || pieces[2] != u"vault")
        return false;
    if (pieces[3] == u"objects") {
        const QByteArray kind = pieces[4].toUtf8();
        return vaultObjectKind(std::string_view(kind.constData(), static_cast<std::size_t>(kind.size())))
            && isLowerCaseUUID(pieces[5]) && (method == u"GET" || method == u"PUT" || method == u"DELETE");
    }
    if (pieces[3] == u"unlock-requests")
        return parseUuid(pieces[4]).has_value() && method == u"POST"
            && (pieces[5] == u"approve" || pieces[5] == u"open" || pieces[5] == u"reveal");
    return false;
}

// The canonical query of a fixed row, or a refusal.
QString canonicalQuery(const FixedShape& shape, QStringView method, const QString& query)
{
    if (!shape.queryMethod || method != shape.queryMethod)
        throw CloudError::invalidRequest();
    // Escapes and "+" would give one value several spellings, and ";" is sometimes read as a
    // separator, so all three are refused before splitting.
    if (query.isEmpty() || query.contains(u'%') || query.contains(u'+') || query.contains(u';'))
        throw CloudError::invalidRequest();
    QStringList kept;
    // These are views into the caller's query, which outlives the loop.
    QList<QStringView> seen;
    for (const QStringView item : QStringView(query).split(u'&')) {
        const qsizetype equals = item.indexOf(u'=');
        const QStringView name = equals < 0 ? item : item.first(equals);
        const bool known = std::any_of(shape.queryNames.begin(), shape.queryNames.end(),
                                       [&](const char16_t* allowed) { return name == allowed; });
        // An empty item, as in "cursor=5&", has an empty name and is refused here as unknown. The
        // "=" test must stay ahead of the slice below, which would otherwise start at position 0
        // and take the name for a value.
        if (!known || seen.contains(name) || equals < 0)
            throw CloudError::invalidRequest();
        seen.append(name);
        const std::optional<std::int64_t> value = canonicalCount(item.sliced(equals + 1));
        if (!value || (name == u"limit" && (*value < 1 || *value > 100)))
            throw CloudError::invalidRequest();
        kept.append(item.toString());
    }
    std::sort(kept.begin(), kept.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
    const QString sorted = kept.join(u'&');
    // Sorting only tests the order: "cursor=5&limit=10" passes, while "limit=10&cursor=5" is
    // refused, not reordered.
    if (sorted != query)
        throw CloudError::invalidRequest();
    return sorted;
}

} // namespace

QString CloudVaultProof::canonicalRequest(const QString& method, const QString& url)
{
    const std::optional<CloudURLTextParts> parts = splitURLText(url);
    if (!parts || parts->hasFragment || !isUnescapedURLPath(parts->path))
        throw CloudError::invalidRequest();
    const QString& path = parts->path;

    const auto& shapes = fixedShapes();
    const auto fixed = std::find_if(shapes.begin(), shapes.end(),
                                    [&](const FixedShape& shape) { return path == shape.path; });
    // A path in the table is settled by its row: a wrong method is refused at once and never tried
    // against the patterns.
    if (fixed != shapes.end()) {
        if (std::none_of(fixed->methods.begin(), fixed->methods.end(),
                         [&](const char16_t* allowed) { return method == allowed; }))
            throw CloudError::invalidRequest();
    } else if (!matchesPatternedRow(method, path)) {
        throw CloudError::invalidRequest();
    }

    // An absent query differs from an empty one: a path ending in a bare "?" goes on to the query
    // checks and is refused there.
    if (!parts->query)
        return path;
    // Only two fixed rows take a query, and only with "GET".
    if (fixed == shapes.end())
        throw CloudError::invalidRequest();
    return path + u'?' + canonicalQuery(*fixed, method, *parts->query);
}

// The method counts as well as the path: "DELETE" of an object gets the control cap.
qsizetype CloudVaultProof::requestBodyCap(const QString& method, const QString& path)
{
    return method == u"PUT" && path.startsWith(QLatin1StringView(objectPathPrefix)) ? maximumObjectBodyBytes
                                                                                      : maximumControlBodyBytes;
}

// Only "GET" brings object bytes back, so the answer to an object "PUT" gets the small cap
// although its request had the large one.
qint64 CloudVaultProof::responseBodyCap(const QString& method, const QString& urlPath)
{
    return method == u"GET" && urlPath.startsWith(QLatin1StringView(objectPathPrefix)) ? maximumObjectResponseBytes
                                                                                         : maximumControlResponseBytes;
}

QByteArray CloudVaultProof::message(const QString& accountID, const QString& deviceID, const QString& method,
                                    const QString& path, QByteArrayView nonce, std::int64_t sentAt,
                                    QByteArrayView body)
{
    if (!parseUuid(accountID))
        throw CloudError::invalidRequest();
    if (!isValidCloudIdentifier(deviceID))
        throw CloudError::invalidRequest();
    if (nonce.size() < CloudDataProof::minimumNonceBytes || nonce.size() > CloudDataProof::maximumNonceBytes)
        throw CloudError::invalidRequest();
    // The cap is chosen from a path not yet checked. That does no harm to the result, because an
    // unknown shape is still refused below, before any message is built.
    if (body.size() > requestBodyCap(method, path))
        throw CloudError::invalidRequest();
    if (method == u"GET" && !body.isEmpty())
        throw CloudError::invalidRequest();
    if (path.toUtf8().size() > maximumPathBytes)
        throw CloudError::invalidRequest();
    // canonicalRequest refuses a text that is no valid URL before it reads
    // the target.
    const QString placed = QLatin1StringView(placeholderBaseURL) + path;
    bool canonical = false;
    try {
        // Comparing the result with the input catches text that slips into another URL part. A
        // path "x/v1/vault/state" without its leading "/" would lengthen the host and leave
        // "/v1/vault/state", which differs from the path given.
        canonical = canonicalRequest(method, placed) == path;
    } catch (const CloudError&) {
        // A refusal by the classifier counts as not canonical; exceptions of other types pass
        // through.
        canonical = false;
    }
    if (!canonical)
        throw CloudError::invalidRequest();
    return CloudDataProof::message(accountID, deviceID, method, path, nonce, sentAt, body);
}

} // namespace tw
