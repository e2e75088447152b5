#pragma once

// The search box of the Linux list pages: a magnifier, a plain text field and,
// while there is text, a clear button, in a row on a rounded field (corner
// radius 8) filled with the inset colour at 70 % opacity.

#include "design/views/TWWidget.h"

#include <QString>

class QAbstractButton;
class QLineEdit;

namespace tw {

class LinuxSearchField : public TWWidget {
    Q_OBJECT
public:
    // A field of a fixed size in points.
    LinuxSearchField(const QString& placeholder, QSize size, QWidget* parent = nullptr);

    QLineEdit* lineEdit() const { return edit_; }
    QAbstractButton* clearButton() const { return clear_; }
    QString text() const;
    void setText(const QString& text);

Q_SIGNALS:
    void textChanged(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLineEdit* edit_;
    QAbstractButton* clear_;
};

} // namespace tw
