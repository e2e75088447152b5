#pragma once

// The painted list under the assistant's message list: one scroll area over
// the keyed rows of an AIMessageListModel, each drawn by an AIPaintedRow
// kept per key (messages, groups of read records, the empty state) or, for
// the two content slots, by the widget the builder supplied, placed at its
// row. Rows are measured only when they come near the visible area (the
// others keep an estimate until then), so a long conversation opens at
// once; while following, the view stays anchored to the end of the content,
// otherwise to the first visible row, so a row above that is measured or
// grows does not move what the user reads.

#include "ai/chat/AIBottomFollow.h"
#include "ai/chat/AIMessageListModel.h"
#include "ai/views/AIPaintedRow.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tw {

class AIConversationMessageView;
struct AIMessageListEvidenceRowFactory;
struct AIMessageListEvidenceInputs;

class AIMessageListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit AIMessageListView(QWidget* parent = nullptr);
    ~AIMessageListView() override;

    AIMessageListModel& model() { return *model_; }

    // Column geometry, in points: at most 860 wide inside 24 on each side,
    // centred; 20 above the first row and between rows, 8 above the footer,
    // then the 1-point end strip and 6 below.
    static constexpr int maximumColumnWidth = 860;
    static constexpr int sidePadding = 24;
    static constexpr int topPadding = 20;
    static constexpr int rowSpacing = 20;
    static constexpr int footerSpacing = 8;
    static constexpr int bottomPadding = 6;
    static constexpr int endStripHeight = 1;

    // What the rows need from the list's owner.
    struct Hooks {
        std::function<void(const QString&)> copyText;
        std::function<void(const QString&)> openLink;
        std::function<AIMessageListEvidenceInputs(const AIMessageListRow&)> evidenceInputs;
        std::function<void()> stopFollowing;
        // Whether the view keeps the end of the content in view as it changes.
        std::function<bool()> anchorsAtEnd;
    };
    void setHooks(Hooks hooks);
    void setEvidenceRowFactory(const AIMessageListEvidenceRowFactory& factory);
    // The content of the two slots (owned by the view while set).
    void setSlotWidgets(QWidget* leading, QWidget* footer);
    // With reduce motion on, rows' animations jump to their end.
    void setReduceMotion(bool reduceMotion);
    bool reduceMotion() const { return reduceMotion_; }

    // The row object of a key (nullptr when none), and the message view.
    AIPaintedRow* rowForKey(const QString& key) const;
    AIConversationMessageView* messageView(const QString& messageID) const;
    // A row's rectangle in viewport coordinates (as laid out now).
    QRect rowRect(const QString& key) const;
    int columnWidth() const;
    int contentHeight() const { return contentHeight_; }
    AIReadPosition readPosition() const;
    // The height of a row as measured (-1 while only estimated).
    int measuredHeight(const QString& key) const;

    void scrollToEnd();
    // Lays out what changed now (tests; the view does so on its own).
    void relayoutNow();

    // The rows on screen now, in order: a painted row, or a slot's widget.
    struct VisibleRow {
        QString key;
        QRect rect; // viewport coordinates
        AIPaintedRow* row = nullptr;
        QWidget* widget = nullptr;
    };
    std::vector<VisibleRow> visibleRows() const;
    // The key of the row that holds the text selection (or took the last
    // press, for Ctrl+A), "" when none.
    QString selectionKey() const { return selectionKey_; }
    // The selected text of that row ("" without a selection).
    QString selectedText() const;
    // Rows whose animation is running.
    bool isAnimating() const { return !animating_.empty(); }

Q_SIGNALS:
    // The position after every scroll or change of the content height.
    void positionChanged(tw::AIReadPosition position);
    // The user started or ended moving the list (wheel, scroll bar, keys).
    void userScrollingChanged(bool scrolling);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Entry {
        QString key;
        AIMessageListRow::Kind kind;
        int height = 0;
        bool measured = false;
        int top = 0;
        // Changed since it was last painted.
        bool dirty = true;
    };
    // A row on screen as it was placed: key, top in the viewport, height.
    struct ShownRow {
        QString key;
        int top = 0;
        int height = 0;
        friend bool operator==(const ShownRow&, const ShownRow&) = default;
    };
    std::vector<ShownRow> shownRows() const;
    void repaintChanged(bool everything, const std::vector<ShownRow>& shownBefore);
    void syncAll();
    void syncRow(int index);
    void syncRows(int first, int last);
    void removeRows(int first, int last);
    void insertRows(int first, int last);
    AIPaintedRow* ensureRow(const AIMessageListRow& row);
    int estimateHeight(const AIMessageListRow& row, int width) const;
    int measure(Entry& entry, int width);
    void recomputeTops();
    void relayout();
    void scheduleRelayout();
    void placeSlots();
    void updateScrollRange();
    int indexAt(int contentY) const;
    int contentX() const;
    void noteUserScroll();
    void setUserScrolling(bool scrolling);
    void handleResponse(int index, const AIPaintedRowResponse& response);
    AIPaintedRowContext contextFor(int index) const;
    void emitPosition();
    void animateIndicators();
    // Moves the text selection to the row of `key`, clearing the other row's.
    void takeSelection(const QString& key);
    void startAnimation(int index);
    void animationFrame();
    void noteAccessibleChange();

    std::unique_ptr<AIMessageListModel> model_;
    std::vector<Entry> entries_;
    std::unordered_map<QString, std::unique_ptr<AIPaintedRow>> rows_;
    Hooks hooks_;
    std::function<std::unique_ptr<AIPaintedRow>(const AIMessageListEvidenceInputs&)> makeEvidence_;
    std::function<void(AIPaintedRow&, const AIMessageListEvidenceInputs&)> updateEvidence_;
    std::unique_ptr<AIPaintedRow> emptyState_;
    QPointer<QWidget> leading_;
    QPointer<QWidget> footer_;
    int contentHeight_ = 0;
    int laidWidth_ = -1;
    int shownWidth_ = -1;
    bool relayoutPending_ = false;
    bool inRelayout_ = false;
    bool reduceMotion_ = false;
    int hovered_ = -1;
    QPoint hoverPosition_;
    int pressed_ = -1;
    bool userScrolling_ = false;
    bool sliderHeld_ = false;
    QTimer scrollEnd_;
    // Repaints the visible rows whose progress indicator turns.
    QTimer spinner_;
    AIReadPosition lastPosition_{-1, -1};
    QString selectionKey_;
    // Rows asked for animation frames, by key.
    std::vector<QString> animating_;
    QTimer frames_;
    // Scrolls while a selection is dragged past the top or bottom edge.
    QTimer dragScroll_;
    QPoint dragPointer_;
    void dragScrollStep();
    // The keys a screen reader saw last (to tell it when they change).
    QStringList accessibleKeys_;
};

} // namespace tw
