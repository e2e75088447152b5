#include "ai/views/AIAssistantWorkspaceView.h"
#include "design/views/PopoverPlacement.h"

#include "ai/actions/AIApprovalClock.h"
#include "ai/agent/AIOpsAgentWorkspaceStore.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/views/AIActionApprovalCard.h"
#include "ai/views/AIActionElevationSheet.h"
#include "ai/views/AIApprovalCenter.h"
#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AIDeviceSelectionSheet.h"
#include "ai/views/AIInlineApprovalReminder.h"
#include "ai/views/AIOpsReadEvidenceList.h"
#include "ai/views/AIOpsToolEvidenceList.h"
#include "ai/views/AIPaintedRowHost.h"
#include "ai/views/AIOpsTaskCard.h"
#include "ai/views/AIOpsTaskHistoryView.h"
#include "ai/views/AIOpsTaskTemplateMenu.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/SymbolImage.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/SheetControls.h"
#include "design/views/SingleAlert.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/Uuid.h"

#include "ai/views/AIAssistantComposer.h"
#include "ai/views/AIAssistantMessageList.h"
#include "ai/views/AIAttachmentChip.h"
#include "ai/views/AIConversationHistoryPanel.h"
#include "ai/views/AIExcerptConsentSheet.h"
#include "ai/views/AIExcerptEditorSheet.h"
#include "ai/views/AIImageTextRecognizer.h"
#include "ai/views/AIReadScopeConsentSheet.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHideEvent>
#include <QResizeEvent>
#include <QShowEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

namespace {

// The neutral fill of subtle controls and the caution colour of warning
// lines, in both appearances.
const DynamicColor& controlFill()
{
    static const DynamicColor color(srgb(0xEEF1F6, 0.92), QColor(255, 255, 255, int(0.06 * 255)));
    return color;
}

const DynamicColor& cautionColor()
{
    static const DynamicColor color(srgb(0xB7791F), srgb(0xF0B54A));
    return color;
}

StyledLabel* noticeLabel(const QString& text, const DynamicColor& color, QWidget* parent)
{
    auto* label = new StyledLabel(text, TextStyle::caption, color, parent);
    label->setWordWrap(true);
    return label;
}

// The docked history's column: the control background under the panel and
// a hairline on its trailing edge.
class DockColumn : public TWWidget {
public:
    using TWWidget::TWWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), resolve(TW::surface()));
        p.fillRect(QRect(width() - 1, 0, 1, height()), resolve(TW::hairline()));
    }
};

} // namespace

// A toolbar control: a symbol, an optional text and an optional count
// badge on a rounded rectangle (corner radius 9).
class AIAssistantWorkspaceView::ToolbarButton : public QAbstractButton {
public:
    ToolbarButton(QString symbol, QWidget* parent) : QAbstractButton(parent), symbol_(std::move(symbol))
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }

    void configure(const QString& text, bool compact, std::optional<int> badge, bool highlighted, bool accentAlways,
                   int horizontalPadding, std::optional<int> fixedWidth = std::nullopt)
    {
        shownText_ = text;
        compact_ = compact;
        badge_ = badge;
        highlighted_ = highlighted;
        accentAlways_ = accentAlways;
        padding_ = horizontalPadding;
        fixedWidth_ = fixedWidth;
        updateGeometry();
        update();
    }
    const QString& shownText() const { return shownText_; }
    const std::optional<int>& badge() const { return badge_; }
    bool isHighlighted() const { return highlighted_; }

    QSize sizeHint() const override
    {
        const QFontMetrics metrics(labelFont());
        int width = padding_ * 2 + 15;
        if (!shownText_.isEmpty())
            width += 5 + metrics.horizontalAdvance(shownText_);
        if (badge_)
            width += 5 + badgeWidth();
        return QSize(fixedWidth_.value_or(width), 30);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        const QColor accent = TW::accent().resolve(scheme);
        const QColor fill = accentAlways_ ? withOpacity(accent, 0.09)
                            : highlighted_ ? withOpacity(accent, 0.12)
                                           : controlFill().resolve(scheme);
        const QColor ink = accentAlways_ || highlighted_ ? accent : TW::ink().resolve(scheme);
        if (isDown())
            p.setOpacity(0.82);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
        p.fillPath(path, fill);
        const QFont font = labelFont();
        const QFontMetrics metrics(font);
        int content = 15 + (shownText_.isEmpty() ? 0 : 5 + metrics.horizontalAdvance(shownText_))
            + (badge_ ? 5 + badgeWidth() : 0);
        double x = (width() - content) / 2.0;
        const double cy = height() / 2.0;
        SymbolImage::paint(p, QRectF(x, cy - 7.5, 15, 15), symbol_, ink);
        x += 15;
        if (!shownText_.isEmpty()) {
            x += 5;
            p.setFont(font);
            p.setPen(ink);
            const int w = metrics.horizontalAdvance(shownText_);
            p.drawText(QRectF(x, 0, w + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, shownText_);
            x += w;
        }
        if (badge_) {
            x += 5;
            const int w = badgeWidth();
            QPainterPath capsule;
            const QRectF box(x, cy - 9, w, 18);
            capsule.addRoundedRect(box, 9, 9);
            p.fillPath(capsule, accent);
            p.setPen(Qt::white);
            p.setFont(badgeFont());
            p.drawText(box, Qt::AlignCenter, QLocale().toString(*badge_));
        }
    }

private:
    QFont labelFont() const
    {
        QFont font = TWFont::style(TextStyle::body, QFont::Medium);
        font.setPixelSize(compact_ ? 12 : 13);
        return font;
    }
    static QFont badgeFont() { return TWFont::style(TextStyle::caption, QFont::DemiBold); }
    int badgeWidth() const
    {
        return badge_ ? QFontMetrics(badgeFont()).horizontalAdvance(QLocale().toString(*badge_)) + 10 : 0;
    }

    QString symbol_;
    QString shownText_;
    bool compact_ = false;
    std::optional<int> badge_;
    bool highlighted_ = false;
    bool accentAlways_ = false;
    int padding_ = 10;
    std::optional<int> fixedWidth_;
};

