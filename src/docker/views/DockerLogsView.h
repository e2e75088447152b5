#pragma once

// The sheet with the last lines of one container's log (standard output and
// standard error together, each line with Docker's timestamp): a line-count
// choice of 200, 500, 1000 or 5000, a refresh and "完成". It fetches when it
// is shown and whenever the line count changes; the newest fetch decides
// what it shows. Nothing is kept after it closes.

#include "docker/DockerRecords.h"
#include "design/views/SheetControls.h"
#include "foundation/ScopedWork.h"
#include "inventory/ManagedServer.h"

#include <optional>

class QAbstractButton;
class QComboBox;
class QPlainTextEdit;
class QStackedLayout;

namespace tw {

class ContentUnavailableView;
class DockerStore;

class DockerLogsView : public SheetDialog {
    Q_OBJECT
public:
    static constexpr int initialLineCount = 500;
    static const QList<int>& lineCountChoices();

    DockerLogsView(ManagedServer server, DockerContainer container, DockerStore& store, QWidget* parent = nullptr);

    int lineCount() const { return lineCount_; }
    void setLineCount(int count);
    // Fetches again with the current line count.
    void reload();

    const QString& output() const { return output_; }
    bool isLoading() const { return work_.isRunning(); }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    // The text the text area shows now.
    QString shownText() const;
    bool showsError() const;

    QComboBox* lineCountPicker() const { return picker_; }
    QAbstractButton* refreshButton() const { return refresh_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyState();

    ManagedServer server_;
    DockerContainer container_;
    DockerStore& store_;
    int lineCount_ = initialLineCount;
    QString output_;
    std::optional<QString> errorMessage_;
    bool started_ = false;
    QComboBox* picker_;
    QAbstractButton* refresh_;
    QPlainTextEdit* text_;
    ContentUnavailableView* failure_;
    QStackedLayout* content_;
    ScopedWork work_{this};
};

} // namespace tw
