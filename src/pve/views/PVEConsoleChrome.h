#pragma once

// What the console windows share around their pages: a black window
// background, the header row with the guest's title and subtitle, and the
// centred state card laid over the page.

#include <QString>

class QFont;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace tw {

// Paints the widget's background black.
void setPVEConsoleBlackBackground(QWidget* widget);

struct PVEConsoleToolbar {
    QWidget* bar = nullptr;
    QHBoxLayout* row = nullptr;
};
// A toolbar with the two header lines (the title in bold, the subtitle
// below it), added to `column`; the caller appends its items to `row`.
PVEConsoleToolbar makePVEConsoleToolbar(QWidget* owner, QVBoxLayout* column, const QString& title,
                                        const QString& subtitle, int horizontalMargin, int verticalMargin);

// The overlay card: a headline and a wrapped detail line, centred; the
// caller adds its buttons to `buttons`.
struct PVEConsoleStateCard {
    QWidget* card = nullptr;
    QLabel* title = nullptr;
    QLabel* detail = nullptr;
    QHBoxLayout* buttons = nullptr;
};
PVEConsoleStateCard makePVEConsoleStateCard(QWidget* parent, int detailWidth);

} // namespace tw
