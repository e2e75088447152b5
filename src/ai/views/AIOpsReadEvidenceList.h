#pragma once

// The tool-record summary beside an assistant reply: one collapsible line
// that counts the tool calls of the reply's turn ("3 次工具调用") and opens
// into one step per record (AIExecutionStepView). The history group
// ("历史工具记录 · 2 次调用") holds the records whose reply is not in the
// conversation and opens with a note saying so. An empty group draws
// nothing and takes no height.
//
// A painted row of the message list (AIPaintedRow). The list keeps one
// object per group and hands it new records with setEvidence: the summary's
// open state and each step's view state (kept by record id) survive, so
// records that arrive while it is open are added below the open steps.

#include "ai/conversations/AIToolRecordTexts.h"
#include "ai/views/AIExecutionStepView.h"
#include "ai/views/AIPaintedRow.h"

#include <QUuid>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

class AIOpsReadEvidenceList : public AIPaintedRow {
public:
    AIOpsReadEvidenceList(std::vector<AIOpsReadEvidence> evidence, bool isUnassociatedHistory,
                          AIToolRecordActions actions);
    ~AIOpsReadEvidenceList() override;

    // Sorts a conversation's records by the reply their turn produced; the
    // message list calls it on every drawing (see AIOpsReadEvidenceGroups).
    static AIOpsReadEvidenceGroups grouped(const std::vector<AIOpsReadEvidence>& evidence,
                                           const std::vector<LLMMessage>& messages);

    // New inputs for a row the message list made with this type (its
    // evidence row factory's update); a row of another type is left alone.
    static void update(AIPaintedRow& row, std::vector<AIOpsReadEvidence> evidence, bool isUnassociatedHistory,
                       AIToolRecordActions actions);

    const std::vector<AIOpsReadEvidence>& evidence() const { return evidence_; }
    bool isUnassociatedHistory() const { return isUnassociatedHistory_; }
    // New records for this group; steps of records still present keep their
    // state, those of records gone are dropped.
    void setEvidence(std::vector<AIOpsReadEvidence> evidence, bool isUnassociatedHistory);
    void setActions(AIToolRecordActions actions);

    bool isExpanded() const { return expanded_; }
    // The step of a record, while the record is in the group.
    AIExecutionStepView* step(const QUuid& recordID) const;
    // "3 次工具调用" / "历史工具记录 · 2 次调用".
    QString countLine() const;

    int heightForWidth(int width) const override;
    void paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const override;
    AIPaintedRowResponse mousePress(QPoint position, int width, Qt::MouseButton button) override;
    AIPaintedRowResponse mouseRelease(QPoint position, int width, Qt::MouseButton button) override;
    AIPaintedRowResponse mouseMove(QPoint position, int width) override;
    Qt::CursorShape cursorAt(QPoint position, int width) const override;
    QString toolTipAt(QPoint position, int width) const override;
    QString accessibleText() const override;
    QString accessibleIdentifier() const override; // "ai-tool-record-summary"

    // As on AIExecutionStepView, for the steps inside.
    AIPaintedRowResponse wheel(QPoint position, int width, QPoint angleDelta) override;
    bool accessibleExpandable() const override { return !evidence_.empty(); }
    bool accessibleExpanded() const override { return expanded_; }
    // The summary's own opening and closing and its steps' move over 0.18 s.
    bool animationFrame(bool finish) override;
    bool isAnimating() const;
    QString accessibleIdentifierAt(QPoint position, int width) const;
    // The summary's own line and, when open, every step's parts, in row
    // coordinates.
    std::vector<AIToolRecordTarget> targets(int width) const;

private:
    struct Placement {
        AIExecutionStepView* step;
        QRect rect;
    };
    struct Layout;
    const Layout& layoutFor(int width) const;
    std::optional<Placement> stepAt(QPoint position, int width) const;
    void invalidate();

    std::vector<AIOpsReadEvidence> evidence_;
    bool isUnassociatedHistory_ = false;
    AIToolRecordActions actions_;
    bool expanded_ = false;
    std::map<QUuid, std::unique_ptr<AIExecutionStepView>> steps_;
    // The step that took the last press, so its release and drags go there.
    AIExecutionStepView* pressedStep_ = nullptr;
    QPoint pressedOrigin_;
    bool pressedLine_ = false;

    mutable std::unique_ptr<Layout> layout_;
    mutable int layoutWidth_ = -1;
    // While the summary's height moves: the layout from before, painted
    // when it is the taller one.
    AIRowHeightAnimation animation_;
    std::unique_ptr<Layout> previous_;
};

} // namespace tw