AIAssistantWorkspaceView::AIAssistantWorkspaceView(AIAssistantWorkspaceInputs inputs, Services services,
                                                   QWidget* parent)
    : TWWidget(parent), model_(std::make_unique<AIAssistantWorkspaceModel>(std::move(inputs))),
      services_(std::move(services))
{
    setObjectName(QStringLiteral("ai-assistant-workspace"));
    setWindowTitle(QString());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    buildToolbar(outer);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    outer->addLayout(row, 1);

    historyDock_ = new DockColumn(this);
    historyDock_->setObjectName(QStringLiteral("ai-history-dock"));
    historyDock_->setFixedWidth(int(AIAssistantWorkspaceModel::dockedHistoryWidth));
    auto* dockLayout = new QHBoxLayout(historyDock_);
    dockLayout->setContentsMargins(0, 0, 0, 0);
    dockLayout->setSpacing(0);
    row->addWidget(historyDock_);
    dockLayout->setContentsMargins(0, 0, 1, 0);

    AIAssistantWorkspaceModel* m = model_.get();
    const auto panelActions = [m] {
        AIHistoryPanel::Actions actions;
        actions.onClose = [m] { m->closeHistory(); };
        actions.onNew = [m] { m->startNewConversation(); };
        actions.onSelect = [m](const QUuid& id) { m->openHistoryItem(id); };
        actions.onRename = [m](const QUuid& id, const QString& title) { m->renameHistoryItem(id, title); };
        actions.onDelete = [m](const QUuid& id) { m->deleteHistoryItem(id); };
        if (m->offersHistoryPin())
            actions.onTogglePin = [m] { m->toggleHistoryPin(); };
        return actions;
    };
    dockedPanel_ = new AIHistoryPanel(panelActions(), historyDock_);
    dockLayout->addWidget(dockedPanel_, 1);

    buildConversationColumn(row);

    // The popovers: the history below 1020 points and the approval center.
    historyPopover_ = new QFrame(this, Qt::Popup);
    historyPopover_->setObjectName(QStringLiteral("ai-history-popover"));
    auto* popoverLayout = new QVBoxLayout(historyPopover_);
    popoverLayout->setContentsMargins(0, 0, 0, 0);
    popoverPanel_ = new AIHistoryPanel(panelActions(), historyPopover_);
    popoverLayout->addWidget(popoverPanel_);
    historyPopover_->installEventFilter(this);
    // Dismissing a popover clears its state.
    approvalsPopover_ = new QFrame(this, Qt::Popup);
    approvalsPopover_->setObjectName(QStringLiteral("ai-approvals-popover"));
    auto* approvalsLayout = new QVBoxLayout(approvalsPopover_);
    approvalsLayout->setContentsMargins(8, 8, 8, 8);
    approvalsPopover_->installEventFilter(this);

    // Shortcuts of the workspace act only while the focus is inside it.
    stopShortcut_ = new QShortcut(QKeySequence(QStringLiteral("Ctrl+.")), this);
    stopShortcut_->setContext(Qt::WidgetWithChildrenShortcut);
    connect(stopShortcut_, &QShortcut::activated, this, [m] {
        if (m->isCurrentSessionWorking())
            m->inputs().operations->stop();
    });
    newShortcut_ = new QShortcut(QKeySequence(QStringLiteral("Ctrl+N")), this);
    newShortcut_->setContext(Qt::WidgetWithChildrenShortcut);
    connect(newShortcut_, &QShortcut::activated, this, [m] { m->startNewConversation(); });

    connect(model_.get(), &AIAssistantWorkspaceModel::changed, this, &AIAssistantWorkspaceView::refresh);
    connect(model_.get(), &AIAssistantWorkspaceModel::messagesChanged, this, &AIAssistantWorkspaceView::refreshMessages);
    connect(model_.get(), &AIAssistantWorkspaceModel::historyChanged, this, &AIAssistantWorkspaceView::refreshHistory);
    if (services_.decisions) {
        // Queued: a decision is taken inside a card's click, and the new
        // records replace that card.
        connect(
            services_.decisions, &AIApprovalDecisions::changed, this,
            [this] {
                if (center_)
                    center_->setRecords(services_.decisions->records(), services_.decisions->historyCount());
                refresh();
            },
            Qt::QueuedConnection);
        connect(services_.decisions, &AIApprovalDecisions::failed, this, [this](const QString& message) {
            lastFailure_ = message;
            model_->setUIError(message);
        });
    }
    refreshMessages();
    refreshHistory();
    refresh();
}

AIAssistantWorkspaceView::~AIAssistantWorkspaceView()
{
    if (elevationSheet_)
        elevationSheet_->reject();
}

