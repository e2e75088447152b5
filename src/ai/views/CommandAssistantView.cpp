/*
 * Turns a typed sentence into a power action on a Proxmox guest, which the user picks from a list
 * and confirms. Each change of the query or of the two observed stores ends in rebuild(), which
 * looks for the action by keyword and for guests by name or VMID, then makes the card's rows anew.
 * A click on a row stores the guest and opens a dialog, and the task is submitted when its confirm
 * button is pressed. Rows and dialog hold copies of the guest, so a refresh in between does not
 * change what is submitted.
 */
#include "ai/views/CommandAssistantView.h"

#include "ai/approvals/AIVisibleCommandText.h"

#include "ai/views/AIApprovalViewParts.h"
#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/DesktopChrome.h"
#include "design/views/TWSymbolLabel.h"
#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tw {

namespace {

// Submissions run to their end whatever happens to the sheet: the store
// records the outcome (its operation message, or the server's error).
void detach(QCoro::Task<> task)
{
    (void)task;
}

// One word to look for and the action it means. The text must end in a null character, since
// fromUtf16() is called without a length. The query is searched as typed, so the Latin words
// ignore case; the Chinese ones have none.
struct Keyword {
    const char16_t* text;
    Qt::CaseSensitivity sensitivity;
    PVEInstancePowerAction action;
};

// Tested in this order; the first found decides. "restart" holds "start"
// and 重启动 holds 启动: both mean a reboot, so reboot comes first; "停止" and
// "stop" mean the graceful shutdown, never the forced stop.
constexpr Keyword keywords[] = {
    {u"重启", Qt::CaseSensitive, PVEInstancePowerAction::reboot},
    {u"restart", Qt::CaseInsensitive, PVEInstancePowerAction::reboot},
    {u"reboot", Qt::CaseInsensitive, PVEInstancePowerAction::reboot},
    {u"关机", Qt::CaseSensitive, PVEInstancePowerAction::shutdown},
    {u"停止", Qt::CaseSensitive, PVEInstancePowerAction::shutdown},
    {u"shut", Qt::CaseInsensitive, PVEInstancePowerAction::shutdown},
    {u"stop", Qt::CaseInsensitive, PVEInstancePowerAction::shutdown},
    {u"启动", Qt::CaseSensitive, PVEInstancePowerAction::start},
    {u"开机", Qt::CaseSensitive, PVEInstancePowerAction::start},
    {u"start", Qt::CaseInsensitive, PVEInstancePowerAction::start},
};

// Every guest whose name or number occurs anywhere in the text is a
// candidate ("1010" also lists VM 101, "web-01" also "web"); the user picks
// one and confirms it by its exact name, VMID, node and cluster.
bool containsText(const QString& text, const QString& needle)
{
    // contains() is true for an empty string, so without the first test a guest without a name
    // would match every query.
    return !needle.isEmpty() && text.contains(needle);
}

QString rowKey(const CommandAssistantView::Candidate& candidate)
{
    // Guest ids are unique within one cluster only.
    return candidate.server.id.toString(QUuid::WithoutBraces) + QLatin1Char('/') + candidate.instance.id;
}

// The value takes the remaining width and can be selected for copying. Both sit in one row, with
// the label at the top so that it stays beside the first line of a long value.
QWidget* labelledValue(const QString& label, const QString& value, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* name = aiTextLabel(label, TextStyle::callout, {.wrap = false, .color = TW::inkSecondary()}, row);
    auto* text = aiTextLabel(value, TextStyle::callout, {.selectable = true}, row);
    layout->addWidget(name, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    return row;
}

} // namespace

std::optional<PVEInstancePowerAction> CommandAssistantView::recognizedAction(const QString& query)
{
    // The order of the table decides, not the order in the sentence: "start web-01 after the stop"
    // gives shutdown, because "stop" is listed before "start".
    for (const Keyword& keyword : keywords)
        if (query.contains(QString::fromUtf16(keyword.text), keyword.sensitivity))
            return keyword.action;
    return std::nullopt;
}

// Lists guests in the order of the servers and, within one, of its snapshot. It reads only its
// arguments, so the result depends on nothing else in the view.
std::vector<CommandAssistantView::Candidate>
CommandAssistantView::matchingInstances(const QString& query, const QList<ManagedServer>& pveServers,
                                        const QHash<QUuid, PVEClusterSnapshot>& snapshots)
{
    // Query and names are both lowered, so "Reboot WEB-01" finds a guest named "web-01".
    const QString q = query.toLower();
    std::vector<Candidate> result;
    for (const ManagedServer& server : pveServers) {
        // A server without a snapshot has no known guests yet and adds none; its guests can appear
        // once snapshotChanged triggers a rebuild.
        const auto snapshot = snapshots.constFind(server.id);
        if (snapshot == snapshots.constEnd())
            continue;
        for (const PVEInstanceSummary& instance : snapshot->instances) {
            const bool byName = containsText(q, instance.name.toLower());
            const bool byVMID = containsText(q, QString::number(instance.vmid));
            // One test for both, so a guest found by name and by number is listed once.
            if (byName || byVMID)
                result.push_back({server, instance});
        }
    }
    return result;
}

// Covers the forced stop too, although no keyword leads to it.
QString CommandAssistantView::actionSymbol(PVEInstancePowerAction action)
{
    switch (action) {
    case PVEInstancePowerAction::start:
        return QStringLiteral("play.fill");
    case PVEInstancePowerAction::shutdown:
        return QStringLiteral("power");
    case PVEInstancePowerAction::reboot:
        return QStringLiteral("arrow.triangle.2.circlepath");
    case PVEInstancePowerAction::stop:
        return QStringLiteral("stop.fill");
    }
    return {};
}

// Builds the fixed parts once: title, query field, the optional terminal preview, the notice and
// the empty recognition card. What depends on the query is left to rebuild(), called last because
// it uses the notice, the card and its layout.
CommandAssistantView::CommandAssistantView(ServerDirectoryStore& directory, PVEClusterStore& monitoring,
                                           std::optional<AITerminalContext> terminalContext, QWidget* parent)
    : SheetDialog(parent), directory_(directory), monitoring_(monitoring),
      terminalContext_(std::move(terminalContext))
{
    setObjectName(QStringLiteral("commandAssistant"));
    setWindowTitle(localized("命令助手"));
    setMinimumSize(760, 620);
    resize(760, 620);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // A bar that is always there keeps the column's width the same whether or not the candidates
    // overflow the sheet.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    outer->addWidget(scroll);
    auto* canvas = new DesktopCanvas(scroll);
    scroll->setWidget(canvas);
    auto* canvasLayout = new QHBoxLayout(canvas);
    canvasLayout->setContentsMargins(32, 32, 32, 32);
    auto* column = new QWidget(canvas);
    column->setMaximumWidth(980);
    canvasLayout->addWidget(column, 1, Qt::AlignLeft | Qt::AlignTop);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(22);

    layout->addWidget(aiTextLabel(localized("命令助手"), TextStyle::largeTitle, {.weight = QFont::Bold}, column));
    layout->addWidget(aiTextLabel(
        localized("输入自然语言意图，例如“重启 web-01”。Tarnwick 只会生成可审阅的操作，不会在未确认时更改 PVE。"),
        TextStyle::body, {.color = TW::inkSecondary()}, column));

    field_ = new QLineEdit(column);
    field_->setPlaceholderText(localized("描述你想完成的操作"));
    field_->setFont(TWFont::style(TextStyle::title3));
    field_->setClearButtonEnabled(true);
    layout->addWidget(field_);
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) { setQuery(text); });

    if (terminalContext_) {
        auto* card = new DesktopCard(16, 16, column);
        auto* content = new QWidget(card);
        auto* cardLayout = new QVBoxLayout(content);
        cardLayout->setContentsMargins(0, 0, 0, 0);
        cardLayout->setSpacing(10);
        cardLayout->addWidget(new TWSymbolLabel(QStringLiteral("lock.shield"), localized("终端上下文预览"),
                                                TWFont::style(TextStyle::headline), TW::ink(), content));
        contextRows_.append({localized("服务器"), terminalContext_->serverDisplayName});
        // The server's name always gets a row; directory, command and exit code only when the
        // context has them. An exit code of 0 still shows, because the optional is tested and not
        // the number.
        if (terminalContext_->currentDirectory)
            contextRows_.append({localized("当前目录"), *terminalContext_->currentDirectory});
        if (terminalContext_->lastSubmittedCommand)
            contextRows_.append({localized("上次命令"), *terminalContext_->lastSubmittedCommand});
        if (terminalContext_->lastExitCode)
            contextRows_.append({localized("退出码"), QString::number(*terminalContext_->lastExitCode)});
        for (const auto& [label, value] : contextRows_)
            cardLayout->addWidget(labelledValue(label, value, content));
        cardLayout->addWidget(aiTextLabel(
            localized("默认不包含终端滚屏、密码、环境变量、Token 或私钥；选中的终端文本也需要你单独预览并批准。"),
            TextStyle::caption, {.color = TW::inkSecondary()}, content));
        card->setContent(content);
        contextCard_ = card;
        layout->addWidget(card);
    }

    unrecognized_ = new ContentUnavailableView(localized("暂不能解析该操作"), QStringLiteral("text.badge.xmark"),
                                               localized("目前支持启动、优雅关机和重启 PVE 实例。"), column);
    layout->addWidget(unrecognized_);

    auto* card = new DesktopCard(20, 20, column);
    auto* content = new QWidget(card);
    recognitionLayout_ = new QVBoxLayout(content);
    recognitionLayout_->setContentsMargins(0, 0, 0, 0);
    recognitionLayout_->setSpacing(12);
    card->setContent(content);
    recognition_ = card;
    layout->addWidget(card);
    layout->addStretch(1);

    // Both stores are observed: a refresh elsewhere updates the candidates.
    connect(&directory_, &ServerDirectoryStore::serversChanged, this, [this] { rebuild(); });
    // With this view as the context object, Qt drops both connections when it is destroyed, so the
    // stores may outlive it.
    connect(&monitoring_, &PVEClusterStore::snapshotChanged, this, [this] { rebuild(); });
    rebuild();
}

