#pragma once

// A line of text (or a wrapped paragraph) in a palette colour, with an
// optional leading symbol: the labels of the Linux pages, drawn in the
// appearance the page shows (a QLabel's palette would not follow it).

#include "design/views/RollingText.h"
#include "design/views/TWWidget.h"

#include <QFont>
#include <QString>

#include <optional>

namespace tw {

struct LinuxTextLabelOptions {
    // A symbol drawn before the text, in the text's colour.
    QString symbol;
    // Wraps onto several lines instead of eliding at the end.
    bool wraps = false;
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
    // One line that shrinks down to this share of its size before it is cut.
    double minimumScale = 1;
};

class LinuxTextLabel : public TWWidget {
    Q_OBJECT
public:
    LinuxTextLabel(QString text, QFont font, DynamicColor color, LinuxTextLabelOptions options = {},
                   QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    // Sets a figure with the numeric-text transition: the old digits roll
    // out and the new ones in, upward when `key` (the number shown) grows.
    void setNumericText(const QString& text, double key);
    bool isRolling() const { return rolling_.isRolling(); }
    void setColor(const DynamicColor& color);
    const DynamicColor& color() const { return color_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return options_.wraps; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double symbolSide() const;
    double textIndent() const;
    // The advance of the text in the label's font (measured once per text).
    double textAdvance() const;

    QString text_;
    QFont font_;
    mutable std::optional<double> advance_;
    DynamicColor color_;
    LinuxTextLabelOptions options_;
    RollingText rolling_;
};

} // namespace tw
