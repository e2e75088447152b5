/*
 * Builds a pill button's menu from plain entries and choices and pops it up on a click. A choice
 * keeps its predicate in choices_ beside its action; refreshChoices asks the predicates on every
 * addChoice and each time the menu is about to show, stores the answers and redraws the icons.
 * showsChosen reads the stored answer, so it can lag behind the real state until the next opening.
 */
#include "design/views/TWMenuButton.h"

#include "design/SymbolImage.h"

#include <QAction>
#include <QMenu>

namespace tw {

TWMenuButton::TWMenuButton(const QString& title, TWPillButtonOptions options, QWidget* parent)
    : TWPillButton(title, std::move(options), parent), menu_(new QMenu(this))
{
    connect(menu_, &QMenu::aboutToShow, this, &TWMenuButton::refreshChoices);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!menu_->isEmpty())
            menu_->popup(menuPosition());
    });
}

QAction* TWMenuButton::addItem(const QString& title, std::function<void()> action)
{
    return menu_->addAction(title, this, std::move(action));
}

QAction* TWMenuButton::addChoice(const QString& title, const QString& symbol, std::function<bool()> isChosen,
                                 std::function<void()> action)
{
    QAction* item = menu_->addAction(title, this, std::move(action));
    choices_.push_back(Choice{item, symbol, std::move(isChosen)});
    refreshChoices();
    return item;
}

bool TWMenuButton::showsChosen(const QAction* action) const
{
    for (const Choice& choice : choices_) {
        if (choice.action == action)
            return choice.shownChosen;
    }
    return false;
}

void TWMenuButton::addSeparator()
{
    menu_->addSeparator();
}

void TWMenuButton::clear()
{
    // The choices go first, because they hold plain pointers to actions that are about to be
    // deleted and refreshChoices would follow them.
    choices_.clear();
    // An entry may be the one whose action is running: let it finish first.
    for (QAction* action : menu_->actions()) {
        menu_->removeAction(action);
        // Actions added through menu() may belong to another object; those are taken out of the
        // menu but left alive.
        if (action->parent() == menu_)
            action->deleteLater();
    }
}

QList<QAction*> TWMenuButton::items() const
{
    QList<QAction*> result;
    for (QAction* action : menu_->actions()) {
        if (!action->isSeparator())
            result.push_back(action);
    }
    return result;
}

QPoint TWMenuButton::menuPosition() const
{
    return mapToGlobal(QPoint(0, height() + 4));
}

void TWMenuButton::refreshChoices()
{
    const QColor ink = TW::ink().resolve(colorSchemeOf(menu_));
    for (Choice& choice : choices_) {
        // Calling an empty std::function throws, so a choice without a predicate counts as not
        // chosen.
        const bool chosen = choice.isChosen && choice.isChosen();
        const QString symbol = chosen ? QStringLiteral("checkmark") : choice.symbol;
        choice.shownChosen = chosen;
        choice.action->setIcon(symbol.isEmpty()
                                   ? QIcon()
                                   : QIcon(SymbolImage::pixmap(symbol, 15, ink, menu_->devicePixelRatioF())));
    }
}

} // namespace tw
