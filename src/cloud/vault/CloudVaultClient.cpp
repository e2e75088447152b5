#include "cloud/vault/CloudVaultClient.h"

#include "cloud/CloudError.h"
#include "cloud/CloudHTTPTransport.h"
#include "cloud/CloudSyncMutationError.h"
#include "cloud/TarnwickAccountClient.h"
#include "cloud/vault/VaultStrictJSON.h"
#include "cloud/vault/VaultWireDecoding.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"

#include <string>
#include <utility>

namespace tw {

namespace {

const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kDelete = QByteArrayLiteral("DELETE");

// Answer bodies below this size are decoded on the caller's thread.
constexpr qsizetype kInlineDecodeBytes = 128 * 1024;

// The document of an answer body: the cap first, then the strict check
// (one pass that keeps the tree). The body is let go as soon as it is read,
// so that a large record is not held twice while it is decoded.
sjson::Value answerDocument(QByteArray body, qsizetype cap)
{
    if (body.size() > cap)
        throw CloudError::responseTooLarge();
    try {
        sjson::Value document = readStrictJSON(body);
        body = QByteArray();
        return document;
    } catch (...) {
        throw CloudError::invalidResponse();
    }
}

// A record decoded from an answer; whatever the decoder refuses, the
// answer is invalid.
template <class Decode>
auto decodeAnswer(QByteArray body, qsizetype cap, Decode decode)
{
    const sjson::Value document = answerDocument(std::move(body), cap);
    try {
        return decode(document);
    } catch (...) {
        throw CloudError::invalidResponse();
    }
}

// The refusal code of a 409 answer: a strict JSON object with a string
// member "error" (other members are ignored).
std::string refusalCode(QByteArray body)
{
    const sjson::Value document = answerDocument(std::move(body), CloudVaultClient::maximumAnswerBytes);
    const sjson::Value* error = document.isObject() ? document.member("error") : nullptr;
    const std::string* code = error != nullptr ? error->asString() : nullptr;
    if (code == nullptr)
        throw CloudError::invalidResponse();
    return *code;
}

[[noreturn]] void throwRefusal(const std::string& code)
{
    using Case = CloudSyncMutationError::Case;
    if (code == "revision_conflict")
        throw CloudSyncMutationError(Case::revisionConflict);
    if (code == "mutation_conflict")
        throw CloudSyncMutationError(Case::mutationConflict);
    if (code == "account_quota")
        throw CloudSyncMutationError(Case::quota);
    if (code == "vault_version_conflict")
        throw CloudSyncMutationError(Case::epochConflict);
    throw CloudError::httpStatus(409);
}

// The receipt of an accepted mutation must be of the version it asked for.
void checkReceipt(const CloudVaultReceipt& receipt, const CloudPreparedMutation& mutation)
{
    const bool deletion = mutation.method() == QString::fromLatin1(kDelete);
    if (receipt.kind != mutation.kind() || receipt.id != mutation.id() || receipt.keyEpoch != mutation.keyEpoch()
        || receipt.revision != mutation.expectedRevision() + 1 || receipt.isDeletion() != deletion)
        throw CloudError::invalidResponse();
}

} // namespace

CloudVaultClient::CloudVaultClient(TarnwickAccountClient* account, VaultScope scope)
    : account_(account), scope_(std::move(scope))
{
}

QCoro::Task<CloudVaultChangePage> CloudVaultClient::changes(std::int64_t after, std::int64_t limit,
                                                            std::stop_token stop) const
{
    if (after < 0 || limit < 1 || limit > maximumPageSize)
        throw CloudError::invalidRequest();
    const QPointer<TarnwickAccountClient> account = account_;
    if (!account)
        throw CloudError::notAuthenticated();
    const QString path = QStringLiteral("/v1/vault/changes?cursor=%1&limit=%2").arg(after).arg(limit);
    CloudHTTPResponse response = co_await account->sendDeviceSignedRequest(scope_, kGet, path, {}, stop);
    throwIfCancelled(stop);
    if (response.statusCode != 200)
        throw CloudError::httpStatus(response.statusCode);
    CloudVaultChangePage page = decodeAnswer(std::move(response.body), maximumAnswerBytes,
                                             [](const sjson::Value& value) { return CloudVaultChangePage::decode(value); });
    page.validate(after, limit);
    co_return page;
}

QCoro::Task<CloudVaultLookup> CloudVaultClient::lookup(VaultObjectKind kind, QString id, std::stop_token stop) const
{
    if (!parseUuid(id))
        throw CloudError::invalidRequest();
    const QPointer<TarnwickAccountClient> account = account_;
    if (!account)
        throw CloudError::notAuthenticated();
    const QString lowered = id.toLower();
    const QString path = QStringLiteral("/v1/vault/objects/") + vaultwire::kindText(kind) + QLatin1Char('/') + lowered;
    const VaultScope scope = scope_;
    CloudHTTPResponse response = co_await account->sendDeviceSignedRequest(scope, kGet, path, {}, stop);
    throwIfCancelled(stop);
    if (response.statusCode == 404)
        co_return CloudVaultLookup::missing();
    if (response.statusCode == 410)
        co_return CloudVaultLookup::deleted();
    if (response.statusCode != 200)
        throw CloudError::httpStatus(response.statusCode);
    // A record may be 24 MiB: a large one's strict read and its decoding
    // (the ciphertext's Base64) run on a worker, not on the caller's thread.
    // A small one is decoded here, which costs less than the hop.
    const bool small = response.body.size() < kInlineDecodeBytes;
    auto decode = [body = std::move(response.body)]() mutable {
        return decodeAnswer(std::move(body), maximumRecordBytes,
                            [](const sjson::Value& value) { return CloudVaultRecord::decode(value); });
    };
    std::optional<CloudVaultRecord> decoded;
    if (small) {
        decoded.emplace(decode());
    } else {
        decoded.emplace(co_await runOnWorker(std::move(decode)));
        throwIfCancelled(stop);
    }
    CloudVaultRecord record = std::move(*decoded);
    if (record.receipt().kind != kind || record.receipt().id != lowered || record.envelope().vaultID() != scope.vaultID)
        throw CloudError::invalidResponse();
    co_return CloudVaultLookup::found(std::move(record));
}

QCoro::Task<CloudVaultReceipt> CloudVaultClient::commit(CloudPreparedMutation mutation, std::stop_token stop) const
{
    co_return co_await upload(std::move(mutation), true, std::move(stop));
}

QCoro::Task<CloudVaultReceipt> CloudVaultClient::send(CloudPreparedMutation mutation, std::stop_token stop) const
{
    co_return co_await upload(std::move(mutation), false, std::move(stop));
}

QCoro::Task<CloudVaultReceipt> CloudVaultClient::upload(CloudPreparedMutation mutation, bool readingRefusals,
                                                        std::stop_token stop) const
{
    if (!(mutation.scope() == scope_))
        throw CloudError::sessionChanged();
    const QPointer<TarnwickAccountClient> account = account_;
    if (!account)
        throw CloudError::notAuthenticated();
    CloudHTTPResponse response = co_await account->sendDeviceSignedRequest(
        mutation.scope(), mutation.method().toLatin1(), mutation.path(), mutation.body(), stop);
    throwIfCancelled(stop);
    if (response.statusCode == 409 && readingRefusals)
        throwRefusal(refusalCode(std::move(response.body)));
    if (response.statusCode != 200)
        throw CloudError::httpStatus(response.statusCode);
    const CloudVaultReceipt receipt =
        decodeAnswer(std::move(response.body), maximumAnswerBytes,
                     [](const sjson::Value& value) { return CloudVaultReceipt::decode(value); });
    checkReceipt(receipt, mutation);
    co_return receipt;
}

} // namespace tw
