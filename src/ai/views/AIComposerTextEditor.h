#pragma once

// The composer's multi-line input field: a plain-text editor in the design
// system's font that keeps the draft, measures its content after every
// change (56 to 180 points high, the text scrolls beyond that) and turns
// Return into the composer's send action.
//
// Keys, the modifiers examined being Shift, Ctrl, Alt and Meta (the keypad
// flag plays no part; Enter on the keypad is Return):
//   Return or Ctrl+Return     sends when sending is allowed, otherwise
//                             nothing at all; an auto-repeat does nothing
//   Shift+Return              breaks the line, whether or not it may send
//   Esc                       stops the running turn (only while one runs)
//   anything else             the editor's standard handling
// While an input method composes text (preedit) nothing of this applies:
// Return goes to the input method, an update from outside does not replace
// the text and no placeholder is drawn.

#include <QString>
#include <QTextEdit>

#include <functional>

namespace tw {

class AIComposerTextEditor : public QTextEdit {
    Q_OBJECT
public:
    static constexpr int minimumFieldHeight = 56;
    static constexpr int maximumFieldHeight = 180;
    // Added to the laid-out text height when measuring.
    static constexpr int measuringPadding = 12;
    // The text sits this far below the top (and above the bottom).
    static constexpr int verticalInset = 4;
    static constexpr int placeholderLineHeight = 24;
    static constexpr double fontSize = 15;

    explicit AIComposerTextEditor(QWidget* parent = nullptr);

    // The draft as the composer holds it. A differing text replaces the
    // editor's (and is measured) unless an input method is composing.
    void setDraft(const QString& text);
    QString draft() const;

    // The grey hint of the empty field, also its accessible name.
    void setPlaceholder(const QString& text);
    const QString& placeholder() const { return placeholder_; }

    // Whether Return may send now (the composer's canSend and not working).
    void setCanSend(bool canSend);
    bool canSend() const { return canSend_; }
    void setOnSend(std::function<void()> action) { onSend_ = std::move(action); }

    // Whether Esc stops (a turn runs) and what it runs.
    void setCanStop(bool canStop) { canStop_ = canStop; }
    void setOnStop(std::function<void()> action) { onStop_ = std::move(action); }

    // An input method is composing text.
    bool hasMarkedText() const;

    // The height the field asks for: the laid-out text plus 12, 56...180.
    int measuredHeight() const;
    // The height last reported (starts at 56).
    int fieldHeight() const { return fieldHeight_; }

Q_SIGNALS:
    // The user changed the text (typing, pasting, deleting).
    void draftEdited(const QString& text);
    // The measured height moved by more than 1 point; sent from the event
    // loop after the change that measured it.
    void fieldHeightChanged(int height);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;

private:
    void recalculateHeight();

    QString placeholder_;
    bool canSend_ = false;
    bool canStop_ = false;
    bool applyingDraft_ = false;
    bool composing_ = false;
    int fieldHeight_ = minimumFieldHeight;
    int pendingHeight_ = minimumFieldHeight;
    bool heightReportQueued_ = false;
    std::function<void()> onSend_;
    std::function<void()> onStop_;
};

} // namespace tw
