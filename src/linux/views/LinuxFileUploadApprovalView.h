#pragma once

// The sheet in which the operator approves or refuses the overwrite of one
// existing remote file: which server and path, both sizes, the existing
// file's mode, owner and time, both SHA-256 digests, the text difference
// and what the replacement will and will not do. Nothing in the target line
// or the difference draws invisibly or out of order: characters that draw
// nothing show as markers (foundation/VisibleText.h, tabs of the content
// kept), and the words of the path that can pass for something they are
// not are named below it. What is copied of the target line and the
// difference is their own text: a marker copies as the characters it
// stands for. It shows what the page hands it and calls back; the page
// keeps it up while previews are pending and closes it when none is left.

#include "design/views/SheetControls.h"
#include "foundation/VisibleText.h"
#include "linux/LinuxFileReplacement.h"

#include <functional>

class QAbstractButton;
class QLabel;
class QPlainTextEdit;
#include <QProgressBar>
class QGridLayout;

namespace tw {

class StyledLabel;
class UploadSourceLabel;
class UploadDifferenceBox;

class LinuxFileUploadApprovalView : public SheetDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 760;
    static constexpr int differenceMinimumHeight = 180;
    static constexpr int differenceMaximumHeight = 310;

    explicit LinuxFileUploadApprovalView(QWidget* parent);

    void setContent(const QString& serverName, const LinuxFileUploadPreview& preview, bool isBusy);
    void setActions(std::function<void()> cancel, std::function<void()> approve);

    const LinuxFileUploadPreview& preview() const { return preview_; }
    bool isBusy() const override { return busy_; }

    QAbstractButton* cancelButton() const { return cancelButton_; }
    QAbstractButton* approveButton() const { return approveButton_; }
    QString targetText() const;
    // The selectable target line.
    StyledLabel* targetLabel() const;
    // One line per suspect word of the target path; empty when none.
    QStringList pathWarnings() const;
    StyledLabel* pathWarningLabel() const { return pathWarning_; }
    // The grid's rows as label and value.
    QList<std::pair<QString, QString>> factRows() const;
    QString digestText() const;
    // The difference as the box shows it.
    QString differenceText() const;
    // Empty when the preview has no explanation.
    QString explanationText() const;
    QPlainTextEdit* differenceBox() const;
    QWidget* progressIndicator() const { return progress_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void rebuildFacts();
    VisibleTextCopy targetCopy() const;

    LinuxFileUploadPreview preview_;
    bool busy_ = false;
    std::function<void()> cancel_;
    std::function<void()> approve_;

    UploadSourceLabel* target_ = nullptr;
    StyledLabel* pathWarning_ = nullptr;
    QGridLayout* facts_ = nullptr;
    QList<std::pair<QString, QString>> factRows_;
    StyledLabel* digest_ = nullptr;
    UploadDifferenceBox* difference_ = nullptr;
    StyledLabel* explanation_ = nullptr;
    QAbstractButton* cancelButton_ = nullptr;
    QAbstractButton* approveButton_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QString serverName_;
    QString differenceText_;
    // The marker ranges of differenceText_.
    QList<std::pair<qsizetype, qsizetype>> differenceMarkers_;
};

} // namespace tw