// Serves both the field's signal and callers that set the query from code, keeping query_ and the
// field equal.
void CommandAssistantView::setQuery(const QString& query)
{
    // Ends the round trip: setText() below emits textChanged, which calls this method again with
    // the text already stored.
    if (query == query_)
        return;
    // Stored before the field is written. The other way round, the nested call would find a
    // difference and the card would be rebuilt twice.
    query_ = query;
    if (field_ && field_->text() != query)
        field_->setText(query);
    rebuild();
}

std::vector<CommandAssistantView::Candidate> CommandAssistantView::currentCandidates() const
{
    return matchingInstances(query_, directory_.pveServers(), monitoring_.snapshots());
}

// Leaves one of three states: neither part for an empty query without an action, the notice for
// text without a known action, or the card for a recognised one. The card then holds either the
// candidates or a line saying that none was found.
void CommandAssistantView::rebuild()
{
    const std::optional<PVEInstancePowerAction> action = currentAction();
    unrecognized_->setVisible(!action && !query_.isEmpty());
    recognition_->setVisible(action.has_value());

    // The card's content is made again from the current state each time.
    while (QLayoutItem* item = recognitionLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion waits for the event loop, as a rebuild may start while one of these widgets
            // is still handling an event. Until then it remains a child of the content, so it is
            // hidden at once.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() hands over the layout item, which does not own its widget; each has to be
        // released by itself.
        delete item;
    }
    // Reset before the early return below, so that the accessors do not report labels and rows of
    // the previous card.
    rows_.clear();
    recognitionLabel_ = nullptr;
    noCandidate_ = nullptr;
    if (!action)
        return;
    QWidget* content = recognitionLayout_->parentWidget();
    auto* label = new TWSymbolLabel(actionSymbol(*action),
                                    localized("识别到操作：%@", {pveInstancePowerActionTitle(*action)}),
                                    TWFont::style(TextStyle::headline), TW::ink(), content);
    recognitionLabel_ = label;
    recognitionLayout_->addWidget(label);
    const std::vector<Candidate> candidates = currentCandidates();
    if (candidates.empty()) {
        auto* none = aiTextLabel(localized("未找到匹配实例，请使用实例名称或 VMID。"), TextStyle::body,
                                 {.color = TW::inkSecondary()}, content);
        noCandidate_ = none;
        recognitionLayout_->addWidget(none);
        return;
    }
    for (const Candidate& candidate : candidates) {
        auto* row = new QPushButton(content);
        row->setObjectName(rowKey(candidate));
        // Push buttons in a dialog are auto-default in Qt. Without this, Enter in the query field
        // could press a candidate's row and open the confirmation.
        row->setAutoDefault(false);
        row->setDefault(false);
        row->setMinimumHeight(34);
        const QString symbol = candidate.instance.kind == PVEGuestKind::lxc ? QStringLiteral("shippingbox")
                                                                            : QStringLiteral("display");
        // The symbol's name cannot be read back from an icon's pixels, so it is kept as a
        // property, like the detail text below.
        row->setProperty("symbol", symbol);
        row->setIcon(QIcon(SymbolImage::pixmap(symbol, 16, TW::ink().resolve(this), devicePixelRatioF())));
        row->setText(candidate.instance.name);
        const QString detail = QString::number(candidate.instance.vmid) + QStringLiteral(" · ") + candidate.server.name;
        row->setProperty("detail", detail);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 0, 12, 0);
        rowLayout->addStretch(1);
        auto* detailLabel = aiTextLabel(detail, TextStyle::callout, {.wrap = false, .color = TW::inkSecondary()}, row);
        // The label lies on top of the button; letting the mouse through keeps that part of the
        // row clickable and hovering as the rest.
        detailLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
        rowLayout->addWidget(detailLabel);
        // Captured by value: the list of candidates is local and gone when a click arrives, and
        // the click must mean the guest this row shows.
        connect(row, &QPushButton::clicked, this, [this, candidate] { choose(candidate); });
        rows_.append(row);
        recognitionLayout_->addWidget(row);
    }
}

