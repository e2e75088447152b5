#pragma once

// What the console windows share around their pages: a black window
// background, the toolbar (the console badge, the guest's title and
// subtitle, then the window's status pill, buttons and menus, all controls
// of the design system), and the centred state card laid over the page.

#include <QColor>
#include <QString>

#include <functional>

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

// How the state card's panel is drawn: the progress card on dimmed black,
// the failure card on the material of the dark appearance (corner radius
// given), or no panel at all (the texts straight on the console).
struct PVEConsoleCardLook {
    enum class Fill { dimmed, material, none };
    Fill fill = Fill::dimmed;
    double radius = 18;
    double padding = 24;
};

// The overlay over the console area: a panel centred in it with the state's
// symbol in its tint (both read at every paint), a headline and a wrapped
// detail line; the caller adds its buttons to `buttons`. The overlay fades
// in when shown and out when hidden (at once with reduce motion); hidden,
// it is hidden at once for everything that asks.
struct PVEConsoleStateCard {
    // The overlay (show and hide this one).
    QWidget* card = nullptr;
    // The painted panel inside it.
    QWidget* panel = nullptr;
    // Repaint it when the state changes.
    QWidget* symbol = nullptr;
    QLabel* title = nullptr;
    QLabel* detail = nullptr;
    QHBoxLayout* buttons = nullptr;
};
PVEConsoleStateCard makePVEConsoleStateCard(QWidget* parent, int detailWidth, std::function<QString()> symbol,
                                            std::function<QColor()> tint);
// The look of the panel of a card made above (`card` is its overlay).
void setPVEConsoleCardLook(QWidget* card, PVEConsoleCardLook look);
PVEConsoleCardLook pveConsoleCardLook(const QWidget* card);

} // namespace tw
