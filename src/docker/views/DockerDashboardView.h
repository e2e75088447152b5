#pragma once

// The Docker page of one Linux server: the header, the container table with
// its filter and search, the resources section (cards and CPU history) and
// the inspector column of the selected container; the confirmations of stop
// and restart, the logs sheet, the error box of failed actions, and
// `docker exec` terminals through the terminal workspace. It owns no Docker
// data: it reads the server's snapshot from the store at every change and
// polls the store while it is on screen.

#include "docker/DockerRecords.h"
#include "docker/views/DockerPageModel.h"
#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"
#include "ssh/SSHCredentialResolution.h"

#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

class QLabel;
class QMessageBox;
class QScrollArea;
class QStackedLayout;
class QToolButton;

namespace tw {

class DesktopBackgroundLoadingView;
class DockerCPUHistoryCard;
class DockerContainerInspector;
class DockerContainerTable;
class DockerDashboardHeader;
class DockerLogsView;
class DockerMetricCards;
class DockerStore;
class ServerRuntimeStore;
class TerminalWorkspaceStore;

struct DockerPageContext {
    DockerStore& store;
    TerminalWorkspaceStore& terminals;
    // The server's stored SSH credential behind the host-key gate, for a
    // terminal the user opens (the keyring may ask to be unlocked).
    std::function<QCoro::Task<SSHCredentialInfo>(ManagedServer, std::stop_token)> terminalCredential;
    // Opens the server's SSH settings; may be empty.
    std::function<void()> configureSSH;
    // Where "重试" posts the user's action on the server (the directory's
    // runtime store), which lifts a connection failure held until the user
    // acts; none: the retry only refreshes.
    ServerRuntimeStore* runtime = nullptr;
    // Brings the terminal workspace forward, once a container's terminal
    // tab is open there; may be empty.
    std::function<void()> showTerminals;
};

class DockerDashboardView : public QWidget, public LinuxServerRecordView {
    Q_OBJECT
public:
    DockerDashboardView(ManagedServer server, DockerPageContext context, QWidget* parent = nullptr);
    ~DockerDashboardView() override;

    // The headline's server name follows the record.
    void setServer(const ManagedServer& server) override;

    // --- view state -----------------------------------------------------------
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    DockerContainerFilter filter() const { return filter_; }
    void setFilter(DockerContainerFilter filter);
    const std::optional<QString>& selectedContainerID() const { return selectedContainerID_; }
    void setSelectedContainerID(std::optional<QString> id);

    QList<DockerContainer> visibleContainers() const;
    std::optional<DockerContainer> selectedContainer() const;

    // --- requests ----------------------------------------------------------------
    // Stop and restart ask first; the others run at once.
    void requestAction(DockerContainerAction action, const DockerContainer& container);
    void showLogs(const DockerContainer& container);
    void openTerminal(const DockerContainer& container);
    void retry();

    struct PendingAction {
        QUuid id;
        DockerContainerAction action;
        DockerContainer container;
    };
    const std::optional<PendingAction>& pendingAction() const { return pendingAction_; }
    // The confirmation's answer for the pending action with this id.
    void answerConfirmation(const QUuid& id, bool confirmed);
    const std::optional<QString>& operationError() const { return operationError_; }
    void dismissOperationError();

    // --- parts (tests) -----------------------------------------------------------
    DockerContainerTable* table() const { return table_; }
    DockerContainerInspector* inspector() const { return inspector_; }
    DockerLogsView* logsView() const { return logs_; }
    bool showsConnectionIssue() const;
    bool showsLoadingPanel() const;
    bool showsWarning() const;
    int tableHeight() const;
    QWidget* confirmationDialog() const;
    QWidget* errorDialog() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DockerServerSnapshot snapshot() const;
    void refreshFromStore();
    void refreshTable();
    void refreshInspector();
    void perform(DockerContainerAction action, const DockerContainer& container);
    void presentConfirmation();
    void presentError();
    void placeLoadingPanel();

    ManagedServer server_;
    DockerPageContext context_;
    QString searchText_;
    DockerContainerFilter filter_ = DockerContainerFilter::all;
    std::optional<QString> selectedContainerID_;
    std::optional<PendingAction> pendingAction_;
    std::optional<QString> operationError_;
    std::optional<DockerError> shownIssue_;

    QStackedLayout* mainStack_;
    QWidget* issueHolder_;
    QScrollArea* scroll_;
    DockerDashboardHeader* header_;
    QLabel* warning_;
    DockerContainerTable* table_;
    QToolButton* disclosure_;
    QWidget* resources_;
    DockerMetricCards* cards_;
    DockerCPUHistoryCard* history_;
    QWidget* loadingPanel_;
    QWidget* inspectorColumn_;
    QWidget* inspectorHolder_;
    DockerContainerInspector* inspector_ = nullptr;
    DockerLogsView* logs_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
    QMessageBox* errorBox_ = nullptr;
    bool polling_ = false;
    // One run per kind of request; actions on different containers each
    // run in their own scope.
    std::map<QString, std::unique_ptr<ScopedWork>> actionWork_;
    ScopedWork retryWork_{this};
    ScopedWork terminalWork_{this};
};

} // namespace tw
