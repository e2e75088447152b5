#pragma once

// What the data preview's tests share: records of every kind built valid,
// and a data session whose business reads follow the reader's rules over a
// list of objects the test gives (a page from the read position, at most
// the asked number of records and bytes, the first object alone too large
// for the page, the read past its total budget), with each object's byte
// count settable apart from its content, every call counted, and a gate a
// call can be held at.

#include "cloud/LifecycleDataSession.h"
#include "cloud/data/DesktopCloudBusinessReader.h"
#include "cloud/replica/CloudReplicaTypes.h"
#include "cloud/vault/VaultPayload.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "foundation/Completion.h"

#include <QString>
#include <QUuid>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

// "0000000n-5a5a-4b4b-8c8c-000000000000" (lower-case hexadecimal).
QString objectID(int n);

VaultConversationPayload conversationRecord(const QString& id, const std::string& title,
                                            const std::string& text = "df -h shows 91%");
VaultConnectionPayload connectionRecord(const QString& id, const std::string& name);
VaultModelProfilePayload modelProfileRecord(const QString& id, const std::string& name);
VaultTaskReceiptPayload taskReceiptRecord(const QString& id, const std::string& summary);
VaultCredentialPayload credentialRecord(const QString& id, const QString& bindingID, const QByteArray& secret);

// A gate a scripted call waits at until the test opens it.
class CallGate {
public:
    void open(std::exception_ptr failure = nullptr)
    {
        failure_ = failure;
        done_->finish();
    }
    QCoro::Task<void> pass()
    {
        const std::shared_ptr<Completion<void>> done = done_;
        Completion<void>::Awaiter waiting{done};
        co_await waiting;
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    std::shared_ptr<Completion<void>> done_ = Completion<void>::make();
    std::exception_ptr failure_;
};

class ScriptedBusinessSession : public LifecycleDataSession {
public:
    struct Object {
        CloudReplicaEntry entry;
        std::optional<DesktopCloudBusinessPayload> payload;
        // The bytes the object counts in a page (its payload's by default).
        std::int64_t bytes = 0;
    };

    // Objects in the replica's order (kind text, then identifier).
    void add(DesktopCloudBusinessPayload payload, std::optional<std::int64_t> bytes = std::nullopt);
    // A deleted object without content.
    void addDeleted(VaultObjectKind kind, const QString& id);

    bool isActive() const override { return active; }
    void deactivate() override
    {
        ++deactivations;
        active = false;
    }
    void dropRuntimeAttempts() override {}
    QCoro::Task<void> closed() override { co_return; }

    QCoro::Task<DesktopCloudBusinessSnapshot> openBusinessSnapshot(std::int64_t maximumTotalBytes,
                                                                   std::stop_token stop) override;
    QCoro::Task<DesktopCloudBusinessPage> businessPage(QUuid snapshotID, int maximumRecords, std::int64_t maximumBytes,
                                                       std::stop_token stop) override;

    std::vector<Object> objects;
    std::int64_t metadataBytes = 2;
    bool active = true;
    int deactivations = 0;
    int snapshots = 0;
    // The byte budget of every page request, in order.
    std::vector<std::int64_t> pageBudgets;
    // Held calls: the next snapshot or page request waits here once.
    std::shared_ptr<CallGate> snapshotGate;
    std::shared_ptr<CallGate> pageGate;
    // The next snapshot request fails with this once.
    std::exception_ptr snapshotFailure;
    // Applied to every page before it is handed out (a page that lies).
    std::function<void(DesktopCloudBusinessPage&)> tamper;

private:
    QUuid snapshot_;
    std::int64_t maximumTotal_ = 0;
    std::size_t position_ = 0;
    std::int64_t cumulative_ = 0;
};

// The replica entry of a live object that the replica holds as synced.
CloudReplicaEntry liveEntry(VaultObjectKind kind, const QString& id);

} // namespace tw::test
