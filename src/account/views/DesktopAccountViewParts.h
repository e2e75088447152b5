#pragma once

// Small parts the account screens share: a link-style button, a titled
// group that opens and closes, and the confirmation sheet of a step that
// cannot be undone.

#include "design/views/SheetControls.h"

#include <QAbstractButton>
#include <QString>
#include <QWidget>

class QVBoxLayout;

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

// The pressable title of a disclosure group: a chevron (right while closed,
// down while open) and the title.
class DesktopAccountDisclosureToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit DesktopAccountDisclosureToggle(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A titled group that opens and closes its content, a column aligned to the
// leading edge (spacing 8, 4 points above and below); starts closed.
class DesktopAccountDisclosureGroup : public QWidget {
    Q_OBJECT
public:
    explicit DesktopAccountDisclosureGroup(const QString& title, QWidget* parent = nullptr);

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    DesktopAccountDisclosureToggle* toggle() const { return toggle_; }
    QWidget* content() const { return content_; }
    QVBoxLayout* contentLayout() const { return contentLayout_; }

private:
    DesktopAccountDisclosureToggle* toggle_;
    QWidget* content_;
    QVBoxLayout* contentLayout_;
    bool expanded_ = false;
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
