#pragma once

// The credential-recovery sheet ("本机凭据读取"): the saved credentials listed
// in the order given (see credentialRecoveryTargets), each row with the
// result of its last read. "检查" reads one credential without any prompt,
// "授权读取" reads it allowing the keyring to ask the user to unlock the
// collection that holds it (the desktop's own prompt), and "全部授权" reads
// every credential not yet readable in turn, prompting as the keyring needs.
// One read runs at a time, off the UI thread; results live as long as the
// sheet and are never saved. Nothing here sends a network request.
//
// Results are kept by target fingerprint: when the list given with
// setTargets() changes a fingerprint (a record added, removed, reordered or
// re-addressed), the running read stops and every result is forgotten; a
// rename keeps them. Closing the sheet (the close button, Escape) stops the
// running read, which dismisses a prompt still waiting for the user; its
// answer is dropped.

#include "design/views/SheetControls.h"
#include "shell/CredentialRecovery.h"

#include <QHash>
#include <QList>
#include <QUuid>

#include <memory>
#include <optional>

class QAbstractButton;
class QVBoxLayout;

namespace tw {

class ScopedWork;
class TWPillButton;

class DesktopCredentialRecoveryView : public SheetDialog {
    Q_OBJECT
public:
    DesktopCredentialRecoveryView(QList<DesktopCredentialRecoveryTarget> targets, CredentialRecoveryStores stores,
                                  QWidget* parent = nullptr);
    ~DesktopCredentialRecoveryView() override;

    const QList<DesktopCredentialRecoveryTarget>& targets() const { return targets_; }
    // The list as the saved records are now (see the file comment).
    void setTargets(QList<DesktopCredentialRecoveryTarget> targets);

    // The result of a target's last completed read (none: not read yet).
    std::optional<DesktopCredentialRecoveryResult> result(const DesktopCredentialRecoveryTarget& target) const;
    // The fingerprint of the target being read (none: no read runs).
    const std::optional<QString>& reading() const { return reading_; }
    bool isReading() const { return reading_.has_value(); }

    // The row of a target (list order): its status line and buttons.
    QString statusText(int index) const;
    QAbstractButton* checkButton(int index) const;
    QAbstractButton* authorizeButton(int index) const;
    TWPillButton* readAllButton() const { return readAllButton_; }
    QAbstractButton* closeButton() const { return closeButton_; }

    // Reads one target ("检查": interactive false; "授权读取": true). Nothing
    // happens while a read runs.
    void startReading(const DesktopCredentialRecoveryTarget& target, bool interactive);
    // Reads every target whose result is not readable, in list order, each
    // allowing the prompt ("全部授权"). Nothing happens while a read runs.
    void startReadingAll();

    void done(int result) override;

    // The status line of a row: "正在读取…" while it is read, else the
    // result's text, or "尚未检查".
    static QString statusText(const std::optional<DesktopCredentialRecoveryResult>& result, bool reading);

Q_SIGNALS:
    // A run (one target or all) came to its end.
    void readingFinished();

private:
    struct Row;

    void buildRows();
    void refreshRows();
    void readNext(QUuid generation, QList<DesktopCredentialRecoveryTarget> pending);
    void read(const DesktopCredentialRecoveryTarget& target, bool interactive, QUuid generation,
              std::function<void()> next);
    void finishReading(QUuid generation);
    void resetForTargetChange();

    QList<DesktopCredentialRecoveryTarget> targets_;
    CredentialRecoveryStores stores_;
    QHash<QString, DesktopCredentialRecoveryResult> results_;
    std::optional<QString> reading_;
    std::optional<QUuid> generation_;
    QWidget* list_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QList<std::shared_ptr<Row>> rows_;
    TWPillButton* readAllButton_ = nullptr;
    QAbstractButton* closeButton_ = nullptr;
    std::unique_ptr<ScopedWork> task_;
};

} // namespace tw