QString CommandAssistantView::recognitionTitle() const
{
    // Empty while no action is recognised, since rebuild() then leaves the label unset.
    return recognitionLabel_ ? recognitionLabel_->text() : QString();
}

QString CommandAssistantView::noCandidateText() const
{
    return noCandidate_ ? noCandidate_->text() : QString();
}

QList<QAbstractButton*> CommandAssistantView::candidateRows() const
{
    QList<QAbstractButton*> rows;
    // Entries that have become null are left out, so callers get only usable buttons.
    for (const auto& row : rows_)
        if (row)
            rows.append(row);
    return rows;
}

void CommandAssistantView::choose(const Candidate& candidate)
{
    // Set first, because the dialog's texts and its confirm button are made from selected_.
    selected_ = candidate;
    openConfirmation();
}

// Reads the current selection and query, so the dialog takes its wording when it is built. Without
// a selection it falls back to a general term for the guest.
QString CommandAssistantView::confirmationMessage() const
{
    // The guest's and node's names as the Proxmox host sent them: nothing in
    // them may hide or reorder what the user confirms.
    const QString name = selected_ ? AIVisibleCommandText::shownInline(selected_->instance.name) : localized("此实例");
    const std::optional<PVEInstancePowerAction> action = currentAction();
    return localized("将对 %@ 提交 %@ 任务。", {name, action ? pveInstancePowerActionTitle(*action) : QString()});
}

