/*
 * Shows one Proxmox guest in detail: a header, a bar of launch and power buttons, a section
 * picker, the chosen section and the outcomes of recent actions. Cached detail, failures and
 * completions are read from the cluster store by server and guest id whenever something is
 * redrawn, and the store's signals trigger those redraws. The first appearance starts a
 * cancellable load, which hiding the content stops; a new summary of the same guest updates the
 * section in place, while another guest rebuilds it. Power actions and address lookups run
 * detached on copied values, so they may outlast the widget, and the store has to outlive them.
 * Consoles and desktops are opened as routes handed to the window opener, and RDP setup goes
 * through the editor contract.
 */
#include "pve/views/PVEInstanceDetailContent.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/SheetControls.h"
#include "design/views/SingleAlert.h"
#include "design/views/TWChart.h"
#include "design/views/TWProminent.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/views/PVEInstancePanes.h"
#include "runtime/InfrastructureActivity.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tw {

namespace {

// Drops the task handle without stopping the work: a QCoro task starts running when it is called
// and carries on to its end after its Task object is gone. Anything the coroutine uses must
// therefore stay valid without help from the caller.
void detach(QCoro::Task<> task)
{
    (void)task;
}

// Gives a reference, not a copy, so the colours behind it have to be long-lived. The info tint
// leaves the switch and takes the accent colour, as would a value outside the enumeration.
const DynamicColor& tintColor(PVEPowerTint tint)
{
    switch (tint) {
    case PVEPowerTint::success:
        return TW::positive();
    case PVEPowerTint::danger:
        return TW::critical();
    case PVEPowerTint::info:
        break;
    }
    return TW::accent();
}

// A tool button whose symbol takes its colour from the appearance it is
// drawn in (the icon is made again when the appearance changed).
class SymbolToolButton : public QToolButton {
public:
    // Only the symbol's name and colour are stored here; the icon itself is first made in
    // paintEvent, when the appearance is known.
    SymbolToolButton(QString symbol, DynamicColor color, QWidget* parent)
        : QToolButton(parent), symbol_(std::move(symbol)), color_(std::move(color))
    {
        setIconSize(QSize(15, 15));
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        const ColorScheme scheme = colorSchemeOf(this);
        // Nothing has been drawn before the first paint, so the empty scheme also leads in here.
        // The scheme is noted before setIcon because setIcon asks for another repaint; that next
        // paint finds the same scheme and skips this block, which keeps the button from repainting
        // forever.
        if (!drawnScheme_ || *drawnScheme_ != scheme) {
            drawnScheme_ = scheme;
            setIcon(QIcon(SymbolImage::pixmap(symbol_, 15, color_.resolve(scheme), devicePixelRatioF())));
        }
        QToolButton::paintEvent(event);
    }

private:
    QString symbol_;
    DynamicColor color_;
    std::optional<ColorScheme> drawnScheme_;
};

// The guest's state: "运行中" with a play symbol in the success colour,
// "已停止" or the status text itself with a stop symbol in the secondary ink.
class StateLabel : public QWidget {
public:
    explicit StateLabel(QWidget* parent) : QWidget(parent) {}
    void setStatus(const QString& status)
    {
        // The new status can change both the width of the text and the symbol, so the layout is
        // told as well as the painter.
        status_ = status;
        updateGeometry();
        update();
    }
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        // The 16 is the 11 wide symbol plus a gap of 5, the same offset at which paintEvent starts
        // the text; change both together. A text 36 wide and 15 high gives a hint of 54 by 19.
        return QSize(16 + metrics.horizontalAdvance(text()) + 2, metrics.height() + 4);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        const bool running = status_ == QStringLiteral("running");
        const QColor color = (running ? TW::positive() : TW::inkSecondary()).resolve(scheme);
        // Centres the symbol vertically: in a label 19 high it starts at (19 - 11) / 2 = 4.
        const QRectF symbol(0, (height() - 11) / 2.0, 11, 11);
        SymbolImage::paint(painter, symbol, running ? QStringLiteral("play.fill") : QStringLiteral("stop.fill"), color);
        painter.setFont(font());
        painter.setPen(color);
        painter.drawText(QRectF(16, 0, width() - 16, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    void changeEvent(QEvent* event) override
    {
        QWidget::changeEvent(event);
        // sizeHint measures with the current font, so a font set after construction has to make
        // the layout ask again.
        if (event->type() == QEvent::FontChange)
            updateGeometry();
    }

private:
    QString text() const
    {
        if (status_ == QStringLiteral("running"))
            return localized("运行中");
        if (status_ == QStringLiteral("stopped"))
            return localized("已停止");
        return status_;
    }
    QString status_;
};

// One failed action: a rounded field in a faint critical tint with the
// symbol, what failed, the server's words (selectable) and the close button.
// One outcome of a guest action above the sections: a failure in red, or
// the confirmation of the last action that got through in green.
class ActionFailureRow : public QWidget {
public:
    // Builds the texts and the close button as child widgets, while the symbol and the tinted
    // field are painted behind them in paintEvent. The row does not act on its close button
    // itself: redrawActionFailures connects it to the store.
    ActionFailureRow(const QString& title, const QString& message, QWidget* parent, bool succeeded = false)
        : QWidget(parent), succeeded_(succeeded)
    {
        setObjectName(succeeded ? QStringLiteral("pveActionCompletion") : QStringLiteral("pveActionFailure"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 8, 10);
        row->setSpacing(10);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        title_ = new StyledLabel(title, TWFont::style(TextStyle::subheadline, QFont::DemiBold),
                                 succeeded ? TW::positive() : TW::critical(), this);
        title_->setWordWrap(true);
        message_ = new StyledLabel(message, TextStyle::callout, TW::ink(), this);
        message_->setWordWrap(true);
        // An empty message is hidden so that it leaves no blank line below the title.
        message_->setVisible(!message.isEmpty());
        message_->makeSelectable();
        texts->addWidget(title_);
        texts->addWidget(message_);
        // Leaves room for the painted symbol, which the layout knows nothing of: it runs from x =
        // 12 to 26, and with the margin of 12 the texts start no earlier than 30.
        row->addSpacing(18);
        row->addLayout(texts, 1);
        dismiss_ = new SymbolToolButton(QStringLiteral("xmark"), TW::inkSecondary(), this);
        dismiss_->setObjectName(QStringLiteral("pveDismissActionFailure"));
        dismiss_->setAutoRaise(true);
        dismiss_->setToolTip(localized("关闭"));
        dismiss_->setAccessibleName(localized("关闭"));
        row->addWidget(dismiss_, 0, Qt::AlignTop);
    }
    QToolButton* dismissButton() const { return dismiss_; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const ColorScheme scheme = colorSchemeOf(this);
        const QColor tint = (succeeded_ ? TW::positive() : TW::critical()).resolve(scheme);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(tint, 0.08));
        // The half pixel inset keeps the antialiased edge inside the widget's rectangle.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        // Follows the title rather than the whole row, so the symbol stays beside the title
        // however long the message below it grows. This needs the title to be a direct child of
        // the row, since its geometry is read in the row's coordinates.
        const QRectF symbol(12, title_->geometry().center().y() - 7.0, 14, 14);
        SymbolImage::paint(painter, symbol,
                           succeeded_ ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.octagon"), tint);
    }

private:
    bool succeeded_ = false;
    StyledLabel* title_ = nullptr;
    StyledLabel* message_ = nullptr;
    QToolButton* dismiss_ = nullptr;
};

// Asks the guest agent for addresses and hands them to the content while it
// exists; a failure gives an empty list. Not tied to the content.
QCoro::Task<> fetchAddressCandidates(PVEClusterStore* store, PVEInstanceSummary instance, ManagedServer server,
                                     QPointer<PVEInstanceDetailContent> content,
                                     std::function<void(PVEInstanceDetailContent*, std::vector<PVEGuestAddressCandidate>)>
                                         deliver)
{
    // The parameters are taken by value because they must survive this suspension; references to
    // the caller's objects could dangle by the time the answer comes. The content may be destroyed
    // meanwhile, hence the check of the guarded pointer right after it.
    auto outcome = co_await settled(store->guestAgentAddresses(instance, server));
    if (!content)
        co_return;
    deliver(content, outcome.failure ? std::vector<PVEGuestAddressCandidate>() : std::move(*outcome.value));
}

} // namespace

// Builds the widgets from top to bottom, connects the store and the directory, then fills
// everything once. No load starts here: that waits for showEvent, so content that is never shown
// asks the server for nothing.
PVEInstanceDetailContent::PVEInstanceDetailContent(PVEInstanceSummary instance, ManagedServer server,
                                                   PVEInstanceViewContext context, QWidget* parent)
    : QWidget(parent), instance_(std::move(instance)), server_(std::move(server)), context_(context)
{
    setObjectName(QStringLiteral("pveInstanceDetailContent"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    name_ = new StyledLabel(QString(), TWFont::style(TextStyle::title3, QFont::DemiBold), TW::ink(), this);
    caption_ = new StyledLabel(QString(), TW::monoSmallFont(), TW::inkSecondary(), this);
    titles->addWidget(name_);
    titles->addWidget(caption_);
    header->addLayout(titles);
    header->addStretch(1);
    auto* state = new StateLabel(this);
    state->setFont(TWFont::style(TextStyle::caption, QFont::Medium));
    // Kept as a plain QWidget pointer; redrawHeader casts it back to StateLabel, so nothing else
    // may be stored in it.
    state_ = state;
    header->addWidget(state_, 0, Qt::AlignTop);
    column->addLayout(header);

    buildActionBar(column);

    QVariantList options;
    for (const auto section : allPVEInstanceDetailSections)
        options.push_back(rawValue(section));
    // The options are the raw values of the sections, and the title lookup dereferences the parsed
    // section without a check. A new section therefore has to be parsed by
    // pveInstanceDetailSection as well as listed.
    picker_ = new TWSegmented(
        options, [](const QVariant& option) { return title(*pveInstanceDetailSection(option.toString())); }, {},
        this);
    picker_->setAccessibleName(localized("详情"));
    picker_->setSelection(rawValue(section_));
    connect(picker_, &TWSegmented::selectionChosen, this, [this](const QVariant& option) {
        if (const auto section = pveInstanceDetailSection(option.toString()))
            setSection(*section);
    });
    column->addWidget(picker_);

    sectionArea_ = new QVBoxLayout;
    sectionArea_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(sectionArea_, 1);

    // The outcomes of actions come below everything: a confirmation or a
    // failure that appears moves no control (a section's "保存", the action
    // bar) from under the pointer that pressed it.
    failureArea_ = new QVBoxLayout;
    failureArea_->setContentsMargins(0, 0, 0, 0);
    failureArea_->setSpacing(8);
    column->addLayout(failureArea_);

    // These two redraw whichever guest the signal was about. That is only repeated work, because
    // the section reads its data again by this guest's own ids.
    connect(&context_.monitoring, &PVEClusterStore::instanceDetailChanged, this, [this] { redrawSection(); });
    connect(&context_.monitoring, &PVEClusterStore::serverReset, this, [this] { redrawSection(); });
    for (auto changed : {&PVEClusterStore::guestActionFailuresChanged, &PVEClusterStore::guestActionCompletionChanged})
        connect(&context_.monitoring, changed, this, [this](const QString& key) {
            // The signal names the guest as server id, colon, guest id, such as a UUID followed by
            // ":qemu/100". The text built here must match the store's key exactly, or outcomes
            // stop appearing.
            if (key == uuidText(server_.id) + QLatin1Char(':') + instance_.id)
                redrawActionFailures();
        });
    // Binding or removing a desktop changes which entries the menu offers, so it is rebuilt at
    // once.
    connect(&context_.directory, &ServerDirectoryStore::rdpConnectionsChanged, this,
            [this] { rebuildRemoteDesktopMenu(); });
    redrawHeader();
    redrawActionFailures();
    // Comes last, since it uses the picker and the section area created above.
    setSection(section_);
}

PVEInstanceDetailContent::~PVEInstanceDetailContent()
{
    // Stops a load still under way before the members are torn down.
    load_.cancel();
}

// Creates the console button, the protocol menu, one button for each power action and the refresh
// button. The closing rebuild decides whether the menu button shows for this kind of guest, and
// needs both button and menu to exist.
void PVEInstanceDetailContent::buildActionBar(QVBoxLayout* column)
{
    auto* bar = new QHBoxLayout;
    bar->setSpacing(8);
    const PVEConsoleButtonStyle console = pveConsoleButtonStyle(instance_.kind);
    consoleButton_ = new QToolButton(this);
    consoleButton_->setObjectName(QStringLiteral("pveConsoleButton"));
    consoleButton_->setText(console.title);
    consoleButton_->setToolTip(console.help);
    consoleButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    applyProminentButtonStyle(consoleButton_, console.symbol);
    connect(consoleButton_, &QToolButton::clicked, this, &PVEInstanceDetailContent::openPVEConsole);
    bar->addWidget(consoleButton_);

    rdpButton_ = new SymbolToolButton(QStringLiteral("chevron.down"), TW::inkSecondary(), this);
    rdpButton_->setObjectName(QStringLiteral("pveRemoteDesktopMenuButton"));
    rdpButton_->setToolTip(localized("选择远程桌面协议"));
    rdpButton_->setAutoRaise(true);
    rdpButton_->setPopupMode(QToolButton::InstantPopup);
    // The button's own symbol is already a chevron, so Qt's menu arrow would be a second one.
    rdpButton_->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    rdpMenu_ = new QMenu(rdpButton_);
    // Rebuilt on opening too, so the entries match the directory at the moment they are shown.
    connect(rdpMenu_, &QMenu::aboutToShow, this, &PVEInstanceDetailContent::rebuildRemoteDesktopMenu);
    rdpButton_->setMenu(rdpMenu_);
    bar->addWidget(rdpButton_);

    for (const auto action : allPVEInstancePowerActions) {
        const PVEPowerActionStyle style = pvePowerActionStyle(action);
        auto* button = new SymbolToolButton(style.symbol, tintColor(style.tint), this);
        button->setObjectName(QStringLiteral("pvePower-") + pveInstancePowerActionRawValue(action));
        button->setToolTip(style.title);
        button->setAccessibleName(style.title);
        connect(button, &QToolButton::clicked, this, [this, action] { requestPowerAction(action); });
        // The position in this list is what powerButton looks up, so buttons have to be added in
        // the order of the action list.
        powerButtons_.push_back(button);
        bar->addWidget(button);
    }

    refreshButton_ = new SymbolToolButton(QStringLiteral("arrow.clockwise"), TW::inkSecondary(), this);
    refreshButton_->setObjectName(QStringLiteral("pveRefreshDetail"));
    refreshButton_->setToolTip(localized("刷新实例详情"));
    refreshButton_->setAutoRaise(true);
    connect(refreshButton_, &QToolButton::clicked, this, &PVEInstanceDetailContent::refreshDetail);
    bar->addWidget(refreshButton_);
    bar->addStretch(1);
    column->addLayout(bar);
    rebuildRemoteDesktopMenu();
}

void PVEInstanceDetailContent::rebuildRemoteDesktopMenu()
{
    const bool offered = pveOffersRemoteDesktopMenu(instance_.kind);
    rdpButton_->setVisible(offered);
    // Clearing deletes the actions the menu owns along with their connections, so repeated
    // rebuilds do not pile up entries.
    rdpMenu_->clear();
    if (!offered)
        return;
    const bool bound = context_.directory.rdpConnection(pveGuestBinding(server_, instance_)).has_value();
    for (const PVELaunchMenuEntry& entry : pveRemoteDesktopMenu(bound)) {
        // An entry without an action stands for a separator.
        if (!entry.action) {
            rdpMenu_->addSeparator();
            continue;
        }
        // Copied out because the entries are gone after the loop, while the handler runs only when
        // the user picks one.
        const PVELaunchAction action = *entry.action;
        rdpMenu_->addAction(entry.title, this, [this, action] {
            switch (action) {
            case PVELaunchAction::openConsole:
                openPVEConsole();
                break;
            case PVELaunchAction::openRDPDesktop:
                openRDPDesktop();
                break;
            case PVELaunchAction::configureRDP:
                presentRDPConfiguration();
                break;
            }
        });
    }
}

QToolButton* PVEInstanceDetailContent::powerButton(PVEInstancePowerAction action) const
{
    // Uses the enumeration's numeric value as an index. This holds only while
    // allPVEInstancePowerActions lists the actions in declaration order starting at zero; at()
    // throws for a value beyond the list.
    return powerButtons_.at(static_cast<size_t>(action));
}

// Takes a newer summary or switches to another guest. For the same guest the section widget stays
// and is only updated; for another one the outcomes, the load and the section start afresh.
void PVEInstanceDetailContent::setInstance(PVEInstanceSummary instance, ManagedServer server)
{
    // Both ids count, since two servers can each have a "qemu/100". The comparisons must come
    // before the moves below, which overwrite the old values.
    const bool otherGuest = instance.id != instance_.id || server.id != server_.id;
    const bool kindChanged = instance.kind != instance_.kind;
    instance_ = std::move(instance);
    server_ = std::move(server);
    // The console button's title, help and symbol depend only on the kind of guest, so they are
    // left alone otherwise.
    if (kindChanged) {
        const PVEConsoleButtonStyle console = pveConsoleButtonStyle(instance_.kind);
        consoleButton_->setText(console.title);
        consoleButton_->setToolTip(console.help);
        applyProminentButtonStyle(consoleButton_, console.symbol);
    }
    rebuildRemoteDesktopMenu();
    redrawHeader();
    if (otherGuest) {
        redrawActionFailures();
        // Forgetting the id matters when only the server changed: the guest id would still match
        // and showEvent would skip the load. While hidden, nothing is fetched now and the next
        // appearance does it.
        loadedInstanceID_.reset();
        if (isVisible())
            startLoad();
        // The sections are made anew for the other guest.
        setSection(section_);
        return;
    }
    // The three panes hold their own copy of guest and server, so they are handed the new values
    // instead of being replaced. The overview and the charts have no such copy and are redrawn
    // from the members.
    if (auto* editor = qobject_cast<PVEHardwareEditor*>(sectionView_))
        editor->setInstance(instance_, server_);
    else if (auto* snapshots = qobject_cast<PVESnapshotPane*>(sectionView_))
        snapshots->setInstance(instance_, server_);
    else if (auto* backup = qobject_cast<PVEBackupPane*>(sectionView_))
        backup->setInstance(instance_, server_);
    else
        redrawSection();
}

void PVEInstanceDetailContent::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // An empty id differs from every guest id, so the first appearance loads. Coming back to a
    // guest whose load had finished does not load again; the refresh button is there for that.
    if (loadedInstanceID_ != instance_.id)
        startLoad();
}

void PVEInstanceDetailContent::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // The keyed load ends with the content on screen; it runs again on the
    // next appearance.
    if (load_.isRunning()) {
        // Forgetting the id is what makes showEvent load again. A load that had already finished
        // keeps its id and is not repeated.
        load_.cancel();
        loadedInstanceID_.reset();
    }
}

void PVEInstanceDetailContent::startLoad()
{
    // Noted at the start and not at the end of the load, so another appearance while it runs does
    // not start a second one.
    loadedInstanceID_ = instance_.id;
    PVEClusterStore* store = &context_.monitoring;
    // The guest and server are copied into the work, which may still run after setInstance has
    // changed the members. The completion callback is empty because drawing is left to the store's
    // signals and detail().
    load_.start(
        [store, instance = instance_, server = server_](std::stop_token stop) {
            return store->loadInstanceDetail(instance, server, stop);
        },
        [] {});
}

void PVEInstanceDetailContent::refreshDetail()
{
    // Runs without the stop token of the keyed load, so hiding the content does not cancel a
    // refresh the user asked for.
    detach(context_.monitoring.loadInstanceDetail(instance_, server_));
}

std::optional<PVEInstanceDetail> PVEInstanceDetailContent::detail() const
{
    // Reads the store's cache and starts nothing; it is empty while the store holds no detail for
    // this guest.
    return context_.monitoring.instanceDetail(server_.id, instance_.id);
}

void PVEInstanceDetailContent::redrawHeader()
{
    name_->setText(instance_.name);
    caption_->setText(pveInstanceCaption(instance_));
    static_cast<StateLabel*>(state_)->setStatus(instance_.status);
}

void PVEInstanceDetailContent::setSection(PVEInstanceDetailSection section)
{
    // Set before the new section is made, because redrawSection decides by it whether there is a
    // chart to fill.
    section_ = section;
    picker_->setSelection(rawValue(section));
    // These point into the old section's widgets. They are cleared first so that a redraw cannot
    // reach a widget about to be deleted; makeSection sets the ones the new section has.
    overviewGrid_ = nullptr;
    chart_ = nullptr;
    chartPlaceholder_ = nullptr;
    if (sectionView_) {
        sectionArea_->removeWidget(sectionView_);
        // deleteLater acts only once control is back in the event loop, so the old section is
        // hidden now to keep it from showing together with the new one.
        sectionView_->hide();
        sectionView_->deleteLater();
    }
    sectionView_ = makeSection(section);
    sectionArea_->addWidget(sectionView_, 1);
}

QWidget* PVEInstanceDetailContent::makeSection(PVEInstanceDetailSection section)
{
    switch (section) {
    case PVEInstanceDetailSection::overview:
        return makeOverview();
    case PVEInstanceDetailSection::hardware:
        return new PVEHardwareEditor(instance_, server_, context_.monitoring, this);
    case PVEInstanceDetailSection::snapshots:
        return new PVESnapshotPane(instance_, server_, context_.monitoring, this);
    case PVEInstanceDetailSection::backup:
        return new PVEBackupPane(instance_, server_, context_.monitoring, this);
    case PVEInstanceDetailSection::charts:
        return makeCharts();
    }
    // Reached only for a value outside the enumeration; it still gives a widget, because
    // setSection adds the result to the layout unchecked.
    return new QWidget(this);
}

void PVEInstanceDetailContent::redrawSection()
{
    // The grid pointer is set only while the overview is shown. The hardware, snapshot and backup
    // panes match neither test and are not touched from here.
    if (overviewGrid_)
        fillOverview();
    if (section_ == PVEInstanceDetailSection::charts)
        fillChart();
}

QWidget* PVEInstanceDetailContent::makeOverview()
{
    auto* view = new QWidget(this);
    view->setObjectName(QStringLiteral("pveInstanceOverview"));
    auto* outer = new QVBoxLayout(view);
    outer->setContentsMargins(0, 0, 0, 0);
    overviewGrid_ = new QGridLayout;
    overviewGrid_->setHorizontalSpacing(12);
    overviewGrid_->setVerticalSpacing(12);
    overviewGrid_->setColumnStretch(1, 1);
    // The grid has to be in the view's layout before fillOverview runs, which takes the parent for
    // its new labels from it.
    outer->addLayout(overviewGrid_);
    outer->addStretch(1);
    fillOverview();
    return view;
}

void PVEInstanceDetailContent::fillOverview()
{
    // Works without a cached detail too: the rows are then made from the summary alone.
    const std::vector<PVEOverviewRow> rows = pveInstanceOverviewRows(instance_, detail());
    QWidget* owner = overviewGrid_->parentWidget();
    // Rows are few: labels are reused where present and added or removed at the end.
    const int shown = overviewGrid_->rowCount();
    // Overwrites the labels of existing rows and adds what is missing. The item check is needed
    // besides the row count, because a fresh QGridLayout already reports one row with nothing in
    // it. A label and its value are added as a pair, so testing the label is enough.
    for (int row = 0; row < int(rows.size()); ++row) {
        auto* label = row < shown && overviewGrid_->itemAtPosition(row, 0)
                          ? qobject_cast<QLabel*>(overviewGrid_->itemAtPosition(row, 0)->widget())
                          : nullptr;
        auto* value = row < shown && overviewGrid_->itemAtPosition(row, 1)
                          ? qobject_cast<QLabel*>(overviewGrid_->itemAtPosition(row, 1)->widget())
                          : nullptr;
        if (!label) {
            label = new StyledLabel(QString(), TextStyle::callout, TW::inkSecondary(), owner);
            value = new StyledLabel(QString(), TextStyle::callout, TW::ink(), owner);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            overviewGrid_->addWidget(label, row, 0);
            overviewGrid_->addWidget(value, row, 1);
        }
        label->setText(rows[size_t(row)].label);
        value->setText(rows[size_t(row)].value);
        // A reused row may have been hidden by an earlier, shorter list.
        label->show();
        value->show();
    }
    // Surplus rows are hidden, not taken out, as a QGridLayout never gives up rows. Going from 8
    // rows to 6 hides rows 6 and 7; going back to 8 fills and shows the same labels again.
    for (int row = int(rows.size()); row < shown; ++row)
        for (int column = 0; column < 2; ++column)
            if (QLayoutItem* item = overviewGrid_->itemAtPosition(row, column); item && item->widget())
                item->widget()->hide();
}

std::vector<PVEOverviewRow> PVEInstanceDetailContent::shownOverviewRows() const
{
    std::vector<PVEOverviewRow> rows;
    if (!overviewGrid_)
        return rows;
    for (int row = 0; row < overviewGrid_->rowCount(); ++row) {
        QLayoutItem* label = overviewGrid_->itemAtPosition(row, 0);
        QLayoutItem* value = overviewGrid_->itemAtPosition(row, 1);
        // isHidden is true only for labels hidden on purpose, so the rows still count while the
        // whole content is off screen, where isVisible would be false for all of them.
        if (!label || !value || label->widget()->isHidden())
            continue;
        rows.push_back({qobject_cast<QLabel*>(label->widget())->text(), qobject_cast<QLabel*>(value->widget())->text()});
    }
    return rows;
}

QWidget* PVEInstanceDetailContent::makeCharts()
{
    auto* view = new QWidget(this);
    view->setObjectName(QStringLiteral("pveInstanceCharts"));
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new StyledLabel(localized("CPU 使用率 · 过去 1 小时"), TextStyle::headline, TW::ink(), view));
    chartPlaceholder_ = new ContentUnavailableView(localized("没有图表数据"), QStringLiteral("chart.xyaxis.line"),
                                                   QString(), view);
    // The same height as the chart, so swapping the two when data arrives hardly moves the layout.
    chartPlaceholder_->setMinimumHeight(170);
    TWChartOptions options;
    options.interpolation = ChartInterpolation::catmullRom;
    // Usage is plotted as a fraction on a fixed scale: 0.25 sits a quarter of the way up whatever
    // the other points are, so a quiet guest does not look busy.
    options.yDomain = ValueRange{0, 1};
    options.yTicks = std::vector<double>(pveCPUChartValueMarks.begin(), pveCPUChartValueMarks.end());
    options.yLabel = [](double value) { return pveCPUChartValueLabel(value, QLocale()); };
    options.xTickCount = 4;
    options.locale = QLocale();
    chart_ = new TWChart({}, options, 170, view);
    chart_->setFixedHeight(170);
    column->addWidget(chartPlaceholder_);
    column->addWidget(chart_);
    column->addStretch(1);
    fillChart();
    return view;
}

void PVEInstanceDetailContent::fillChart()
{
    // There is no chart unless the charts section is built, and a redraw may come without one.
    if (!chart_)
        return;
    const auto cached = detail();
    const std::vector<PVECPUChartPoint> points =
        cached ? pveCPUChartPoints(cached->chart) : std::vector<PVECPUChartPoint>();
    // Exactly one of the two shows. A missing detail and a detail without usable points look the
    // same to the user.
    chartPlaceholder_->setVisible(points.empty());
    chart_->setVisible(!points.empty());
    if (points.empty())
        return;
    TWChartSeries series;
    series.name = localized("使用率");
    series.color = TW::accent();
    series.areaOpacity = 0.12;
    for (const PVECPUChartPoint& point : points)
        series.data.push_back(ChartDatum{Date::fromUnixSeconds(double(point.time)).referenceSeconds(), point.value, 0});
    chart_->setSeries({std::move(series)});
}

// ---- failed actions

void PVEInstanceDetailContent::redrawActionFailures()
{
    // Few rows, rebuilt whenever the list changes.
    for (const ShownActionFailure& shown : failureRows_) {
        // The stored button leads back to its row, since each row creates its close button as a
        // direct child.
        QWidget* row = shown.dismissButton->parentWidget();
        failureArea_->removeWidget(row);
        row->hide();
        // A click on the close button can lead back here through the store's signal, while that
        // button is still handling the click. Deleting the row at once would pull the button from
        // under its own handler, so it is hidden now and deleted later.
        row->deleteLater();
    }
    failureRows_.clear();
    if (completionRow_) {
        QWidget* row = completionRow_->dismissButton->parentWidget();
        failureArea_->removeWidget(row);
        row->hide();
        row->deleteLater();
        completionRow_.reset();
    }
    // Local copies for the close handlers: a row dismisses the outcome of the guest it was made
    // for, even if the members have changed since.
    const QUuid serverID = server_.id;
    const QString instanceID = instance_.id;
    // The completion is a single optional row and is added first, so it stands above the failures.
    if (const auto done = context_.monitoring.guestActionCompletion(serverID, instanceID)) {
        // The activity log's words for it, and when.
        const QString title = tw::summary(done->kind);
        const QString when =
            localized("完成于 %@", {done->at.toDateTime().toLocalTime().toString(QStringLiteral("HH:mm:ss"))});
        auto* row = new ActionFailureRow(title, when, this, true);
        PVEClusterStore* store = &context_.monitoring;
        connect(row->dismissButton(), &QToolButton::clicked, this,
                [store, serverID, instanceID] { store->dismissGuestActionCompletion(serverID, instanceID); });
        failureArea_->addWidget(row);
        completionRow_ = ShownActionFailure{title, when, row->dismissButton()};
    }
    for (const PVEGuestActionFailure& failure : context_.monitoring.guestActionFailures(serverID, instanceID)) {
        auto* row = new ActionFailureRow(failureSummary(failure.kind), failure.message, this);
        PVEClusterStore* store = &context_.monitoring;
        // The failure's id is copied, as the loop variable does not outlive its pass; it lets one
        // row be dismissed while the guest's other failures stay.
        connect(row->dismissButton(), &QToolButton::clicked, this, [store, serverID, instanceID, id = failure.id] {
            store->dismissGuestActionFailure(serverID, instanceID, id);
        });
        failureArea_->addWidget(row);
        failureRows_.push_back({failureSummary(failure.kind), failure.message, row->dismissButton()});
    }
}

std::vector<PVEInstanceDetailContent::ShownActionFailure> PVEInstanceDetailContent::shownActionFailures() const
{
    return failureRows_;
}

std::optional<PVEInstanceDetailContent::ShownActionFailure> PVEInstanceDetailContent::shownActionCompletion() const
{
    return completionRow_;
}

// ---- power actions

void PVEInstanceDetailContent::requestPowerAction(PVEInstancePowerAction action)
{
    pendingPowerAction_ = action;
    // A second request replaces the open question, so two dialogs with different actions never
    // wait side by side.
    if (powerConfirmation_)
        powerConfirmation_->close();
    const PVEPowerConfirmation confirmation = pvePowerConfirmation(pendingPowerAction_, instance_.name);
    // The action, guest and cluster as the dialog was built.
    PVEClusterStore* store = &context_.monitoring;
    powerConfirmation_ = openPVEConfirmation(
        this, QStringLiteral("pvePowerConfirmation"), confirmation.title, confirmation.message,
        confirmation.confirmTitle, confirmation.destructive,
        [store, action, instance = instance_, server = server_] {
            // Detached, so a confirmed action goes on when the content is closed. Its outcome
            // returns through the store's completion and failure signals, not through this call.
            detach(store->performPowerAction(action, instance, server));
        },
        {});
}

// ---- console and remote-desktop launch

void PVEInstanceDetailContent::unavailable(const QString& what)
{
    // The placeholder takes the name of the feature in the user's language, so callers pass text
    // that is already localized.
    presentSingleAlert(this, launcherAlert_, this, localized("远程桌面"), localized("%@ 尚未提供", {what}),
                       QMessageBox::AcceptRole, {});
}

void PVEInstanceDetailContent::openWindow(const RemoteDesktopWindowRoute& route)
{
    // The window opener is optional in the context; without it the user gets a notice instead of a
    // button that does nothing.
    if (!context_.windows) {
        unavailable(localized("远程桌面窗口"));
        return;
    }
    context_.windows->openRemoteDesktopWindow(route);
}

void PVEInstanceDetailContent::openPVEConsole()
{
    openWindow(RemoteDesktopWindowRoute::pveConsole(server_.id, instance_.id));
}

void PVEInstanceDetailContent::openRDPDesktop()
{
    // Looked up again at the click and not taken from the menu, whose entries may be older than
    // the directory. Without a bound desktop the user is led to the editor instead.
    const auto bound = context_.directory.rdpConnection(pveGuestBinding(server_, instance_));
    if (!bound) {
        presentRDPConfiguration();
        return;
    }
    openWindow(RemoteDesktopWindowRoute::rdp(bound->id));
}

void PVEInstanceDetailContent::presentRDPConfiguration()
{
    // Drops the addresses of an earlier lookup, so the request below always starts with an empty
    // list and the editor cannot offer another guest's addresses from it.
    rdpAddressCandidates_.clear();
    if (!context_.rdpEditor) {
        unavailable(localized("RDP 连接编辑器"));
        return;
    }
    showRDPConfiguration_ = true;
    const PVERDPConnectionBinding binding = pveGuestBinding(server_, instance_);
    PVERDPEditorRequest request;
    request.existingConnection = context_.directory.rdpConnection(binding);
    request.binding = binding;
    request.addressCandidates = rdpAddressCandidates_;
    // The editor's callbacks may run after this content is gone, so they go through a guarded
    // pointer instead of this.
    QPointer<PVEInstanceDetailContent> self(this);
    request.onSaved = [self](const ManagedRDPConnection& saved) {
        if (self)
            self->rdpConnectionSaved(saved);
    };
    request.onClosed = [self] {
        if (!self)
            return;
        self->showRDPConfiguration_ = false;
        // Releasing the handle makes addresses that arrive after closing end in
        // setRDPAddressCandidates without reaching the editor.
        self->rdpEditor_.reset();
    };
    rdpEditor_ = context_.rdpEditor->editRDPConnection(this, std::move(request));
    // No handle means the editor could not be shown, so no onClosed is counted on to lower the
    // flag.
    if (!rdpEditor_)
        showRDPConfiguration_ = false;
    // Started only after the handle is stored: the editor opens without waiting for the guest
    // agent, and even an answer that comes at once finds an editor to go to. A failed lookup
    // delivers an empty list.
    detach(fetchAddressCandidates(&context_.monitoring, instance_, server_, self,
                                  [](PVEInstanceDetailContent* content, std::vector<PVEGuestAddressCandidate> list) {
                                      content->setRDPAddressCandidates(std::move(list));
                                  }));
}

void PVEInstanceDetailContent::setRDPAddressCandidates(std::vector<PVEGuestAddressCandidate> candidates)
{
    // Kept even when no editor is open; only the forwarding depends on the handle and the flag.
    rdpAddressCandidates_ = std::move(candidates);
    if (rdpEditor_ && showRDPConfiguration_)
        rdpEditor_->setAddressCandidates(rdpAddressCandidates_);
}

void PVEInstanceDetailContent::rdpConnectionSaved(const ManagedRDPConnection& connection)
{
    const RemoteDesktopWindowRoute route = RemoteDesktopWindowRoute::rdp(connection.id);
    // Route and opener are copied out now, since the members cannot be read once the content is
    // gone. The opener has to outlive the content for the delayed call.
    RemoteDesktopWindowOpening* windows = context_.windows;
    QPointer<PVEInstanceDetailContent> self(this);
    // After the editor's own closing has gone ahead; the window opens also
    // when the content went meanwhile.
    QTimer::singleShot(0, QCoreApplication::instance(), [self, windows, route] {
        // The application object is the timer's context, because Qt drops a single shot whose
        // context object has been destroyed. While the content lives, openWindow is preferred, as
        // it can also show the notice for a missing opener.
        if (self)
            self->openWindow(route);
        else if (windows)
            windows->openRemoteDesktopWindow(route);
    });
}

// ---- inspector

PVEInstanceInspector::PVEInstanceInspector(PVEInstanceSummary instance, ManagedServer server,
                                           PVEInstanceViewContext context, QWidget* parent)
    : QWidget(parent), content_(new PVEInstanceDetailContent(std::move(instance), std::move(server), context, this))
{
    setObjectName(QStringLiteral("pveInstanceInspector"));
    auto* layout = new QVBoxLayout(this);
    // The content itself has no outer margins, so the inspector supplies them.
    layout->setContentsMargins(18, 18, 18, 18);
    layout->addWidget(content_);
}

} // namespace tw
