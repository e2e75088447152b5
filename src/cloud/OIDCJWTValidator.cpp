/*
 * Checks a sign-in's tokens against the issuer's published RSA keys and yields the subject and
 * expiry of the access token. validate obtains the discovery document, makes sure the key set is
 * not too old, then parses each token, verifies its signature and afterwards reads its claims,
 * which it compares with the configuration and with each other. Discovery data, keys and their
 * fetch time are cached in the object. Worker jobs do the heavy reading on values of their own,
 * and the coroutine stores the result once the job has succeeded.
 */
#include "cloud/OIDCJWTValidator.h"

#include "cloud/CloudError.h"
#include "cloud/CloudURLText.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/WorkerJob.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace tw {

namespace {

qsizetype utf8Length(const std::string& text)
{
    return static_cast<qsizetype>(text.size());
}

// The limits count UTF-8 bytes, not characters. A missing member and one of another type fail like
// a length out of range.
bool isStringWithin(const Json& object, const char* name, qsizetype low, qsizetype high)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return false;
    const qsizetype length = utf8Length(found->get_ref<const std::string&>());
    return length >= low && length <= high;
}

std::optional<std::string> stringMember(const Json& object, const char* name)
{
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// A JSON object parsed from bytes; none for anything else (a syntax error,
// a member named twice, another top-level value).
std::optional<Json> parseObject(const QByteArray& bytes)
{
    try {
        Json value = json::parseStrict(bytes);
        if (!value.is_object())
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

double secondsSinceEpoch(const QDateTime& time)
{
    return static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0;
}

// Either side without a port counts as 443.
int effectivePort(const QUrl& url)
{
    return url.port(443);
}

// The limits apply to the decoded bytes, not to the Base64url text.
std::optional<QByteArray> decodedMember(const Json& object, const char* name, qsizetype low, qsizetype high)
{
    const auto text = stringMember(object, name);
    if (!text)
        return std::nullopt;
    const auto bytes = decodeBase64URL(QString::fromStdString(*text));
    if (!bytes || bytes->size() < low || bytes->size() > high)
        return std::nullopt;
    return bytes;
}

using ClaimValue = detail::JWTClaimValue;

// Reads one JSON object from bytes in a single pass, keeping only the named
// top-level members. Refuses what the strict parser refuses (bad syntax or
// UTF-8, a member named twice in any object, text after the value) and any
// top-level value other than an object. Its buffers are kept between reads.
class MemberReader final : public Json::json_sax_t {
public:
    // `names[i]` fills `slots[i]`; every slot must start absent.
    bool read(QByteArrayView bytes, const char* const* names, ClaimValue* slots, int count)
    {
        // State left by a read that stopped halfway is reset here. keys_ is not cleared: setting
        // keyCount_ to 0 frees its strings for reuse.
        names_ = names;
        slots_ = slots;
        count_ = count;
        depth_ = 0;
        current_ = nullptr;
        inArray_ = false;
        keyCount_ = 0;
        objectStarts_.clear();
        return Json::sax_parse(bytes.begin(), bytes.end(), this, nlohmann::json::input_format_t::json, true,
                               false);
    }

    bool null() override { return scalar(ClaimValue::Kind::other); }
    bool boolean(bool) override { return scalar(ClaimValue::Kind::other); }
    bool number_integer(number_integer_t value) override { return number(static_cast<double>(value)); }
    bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value)); }
    bool number_float(number_float_t value, const string_t&) override { return number(value); }
    bool string(string_t& value) override
    {
        // Depth 1 is directly inside the top-level object, depth 2 with inArray_ directly inside a
        // wanted array. For {"aud":["a",["b"]]} the text "a" becomes an item, the inner array
        // clears itemsAllStrings, and "b" at depth 3 is passed over.
        if (depth_ == 1 && current_) {
            current_->kind = ClaimValue::Kind::string;
            current_->text = value;
            return true;
        }
        if (depth_ == 2 && inArray_) {
            current_->items.push_back(value);
            return true;
        }
        // False stops the parse, so a bare string as the whole document is refused; the number and
        // scalar handlers do the same.
        return depth_ > 0;
    }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override
    {
        // Called before the depth goes up, because nested() judges the container by the depth of
        // its parent.
        nested(true);
        objectStarts_.push_back(keyCount_);
        ++depth_;
        return true;
    }
    bool key(string_t& name) override
    {
        // Just the names of the innermost open object are compared: {"a":{"a":1}} passes,
        // {"a":1,"a":2} stops the parse.
        for (size_t i = objectStarts_.back(); i < keyCount_; ++i) {
            if (keys_[i] == name)
                return false;
        }
        if (keyCount_ == keys_.size())
            keys_.push_back(name);
        else
            keys_[keyCount_] = name;
        ++keyCount_;
        if (depth_ == 1) {
            // Cleared for each top-level name, or the value of an unwanted member would be written
            // into the slot of the one before it.
            current_ = nullptr;
            for (int i = 0; i < count_; ++i) {
                if (name == names_[i]) {
                    current_ = &slots_[i];
                    break;
                }
            }
        }
        return true;
    }
    bool end_object() override
    {
        // Forgets the names of the object that closes, so its parent's names are the tail of the
        // list again. In {"a":{"b":1},"c":2} the count goes 1, 2, back to 1, and "c" then
        // overwrites "b" and is compared with "a" alone.
        keyCount_ = objectStarts_.back();
        objectStarts_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override
    {
        if (depth_ == 0)
            return false;
        nested(false);
        ++depth_;
        return true;
    }
    bool end_array() override
    {
        --depth_;
        // Back in the top-level object, so the wanted array itself has closed; the end of an array
        // nested in it leaves the depth at 2 or more.
        if (depth_ == 1)
            inArray_ = false;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A value that is no string, number or container.
    bool scalar(ClaimValue::Kind kind)
    {
        // A null or boolean is recorded as a value of kind other, not skipped, so a caller can
        // tell it from a member that was not there.
        if (depth_ == 1 && current_)
            current_->kind = kind;
        else if (depth_ == 2 && inArray_)
            current_->itemsAllStrings = false;
        return depth_ > 0;
    }
    bool number(double value)
    {
        // Integers arrive here as doubles too, so whole numbers beyond 2^53 may be rounded.
        if (depth_ == 1 && current_) {
            current_->kind = ClaimValue::Kind::number;
            current_->number = value;
        } else if (depth_ == 2 && inArray_) {
            current_->itemsAllStrings = false;
        }
        return depth_ > 0;
    }
    // An object or array opening (the top-level object aside).
    void nested(bool object)
    {
        // A wanted member that holds an object gets kind other and its contents are ignored, since
        // inArray_ stays false.
        if (depth_ == 1 && current_) {
            current_->kind = object ? ClaimValue::Kind::other : ClaimValue::Kind::array;
            inArray_ = !object;
        } else if (depth_ == 2 && inArray_) {
            current_->itemsAllStrings = false;
        }
    }

    const char* const* names_ = nullptr;
    ClaimValue* slots_ = nullptr;
    int count_ = 0;
    int depth_ = 0;
    ClaimValue* current_ = nullptr;
    // True only while a wanted top-level array is open. current_ is then set and cannot change,
    // since it is reassigned by names at depth 1 alone; the handlers rely on this when they use it
    // at depth 2.
    bool inArray_ = false;
    // The member names of every open object, flat; objectStarts_ holds
    // where each open object's names begin.
    std::vector<std::string> keys_;
    // Names in use. Entries of keys_ from this index on are leftovers kept for their storage.
    size_t keyCount_ = 0;
    std::vector<size_t> objectStarts_;
};

// Buffers of the thread's token reading, kept between tokens so that a
// validation allocates no decoding buffers of its own.
struct TokenScratch {
    MemberReader reader;
    std::string decoded;
};

TokenScratch& scratch()
{
    // One instance per thread, so workers and coroutines do not share buffers. Don't keep the
    // reference across a co_await, after which the coroutine may run on another thread, and expect
    // the next decode on this thread to overwrite the text.
    thread_local TokenScratch instance;
    return instance;
}

bool isStringWithin(const ClaimValue& value, size_t low, size_t high)
{
    return value.kind == ClaimValue::Kind::string && value.text.size() >= low && value.text.size() <= high;
}

// A finite number (never a boolean or a numeric string).
std::optional<double> finiteNumber(const ClaimValue& value)
{
    if (value.kind != ClaimValue::Kind::number || !std::isfinite(value.number))
        return std::nullopt;
    return value.number;
}

// The keys a key set document offers that the validator accepts, each
// made from its stored form and its verifier (none when OpenSSL refused the
// numbers). invalidIdentity for a document that is no key set, a key ID
// named twice, too many keys or none accepted. Touches nothing else, so a
// worker runs it.
template <class Stored>
std::map<std::string, Stored, std::less<>> acceptedKeys(const QByteArray& body, int maximumKeys)
{
    const auto document = parseObject(body);
    if (!document)
        throw CloudError::invalidIdentity();
    const auto list = document->find("keys");
    if (list == document->end() || !list->is_array())
        throw CloudError::invalidIdentity();
    // One element that is no object refuses the whole set, while an object that fails a test
    // further down is merely passed over.
    for (const Json& element : *list) {
        if (!element.is_object())
            throw CloudError::invalidIdentity();
    }
    // Counts the elements as listed, before filtering, so unusable keys use up the limit too.
    if (list->size() > static_cast<size_t>(maximumKeys))
        throw CloudError::invalidIdentity();

    std::map<std::string, Stored, std::less<>> accepted;
    QSet<QString> seen;
    for (const Json& element : *list) {
        if (element.empty())
            continue;
        if (!isStringWithin(element, "kid", 1, 256))
            continue;
        const QString kid = QString::fromStdString(element.at("kid").get<std::string>());
        if (seen.contains(kid))
            throw CloudError::invalidIdentity();
        // Noted before the remaining tests, so a key ID named twice refuses the set even if one of
        // the two keys would have been passed over, such as an EC key and an RSA key that share
        // "k1".
        seen.insert(kid);
        if (stringMember(element, "kty") != std::string("RSA"))
            continue;
        // "kty" must be there, but "alg" and "use" count only when present. One that is present
        // with another type, such as a number, yields no string and so rules the key out.
        if (element.contains("alg") && stringMember(element, "alg") != std::string("RS256"))
            continue;
        if (element.contains("use") && stringMember(element, "use") != std::string("sig"))
            continue;
        if (element.contains("key_ops")) {
            const Json& operations = element.at("key_ops");
            // When given, the list must be exactly ["verify"]; a second operation beside it rules
            // the key out.
            if (!operations.is_array() || operations.size() != 1 || !operations.at(0).is_string() ||
                operations.at(0).get<std::string>() != "verify")
                continue;
        }
        // A modulus of 256 to 1024 bytes, which is 2048 to 8192 bits when its first byte is 128 or
        // more.
        const auto modulus = decodedMember(element, "n", 256, 1024);
        const auto exponent = decodedMember(element, "e", 1, 8);
        if (!modulus || !exponent)
            continue;
        // "d" is the private exponent of an RSA key, so an entry that has it is no public key and
        // is not taken.
        if (element.contains("d"))
            continue;
        Json stored = element;
        stored.erase("key_ops");
        const auto key = RSAPublicKey::fromModulus(*modulus, *exponent);
        // A key without a verifier is still stored. Its ID then counts as known, so a token that
        // names it is refused in claimsOf instead of causing another fetch.
        accepted[kid.toStdString()] =
            Stored{json::serialize(stored), key ? std::make_unique<RS256Verifier>(*key) : nullptr};
    }
    // Callers replace their keys after this function returns, so a set refused here leaves the
    // cached one in place.
    if (accepted.empty())
        throw CloudError::invalidIdentity();
    return accepted;
}

} // namespace

// The three strings are read from configuration_, because the parameter has been moved from by
// then. This relies on configuration_ being declared before them in the class. They are kept as
// std::string to be compared with claim text without converting it for each token.
OIDCJWTValidator::OIDCJWTValidator(CloudConfiguration configuration, std::shared_ptr<CloudHTTPTransport> transport,
                                   Clock now, std::optional<QUrl> trustedEndpointOrigin)
    : configuration_(std::move(configuration)),
      transport_(std::move(transport)),
      now_(std::move(now)),
      trustedEndpointOrigin_(std::move(trustedEndpointOrigin)),
      issuer_(configuration_.issuerText().toStdString()),
      clientID_(configuration_.clientID().toStdString()),
      audience_(configuration_.audience().toStdString())
{
}

std::optional<QUrl> OIDCJWTValidator::secureEndpointURL(const Json& value)
{
    if (!value.is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value.get<std::string>());
    // Tested on the text as received, before QUrl parses it and may normalize it.
    if (!isSecureServiceURL(text))
        return std::nullopt;
    return QUrl(text);
}

std::optional<double> OIDCJWTValidator::numericClaim(const Json* value)
{
    // A null pointer gives none, and so do true and "5", which are not JSON numbers.
    if (!value || !value->is_number())
        return std::nullopt;
    const double number = value->get<double>();
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

std::map<QString, QByteArray> OIDCJWTValidator::storedKeys() const
{
    std::map<QString, QByteArray> out;
    for (const auto& [kid, stored] : keys_)
        out.emplace(QString::fromStdString(kid), stored.json);
    return out;
}

// The parameters are taken by value so that they live in the coroutine's frame; a reference could
// dangle once the caller has gone on during the wait.
QCoro::Task<QByteArray> OIDCJWTValidator::fetch(QUrl url, std::stop_token stop)
{
    CloudHTTPRequest request;
    request.url = url;
    // Counted before sending, so failed requests are included.
    ++fetchCount_;
    const CloudHTTPResponse response = co_await transport_->send(std::move(request), documentLimit, stop);
    // Tested before the status, so an oversized error page is reported as too large, not as
    // unavailable.
    if (response.body.size() > documentLimit)
        throw CloudError::responseTooLarge();
    if (response.statusCode != 200)
        throw CloudError::identityUnavailable();
    co_return response.body;
}

bool OIDCJWTValidator::onOrigin(const QUrl& url, const QUrl& origin)
{
    return url.scheme() == origin.scheme() && url.host() == origin.host() && effectivePort(url) == effectivePort(origin);
}

QCoro::Task<OIDCMetadata> OIDCJWTValidator::metadata(std::stop_token stop)
{
    if (cachedDiscovery_) {
        // A copy: handing the cached value itself to co_return would move it
        // out of the cache.
        OIDCMetadata cached = *cachedDiscovery_;
        co_return cached;
    }
    const QUrl documentURL =
        appendingURLPathComponent(configuration_.identityBaseURL(), QStringLiteral(".well-known/openid-configuration"));
    const QByteArray body = co_await fetch(documentURL, stop);

    // One pass over the document, keeping only the members read here; the
    // strict parser's refusals hold (bad syntax or UTF-8, a member named
    // twice, another top-level value).
    static constexpr const char* names[] = {"issuer", "authorization_endpoint", "token_endpoint", "jwks_uri",
                                            "end_session_endpoint"};
    // Slots follow the order of the names, and the code below uses them by index: 0 is the issuer,
    // 4 the end-session endpoint. A name added in the middle shifts the later ones.
    ClaimValue members[std::size(names)];
    if (!scratch().reader.read(QByteArrayView(body), names, members, static_cast<int>(std::size(names))))
        throw CloudError::invalidIdentity();
    const ClaimValue& issuer = members[0];
    const ClaimValue& authorization = members[1];
    // Both are compared as text with the configured strings, not as parsed URLs.
    if (!issuer.isString(configuration_.issuerText().toStdString()) ||
        !authorization.isString(configuration_.authorizationEndpointText().toStdString()))
        throw CloudError::invalidIdentity();
    OIDCMetadata found;
    const auto endpoint = [](const ClaimValue& member) -> std::optional<QUrl> {
        if (member.kind != ClaimValue::Kind::string)
            return std::nullopt;
        return secureEndpointURL(Json(member.text));
    };
    const auto token = endpoint(members[2]);
    const auto jwks = endpoint(members[3]);
    if (!token || !jwks)
        throw CloudError::invalidIdentity();
    found.tokenEndpoint = *token;
    found.jwksURL = *jwks;
    // The document may leave this endpoint out, but one that is present and unusable refuses the
    // whole document.
    if (members[4].present()) {
        const auto endSession = endpoint(members[4]);
        if (!endSession)
            throw CloudError::invalidIdentity();
        found.endSessionEndpoint = *endSession;
    }
    // With a trusted origin set, the configured authorization endpoint has to lie on it as well,
    // not just those the document names.
    if (trustedEndpointOrigin_) {
        std::vector<QUrl> endpoints{configuration_.authorizationEndpoint(), found.tokenEndpoint, found.jwksURL};
        if (found.endSessionEndpoint)
            endpoints.push_back(*found.endSessionEndpoint);
        for (const QUrl& url : endpoints) {
            if (!onOrigin(url, *trustedEndpointOrigin_))
                throw CloudError::invalidIdentity();
        }
    }
    // Stored after the last check, so a refused document is not cached and the next call fetches
    // it again.
    cachedDiscovery_ = found;
    co_return found;
}

QCoro::Task<void> OIDCJWTValidator::refreshKeys(QUrl jwksURL, std::stop_token stop)
{
    const QByteArray body = co_await fetch(jwksURL, stop);
    // Reading the set and setting up its verifiers run on a worker.
    auto read = [body] { return acceptedKeys<StoredKey>(body, maximumKeys); };
    auto accepted = co_await runWorkerJob(std::move(read));
    // Reached only when the fetch and the job succeeded; until then the old keys and their time
    // stay. The assignment destroys the old entries, so no iterator or reference into keys_ may be
    // held across a call of this coroutine.
    keys_ = std::move(accepted);
    fetchedAt_ = now_();
}

OIDCJWTValidator::ParsedToken OIDCJWTValidator::parseToken(const QString& token)
{
    ParsedToken parsed;
    parsed.bytes = token.toUtf8();
    const QByteArray& bytes = parsed.bytes;
    // Tested before any decoding, so the work spent on a token is bounded.
    if (bytes.size() > tokenLimit)
        throw CloudError::invalidIdentity();
    // Exactly two dots are required. "a.b.c" has them at 1 and 3; "a.b" has no second and
    // "a.b.c.d" has a third, so both are refused. The positions are offsets into parsed.bytes and
    // mean nothing for the QString.
    parsed.firstDot = bytes.indexOf('.');
    parsed.secondDot = parsed.firstDot < 0 ? -1 : bytes.indexOf('.', parsed.firstDot + 1);
    if (parsed.secondDot < 0 || bytes.indexOf('.', parsed.secondDot + 1) >= 0)
        throw CloudError::invalidIdentity();

    TokenScratch& buffers = scratch();
    if (!decodeBase64URLInto(QByteArrayView(bytes).first(parsed.firstDot), buffers.decoded))
        throw CloudError::invalidIdentity();
    static constexpr const char* names[] = {"alg", "kid", "crit", "b64", "jku", "x5u"};
    ClaimValue header[std::size(names)];
    if (!buffers.reader.read(QByteArrayView(buffers.decoded.data(), static_cast<qsizetype>(buffers.decoded.size())),
                             names, header, static_cast<int>(std::size(names))))
        throw CloudError::invalidIdentity();
    // The algorithm is fixed here and not chosen by the token, so headers with "none" or "HS256"
    // end at this point.
    if (!header[0].isString("RS256"))
        throw CloudError::invalidIdentity();
    // The names from index 2 on are refused for being present, whatever their value. "crit" and
    // "b64" change how a token has to be processed, and "jku" and "x5u" point to keys elsewhere,
    // while keys are taken from the fetched set alone.
    for (size_t forbidden = 2; forbidden < std::size(names); ++forbidden) {
        if (header[forbidden].present())
            throw CloudError::invalidIdentity();
    }
    // The same bounds as for key IDs in the key set, so an ID outside them could not match a
    // stored key.
    if (!isStringWithin(header[1], 1, 256))
        throw CloudError::invalidIdentity();
    parsed.kid = std::move(header[1].text);
    return parsed;
}

OIDCJWTValidator::TokenClaims OIDCJWTValidator::claimsOf(const ParsedToken& token, const StoredKey& key)
{
    TokenScratch& buffers = scratch();
    // Makes a fresh view for each use, because the next decode may move or resize the buffer.
    const auto view = [&buffers] {
        return QByteArrayView(buffers.decoded.data(), static_cast<qsizetype>(buffers.decoded.size()));
    };
    // The signature is verified over the token's own bytes before the payload is decoded, so no
    // claim of an unverified token is read. A key stored without a verifier fails first.
    if (!key.verifier || !decodeBase64URLInto(token.signature(), buffers.decoded) ||
        !key.verifier->verify(token.signingInput(), view()))
        throw CloudError::invalidIdentity();
    // Overwrites the decoded signature, which is no longer needed.
    if (!decodeBase64URLInto(token.payloadSegment(), buffers.decoded))
        throw CloudError::invalidIdentity();
    static constexpr const char* names[] = {"iss", "sub", "aud", "exp", "iat", "nbf", "azp", "nonce"};
    TokenClaims claims;
    // Must list the fields in the order of the names above, since the loop below pairs them by
    // index.
    ClaimValue* slots[] = {&claims.iss, &claims.sub, &claims.aud, &claims.exp,
                           &claims.iat, &claims.nbf, &claims.azp, &claims.nonce};
    ClaimValue read[std::size(names)];
    if (!buffers.reader.read(view(), names, read, static_cast<int>(std::size(names))))
        throw CloudError::invalidIdentity();
    for (size_t i = 0; i < std::size(names); ++i)
        *slots[i] = std::move(read[i]);
    return claims;
}

QCoro::Task<OIDCJWTValidator::TokenClaims> OIDCJWTValidator::verifiedClaims(ParsedToken token, QUrl jwksURL,
                                                                            std::shared_ptr<bool> didRefreshKeys,
                                                                            std::stop_token stop)
{
    // Looks in the cache again, since a fetch made for the ID token may have brought this key.
    // claimsOf runs without suspending, so the entry it refers to stays in place.
    if (const auto found = keys_.find(token.kid); found != keys_.end())
        co_return claimsOf(token, found->second);
    // Both tokens of a validation share the flag, so unknown key IDs cause at most one fetch. If
    // the ID token's "k2" caused it and the access token then names "k3", that token is refused
    // without another request.
    if (*didRefreshKeys)
        throw CloudError::invalidIdentity();
    *didRefreshKeys = true;
    co_await refreshKeys(jwksURL, stop);
    // Read afresh: the cache may have been replaced while we waited.
    const auto found = keys_.find(token.kid);
    if (found == keys_.end())
        throw CloudError::invalidIdentity();
    co_return claimsOf(token, found->second);
}

void OIDCJWTValidator::checkClaims(const TokenClaims& claims, const std::string& audience,
                                   const std::string* nonce) const
{
    // "aud" is one string or an array of strings; anything else names no
    // audience.
    const std::vector<std::string>* audiences = nullptr;
    std::vector<std::string> single;
    if (claims.aud.kind == ClaimValue::Kind::string) {
        single.push_back(claims.aud.text);
        audiences = &single;
    } else if (claims.aud.kind == ClaimValue::Kind::array && claims.aud.itemsAllStrings) {
        audiences = &claims.aud.items;
    } else {
        // Points to the still empty list, so the audience count below is 0 and the token is
        // refused; the pointer is set in each branch.
        audiences = &single;
    }
    // Read once, so that all time checks of this token use the same moment.
    const double now = secondsSinceEpoch(now_());

    if (!claims.iss.isString(issuer_))
        throw CloudError::invalidIdentity();
    if (!isStringWithin(claims.sub, 1, 255))
        throw CloudError::invalidIdentity();
    if (std::count(audiences->begin(), audiences->end(), audience) == 0)
        throw CloudError::invalidIdentity();
    // An audience listed twice refuses the token, even one that is not ours: ["x","y","y"] fails.
    for (size_t i = 0; i < audiences->size(); ++i) {
        if (std::count(audiences->begin(), audiences->end(), (*audiences)[i]) > 1)
            throw CloudError::invalidIdentity();
    }
    const auto exp = finiteNumber(claims.exp);
    // Expiry gets no clock allowance: with the time at 1000, an expiry of 1000 is refused and 1001
    // passes.
    if (!exp || !(*exp > now))
        throw CloudError::invalidIdentity();
    const auto iat = finiteNumber(claims.iat);
    // The allowance covers an issuer whose clock runs ahead. The token must also be issued
    // strictly before it expires, so equal times are refused.
    if (!iat || *iat > now + clockAllowanceSeconds || !(*iat < *exp))
        throw CloudError::invalidIdentity();
    // This claim may be missing, but one that is present and no finite number refuses the token
    // instead of being ignored.
    if (claims.nbf.present()) {
        const auto nbf = finiteNumber(claims.nbf);
        if (!nbf || *nbf > now + clockAllowanceSeconds || !(*nbf < *exp))
            throw CloudError::invalidIdentity();
    }
    // Applies to access tokens too: when the claim is there, it has to name this client.
    if (claims.azp.present() && !claims.azp.isString(clientID_))
        throw CloudError::invalidIdentity();
    // With two or more audiences the token has to say which party it was issued to; with one, the
    // claim may be missing.
    if (audiences->size() >= 2 && !claims.azp.present())
        throw CloudError::invalidIdentity();
    // A null pointer means no nonce is expected, and a nonce in the token is then not looked at.
    if (nonce && !claims.nonce.isString(*nonce))
        throw CloudError::invalidIdentity();
}

QCoro::Task<OIDCValidatedIdentity> OIDCJWTValidator::validate(std::optional<QString> idToken, QString accessToken,
                                                              std::optional<QString> nonce,
                                                              std::optional<QString> expectedSubject,
                                                              std::stop_token stop)
{
    OIDCMetadata found;
    if (cachedDiscovery_)
        found = *cachedDiscovery_;
    else
        found = co_await metadata(stop);
    // Shared with verifiedClaims, which sets it. The fetch for old keys below does not, so one
    // validation can fetch the set twice: once for its age and once for an unknown key ID.
    const auto didRefreshKeys = std::make_shared<bool>(false);

    // With the keys cached (the common path) both tokens are checked in
    // place; a coroutine is entered only when a key must be fetched.
    const auto claimsOfToken = [this](const ParsedToken& parsed) -> std::optional<TokenClaims> {
        // No value means the key is unknown and may be worth a fetch; a bad signature or payload
        // throws instead and causes none.
        const auto key = keys_.find(parsed.kid);
        if (key == keys_.end())
            return std::nullopt;
        return claimsOf(parsed, key->second);
    };
    // The ID token may be left out only when a subject is expected and no nonce is given.
    // Otherwise nothing would tie the access token to this sign-in.
    const bool idTokenRequired = nonce || !expectedSubject;

    // Keys that are too old are fetched again first. Reading the new set
    // and checking both tokens with it (their keys' first checks) run on a
    // worker, while the job alone holds the new verifiers; what it found
    // counts as if checked here after the keys were stored.
    struct FirstCheck {
        std::map<std::string, StoredKey, std::less<>> keys;
        std::optional<ParsedToken> id;
        std::optional<TokenClaims> idClaims;
        // Failures are carried as values, so that they are raised after the new keys have been
        // stored and in the order the tokens are checked.
        std::exception_ptr idFailure;
        std::optional<ParsedToken> access;
        std::optional<TokenClaims> accessClaims;
        std::exception_ptr accessFailure;
    };
    std::optional<FirstCheck> checked;
    // Keys that were never fetched count as too old. An age equal to the lifetime still passes.
    if (!fetchedAt_ || secondsSinceEpoch(now_()) - secondsSinceEpoch(*fetchedAt_) > keyLifetimeSeconds) {
        const QByteArray body = co_await fetch(found.jwksURL, stop);
        // Captures copies and not the object, so the worker shares neither the cache nor the
        // caller's strings by reference.
        auto check = [body, idToken, accessToken, idTokenRequired] {
            FirstCheck out;
            // Outside the try blocks: a refused key set fails the whole job, and the cached keys
            // stay as they were.
            out.keys = acceptedKeys<StoredKey>(body, maximumKeys);
            const auto claimsWithNewKeys = [&out](const ParsedToken& parsed) -> std::optional<TokenClaims> {
                const auto key = out.keys.find(parsed.kid);
                if (key == out.keys.end())
                    return std::nullopt;
                return claimsOf(parsed, key->second);
            };
            if (idToken) {
                try {
                    // The parsed token is stored first. If its key turns out to be missing, it is
                    // still at hand for verifiedClaims.
                    out.id = parseToken(*idToken);
                    out.idClaims = claimsWithNewKeys(*out.id);
                } catch (...) {
                    out.idFailure = std::current_exception();
                }
            }
            // The access token is not checked in these cases, because validate throws for the ID
            // token before it would use the result.
            if (out.idFailure || (!idToken && idTokenRequired))
                return out;
            try {
                out.access = parseToken(accessToken);
                out.accessClaims = claimsWithNewKeys(*out.access);
            } catch (...) {
                out.accessFailure = std::current_exception();
            }
            return out;
        };
        checked = co_await runWorkerJob(std::move(check));
        // Stored before any token failure is raised, so a bad token does not cost the fetched set.
        keys_ = std::move(checked->keys);
        fetchedAt_ = now_();
    }

    std::optional<TokenClaims> idClaims;
    // Whether the key set changed after the worker's check of the access
    // token (the ID token's key was missing and the set fetched again).
    bool refetchedForID = false;
    if (idToken) {
        std::optional<ParsedToken> parsed;
        if (checked) {
            if (checked->idFailure)
                std::rethrow_exception(checked->idFailure);
            parsed = std::move(checked->id);
            idClaims = std::move(checked->idClaims);
        } else {
            parsed = parseToken(*idToken);
            idClaims = claimsOfToken(*parsed);
        }
        // No failure and no claims: the set lacks the token's key, which calls for one fetch.
        if (!idClaims) {
            idClaims = co_await verifiedClaims(std::move(*parsed), found.jwksURL, didRefreshKeys, stop);
            refetchedForID = true;
        }
    } else if (idTokenRequired) {
        throw CloudError::invalidIdentity();
    }
    std::optional<ParsedToken> parsedAccess;
    std::optional<TokenClaims> accessFound;
    // After a second fetch the worker's result rests on a set that has been replaced, so the
    // access token is parsed and checked again with the current keys. The cases in which the job
    // skipped the access token have thrown by now.
    if (checked && !refetchedForID) {
        if (checked->accessFailure)
            std::rethrow_exception(checked->accessFailure);
        parsedAccess = std::move(checked->access);
        accessFound = std::move(checked->accessClaims);
    } else {
        parsedAccess = parseToken(accessToken);
        accessFound = claimsOfToken(*parsedAccess);
    }
    if (!accessFound)
        accessFound = co_await verifiedClaims(std::move(*parsedAccess), found.jwksURL, didRefreshKeys, stop);
    const TokenClaims& accessClaims = *accessFound;
    if (idClaims) {
        // Kept in a named variable because checkClaims receives a pointer into it.
        const std::optional<std::string> nonceText = nonce ? std::optional(nonce->toStdString()) : std::nullopt;
        // The two tokens have different audiences: the ID token must name the client, the access
        // token the configured audience.
        checkClaims(*idClaims, clientID_, nonceText ? &*nonceText : nullptr);
    }
    checkClaims(accessClaims, audience_, nullptr);

    const std::string& subject = accessClaims.sub.text;
    // Both tokens must be about the same subject, or a valid access token of another account could
    // be paired with this sign-in.
    if (idClaims && !idClaims->sub.isString(subject))
        throw CloudError::invalidIdentity();
    if (expectedSubject && expectedSubject->toStdString() != subject)
        throw CloudError::invalidIdentity();
    // Read without a test, since checkClaims has refused an expiry that is missing or not finite.
    const double exp = accessClaims.exp.number;
    OIDCValidatedIdentity identity;
    identity.subject = QString::fromStdString(subject);
    // Rounded down to whole milliseconds, so the time returned is not later than the claim:
    // 100.0005 s becomes 100000 ms.
    identity.expiresAt = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(exp * 1000.0)), Qt::UTC);
    co_return identity;
}

} // namespace tw
