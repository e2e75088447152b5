/*
 * Builds, signs and sends the device requests of the account's API and decodes their answers. Most
 * operations check their input, then call send, which gets the response from exchange and judges
 * its status before the body is read. exchange adds the proof headers when asked to sign and
 * passes the request to transmit, which deals with cancellation, transport failures and size.
 * Vault requests take a route of their own, with another signed message and a cap that depends on
 * the request. No state is kept between requests: session, token and key come in with the
 * authorization.
 */
#include "cloud/TarnwickDeviceClient.h"

#include "cloud/AccountClientChecks.h"
#include "cloud/CloudCrypto.h"
#include "cloud/CloudError.h"
#include "cloud/CloudLabels.h"
#include "cloud/CloudVaultProof.h"
#include "cloud/DeviceActionProof.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/UnicodeText.h"

#include <QSet>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>

namespace tw {

namespace {

const QByteArray kJSONMediaType = QByteArrayLiteral("application/json");
const QString kDevicePathPrefix = QStringLiteral("/v1/devices/");
const QString kEnrollPath = QStringLiteral("/v1/devices");
const QString kChallengePath = QStringLiteral("/v1/devices/challenges");
const QString kAccountPath = QStringLiteral("/v1/account/self");
const QString kDirectoryPath = QStringLiteral("/v1/device-directory");

// --- Reading answers -----------------------------------------------------------
// Every answer is read strictly: text that is not JSON, a member named twice
// at any depth, a missing required member, a value of the wrong type or
// base64 that does not decode are all invalidResponse. Unknown members are
// ignored.

Json readObject(const QByteArray& body)
{
    Json value;
    try {
        value = json::parseStrict(body);
    } catch (const std::exception&) {
        throw CloudError::invalidResponse();
    }
    if (!value.is_object())
        throw CloudError::invalidResponse();
    return value;
}

// Returns a reference into the object, which must therefore outlive its use. A member that is null
// counts as present; it is the callers' type checks that refuse it.
const Json& member(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end())
        throw CloudError::invalidResponse();
    return *found;
}

QString textOf(const Json& value)
{
    if (!value.is_string())
        throw CloudError::invalidResponse();
    // The length is passed along, so a NUL character inside the text does not cut it short.
    const auto& text = value.get_ref<const std::string&>();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString stringMember(const Json& object, const char* key)
{
    return textOf(member(object, key));
}

// Takes integers alone: 100 passes, while 100.0 is a floating-point value to the parser and is
// refused.
qint64 integerMember(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_number_integer())
        throw CloudError::invalidResponse();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        // The parser holds non-negative integers as unsigned, so 9223372036854775808, one above
        // the largest qint64, can arrive here; the cast would turn it negative.
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            throw CloudError::invalidResponse();
        return static_cast<qint64>(unsignedValue);
    }
    return value.get<std::int64_t>();
}

bool boolMember(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_boolean())
        throw CloudError::invalidResponse();
    return value.get<bool>();
}

// Standard base64 with its "=" padding; anything else does not decode.
QByteArray base64Member(const Json& object, const char* key)
{
    const Json& value = member(object, key);
    if (!value.is_string())
        throw CloudError::invalidResponse();
    const auto& text = value.get_ref<const std::string&>();
    // Refuses text that lacks its padding: QUI= decodes to the two bytes AB, while QUI, three
    // characters long, stops here. Empty text passes and gives empty bytes, so a caller that needs
    // a length tests it itself.
    if (text.size() % 4 != 0)
        throw CloudError::invalidResponse();
    auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                  QByteArray::Base64Encoding
                                                      | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        throw CloudError::invalidResponse();
    return std::move(decoded.decoded);
}

QByteArray base64Text(QByteArrayView bytes)
{
    return bytes.toByteArray().toBase64(QByteArray::Base64Encoding);
}

