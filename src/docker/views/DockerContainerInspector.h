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

class DockerStatePillView;

// The inspector's name line: the symbol, the name and the state pill in one
// row when the name fits there on one line; otherwise the name on up to two
// lines, cut in the middle, with the pill below it.
class DockerInspectorNameLine : public QWidget {
    Q_OBJECT
public:
    DockerInspectorNameLine(const QString& name, DockerContainerState state, QWidget* parent = nullptr);

    // Whether the one-row arrangement fits a width.
    bool fitsOnOneRow(int width) const;
    bool isNarrow() const { return narrow_; }
    QString shownName() const;
    QWidget* pill() const;
    QWidget* nameLabel() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Lays the parts out for `width`; returns the height they take.
    int arrange(int width, bool apply);
    QString narrowText(int room) const;

    QString name_;
    QLabel* symbol_;
    QLabel* label_;
    DockerStatePillView* pill_;
    bool narrow_ = false;
};

class DockerContainerInspector : public QScrollArea {
    Q_OBJECT
public:
    DockerContainerInspector(DockerContainer container, std::optional<DockerContainerStats> stats, bool isPerforming,
                             QWidget* parent = nullptr);

    const DockerContainer& container() const { return container_; }
    QList<QAbstractButton*> actionButtons() const { return buttons_; }
    bool showsPerformingNote() const;
    DockerInspectorNameLine* nameLine() const { return nameLine_; }

Q_SIGNALS:
    void actionRequested(DockerContainerAction action, const DockerContainer& container);
    void logsRequested();
    void terminalRequested();

private:
    DockerContainer container_;
    QList<QAbstractButton*> buttons_;
    QLabel* performingNote_ = nullptr;
    DockerInspectorNameLine* nameLine_ = nullptr;
};

} // namespace tw
