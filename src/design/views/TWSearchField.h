#pragma once

// The search box of the list pages: a magnifier, a plain text field and,
// while there is text, a clear button, in a row on a rounded field filled
// with the inset colour at 70 % opacity. The list pages use the default
// metrics; the files page's path bar holds a slightly tighter one.

#include "design/DynamicColor.h"
#include "design/views/TWWidget.h"

#include <QString>

#include <optional>

class QAbstractButton;
class QLineEdit;

namespace tw {

struct TWSearchFieldOptions {
    double cornerRadius = 8;
    int horizontalPadding = 10;
    int spacing = 7;
    // The magnifier's symbol centred in its square.
    double glassSide = 13;
    int glassBox = 14;
    // The clear button's square and the mark centred in it.
    int clearSide = 16;
    double clearMarkSide = 13;
    // The field's fill; the inset colour at 70 % opacity when none.
    std::optional<DynamicColor> fill;
};

class TWSearchField : public TWWidget {
    Q_OBJECT
public:
    // A field of a fixed size in points.
    TWSearchField(const QString& placeholder, QSize size, TWSearchFieldOptions options = {},
                  QWidget* parent = nullptr);

    QLineEdit* lineEdit() const { return edit_; }
    QAbstractButton* clearButton() const { return clear_; }
    QString text() const;
    void setText(const QString& text);

Q_SIGNALS:
    void textChanged(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TWSearchFieldOptions options_;
    QLineEdit* edit_;
    QAbstractButton* clear_;
};

} // namespace tw