// The URL alphabet without padding, used for header values: the bytes AB become QUI here and QUI=
// in base64Text.
QByteArray base64URLText(const QByteArray& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool isHexDigit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// A UUID in its 36-character text form, hexadecimal digits of either case.
bool isUUIDText(const QString& text)
{
    if (text.size() != 36)
        return false;
    // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12; a dash elsewhere fails
    // as a digit, and a digit in a dash's place fails too.
    for (qsizetype at = 0; at < text.size(); ++at) {
        const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        if (dash ? text[at] != QLatin1Char('-') : !isHexDigit(text[at]))
            return false;
    }
    return true;
}

// Checks the shape of a device, not its sense: the length of the key and whether the ID is the
// expected one are left to the operations that call it.
CloudDevice decodeDevice(const Json& value)
{
    if (!value.is_object())
        throw CloudError::invalidResponse();
    CloudDevice device;
    device.id = stringMember(value, "id");
    device.publicKey = base64Member(value, "publicKey");
    device.displayName = stringMember(value, "displayName");
    device.platform = stringMember(value, "platform");
    // Absent and null both leave lastSeenAt unset. A value that is there but unreadable throws and
    // so fails the whole answer.
    if (const auto seen = value.find("lastSeenAt"); seen != value.end() && !seen->is_null())
        device.lastSeenAt = TarnwickDeviceClient::decodeDate(*seen);
    device.online = boolMember(value, "online");
    return device;
}

// The account's answer to a full house: {"error":"device_quota_exceeded",
// "limit":100}. Anything else, unreadable bodies included, is no quota
// answer.
bool isQuotaAnswer(const QByteArray& body)
{
    try {
        const Json answer = readObject(body);
        return stringMember(answer, "error") == QLatin1StringView("device_quota_exceeded")
            && integerMember(answer, "limit") == 100;
    } catch (const CloudError&) {
        // The readers throw invalidResponse on a body that does not fit. It must not escape from
        // here, or the caller would get it in place of the 409 itself.
        return false;
    }
}

// The status rule of every request: the expected status passes; a refusal
// that names the account deleted or unknown is accountDeleted; an unsigned
// enrolment refused for the quota is deviceQuotaExceeded; anything else is
// the status itself.
void judgeStatus(const CloudHTTPResponse& response, const QByteArray& method, const QString& path, int expecting,
                 bool sign)
{
    // The match is exact: a 200 where 201 is expected ends as httpStatus(200), although it is a
    // success in HTTP.
    if (response.statusCode == expecting)
        return;
    if (namesAccountGone(response.statusCode, response.body))
        throw CloudError::accountDeleted();
    // The conditions single out the enrolment itself. A 409 to the challenge request, or one whose
    // body gives another limit, stays httpStatus(409).
    if (!sign && method == "POST" && path == kEnrollPath && response.statusCode == 409
        && isQuotaAnswer(response.body))
        throw CloudError::deviceQuotaExceeded();
    throw CloudError::httpStatus(response.statusCode);
}

bool isUnreserved(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
        || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Whether the UTF-16 text is well formed (no lone surrogate), so that it has
// one UTF-8 form.
bool isWellFormed(QStringView text)
{
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar c = text[at];
        if (c.isHighSurrogate()) {
            // A high surrogate needs a low one right after it: D83D DE00 is one character, while
            // D83D at the end of the text, or before a letter, is refused.
            if (at + 1 >= text.size() || !text[at + 1].isLowSurrogate())
                return false;
            // Steps over the low half just matched; otherwise the next round would take it for a
            // lone one.
            ++at;
        } else if (c.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

// The proof's last header, "X-Tarnwick-Signature": the installation's
// signature of `message`. A transport that runs last steps signs where it
// sends, off the caller's thread; for any other it is signed here. The
// installation holds its key restored once (its raw bytes were checked when
// it was made), with a signing context set up for it, and signs from any
// thread.
void appendSignature(CloudHTTPRequest& request, const CloudHTTPTransport& transport,
                     const DeviceInstallation& installation, QByteArray message)
{
    // Owns copies of the installation and the message, because the transport may run it after the
    // caller's variables are gone.
    auto step = [installation, message = std::move(message)](CloudHTTPRequest& signing) {
        signing.setHeader("X-Tarnwick-Signature", base64URLText(installation.sign(message)));
    };
    // With lastStep set, the request leaves here without its signature header, and the transport
    // adds it. Otherwise the step runs now and the request is complete on return.
    if (transport.runsLastSteps())
        request.lastStep = std::move(step);
    else
        step(request);
}

// Counts a surrogate pair as one: the letter a followed by U+1F600 is three UTF-16 units but two
// scalars. A lone surrogate counts as one as well.
qsizetype scalarCount(QStringView text)
{
    qsizetype count = 0;
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate())
            ++at;
        ++count;
    }
    return count;
}

} // namespace

TarnwickDeviceClient::TarnwickDeviceClient(CloudConfiguration configuration,
                                           std::shared_ptr<CloudHTTPTransport> transport, Clock now)
    : configuration_(std::move(configuration)), transport_(std::move(transport)), now_(std::move(now))
{
}

// A client made without a clock uses the system's, in UTC.
QDateTime TarnwickDeviceClient::now() const
{
    return now_ ? now_() : QDateTime::currentDateTimeUtc();
}

// --- The pipeline ----------------------------------------------------------------

CloudHTTPRequest TarnwickDeviceClient::makeRequest(const QByteArray& method, const QString& path,
                                                   const std::optional<QByteArray>& body,
                                                   const QString& accessToken) const
{
    // The token is sent as it is, never trimmed.
    if (accessToken.isEmpty() || containsUnicodeWhiteSpace(accessToken))
        throw CloudError::invalidRequest();
    if (body && body->size() > maximumRequestBytes)
        throw CloudError::invalidRequest();
    QUrl url = configuration_.apiURL();
    // Strict mode leaves the percent escapes made by devicePath as they are and makes the URL
    // invalid if the path is malformed, which the next test turns into invalidRequest.
    url.setPath(path, QUrl::StrictMode);
    if (!url.isValid() || !path.startsWith(QLatin1Char('/')))
        throw CloudError::invalidRequest();

    CloudHTTPRequest request;
    request.url = std::move(url);
    request.method = method;
    request.setHeader("Authorization", "Bearer " + accessToken.toUtf8());
    request.setHeader("Accept", kJSONMediaType);
    // A body that is present but empty still gets a Content-Type; std::nullopt gets none.
    if (body) {
        request.setHeader("Content-Type", kJSONMediaType);
        request.body = *body;
    }
    return request;
}

// Sends a finished request and settles what its end means: cancellation comes first, then the
// transport's failure, then the size of the answer. The status is not looked at here.
QCoro::Task<CloudHTTPResponse> TarnwickDeviceClient::transmit(CloudHTTPRequest request, std::stop_token stop) const
{
    throwIfCancelled(stop);
    CloudHTTPResponse response;
    // The failure is carried out of the handler so that the cancellation test comes before it: a
    // request that broke off because of the stop is reported as cancelled, not as a network error.
    std::exception_ptr failure;
    try {
        response = co_await transport_->send(std::move(request), maximumResponseBytes, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    // The answer of a cancelled operation is dropped, whatever it was.
    throwIfCancelled(stop);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const CloudError&) {
            throw;
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            // Whatever else a transport throws becomes one error that callers can handle; the two
            // types above already have their meaning and keep it.
            throw CloudError::networkUnavailable();
        }
    }
    // The transport was given the same limit; measuring again here holds it for a transport that
    // returns more.
    if (response.body.size() > maximumResponseBytes)
        throw CloudError::responseTooLarge();
    co_return response;
}

// For requests with a single good status: the body comes back if the status is the expected one,
// and judgeStatus throws otherwise. A caller that has to see other statuses uses exchange.
QCoro::Task<QByteArray> TarnwickDeviceClient::send(QByteArray method, QString path, std::optional<QByteArray> body,
                                                   CloudDeviceAuthorization authorization, int expecting, bool sign,
                                                   std::stop_token stop) const
{
    const CloudHTTPResponse response =
        co_await exchange(method, path, std::move(body), std::move(authorization), sign, std::move(stop));
    judgeStatus(response, method, path, expecting, sign);
    co_return response.body;
}

QCoro::Task<CloudHTTPResponse> TarnwickDeviceClient::exchange(QByteArray method, QString path,
                                                              std::optional<QByteArray> body,
                                                              CloudDeviceAuthorization authorization, bool sign,
                                                              std::stop_token stop) const
{
    const TarnwickAccountSession& session = authorization.session();
    // An authorization made under another issuer than the configured one is not used, so its token
    // does not go to this API.
    if (session.issuer.toString() != configuration_.issuer().toString())
        throw CloudError::sessionChanged();
    CloudHTTPRequest request = makeRequest(method, path, body, authorization.accessToken());
    if (sign) {
        // A new nonce and time for each request, so two otherwise equal requests carry different
        // proofs.
        const QByteArray nonce = secureRandomBytes(proofNonceBytes);
        // Whole seconds since 1970, truncated toward zero.
        const qint64 sentAt = now().toMSecsSinceEpoch() / 1000;
        QByteArray deviceID = session.deviceID.toUtf8();
        // The signed path is the decoded one: for a device ID with a space, sent as %20, the proof
        // covers the space itself. A missing body and an empty one are signed alike.
        const QByteArray message = DeviceActionProof::utf8Message(
            session.accountID.toUtf8(), deviceID, method, request.url.path(QUrl::FullyDecoded).toUtf8(), sentAt,
            nonce, body ? QByteArrayView(*body) : QByteArrayView());
        // Room for the four proof headers: the three set here and the signature.
        request.headers.reserve(request.headers.size() + 4);
        // Moved only now, after the message was built from it, so the header and the proof carry
        // the same bytes.
        request.setHeader("X-Tarnwick-Device", std::move(deviceID));
        request.setHeader("X-Tarnwick-Sent-At", QByteArray::number(sentAt));
        request.setHeader("X-Tarnwick-Nonce", base64URLText(nonce));
        appendSignature(request, *transport_, authorization.installation(), message);
    }
    co_return co_await transmit(std::move(request), std::move(stop));
}

// Checks that the request belongs to the authorization's session and that its path is canonical,
// signs it and returns the response with its status unjudged, except for a locked vault. No scope
// is accepted for the vault's state alone, a GET without a body.
QCoro::Task<CloudHTTPResponse> TarnwickDeviceClient::sendSignedVaultRequest(std::optional<VaultScope> scope,
                                                                           QByteArray method, QString path,
                                                                           QByteArray body,
                                                                           CloudDeviceAuthorization authorization,
                                                                           std::stop_token stop)
{
    const TarnwickAccountSession& session = authorization.session();
    const QString methodText = QString::fromUtf8(method);
    if (!scope) {
        if (method != "GET" || path != QLatin1StringView("/v1/vault/state") || !body.isEmpty())
            throw CloudError::invalidRequest();
    } else if (!(session.issuer == scope->issuer) || session.subject != scope->subject
               || session.accountID.toLower() != scope->accountID) {
        // The session's account ID is lowered before the comparison but the scope's is not, so the
        // scope has to hold it in lower case: AB12 in the session matches ab12 in the scope.
        throw CloudError::sessionChanged();
    }

    // The target: the path resolved against the API URL, on its origin.
    const QUrl base = configuration_.apiURL();
    const QUrl relative(path, QUrl::StrictMode);
    if (!relative.isValid())
        throw CloudError::invalidRequest();
    const QUrl target = base.resolved(relative);
    // A path may itself be a full address, or begin with two slashes and name a host; resolving it
    // would then leave the API's origin, and the token would go elsewhere. Scheme, host and port
    // must all be the base's.
    if (!target.isValid() || target.isRelative() || target.scheme() != base.scheme() || target.host() != base.host()
        || target.port() != base.port())
        throw CloudError::invalidRequest();
    // Callers pass canonical paths; the URL would have repaired some others
    // (dot segments, escapes of unreserved characters), so the comparison is
    // with the path as given.
    if (CloudVaultProof::canonicalRequest(methodText, target.toString(QUrl::FullyEncoded)) != path)
        throw CloudError::invalidRequest();

    const QByteArray nonce = secureRandomBytes(proofNonceBytes);
    // Whole seconds since 1970, cut toward zero.
    const qint64 sentAt = now().toMSecsSinceEpoch() / 1000;
    const QByteArray message =
        CloudVaultProof::message(session.accountID, session.deviceID, methodText, path, nonce, sentAt, body);

    CloudHTTPRequest request;
    request.url = target;
    request.method = method;
    request.body = body;
    if (!body.isEmpty())
        request.setHeader("Content-Type", kJSONMediaType);
    request.setHeader("Accept", kJSONMediaType);
    request.setHeader("Authorization", "Bearer " + authorization.accessToken().toUtf8());
    request.setHeader("X-Tarnwick-Device", session.deviceID.toUtf8());
    request.setHeader("X-Tarnwick-Sent-At", QByteArray::number(sentAt));
    request.setHeader("X-Tarnwick-Nonce", base64URLText(nonce));
    appendSignature(request, *transport_, authorization.installation(), message);

    // The cap depends on the method and the path; the query takes no part, since path() leaves it
    // out.
    const qint64 cap = CloudVaultProof::responseBodyCap(methodText, target.path(QUrl::FullyEncoded));
    throwIfCancelled(stop);
    // Transport failures pass through as they are, without transmit's translation into
    // networkUnavailable; the account client maps them.
    CloudHTTPResponse response = co_await transport_->send(std::move(request), cap, std::move(stop));
    if (response.body.size() > cap)
        throw CloudError::responseTooLarge();
    // A 403 that names the vault locked becomes a key error. Other 403s are returned, so that the
    // account client can still read a demand for a recent sign-in from the body.
    if (response.statusCode == 403) {
        const std::optional<VaultServerError> refusal = VaultServerError::decode(response.body);
        if (refusal && refusal->error == QLatin1StringView("vault_locked"))
            throw VaultKeyError::locked();
    }
    co_return response;
}

// Checks the ID and encodes it as one path segment, so that a slash or question mark in it cannot
// change which resource the request names.
QString TarnwickDeviceClient::devicePath(const QString& deviceID)
{
    // The limit applies to the UTF-8 form before escaping; the path can be up to three times as
    // long.
    if (deviceID.isEmpty() || utf8Length(deviceID) > maximumDeviceIDBytes)
        throw CloudError::invalidRequest();
    if (containsControlOrFormat(deviceID))
        throw CloudError::invalidRequest();
    // Dots are unreserved and would go through unescaped, and a URL reads these two segments as
    // the current and the parent directory.
    if (deviceID == QLatin1StringView(".") || deviceID == QLatin1StringView(".."))
        throw CloudError::invalidRequest();
    // A lone surrogate has no UTF-8 form; the conversion below would put a replacement character
    // in its place and so name another device.
    if (!isWellFormed(deviceID))
        throw CloudError::invalidRequest();
    static constexpr char hex[] = "0123456789ABCDEF";
    QString path = kDevicePathPrefix;
    for (const char raw : deviceID.toUtf8()) {
        // char may be signed: without the cast a byte such as C3 would be negative, and the shift
        // would give an index outside the table.
        const auto byte = static_cast<unsigned char>(raw);
        if (isUnreserved(byte)) {
            path += QLatin1Char(static_cast<char>(byte));
        } else {
            // Two upper-case digits for each byte: a slash, 2F, becomes %2F, and U+00E9, the two
            // bytes C3 A9, becomes %C3%A9.
            path += QLatin1Char('%');
            path += QLatin1Char(hex[byte >> 4]);
            path += QLatin1Char(hex[byte & 0x0f]);
        }
    }
    return path;
}

// Takes the fraction out of the text by hand, parses the rest as whole seconds and adds the
// milliseconds back. Text that does not parse is invalidResponse.
QDateTime TarnwickDeviceClient::decodeDate(const Json& value)
{
    const QString text = textOf(value);
    // First with fractional seconds ("…:SS.fff…" before the zone), then
    // without.
    constexpr qsizetype fractionAt = 19;
    std::optional<Date> date;
    qint64 fractionMilliseconds = 0;
    // Index 19 is the first character after date and time to the second, which take 10 + 1 + 8
    // characters.
    if (text.size() > fractionAt && text[fractionAt] == QLatin1Char('.')) {
        qsizetype end = fractionAt + 1;
        while (end < text.size() && text[end] >= QLatin1Char('0') && text[end] <= QLatin1Char('9'))
            ++end;
        // A dot with no digit after it leaves the date unset, and so is refused below. With
        // digits, .5 counts as 500 milliseconds, a missing place being read as zero, and .123987
        // as 123.
        if (end > fractionAt + 1) {
            // Milliseconds from the first three digits; finer ones are dropped.
            for (qsizetype at = fractionAt + 1; at < fractionAt + 4; ++at)
                fractionMilliseconds = fractionMilliseconds * 10 + (at < end ? text[at].unicode() - '0' : 0);
            // The zone is joined straight to the seconds: a text ending in 30.5Z is parsed as
            // ending in 30Z.
            const QString whole = text.first(fractionAt) + QStringView(text).mid(end);
            date = parseInternetDateTime(whole);
        }
    } else {
        date = parseInternetDateTime(text);
    }
    if (!date)
        throw CloudError::invalidResponse();
    // The fraction is added for times before 1970 too: half a second before it is -1 second plus
    // 500 milliseconds, -500 in all.
    const qint64 milliseconds = static_cast<qint64>(date->unixSeconds()) * 1000 + fractionMilliseconds;
    return QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC);
}

