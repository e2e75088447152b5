#pragma once

// The picker of the program's appearance: three cards (follow the system,
// light, dark), each a miniature window drawn in that appearance over the
// mode's title; the chosen one is outlined in the accent colour. The cards
// keep their size and sit at the leading edge; a wider chooser only widens
// the space after them.
//
// The chooser shows the selection it is given (setSelection) and reports a
// click on any card, the chosen one included, through selectionChosen.

#include "design/AppearanceMode.h"
#include "design/views/TWWidget.h"

#include <QAbstractButton>
#include <QList>

namespace tw {

// One card of the chooser.
class AppearanceCard : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr double previewWidth = 96;
    static constexpr double previewHeight = 62;
    static constexpr double previewRadius = 8;
    static constexpr double spacing = 7;
    static constexpr double labelSize = 12;

    AppearanceCard(AppearanceMode mode, QWidget* parent = nullptr);

    AppearanceMode mode() const { return mode_; }
    // The preview's rectangle in the card.
    QRectF previewRect() const;
    // The outline's width: 2.5 for the selected card, 1 otherwise.
    double borderWidth() const { return isChecked() ? 2.5 : 1.0; }

    QSize sizeHint() const override;

    // Paints one miniature window (light or dark) filling `rect`.
    static void paintMiniature(QPainter& painter, const QRectF& rect, bool dark, const QColor& accent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont labelFont() const;

    AppearanceMode mode_;
};

class AppearanceChooser : public TWWidget {
    Q_OBJECT
public:
    static constexpr int cardSpacing = 16;
    static constexpr int verticalPadding = 6;

    explicit AppearanceChooser(AppearanceMode selection, QWidget* parent = nullptr);

    AppearanceMode selection() const { return selection_; }
    // Marks the card of the mode (no signal).
    void setSelection(AppearanceMode mode);

    // The cards in the order system, light, dark.
    const QList<AppearanceCard*>& cards() const { return cards_; }
    AppearanceCard* card(AppearanceMode mode) const;

Q_SIGNALS:
    // A card was clicked; the chooser already shows the mode as selected.
    void selectionChosen(tw::AppearanceMode mode);

private:
    AppearanceMode selection_;
    QList<AppearanceCard*> cards_;
};

} // namespace tw
