#pragma once

// The archived operations tasks of one conversation, page by page (32 a
// page), each row a disclosure that opens into the read-only task card. An
// archive reader: it restores no execution right, approval or grant, and
// its fixed texts say so. Rows are painted in one list view; an open row
// draws its card (AIOpsTaskCardRow) inside the list.
//
// The pages are read through `load`, off the UI thread (the archive's
// files can be large): the first page when the view is first shown, the
// next one from "载入更多任务", which is disabled while a page is loading.
// A failed page shows the caution line and ends paging for the life of the
// view; the tasks shown stay. A page's tasks already shown are not repeated.

#include "ai/scope/AIOpsTask.h"
#include "design/views/TWWidget.h"
#include "foundation/ScopedWork.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

class QAbstractButton;
class QListView;

namespace tw {

class AIOpsTaskCardRow;
class ContentUnavailableView;
class StyledLabel;

class AIOpsTaskHistoryView : public TWWidget {
    Q_OBJECT
public:
    static constexpr qint64 pageSize = 32;

    // The page that starts at `offset`, at most 32 tasks; may throw. The stop
    // token ends it when the view goes.
    using Loader = std::function<QCoro::Task<std::vector<AIOpsTask>>(qint64 offset, std::stop_token stop)>;

    AIOpsTaskHistoryView(Loader load, std::function<void(const AIAssetID&)> onOpenSource,
                         std::function<void()> dismiss, QWidget* parent = nullptr);
    ~AIOpsTaskHistoryView() override;

    // Loads the page after the tasks shown; nothing while one is loading or
    // when no further page may exist.
    void loadMore();

    const std::vector<AIOpsTask>& tasks() const { return tasks_; }
    bool hasMore() const { return hasMore_; }
    bool isLoading() const { return work_.isRunning(); }
    const std::optional<QString>& error() const { return error_; }
    // Opens or closes the row of a task (the disclosure's click).
    void setExpanded(const QUuid& taskID, bool expanded);
    bool isExpanded(const QUuid& taskID) const;

    QAbstractButton* closeButton() const;
    QAbstractButton* loadMoreButton() const;
    QListView* listView() const;
    ContentUnavailableView* emptyState() const;

    QSize sizeHint() const override { return {600, 580}; }

protected:
    void onFirstAppear() override;
    void paintEvent(QPaintEvent* event) override;

private:
    class Model;
    class Delegate;
    class ListView;
    void applyPage(std::vector<AIOpsTask> page);
    void applyFailure();
    void refreshChrome();
    int listWidth() const;
    // The card of an open row, kept per task so that its own state (the
    // open evidence group) survives new pages.
    AIOpsTaskCardRow& cardFor(const AIOpsTask& task);

    Loader load_;
    std::function<void(const AIAssetID&)> onOpenSource_;
    std::function<void()> dismiss_;
    std::vector<AIOpsTask> tasks_;
    bool hasMore_ = true;
    std::optional<QString> error_;
    Model* model_ = nullptr;
    ListView* list_ = nullptr;
    ContentUnavailableView* empty_ = nullptr;
    QAbstractButton* close_ = nullptr;
    QAbstractButton* more_ = nullptr;
    StyledLabel* errorLabel_ = nullptr;
    std::map<QUuid, std::unique_ptr<AIOpsTaskCardRow>> cards_;
    std::set<QUuid> expanded_;
    ScopedWork work_{this};
};

} // namespace tw
