#pragma once

// The inspector column's content for one container: name, state, image and
// short ID; a note while an action runs; the buttons its state allows (all
// disabled meanwhile); its live resource use; and its configuration. Every
// button only reports a request.

#include "docker/DockerRecords.h"
#include "docker/views/DockerPageModel.h"

#include <QScrollArea>

#include <optional>

class QAbstractButton;
class QLabel;

namespace tw {

class DockerContainerInspector : public QScrollArea {
    Q_OBJECT
public:
    DockerContainerInspector(DockerContainer container, std::optional<DockerContainerStats> stats, bool isPerforming,
                             QWidget* parent = nullptr);

    const DockerContainer& container() const { return container_; }
    QList<QAbstractButton*> actionButtons() const { return buttons_; }
    bool showsPerformingNote() const;

Q_SIGNALS:
    void actionRequested(DockerContainerAction action, const DockerContainer& container);
    void logsRequested();
    void terminalRequested();

private:
    DockerContainer container_;
    QList<QAbstractButton*> buttons_;
    QLabel* performingNote_ = nullptr;
};

} // namespace tw
