// What the assistant's page opens over itself as the model's state asks:
// the one error alert, the device scope sheet, the task history, the
// account's sign-in, the sudo sheet, the read-scope and excerpt consents,
// the excerpt editor, the file picker and its attachment import, and the
// history and approval popovers with the approval cards.

#include "ai/views/AIAssistantWorkspaceView.h"

#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/views/AIActionApprovalCard.h"
#include "ai/views/AIDeviceSelectionSheet.h"
#include "ai/views/AIExcerptConsentSheet.h"
#include "ai/views/AIExcerptEditorSheet.h"
#include "ai/views/AIImageTextRecognizer.h"
#include "ai/views/AIOpsTaskHistoryView.h"
#include "ai/views/AIReadScopeConsentSheet.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/PopoverPlacement.h"
#include "design/views/SingleAlert.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

// Compares the model's state with the sheets that are open and opens or closes them to match. It
// can run any number of times: a sheet pointer that is set blocks a second opening. The error,
// device and task history sheets wait until the view is visible, so a state set earlier is picked
// up by a later refresh.
void AIAssistantWorkspaceView::refreshSheets()
{
    AIAssistantWorkspaceModel& m = *model_;
    // shownError_ remembers the text on screen, so repeated refreshes do not present the same
    // error again, while a different text does get through.
    if (m.uiError() && m.uiError() != shownError_ && isVisible()) {
        shownError_ = m.uiError();
        presentSingleAlert(this, alert_, this, localized("无法完成操作"), *m.uiError(), QMessageBox::AcceptRole,
                           [this] {
                               // The remembered text is dropped before the model's error is
                               // cleared, so the same error can be presented again if it comes
                               // back.
                               shownError_.reset();
                               model_->setUIError(std::nullopt);
                           });
    } else if (!m.uiError()) {
        shownError_.reset();
        // The model withdrew the error by itself, so an alert that is still open would describe
        // something that no longer applies.
        if (alert_)
            alert_->close();
    }
    // The model's flag is the single source for the sheet. A user who closes it clears the flag
    // through the finished handler, and code that clears the flag closes the sheet through the
    // branch below.
    if (m.showResources() && !resourcesSheet_ && isVisible())
        openResourcesSheet();
    else if (!m.showResources() && resourcesSheet_)
        resourcesSheet_->reject();
    if (m.showTaskHistory() && !taskHistorySheet_ && isVisible())
        openTaskHistorySheet();
    else if (!m.showTaskHistory() && taskHistorySheet_)
        taskHistorySheet_->reject();
    if (m.showsSignIn()) {
        // The account's own sign-in; the flag is cleared as it opens.
        m.setShowsSignIn(false);
        // The flag is already down here, so a refresh set off by the callback does not start a
        // second sign-in. Without a callback the request is dropped.
        if (services_.onOfficialSignIn)
            services_.onOfficialSignIn();
    }
    // This step just opens. The state is cleared again when the sheet is destroyed, see
    // openElevationSheet.
    if (m.elevation() && !elevationSheet_)
        openElevationSheet(m.elevation()->id);
    refreshConsentSheets();
}

