// The assistant's page: its layout (the toolbar row with its buttons and
// menu, the docked history column and the popovers' frames), the refresh of
// the toolbar, the docked history and the popovers from the model's state,
// and the page's events. The conversation column and the sheets and
// popovers it opens are in AIAssistantWorkspaceViewConversation.cpp and
// AIAssistantWorkspaceViewSheets.cpp.

#include "ai/views/AIAssistantWorkspaceView.h"

#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/views/AICommandView.h"
#include "ai/views/AIConversationHistoryPanel.h"
#include "ai/views/AIOpsTaskTemplateMenu.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "foundation/AppLanguage.h"

#include <QAbstractButton>
#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

namespace tw {

namespace {

// The neutral fill of subtle controls, in both appearances.
const DynamicColor& controlFill()
{
    // The second color's alpha is int(0.06 * 255) = 15 out of 255. The object is built on the
    // first call and shared by the buttons after that.
    static const DynamicColor color(srgb(0xEEF1F6, 0.92), QColor(255, 255, 255, int(0.06 * 255)));
    return color;
}

// The docked history's column: the control background under the panel and
// a hairline on its trailing edge.
class DockColumn : public TWWidget {
public:
    using TWWidget::TWWidget;

protected:
    // The hairline fills the last pixel column, x = width() - 1. It stays visible because the
    // dock's layout keeps a right margin of one pixel free of the panel.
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
    // With Tab focus only, a click leaves the keyboard focus where it was, for example in a text
    // field of the page.
    ToolbarButton(QString symbol, QWidget* parent) : QAbstractButton(parent), symbol_(std::move(symbol))
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }

    // Replaces the whole look in one call, so a caller passes each value every time; leaving out
    // fixedWidth removes an earlier one. The size hint depends on these values, hence
    // updateGeometry() as well as a repaint.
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
        // With padding 10 a bare symbol needs 10 * 2 + 15 = 35 pixels; a text 48 pixels wide adds
        // 5 + 48 and gives 88. A badge adds its own gap of 5 and its width. The sum must match the
        // one in paintEvent(), or the content no longer fits the padding.
        int width = padding_ * 2 + 15;
        if (!shownText_.isEmpty())
            width += 5 + metrics.horizontalAdvance(shownText_);
        if (badge_)
            width += 5 + badgeWidth();
        // A fixed width replaces the measured one entirely, padding included.
        return QSize(fixedWidth_.value_or(width), 30);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        const QColor accent = TW::accent().resolve(scheme);
        // accentAlways_ wins over highlighted_: a button with both set gets the 0.09 tint, not the
        // 0.12 one. The plain control fill is left for buttons with neither.
        const QColor fill = accentAlways_ ? withOpacity(accent, 0.09)
                            : highlighted_ ? withOpacity(accent, 0.12)
                                           : controlFill().resolve(scheme);
        const QColor ink = accentAlways_ || highlighted_ ? accent : TW::ink().resolve(scheme);
        // The opacity is set before anything is drawn, so a pressed button fades as a whole: fill,
        // symbol, text and badge.
        if (isDown())
            p.setOpacity(0.82);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
        p.fillPath(path, fill);
        const QFont font = labelFont();
        const QFontMetrics metrics(font);
        int content = 15 + (shownText_.isEmpty() ? 0 : 5 + metrics.horizontalAdvance(shownText_))
            + (badge_ ? 5 + badgeWidth() : 0);
        // Centers symbol, text and badge as one block. In the 88 pixel example the content is 15 +
        // 5 + 48 = 68, so x starts at (88 - 68) / 2 = 10, the padding. If the layout makes the
        // button wider, the extra space is split between both sides.
        double x = (width() - content) / 2.0;
        const double cy = height() / 2.0;
        SymbolImage::paint(p, QRectF(x, cy - 7.5, 15, 15), symbol_, ink);
        x += 15;
        if (!shownText_.isEmpty()) {
            x += 5;
            p.setFont(font);
            p.setPen(ink);
            const int w = metrics.horizontalAdvance(shownText_);
            // The text box is one pixel wider than the measured text, so that rounding does not
            // cut the last glyph. x still advances by the measured width.
            p.drawText(QRectF(x, 0, w + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, shownText_);
            x += w;
        }
        if (badge_) {
            x += 5;
            const int w = badgeWidth();
            QPainterPath capsule;
            const QRectF box(x, cy - 9, w, 18);
            // A radius of 9 on a height of 18 makes the ends half circles.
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
        // The pixel size replaces the size of the body style. sizeHint() and paintEvent() both
        // take the font from here, so measured and drawn widths agree.
        QFont font = TWFont::style(TextStyle::body, QFont::Medium);
        font.setPixelSize(compact_ ? 12 : 13);
        return font;
    }
    static QFont badgeFont() { return TWFont::style(TextStyle::caption, QFont::DemiBold); }
    int badgeWidth() const
    {
        // The digits plus 5 pixels on each side. The number is formatted with QLocale exactly as
        // paintEvent() draws it, since grouping marks would change the width.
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

// The order matters here. The model comes first because the lambdas capture a raw pointer to it,
// so model_ has to keep the object it gets here. The model's signals are connected only after the
// panels and popovers exist, because refresh() and refreshHistory() use them without null checks.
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
    // The right margin of 1 leaves the last pixel column to the hairline that DockColumn paints.
    dockLayout->setContentsMargins(0, 0, 1, 0);

    AIAssistantWorkspaceModel* m = model_.get();
    // Both panels get their actions from this one lambda, so the docked history and the popover
    // behave alike. onTogglePin stays empty when the model offers no pin; refresh() builds the
    // same set again, so a later change of that offer reaches the panels.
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

    // Added to the row after the dock, so the conversation stands to the right of the history.
    buildConversationColumn(row);

    // The popovers: the history below 1020 points and the approval center.
    historyPopover_ = new QFrame(this, Qt::Popup);
    historyPopover_->setObjectName(QStringLiteral("ai-history-popover"));
    auto* popoverLayout = new QVBoxLayout(historyPopover_);
    popoverLayout->setContentsMargins(0, 0, 0, 0);
    popoverPanel_ = new AIHistoryPanel(panelActions(), historyPopover_);
    popoverLayout->addWidget(popoverPanel_);
    // A Qt::Popup window closes by itself on a click outside it, without a call to the model. The
    // event filter sees that hide and clears the model's flag; without it the next refresh() would
    // open the popover again.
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
        // The shortcut stays enabled all the time, so this check keeps it from calling stop() when
        // the session on screen is not working.
        if (m->isCurrentSessionWorking())
            m->inputs().operations->stop();
    });
    newShortcut_ = new QShortcut(QKeySequence(QStringLiteral("Ctrl+N")), this);
    newShortcut_->setContext(Qt::WidgetWithChildrenShortcut);
    connect(newShortcut_, &QShortcut::activated, this, [m] { m->startNewConversation(); });