void AIAssistantWorkspaceView::buildToolbar(QBoxLayout* column)
{
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("ai-workspace-toolbar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(8);

    titleBlock_ = new QWidget(bar);
    auto* titleColumn = new QVBoxLayout(titleBlock_);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(2);
    title_ = new StyledLabel(QString(), TextStyle::headline, TW::ink(), titleBlock_);
    title_->setObjectName(QStringLiteral("ai-workspace-title"));
    caption_ = new StyledLabel(QString(), TextStyle::caption, TW::inkSecondary(), titleBlock_);
    caption_->setObjectName(QStringLiteral("ai-workspace-caption"));
    titleColumn->addWidget(title_);
    titleColumn->addWidget(caption_);
    row->addWidget(titleBlock_);
    row->addStretch(1);

    AIAssistantWorkspaceModel* m = model_.get();
    historyToggle_ = new ToolbarButton(QStringLiteral("clock.arrow.circlepath"), bar);
    historyToggle_->setObjectName(QStringLiteral("ai-history-toggle"));
    historyToggle_->setAccessibleName(localized("历史对话"));
    historyToggle_->setToolTip(localized("打开历史；在列表中搜索对话标题"));
    connect(historyToggle_, &QAbstractButton::clicked, this, [m] { m->toggleHistory(); });
    approvalsToggle_ = new ToolbarButton(QStringLiteral("checkmark.shield"), bar);
    approvalsToggle_->setObjectName(QStringLiteral("ai-approval-center-toggle"));
    approvalsToggle_->setToolTip(localized("集中查看待审批命令、执行状态和历史结果"));
    connect(approvalsToggle_, &QAbstractButton::clicked, this, [m] { m->toggleApprovals(); });
    newConversation_ = new ToolbarButton(QStringLiteral("square.and.pencil"), bar);
    newConversation_->setObjectName(QStringLiteral("ai-new-conversation"));
    newConversation_->setAccessibleName(localized("新建对话"));
    newConversation_->setToolTip(localized("新建对话；当前请求继续写入原会话"));
    connect(newConversation_, &QAbstractButton::clicked, this, [m] { m->startNewConversation(); });
    menuButton_ = new ToolbarButton(QStringLiteral("ellipsis"), bar);
    menuButton_->setObjectName(QStringLiteral("ai-session-menu"));
    menuButton_->setToolTip(localized("更多会话操作"));
    menuButton_->setAccessibleName(localized("更多会话操作"));
    buildMenu();
    connect(menuButton_, &QAbstractButton::clicked, this,
            [this] { menu_->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height()))); });
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(historyToggle_), static_cast<QAbstractButton*>(approvalsToggle_),
                               static_cast<QAbstractButton*>(newConversation_), static_cast<QAbstractButton*>(menuButton_)})
        row->addWidget(b);
    column->addWidget(bar);
}

void AIAssistantWorkspaceView::buildMenu()
{
    AIAssistantWorkspaceModel* m = model_.get();
    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("ai-session-menu-entries"));
    taskHistoryAction_ = menu_->addAction(localized("任务历史…"));
    taskHistoryAction_->setIcon(QIcon(SymbolImage::pixmap(QStringLiteral("checklist"), 16, Qt::gray, devicePixelRatioF())));
    connect(taskHistoryAction_, &QAction::triggered, this, [m] { m->setShowTaskHistory(true); });
    manageAssociationsAction_ = menu_->addAction(localized("关联 VM 与 guest SSH…"));
    manageAssociationsAction_->setObjectName(QStringLiteral("ai-assistant-manage-associations"));
    connect(manageAssociationsAction_, &QAction::triggered, this, [m] {
        if (m->inputs().onManageAssociations)
            m->inputs().onManageAssociations();
    });
    taskTemplateMenu_ = addTaskTemplateMenu(menu_, [m](const AIOpsTaskTemplate& entry) { m->startTaskTemplate(entry); });
    QAction* search = menu_->addAction(localized("搜索服务器和实例…"));
    connect(search, &QAction::triggered, this, [m] {
        if (m->inputs().onResourceSearch)
            m->inputs().onResourceSearch();
    });
    QAction* settings = menu_->addAction(localized("模型设置…"));
    connect(settings, &QAction::triggered, this, [m] {
        if (m->inputs().onOpenSettings)
            m->inputs().onOpenSettings();
    });
    stopAction_ = menu_->addAction(localized("停止生成并撤销读取授权"));
    connect(stopAction_, &QAction::triggered, this, [m] { m->stopAndRevoke(); });
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        taskHistoryAction_->setEnabled(model_->canOpenTaskHistory());
        stopAction_->setEnabled(model_->canStopAndRevoke());
    });
}

