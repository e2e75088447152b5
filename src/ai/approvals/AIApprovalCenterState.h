#pragma once

// What the approval center shows and does, without widgets: each record's
// section at a moment, the records of the selected section newest first,
// the three segment counts, the older audit records paged in from the
// archive, and the section chosen when the panel comes on screen. Main
// thread only; the history provider runs synchronously in the load.

#include "ai/actions/AIActionRecord.h"
#include "foundation/Date.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <array>
#include <functional>
#include <optional>

namespace tw {

enum class AIApprovalSection { pending, running, history };

// The three sections in their order.
const std::array<AIApprovalSection, 3>& allApprovalSections();
// "待审批", "执行中", "历史记录" in the application's language.
QString sectionName(AIApprovalSection section);
// Pending while a proposal (or a record waiting for elevation) has not
// lapsed; running while an approved record has not lapsed, and while it
// executes or waits for its verification; history otherwise.
AIApprovalSection approvalSection(const AIActionRecord& record, const Date& now);

class AIApprovalCenterState {
public:
    // Reads older archived records from an offset (counted from the
    // newest); throws on failure.
    using HistoryProvider = std::function<QList<AIActionRecord>(int offset)>;
    // The caller's records already hold the newest 256 archived ones.
    static constexpr int firstHistoryOffset = 256;

    AIApprovalCenterState(QList<AIActionRecord> records, HistoryProvider historyProvider, int historyCount);

    // The caller's newer records and archive size; the view state stays.
    void setRecords(QList<AIActionRecord> records, int historyCount);
    const QList<AIActionRecord>& records() const { return records_; }

    AIApprovalSection section() const { return section_; }
    void setSection(AIApprovalSection section) { section_ = section; }

    // The selected section's records at `now`: the caller's records, then
    // the paged-in ones not among them, sorted newest first (equal creation
    // times keep that order).
    QList<AIActionRecord> shownRecords(const Date& now) const;
    // The caller's records in a section at `now` (paged-in records are not
    // counted).
    int count(AIApprovalSection section, const Date& now) const;
    // "<name> <count>" of a segment.
    QString segmentTitle(AIApprovalSection section, const Date& now) const;
    // "暂无" joined with the selected section's name.
    QString emptyTitle() const;

    // The row status of a running or history row: "已过期" for a lapsed
    // record, else the state's label.
    static QString rowStatus(const AIActionRecord& record, const Date& now);
    // The device name of a row.
    static QString deviceName(const AIActionProposal& proposal);

    bool isExpanded(const QUuid& proposalID) const { return expanded_.contains(proposalID); }
    void setExpanded(const QUuid& proposalID, bool expanded);

    // The "载入更早的审计记录" button: in the history section, with a
    // provider, while the offset is below the archive's size.
    bool showsLoadButton() const;
    // Reads the page at the offset: on success the records are appended,
    // the offset grows by their number and the error clears; on failure
    // the error is set and nothing else changes.
    void loadOlderHistory();
    const QList<AIActionRecord>& archived() const { return archived_; }
    int historyOffset() const { return historyOffset_; }
    const std::optional<QString>& historyError() const { return historyError_; }

    // When the panel comes on screen: keeps the section while a record is
    // pending, else running when a record runs, else history. Each record
    // is judged at the time `now` returns when it is asked.
    void selectInitialSection(const std::function<Date()>& now);

private:
    QList<AIActionRecord> records_;
    HistoryProvider historyProvider_;
    int historyCount_;
    AIApprovalSection section_ = AIApprovalSection::pending;
    QSet<QUuid> expanded_;
    QList<AIActionRecord> archived_;
    int historyOffset_ = firstHistoryOffset;
    std::optional<QString> historyError_;
};

} // namespace tw