// --- Operations ------------------------------------------------------------------

QCoro::Task<QString> TarnwickDeviceClient::bootstrapAccount(QString accessToken, std::stop_token stop) const
{
    // Needs the access token alone, with no device, so it calls makeRequest and transmit itself
    // and sends no proof headers.
    const QByteArray method = QByteArrayLiteral("GET");
    CloudHTTPRequest request = makeRequest(method, kAccountPath, std::nullopt, accessToken);
    const CloudHTTPResponse response = co_await transmit(std::move(request), std::move(stop));
    judgeStatus(response, method, kAccountPath, 200, false);
    const Json answer = readObject(response.body);
    const qint64 version = integerMember(answer, "version");
    const QString accountID = stringMember(answer, "accountID");
    // Another version of the answer is refused rather than read on trust that its members mean the
    // same. The ID is returned in the letter case it came in.
    if (version != 1 || !isUUIDText(accountID))
        throw CloudError::invalidResponse();
    co_return accountID;
}

// Enrols in two requests: the first sends the device ID and public key and gets a challenge, the
// second repeats both with the challenge and its signature. Neither has proof headers; the
// signature in the second body shows that the key is held.
QCoro::Task<void> TarnwickDeviceClient::enroll(CloudDeviceAuthorization authorization, std::stop_token stop) const
{
    const DeviceInstallation& installation = authorization.installation();
    const QByteArray publicKey = installation.publicKeyRepresentation();

    // ordered_json keeps members in the order they were added, where the plain type would sort
    // them by name.
    nlohmann::ordered_json first;
    first["deviceID"] = installation.deviceID().toStdString();
    first["publicKey"] = base64Text(publicKey).toStdString();
    const QByteArray firstBody = QByteArray::fromStdString(first.dump());
    const QByteArray challengeAnswer
        = co_await send("POST", kChallengePath, firstBody, authorization, 201, false, stop);

    const QByteArray challenge = base64Member(readObject(challengeAnswer), "challenge");
    // The key signs the challenge only if it begins with the enrolment label, so an answer cannot
    // obtain a signature over bytes meant for some other purpose.
    if (challenge.size() > maximumChallengeBytes || !challenge.startsWith(cloudlabels::deviceEnrollmentBytes))
        throw CloudError::invalidResponse();

    // The challenge is signed exactly as received, nothing before it.
    nlohmann::ordered_json second = first;
    second["challenge"] = base64Text(challenge).toStdString();
    second["signature"] = base64Text(installation.sign(challenge)).toStdString();
    const QByteArray secondBody = QByteArray::fromStdString(second.dump());
    const QByteArray receipt = co_await send("POST", kEnrollPath, secondBody, authorization, 201, false, stop);
    // The receipt must name the session's device; another ID would mean that a different device
    // was enrolled.
    if (stringMember(readObject(receipt), "id") != authorization.session().deviceID)
        throw CloudError::invalidResponse();
}

