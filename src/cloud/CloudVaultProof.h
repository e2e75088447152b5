#pragma once

// What of a vault request is signed, and which vault requests exist at all.
// canonicalRequest() admits only the known request shapes (method, path and
// query) and gives the text that is signed; message() checks a request's
// inputs and builds its cloud-data proof message (CloudDataProof). Pure
// functions, any thread; every refusal is CloudError::invalidRequest.
//
// The known shapes, compared exactly:
//   GET              /v1/vault/changes          query "cursor", "limit"
//   GET POST         /v1/vault/epochs           query "afterEpoch" (GET only)
//   POST             /v1/vault/epochs/complete
//   GET POST         /v1/vault/state
//   PUT              /v1/vault/devices/self/key
//   GET              /v1/vault/devices/self/key-package
//   GET POST         /v1/vault/unlock-requests
//   GET PUT          /v1/vault/recovery-package
//   POST             /v1/vault/members/self/recover
//   POST             /v1/vault/members/statements
//   GET POST         /v1/vault/members/records  query "from" (GET only)
//   GET PUT DELETE   /v1/vault/objects/<kind>/<object ID, lower-case UUID>
//   GET              /v1/vault/unlock-requests/<request ID, UUID>
//   POST             /v1/vault/unlock-requests/<request ID, UUID>/approve
//   POST             /v1/vault/unlock-requests/<request ID, UUID>/open
//   POST             /v1/vault/unlock-requests/<request ID, UUID>/reveal
// A query is accepted only when it is already canonical: names of the row,
// each once with a value, values 0 to 2^63 - 1 in their one decimal
// spelling ("limit" 1 to 100), items sorted by byte order.

#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace tw {

class CloudVaultProof {
public:
    CloudVaultProof() = delete;

    static constexpr qsizetype maximumPathBytes = 4096;
    // Uploads of objects, and every other request body.
    static constexpr qsizetype maximumObjectBodyBytes = 25'165'824; // 24 MiB
    static constexpr qsizetype maximumControlBodyBytes = 131'072;    // 128 KiB
    // Downloads of objects, and every other answer.
    static constexpr qint64 maximumObjectResponseBytes = 25'165'824;
    static constexpr qint64 maximumControlResponseBytes = 131'072;
    static constexpr const char* objectPathPrefix = "/v1/vault/objects/";
    // Turns a path into a URL for the classifier only; a reserved domain
    // that never resolves, and nothing is ever sent to it.
    static constexpr const char* placeholderBaseURL = "https://vault-request.invalid";

    // The URL text's path, or its path, "?" and its query, for an allowed
    // vault request. The URL is read as written (see CloudDataProof.h); its
    // scheme, host and port are not looked at. A fragment, even an empty
    // one, and any escape in the path are refused.
    static QString canonicalRequest(const QString& method, const QString& url);

    // The proof message after the request's own checks, in this order: the
    // account ID is a UUID (either case), the device ID a valid cloud
    // identifier, the nonce 16 to 32 bytes, the body within its cap, no body
    // for "GET", the path at most 4096 UTF-8 bytes, the placeholder base
    // and the path form a URL whose canonical request is exactly the path.
    static QByteArray message(const QString& accountID, const QString& deviceID, const QString& method,
                              const QString& path, QByteArrayView nonce, std::int64_t sentAt, QByteArrayView body);

    // 24 MiB for "PUT" of a path under "/v1/vault/objects/", else 128 KiB.
    static qsizetype requestBodyCap(const QString& method, const QString& path);
    // 24 MiB for "GET" of a URL path under "/v1/vault/objects/", else
    // 128 KiB.
    static qint64 responseBodyCap(const QString& method, const QString& urlPath);
};

} // namespace tw
