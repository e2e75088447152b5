#pragma once

// The side panel of the assistant screen that lists the saved
// conversations (AIHistoryPanel): a header with the optional pin button and
// the close button, the title search, the new-conversation button, the list
// in day groups (or the empty state), and the count of all conversations.
//
// The panel owns no data and calls no store. Its owner (the assistant
// workspace) hands it the items, the open conversation and one action per
// gesture, carries the actions out on the stores and hands the new state
// back through the setters; the panel keeps only view state (the search,
// the hovered row, the rename sheet and the delete confirmation).
//
// The list is one list view over a keyed model of lines (a group label or
// a conversation) with a painted delegate: typing in the search removes and
// inserts only the lines that come and go, and a new set of items repaints
// only the rows that changed. The day groups follow the panel's clock (the
// local time by default): the panel regroups itself at the clock's next
// midnight, and every new set of items re-reads the clock.

#include "ai/conversations/AIHistoryItems.h"
#include "design/views/TWWidget.h"

#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <vector>

class QAbstractButton;
class QDialog;
class QLineEdit;
class QListView;
class QMenu;
class QMessageBox;
class QTimer;

namespace tw {

class ContentUnavailableView;
class StyledLabel;
class TWSearchField;

class AIHistoryPanel : public TWWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> onClose;
        std::function<void()> onNew;
        std::function<void(const QUuid&)> onSelect;
        // Called only with a title that is not blank after trimming, as typed.
        std::function<void(const QUuid&, const QString&)> onRename;
        // Called only after the user confirmed.
        std::function<void(const QUuid&)> onDelete;
        // Absent: no pin button (the owner's width does not allow docking).
        std::function<void()> onTogglePin;
    };

    explicit AIHistoryPanel(Actions actions, QWidget* parent = nullptr, AIHistoryClock clock = {});
    ~AIHistoryPanel() override;

    // ---- What the owner hands over ----
    void setItems(std::vector<AIHistoryItem> items);
    void setSelection(std::optional<QUuid> selection);
    void setSelectionDisabled(bool disabled);
    void setPinned(bool pinned);
    void setActions(Actions actions);
    // Works the day groups out again from the clock.
    void refreshDay();

    const std::vector<AIHistoryItem>& items() const { return items_; }
    const std::optional<QUuid>& selection() const { return selection_; }
    bool isPinned() const { return pinned_; }

    // ---- View state and parts (tests and automation) ----
    QString searchText() const;
    void setSearchText(const QString& text);
    std::optional<QUuid> hoveredID() const { return hovered_; }
    // The rename flow: the sheet opens with the item's title.
    void startRename(const QUuid& id);
    // The delete flow: the confirmation opens for the item.
    void startDelete(const QUuid& id);
    QDialog* renameSheet() const { return renameSheet_; }
    QLineEdit* renameField() const;
    QAbstractButton* renameSaveButton() const;
    QAbstractButton* renameCancelButton() const;
    QMessageBox* deleteConfirmation() const { return deleteAlert_; }
    // The row menu of an item ("重命名", "删除"); null for a read-only item.
    QMenu* makeRowMenu(const QUuid& id, QWidget* parent);

    QListView* listView() const;
    TWSearchField* searchField() const { return search_; }
    QAbstractButton* pinButton() const { return pin_; }
    QAbstractButton* closeButton() const { return close_; }
    QAbstractButton* newButton() const { return new_; }
    ContentUnavailableView* emptyState() const { return empty_; }
    QString footerText() const;
    // The lines the list shows now: a group label or an item title each.
    QStringList shownLines() const;
    // The list row of an item, or -1.
    int rowOf(const QUuid& id) const;
    // Where an item's row and its "…" menu button are, in list-viewport
    // coordinates (empty when the row is not shown or has no menu).
    QRect rowRect(const QUuid& id) const;
    QRect rowMenuButtonRect(const QUuid& id) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    // Taken off screen, the panel forgets its view state: a panel put on
    // screen again starts with an empty search and no sheet open.
    void hideEvent(QHideEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    class Model;
    class Delegate;
    class ListView;
    friend class ListView;

    void rebuildLines();
    void refreshChrome();
    void activateRow(int row);
    void setHovered(std::optional<QUuid> id);
    void openRowMenu(const QUuid& id, QPoint globalPosition);
    const AIHistoryItem* itemWithID(const QUuid& id) const;

    Actions actions_;
    AIHistoryClock clock_;
    std::vector<AIHistoryItem> items_;
    std::optional<QUuid> selection_;
    bool selectionDisabled_ = false;
    bool pinned_ = false;
    // The search was cleared while hidden: the empty state and footer are
    // brought up to date when the panel shows again.
    bool chromeStale_ = false;
    std::optional<QUuid> hovered_;
    std::optional<AIHistoryItem> renaming_;
    std::optional<AIHistoryItem> deleting_;

    Model* model_ = nullptr;
    ListView* list_ = nullptr;
    TWSearchField* search_ = nullptr;
    QAbstractButton* pin_ = nullptr;
    QAbstractButton* close_ = nullptr;
    QAbstractButton* new_ = nullptr;
    ContentUnavailableView* empty_ = nullptr;
    StyledLabel* footer_ = nullptr;
    QTimer* midnight_ = nullptr; // regroups the list when the day changes
    QPointer<QDialog> renameSheet_;
    QPointer<QMessageBox> deleteAlert_;
};

} // namespace tw