    connect(model_.get(), &AIAssistantWorkspaceModel::changed, this, &AIAssistantWorkspaceView::refresh);
    connect(model_.get(), &AIAssistantWorkspaceModel::messagesChanged, this, &AIAssistantWorkspaceView::refreshMessages);
    connect(model_.get(), &AIAssistantWorkspaceModel::historyChanged, this, &AIAssistantWorkspaceView::refreshHistory);
    // Without decisions nothing is connected, and the view works with no approval signals.
    if (services_.decisions) {
        // Queued: a decision is taken inside a card's click, and the new
        // records replace that card.
        connect(
            services_.decisions, &AIApprovalDecisions::changed, this,
            [this] {
                // The center may not exist at this moment, and then there are no cards to replace.
                // refresh() runs in either case because the toolbar shows the number of pending
                // approvals.
                if (center_)
                    center_->setRecords(services_.decisions->records(), services_.decisions->historyCount());
                refresh();
            },
            Qt::QueuedConnection);
        connect(services_.decisions, &AIApprovalDecisions::failed, this, [this](const QString& message) {
            // Here the message goes to the model as its UI error and not straight to an alert;
            // lastFailure_ keeps a copy for lastFailure().
            lastFailure_ = message;
            model_->setUIError(message);
        });
    }
    // Signals sent before the connections above were missed, so the state is drawn once by hand.
    // refreshHistory() returns at once at this point, since no panel is visible yet.
    refreshMessages();
    refreshHistory();
    refresh();
}

// The sheet is rejected while the view's members still exist; as a child widget it would otherwise
// be deleted only after them.
AIAssistantWorkspaceView::~AIAssistantWorkspaceView()
{
    if (elevationSheet_)
        elevationSheet_->reject();
}

// Creates the toolbar with its fixed icons, tooltips and connections. Title, caption, button
// texts, badge and widths are left to refresh(), so the row is incomplete until refresh() has run
// once.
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
    // The stretch takes the free width, which keeps the title at the left edge and the four
    // buttons at the right.
    row->addStretch(1);

