#pragma once

// The system inspection page of a Linux server: one read-only audit over SSH
// (listening ports with their exposure, file systems, timers and crontab,
// login sessions) read when the page is shown and when the user asks, with
// four summary cards and a tab per section. Its state lives in the page.

#include "foundation/ScopedWork.h"
#include "linux/LinuxSystemInspectionService.h"
#include "linux/views/LinuxSystemInspectionPresentation.h"
#include "linux/views/LinuxWorkspaceModuleViews.h"

#include <QWidget>

#include <memory>

class QAbstractItemModel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QTableView;
class QVBoxLayout;

namespace tw {

class TWModuleTitleBlock;
class TWPillButton;
class TWSegmented;
class TWValueText;

// How a list cell is drawn: a plain text, the protocol on a tinted capsule,
// a status pill (with its risk label), or a usage meter with its percentage.
enum class LinuxInspectionCellKind { text, capsule, pill, meter };

class LinuxSystemInspectionView final : public QWidget, public LinuxSearchableModuleView {
    Q_OBJECT
public:
    // Roles of the list tables' cells beyond text and colour.
    enum CellRole {
        // The LinuxInspectionCellKind as an int.
        cellKindRole = Qt::UserRole + 1,
        // The pill's risk label.
        trailingTextRole,
        // The meter's fraction (invalid: the meter without a value).
        fractionRole,
    };

    LinuxSystemInspectionView(const LinuxModuleViewContext& context,
                              std::shared_ptr<LinuxSystemInspectionService> service, QWidget* parent = nullptr);

    void focusSearch() override;

    // Starts a read unless one runs.
    void load();

    const std::optional<LinuxSystemInspection>& inspection() const { return inspection_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    LinuxInspectionTab tab() const { return tab_; }
    void setTab(LinuxInspectionTab tab);
    void setSearchText(const QString& text);
    void setShowsLoopback(bool shows);

    // For tests: the header's subtitle, the cards' value and detail texts,
    // the refresh button, the loopback switch, what the content shows (the
    // visible tables and the texts of empty or unavailable cards).
    QString subtitle() const;
    QStringList summaryTexts() const;
    TWPillButton* refreshButton() const { return refreshButton_; }
    QCheckBox* loopbackSwitch() const { return loopbackSwitch_; }
    LinuxInspectionContent content() const;
    QList<QTableView*> tables() const;
    QStringList cardMessages() const;

Q_SIGNALS:
    // A read ended (for tests and the host).
    void loadFinished();

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuildHeader();
    void rebuildContent();
    // `widths`: the columns' widths in order (the last one stretches).
    QWidget* listCard(QAbstractItemModel* model, const std::optional<QString>& message, bool unavailable,
                      const QList<int>& widths = {});

    LinuxModuleViewContext context_;
    std::shared_ptr<LinuxSystemInspectionService> service_;
    LinuxInspectionTab tab_ = LinuxInspectionTab::ports;
    std::optional<LinuxSystemInspection> inspection_;
    bool isLoading_ = false;
    std::optional<QString> errorMessage_;
    QString searchText_;
    bool showsLoopback_ = true;

    TWModuleTitleBlock* titleBlock_ = nullptr;
    TWPillButton* refreshButton_ = nullptr;
    QList<TWValueText*> cardValues_;
    QList<QLabel*> cardDetails_;
    QList<QLabel*> cardDots_;
    TWSegmented* tabs_ = nullptr;
    QCheckBox* loopbackSwitch_ = nullptr;
    QLineEdit* search_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QWidget* contentWidget_ = nullptr;
    ScopedWork pageLoad_{this};
};

} // namespace tw
