#pragma once

// Test helpers of the sign-in code: an RSA key that signs tokens as the
// provider would (RS256 compact JWS, its public JSON Web Key), and a
// transport that answers from a table of URLs and counts what it was asked.

#include "cloud/CloudHTTPTransport.h"
#include "foundation/Json.h"

#include <QHash>
#include <QString>

#include <memory>
#include <vector>

namespace tw::test {

class TestRSAKey {
public:
    explicit TestRSAKey(int bits = 2048);
    ~TestRSAKey();
    TestRSAKey(const TestRSAKey&) = delete;
    TestRSAKey& operator=(const TestRSAKey&) = delete;

    // The public JSON Web Key: {"kty":"RSA","kid":kid,"n":..,"e":..}.
    Json jwk(const QString& kid) const;
    // The compact JWS of the header and claims, signed with RS256.
    QString sign(const Json& header, const Json& claims) const;
    // The same over segments given as text (for malformed headers).
    QString signSegments(const QString& header, const QString& payload) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

class TableTransport final : public CloudHTTPTransport {
public:
    QCoro::Task<CloudHTTPResponse> send(CloudHTTPRequest request, qint64 maxResponseBytes,
                                        std::stop_token stop = {}) override;

    void answer(const QString& url, int status, QByteArray body) { table_.insert(url, {status, std::move(body)}); }
    void answer(const QString& url, const Json& body) { answer(url, 200, json::serialize(body)); }
    int requestCount(const QString& url) const { return counts_.value(url); }
    int totalRequests() const { return total_; }
    const std::vector<CloudHTTPRequest>& requests() const { return requests_; }

private:
    std::vector<CloudHTTPRequest> requests_;
    QHash<QString, CloudHTTPResponse> table_;
    QHash<QString, int> counts_;
    int total_ = 0;
};

} // namespace tw::test
