#pragma once

// The fake Tarnwick cloud service (tests/support/fake_cloud_server.py, run by
// Debian's /usr/bin/python3 with python3-cryptography) with the OpenID peer
// (OIDCPeerFixture) behind its TLS front, both on 127.0.0.1. The front's
// certificate is signed by a test authority the fixture makes; requests under
// "/tarnwick-auth/" go on to the peer, whose issuer is issuer(); "/v1/" is
// the account and device API, which checks what the real service checks:
// the peer's JWTs (key set fetched through the peer), device-action proofs
// (enrolled key, single-use nonce, sent-at window), single-use enrolment
// challenges, a taken device ID (409), the device quota (409 with
// {"error":"device_quota_exceeded","limit":100}), unknown devices (403), the
// rename rules, and "recent_authentication_required" (403) for account
// deletion and vault creation after an old sign-in, the vault's request
// shapes and data proofs (400 for a shape the signing does not allow); the
// AI gateway
// ("POST /v1/ai/openai/chat/completions", a bearer route) streams a Chat
// Completions reply and records every request under "/v1/ai/". The script's
// header lists every route and answer.
//
// Knobs take a method ("GET", or "*" for any) and a route: a path as the fake
// names it, with a device ID written "{id}" ("/v1/devices/{id}/presence"),
// or a prefix ending in "*" ("/tarnwick-auth/*"). They apply to the next
// `times` matching requests, or to every one until clearKnobs() when times
// is 0. Every call waits for the fake's answer.

#include "support/OIDCPeerFixture.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace tw::test {

class FakeCloudFixture {
public:
    // The service's protocol labels: the device-action proof message starts
    // with proofLabel and a zero byte, every enrolment challenge with
    // enrolmentLabel, the vault's data proof with dataProofLabel and a zero
    // byte.
    static constexpr const char* proofLabel = "tarnwick-device-action-proof-v1";
    static constexpr const char* enrolmentLabel = "tarnwick-device-enrolment-challenge-v1\n";
    static constexpr const char* dataProofLabel = "tarnwick-cloud-data-proof-v1";
    // The subject of the peer's test user, who signs in without a page.
    static constexpr const char* testSubject = "test-user";

    FakeCloudFixture();
    ~FakeCloudFixture();
    FakeCloudFixture(const FakeCloudFixture&) = delete;
    FakeCloudFixture& operator=(const FakeCloudFixture&) = delete;

    // Makes the certificates, starts the fake and the peer behind it; the
    // reason it could not (python3-cryptography, node, the npm package or
    // openssl missing, a failed start), or none.
    std::optional<QString> start();
    void stop();

    quint16 port() const { return port_; }
    // The fake's process (0 when it is not running): benchmarks read its
    // processor time.
    qint64 processID() const { return process_.processId(); }
    // "https://127.0.0.1:<port>": the API URL and the peer's public origin.
    QString origin() const;
    QString apiURL() const { return origin(); }
    // origin() + "/tarnwick-auth/realms/tarnwick".
    QString issuer() const;
    QSslCertificate authority() const { return authority_; }

    // The OpenID peer's own knobs (consent, keys, lifetimes, revoke, end
    // sessions).
    OIDCPeerFixture& peer() { return peer_; }

    // Answers with status, body and media type; the request is not carried
    // out.
    void answerWith(const QString& method, const QString& route, int status, const QByteArray& body = {},
                    const QString& contentType = QStringLiteral("application/json"), int times = 0);
    // Answers with a redirect to location; not carried out.
    void redirect(const QString& method, const QString& route, const QString& location, int status = 302,
                  int times = 0);
    // Holds the request unanswered until releaseStalled() (then it is carried
    // out and answered) or until the fake stops.
    void stall(const QString& method, const QString& route, int times = 0);
    // The same for the matching requests after the first `skipped`, which
    // pass untouched.
    void stallAfter(const QString& method, const QString& route, int skipped, int times = 1);
    void releaseStalled();
    // The following carry the request out, then spoil the answer.
    // The head promises the whole body; half of it comes, then the
    // connection closes.
    void truncate(const QString& method, const QString& route, int times = 0);
    // The body padded with spaces (still the same JSON) to size bytes.
    void oversize(const QString& method, const QString& route, qint64 size, int times = 0);
    // The answer's Content-Type replaced.
    void wrongMediaType(const QString& method, const QString& route,
                        const QString& contentType = QStringLiteral("text/html"), int times = 0);
    // The answer's JSON object gets member a second time, last, with value
    // (the first value when none is given).
    void duplicateMember(const QString& method, const QString& route, const QString& member,
                         const std::optional<QJsonValue>& value = std::nullopt, int times = 0);
    // The connection closes without an answer (a lost 202, say).
    void dropAnswer(const QString& method, const QString& route, int times = 0);
    // Removes every knob and releases stalled requests.
    void clearKnobs();

