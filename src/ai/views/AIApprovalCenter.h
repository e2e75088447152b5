#pragma once

// The assistant's panel of every remote action across conversations, in
// three sections: pending proposals as full approval cards to decide in
// place, running and past actions as rows that open into the same card,
// and older audit records paged in from the archive on demand. The panel
// follows an approval clock over the caller's records, so a lapsing
// proposal moves to history by itself. What it shows lives in
// AIApprovalCenterState.

#include "ai/approvals/AIApprovalCenterState.h"
#include "ai/actions/AIApprovalClock.h"
#include "ai/views/AIApprovalViewParts.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/SheetControls.h"
#include "design/views/TWTextControls.h"

#include <QScrollArea>

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

class QAbstractButton;
class QVBoxLayout;

namespace tw {

class AIActionApprovalCard;

class AIApprovalCenter : public QWidget {
    Q_OBJECT
public:
    using SessionTitle = std::function<QString(const QUuid& sessionID)>;
    using ApprovalCard = std::function<AIActionApprovalCard*(const AIActionRecord& record, QWidget* parent)>;

    AIApprovalCenter(QList<AIActionRecord> records, SessionTitle sessionTitle, ApprovalCard approvalCard,
                     std::function<void()> onClose, AIApprovalCenterState::HistoryProvider historyProvider,
                     int historyCount, const AIApprovalTimeSources& sources,
                     QWidget* parent = nullptr);
    ~AIApprovalCenter() override;

    // The caller's newer records (the view state stays).
    void setRecords(QList<AIActionRecord> records, int historyCount);

    const AIApprovalCenterState& state() const { return state_; }
    const AIApprovalClock& clock() const { return *clock_; }
    void selectSection(AIApprovalSection section);
    // The load button's action.
    void loadOlderHistory();

    TWSegmented* picker() const { return picker_; }
    QAbstractButton* closeButton() const { return close_; }
    QAbstractButton* loadButton() const { return load_; }
    // The rows shown now, in order: the pending cards or the disclosure
    // rows, each named by its accessibility identifier.
    QList<QWidget*> rows() const;
    // The empty state's title; empty while rows show.
    QString emptyTitle() const;
    QString errorText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // A shown row and what it was made from; it is made again only when one
    // of these changes, so an open row, a card's own state and the scroll
    // position survive a refresh.
    struct ShownRow {
        AIActionRecord record;
        AIApprovalSection section;
        QString status;
        QString sessionTitle;
        QPointer<QWidget> widget;
    };

    void rebuild();
    QWidget* makeRow(const AIActionRecord& record, Date now);

    AIApprovalCenterState state_;
    SessionTitle sessionTitle_;
    ApprovalCard approvalCard_;
    std::function<void()> onClose_;
    std::unique_ptr<AIApprovalClock> clock_;
    QPointer<TWSegmented> picker_;
    QPointer<QAbstractButton> close_;
    QPointer<QAbstractButton> load_;
    QPointer<StyledLabel> error_;
    QPointer<QScrollArea> scroll_;
    QPointer<QWidget> list_;
    QVBoxLayout* column_ = nullptr; // the rows' column inside list_
    std::map<QUuid, ShownRow> shownRows_;
    QPointer<ContentUnavailableView> empty_;
    QVBoxLayout* listArea_ = nullptr;
};

} // namespace tw
