#include "cloud/account/AccountClientTestKit.h"

#include "cloud/CloudCrypto.h"
#include "cloud/CloudLabels.h"
#include "foundation/Uuid.h"

#include <QMutexLocker>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace tw::test {

namespace {

const QString kIssuer = QStringLiteral("https://id.example.test/tarnwick-auth/realms/tarnwick");
// Serves both as the registered redirect in the harness configuration and as the base of the
// callback the scripted provider delivers, so the two agree.
const QString kCallback = QStringLiteral("http://127.0.0.1:53682/oidc/callback");

// The label every enrolment challenge of the service begins with.
const QByteArray kEnrolmentLabel = cloudlabels::deviceEnrollmentBytes.toByteArray();

CloudHTTPResponse jsonAnswer(int status, const nlohmann::json& body)
{
    return CloudHTTPResponse{status, QByteArray::fromStdString(body.dump())};
}

} // namespace

// Gives a test one string to compare whatever the outcome was. A null pointer means that nothing
// failed and gives "none"; an exception of an unlisted type gives "other" instead of escaping.
std::string failureName(const std::exception_ptr& failure)
{
    if (!failure)
        return "none";
    try {
        std::rethrow_exception(failure);
    } catch (const CloudError& error) {
        return error.caseName().toStdString();
    } catch (const CloudAccountDeletionError&) {
        return "outcomeUnknown";
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (...) {
        return "other";
    }
}

// ---------------------------------------------------------------------------

std::optional<CloudCredentials> MemoryKeyring::loadCredentials(const CloudCredentialScope& scope)
{
    QMutexLocker locker(&lock_);
    // Counted before the lookup, so a load that finds nothing counts as well.
    ++credentialLoads_;
    if (const auto it = credentials_.constFind(scope); it != credentials_.constEnd())
        return *it;
    return std::nullopt;
}

void MemoryKeyring::saveCredentials(const CloudCredentials& credentials, const CloudCredentialScope& scope)
{
    QMutexLocker locker(&lock_);
    // A planned failure uses up one count and throws before anything is stored, so the earlier
    // credentials stay and the save counter does not move. With 2 planned, the first two saves
    // throw and the third succeeds.
    if (failCredentialSaves_ > 0) {
        --failCredentialSaves_;
        throw CloudError::vaultUnavailable();
    }
    ++credentialSaves_;
    credentials_.insert(scope, credentials);
}

void MemoryKeyring::deleteCredentials(const CloudCredentialScope& scope)
{
    QMutexLocker locker(&lock_);
    // Failures are planned per scope, so deleting one account's credentials can fail while
    // another's succeed. The reference lets the countdown change the stored number; a scope with
    // no plan starts at zero and goes straight to removal.
    if (int& left = failCredentialDeletes_[scope]; left > 0) {
        --left;
        throw CloudError::vaultUnavailable();
    }
    credentials_.remove(scope);
}

std::optional<DeviceInstallation> MemoryKeyring::loadInstallation(const CloudAccountIdentity& identity)
{
    QMutexLocker locker(&lock_);
    // A switch, not a countdown: loads keep failing until a test turns it off.
    if (failInstallationLoads_)
        throw CloudError::vaultUnavailable();
    if (const auto it = installations_.constFind(identity); it != installations_.constEnd())
        return *it;
    return std::nullopt;
}

void MemoryKeyring::saveInstallation(const DeviceInstallation& installation, const CloudAccountIdentity& identity)
{
    QMutexLocker locker(&lock_);
    ++installationSaves_;
    installations_.insert(identity, installation);
}

void MemoryKeyring::deleteInstallation(const CloudAccountIdentity& identity)
{
    QMutexLocker locker(&lock_);
    installations_.remove(identity);
}

std::optional<TarnwickAccountSession> MemoryKeyring::loadSession(const QUrl& issuer)
{
    QMutexLocker locker(&lock_);
    if (failSessionStore_)
        throw CloudError::vaultUnavailable();
    const auto it = sessions_.find(issuer.toString());
    // A record can exist without a session, when a removal was marked for an issuer that had none
    // saved. Callers then get an empty result just as for an unknown issuer.
    return it == sessions_.end() ? std::nullopt : it->second.session;
}

void MemoryKeyring::saveSession(const TarnwickAccountSession& session)
{
    QMutexLocker locker(&lock_);
    if (failSessionStore_)
        throw CloudError::vaultUnavailable();
    // Replaces the whole record, so saving a session also drops a removal that was still pending
    // for that issuer.
    sessions_[session.issuer.toString()] = SessionRecord{session, std::nullopt};
}

std::optional<CloudSessionRemoval> MemoryKeyring::pendingRemoval(const QUrl& issuer)
{
    QMutexLocker locker(&lock_);
    if (failSessionStore_)
        throw CloudError::vaultUnavailable();
    const auto it = sessions_.find(issuer.toString());
    return it == sessions_.end() ? std::nullopt : it->second.removal;
}

void MemoryKeyring::markRemovalPending(CloudSessionRemoval removal, const QUrl& issuer)
{
    QMutexLocker locker(&lock_);
    if (failSessionStore_)
        throw CloudError::vaultUnavailable();
    // Creates the record if the issuer has none, so the mark is kept even without a session. An
    // existing session stays beside it.
    auto& record = sessions_[issuer.toString()];
    // A mark of installation is final until the record is replaced or erased: a later, different
    // mark cannot weaken it, while any other mark can still be raised to installation.
    if (record.removal != CloudSessionRemoval::installation)
        record.removal = removal;
}

void MemoryKeyring::deleteSession(const QUrl& issuer)
{
    QMutexLocker locker(&lock_);
    if (failSessionStore_)
        throw CloudError::vaultUnavailable();
    // The session and its pending removal share one record, so both go together.
    sessions_.erase(issuer.toString());
}

// Sets the number of failures still to come and replaces what was left of an earlier plan; zero
// ends it.
void MemoryKeyring::failSavingCredentials(int times)
{
    QMutexLocker locker(&lock_);
    failCredentialSaves_ = times;
}

void MemoryKeyring::failDeletingCredentials(const CloudCredentialScope& scope, int times)
{
    QMutexLocker locker(&lock_);
    failCredentialDeletes_[scope] = times;
}

void MemoryKeyring::failLoadingInstallations(bool fail)
{
    QMutexLocker locker(&lock_);
    failInstallationLoads_ = fail;
}

void MemoryKeyring::failSessionStore(bool fail)
{
    QMutexLocker locker(&lock_);
    failSessionStore_ = fail;
}

int MemoryKeyring::credentialLoads() const
{
    QMutexLocker locker(&lock_);
    return credentialLoads_;
}

int MemoryKeyring::credentialSaves() const
{
    QMutexLocker locker(&lock_);
    return credentialSaves_;
}

int MemoryKeyring::installationSaves() const
{
    QMutexLocker locker(&lock_);
    return installationSaves_;
}

// For a test's own checks: unlike loadCredentials it leaves the load counter alone, so looking
// does not disturb what is being counted.
std::optional<CloudCredentials> MemoryKeyring::credentials(const CloudCredentialScope& scope) const
{
    QMutexLocker locker(&lock_);
    if (const auto it = credentials_.constFind(scope); it != credentials_.constEnd())
        return *it;
    return std::nullopt;
}

int MemoryKeyring::credentialCount() const
{
    QMutexLocker locker(&lock_);
    return int(credentials_.size());
}

std::optional<DeviceInstallation> MemoryKeyring::installation(const CloudAccountIdentity& identity) const
{
    QMutexLocker locker(&lock_);
    if (const auto it = installations_.constFind(identity); it != installations_.constEnd())
        return *it;
    return std::nullopt;
}

// Ignores the failing-store switch, so a test can see what is stored while the client itself is
// refused access.
std::optional<TarnwickAccountSession> MemoryKeyring::rememberedSession(const QUrl& issuer) const
{
    QMutexLocker locker(&lock_);
    const auto it = sessions_.find(issuer.toString());
    return it == sessions_.end() ? std::nullopt : it->second.session;
}

std::optional<CloudSessionRemoval> MemoryKeyring::recordedRemoval(const QUrl& issuer) const
{
    QMutexLocker locker(&lock_);
    const auto it = sessions_.find(issuer.toString());
    return it == sessions_.end() ? std::nullopt : it->second.removal;
}

// Also true for a record that holds nothing but a removal mark, where rememberedSession() gives an
// empty result.
bool MemoryKeyring::hasSessionRecord(const QUrl& issuer) const
{
    QMutexLocker locker(&lock_);
    return sessions_.count(issuer.toString()) > 0;
}

// Files the session under the given issuer, which need not be the one inside the session, so a
// test can plant a mismatched record. The failure switch does not apply here.
void MemoryKeyring::putSession(const QUrl& issuer, const TarnwickAccountSession& session)
{
    QMutexLocker locker(&lock_);
    sessions_[issuer.toString()] = SessionRecord{session, std::nullopt};
}

// Plants credentials without touching the save counter or using up a planned failure.
void MemoryKeyring::putCredentials(const CloudCredentialScope& scope, const CloudCredentials& credentials)
{
    QMutexLocker locker(&lock_);
    credentials_.insert(scope, credentials);
}

void MemoryKeyring::putInstallation(const CloudAccountIdentity& identity, const DeviceInstallation& installation)
{
    QMutexLocker locker(&lock_);
    installations_.insert(identity, installation);
}

// ---------------------------------------------------------------------------

ScriptedProvider::ScriptedProvider(CloudConfiguration configuration, std::function<QDateTime()> now)
    : configuration_(std::move(configuration)), now_(std::move(now))
{
}

// One counter serves sign-in and refresh, so each issued set can be told apart: after access-1 and
// refresh-1 come access-2 and refresh-2. The expiry is taken from the injected clock, so moving
// that clock ages the tokens.
CloudCredentials ScriptedProvider::freshCredentials()
{
    ++issued_;
    return CloudCredentials{QStringLiteral("access-%1").arg(issued_), QStringLiteral("refresh-%1").arg(issued_),
                            QStringLiteral("id-%1").arg(issued_), now_().addSecs(tokenLifetimeSeconds)};
}

QCoro::Task<VerifiedOIDCGrant> ScriptedProvider::authorize(std::shared_ptr<OIDCAuthTransaction> transaction)
{
    ++authorizeCalls;
    lastTransaction = transaction;
    const QUrlQuery query(transaction->authorizationURL());
    // Keeps an absent max_age apart from max_age=0, which asks for a fresh login. An entry is
    // added on every call, so entries line up with the order of the calls.
    authorizeMaxAges.push_back(query.hasQueryItem(QStringLiteral("max_age"))
                                   ? std::optional<int>(query.queryItemValue(QStringLiteral("max_age")).toInt())
                                   : std::nullopt);
    // The local copy keeps this call tied to the gate it met, even if a test installs another one
    // while it waits. A gate that is already open causes no suspension.
    if (const auto gate = authorizeGate; gate && !gate->isOpen())
        co_await gate->wait();
    // Taking the failure out makes it strike once, so a retry succeeds. It is read after the gate,
    // so a test may also set it while the call is held.
    if (const auto failure = std::exchange(authorizeFailure, std::nullopt))
        throw *failure;
    QUrl callback(kCallback);
    QUrlQuery answer;
    answer.addQueryItem(QStringLiteral("code"), QStringLiteral("code-1"));
    // The state from the authorization URL is echoed back, as a real provider would do, so that
    // the transaction can match the callback to its request.
    answer.addQueryItem(QStringLiteral("state"), query.queryItemValue(QStringLiteral("state")));
    callback.setQuery(answer);
    // Refused (callbackConsumed) when the transaction was invalidated.
    transaction->acceptCallback(callback);
    // Reached only if the callback was accepted, so an invalidated transaction yields no grant and
    // uses up no token number.
    co_return VerifiedOIDCGrant{CloudAccountIdentity{configuration_.issuer(), subject},
                                configuration_.clientID(),
                                configuration_.audience(),
                                wrongNonce ? QStringLiteral("another-nonce") : transaction->nonce(),
                                freshCredentials()};
}

QCoro::Task<VerifiedOIDCGrant> ScriptedProvider::refresh(CloudCredentials, TarnwickAccountSession session,
                                                         CloudConfiguration)
{
    ++refreshCalls;
    if (const auto gate = refreshGate; gate && !gate->isOpen())
        co_await gate->wait();
    if (const auto failure = std::exchange(refreshFailure, std::nullopt))
        throw *failure;
    // The subject follows the session being refreshed unless a test overrides it to play a
    // provider that answers for someone else. The nonce is empty because no authorization request
    // took place.
    co_return VerifiedOIDCGrant{CloudAccountIdentity{configuration_.issuer(), refreshSubject.value_or(session.subject)},
                                configuration_.clientID(), configuration_.audience(), std::nullopt,
                                freshCredentials()};
}

QCoro::Task<void> ScriptedProvider::logout(std::optional<TarnwickAccountSession> session,
                                           std::optional<CloudCredentials> credentials, CloudConfiguration)
{
    ++logoutCalls;
    // Recorded before the gate and the failure, so a test can inspect what was sent even if the
    // logout is still held or ends in an error.
    lastLogoutSession = session;
    lastLogoutCredentials = credentials;
    if (const auto gate = logoutGate; gate && !gate->isOpen())
        co_await gate->wait();
    if (const auto failure = std::exchange(logoutFailure, std::nullopt))
        throw *failure;
}

// Only counts. A call waiting at a gate stays there until the gate opens.
void ScriptedProvider::cancel()
{
    ++cancelCalls;
}

// ---------------------------------------------------------------------------

QCoro::Task<CloudHTTPResponse> ScriptedCloud::send(CloudHTTPRequest request, qint64, std::stop_token stop)
{
    // The key for counters, gates, drops and overrides, for example "GET /v1/account/self". The
    // query string is not part of it.
    const QString route = QString::fromLatin1(request.method) + QLatin1Char(' ') + request.url.path();
    calls[route] += 1;
    for (const auto& [name, value] : std::as_const(request.headers)) {
        // Skips seven characters, the length of "Bearer ", to keep the bare token.
        if (name == "Authorization")
            accessTokens.append(QString::fromUtf8(value.mid(7)));
    }
    if (const auto gate = gates.value(route); gate && !gate->isOpen())
        co_await gate->wait();
    // Checked after the gate, so a stop requested while the request was held ends it before the
    // service's state changes.
    throwIfCancelled(stop);
    // The request was counted but gets no answer, and the service does not act on it.
    if (dropped.count(route) > 0)
        throw CloudError::networkUnavailable();
    // An override replaces the service's own handling entirely: with one set for "POST
    // /v1/devices", no challenge is used up and no device is registered. Without a matching body
    // the answer is an empty object.
    if (const auto it = statusOverride.constFind(route); it != statusOverride.constEnd())
        co_return CloudHTTPResponse{*it, bodyOverride.value(route, QByteArrayLiteral("{}"))};
    co_return answer(request, route);
}

CloudHTTPResponse ScriptedCloud::answer(const CloudHTTPRequest& request, const QString& route)
{
    using nlohmann::json;
    // Parsing without exceptions lets requests with an empty body through; the result is then a
    // discarded value, which only the enrolment route would read.
    const auto body = json::parse(request.body.constBegin(), request.body.constEnd(), nullptr, false);
    const auto deviceJSON = [](const QString& id, const QByteArray& key) {
        return json{{"id", id.toStdString()},
                    {"publicKey", key.toBase64().toStdString()},
                    {"displayName", "Device"},
                    {"platform", "linux"},
                    {"online", true}};
    };
    if (route == QLatin1StringView("GET /v1/account/self"))
        return jsonAnswer(200, json{{"version", 1}, {"accountID", accountID.toStdString()}});
    if (route == QLatin1StringView("DELETE /v1/account/self"))
        return jsonAnswer(202, json{{"deletionID", uuidText(makeUuid()).toStdString()}});
    if (route == QLatin1StringView("POST /v1/devices/challenges")) {
        // Remembered by its full bytes, label included, because the device signs exactly these
        // bytes and sends them back.
        const QByteArray challenge = kEnrolmentLabel + secureRandomBytes(32);
        challenges_.insert(challenge);
        return jsonAnswer(201, json{{"challenge", challenge.toBase64().toStdString()}});
    }
    if (route == QLatin1StringView("POST /v1/devices")) {
        const QByteArray challenge =
            QByteArray::fromBase64(QByteArray::fromStdString(body.value("challenge", std::string())));
        const QByteArray publicKey =
            QByteArray::fromBase64(QByteArray::fromStdString(body.value("publicKey", std::string())));
        const QByteArray signature =
            QByteArray::fromBase64(QByteArray::fromStdString(body.value("signature", std::string())));
        const QString deviceID = QString::fromStdString(body.value("deviceID", std::string()));
        // Erasing comes first, so a challenge works once: it is used up even when the signature is
        // wrong, and sending it again gives 400. An unknown challenge is refused without checking
        // the signature.
        if (challenges_.erase(challenge) == 0 || !verifyEd25519(publicKey, challenge, signature))
            return jsonAnswer(400, json{{"error", "bad_challenge"}});
        // Never overwrites the key of a registered device. The challenge is already spent here, so
        // another attempt needs a new one.
        if (devices.contains(deviceID))
            return jsonAnswer(409, json{{"error", "device_id_taken"}});
        devices.insert(deviceID, publicKey);
        return jsonAnswer(201, json{{"id", deviceID.toStdString()}});
    }
    // Signed routes answer 403 for a device the service does not know.
    QString signer;
    for (const auto& [name, value] : request.headers) {
        if (name.compare("X-Tarnwick-Device", Qt::CaseInsensitive) == 0)
            signer = QString::fromUtf8(value);
    }
    // A request without the device header passes. The account and enrolment routes have returned
    // before this point, so a device that is not registered yet can still enrol.
    if (!signer.isEmpty() && !devices.contains(signer))
        return jsonAnswer(403, json{{"error", "unknown_device"}});
    if (route == QLatin1StringView("GET /v1/device-directory")) {
        json list = json::array();
        for (auto it = devices.cbegin(); it != devices.cend(); ++it)
            list.push_back(deviceJSON(it.key(), it.value()));
        return jsonAnswer(200, json{{"devices", list}});
    }
    const QString path = request.url.path();
    if (path.startsWith(QLatin1StringView("/v1/devices/"))) {
        // "/v1/devices/" is 12 characters and "/presence" is 9, so "/v1/devices/d1/presence" comes
        // down to "d1".
        QString id = path.mid(12);
        if (id.endsWith(QLatin1StringView("/presence")))
            id.chop(9);
        if (!devices.contains(id))
            return jsonAnswer(404, json{{"error", "not_found"}});
        if (request.method == "DELETE") {
            devices.remove(id);
            return CloudHTTPResponse{204, {}};
        }
        return jsonAnswer(200, deviceJSON(id, devices.value(id)));
    }
    return jsonAnswer(404, json{{"error", "not_found"}});
}

// ---------------------------------------------------------------------------

QCoro::Task<CloudHTTPResponse> ScriptedVaultSender::sendSignedVaultRequest(std::optional<VaultScope> scope,
                                                                         QByteArray method, QString path,
                                                                         QByteArray body,
                                                                         CloudDeviceAuthorization authorization,
                                                                         std::stop_token stop)
{
    ++calls;
    // Stored before the gate so that a test can look at a request while it is held. The arguments
    // are moved away and must not be used below this line.
    sent.push_back(Sent{std::move(scope), std::move(method), std::move(path), std::move(body)});
    accessTokens.append(authorization.accessToken());
    if (const auto held = gate; held && !held->isOpen())
        co_await held->wait();
    throwIfCancelled(stop);
    // Tested before the queue is touched, so a refused token costs no scripted response and the
    // retry with a new token gets the one meant for it.
    if (rejectedTokens.contains(authorization.accessToken()))
        co_return CloudHTTPResponse{401, QByteArrayLiteral("{}")};
    // Needs at least one response. Each is used once, except the last, which stays and answers all
    // later calls: with A and B queued, three calls get A, B and B.
    CloudHTTPResponse response = responses.front();
    if (responses.size() > 1)
        responses.pop_front();
    co_return response;
}

// ---------------------------------------------------------------------------

AccountHarness::AccountHarness(bool withSessionStore)
    : configuration(CloudConfiguration::make(QStringLiteral("https://cloud.example.test"), kIssuer,
                                             kIssuer + QStringLiteral("/protocol/openid-connect/auth"),
                                             QStringLiteral("tarnwick-native"), QStringLiteral("tarnwick-api"),
                                             kCallback))
    , clock(QDateTime::currentDateTimeUtc())
    , keyring(std::make_shared<MemoryKeyring>())
    , cloud(std::make_shared<ScriptedCloud>())
    , vaultSender(std::make_shared<ScriptedVaultSender>())
{
    // The lambda reads the clock member at each call, so a test can move time forward. It holds
    // this harness's address, so the harness must stay in place and outlive its use.
    provider = std::make_shared<ScriptedProvider>(configuration, [this] { return clock; });
    restart(withSessionStore);
}

void AccountHarness::restart(bool withSessionStore)
{
    // The new client is built before the old one is destroyed. Without a session store it gets a
    // null pointer, although the keyring still holds its session records.
    client = std::make_unique<TarnwickAccountClient>(
        configuration, provider, keyring, cloud,
        withSessionStore ? std::static_pointer_cast<CloudSessionPersistence>(keyring) : nullptr,
        [this] { return clock; });
    // The sender is set on the client object, so each new client has to be given it again.
    client->setVaultRequestSender(vaultSender);
}

TarnwickAccountSession AccountHarness::signIn()
{
    return run(client->signIn());
}

// Throws when nobody is signed in, so a test with a missing sign-in stops here instead of looking
// under a wrong key.
CloudCredentialScope AccountHarness::scope() const
{
    if (const auto& session = client->session())
        return CloudCredentialScope::of(*session);
    throw std::runtime_error("not signed in");
}

// Built from the provider's current subject, not from the session, so it works before sign-in and
// follows a test that switches the subject.
CloudAccountIdentity AccountHarness::identity() const
{
    return CloudAccountIdentity{configuration.issuer(), provider->subject};
}

VaultScope AccountHarness::vaultScope() const
{
    const auto& session = client->session();
    // The account ID is lowercased, so the scope does not depend on the case the service used. It
    // is empty while nobody is signed in.
    return VaultScope{configuration.issuer(), provider->subject, session ? session->accountID.toLower() : QString(),
                      QStringLiteral("vault-1")};
}

} // namespace tw::test