    // Requests seen since the start or resetCounts() that match; the forms
    // of the knobs.
    int requestCount(const QString& method, const QString& route);
    void resetCounts();
    // Since the start or resetCounts(): how long the service took from a
    // request read whole to its answer sent (and the processor time of
    // that), the processor time it spent reading the requests (TLS and the
    // head, inside the client's turn), and how long it then waited for the
    // next request on the same connection (the client's turn).
    struct Timing {
        int requests = 0;
        double answeringMs = 0;
        double answeringCpuMs = 0;
        double readingCpuMs = 0;
        int waits = 0;
        double waitingMs = 0;
    };
    Timing timing();

    // Enrolment refused once an account has `devices` devices, with the
    // quota answer naming reportedLimit (the default 100: no room).
    void setQuota(int devices, int reportedLimit = 100);
    // A sign-in at least this many seconds old (auth_time) is not recent
    // (default 300; 0: none is).
    void setRecentAuthWindow(int seconds);
    // Sent-at may be at most this many seconds off the fake's clock (300).
    void setProofWindow(int seconds);

    // Off: signed routes take the bearer token alone and ignore the proof
    // headers, so that timing the client's signing does not time the fake's
    // verification (on by default).
    void setProofChecks(bool on);
    // Sent-at is judged against the fake's clock moved this many seconds
    // (0 by default), so that a fresh proof can be made stale.
    void setProofClockOffset(int seconds);
    // On: every signed vault request, once its proof holds, is refused with
    // 403 {"error":"vault_locked"} (off by default).
    void setVaultLocked(bool on);

    // The vault's control side (fake_vault_control.py): one control record
    // per account, changed only by checked statements (compare-and-swap on
    // the expected version: 409 {"error":"vault_version_conflict"}), unlock
    // requests living 300 s by the control side's clock, used once, at most
    // 10 listed, a key package per device, the recovery package, at most 8
    // epoch plans a page; 404 without a vault, 403 {"error":"vault_locked"}
    // for a device that is no approved member on the member-only routes,
    // 403 "recent_authentication_required" for create, approve, recover,
    // propose and complete after an old sign-in.
    //
    // On: the control routes, the feed and the objects answer as the
    // signing tests expect them, each request accepted and echoed, nothing
    // checked or kept (off by default).
    void setVaultEcho(bool on);
    // The control side's clock: real time moved by `offset` seconds, or the
    // fixed time `now` (seconds since 1970); gives the time now in force.
    qint64 setVaultClockOffset(qint64 offset);
    qint64 setVaultTime(qint64 now);
    // The subject's vault as the fake holds it: "state" (null without a
    // vault), "plans" (count), "planRecipients" (each plan's package
    // recipients), "openRequests" (IDs), "keyPackages" (device IDs),
    // "recoveryVersion".
    QJsonObject vault(const QString& subject = QString::fromLatin1(testSubject));
    // The subject's vault forgotten (the account and devices stay).
    void resetVault(const QString& subject = QString::fromLatin1(testSubject));
    // Revokes the device in its account, as the account's device revocation
    // does: it can sign nothing more, its vault member status becomes
    // "revoked" and a key rotation becomes due.
    void revokeDevice(const QString& deviceID);
    // Deletes the subject's account, as its deletion from another computer
    // does: its sessions are refused as a deleted account, and the
    // subject's next bootstrap makes a new account.
    void deleteAccount(const QString& subject = QString::fromLatin1(testSubject));
    // The subject's vault lying about `deviceID` ("add-member", "swap-key",
    // "keep-approved", "drop-statement", "forge-record", "strip-admission",
    // "restore-admission", "hide-records", "fork-records", "show-records";
    // fake_cloud_server.py).
    void vaultHostile(const QString& action, const QString& deviceID,
                      const QString& subject = QString::fromLatin1(testSubject));
    // The subject's membership log losing its last `count` entries (all
    // with -1): a rollback.
    void dropVaultRecords(int count, const QString& subject = QString::fromLatin1(testSubject));
    // Answer knobs of the vault routes, all carried out first:
    // the state `steps` changes before the current one in place of the
    // answer (the oldest kept when there are fewer)...
    void rollbackAnswer(const QString& method, const QString& route, int steps = 1, int times = 0);
    // ...the route's previous answer again...
    void replayAnswer(const QString& method, const QString& route, int times = 0);
    // ...one byte of the first Base64 member `member` of the answer (depth
    // first) flipped.
    void flipAnswerByte(const QString& method, const QString& route,
                        const QString& member = QStringLiteral("signature"), int times = 0);
    // answerWith() for the matching requests after the first `skipped`
    // (which pass untouched); not carried out.
    void answerAfter(const QString& method, const QString& route, int skipped, int status,
                     const QByteArray& body = {}, int times = 1);

