#pragma once

// The data preview of one signed-in account session: what the account
// holds, and how this computer's data kept without an account (the guest
// data) compares with it, before anything is imported or synced. It reads
// the account's business objects through the account's data session in
// bounded, checked pages and never writes, uploads or changes anything;
// every notice says so.
//
// Two depths, one operation: refresh(false) reads the account's catalogue
// only and counts its entries per kind; refresh(true) also reads the guest
// data, indexes it, reads every account object page by page (64 objects
// and 1 MiB a page, one retry at 16 MiB for a page whose first object
// alone does not fit, 32 MiB in all) and counts the guest records that are
// new, identical or in conflict. The snapshot and every page are checked
// against each other and against the bounds the data session was asked to
// keep (the comparison rules below), since the account may change while
// it is read.
//
// Each run is fenced by a generation that only reset() renews and by the
// owner's isCurrent(): after every wait the run checks its cancellation,
// its generation, isCurrent() and that the data session is still active,
// and a run whose generation was replaced publishes nothing. The data
// session outlives a successful run and is used again by the next one; a
// failed current run deactivates it. The indexing and the page comparisons
// run on workers and stop when the run is cancelled.
//
// A QObject of the UI thread; the personal account store owns it (one per
// account session) and hands it the closures through which it reaches the
// data session, the guest data and the session check. changed() follows
// summary, busy, unavailable and notice, each only on a change, except
// that every write of the summary signals.

#include "cloud/DesktopCloudDataSessionServing.h"
#include "cloud/data/DesktopCloudBusinessReader.h"
#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayload.h"
#include "foundation/WeakFactory.h"
#include "sync/preview/DesktopCloudPreviewSummary.h"

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QHash>
#include <QString>
#include <QUuid>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