    AIAssistantWorkspaceModel* m = model_.get();
    historyToggle_ = new ToolbarButton(QStringLiteral("clock.arrow.circlepath"), bar);
    historyToggle_->setObjectName(QStringLiteral("ai-history-toggle"));
    historyToggle_->setAccessibleName(localized("历史对话"));
    historyToggle_->setToolTip(localized("打开历史；在列表中搜索对话标题"));
    connect(historyToggle_, &QAbstractButton::clicked, this, [m] { m->toggleHistory(); });
    approvalsToggle_ = new ToolbarButton(QStringLiteral("checkmark.shield"), bar);
    approvalsToggle_->setObjectName(QStringLiteral("ai-approval-center-toggle"));
    // Only the tooltip is set here. The accessible name contains the pending count and is set by
    // refresh() each time.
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
    // The menu opens with its top left corner at the button's bottom left corner, converted to
    // screen coordinates as popup() requires.
    connect(menuButton_, &QAbstractButton::clicked, this,
            [this] { menu_->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height()))); });
    // The order of this list is the order of the buttons from left to right.
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(historyToggle_), static_cast<QAbstractButton*>(approvalsToggle_),
                               static_cast<QAbstractButton*>(newConversation_), static_cast<QAbstractButton*>(menuButton_)})
        row->addWidget(b);
    column->addWidget(bar);
}

// The entries call the model directly. Those that leave the page go through optional handlers in
// the model's inputs, read when the entry is triggered; an empty handler makes the entry do
// nothing.
void AIAssistantWorkspaceView::buildMenu()
{
    AIAssistantWorkspaceModel* m = model_.get();
    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("ai-session-menu-entries"));
    taskHistoryAction_ = menu_->addAction(localized("任务历史…"));
    // The icon is rendered once, for the pixel ratio the view has while it is being built.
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
    // These two entries are checked just before the menu appears, not in refresh(). Between
    // openings their enabled state can be out of date, so other code should ask the model instead.
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        taskHistoryAction_->setEnabled(model_->canOpenTaskHistory());
        stopAction_->setEnabled(model_->canStopAndRevoke());
    });
}

// The dock is asked first. isVisible() is also false while the whole page is hidden, so the result
// is null then, even if the history is set to be docked.
AIHistoryPanel* AIAssistantWorkspaceView::historyPanel() const
{
    if (historyDock_->isVisible())
        return dockedPanel_;
    if (historyPopover_->isVisible())
        return popoverPanel_;
    return nullptr;
}

void AIAssistantWorkspaceView::refreshHistory()
{
    // The list is not built while nobody can see it. Code that shows a panel must therefore call
    // this function after showing it, as refresh() does for the dock.
    if (!dockedPanel_->isVisible() && !historyPopover_->isVisible())
        return;
    const std::vector<AIHistoryItem> items = model_->historyItems();
    // Both panels are filled even when only one is visible, so they hold the same items and
    // selection when the page switches between dock and popover.
    for (AIHistoryPanel* panel : {dockedPanel_, popoverPanel_}) {
        panel->setItems(items);
        panel->setSelection(model_->currentSessionID());
        panel->setPinned(model_->savedHistoryPinned());
    }
}

