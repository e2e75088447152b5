// The data preview's content comparison of 1,000 conversations (about
// 32 MiB of payload, the largest preview) beside the business reader alone
// reading the same snapshot and pages, in the same run and over the same
// replica file.
//
// The account's replica holds 1,000 sealed conversations; the guest data
// are the same 1,000 records, so every account record is met by a guest
// record and both are encoded and hashed (the dearest case). The preview
// runs as the program runs it: the coordinator on this (the UI) thread, the
// guest index and the page comparisons on workers, its data session the
// reader's snapshot and pages with the position moved past each page, as
// the account's data session moves it. The guest snapshot itself (reading
// the history files) is not part of it: the guest's benchmark times that.
//
// Each turn measures both, in alternating order. Target: 1.3x the reader
// alone. Prints both figures with met or MISSED; exits with status 1 when
// the target is missed.

#include "cloud/CloudReplicaLease.h"
#include "cloud/DesktopCloudDataSessionServing.h"
#include "cloud/VaultScope.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/data/DesktopCloudBusinessReader.h"
#include "cloud/data/DesktopCloudRuntimeBinding.h"
#include "cloud/replica/CloudReplicaActor.h"
#include "cloud/vault/CloudVaultRecords.h"
#include "cloud/vault/VaultEnvelope.h"
#include "cloud/vault/VaultEnvelopeCrypto.h"
#include "cloud/vault/VaultRootKey.h"
#include "foundation/Async.h"
#include "sync/guest/DesktopCloudGuestSnapshot.h"
#include "sync/preview/DesktopCloudDataCoordinator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/BenchFigures.h"
#include "../support/ConversationReplica.h"

namespace {

using namespace tw;

constexpr int turns = 5;
constexpr int conversations = bench::replicaConversations;
struct Fixture {
    QString base;
    VaultScope scope = bench::replicaScope();
    VaultRootKey root{1};
    std::shared_ptr<CloudReplicaActor> actor;
    std::vector<VaultConversationPayload> records;
    std::int64_t payloadBytes = 0;

    std::shared_ptr<const VaultRootKeys> roots() const
    {
        auto keys = std::make_shared<VaultRootKeys>();
        keys->push_back(root.duplicate());
        return keys;
    }
};

void fill(Fixture& fixture)
{
    auto keep = [&](const VaultConversationPayload& conversation, const VaultSealContext&) {
        fixture.records.push_back(conversation);
        fixture.payloadBytes += VaultPayload(conversation).canonicalJSON().size();
    };
    fixture.actor = bench::fillConversationReplica(fixture.scope, fixture.base, fixture.root, keep);
}

// The account's data session as far as the preview uses it: the reader's
// snapshot and pages, the position moved past each page handed out.
class ReaderDataSession final : public DesktopCloudDataSessionServing {
public:
    explicit ReaderDataSession(const Fixture& fixture)
        : reader_(fixture.actor, fixture.scope, [] {}), roots_(fixture.roots())
    {
    }

    bool isActive() const override { return active_; }
    void deactivate() override { active_ = false; }
    void dropRuntimeAttempts() override {}
    QCoro::Task<void> closed() override { co_return; }

    QCoro::Task<DesktopCloudBusinessSnapshot> openBusinessSnapshot(std::int64_t maximumTotalBytes,
                                                                   std::stop_token) override
    {
        QCoro::Task<DesktopCloudBusinessSnapshot> making = reader_.makeSnapshot(maximumTotalBytes);
        co_return co_await std::move(making);
    }
    QCoro::Task<DesktopCloudBusinessPage> businessPage(QUuid snapshotID, int maximumRecords, std::int64_t maximumBytes,
                                                       std::stop_token) override
    {
        QCoro::Task<DesktopCloudBusinessPage> paging = reader_.page(snapshotID, maximumRecords, maximumBytes, roots_);
        DesktopCloudBusinessPage page = co_await std::move(paging);
        reader_.commit(page);
        co_return page;
    }

