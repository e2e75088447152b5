/*
 * Sorts action records into three sections by state and expiry, and keeps the view state around
 * them. The caller's records and the pages loaded from the history provider stay in separate
 * lists, merged only when the shown rows are built. A record's section is recomputed from the time
 * passed in and not stored, so a record moves between sections as time passes without any update
 * here.
 */
#include "ai/approvals/AIApprovalCenterState.h"

#include "ai/approvals/AIActionApprovalCardModel.h"
#include "ai/actions/AIApprovalClock.h"
#include "foundation/AppLanguage.h"

#include <algorithm>
#include <exception>

namespace tw {

const std::array<AIApprovalSection, 3>& allApprovalSections()
{
    static const std::array<AIApprovalSection, 3> sections{AIApprovalSection::pending, AIApprovalSection::running,
                                                           AIApprovalSection::history};
    return sections;
}

QString sectionName(AIApprovalSection section)
{
    switch (section) {
    case AIApprovalSection::pending:
        return localized("待审批");
    case AIApprovalSection::running:
        return localized("执行中");
    case AIApprovalSection::history:
        return localized("历史记录");
    }
    return {};
}

// Expiry is tested only for proposed, elevation-waiting and approved records; one that is
// executing stays running however late it is. With expiresAt at 100, a proposed record is pending
// at 99 and history at 100.
AIApprovalSection approvalSection(const AIActionRecord& record, const Date& now)
{
    const bool open = record.proposal.expiresAt > now;
    switch (record.state) {
    case AIActionState::proposed:
    case AIActionState::requiresLocalElevation:
        return open ? AIApprovalSection::pending : AIApprovalSection::history;
    case AIActionState::approved:
        return open ? AIApprovalSection::running : AIApprovalSection::history;
    case AIActionState::executing:
    case AIActionState::commandSucceeded:
        return AIApprovalSection::running;
    default:
        return AIApprovalSection::history;
    }
}

AIApprovalCenterState::AIApprovalCenterState(QList<AIActionRecord> records, HistoryProvider historyProvider,
                                             int historyCount)
    : records_(std::move(records)), historyProvider_(std::move(historyProvider)), historyCount_(historyCount)
{
}

// Loaded pages and their offset stay as they are; a record that is now in both lists is filtered
// out in shownRecords.
void AIApprovalCenterState::setRecords(QList<AIActionRecord> records, int historyCount)
{
    records_ = std::move(records);
    historyCount_ = historyCount;
}

QList<AIActionRecord> AIApprovalCenterState::shownRecords(const Date& now) const
{
    // Ids held by the caller's list: an archived copy of the same proposal is skipped, so the
    // caller's version is the one shown.
    QSet<QUuid> live;
    for (const AIActionRecord& record : records_)
        live.insert(record.proposal.id);
    QList<AIActionRecord> shown;
    for (const AIActionRecord& record : records_)
        if (approvalSection(record, now) == section_)
            shown.append(record);
    for (const AIActionRecord& record : archived_)
        if (!live.contains(record.proposal.id) && approvalSection(record, now) == section_)
            shown.append(record);
    std::stable_sort(shown.begin(), shown.end(), [](const AIActionRecord& a, const AIActionRecord& b) {
        return a.proposal.createdAt > b.proposal.createdAt;
    });
    return shown;
}

int AIApprovalCenterState::count(AIApprovalSection section, const Date& now) const
{
    return int(std::count_if(records_.begin(), records_.end(), [&](const AIActionRecord& record) {
        return approvalSection(record, now) == section;
    }));
}

QString AIApprovalCenterState::segmentTitle(AIApprovalSection section, const Date& now) const
{
    return sectionName(section) + QLatin1Char(' ') + QString::number(count(section, now));
}

QString AIApprovalCenterState::emptyTitle() const
{
    return localized("暂无") + sectionName(section_);
}

QString AIApprovalCenterState::rowStatus(const AIActionRecord& record, const Date& now)
{
    // Expiry is checked before the label, with the same boundary as approvalSection: expiresAt
    // equal to now counts as lapsed.
    if (isPending(record.state) && record.proposal.expiresAt <= now)
        return localized("已过期");
    return label(record.state);
}

QString AIApprovalCenterState::deviceName(const AIActionProposal& proposal)
{
    return AIActionApprovalCardModel::deviceName(proposal);
}

void AIApprovalCenterState::setExpanded(const QUuid& proposalID, bool expanded)
{
    if (expanded)
        expanded_.insert(proposalID);
    else
        expanded_.remove(proposalID);
}

bool AIApprovalCenterState::showsLoadButton() const
{
    // With 300 archived records the offset starts at 256 and the button shows; after a page of 44
    // the offset is 300 and the button goes.
    return section_ == AIApprovalSection::history && historyProvider_ && historyOffset_ < historyCount_;
}

void AIApprovalCenterState::loadOlderHistory()
{
    if (!historyProvider_)
        return;
    try {
        // The provider runs before anything is changed, so a throw leaves the list and offset
        // intact and the same page can be asked for again.
        const QList<AIActionRecord> page = historyProvider_(historyOffset_);
        archived_.append(page);
        historyOffset_ += int(page.size());
        historyError_.reset();
    } catch (const std::exception&) {
        historyError_ = localized("历史读取失败，原文件已保留。");
    }
}

void AIApprovalCenterState::selectInitialSection(const std::function<Date()>& now)
{
    bool running = false;
    for (const AIActionRecord& record : records_) {
        const AIApprovalSection section = approvalSection(record, now());
        if (section == AIApprovalSection::pending)
            return;
        // Not decided at once: a later record may still be pending, which outranks a running one
        // and keeps the current section.
        running = running || section == AIApprovalSection::running;
    }
    section_ = running ? AIApprovalSection::running : AIApprovalSection::history;
}

} // namespace tw
