#pragma once

// A pill button that opens a menu below itself: the toolbar menus of the
// console windows (resolution, quality, cursor). Its choices may show the
// "checkmark" symbol in place of their own while chosen; symbols are drawn
// in the menu's ink of the appearance at the moment the menu opens.

#include "design/views/TWSurfaces.h"

#include <QList>

#include <functional>

class QAction;
class QMenu;

namespace tw {

class TWMenuButton : public TWPillButton {
    Q_OBJECT
public:
    explicit TWMenuButton(const QString& title, TWPillButtonOptions options = {}, QWidget* parent = nullptr);

    QMenu* menu() const { return menu_; }

    // A plain entry.
    QAction* addItem(const QString& title, std::function<void()> action);
    // An entry that shows "checkmark" while `isChosen` answers true and its
    // own symbol (none when empty) otherwise; read each time the menu opens.
    QAction* addChoice(const QString& title, const QString& symbol, std::function<bool()> isChosen,
                       std::function<void()> action);
    void addSeparator();
    // Removes every entry.
    void clear();
    // The entries that are no separators, in menu order.
    QList<QAction*> items() const;
    // Whether the entry showed the check mark when the menu last opened (or
    // when it was added).
    bool showsChosen(const QAction* action) const;

    // The menu's position in global coordinates: below the button, left
    // edges aligned.
    QPoint menuPosition() const;

private:
    void refreshChoices();

    QMenu* menu_;
    struct Choice {
        QAction* action;
        QString symbol;
        std::function<bool()> isChosen;
        bool shownChosen = false;
    };
    std::vector<Choice> choices_;
};

} // namespace tw
