#pragma once

// The "命令助手" sheet: the user writes a Proxmox VE power operation in
// plain words, the sheet shows the operation it understood (a fixed keyword
// table, on this computer: typing sends nothing anywhere and calls no model)
// and the guests the words name, the user picks one guest and confirms, and
// only then is the action submitted through the cluster store. It reads the
// saved servers and the cluster store's current snapshots and starts no
// refresh. Opened from a terminal it also shows a read-only preview of that
// terminal's context, which is shown only and goes nowhere.
//
// A guest is named by its VMID as a whole number ("101" never matches inside
// "1010") or by its whole name, letter case aside ("web" never matches inside
// "web-01"); when the words name several guests, every one is listed and the
// user chooses. The confirmation names the guest with its VMID, node and
// cluster.

#include "design/views/ContentUnavailableView.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSymbolLabel.h"
#include "inventory/ManagedServer.h"
#include "pve/PVEClusterSnapshot.h"
#include "terminal/AICommandCandidateTracker.h"

#include <QAbstractButton>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>
#include <QUuid>

#include <optional>
#include <vector>

namespace tw {

class PVEClusterStore;
class ServerDirectoryStore;

class CommandAssistantView : public SheetDialog {
    Q_OBJECT
public:
    struct Candidate {
        ManagedServer server;
        PVEInstanceSummary instance;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    // The operation the words ask for: reboot before shutdown before start
    // (see the table in the source); never the forced stop.
    static std::optional<PVEInstancePowerAction> recognizedAction(const QString& query);
    // The guests of the given Proxmox servers' snapshots that the words name,
    // servers in the given order, each cluster's guests in snapshot order.
    static std::vector<Candidate> matchingInstances(const QString& query, const QList<ManagedServer>& pveServers,
                                                    const QHash<QUuid, PVEClusterSnapshot>& snapshots);
    // The symbol of the recognised-operation label.
    static QString actionSymbol(PVEInstancePowerAction action);

    CommandAssistantView(ServerDirectoryStore& directory, PVEClusterStore& monitoring,
                         std::optional<AITerminalContext> terminalContext, QWidget* parent = nullptr);

    // --- state -----------------------------------------------------------
    const QString& query() const { return query_; }
    void setQuery(const QString& query);
    const std::optional<Candidate>& selected() const { return selected_; }
    std::optional<PVEInstancePowerAction> currentAction() const { return recognizedAction(query_); }
    std::vector<Candidate> currentCandidates() const;

    // Picks a guest and opens the confirmation.
    void choose(const Candidate& candidate);
    // Submits the action for the guest through the cluster store and returns
    // at once; the outcome reaches the user through the store.
    void submit(PVEInstancePowerAction action, const Candidate& candidate);
    // "将对 … 提交 … 任务。" of the current selection and query.
    QString confirmationMessage() const;
    // VMID, node and cluster of the selected guest; empty without one.
    QString confirmationDetails() const;

    // --- the controls, for tests -------------------------------------------
    QLineEdit* queryField() const { return field_; }
    // The terminal context card; none without a context.
    QWidget* terminalContextCard() const { return contextCard_; }
    // The texts of the context card's rows, in order (label, value).
    const QList<std::pair<QString, QString>>& terminalContextRows() const { return contextRows_; }
    ContentUnavailableView* unrecognizedPanel() const { return unrecognized_; }
    QWidget* recognitionCard() const { return recognition_; }
    QString recognitionTitle() const;
    QString noCandidateText() const;
    // One button per candidate, in candidate order.
    QList<QAbstractButton*> candidateRows() const;
    QMessageBox* confirmationDialog() const { return confirmation_; }

private:
    void rebuild();
    void openConfirmation();

    ServerDirectoryStore& directory_;
    PVEClusterStore& monitoring_;
    std::optional<AITerminalContext> terminalContext_;
    QString query_;
    std::optional<Candidate> selected_;

    QPointer<QLineEdit> field_;
    QPointer<QWidget> contextCard_;
    QList<std::pair<QString, QString>> contextRows_;
    QPointer<ContentUnavailableView> unrecognized_;
    QPointer<QWidget> recognition_;
    QPointer<QVBoxLayout> recognitionLayout_;
    QPointer<TWSymbolLabel> recognitionLabel_;
    QPointer<QLabel> noCandidate_;
    QList<QPointer<QAbstractButton>> rows_;
    QPointer<QMessageBox> confirmation_;
};

} // namespace tw
