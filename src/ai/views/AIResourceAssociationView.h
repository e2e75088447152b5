#pragma once

// The sheet in which the user links one Proxmox guest (VM or container) to
// one separately configured Linux SSH server, reviews the stored links with
// their state, removes links, and switches to the SSH server of a valid link.
// It works on the catalog snapshot its caller hands it (a snapshot does not
// change while the sheet is open) and on the association store, whose links
// it follows. A link carries no trust and no authority; the note says so.

#include "ai/scope/AIDeviceCatalogSnapshot.h"
#include "ai/scope/AIResourceAssociationStore.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/SheetControls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <optional>

namespace tw {

class AIResourceAssociationView : public SheetDialog {
    Q_OBJECT
public:
    using OnChooseSSH = std::function<void(const AIDeviceCatalogEntry&)>;

    AIResourceAssociationView(AIResourceAssociationStore& store, AIDeviceCatalogSnapshot catalog,
                              OnChooseSSH onChooseSSH, QWidget* parent = nullptr);

    // The candidates of the two pickers, in catalog order.
    const QList<AIDeviceCatalogEntry>& guestCandidates() const { return guests_; }
    const QList<AIDeviceCatalogEntry>& sshCandidates() const { return hosts_; }
    // The state of the sheet.
    const std::optional<AIAssetID>& guestID() const { return guestID_; }
    const std::optional<AIAssetID>& sshID() const { return sshID_; }
    const std::optional<QString>& error() const { return error_; }
    // The text of the error line (the last failure, else the store's error);
    // empty when the line is hidden.
    QString errorLine() const;

    // The actions of the sheet's buttons.
    void linkSelection();
    void chooseSSH(const AIResourceAssociation& link);
    void removeLink(const QUuid& id);

    // The controls, for tests.
    QComboBox* guestPicker() const { return guestPicker_; }
    QComboBox* sshPicker() const { return sshPicker_; }
    QPushButton* linkButton() const { return linkButton_; }
    QPushButton* doneButton() const { return done_; }
    ContentUnavailableView* emptyState() const { return empty_; }
    struct Row {
        QUuid linkID;
        QString identities; // guest ↔ SSH
        QString state;
        QPointer<QAbstractButton> chooseSSH; // none when the link has no active SSH entry
        QPointer<QAbstractButton> unlink;
    };
    const QList<Row>& rows() const { return rows_; }

private:
    void rebuildRows();
    void refreshState();

    AIResourceAssociationStore& store_;
    AIDeviceCatalogSnapshot catalog_;
    OnChooseSSH onChooseSSH_;
    QList<AIDeviceCatalogEntry> guests_;
    QList<AIDeviceCatalogEntry> hosts_;
    std::optional<AIAssetID> guestID_;
    std::optional<AIAssetID> sshID_;
    std::optional<QString> error_;

    QPointer<QComboBox> guestPicker_;
    QPointer<QComboBox> sshPicker_;
    QPointer<QPushButton> linkButton_;
    QPointer<QPushButton> done_;
    QPointer<StyledLabel> errorLabel_;
    QPointer<ContentUnavailableView> empty_;
    QPointer<QWidget> list_;
    QPointer<QVBoxLayout> listLayout_;
    QList<Row> rows_;
};

// Opens the association sheet over `parent` (window-modal, deleted when
// closed): the editor over a catalog snapshot made now by `makeCatalog`, or,
// when that fails, a sheet with the placeholder "资源目录不可用" and nothing
// else (the store is not touched).
SheetDialog* openResourceAssociationSheet(AIResourceAssociationStore& store,
                                          const std::function<AIDeviceCatalogSnapshot()>& makeCatalog,
                                          AIResourceAssociationView::OnChooseSSH onChooseSSH, QWidget* parent);

} // namespace tw
