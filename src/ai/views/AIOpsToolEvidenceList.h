#pragma once

// The tool evidence of an investigation, one card per read-tool call: the
// tool, whether the host returned a result or refused the call, the
// collection result, every asset the result covered with its status and the
// age of its sample, and whether the evidence was cut short. A sample older
// than 60 s is marked as expired; the list redraws every 15 s from when it
// was made, judging every sample against the tick's moment, so the marks
// follow the clock. Archived evidence (isHistorical) speaks of the state at
// the time of the sample. No evidence: the "暂无工具证据" placeholder.
//
// A painted row (AIPaintedRow) of the message list; AIPaintedRowHost shows
// it on its own. It changes nothing and calls only onOpenSource.

#include "ai/history/AIOpsInvestigationRecord.h"
#include "ai/views/AIExecutionStepView.h"
#include "ai/views/AIPaintedRow.h"
#include "foundation/Date.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace tw {

// Where the list's timeline reads the time and how it waits for its next
// tick. Defaults: the system clock and Qt timers on the calling thread.
struct AIOpsToolEvidenceClock {
    // Runs the action after the delay; releasing the handle cancels it.
    using Scheduler = std::function<std::shared_ptr<void>(std::chrono::milliseconds, std::function<void()>)>;
    std::function<Date()> now;
    Scheduler schedule;
};

class AIOpsToolEvidenceList : public AIPaintedRow {
public:
    static constexpr int redrawIntervalSeconds = 15;

    // The timeline starts now: its first date is the clock's time.
    AIOpsToolEvidenceList(std::vector<AIOpsToolEvidence> evidence, bool isHistorical,
                          std::function<void(const AIAssetID&)> onOpenSource, AIOpsToolEvidenceClock clock = {});
    ~AIOpsToolEvidenceList() override;

    const std::vector<AIOpsToolEvidence>& evidence() const { return evidence_; }
    bool isHistorical() const { return isHistorical_; }
    void setEvidence(std::vector<AIOpsToolEvidence> evidence, bool isHistorical);
    void setOnOpenSource(std::function<void(const AIAssetID&)> onOpenSource);
    // Told after each tick moved the timeline: the owner repaints the row.
    void setOnRedraw(std::function<void()> onRedraw);

    // The moment the cards judge sample ages against: the latest tick's.
    Date timelineDate() const { return timelineDate_; }

    int heightForWidth(int width) const override;
    void paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const override;
    AIPaintedRowResponse mousePress(QPoint position, int width, Qt::MouseButton button) override;
    AIPaintedRowResponse mouseRelease(QPoint position, int width, Qt::MouseButton button) override;
    Qt::CursorShape cursorAt(QPoint position, int width) const override;
    QString toolTipAt(QPoint position, int width) const override;
    QString accessibleText() const override;

    // Each card's "查看来源" buttons, in row coordinates.
    std::vector<AIToolRecordTarget> targets(int width) const;

private:
    struct Layout;
    const Layout& layoutFor(int width) const;
    void scheduleTick();
    void tick();
    void invalidate();

    std::vector<AIOpsToolEvidence> evidence_;
    bool isHistorical_ = false;
    std::function<void(const AIAssetID&)> onOpenSource_;
    std::function<void()> onRedraw_;
    AIOpsToolEvidenceClock clock_;
    Date start_;
    Date timelineDate_;
    long long ticks_ = 0;
    std::shared_ptr<void> pendingTick_;
    std::optional<AIToolRecordTarget> pressed_;

    mutable std::unique_ptr<Layout> layout_;
    mutable int layoutWidth_ = -1;
};

class AIPaintedRowHost;

// The list on its own, in a widget that repaints at every tick (the
// workspace's view of an earlier investigation).
AIPaintedRowHost* makeToolEvidenceListWidget(std::vector<AIOpsToolEvidence> evidence, bool isHistorical,
                                             std::function<void(const AIAssetID&)> onOpenSource,
                                             AIOpsToolEvidenceClock clock = {}, QWidget* parent = nullptr);

} // namespace tw