QCoro::Task<QList<CloudDevice>> TarnwickDeviceClient::listDevices(CloudDeviceAuthorization authorization,
                                                                  std::stop_token stop) const
{
    const QByteArray body
        = co_await send("GET", kDirectoryPath, std::nullopt, std::move(authorization), 200, true, std::move(stop));
    const Json answer = readObject(body);
    const Json& list = member(answer, "devices");
    if (!list.is_array())
        throw CloudError::invalidResponse();
    QList<CloudDevice> devices;
    devices.reserve(static_cast<qsizetype>(list.size()));
    for (const Json& entry : list)
        devices.append(decodeDevice(entry));
    // Two entries with one ID make the whole list invalid; none is dropped quietly, since it would
    // be unclear which to believe.
    QSet<QString> seen;
    for (const CloudDevice& device : devices) {
        if (seen.contains(device.id))
            throw CloudError::invalidResponse();
        seen.insert(device.id);
    }
    // One entry with an empty or overlong ID, or a key that is not 32 bytes, refuses the whole
    // list. An empty list passes.
    for (const CloudDevice& device : devices) {
        if (device.id.isEmpty() || utf8Length(device.id) > maximumDeviceIDBytes || device.publicKey.size() != 32)
            throw CloudError::invalidResponse();
    }
    co_return devices;
}

