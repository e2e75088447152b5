/*
 * Answers accessibility queries about the message list by asking the list again on each call, so
 * no geometry or text is stored here. A factory hands out one interface for the list, and that
 * interface creates a row interface the first time a painted row is asked for, registers it and
 * keeps its id by row key. Row interfaces hold only the list pointer and the key, and look
 * themselves up among the visible rows for each answer. Rows that are widgets are passed on to
 * their own interfaces. The factory has to be installed before assistive technology first asks for
 * the list.
 */
#include "ai/views/AIMessageListAccessibility.h"

#include "ai/views/AIConversationMessageView.h"
#include "ai/views/AIMessageListView.h"
#include "ai/views/AIPaintedRow.h"

#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>

#include <unordered_map>

namespace tw {
namespace {

// One painted row, found again by its key each time it is asked, so an
// interface never outlives what it describes: once the row is gone or off
// screen it reports itself invalid.
class RowAccessible final : public QAccessibleInterface {
public:
    RowAccessible(AIMessageListView* list, QString key) : list_(list), key_(std::move(key)) {}

    // Also false for a key whose visible entry is a slot widget, since such an entry carries no
    // painted row.
    bool isValid() const override { return current().row != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override
    {
        // The window handle is null until the top-level window has a native window, so callers can
        // get null even while the list exists.
        return list_ ? list_->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface* parent() const override
    {
        return list_ ? QAccessible::queryAccessibleInterface(list_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }

    QString text(QAccessible::Text kind) const override
    {
        const AIMessageListView::VisibleRow shown = current();
        if (!shown.row)
            return {};
        if (kind == QAccessible::Name)
            return shown.row->accessibleText();
        if (kind == kAccessibleIdentifierText)
            return shown.row->accessibleIdentifier();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override
    {
        const AIMessageListView::VisibleRow shown = current();
        if (!shown.row || !list_)
            return {};
        // The row's rectangle is in viewport coordinates, which already include the scroll offset;
        // only the origin needs mapping to the screen.
        return QRect(list_->viewport()->mapToGlobal(shown.rect.topLeft()), shown.rect.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        const AIMessageListView::VisibleRow shown = current();
        if (!shown.row) {
            state.invalid = true;
            return state;
        }
        // Message rows hold selectable text.
        state.selectableText = dynamic_cast<const AIConversationMessageView*>(shown.row) != nullptr;
        if (shown.row->accessibleExpandable()) {
            state.expandable = true;
            state.expanded = shown.row->accessibleExpanded();
            // Expanded and collapsed are set as opposites, and only for rows that can open; other
            // rows report neither.
            state.collapsed = !state.expanded;
        }
        return state;
    }

    const QString& key() const { return key_; }

private:
    AIMessageListView::VisibleRow current() const
    {
        if (!list_)
            return {};
        // The loop runs over a temporary vector, so the match is returned as a copy; the row
        // pointer inside it still belongs to the list.
        for (AIMessageListView::VisibleRow& row : list_->visibleRows())
            if (row.key == key_)
                return row;
        return {};
    }

    QPointer<AIMessageListView> list_;
    QString key_;
};

// The list: a list whose children are the rows on screen.
class ListAccessible final : public QAccessibleWidget {
public:
    explicit ListAccessible(AIMessageListView* list) : QAccessibleWidget(list, QAccessible::List) {}
    // Registered interfaces live in Qt's accessibility cache, not in this object, so they are
    // deleted through their ids.
    ~ListAccessible() override
    {
        for (const auto& [key, id] : rows_)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return int(list()->visibleRows().size()); }

    QAccessibleInterface* child(int index) const override
    {
        const std::vector<AIMessageListView::VisibleRow> shown = list()->visibleRows();
        if (index < 0 || index >= int(shown.size()))
            return nullptr;
        const AIMessageListView::VisibleRow& row = shown[size_t(index)];
        if (row.widget)
            return QAccessible::queryAccessibleInterface(row.widget);
        return rowInterface(row.key);
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const std::vector<AIMessageListView::VisibleRow> shown = list()->visibleRows();
        for (int i = 0; i < int(shown.size()); ++i) {
            const AIMessageListView::VisibleRow& row = shown[size_t(i)];
            // A painted row's interface has no object, so it is recognised by its type and key,
            // while a slot's widget is compared by object.
            if (row.widget ? child->object() == row.widget
                           : (dynamic_cast<const RowAccessible*>(child)
                              && static_cast<const RowAccessible*>(child)->key() == row.key))
                return i;
        }
        return -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override
    {
        // Screen readers ask in screen coordinates. A point in the gap between two rows matches no
        // rectangle and gives null.
        const QPoint local = list()->viewport()->mapFromGlobal(QPoint(x, y));
        for (const AIMessageListView::VisibleRow& row : list()->visibleRows())
            if (row.rect.contains(local))
                return row.widget ? QAccessible::queryAccessibleInterface(row.widget) : rowInterface(row.key);
        return nullptr;
    }

private:
    AIMessageListView* list() const { return static_cast<AIMessageListView*>(widget()); }

    // One registered interface per row key; those of rows no longer in the
    // list are let go.
    QAccessibleInterface* rowInterface(const QString& key) const
    {
        // The sweep goes by whether the list still has a row for the key, not by visibility, so a
        // row scrolled away keeps its interface and id. The requested key is exempt because it is
        // about to be returned.
        for (auto it = rows_.begin(); it != rows_.end();) {
            if (it->first != key && !list()->rowForKey(it->first)) {
                QAccessible::deleteAccessibleInterface(it->second);
                it = rows_.erase(it);
            } else {
                ++it;
            }
        }
        if (const auto it = rows_.find(key); it != rows_.end())
            return QAccessible::accessibleInterface(it->second);
        auto* made = new RowAccessible(list(), key);
        // Registering hands ownership to Qt's cache; only the id is kept, for later lookup and
        // deletion.
        rows_.emplace(key, QAccessible::registerAccessibleInterface(made));
        return made;
    }

    mutable std::unordered_map<QString, QAccessible::Id> rows_;
};

QAccessibleInterface* messageListFactory(const QString& className, QObject* object)
{
    // Qt tries the factory with class names from the object's class upwards, so the name is
    // compared before the cast.
    if (className == QLatin1String(AIMessageListView::staticMetaObject.className()) && object
        && object->isWidgetType())
        return new ListAccessible(static_cast<AIMessageListView*>(object));
    return nullptr;
}

} // namespace

void installMessageListAccessibility()
{
    // A function-local static runs its initialiser once, so each further list constructed does not
    // install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(messageListFactory);
        return true;
    }();
    (void)installed;
}

} // namespace tw