namespace tw {

struct DesktopCloudGuestSnapshot;

// A snapshot or page that breaks the preview's rules; no user text of its
// own (the coordinator shows one notice for every case).
class DesktopCloudPreviewError : public std::exception {
public:
    enum class Case {
        // A page does not match the snapshot it claims to continue.
        changed,
        // A snapshot, a page or the guest data breaks a rule of form.
        invalid,
        // A bound of the preview is exceeded.
        oversized,
    };
    explicit DesktopCloudPreviewError(Case value) : case_(value) {}
    static DesktopCloudPreviewError changed() { return DesktopCloudPreviewError(Case::changed); }
    static DesktopCloudPreviewError invalid() { return DesktopCloudPreviewError(Case::invalid); }
    static DesktopCloudPreviewError oversized() { return DesktopCloudPreviewError(Case::oversized); }
    Case value() const { return case_; }
    const char* what() const noexcept override;
    friend bool operator==(const DesktopCloudPreviewError& a, const DesktopCloudPreviewError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

class DesktopCloudDataCoordinator : public QObject {
    Q_OBJECT
public:
    // Opens a data session for the bound account session; fails with
    // CloudError::sessionChanged once that session is no longer current.
    using Prepare = std::function<QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>>()>;
    // Reads the guest data; a stop of the token (the run's cancellation)
    // ends it with CancellationError.
    using Guest = std::function<QCoro::Task<DesktopCloudGuestSnapshot>(std::stop_token)>;
    // Whether the bound account session is still current and a preview may
    // run.
    using IsCurrent = std::function<bool()>;

    // The bounds of one preview.
    static constexpr std::int64_t maximumTotalBytes = DesktopCloudBusinessReader::maximumSnapshotBytes; // 32 MiB
    static constexpr int pageRecords = 64;
    static constexpr std::int64_t pageBytes = 1024 * 1024;
    static constexpr std::int64_t retryPageBytes = DesktopCloudBusinessReader::maximumPageBytes; // 16 MiB
    static constexpr std::int64_t maximumMetadataBytes = 1024 * 1024;
    static constexpr std::size_t maximumEntries = 2048;
    static constexpr std::size_t maximumConversations = 1000;

    DesktopCloudDataCoordinator(Prepare prepare, Guest guest, IsCurrent isCurrent, QObject* parent = nullptr);
    ~DesktopCloudDataCoordinator() override;

    // --- observed -----------------------------------------------------------
    const std::optional<DesktopCloudPreviewSummary>& summary() const { return summary_; }
    bool busy() const { return busy_; }
    // The last run found the account's encrypted data service not offered.
    bool unavailable() const { return unavailable_; }
    // The one message of the last run that did not end normally, in the
    // language current when it was set.
    const std::optional<QString>& notice() const { return notice_; }

    // Whether a data session is held for the next run.
    bool holdsDataSession() const { return static_cast<bool>(access_); }

    // --- operations ---------------------------------------------------------
    // Starts a run and waits for its end; never fails. Refused (nothing
    // changes) while busy, while isCurrent() is false, or when `stop` is
    // already requested; a stop while it waits cancels the run.
    QCoro::Task<void> refresh(bool comparingContent, std::stop_token stop = {});
    // Ends whatever runs and clears what is shown; the data session held is
    // deactivated and dropped.
    void reset();

    // --- the comparison rules (pure, any thread) ----------------------------

    // The guest records by record path, each with the digest its indexing
    // computed (so that no guest record is encoded twice).
    struct GuestIndex {
        struct Entry {
            std::size_t position = 0; // into *payloads
            QByteArray digest;
        };
        std::shared_ptr<const std::vector<VaultPayload>> payloads;
        QHash<QString, Entry> byPath;
        std::size_t size() const { return byPath.size(); }
    };

    // What one page adds.
    struct Delta {
        // The page's account records that carry a payload, per kind.
        std::map<VaultObjectKind, int> counts;
        // Lower-cased identifiers of the page's conversations.
        std::set<QString> conversations;
        // Guest records met on this page with the same content / with other.
        int identical = 0;
        int conflicts = 0;
        friend bool operator==(const Delta&, const Delta&) = default;
    };

    // DesktopCloudPreviewError oversized or invalid.
    static void validateSnapshot(const DesktopCloudBusinessSnapshot& snapshot, std::int64_t budget);
    // DesktopCloudPreviewError invalid (form) or changed (content).
    static void validatePage(const DesktopCloudBusinessPage& page, const DesktopCloudBusinessSnapshot& snapshot,
                             std::int64_t expectedStart, std::int64_t previousCumulativeBytes);
    // invalid for a credential among the payloads; the merge preview's
    // failures (identifiers, duplicates, more than 1,000 conversations,
    // sizes) unchanged; CancellationError once `stop` is requested.
    static GuestIndex guestIndex(std::shared_ptr<const std::vector<VaultPayload>> payloads, std::stop_token stop = {});
    // The merge preview's failures unchanged; CancellationError once `stop`
    // is requested.
    static Delta pageDelta(const DesktopCloudBusinessPage& page, const GuestIndex& guests, std::stop_token stop = {});
    static std::map<VaultObjectKind, int> countsByKind(const std::vector<VaultPayload>& payloads);
    // Every entry of the snapshot by kind.
    static DesktopCloudPreviewSummary catalogueSummary(const DesktopCloudBusinessSnapshot& snapshot);

    // The notice of a failed run (the text in the current language); none
    // for a cancellation.
    static QString noticeFor(const std::exception_ptr& failure);

Q_SIGNALS:
    void changed();

private:
    struct Work;

    QCoro::Task<void> perform(QUuid generation, bool comparingContent, std::shared_ptr<Work> work);
    // The checks after every wait: CancellationError when the run was
    // cancelled (or its owner is gone), CloudError::sessionChanged when the
    // generation moved on, the session is no longer current or `session`
    // is no longer active.
    void check(QUuid generation, const Work& work, const DesktopCloudDataSessionServing& session) const;
    void fail(QUuid generation, const std::exception_ptr& failure, std::optional<DesktopCloudPreviewSummary> catalogue);
    void finish(QUuid generation);

    void setSummary(std::optional<DesktopCloudPreviewSummary> summary);
    void setBusy(bool value);
    void setUnavailable(bool value);
    void setNotice(std::optional<QString> notice);

    std::optional<DesktopCloudPreviewSummary> summary_;
    bool busy_ = false;
    bool unavailable_ = false;
    std::optional<QString> notice_;
    Prepare prepare_;
    Guest guest_;
    IsCurrent isCurrent_;
    std::shared_ptr<DesktopCloudDataSessionServing> access_;
    QUuid generation_;
    std::shared_ptr<Work> work_;

    WeakFactory<DesktopCloudDataCoordinator> weak_{this};
};

} // namespace tw
