/*
 * Builds vault records with fixed field values and plays a cloud session over an in-memory list of
 * objects. A test first fills the list through add() and addDeleted(), then opens a snapshot,
 * which sets the read position and the running byte total back to zero. Each page then starts
 * where the last successful one ended and moves both forward, so pages come in order and cannot be
 * asked for by index. Opening another snapshot replaces the identifier that page requests must
 * carry.
 */
#include "sync/preview/PreviewTestKit.h"

#include "cloud/CloudError.h"
#include "cloud/vault/VaultSecretBytes.h"
#include "foundation/Uuid.h"

#include <algorithm>
#include <utility>

namespace tw::test {

QString objectID(int n)
{
    // The number is padded to eight hexadecimal digits, so 26 gives
    // "0000001a-5a5a-4b4b-8c8c-000000000000".
    return QStringLiteral("%1-5a5a-4b4b-8c8c-000000000000").arg(n, 8, 16, QLatin1Char('0'));
}

VaultConversationPayload conversationRecord(const QString& id, const std::string& title, const std::string& text)
{
    VaultConversationPayload payload;
    payload.id = id.toStdString();
    payload.title = title;
    payload.updatedAt = "2026-03-01T09:16:30Z";
    // The message takes the first 30 of the conversation identifier's 36 characters, so
    // objectID(1) gives "00000001-5a5a-4b4b-8c8c-000000aaaaaa": still in UUID form, yet different
    // from the conversation's own.
    payload.messages.push_back(VaultMessagePayload{QString(id.left(30) + QStringLiteral("aaaaaa")).toStdString(),
                                                   "user", text, std::string("2026-03-01T09:16:00Z"),
                                                   VaultMessageTimeSource::provided, "completed", std::nullopt,
                                                   std::nullopt, std::nullopt});
    return payload;
}

VaultConnectionPayload connectionRecord(const QString& id, const std::string& name)
{
    VaultConnectionPayload payload;
    payload.id = id.toStdString();
    payload.type = VaultConnectionType::ssh;
    payload.displayName = name;
    payload.host = "web-01.example.net";
    payload.port = 22;
    payload.username = "ops";
    payload.authMethod = VaultConnectionAuthMethod::password;
    return payload;
}

VaultModelProfilePayload modelProfileRecord(const QString& id, const std::string& name)
{
    VaultModelProfilePayload payload;
    payload.id = id.toStdString();
    payload.name = name;
    payload.provider = "openai";
    payload.endpoint = "https://api.example.net/v1";
    payload.model = "gpt-test";
    payload.protocolName = "openAIChatCompletions";
    return payload;
}

VaultTaskReceiptPayload taskReceiptRecord(const QString& id, const std::string& summary)
{
    return VaultTaskReceiptPayload{id.toStdString(), "assistant", "completed", summary, "2026-03-01T09:20:00Z"};
}

VaultCredentialPayload credentialRecord(const QString& id, const QString& bindingID, const QByteArray& secret)
{
    // The fingerprint is a fixed fill of 32 bytes and is not computed from bindingID.
    return VaultCredentialPayload::make(id.toStdString(), bindingID.toStdString(), VaultCredentialType::password,
                                        QByteArray(32, '\x11'), VaultSecretBytes::copyOf(secret));
}

CloudReplicaEntry liveEntry(VaultObjectKind kind, const QString& id)
{
    CloudReplicaEntry entry;
    entry.kind = kind;
    entry.id = id;
    entry.serverRevision = 1;
    return entry;
}

void ScriptedBusinessSession::add(DesktopCloudBusinessPayload payload, std::optional<std::int64_t> bytes)
{
    Object object;
    // Kind, identifier and byte count are read before the payload is moved from below.
    object.entry = liveEntry(payload.kind(), payload.id());
    object.bytes = bytes.value_or(payload.byteCount());
    object.payload = std::move(payload);
    objects.push_back(std::move(object));
}

void ScriptedBusinessSession::addDeleted(VaultObjectKind kind, const QString& id)
{
    // The payload stays unset and the count stays 0, so a deleted object takes a record's place in
    // a page but none of its byte budget.
    Object object;
    object.entry = liveEntry(kind, id);
    object.entry.isDeleted = true;
    objects.push_back(std::move(object));
}

QCoro::Task<DesktopCloudBusinessSnapshot> ScriptedBusinessSession::openBusinessSnapshot(std::int64_t maximumTotalBytes,
                                                                                        std::stop_token)
{
    // Counted before the gate, so a test can see that a call has arrived while it is still held.
    ++snapshots;
    // The exchange empties the member, so only this call waits, and the local pointer keeps the
    // gate alive across the suspension.
    if (std::shared_ptr<CallGate> gate = std::exchange(snapshotGate, nullptr))
        co_await gate->pass();
    if (std::exception_ptr failure = std::exchange(snapshotFailure, nullptr))
        std::rethrow_exception(failure);
    // Checked after the gate, so a session deactivated while the call was held ends in
    // sessionChanged.
    if (!active)
        throw CloudError::sessionChanged();
    DesktopCloudBusinessSnapshot snapshot;
    snapshot.id = makeUuid();
    for (const Object& object : objects)
        snapshot.entries.push_back(object.entry);
    snapshot.metadataBytes = metadataBytes;
    snapshot.maximumTotalBytes = maximumTotalBytes;
    snapshot_ = snapshot.id;
    maximumTotal_ = maximumTotalBytes;
    position_ = 0;
    cumulative_ = 0;
    co_return snapshot;
}

QCoro::Task<DesktopCloudBusinessPage> ScriptedBusinessSession::businessPage(QUuid snapshotID, int maximumRecords,
                                                                             std::int64_t maximumBytes, std::stop_token)
{
    // Recorded before the checks, so refused requests appear in the list too.
    pageBudgets.push_back(maximumBytes);
    if (std::shared_ptr<CallGate> gate = std::exchange(pageGate, nullptr))
        co_await gate->pass();
    if (!active)
        throw CloudError::sessionChanged();
    if (maximumRecords < 1 || maximumRecords > 64 || maximumBytes < 1 || maximumBytes > 16 * 1024 * 1024)
        throw DesktopCloudBusinessReadError::invalidRequest();
    if (snapshotID != snapshot_)
        throw DesktopCloudBusinessReadError::snapshotChanged();

    DesktopCloudBusinessPage page;
    page.snapshotID = snapshotID;
    page.startIndex = std::int64_t(position_);
    std::size_t at = position_;
    std::int64_t bytes = 0;
    while (at < objects.size() && int(page.records.size()) < maximumRecords) {
        const Object& object = objects[at];
        // With a budget of 100 and objects of 60, 30 and 20 bytes, the page takes two (90) and the
        // third opens the next page.
        if (bytes + object.bytes > maximumBytes) {
            if (page.records.empty())
                throw DesktopCloudBusinessReadError::objectExceedsPageBudget();
            break;
        }
        // With a total of 150 and 90 already read, an object of 40 fits (130) but a further 30
        // does not (160). The page ends there, and the next request throws.
        if (cumulative_ + bytes + object.bytes > maximumTotal_) {
            if (page.records.empty())
                throw DesktopCloudBusinessReadError::snapshotBudgetExceeded();
            break;
        }
        bytes += object.bytes;
        page.records.push_back(DesktopCloudBusinessRecord{object.entry, object.payload});
        ++at;
    }
    page.endIndex = std::int64_t(at);
    page.encodedBytes = bytes;
    page.cumulativeBytes = cumulative_ + bytes;
    page.hasMore = at < objects.size();
    if (tamper)
        tamper(page);
    // Reached only on success, so a refused request leaves the position alone and can be repeated.
    // The values come from the locals, so tamper cannot shift the read.
    position_ = at;
    cumulative_ += bytes;
    co_return page;
}

} // namespace tw::test
