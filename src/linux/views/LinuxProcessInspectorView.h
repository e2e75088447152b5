#pragma once

// The inspector of one process of a server: its state, resource use from the
// latest list, the /proc detail read on demand, its command line, and
// SIGTERM (one confirmation) or SIGKILL (two, never for PID 1 or below).
// Everything shown comes from the workspace store.

#include "foundation/ScopedWork.h"
#include "linux/views/LinuxProcessPresentation.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"

#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>

#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tw {

class LinuxProcessInspectorView final : public QScrollArea {
    Q_OBJECT
public:
    LinuxProcessInspectorView(const LinuxModuleViewContext& context, std::int32_t pid, QWidget* parent = nullptr);
    ~LinuxProcessInspectorView() override;

    std::int32_t pid() const { return pid_; }
    const std::optional<LinuxProcessActionKind>& pendingAction() const { return pendingAction_; }
    const std::optional<QString>& actionError() const { return actionError_; }
    QMessageBox* alert() const { return alert_; }
    QPushButton* terminateButton() const { return terminateButton_; }
    QPushButton* forceButton() const { return forceButton_; }
    bool isBusy() const;
    // Texts of the drawn labels by role, for tests: "title", "caption",
    // "parent", "workingDirectory", "openFiles", "commandLine", "cpu",
    // "memory", "threads", "elapsed", "nice", "startTime", "user",
    // "gone", "notice", "detailError", "technicalDetail".
    QString shownText(const QString& role) const;

    void askFor(LinuxProcessActionKind kind);

protected:
    void changeEvent(QEvent* event) override;

private:
    LinuxInspectorSelection key() const { return LinuxInspectorSelection::process(context_.server.id, pid_); }
    std::optional<LinuxProcess> process() const;
    void rebuild();
    void loadDetail();
    void presentPending();
    void presentError();

    LinuxModuleViewContext context_;
    std::int32_t pid_;
    std::optional<LinuxProcessActionKind> pendingAction_;
    std::optional<QString> actionError_;
    bool showTechnicalDetail_ = false;
    QWidget* body_ = nullptr;
    QHash<QString, QLabel*> labels_;
    QPushButton* terminateButton_ = nullptr;
    QPushButton* forceButton_ = nullptr;
    QPointer<QMessageBox> alert_;
    ScopedWork detailWork_{this};
};

// The "进程操作失败" alert of a process view: closes whatever alert `slot`
// holds, shows `error` over `owner` and clears `error` once dismissed.
// Nothing without an error.
void presentProcessActionError(QWidget* owner, QPointer<QMessageBox>& slot, std::optional<QString>& error);
// Takes down the alert `slot` holds, safely also from inside that alert's own
// answer: hidden now, deleted at the next turn, its signals cut from `owner`.
void retireProcessAlert(QPointer<QMessageBox>& slot, QObject* owner);

} // namespace tw