QCoro::Task<CloudDevice> TarnwickDeviceClient::reportPresence(CloudDeviceAuthorization authorization,
                                                              std::stop_token stop) const
{
    const QString path = devicePath(authorization.session().deviceID) + QStringLiteral("/presence");
    // The authorization is copied into the call, not moved, because the answer is compared with it
    // afterwards.
    const QByteArray body = co_await send("POST", path, QByteArrayLiteral("{}"), authorization, 200, true,
                                          std::move(stop));
    CloudDevice device = decodeDevice(readObject(body));
    // The ID alone is not enough: an answer with this device's ID but another public key is
    // refused as well.
    if (device.id != authorization.session().deviceID
        || device.publicKey != authorization.installation().publicKeyRepresentation())
        throw CloudError::invalidResponse();
    co_return device;
}

QCoro::Task<CloudDevice> TarnwickDeviceClient::updateDevice(QString id, std::optional<QString> displayName,
                                                            std::optional<QString> platform,
                                                            CloudDeviceAuthorization authorization,
                                                            std::stop_token stop) const
{
    if (displayName) {
        // Trimming serves the test for emptiness only; the name is sent with its outer spaces. The
        // limit counts scalars, so a character that takes two UTF-16 units uses up one.
        if (trimmedUnicodeWhiteSpaceView(*displayName).isEmpty() || !isWellFormed(*displayName)
            || scalarCount(*displayName) > maximumDisplayNameScalars || containsControlOrFormat(*displayName))
            throw CloudError::invalidRequest();
    }
    // A patch that would change nothing is refused before anything is sent.
    if (!displayName && !platform)
        throw CloudError::invalidRequest();
    if (platform) {
        const auto known = std::find_if(std::begin(platformWords), std::end(platformWords), [&](const char* word) {
            return *platform == QLatin1StringView(word);
        });
        if (known == std::end(platformWords))
            throw CloudError::invalidRequest();
    }
    const QString path = devicePath(id);
    // A value that was not given is left out of the patch altogether, not sent as null.
    Json patch = Json::object();
    if (displayName)
        patch["displayName"] = displayName->toStdString();
    if (platform)
        patch["platform"] = platform->toStdString();
    const QByteArray body
        = co_await send("PATCH", path, json::serialize(patch), std::move(authorization), 200, true, std::move(stop));
    CloudDevice device = decodeDevice(readObject(body));
    // The answer has to be about the device asked for, letter case included. Its name and platform
    // are not compared with those sent.
    if (device.id != id || device.publicKey.size() != 32)
        throw CloudError::invalidResponse();
    co_return device;
}