void AIAssistantWorkspaceView::buildConversationColumn(QBoxLayout* row)
{
    auto* column = new QWidget(this);
    column->setObjectName(QStringLiteral("ai-conversation-column"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    AIAssistantWorkspaceModel* m = model_.get();
    auto* list = new AIAssistantMessageList(column);
    list->setTargetTitle(
        [m](const AIAssetID& id) { return m->messageTargetTitle(id.kind(), id.stableID()); });
    list->setOnOpenSource([m](const AIAssetID& id) { m->openSource(id.kind(), id.stableID()); });
    // Each group of the conversation's tool records is a summary row that
    // opens into its steps; the list keeps one per group, so open groups
    // stay open while records arrive.
    list->setEvidenceRowFactory({
        .make = [](const AIMessageListEvidenceInputs& inputs) -> std::unique_ptr<AIPaintedRow> {
            return std::make_unique<AIOpsReadEvidenceList>(
                inputs.evidence, inputs.isUnassociatedHistory,
                AIToolRecordActions{inputs.targetTitle, inputs.onOpenSource, inputs.onInspect});
        },
        .update = [](AIPaintedRow& summary, const AIMessageListEvidenceInputs& inputs) {
            AIOpsReadEvidenceList::update(summary, inputs.evidence, inputs.isUnassociatedHistory,
                                          AIToolRecordActions{inputs.targetTitle, inputs.onOpenSource, inputs.onInspect});
        },
    });
    messageArea_ = list;
    messageArea_->setObjectName(QStringLiteral("ai-message-area"));
    layout->addWidget(messageArea_, 1);
    // The footer under the last turn: the Docker sample kept from the older
    // chat (read-only), the note on cut-off records and the card of the
    // conversation's latest task, in that order. One widget for the list's
    // footer slot; hidden while it has nothing to show.
    footer_ = new QWidget(list);
    footer_->setObjectName(QStringLiteral("ai-conversation-footer"));
    footerLayout_ = new QVBoxLayout(footer_);
    footerLayout_->setContentsMargins(0, 0, 0, 0);
    footerLayout_->setSpacing(8);
    truncationNote_ = noticeLabel(localized("较早记录已截断。"), TW::inkSecondary(), footer_);
    truncationNote_->setObjectName(QStringLiteral("ai-truncation-note"));
    footerLayout_->addWidget(truncationNote_);
    list->setFooter(footer_);
    footer_->hide();

    auto* bottom = new QWidget(column);
    bottomHolder_ = new QVBoxLayout(bottom);
    bottomHolder_->setContentsMargins(24, 4, 24, 12);
    bottomHolder_->setSpacing(8);

    composerArea_ = new QWidget(bottom);
    composerArea_->setObjectName(QStringLiteral("ai-composer-area"));
    composerArea_->setMaximumWidth(860);
    auto* composerLayout = new QVBoxLayout(composerArea_);
    composerLayout->setContentsMargins(0, 0, 0, 0);
    composerLayout->setSpacing(8);
    if (services_.decisions) {
        reminder_ = new AIInlineApprovalReminder(
            [this](const AIActionRecord& record, QWidget* holder) { return makeCard(record, holder); },
            [m] { m->openApprovalCenter(); }, services_.timeSources, composerArea_);
        reminder_->setObjectName(QStringLiteral("ai-inline-approvals"));
        composerLayout->addWidget(reminder_);
    }
    auto* noticeHolder = new QWidget(composerArea_);
    notices_ = new QVBoxLayout(noticeHolder);
    notices_->setContentsMargins(0, 0, 0, 0);
    notices_->setSpacing(4);
    composerLayout->addWidget(noticeHolder);
    AIAssistantComposer::Actions actions;
    actions.onDraftChanged = [m](const QString& text) { m->setDraftText(text); };
    actions.onPermissionChanged = [m](AIOperationPermission permission) {
        m->inputs().operations->setPermission(permission);
    };
    actions.onSelectResources = [m] { m->setShowResources(true); };
    actions.onRemoveResource = [m](const AIAssetReference& reference) { m->removeResource(reference.assetID()); };
    actions.onExcerpt = [m] { m->setShowExcerpt(true); };
    actions.onAttachPhoto = [m] { m->setAttachmentImport(AIAssistantWorkspaceModel::AttachmentImport::photo); };
    actions.onAttachFile = [m] { m->setAttachmentImport(AIAssistantWorkspaceModel::AttachmentImport::file); };
    actions.onRemoveAttachment = [m] { m->removeAttachment(); };
    actions.onSend = [m] { m->sendDraft(); };
    actions.onStop = [m] { m->inputs().operations->stop(); };
    actions.onForgetAuthentication = [m] { m->forgetAuthentication(); };
    actions.onOpenModelSettings = [m] {
        if (m->inputs().onOpenSettings)
            m->inputs().onOpenSettings();
    };
    auto* composer = new AIAssistantComposer(m->inputs().modelSettings, std::move(actions), composerArea_);
    composer->setObjectName(QStringLiteral("ai-composer"));
    composer->setPlaceholder(localized("描述你想检查或处理的问题…"));
    composer->setResourceTitle([m](const AIAssetReference& reference) { return m->resourceTitle(reference); });
    composer->setResourceStatus([m](const AIAssetReference& reference) { return m->resourceStatus(reference.assetID()); });
    // The workspace's own Ctrl+. (focus inside the workspace) stands in for
    // the composer's window-wide one. That one loses its key rather than
    // being disabled: the composer enables it while a turn runs, and two
    // enabled Ctrl+. would be ambiguous, so neither would stop the turn.
    if (QShortcut* stop = composer->stopShortcut())
        stop->setKey(QKeySequence());
    composerLayout->addWidget(composer);
    // At most 860 points wide, centred in the column.
    auto* centred = new QHBoxLayout();
    centred->setContentsMargins(0, 0, 0, 0);
    centred->addStretch(1);
    centred->addWidget(composerArea_, 1000);
    centred->addStretch(1);
    composerArea_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    bottomHolder_->addLayout(centred);

    readOnlyBar_ = new QWidget(bottom);
    readOnlyBar_->setObjectName(QStringLiteral("ai-read-only-bar"));
    readOnlyBar_->setMaximumWidth(860);
    auto* barLayout = new QVBoxLayout(readOnlyBar_);
    readOnlyLayout_ = barLayout;
    barLayout->setContentsMargins(0, 8, 0, 8);
    barLayout->setSpacing(8);
    readOnlyText_ = noticeLabel(QString(), TW::inkSecondary(), readOnlyBar_);
    readOnlyDraft_ = new StyledLabel(QString(), TextStyle::callout, TW::ink(), readOnlyBar_);
    readOnlyDraft_->setWordWrap(true);
    readOnlyDraft_->makeSelectable();
    auto* newButton = new TWPillButton(localized("新建对话"), {.role = TWPillRole::secondary, .compact = true});
    newButton->setObjectName(QStringLiteral("ai-read-only-new"));
    connect(newButton, &QAbstractButton::clicked, this, [m] { m->startNewConversation(); });
    barLayout->addWidget(readOnlyText_);
    barLayout->addWidget(readOnlyDraft_);
    barLayout->addWidget(newButton, 0, Qt::AlignLeft);
    bottomHolder_->addWidget(readOnlyBar_);
    layout->addWidget(bottom);
    row->addWidget(column, 1);
}

QStringList AIAssistantWorkspaceView::noticeTexts() const
{
    return shownNotices_;
}

AIHistoryPanel* AIAssistantWorkspaceView::historyPanel() const
{
    if (historyDock_->isVisible())
        return dockedPanel_;
    if (historyPopover_->isVisible())
        return popoverPanel_;
    return nullptr;
}

AIAssistantMessageList* AIAssistantWorkspaceView::messageList() const
{
    return qobject_cast<AIAssistantMessageList*>(messageArea_);
}

AIAssistantComposer* AIAssistantWorkspaceView::composer() const
{
    return composerArea_->findChild<AIAssistantComposer*>();
}

void AIAssistantWorkspaceView::refreshMessages()
{
    auto* list = qobject_cast<AIAssistantMessageList*>(messageArea_);
    const std::optional<QUuid> id = model_->currentSessionID();
    list->setSessionKey(id ? uuidText(*id) : QStringLiteral("new"));
    list->setMessages(model_->displayedMessages());
    list->setStreaming(model_->isCurrentSessionWorking());
    const AIOpsConversationSession* selected = model_->inputs().operations->selectedSession();
    const bool assistant = !model_->viewingLegacy() && !model_->viewingOldText();
    list->setReplyModels(assistant && selected && selected->replyModels ? *selected->replyModels
                                                                        : std::map<QString, AIReplyModelBinding>());
    list->setEvidence(assistant && selected ? selected->evidence : std::vector<AIOpsReadEvidence>());
    refreshHistoricalEvidence();
    refreshFooter();
}

void AIAssistantWorkspaceView::refreshHistoricalEvidence()
{
    auto* list = qobject_cast<AIAssistantMessageList*>(messageArea_);
    AIOpsAgentWorkspaceStore* agent = model_->inputs().agentWorkspace;
    if (!model_->viewingLegacy() || !agent) {
        if (historicalEvidence_)
            list->setLeading(nullptr); // deletes it
        historicalEvidence_ = nullptr;
        shownHistoricalEvidence_.clear();
        return;
    }
    const std::vector<AIOpsToolEvidence>& evidence = agent->evidence();
    if (historicalEvidence_ && evidence == shownHistoricalEvidence_)
        return;
    // Another investigation (or its evidence grew): a new group, collapsed,
    // with the count in its title; archived cards inside.
    shownHistoricalEvidence_ = evidence;
    AIAssistantWorkspaceModel* model = model_.get();
    QWidget* cards = makeToolEvidenceListWidget(
        evidence, true, [model](const AIAssetID& id) { model->openSource(id.kind(), id.stableID()); });
    cards->setObjectName(QStringLiteral("ai-historical-evidence-list"));
    auto* section = AIDisclosureSection::titled(
        localized("历史工具证据 · %lld 条", {static_cast<long long>(evidence.size())}), cards);
    section->setObjectName(QStringLiteral("ai-historical-evidence"));
    list->setLeading(section); // deletes the earlier group
    historicalEvidence_ = section;
}

template <class Widget>
void AIAssistantWorkspaceView::retireFooterWidget(QPointer<Widget>& widget)
{
    // Deleted later: the change may come from the widget's own click (a
    // re-check that starts a turn), which is still being handled.
    if (!widget)
        return;
    footerLayout_->removeWidget(widget);
    widget->hide();
    widget->deleteLater();
    widget = nullptr;
}

void AIAssistantWorkspaceView::refreshFooter()
{
    AIAssistantWorkspaceModel& m = *model_;
    const AIDockerLiveSample* sample = m.legacyLiveSample();
    if (!sample || sample->id != shownSampleID_) {
        retireFooterWidget(dockerSample_);
        shownSampleID_ = sample ? sample->id : QUuid();
        if (sample) {
            // Collapsed at first; its text is shown as sampled and never
            // attached to a prompt.
            auto* content = new QWidget(footer_);
            auto* column = new QVBoxLayout(content);
            column->setContentsMargins(0, 6, 0, 0);
            column->setSpacing(6);
            column->addWidget(aiTextLabel(sample->text, TextStyle::caption, {.monospaced = true, .selectable = true}, content));
            column->addWidget(aiTextLabel(localized("未恢复旧附件发送授权；如需更新，描述要检查的容器并确认读取范围。"),
                                          TextStyle::caption, {.color = TW::inkSecondary()}, content));
            auto* section = AIDisclosureSection::titled(
                localized("历史 Docker 采样 · 仅供阅读 · ")
                    + QLocale().toString(sample->sampledAt.toDateTime().toLocalTime(), QLocale::ShortFormat),
                content, footer_);
            section->setObjectName(QStringLiteral("ai-legacy-docker-sample"));
            dockerSample_ = section;
            footerLayout_->insertWidget(0, section);
        }
    }
    const bool truncated = m.showsTruncationNote();
    truncationNote_->setVisible(truncated);
    const AIOpsTask* task = m.conversationTask();
    const bool working = m.isCurrentSessionWorking();
    if (!task) {
        retireFooterWidget(taskCard_);
    } else if (taskCard_ && taskCard_->row().task().id == task->id) {
        // The same task as it moves on: the card keeps its open evidence.
        if (!(taskCard_->row().task() == *task))
            taskCard_->setTask(*task);
        if (taskCard_->row().isWorking() != working)
            taskCard_->setWorking(working);
    } else {
        // Another task (or another conversation): a new card, its evidence
        // closed.
        retireFooterWidget(taskCard_);
        AIAssistantWorkspaceModel* model = &m;
        const QUuid taskID = task->id;
        auto* card = new AIOpsTaskCard(
            *task, working, [model, taskID] { model->recheckTask(taskID); },
            [model](const AIAssetID& id) { model->openSource(id.kind(), id.stableID()); }, false, footer_);
        card->setObjectName(QStringLiteral("ai-task-card"));
        taskCard_ = card;
        footerLayout_->addWidget(card);
    }
    const bool shows = sample || truncated || task != nullptr;
    if (footer_->isHidden() == shows)
        footer_->setVisible(shows);
}

void AIAssistantWorkspaceView::refreshHistory()
{
    if (!dockedPanel_->isVisible() && !historyPopover_->isVisible())
        return;
    const std::vector<AIHistoryItem> items = model_->historyItems();
    for (AIHistoryPanel* panel : {dockedPanel_, popoverPanel_}) {
        panel->setItems(items);
        panel->setSelection(model_->currentSessionID());
        panel->setPinned(model_->savedHistoryPinned());
    }
}

void AIAssistantWorkspaceView::refresh()
{
    AIAssistantWorkspaceModel& m = *model_;
    // Toolbar.
    const bool compact = m.isCompact();
    const int titleWidth = int(m.titleWidth());
    titleBlock_->setFixedWidth(titleWidth);
    const QString title = m.currentTitle();
    title_->setText(QFontMetrics(title_->font()).elidedText(title, Qt::ElideRight, titleWidth));
    titleBlock_->setToolTip(title);
    const QString caption = m.titleCaption();
    caption_->setText(QFontMetrics(caption_->font()).elidedText(caption, Qt::ElideRight, titleWidth));
    caption_->setVisible(!caption.isEmpty());
    static_cast<ToolbarButton*>(historyToggle_)->configure(localized("历史对话"), compact, std::nullopt, m.showHistory() || m.savedHistoryPinned(),
                              false, compact ? 4 : 10);
    const Date now = Date::now();
    const int pending = m.pendingApprovalCount(now);
    static_cast<ToolbarButton*>(approvalsToggle_)->configure(compact ? QString() : localized("审批"), compact,
                                pending > 0 ? std::optional<int>(pending) : std::nullopt, m.showApprovals(), false,
                                compact ? 5 : 8);
    approvalsToggle_->setAccessibleName(localized("操作审批，待处理 %lld 项", {static_cast<long long>(pending)}));
    static_cast<ToolbarButton*>(newConversation_)->configure(compact ? QString() : localized("新建对话"), compact, std::nullopt, false, true,
                                compact ? 4 : 10);
    static_cast<ToolbarButton*>(menuButton_)->configure(QString(), compact, std::nullopt, false, false, 0, compact ? 24 : 30);

    // Layout: the docked history.
    const bool docked = m.isHistoryDocked();
    if (historyDock_->isVisible() != docked) {
        historyDock_->setVisible(docked);
        if (docked)
            refreshHistory();
    }
    AIAssistantWorkspaceModel* model = &m;
    for (AIHistoryPanel* panel : {dockedPanel_, popoverPanel_}) {
        AIHistoryPanel::Actions actions;
        actions.onClose = [model] { model->closeHistory(); };
        actions.onNew = [model] { model->startNewConversation(); };
        actions.onSelect = [model](const QUuid& id) { model->openHistoryItem(id); };
        actions.onRename = [model](const QUuid& id, const QString& t) { model->renameHistoryItem(id, t); };
        actions.onDelete = [model](const QUuid& id) { model->deleteHistoryItem(id); };
        if (m.offersHistoryPin())
            actions.onTogglePin = [model] { model->toggleHistoryPin(); };
        panel->setActions(std::move(actions));
        panel->setSelection(m.currentSessionID());
        panel->setPinned(m.savedHistoryPinned());
    }
    // Popovers follow their state.
    const bool historyPopover = m.showHistory() && !m.isWide();
    if (historyPopover && !historyPopover_->isVisible() && isVisible())
        showHistoryPopover();
    else if (!historyPopover && historyPopover_->isVisible())
        historyPopover_->hide();
    if (m.showApprovals() && !approvalsPopover_->isVisible() && isVisible())
        showApprovalsPopover();
    else if (!m.showApprovals() && approvalsPopover_->isVisible())
        approvalsPopover_->hide();

    refreshFooter();
    refreshBottomArea();
    refreshSheets();
}

void AIAssistantWorkspaceView::refreshBottomArea()
{
    AIAssistantWorkspaceModel& m = *model_;
    const std::optional<AIConversationSession> old = m.viewedOldTextSession();
    const bool readOnly = old || m.viewingLegacy();
    composerArea_->setVisible(!readOnly);
    readOnlyBar_->setVisible(readOnly);
    if (old) {
        readOnlyText_->setText(localized("原会话仍可阅读；迁移成功前不恢复读取或发送权限。"));
        readOnlyDraft_->setText(localized("未发送草稿：") + old->draft);
        readOnlyDraft_->setVisible(!old->draft.isEmpty());
    } else if (m.viewingLegacy()) {
        readOnlyText_->setText(localized("旧调查仅供阅读，授权不会恢复。"));
        readOnlyDraft_->setVisible(false);
    }
    refreshOldTextSample(old ? &*old : nullptr);
    if (readOnly)
        return;
    if (reminder_ && services_.decisions)
        reminder_->setRecords(services_.decisions->records(), m.currentSessionID());
    refreshNotices();
    if (AIAssistantComposer* c = composer()) {
        c->setDraft(m.draftText());
        c->setResources(m.currentResources());
        c->setPermission(m.inputs().operations->permission());
        c->setWorking(m.isCurrentSessionWorking());
        c->setCanSend(m.canSend());
        c->setHasExcerpt(m.hasExcerpt());
        c->setAttachment(m.composerAttachment());
        c->refreshResources();
    }
}

void AIAssistantWorkspaceView::refreshOldTextSample(const AIConversationSession* old)
{
    const AIDockerLiveSample* sample = old && old->lastLiveSample ? &*old->lastLiveSample : nullptr;
    const QUuid session = sample ? old->id : QUuid();
    const QUuid sampleID = sample ? sample->id : QUuid();
    if (oldTextSample_ && session == oldTextSampleSession_ && sampleID == oldTextSampleID_)
        return;
    if (oldTextSample_) {
        readOnlyLayout_->removeWidget(oldTextSample_);
        oldTextSample_->hide();
        oldTextSample_->deleteLater();
        oldTextSample_ = nullptr;
    }
    oldTextSampleSession_ = session;
    oldTextSampleID_ = sampleID;
    if (!sample)
        return;
    // Collapsed at first; the sample is shown as it was taken, to read only:
    // it is never attached to a prompt and grants nothing.
    auto* content = new QWidget(readOnlyBar_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 6, 0, 0);
    column->setSpacing(6);
    column->addWidget(aiTextLabel(sample->text, TextStyle::caption, {.monospaced = true, .selectable = true}, content));
    auto* section = AIDisclosureSection::titled(localized("历史 Docker 采样 · 只读"), content, readOnlyBar_);
    section->setObjectName(QStringLiteral("ai-old-text-docker-sample"));
    oldTextSample_ = section;
    // Below the draft, above "新建对话".
    readOnlyLayout_->insertWidget(readOnlyLayout_->indexOf(readOnlyDraft_) + 1, section);
    section->show();
}

void AIAssistantWorkspaceView::refreshNotices()
{
    const std::vector<AIAssistantTurnNotice> notices = model_->turnNotices();
    QStringList texts;
    for (const AIAssistantTurnNotice& n : notices)
        texts.append(n.text);
    if (texts == shownNotices_)
        return;
    shownNotices_ = texts;
    while (QLayoutItem* item = notices_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    AIAssistantWorkspaceModel* m = model_.get();
    for (const AIAssistantTurnNotice& n : notices) {
        QWidget* holder = notices_->parentWidget();
        switch (n.kind) {
        case AIAssistantTurnNotice::Kind::info:
        case AIAssistantTurnNotice::Kind::error: {
            auto* label = noticeLabel(n.text, n.kind == AIAssistantTurnNotice::Kind::error ? cautionColor()
                                                                                            : TW::inkSecondary(),
                                       holder);
            label->setObjectName(n.kind == AIAssistantTurnNotice::Kind::error ? QStringLiteral("ai-notice-error")
                                                                              : QStringLiteral("ai-notice"));
            if (n.selectable)
                label->makeSelectable();
            notices_->addWidget(label);
            break;
        }
        case AIAssistantTurnNotice::Kind::modelSetup:
        case AIAssistantTurnNotice::Kind::accessRequest: {
            auto* row = new QWidget(holder);
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(8);
            const bool setup = n.kind == AIAssistantTurnNotice::Kind::modelSetup;
            layout->addWidget(new StyledLabel(n.text, setup ? TextStyle::callout : TextStyle::caption, TW::ink(), row));
            layout->addStretch(1);
            auto* button = new TWPillButton(setup ? localized("模型设置") : localized("确认读取范围…"),
                                            {.role = TWPillRole::secondary, .compact = true});
            button->setObjectName(setup ? QStringLiteral("ai-notice-model-settings")
                                        : QStringLiteral("ai-notice-confirm-access"));
            if (setup) {
                connect(button, &QAbstractButton::clicked, this, [m] {
                    if (m->inputs().onOpenSettings)
                        m->inputs().onOpenSettings();
                });
            } else {
                button->setEnabled(!m->inputs().operations->isWorking());
                connect(button, &QAbstractButton::clicked, this, [m] {
                    m->setPreviewAccess(m->inputs().operations->pendingAccess());
                });
            }
            layout->addWidget(button);
            notices_->addWidget(row);
            break;
        }
        }
    }
}

void AIAssistantWorkspaceView::refreshSheets()
{
    AIAssistantWorkspaceModel& m = *model_;
    if (m.uiError() && m.uiError() != shownError_ && isVisible()) {
        shownError_ = m.uiError();
        presentSingleAlert(this, alert_, this, localized("无法完成操作"), *m.uiError(), QMessageBox::AcceptRole,
                           [this] {
                               shownError_.reset();
                               model_->setUIError(std::nullopt);
                           });
    } else if (!m.uiError()) {
        shownError_.reset();
        if (alert_)
            alert_->close();
    }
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
        if (services_.onOfficialSignIn)
            services_.onOfficialSignIn();
    }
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
        actions.onCancel = [this] { model_->setPreviewAccess(std::nullopt); };
        actions.onAuthorize = [this](const AIOpsAccessRequest& request) { model_->authorizeAccess(request); };
        auto* sheet = new AIReadScopeConsentSheet(
            *m.previewAccess(), [this](const AIAssetReference& reference) { return model_->resourceTitle(reference); },
            std::move(actions), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        accessSheet_ = sheet;
        sheet->open();
    } else if (!m.previewAccess() && accessSheet_) {
        accessSheet_->reject();
    }
    if (auto* sheet = qobject_cast<AIReadScopeConsentSheet*>(accessSheet_.data()))
        sheet->setWorking(m.inputs().operations && m.inputs().operations->isWorking());

    if (m.showExcerpt() && !excerptEditor_ && isVisible()) {
        AIExcerptEditorSheet::Actions actions;
        actions.onTextChanged = [this](const QString& text) { model_->setExcerptText(text); };
        actions.onClear = [this] { model_->clearExcerpt(); };
        actions.onDone = [this] { model_->setShowExcerpt(false); };
        auto* sheet = new AIExcerptEditorSheet(m.excerptText(), std::move(actions), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        excerptEditor_ = sheet;
        sheet->open();
    } else if (!m.showExcerpt() && excerptEditor_) {
        excerptEditor_->accept();
    } else if (auto* sheet = qobject_cast<AIExcerptEditorSheet*>(excerptEditor_.data())) {
        sheet->setText(m.excerptText());
    }

    if (m.pendingExcerpt() && !excerptConsent_ && isVisible()) {
        AIExcerptConsentSheet::Actions actions;
        actions.onCancel = [this] { model_->setPendingExcerpt(std::nullopt); };
        actions.onConfirm = [this](bool attach) { model_->confirmExcerpt(attach); };
        auto* sheet = new AIExcerptConsentSheet(m.pendingExcerpt()->text, std::move(actions), this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        excerptConsent_ = sheet;
        sheet->open();
    } else if (!m.pendingExcerpt() && excerptConsent_) {
        excerptConsent_->reject();
    }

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
    connect(picker, &QDialog::finished, this, [this] { model_->setAttachmentImport(std::nullopt); });
    filePicker_ = picker;
    picker->open();
}

void AIAssistantWorkspaceView::importAttachment(const QString& path)
{
    // Read (and an image recognised) on a worker; the outcome is for the
    // conversation that was on screen when the file was chosen.
    const std::optional<QUuid> startedFor = model_->attachmentTarget();
    if (!startedFor)
        return;
    using Loaded = std::pair<std::optional<AIAttachment>, std::exception_ptr>;
    attachmentWork_.start(
        [path](std::stop_token) -> QCoro::Task<Loaded> {
            Loaded loaded;
            try {
                loaded.first = co_await AIImageTextRecognizer::loadAttachment(path);
            } catch (...) {
                loaded.second = std::current_exception();
            }
            co_return loaded;
        },
        [this, sessionID = *startedFor](Loaded loaded) {
            model_->attachmentImportEnded(sessionID, std::move(loaded.first), std::move(loaded.second));
        });
}

void AIAssistantWorkspaceView::showHistoryPopover()
{
    refreshHistory();
    const int width = int(model_->historyPopoverWidth());
    historyPopover_->resize(width, 530);
    placePopover(historyPopover_, historyToggle_, 4, PopoverAlignment::trailing);
    historyPopover_->show();
    refreshHistory();
}

void AIAssistantWorkspaceView::showApprovalsPopover()
{
    if (!services_.decisions)
        return;
    if (!center_) {
        AIApprovalDecisions* decisions = services_.decisions;
        center_ = new AIApprovalCenter(
            decisions->records(), [decisions](const QUuid& id) { return decisions->sessionTitle(id); },
            [this](const AIActionRecord& record, QWidget* holder) { return makeCard(record, holder); },
            [this] { model_->setShowApprovals(false); }, [decisions](int offset) { return decisions->historyPage(offset); },
            decisions->historyCount(), services_.timeSources, approvalsPopover_);
        approvalsPopover_->layout()->addWidget(center_);
    }
    approvalsPopover_->adjustSize();
    placePopover(approvalsPopover_, approvalsToggle_, 4, PopoverAlignment::trailing);
    approvalsPopover_->show();
}

AIActionApprovalCard* AIAssistantWorkspaceView::makeCard(const AIActionRecord& record, QWidget* parent)
{
    AIApprovalDecisions& decisions = *services_.decisions;
    const QUuid id = record.proposal.id;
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

void AIAssistantWorkspaceView::openElevationSheet(const QUuid& proposalID)
{
    if (elevationSheet_ || !services_.decisions)
        return;
    AIApprovalDecisions* decisions = services_.decisions;
    const QList<AIActionRecord> records = decisions->records();
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const AIActionRecord& r) { return r.proposal.id == proposalID; });
    if (found == records.end()) {
        model_->setElevation(std::nullopt);
        return;
    }
    auto* sheet = new AIActionElevationSheet(
        found->proposal, decisions->hasRememberedAuthentication(found->proposal),
        [decisions, proposalID](std::optional<WipeableSecret> password, bool remember) {
            decisions->approveElevation(proposalID, std::move(password), remember);
        },
        services_.timeSources, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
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
        const std::vector<AIAssetReference> resources = m->currentResources();
        sheet = new AIDeviceSelectionSheet(
            snapshot, selected ? selected->selection : std::nullopt, QList<AIAssetReference>(resources.begin(), resources.end()),
            [m](const AIDeviceSelection& selection) {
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
        m->setShowTaskHistory(false);
        return;
    }
    auto* sheet = new SheetDialog(this);
    sheet->setObjectName(QStringLiteral("ai-task-history-sheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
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
    connect(sheet, &QDialog::finished, this, [m] { m->setShowTaskHistory(false); });
    taskHistorySheet_ = sheet;
    sheet->open();
}

AIOpsTaskCard* AIAssistantWorkspaceView::taskCard() const
{
    return taskCard_;
}

AIOpsTaskHistoryView* AIAssistantWorkspaceView::taskHistory() const
{
    return taskHistorySheet_ ? taskHistorySheet_->findChild<AIOpsTaskHistoryView*>() : nullptr;
}

void AIAssistantWorkspaceView::resizeEvent(QResizeEvent* event)
{
    TWWidget::resizeEvent(event);
    model_->setWorkspaceWidth(width());
}

void AIAssistantWorkspaceView::showEvent(QShowEvent* event)
{
    TWWidget::showEvent(event);
    model_->setWorkspaceWidth(width());
    model_->appear();
}

void AIAssistantWorkspaceView::hideEvent(QHideEvent* event)
{
    TWWidget::hideEvent(event);
    if (!event->spontaneous())
        model_->disappear();
}

bool AIAssistantWorkspaceView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Hide) {
        if (watched == historyPopover_ && model_->showHistory() && !model_->isWide())
            model_->setShowHistory(false);
        else if (watched == approvalsPopover_ && model_->showApprovals())
            model_->setShowApprovals(false);
    }
    return TWWidget::eventFilter(watched, event);
}

void AIAssistantWorkspaceView::changeEvent(QEvent* event)
{
    TWWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        refresh();
}

} // namespace tw
