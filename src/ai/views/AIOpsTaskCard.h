#pragma once

// The card of one operations task: what this device recorded of it (goal,
// scope, facts, command receipts, criterion states), never the model's own
// claims. The live card of a conversation offers a read-only re-check; an
// archived card (isHistorical) offers none and says that it only reads.
//
// AIOpsTaskCardRow is the painted card itself (an AIPaintedRow: it measures
// itself for a width, paints itself and answers the pointer), so lists draw
// cards inside one list view; AIOpsTaskCard hosts one row as a widget for
// screens that show a single card. The row keeps one state of its own, the
// open key-evidence group, closed when the row is made.

#include "ai/scope/AIOpsTask.h"
#include "ai/views/AIPaintedRow.h"
#include "ai/views/AIPaintedRowHost.h"
#include "design/views/TWWidget.h"

#include <QRect>
#include <QString>

#include <functional>
#include <memory>

namespace tw {

class AIOpsTaskCardRow : public AIPaintedRow {
public:
    AIOpsTaskCardRow(AIOpsTask task, bool isWorking, std::function<void()> onRecheck,
                     std::function<void(const AIAssetID&)> onOpenSource, bool isHistorical);
    ~AIOpsTaskCardRow() override;

    const AIOpsTask& task() const { return task_; }
    void setTask(AIOpsTask task);
    bool isWorking() const { return working_; }
    void setWorking(bool working);
    bool isHistorical() const { return historical_; }
    bool showsEvidence() const { return showEvidence_; }
    void setShowsEvidence(bool shows);

    int heightForWidth(int width) const override;
    void paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const override;
    AIPaintedRowResponse mousePress(QPoint position, int width, Qt::MouseButton button) override;
    AIPaintedRowResponse mouseRelease(QPoint position, int width, Qt::MouseButton button) override;
    AIPaintedRowResponse mouseMove(QPoint position, int width) override;
    Qt::CursorShape cursorAt(QPoint position, int width) const override;
    QString toolTipAt(QPoint position, int width) const override;
    // "运维任务，" followed by the status title.
    QString accessibleText() const override;

    // Where the controls sit at a width, in row coordinates; an empty
    // rectangle for a control the card does not show.
    QRect evidenceToggleRect(int width) const;
    QRect recheckButtonRect(int width) const;
    QRect openSourceButtonRect(int width) const;
    // Every text the card shows, in drawing order (tests, accessibility).
    QStringList shownTexts(int width) const;

private:
    struct Layout;
    const Layout& layoutFor(int width) const;
    void invalidate();

    AIOpsTask task_;
    bool working_;
    std::function<void()> onRecheck_;
    std::function<void(const AIAssetID&)> onOpenSource_;
    bool historical_;
    bool showEvidence_ = false;
    int pressed_ = -1;
    int hovered_ = -1;
    mutable std::unique_ptr<Layout> layout_;
};

// One card on its own (a sheet, a test): the painted row in the shared host.
class AIOpsTaskCard : public AIPaintedRowHost {
    Q_OBJECT
public:
    AIOpsTaskCard(AIOpsTask task, bool isWorking, std::function<void()> onRecheck,
                  std::function<void(const AIAssetID&)> onOpenSource, bool isHistorical, QWidget* parent = nullptr);
    ~AIOpsTaskCard() override;

    AIOpsTaskCardRow& row() { return static_cast<AIOpsTaskCardRow&>(*AIPaintedRowHost::row()); }
    const AIOpsTaskCardRow& row() const { return static_cast<const AIOpsTaskCardRow&>(*AIPaintedRowHost::row()); }
    void setTask(AIOpsTask task);
    void setWorking(bool working);
};

} // namespace tw
