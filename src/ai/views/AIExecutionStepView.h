#pragma once

// One tool record of a conversation as a collapsible step: closed, one line
// with the tool and where its call stands; open, the device the call was
// about, the source and sample time, a truncation note, an inner group with
// the receipt (the command with a copy button, exit code, standard output
// and error output, or the raw result as JSON) and a button that opens the
// device's own page. The step changes nothing: it calls its owner back and
// copies text to the clipboard.
//
// A painted row (AIPaintedRow): the tool-record summary draws its steps
// through it, and a step can be hosted on its own (AIPaintedRowHost). Its
// view state (open, details open, the receipt's scroll offsets) lives in
// this object and survives new inputs for the same record.

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/conversations/AIToolRecordTexts.h"
#include "ai/views/AIPaintedRow.h"
#include "ai/views/AIRowHeightAnimation.h"

#include <QPoint>
#include <QRect>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

struct AIToolRecordLayout;

// What the owner gives the tool-record views: the display title of a
// device, the action that shows a device's own page, and the notice that the
// user opened something (a summary, a step, a step's details).
struct AIToolRecordActions {
    std::function<QString(const AIAssetID&)> targetTitle;
    std::function<void(const AIAssetID&)> onOpenSource;
    std::function<void()> onInspect;
};

// A part of a painted tool-record row the pointer can act on, in the row's
// coordinates: what automation and tests find by identifier or kind.
struct AIToolRecordTarget {
    enum class Kind {
        summary,       // the summary's count line: opens and closes it
        step,          // a step's line: opens and closes it
        details,       // a step's "命令与结果" / "原始结果" line
        copyCommand,   // the command row's copy button
        copyReceipt,   // the receipt header's copy button
        openSource,    // "打开设备来源"
        commandScroll, // the command's horizontal scroll area
        bodyScroll,    // the receipt body's scroll area
        evidenceSource // an evidence card's "查看来源"
    };
    Kind kind = Kind::step;
    QRect rect;
    QUuid recordID;   // the record (or evidence item) it belongs to
    QString identifier; // "ai-tool-record-step", ... ("" when it has none)
    QString toolTip;
    int assetIndex = -1; // evidence cards: which asset of the item
};

class AIExecutionStepView : public AIPaintedRow {
public:
    // The receipt body's height bounds (points).
    static constexpr int bodyMinimumHeight = 48;
    static constexpr int bodyMaximumHeight = 200;

    AIExecutionStepView(AIOpsReadEvidence row, AIToolRecordActions actions);
    ~AIExecutionStepView() override;

    const AIOpsReadEvidence& row() const { return row_; }
    // A new version of the same record (or another one): the view state
    // stays; the layout is made again.
    void setRow(AIOpsReadEvidence row);
    void setActions(AIToolRecordActions actions);

    bool isExpanded() const { return expanded_; }
    bool isDetailsExpanded() const { return detailsExpanded_; }

    QString toolLabel() const;
    QString stateLabel() const;
    // The texts the step shows, from the record as it is now.
    AIExecutionStepContent content() const;

    // Replaces the clipboard's content with one plain text; reports nothing.
    static void copyToPasteboard(const QString& text);

    int heightForWidth(int width) const override;
    void paint(QPainter& painter, const QRect& rect, const AIPaintedRowContext& context) const override;
    AIPaintedRowResponse mousePress(QPoint position, int width, Qt::MouseButton button) override;
    AIPaintedRowResponse mouseRelease(QPoint position, int width, Qt::MouseButton button) override;
    AIPaintedRowResponse mouseMove(QPoint position, int width) override;
    Qt::CursorShape cursorAt(QPoint position, int width) const override;
    QString toolTipAt(QPoint position, int width) const override;
    QString accessibleText() const override;
    QString accessibleIdentifier() const override; // "ai-tool-record-step"

    // The wheel over the receipt's scroll areas scrolls them (angle in
    // eighths of a degree, as QWheelEvent gives it).
    AIPaintedRowResponse wheel(QPoint position, int width, QPoint angleDelta) override;
    bool accessibleExpandable() const override { return true; }
    bool accessibleExpanded() const override { return expanded_; }
    // Opening and closing the step or its details moves the height over
    // 0.18 s (the list asks for the frames; reduce motion ends it at once).
    bool animationFrame(bool finish) override;
    bool isAnimating() const { return animation_.isActive(); }
    // The identifier of the part under the position ("ai-tool-record-details",
    // "ai-tool-record-receipt", ...), else the row's own.
    QString accessibleIdentifierAt(QPoint position, int width) const;
    // The parts the pointer can act on at this width.
    std::vector<AIToolRecordTarget> targets(int width) const;
    // The receipt box's rectangle at this width, when the details are open.
    std::optional<QRect> receiptRect(int width) const;
    // How far the receipt's areas are scrolled (points).
    QPoint bodyScrollOffset() const { return bodyOffset_; }
    int commandScrollOffset() const { return commandOffset_; }

private:
    const AIToolRecordLayout& layoutFor(int width) const;
    void invalidate();
    // Opens or closes the step (or its details), moving from the height now.
    void toggle(bool& state, int width);

    AIOpsReadEvidence row_;
    AIToolRecordActions actions_;
    bool expanded_ = false;
    bool detailsExpanded_ = false;
    // Kept inside what the areas can show whenever the layout is made.
    mutable QPoint bodyOffset_;
    mutable int commandOffset_ = 0;

    // The press that may become a click or a drag of a scroll area.
    std::optional<AIToolRecordTarget> pressed_;
    QPoint pressPosition_;
    QPoint pressOffset_;
    bool dragged_ = false;

    mutable std::unique_ptr<AIToolRecordLayout> layout_;
    mutable int layoutWidth_ = -1;
    // While the height moves: the layout from before the change, painted
    // when it is the taller one (a closing step shows its content going).
    AIRowHeightAnimation animation_;
    std::unique_ptr<AIToolRecordLayout> previous_;
};

} // namespace tw
