/*
 * Draws one action record as a column of widgets, and replaces that whole column whenever the
 * approval clock reports a new time. Each rebuild derives the model from the record, the two
 * flags, the clock's time and the font coverage, then lays out every section from it. What the
 * user has done so far (command seen, characters confirmed, sections opened) is kept in the card,
 * so it outlasts the widgets. The command view's signals update those flags, and
 * updatePrimaryButton() turns them into the enabled state of the approve or elevate button.
 */
#include "ai/views/AIActionApprovalCard.h"

#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AICommandView.h"
#include "design/TW.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWSymbolLabel.h"
#include "foundation/AppLanguage.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tw {

namespace {

using ActionRow = AIActionApprovalCardModel::ActionRow;

QWidget* captionRow(const QString& text, QWidget* parent)
{
    return aiTextLabel(text, TextStyle::caption, {.color = TW::inkSecondary()}, parent);
}

} // namespace

// The clock is given record_ and not the parameter, which has been moved from by then. This relies
// on record_ being declared before clock_, because members are initialised in declaration order.
AIActionApprovalCard::AIActionApprovalCard(AIActionRecord record, bool approvalEnabled, bool reconciliationEnabled,
                                           Actions actions, const AIApprovalTimeSources& sources, QWidget* parent)
    : QWidget(parent), record_(std::move(record)), approvalEnabled_(approvalEnabled),
      reconciliationEnabled_(reconciliationEnabled), actions_(std::move(actions)),
      clock_(std::make_unique<AIApprovalClock>(std::vector<AIActionRecord>{record_}, makeApprovalTimeSource(sources))),
      surface_(new AICardSurface(14, 16, 10, this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(surface_);
    // After construction nothing else in this class calls rebuild(), so model_ stays as it is
    // until the clock reports a new time.
    connect(clock_.get(), &AIApprovalClock::nowChanged, this, &AIActionApprovalCard::rebuild);
    rebuild();
}

AIActionApprovalCard::~AIActionApprovalCard() = default;

QSize AIActionApprovalCard::sizeHint() const
{
    return layout()->sizeHint().grownBy(contentsMargins());
}

void AIActionApprovalCard::refresh()
{
    clock_->activated();
}

void AIActionApprovalCard::rebuild()
{
    // The record and both flags are fixed at construction, so the clock's time is what moves a
    // card from one action row to another.
    model_ = AIActionApprovalCardModel::make(record_, approvalEnabled_, reconciliationEnabled_, clock_->now(),
                                             AICommandView::fontCoverage());
    // The open state is read from the old sections before the delete below destroys them. On the
    // first rebuild there are none, and the stored defaults (closed) apply.
    if (identity_)
        identityOpen_ = identity_->isExpanded();
    if (output_)
        outputOpen_ = output_->isExpanded();
    // Seen in full just before this rebuild: the view's word may still be
    // on its way.
    if (commandView_ && commandView_->wholeCommandSeen())
        commandSeen_ = true;
    // Deleting the column destroys all its child widgets; on the first run body_ is null and
    // nothing happens. The new action row creates only some of the buttons, so the pointers start
    // from null each time.
    delete body_;
    approve_ = reject_ = elevation_ = reconcile_ = nullptr;
    commandView_ = nullptr;

    body_ = new AICardColumn(surface_);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    surface_->contentLayout()->addWidget(body_);

    // 1. Header.
    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    header->addWidget(new TWSymbolLabel(model_.symbol, model_.title, TWFont::style(TextStyle::headline), TW::ink(),
                                        body_));
    header->addStretch(1);
    header->addWidget(aiTextLabel(model_.status.label, TextStyle::caption, {.wrap = false, .color = TW::inkSecondary()},
                                  body_));
    column->addLayout(header);
    // 2.–4. Names, target, reason.
    column->addWidget(aiTextLabel(model_.titleLine, TextStyle::callout, {.weight = QFont::Medium}, body_));
    column->addWidget(aiTextLabel(model_.stableID, TextStyle::caption,
                                  {.monospaced = true, .selectable = true, .color = TW::inkSecondary()}, body_));
    column->addWidget(aiTextLabel(model_.reason, TextStyle::callout, {}, body_));
    // 5. Command: every character of it, wrapped; the confirming button
    // waits until all of it has been in view and, when words of it may
    // deceive, until the user ticked that they checked them.
    if (model_.command) {
        const auto confirms = model_.actionRow == ActionRow::elevation ? AICommandView::Confirms::elevation
                                                                       : AICommandView::Confirms::approval;
        const AICommandView::Metrics metrics{.padding = 10, .minimumHeight = 42, .maximumHeight = 160};
        // visibleCommand is used when the model supplies it, and the plain command otherwise.
        // commandSeen_ tells the new view what an earlier one established, so a clock change does
        // not make the user go through the command again.
        auto* view = model_.visibleCommand
                         ? new AICommandView(*model_.visibleCommand, metrics, confirms, commandSeen_, body_)
                         : new AICommandView(*model_.command, metrics, confirms, commandSeen_, body_);
        view->textView()->setAccessibleName(localized("批准后执行的完整 SSH 命令"));
        // Only the button is updated here. A rebuild would delete the very view that is sending
        // this signal.
        connect(view, &AICommandView::wholeCommandSeenChanged, this, [this] {
            commandSeen_ = true;
            updatePrimaryButton();
        });
        // The stored tick is put back before the handler below is connected, so restoring it does
        // not run that handler.
        view->setCharactersConfirmed(charactersConfirmed_);
        connect(view, &AICommandView::charactersConfirmedChanged, this, [this](bool confirmed) {
            charactersConfirmed_ = confirmed;
            updatePrimaryButton();
        });
        commandView_ = view;
        column->addWidget(view);
        if (model_.commandRefusal) {
            auto* refused = aiTextLabel(*model_.commandRefusal, TextStyle::caption, {.color = TW::warning()}, body_);
            refused->setObjectName(QStringLiteral("ai-command-refusal"));
            column->addWidget(refused);
        }
    }
    // 6.–8. Impact and notes.
    if (model_.expectedImpact)
        column->addWidget(aiTextLabel(*model_.expectedImpact, TextStyle::callout, {}, body_));
    column->addWidget(captionRow(model_.impactText, body_));
    column->addWidget(captionRow(model_.verification, body_));
    // 9. Identity before the run.
    {
        auto* content = new QWidget;
        auto* inner = new QVBoxLayout(content);
        inner->setContentsMargins(0, 6, 0, 0);
        inner->setSpacing(6);
        inner->addWidget(aiTextLabel(model_.identityText, TextStyle::caption, {.monospaced = true, .selectable = true}));
        if (model_.precheckText)
            inner->addWidget(aiTextLabel(*model_.precheckText, TextStyle::caption,
                                         {.monospaced = true, .selectable = true}));
        identity_ = AIDisclosureSection::titled(localized("执行前状态与身份"), content, body_);
        identity_->setExpanded(identityOpen_);
        column->addWidget(identity_);
    }
    // 10. Receipt.
    if (model_.receiptDetail) {
        column->addWidget(captionRow(*model_.receiptDetail, body_));
        if (model_.notSentNote)
            column->addWidget(captionRow(*model_.notSentNote, body_));
        if (model_.exitLine)
            column->addWidget(aiTextLabel(*model_.exitLine, TextStyle::caption, {.monospaced = true}, body_));
        if (model_.showsOutput) {
            auto* stack = new QWidget;
            auto* inner = new QVBoxLayout(stack);
            inner->setContentsMargins(10, 10, 10, 10);
            inner->setSpacing(8);
            inner->addWidget(aiTextLabel(model_.standardOutput, TextStyle::caption,
                                         {.monospaced = true, .selectable = true, .wrap = false}));
            if (model_.errorOutput)
                inner->addWidget(aiTextLabel(QStringLiteral("stderr:\n") + *model_.errorOutput, TextStyle::caption,
                                             {.monospaced = true, .selectable = true, .wrap = false}));
            inner->addStretch(1);
            auto* box = new AITextBox(stack);
            box->setMaximumHeight(200);
            // The minimum follows the content up to the maximum: a height hint of 90 gives 94,
            // while a hint of 300 gives min(200, 304) = 200, which fixes the height because
            // minimum and maximum are then equal.
            box->setMinimumHeight(std::min(200, stack->sizeHint().height() + 4));
            output_ = AIDisclosureSection::titled(localized("查看命令输出"), box, body_);
            output_->setExpanded(outputOpen_);
            column->addWidget(output_);
        } else {
            output_ = nullptr;
        }
    } else {
        output_ = nullptr;
    }
    // 11. Sudo note.
    if (model_.showsSudoNote)
        column->addWidget(aiTextLabel(localized("需要 sudo 认证；整个原命令将以 root 再执行一次，前次可能已部分生效。"),
                                      TextStyle::caption, {.color = TW::warning()}, body_));
    // 12. Action row.
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    // The action is captured by value, so the connection holds its own copy. With an empty action
    // the button is still shown, but a click does nothing.
    const auto button = [this](const QString& title, TWPillRole role, const std::function<void()>& action,
                               const char* name) {
        auto* pill = new TWPillButton(title, {.role = role, .compact = true}, body_);
        pill->setObjectName(QString::fromLatin1(name));
        connect(pill, &QAbstractButton::clicked, this, [action] {
            if (action)
                action();
        });
        return pill;
    };
    // One case runs per rebuild, so approve_ and elevation_ are never both set. Buttons that the
    // case does not create stay null, and the accessors return null for them.
    switch (model_.actionRow) {
    case ActionRow::approval:
        row->addWidget(captionRow(model_.validUntilText, body_));
        row->addStretch(1);
        reject_ = button(localized("拒绝"), TWPillRole::secondary, actions_.onReject, "ai-approval-reject");
        row->addWidget(reject_);
        approve_ = button(localized("批准此设备操作"), TWPillRole::primary, actions_.onApprove, "ai-approval-approve");
        row->addWidget(approve_);
        break;
    case ActionRow::elevation:
        reject_ = button(localized("拒绝"), TWPillRole::secondary, actions_.onReject, "ai-approval-reject");
        row->addWidget(reject_);
        row->addStretch(1);
        elevation_ = button(localized("确认 sudo 提权…"), TWPillRole::primary, actions_.onElevation,
                            "ai-approval-elevate");
        row->addWidget(elevation_);
        break;
    case ActionRow::expired:
        row->addWidget(captionRow(localized("审批已过期；需重新检查目标并提出新的操作。"), body_), 1);
        break;
    case ActionRow::recheckButton:
        reconcile_ = button(localized("只读复核状态"), TWPillRole::secondary, actions_.onReconcile,
                            "ai-approval-reconcile");
        row->addWidget(reconcile_);
        row->addStretch(1);
        break;
    case ActionRow::recheckHint:
        row->addWidget(captionRow(localized("选择设备后发起新的只读检查；未知结果不会自动重试原命令。"), body_), 1);
        break;
    case ActionRow::empty:
        break;
    }
    column->addLayout(row);
    // Qt widgets start enabled, so the gate has to be applied after each rebuild, once the row has
    // set approve_ or elevation_. Called earlier, it would find both null and change nothing.
    updatePrimaryButton();
    // 13. Changed note.
    if (model_.showsChangedNote)
        column->addWidget(captionRow(localized("目标或授权已变化；历史提案不能直接执行。"), body_));
    updateGeometry();
}

bool AIActionApprovalCard::wholeCommandSeen() const
{
    // A record without a command has nothing to read and counts as seen, so this flag cannot hold
    // its button back.
    return commandSeen_ || !model_.command;
}

QWidget* AIActionApprovalCard::commandBox() const
{
    return commandView_ ? commandView_->textView() : nullptr;
}

void AIActionApprovalCard::updatePrimaryButton()
{
    // The model decides from both flags. For an unread command without a tick it gets false and
    // false; after the last row has been in view it gets true and false, and can still wait for
    // the tick. reject_ is not touched here, so refusing does not wait for reading.
    const bool enabled = model_.primaryButtonEnabled(wholeCommandSeen(), charactersConfirmed_);
    if (approve_)
        approve_->setEnabled(enabled);
    if (elevation_)
        elevation_->setEnabled(enabled);
}

QStringList AIActionApprovalCard::shownTexts() const
{
    QStringList texts;
    if (!body_)
        return texts;
    // The walk does not test visibility, so text in closed sections is included. The command is
    // taken from its view's visibleText(), in its drawn form.
    for (const QWidget* widget : body_->findChildren<QWidget*>()) {
        if (const auto* command = qobject_cast<const AICommandView*>(widget))
            texts.append(command->visibleText().shownText());
        else if (const auto* label = qobject_cast<const QLabel*>(widget); label && !label->text().isEmpty())
            texts.append(label->text());
        else if (const auto* pill = qobject_cast<const TWPillButton*>(widget))
            texts.append(pill->text());
        else if (const auto* symbol = dynamic_cast<const TWSymbolLabel*>(widget))
            texts.append(symbol->text());
    }
    return texts;
}

} // namespace tw