// Brings the widgets in line with the model and can run any number of times. It reads the state
// afresh and compares before it shows or hides the dock and the popovers, so a call without
// changes leaves those as they are.
void AIAssistantWorkspaceView::refresh()
{
    AIAssistantWorkspaceModel& m = *model_;
    // Toolbar.
    const bool compact = m.isCompact();
    const int titleWidth = int(m.titleWidth());
    titleBlock_->setFixedWidth(titleWidth);
    const QString title = m.currentTitle();
    // The text is cut to the same width the block was just fixed to, measured with the label's own
    // font. The tooltip keeps the full title.
    title_->setText(QFontMetrics(title_->font()).elidedText(title, Qt::ElideRight, titleWidth));
    titleBlock_->setToolTip(title);
    const QString caption = m.titleCaption();
    caption_->setText(QFontMetrics(caption_->font()).elidedText(caption, Qt::ElideRight, titleWidth));
    // An empty caption is hidden, so it takes no line under the title.
    caption_->setVisible(!caption.isEmpty());
    // The members are declared as QAbstractButton because ToolbarButton is known only in this
    // source file. The casts hold because buildToolbar() creates these four as ToolbarButton. The
    // history button is lit while the history is open and also while it is pinned.
    static_cast<ToolbarButton*>(historyToggle_)->configure(localized("历史对话"), compact, std::nullopt, m.showHistory() || m.savedHistoryPinned(),
                              false, compact ? 4 : 10);
    const Date now = Date::now();
    // The count is taken for the moment in now, so the badge keeps its number until refresh() runs
    // again.
    const int pending = m.pendingApprovalCount(now);
    // With nothing pending there is no badge, rather than a zero. In compact form the text goes
    // away as well, which leaves 5 * 2 + 15 = 25 pixels for the symbol, plus the badge if there is
    // one.
    static_cast<ToolbarButton*>(approvalsToggle_)->configure(compact ? QString() : localized("审批"), compact,
                                pending > 0 ? std::optional<int>(pending) : std::nullopt, m.showApprovals(), false,
                                compact ? 5 : 8);
    approvalsToggle_->setAccessibleName(localized("操作审批，待处理 %lld 项", {static_cast<long long>(pending)}));
    static_cast<ToolbarButton*>(newConversation_)->configure(compact ? QString() : localized("新建对话"), compact, std::nullopt, false, true,
                                compact ? 4 : 10);
    // The padding is 0 because the fixed width of 24 or 30 decides the size; the 15 pixel symbol
    // is centered in it.
    static_cast<ToolbarButton*>(menuButton_)->configure(QString(), compact, std::nullopt, false, false, 0, compact ? 24 : 30);

    // Layout: the docked history.
    const bool docked = m.isHistoryDocked();
    // The dock is made visible before its list is filled, because refreshHistory() returns early
    // when no panel can be seen.
    if (historyDock_->isVisible() != docked) {
        historyDock_->setVisible(docked);
        if (docked)
            refreshHistory();
    }
    AIAssistantWorkspaceModel* model = &m;
    // The actions are set again on each pass because onTogglePin depends on what the model offers
    // now.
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
    // A popover opens only while the page itself is visible. A flag set while the page is hidden
    // stays in the model and takes effect at a refresh() after the page is shown.
    if (historyPopover && !historyPopover_->isVisible() && isVisible())
        showHistoryPopover();
    else if (!historyPopover && historyPopover_->isVisible())
        historyPopover_->hide();
    // When the flag is already off, hiding the popover passes through eventFilter() without
    // writing anything back, so the two do not call each other in a loop.
    if (m.showApprovals() && !approvalsPopover_->isVisible() && isVisible())
        showApprovalsPopover();
    else if (!m.showApprovals() && approvalsPopover_->isVisible())
        approvalsPopover_->hide();

    refreshFooter();
    refreshBottomArea();
    refreshSheets();
}

// Only the width is reported. Whether the page is compact, wide or docked is the model's answer,
// read back in refresh().
void AIAssistantWorkspaceView::resizeEvent(QResizeEvent* event)
{
    TWWidget::resizeEvent(event);
    model_->setWorkspaceWidth(width());
}

void AIAssistantWorkspaceView::showEvent(QShowEvent* event)
{
    TWWidget::showEvent(event);
    // The width is handed over before appear(), so the model starts this showing with the current
    // width and not with one from an earlier layout.
    model_->setWorkspaceWidth(width());
    model_->appear();
    // The fonts of the approval cards to come, while the user writes.
    AICommandView::loadFallbackFonts();
}

void AIAssistantWorkspaceView::hideEvent(QHideEvent* event)
{
    TWWidget::hideEvent(event);
    // A spontaneous hide comes from the window system, for example when the window is minimized,
    // and does not count as leaving the page. showEvent() makes no such distinction, so appear()
    // can run again without a disappear() before it.
    if (!event->spontaneous())
        model_->disappear();
}

bool AIAssistantWorkspaceView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Hide) {
        // The isWide() test separates two reasons for hiding. If the user dismisses the popover in
        // a narrow page, the flag is cleared. If refresh() hides it because the page became wide,
        // showHistory() stays set.
        if (watched == historyPopover_ && model_->showHistory() && !model_->isWide())
            model_->setShowHistory(false);
        else if (watched == approvalsPopover_ && model_->showApprovals())
            model_->setShowApprovals(false);
    }
    // The hide is only observed, not consumed: the event still goes through the base class to the
    // popover.
    return TWWidget::eventFilter(watched, event);
}

void AIAssistantWorkspaceView::changeEvent(QEvent* event)
{
    TWWidget::changeEvent(event);
    // The toolbar's button texts pass through localized() inside refresh(), so another pass draws
    // them in the new language and measures their widths again.
    if (event->type() == QEvent::LanguageChange)
        refresh();
}

} // namespace tw
