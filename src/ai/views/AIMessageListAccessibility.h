#pragma once

// What a screen reader sees of the assistant's message list: the list is a
// list whose children are the rows on screen, in order. A painted row is
// one list item named by its `accessibleText()`, with its fixed
// `accessibleIdentifier()` (interface automation finds rows by it), its
// place on screen, and for the tool-record rows whether it is open; a slot's
// widget is itself. The list tells assistive technology when the rows on
// screen change.

#include <QAccessible>
#include <QString>

class QAccessibleInterface;
class QObject;

namespace tw {

// The text kind under which a row's identifier is read
// (`QAccessibleInterface::text`): Qt 6.4 has no identifier kind of its own.
inline constexpr QAccessible::Text kAccessibleIdentifierText = QAccessible::UserText;

// Registers the accessibility factory of AIMessageListView (once per process).
void installMessageListAccessibility();

} // namespace tw