QString CommandAssistantView::confirmationDetails() const
{
    // VMID, node and cluster belong to a chosen guest; without one there is nothing to tell apart.
    if (!selected_)
        return {};
    QString details = localized("VMID %@ · 节点 %@ · 集群 %@",
                                {QString::number(selected_->instance.vmid),
                                 AIVisibleCommandText::shownInline(selected_->instance.node),
                                 AIVisibleCommandText::shownInline(selected_->server.name)});
    // The warnings come from the name as received, not from the form shown above, and each is put
    // on a line of its own.
    const AIVisibleCommandText name = AIVisibleCommandText::make(selected_->instance.name);
    for (const QString& warning : name.warningTexts())
        details += QLatin1Char('\n') + warning;
    return details;
}

// Shows the confirmation without blocking: open() returns at once and the answer arrives through
// finished. The dialog deletes itself when closed.
void CommandAssistantView::openConfirmation()
{
    // At most one confirmation is open. Closing the earlier one counts as its Cancel button, so it
    // submits nothing.
    if (confirmation_)
        confirmation_->close();
    auto* box = new QMessageBox(QMessageBox::Question, localized("确认执行？"), localized("确认执行？"),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("commandAssistantConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setInformativeText(confirmationMessage() + QLatin1Char('\n') + confirmationDetails());
    // The action and the guest as the dialog was built.
    const std::optional<PVEInstancePowerAction> action = currentAction();
    // Stays null when the guest or the action is missing; the dialog then offers only Cancel, and
    // the handler below cannot submit.
    QPushButton* confirm = nullptr;
    if (selected_ && action)
        confirm = box->addButton(pveInstancePowerActionTitle(*action), *action == PVEInstancePowerAction::stop
                                                                            ? QMessageBox::DestructiveRole
                                                                            : QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(localized("取消"), QMessageBox::RejectRole);
    // Cancel answers both Escape and Enter, so a task is submitted only when the user deliberately
    // goes to the other button.
    box->setEscapeButton(cancel);
    box->setDefaultButton(cancel);
    // A copy for the handler, as selected_ can be replaced while the dialog is open. The dialog
    // thus submits the guest and action it was built with.
    const std::optional<Candidate> candidate = selected_;
    // finished is emitted for every way of closing, so the clicked button decides and not the
    // result code.
    connect(box, &QMessageBox::finished, this, [this, box, confirm, action, candidate] {
        if (confirm && box->clickedButton() == confirm && action && candidate)
            submit(*action, *candidate);
    });
    confirmation_ = box;
    box->open();
}

void CommandAssistantView::submit(PVEInstancePowerAction action, const Candidate& candidate)
{
    // Returns without waiting for the server. A QCoro task starts running when it is called, and
    // dropping its handle does not cancel it.
    detach(monitoring_.performPowerAction(action, candidate.instance, candidate.server));
}

} // namespace tw
