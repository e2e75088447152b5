#pragma once

// What the feature stores of the Linux workspace (processes, services and
// journals, inspector selection, file browser) share: the pieces every one
// of them is given once by the workspace store, the signalling rules of
// their observed fields and the pruning helpers.
//
// Observed fields signal their store's `fieldChanged` with the field:
// assigning a whole value equal to the current one signals nothing,
// changing one key of a map or set in place always signals. A view depends
// on a whole field of the store it shows.

#include "foundation/Date.h"
#include "linux/LinuxInspectorSelection.h"

#include <QHash>
#include <QSet>
#include <QUuid>

#include <functional>
#include <optional>

namespace tw {

class InfrastructureActivityRecording;

// Held once by the workspace store and handed to each feature store.
struct LinuxWorkspaceShared {
    // The activity log; nothing is logged without one.
    InfrastructureActivityRecording* activityRecorder = nullptr;
    // The wall clock (never empty).
    std::function<Date()> now;
};

namespace workspace_detail {

// The observed-field rules, for a store with `Q_EMIT fieldChanged(field)`.
template <class Store>
class FieldSignals {
public:
    explicit FieldSignals(Store* store) : store_(store) {}

    template <class Field, class T>
    void assign(Field field, T& member, T value) const
    {
        if (member == value)
            return;
        member = std::move(value);
        Q_EMIT store_->fieldChanged(field);
    }
    // Whole-value assignment of a value without equality: always signals.
    template <class Field, class T>
    void replace(Field field, T& member, T value) const
    {
        member = std::move(value);
        Q_EMIT store_->fieldChanged(field);
    }
    // One key changed in place: always signalled.
    template <class Field, class T, class Change>
    void change(Field field, T& member, Change&& apply) const
    {
        apply(member);
        Q_EMIT store_->fieldChanged(field);
    }
    template <class Field, class Map, class Key, class Value>
    void insertKey(Field field, Map& member, const Key& key, Value value) const
    {
        member.insert(key, std::move(value));
        Q_EMIT store_->fieldChanged(field);
    }
    template <class Field, class Container, class Key>
    void insertMember(Field field, Container& member, const Key& key) const
    {
        member.insert(key);
        Q_EMIT store_->fieldChanged(field);
    }
    template <class Field, class Container, class Key>
    void removeKey(Field field, Container& member, const Key& key) const
    {
        member.remove(key);
        Q_EMIT store_->fieldChanged(field);
    }

private:
    Store* store_;
};

template <class V>
QHash<QUuid, V> keepingServers(const QHash<QUuid, V>& map, const QSet<QUuid>& keeping)
{
    QHash<QUuid, V> kept;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (keeping.contains(it.key()))
            kept.insert(it.key(), it.value());
    }
    return kept;
}

inline QSet<QUuid> keepingServers(const QSet<QUuid>& set, const QSet<QUuid>& keeping)
{
    QSet<QUuid> kept;
    for (const QUuid& id : set) {
        if (keeping.contains(id))
            kept.insert(id);
    }
    return kept;
}

template <class V>
QHash<LinuxInspectorSelection, V> keepingSelections(const QHash<LinuxInspectorSelection, V>& map,
                                                    const QSet<QUuid>& keeping)
{
    QHash<LinuxInspectorSelection, V> kept;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (keeping.contains(it.key().serverID()))
            kept.insert(it.key(), it.value());
    }
    return kept;
}

inline QSet<LinuxInspectorSelection> keepingSelections(const QSet<LinuxInspectorSelection>& set,
                                                       const QSet<QUuid>& keeping)
{
    QSet<LinuxInspectorSelection> kept;
    for (const LinuxInspectorSelection& key : set) {
        if (keeping.contains(key.serverID()))
            kept.insert(key);
    }
    return kept;
}

template <class Map, class Key>
auto lookup(const Map& map, const Key& key) -> std::optional<typename Map::mapped_type>
{
    const auto found = map.constFind(key);
    if (found == map.constEnd())
        return std::nullopt;
    return found.value();
}

} // namespace workspace_detail

} // namespace tw