void AIAssistantWorkspaceView::refreshConsentSheets()
{
    // Each sheet follows its state in the model: it opens when the state is
    // set while the view is shown and closes when the state is cleared (a
    // model switch clears both consents). The sheets answer once, after
    // they closed; every close other than a confirmation is a cancel.
    AIAssistantWorkspaceModel& m = *model_;
    if (m.previewAccess() && !accessSheet_ && isVisible()) {
        AIReadScopeConsentSheet::Actions actions;
        // Clearing the state is the whole of a cancel; the request itself is not answered here.
        actions.onCancel = [this] { model_->setPreviewAccess(std::nullopt); };
        actions.onAuthorize = [this](const AIOpsAccessRequest& request) { model_->authorizeAccess(request); };
        auto* sheet = new AIReadScopeConsentSheet(
            *m.previewAccess(), [this](const AIAssetReference& reference) { return model_->resourceTitle(reference); },
            std::move(actions), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        accessSheet_ = sheet;
        sheet->open();
    } else if (!m.previewAccess() && accessSheet_) {
        // Rejecting comes back as a cancel and clears a state that is already empty, so closing
        // from the model and closing by the user end alike.
        accessSheet_->reject();
    }
    // Runs in the same pass that opened the sheet, so a new sheet also gets the current working
    // state. The cast gives null when no sheet is open.
    if (auto* sheet = qobject_cast<AIReadScopeConsentSheet*>(accessSheet_.data()))
        sheet->setWorking(m.inputs().operations && m.inputs().operations->isWorking());

    if (m.showExcerpt() && !excerptEditor_ && isVisible()) {
        AIExcerptEditorSheet::Actions actions;
        // Each edit goes to the model at once, so the text survives however the editor is closed.
        actions.onTextChanged = [this](const QString& text) { model_->setExcerptText(text); };
        actions.onClear = [this] { model_->clearExcerpt(); };
        actions.onDone = [this] { model_->setShowExcerpt(false); };
        auto* sheet = new AIExcerptEditorSheet(m.excerptText(), std::move(actions), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        excerptEditor_ = sheet;
        sheet->open();
    } else if (!m.showExcerpt() && excerptEditor_) {
        // Accepted and not rejected, since the model already has the text and there is nothing to
        // discard.
        excerptEditor_->accept();
    } else if (auto* sheet = qobject_cast<AIExcerptEditorSheet*>(excerptEditor_.data())) {
        // The editor stays open in this branch, so a change made in the model, such as clearing
        // the excerpt, has to be pushed into its text field.
        sheet->setText(m.excerptText());
    }

    if (m.pendingExcerpt() && !excerptConsent_ && isVisible()) {
        AIExcerptConsentSheet::Actions actions;
        actions.onCancel = [this] { model_->setPendingExcerpt(std::nullopt); };
        actions.onConfirm = [this](bool attach) { model_->confirmExcerpt(attach); };
        // The sheet gets the excerpt's text when it is built. Opening it is tied to
        // pendingExcerpt, so clearing that closes the sheet in the branch below.
        auto* sheet = new AIExcerptConsentSheet(m.pendingExcerpt()->text, std::move(actions), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        excerptConsent_ = sheet;
        sheet->open();
    } else if (!m.pendingExcerpt() && excerptConsent_) {
        excerptConsent_->reject();
    }

    // There is no closing branch for the picker. Its own finished signal clears the import state,
    // and filePicker_ prevents a second one while it is open.
    if (m.attachmentImport() && !filePicker_ && isVisible())
        openFilePicker();
}

void AIAssistantWorkspaceView::openFilePicker()
{
    // One file; images only for a photo. The dialog is window-modal and
    // returns at once; its end clears the import's state.
    const bool photo = model_->attachmentImport() == AIAssistantWorkspaceModel::AttachmentImport::photo;
    auto* picker = new QFileDialog(this);
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setFileMode(QFileDialog::ExistingFile);
    picker->setNameFilters(photo ? AIAttachment::imageNameFilters() : AIAttachment::importableNameFilters());
    connect(picker, &QFileDialog::fileSelected, this, [this](const QString& path) { importAttachment(path); });
    // finished comes after a choice as well as after a cancel, so the state is cleared both ways.
    // If it stayed set, a later refresh would open the picker again.
    connect(picker, &QDialog::finished, this, [this] { model_->setAttachmentImport(std::nullopt); });
    filePicker_ = picker;
    picker->open();
}

// Loads the chosen file off the interface and passes either the attachment or the error to the
// model, together with the ID of the conversation it was meant for.
void AIAssistantWorkspaceView::importAttachment(const QString& path)
{
    // Read (and an image recognised) on a worker; the outcome is for the
    // conversation that was on screen when the file was chosen.
    const std::optional<QUuid> startedFor = model_->attachmentTarget();
    // Without a target conversation there is nowhere to deliver the result, so the file is not
    // even read.
    if (!startedFor)
        return;
    using Loaded = std::pair<std::optional<AIAttachment>, std::exception_ptr>;
    attachmentWork_.start(
        [path](std::stop_token) -> QCoro::Task<Loaded> {
            Loaded loaded;
            try {
                loaded.first = co_await AIImageTextRecognizer::loadAttachment(path);
            } catch (...) {
                // The exception travels in the second half of the pair instead of leaving the
                // task. After a failure the first half stays empty and the model receives the
                // cause.
                loaded.second = std::current_exception();
            }
            co_return loaded;
        },
        [this, sessionID = *startedFor](Loaded loaded) {
            // The ID was captured at the start, so a result that arrives after the user switched
            // conversations still names the one it was started for.
            model_->attachmentImportEnded(sessionID, std::move(loaded.first), std::move(loaded.second));
        });
}

void AIAssistantWorkspaceView::showHistoryPopover()
{
    refreshHistory();
    const int width = int(model_->historyPopoverWidth());
    // The size is set before the placement, because trailing alignment has to know the final width
    // to line up the right edges.
    historyPopover_->resize(width, 530);
    placePopover(historyPopover_, historyToggle_, 4, PopoverAlignment::trailing);
    historyPopover_->show();
    refreshHistory();
}

void AIAssistantWorkspaceView::showApprovalsPopover()
{
    if (!services_.decisions)
        return;
    // The center is built at the first opening and reused later. Older history is not loaded in
    // advance: the center asks for it by offset through the callback.
    if (!center_) {
        AIApprovalDecisions* decisions = services_.decisions;
        center_ = new AIApprovalCenter(
            decisions->records(), [decisions](const QUuid& id) { return decisions->sessionTitle(id); },
            [this](const AIActionRecord& record, QWidget* holder) { return makeCard(record, holder); },
            [this] { model_->setShowApprovals(false); }, [decisions](int offset) { return decisions->historyPage(offset); },
            decisions->historyCount(), services_.timeSources, approvalsPopover_);
        approvalsPopover_->layout()->addWidget(center_);
    }
    // The content may have changed its size since the last opening, so the popover is measured
    // again before it is placed.
    approvalsPopover_->adjustSize();
    placePopover(approvalsPopover_, approvalsToggle_, 4, PopoverAlignment::trailing);
    approvalsPopover_->show();
}

// Builds the card for the inline reminder and for the approval center. It dereferences the
// decisions service without a check, which holds because both callers exist only when that service
// is set.
AIActionApprovalCard* AIAssistantWorkspaceView::makeCard(const AIActionRecord& record, QWidget* parent)
{
    AIApprovalDecisions& decisions = *services_.decisions;
    // The buttons work with a copy of the ID, so they do not depend on the record passed in still
    // existing at the click.
    const QUuid id = record.proposal.id;
    // Capturing the reference binds the callbacks to the service itself and not to this function's
    // local name, so they remain valid after the return for as long as the service lives.
    AIActionApprovalCard::Actions actions{
        .onApprove = [&decisions, id] { decisions.approve(id); },
        .onReject = [&decisions, id] { decisions.reject(id); },
        // Asking for elevation closes the approval center first: the sheet
        // opens over the workspace, not under a popover.
        .onElevation =
            [this, id] {
                model_->setShowApprovals(false);
                openElevationSheet(id);
            },
        .onReconcile = [&decisions, id] { decisions.reconcile(id); },
    };
    return new AIActionApprovalCard(record, decisions.approvalEnabled(record), decisions.reconciliationEnabled(record),
                                    std::move(actions), services_.timeSources, parent);
}

// Reached from a card's button and from refreshSheets when the model asks for elevation. Only one
// such sheet is open at a time; a second request returns without effect.
void AIAssistantWorkspaceView::openElevationSheet(const QUuid& proposalID)
{
    if (elevationSheet_ || !services_.decisions)
        return;
    AIApprovalDecisions* decisions = services_.decisions;
    // The list is held in a local, so the iterators belong to one list and the found record stays
    // valid until the sheet has been built.
    const QList<AIActionRecord> records = decisions->records();
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const AIActionRecord& r) { return r.proposal.id == proposalID; });
    if (found == records.end()) {
        // The proposal is gone. Clearing the state keeps refreshSheets from trying the same ID
        // again at each pass.
        model_->setElevation(std::nullopt);
        return;
    }
    auto* sheet = new AIActionElevationSheet(
        found->proposal, decisions->hasRememberedAuthentication(found->proposal),
        [decisions, proposalID](std::optional<WipeableSecret> password, bool remember) {
            // The password is moved on, so this callback does not make another copy of it.
            decisions->approveElevation(proposalID, std::move(password), remember);
        },
        services_.timeSources, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Tied to destruction, which WA_DeleteOnClose brings about on closing, so approval and cancel
    // are covered by one handler. A sheet opened from a card never set the state, hence the test.
    connect(sheet, &QObject::destroyed, this, [this] {
        if (model_->elevation())
            model_->setElevation(std::nullopt);
    });
    elevationSheet_ = sheet;
    sheet->open();
}

void AIAssistantWorkspaceView::openResourcesSheet()
{
    AIAssistantWorkspaceModel* m = model_.get();
    AIDeviceCatalogSnapshot snapshot;
    bool available = true;
    // Reading the catalog may throw. The failure is turned into a flag, so the user gets a sheet
    // that explains the problem instead of no sheet.
    try {
        snapshot = AIDeviceCatalog([m] { return m->storeCatalogEntries(); }).snapshot();
    } catch (const std::exception&) {
        available = false;
    }
    SheetDialog* sheet = nullptr;
    if (available) {
        // The picker is the sheet itself: a sheet laid into another one
        // stays a hidden window of its own and leaves its holder empty.
        const AIOpsConversationSession* selected = m->inputs().operations->selectedSession();
        // The model gives a vector and the sheet takes a QList, hence the conversion below.
        // Without a selected session the sheet starts with no stored selection, but still gets the
        // current resources.
        const std::vector<AIAssetReference> resources = m->currentResources();
        sheet = new AIDeviceSelectionSheet(
            snapshot, selected ? selected->selection : std::nullopt, QList<AIAssetReference>(resources.begin(), resources.end()),
            [m](const AIDeviceSelection& selection) {
                // The choice is applied before the flag is cleared, because clearing the flag is
                // what lets refreshSheets close the sheet.
                m->applyDeviceSelection(selection);
                m->setShowResources(false);
            },
            this);
    } else {
        sheet = new SheetDialog(this);
        auto* layout = new QVBoxLayout(sheet);
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(16);
        sheet->setFixedSize(500, 280);
        auto* state = new ContentUnavailableView(localized("设备目录不可用"), QStringLiteral("server.rack"),
                                                 localized("修复服务器目录后再选择目标；无设备仍可回答知识问题。"), sheet);
        layout->addWidget(state);
        auto* buttons = new QHBoxLayout();
        auto* none = new TWPillButton(localized("不关联设备"), {.role = TWPillRole::secondary, .compact = true});
        connect(none, &QAbstractButton::clicked, this, [m] {
            // Going on without a device stays possible even though the catalog cannot be read.
            m->clearDeviceSelection();
            m->setShowResources(false);
        });
        auto* close = new TWPillButton(localized("关闭"), {.role = TWPillRole::primary, .compact = true});
        connect(close, &QAbstractButton::clicked, this, [m] { m->setShowResources(false); });
        buttons->addStretch(1);
        buttons->addWidget(none);
        buttons->addWidget(close);
        buttons->addStretch(1);
        layout->addLayout(buttons);
    }
    sheet->setObjectName(QStringLiteral("ai-device-scope-sheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Covers closing by other means, such as Escape, for both forms of the sheet. If the flag
    // stayed set, the next refresh would open the sheet again.
    connect(sheet, &QDialog::finished, this, [m] { m->setShowResources(false); });
    resourcesSheet_ = sheet;
    sheet->open();
}

void AIAssistantWorkspaceView::openTaskHistorySheet()
{
    AIAssistantWorkspaceModel* m = model_.get();
    // The conversation is fixed when the sheet is built; without one on
    // screen there is no history to read.
    const std::optional<QUuid> sessionID = m->canOpenTaskHistory() ? m->currentSessionID() : std::nullopt;
    if (!sessionID) {
        // The request is withdrawn as well, or each later refresh would come back here with the
        // flag still set.
        m->setShowTaskHistory(false);
        return;
    }
    auto* sheet = new SheetDialog(this);
    sheet->setObjectName(QStringLiteral("ai-task-history-sheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    // Pages are requested by offset for the ID captured here, so the sheet keeps reading the same
    // conversation whatever is selected behind it.
    auto* history = new AIOpsTaskHistoryView(
        [m, id = *sessionID](qint64 offset, std::stop_token) { return m->archivedTaskPage(id, offset); },
        [m](const AIAssetID& asset) {
            // The resource's own page replaces the assistant: the sheet
            // closes once it opened (an unknown source leaves it open under
            // the alert).
            if (m->openSource(asset.kind(), asset.stableID()))
                m->setShowTaskHistory(false);
        },
        [m] { m->setShowTaskHistory(false); }, sheet);
    layout->addWidget(history);
    sheet->setFixedSize(600, 580);
    // As with the device sheet, the flag follows the closing, so the sheet does not reopen by
    // itself.
    connect(sheet, &QDialog::finished, this, [m] { m->setShowTaskHistory(false); });
    taskHistorySheet_ = sheet;
    sheet->open();
}

// Null unless the sheet is open. The view is looked up by type inside the sheet and not stored, so
// no second pointer has to be kept in step with the sheet's deletion.
AIOpsTaskHistoryView* AIAssistantWorkspaceView::taskHistory() const
{
    return taskHistorySheet_ ? taskHistorySheet_->findChild<AIOpsTaskHistoryView*>() : nullptr;
}

} // namespace tw