    // Nothing else is used by the preview.
    QCoro::Task<CloudReplicaStatus> replicaStatus(std::stop_token) override { throw unused(); }
    QCoro::Task<std::vector<CloudReplicaEntry>> replicaEntries(std::optional<QString>, int, std::stop_token) override
    {
        throw unused();
    }
    QCoro::Task<std::optional<VaultPayload>> payload(VaultObjectKind, QString, std::stop_token) override
    {
        throw unused();
    }
    QCoro::Task<void> saveLocalPayload(VaultPayload, std::stop_token) override { throw unused(); }
    QCoro::Task<void> deleteLocalObject(VaultObjectKind, QString, std::stop_token) override { throw unused(); }
    QCoro::Task<CloudSyncReport> sync(std::stop_token) override { throw unused(); }
    QCoro::Task<CloudBindingPlan> bindingPlan(std::stop_token) override { throw unused(); }
    QCoro::Task<DesktopCloudBindingEligibility> bindingEligibility(std::set<VaultModelProtocol>,
                                                                   std::stop_token) override
    {
        throw unused();
    }
    QCoro::Task<DesktopCloudPublishedBindings> publishBindings(std::set<VaultModelProtocol>, std::stop_token) override
    {
        throw unused();
    }
    QCoro::Task<std::optional<DesktopCloudPublishedBindings>> publishedBindings(std::set<VaultModelProtocol>,
                                                                                std::stop_token) override
    {
        throw unused();
    }
    QCoro::Task<std::shared_ptr<DesktopCloudRuntimeBinding>>
    runtimeBinding(QUuid, DesktopCloudRuntimeBindingKind, QString, std::set<VaultModelProtocol>,
                   std::stop_token) override
    {
        throw unused();
    }
    QCoro::Task<std::vector<CloudConflictCopy>> unresolvedConflicts(std::optional<QString>, int,
                                                                    std::stop_token) override
    {
        throw unused();
    }
    QCoro::Task<void> resolveCredentialConflict(QString, std::uint64_t, std::int64_t, CloudCredentialConflictSelection,
                                                std::stop_token) override
    {
        throw unused();
    }
    QCoro::Task<CloudBindingPlan> bindingPlan(std::set<VaultModelProtocol>, std::stop_token) override
    {
        throw unused();
    }

private:
    static DesktopCloudRuntimeError unused()
    {
        return DesktopCloudRuntimeError(DesktopCloudRuntimeError::Case::unavailable);
    }
    DesktopCloudBusinessReader reader_;
    std::shared_ptr<const VaultRootKeys> roots_;
    bool active_ = true;
};

double millisecondsOf(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

QCoro::Task<std::int64_t> readEverything(DesktopCloudDataSessionServing& session)
{
    const DesktopCloudBusinessSnapshot snapshot =
        co_await session.openBusinessSnapshot(DesktopCloudBusinessReader::maximumSnapshotBytes);
    std::int64_t records = 0;
    for (;;) {
        const DesktopCloudBusinessPage page =
            co_await session.businessPage(snapshot.id, DesktopCloudDataCoordinator::pageRecords,
                                          DesktopCloudDataCoordinator::pageBytes);
        records += std::int64_t(page.records.size());
        if (!page.hasMore)
            break;
    }
    co_return records;
}

// The reader alone, with the pages the preview asks for.
double readerAlone(const Fixture& fixture)
{
    ReaderDataSession session(fixture);
    std::int64_t records = 0;
    const double ms = millisecondsOf([&] { records = waitFor(readEverything(session)); });
    if (records != conversations) {
        std::fprintf(stderr, "read %lld records\n", static_cast<long long>(records));
        std::exit(1);
    }
    return ms;
}

double preview(const Fixture& fixture)
{
    // The guest data, built before the clock starts (they move into the
    // preview).
    auto guest = std::make_shared<DesktopCloudGuestSnapshot>();
    for (const VaultConversationPayload& record : fixture.records)
        guest->payloads.emplace_back(VaultConversationPayload(record));
    auto session = std::make_shared<ReaderDataSession>(fixture);

    DesktopCloudDataCoordinator coordinator(
        [session]() -> QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> {
            std::shared_ptr<DesktopCloudDataSessionServing> handed = session;
            co_return handed;
        },
        [guest](std::stop_token) -> QCoro::Task<DesktopCloudGuestSnapshot> {
            DesktopCloudGuestSnapshot snapshot = std::move(*guest);
            co_return snapshot;
        },
        [] { return true; });
    const double ms = millisecondsOf([&] { waitFor(coordinator.refresh(true)); });
    const std::optional<DesktopCloudPreviewSummary>& summary = coordinator.summary();
    if (!summary || summary->identicalCount != conversations) {
        std::fprintf(stderr, "the preview did not compare every record: %s\n",
                     coordinator.notice().value_or(QStringLiteral("no summary")).toUtf8().constData());
        std::exit(1);
    }
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    Fixture fixture;
    fixture.base = folder.path() + QStringLiteral("/replicas");
    fill(fixture);
    std::printf("%d conversations, %.1f MiB of payload, each on both sides\n", conversations,
                double(fixture.payloadBytes) / 1048576.0);

    bench::Figures ours, reader;
    for (int turn = 0; turn < turns; ++turn) {
        if (turn % 2 == 0)
            reader.add(readerAlone(fixture));
        ours.add(preview(fixture));
        if (turn % 2 == 1)
            reader.add(readerAlone(fixture));
    }
    waitFor(fixture.actor->close());

    const double ratio = reader.median() > 0 ? ours.median() / reader.median() : 0;
    const bool met = ratio <= 1.3;
    std::printf("%-44s %9.1f ms  reader %9.1f ms  %.2fx (target <= 1.3x) %s\n",
                "data preview, 1,000 conversations", ours.median(), reader.median(), ratio, met ? "met" : "MISSED");
    std::printf("  preview %.1f to %.1f ms, reader %.1f to %.1f ms over %d turns\n", ours.min(), ours.max(),
                reader.min(), reader.max(), turns);
    return met ? 0 : 1;
}
