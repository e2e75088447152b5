#pragma once

// Small parts the account screens share: a link-style button and the
// confirmation sheet of a step that cannot be undone.

#include "design/views/SheetControls.h"

#include <QAbstractButton>
#include <QString>

namespace tw {

class TWPillButton;

// Text in the accent colour, underlined while the pointer is over it.
class DesktopAccountLinkButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit DesktopAccountLinkButton(const QString& title, double fontSize = 13, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    double fontSize_;
    bool hovered_ = false;
};

struct DesktopAccountConfirmSheetOptions {
    // The confirming button drawn as a plain (primary) button, for a step
    // that exposes rather than destroys.
    bool plain = false;
};

// A sheet with a title, a message and two buttons: "取消" (Escape) and the
// confirming one, drawn destructive. The confirming button is no default:
// Return does not confirm.
class DesktopAccountConfirmSheet : public SheetDialog {
    Q_OBJECT
public:
    DesktopAccountConfirmSheet(const QString& title, const QString& message, const QString& confirmTitle,
                               DesktopAccountConfirmSheetOptions options, QWidget* parent);
    TWPillButton* confirmButton() const { return confirm_; }
    TWPillButton* cancelButton() const { return cancel_; }

private:
    TWPillButton* confirm_;
    TWPillButton* cancel_;
};

} // namespace tw