    // The vault's objects (fake_vault_objects.py): sealed objects kept as
    // they came (shape, caps and the envelope's vault checked, never
    // opened), one change feed with consecutive cursors and tombstones,
    // pages of at most 100 with "hasMore", revisions one up per write,
    // `expectedRevision` checked (409 "revision_conflict"), mutation IDs
    // idempotent (the same body again gets the same receipt, another body
    // 409 "mutation_conflict"), the control side's current key epoch (409
    // "vault_version_conflict" for any other), 410 for a deleted object,
    // 404 for one never written; the vault and an approved member needed.
    //
    // A write that would leave the account more than `objects` live
    // objects or `bytes` stored body bytes is refused 409 "account_quota"
    // (std::nullopt: no limit, the default).
    void setObjectQuota(std::optional<qint64> objects, std::optional<qint64> bytes = std::nullopt);
    // The subject's objects as the fake holds them: "cursor" (the feed's
    // last), "live" (count), "objects" ({"kind","id","revision","keyEpoch",
    // "changeCursor","deleted","bytes"} in kind and ID order), "mutations"
    // (count of committed mutation IDs).
    QJsonObject vaultObjects(const QString& subject = QString::fromLatin1(testSubject));
    // Answer knobs of the feed and the objects, all carried out first: every
    // change of a page one cursor on (a gap after the request's cursor)...
    void cursorGap(int times = 1);
    // ...a page's last change listed twice...
    void repeatChange(int times = 1);
    // ...the revision of a receipt, a record (its envelope's too) or a
    // page's last change one higher. Routes as for the other knobs
    // ("/v1/vault/changes", "/v1/vault/objects/*").
    void skipRevision(const QString& method, const QString& route, int times = 1);
    void skipRevisionAfter(const QString& method, const QString& route, int skipped, int times = 1);
    // An older feed page is replayAnswer("GET", "/v1/vault/changes"); a
    // member named twice duplicateMember(); 429 or 5xx for the next N
    // answerWith(..., times); a stall stall(); the connection dropped
    // after the commit dropAnswer("PUT", "/v1/vault/objects/*").

    // The fake's record of a subject's account: "accountID" (null before its
    // first request), "deleted", "devices" (each as the directory shows it,
    // with "revoked").
    QJsonObject account(const QString& subject = QString::fromLatin1(testSubject));

    // The AI gateway's route, and what it streams from now on.
    static constexpr const char* gatewayRoute = "/v1/ai/openai/chat/completions";
    void setGatewayReply(const QString& text);
    // A request that reached "/v1/ai/", as the fake saw it: the
    // Authorization header as sent (none without one) and the status it got.
    struct AIRequest {
        QString method;
        QString path;
        std::optional<QString> authorization;
        int status = 0;
    };
    // Those since the start or resetCounts(), in order.
    QList<AIRequest> aiRequests();

private:
    QJsonObject command(const QJsonObject& request);
    void knob(const QString& method, const QString& route, const QString& action, int times,
              QJsonObject members = {});

    QTemporaryDir folder_;
    QProcess process_;
    OIDCPeerFixture peer_;
    QSslCertificate authority_;
    quint16 port_ = 0;
};

} // namespace tw::test
