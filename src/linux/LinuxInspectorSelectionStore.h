#pragma once

// The inspector pane of every Linux workspace: the current selection per
// server (a process, a unit or a file), the remembered selection of each
// kind and whether the pane is presented. The process, service and file
// stores read it to keep only what belongs to the current selection, and
// the file browser moves or clears a file selection.
//
// Confined to the main thread; observed fields signal `fieldChanged` (see
// LinuxWorkspaceFeatureStore.h).

#include "inventory/LinuxServerModule.h"
#include "linux/LinuxInspectorSelection.h"
#include "linux/LinuxWorkspaceFeatureStore.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <optional>

namespace tw {

class LinuxInspectorSelectionStore final : public QObject {
    Q_OBJECT

public:
    enum class Field {
        inspectorSelections,
        inspectorSelectionHistory,
        presentedInspectorServerIDs,
    };
    Q_ENUM(Field)

    using Kind = LinuxInspectorSelection::Kind;
    using Selection = LinuxInspectorSelection;
    using ServerSet = QSet<QUuid>;
    using Selections = QHash<QUuid, Selection>;
    using SelectionHistory = QHash<QUuid, QHash<Kind, Selection>>;

    explicit LinuxInspectorSelectionStore(QObject* parent = nullptr);

    const Selections& inspectorSelections() const { return inspectorSelections_; }
    const SelectionHistory& inspectorSelectionHistory() const { return inspectorSelectionHistory_; }
    const ServerSet& presentedInspectorServerIDs() const { return presentedInspectorServerIDs_; }

    // Whole-value assignment: signals only when the value differs.
    void setInspectorSelections(Selections value);
    void setInspectorSelectionHistory(SelectionHistory value);
    void setPresentedInspectorServerIDs(ServerSet value);

    std::optional<Selection> inspectorSelection(const QUuid& serverID) const;
    // Whether the key is its server's current selection.
    bool isCurrentSelection(const Selection& key) const;
    // Makes the selection current, remembers it for its kind and presents
    // the pane.
    void setInspectorSelection(const Selection& selection, const QUuid& serverID);
    // Presents the pane (only with a current selection) or hides it; the
    // selection and its history stay.
    void setInspectorPresented(bool presented, const QUuid& serverID);
    // Makes the remembered selection of the module's kind current; nothing
    // for a module without a kind or a kind without a remembered selection.
    void restoreInspectorSelection(LinuxServerModule module, const QUuid& serverID);
    bool canToggleInspector(LinuxServerModule module, const QUuid& serverID) const;
    // Hides the pane when it shows the module's kind; otherwise restores
    // the module's selection and presents.
    void toggleInspector(LinuxServerModule module, const QUuid& serverID);
    // Forget the remembered selection of the kind and, when the current one
    // is of that kind, the current selection and the presented pane.
    void clearProcessSelection(const QUuid& serverID);
    void clearServiceSelection(const QUuid& serverID);
    void clearFileSelection(const QUuid& serverID);

    // Drops every entry of a server not in `keeping`.
    void prune(const QSet<QUuid>& keeping);

Q_SIGNALS:
    void fieldChanged(LinuxInspectorSelectionStore::Field field);

private:
    void clearSelection(Kind kind, const QUuid& serverID);

    workspace_detail::FieldSignals<LinuxInspectorSelectionStore> signals_{this};
    Selections inspectorSelections_;
    SelectionHistory inspectorSelectionHistory_;
    ServerSet presentedInspectorServerIDs_;
};

} // namespace tw
