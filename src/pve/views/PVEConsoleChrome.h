#pragma once

// What the console windows share around their pages: a black window
// background, the toolbar (the console badge, the guest's title and
// subtitle, then the window's status pill, buttons and menus, all controls
// of the design system), and the centred state card laid over the page.

#include <QString>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace tw {

class TWMenuButton;
class TWPillButton;
class TWStatusPill;

// Paints the widget's background black.
void setPVEConsoleBlackBackground(QWidget* widget);

struct PVEConsoleToolbar {
    QWidget* bar = nullptr;
    QHBoxLayout* row = nullptr;
    TWStatusPill* status = nullptr;
    // Beside the pill: the picture size, in the monospaced caption (empty
    // while unknown).
    QLabel* pictureSize = nullptr;

    // A button of the toolbar: the small secondary pill with a symbol before
    // its title (none when `symbol` is empty), appended to `row`.
    TWPillButton* addButton(const QString& title, const QString& symbol) const;
    // A menu of the toolbar, appended to `row`.
    TWMenuButton* addMenu(const QString& title, const QString& symbol) const;
};
// A toolbar on the bar material with the badge and the two header lines
// (the title in the headline style, the subtitle in the monospaced caption),
// then the status pill and the picture size, added to `column`; the caller appends its items.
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