QCoro::Task<void> TarnwickDeviceClient::revokeDevice(QString id, CloudDeviceAuthorization authorization,
                                                     std::stop_token stop) const
{
    // An unusable ID throws here, before the request is made.
    const QString path = devicePath(id);
    // Whatever body the answer carries is of no interest.
    co_await send("DELETE", path, std::nullopt, std::move(authorization), 204, true, std::move(stop));
}

// Uses exchange rather than send, because a refusal that names the account gone is an answer here,
// true, where send would throw it as accountDeleted.
QCoro::Task<bool> TarnwickDeviceClient::accountIsGone(CloudDeviceAuthorization authorization,
                                                      std::stop_token stop) const
{
    const CloudHTTPResponse response =
        co_await exchange("GET", kDirectoryPath, std::nullopt, std::move(authorization), true, std::move(stop));
    if (response.statusCode == 200)
        co_return false;
    if (namesAccountGone(response.statusCode, response.body))
        co_return true;
    // Anything else (another refusal, a server failure) says nothing of
    // the account's existence.
    throw CloudError::httpStatus(response.statusCode);
}

QCoro::Task<void> TarnwickDeviceClient::deleteAccount(CloudDeviceAuthorization authorization,
                                                      std::stop_token stop) const
{
    const QByteArray body
        = co_await send("DELETE", kAccountPath, std::nullopt, std::move(authorization), 202, true, std::move(stop));
    // A 202 alone is not taken as proof: without a deletion ID in UUID form the call fails, though
    // the server may have accepted the deletion.
    if (!isUUIDText(stringMember(readObject(body), "deletionID")))
        throw CloudError::invalidResponse();
}

} // namespace tw
