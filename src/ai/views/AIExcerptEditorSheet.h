#pragma once

// The log excerpt editor of the assistant's workspace: the text the user
// pastes to go with the questions of the conversation on screen, at most
// 4000 characters (the conversation store keeps that much), confirmed again
// before each send. The sheet keeps no text of its own: every edit goes to
// onTextChanged, and the workspace hands back what the conversation holds
// (setText). "清除" empties the excerpt and leaves the editor open; "完成"
// and every other way of closing it call onDone.

#include "design/views/SheetControls.h"

#include <QPlainTextEdit>
#include <QPointer>

#include <functional>

namespace tw {

class AIExcerptEditorSheet : public SheetDialog {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const QString& text)> onTextChanged;
        std::function<void()> onClear;
        std::function<void()> onDone;
    };

    static constexpr int sheetWidth = 500;
    static constexpr int editorHeight = 190;

    AIExcerptEditorSheet(const QString& text, Actions actions, QWidget* parent = nullptr);

    // The conversation's excerpt as stored; an equal text changes nothing,
    // another keeps the caret where it was as far as the text reaches.
    void setText(const QString& text);
    QString text() const;

    QPlainTextEdit* editor() const { return editor_; }
    QAbstractButton* clearButton() const { return clear_; }
    QAbstractButton* doneButton() const { return done_; }

protected:
    void done(int result) override;

private:
    Actions actions_;
    QPointer<QPlainTextEdit> editor_;
    QPointer<QAbstractButton> clear_;
    QPointer<QAbstractButton> done_;
    bool closing_ = false;
};

} // namespace tw
