#pragma once

// The consent to send the log excerpt with a question: the exact excerpt
// that would go to the model (as stored, not trimmed), and three answers:
// "取消" keeps question and excerpt as they are, "仅发送问题" sends the
// question alone, "附加并发送" sends both. The sheet decides nothing: the
// workspace checks, when the user confirms, that the conversation, its
// devices, the model, the question and the excerpt are still what the sheet
// showed. A confirmation is handed over after the sheet closed; every other
// way of closing it (Escape, the window's close button) is "取消". Return
// presses nothing, so no key sends the excerpt by accident.

#include "design/views/SheetControls.h"

#include <QLabel>
#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <optional>

namespace tw {

class AIExcerptConsentSheet : public SheetDialog {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onCancel;
        // attach: true for "附加并发送", false for "仅发送问题".
        std::function<void(bool attach)> onConfirm;
    };

    static constexpr QSize sheetSize{510, 350};

    AIExcerptConsentSheet(const QString& excerpt, Actions actions, QWidget* parent = nullptr);

    QLabel* excerptLabel() const { return excerpt_; }
    QScrollArea* excerptView() const { return view_; }
    QAbstractButton* cancelButton() const { return cancel_; }
    QAbstractButton* questionOnlyButton() const { return questionOnly_; }
    QAbstractButton* attachButton() const { return attach_; }

protected:
    void done(int result) override;

private:
    void confirm(bool attach);

    Actions actions_;
    QPointer<QLabel> excerpt_;
    QPointer<QScrollArea> view_;
    QPointer<QAbstractButton> cancel_;
    QPointer<QAbstractButton> questionOnly_;
    QPointer<QAbstractButton> attach_;
    // The answer the sheet closes with; none: cancelled.
    std::optional<bool> confirmed_;
    bool finished_ = false;
};

} // namespace tw
