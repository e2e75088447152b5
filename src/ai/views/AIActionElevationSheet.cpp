/*
 * Asks the user to confirm running one command as root, and hands the password and the remember
 * choice to the caller's callback. The controls write into state_, and refresh() reads back from
 * it whether the password controls show and whether confirming is allowed at the current time.
 * confirm() takes the approval out of state_, clears the password, closes the sheet and only then
 * calls the callback. Closing, hiding and destroying the sheet clear the password too.
 */
#include "ai/views/AIActionElevationSheet.h"

#include "ai/actions/AIApprovalClock.h"
#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AICommandView.h"
#include "design/TW.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tw {

namespace {

// A switch with its title on the left.
QWidget* switchRow(const QString& title, TWSwitch* control, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(aiTextLabel(title, TextStyle::callout, {}, row), 1);
    layout->addWidget(control);
    return row;
}

} // namespace

AIActionElevationSheet::AIActionElevationSheet(AIActionProposal proposal, bool hasRememberedAuthentication,
                                               OnApprove onApprove, const AIApprovalTimeSources& sources,
                                               QWidget* parent)
    : SheetDialog(parent), state_(std::move(proposal), hasRememberedAuthentication, AICommandView::fontCoverage()),
      onApprove_(std::move(onApprove)),
      time_(sources())
{
    setWindowTitle(localized("确认 sudo 提权"));
    setObjectName(QStringLiteral("ai-elevation-sheet"));
    setFixedWidth(500);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    layout->addWidget(aiTextLabel(localized("确认 sudo 提权"), TextStyle::title2, {.weight = QFont::DemiBold}, this));
    layout->addWidget(aiTextLabel(state_.namesLine(), TextStyle::headline, {}, this));
    layout->addWidget(aiTextLabel(
        localized("本地确认后，以下整个命令将以 root 执行一次。前一次命令可能已部分生效，请核对完整命令与影响。密码由本机执行器保管，不发送给模型、不保存到历史。"),
        TextStyle::callout, {}, this));

    // Every character of the command, wrapped; confirming waits until all
    // of it has been in view.
    auto* commandView = new AICommandView(state_.commandText(),
                                          {.padding = 8, .minimumHeight = 40, .maximumHeight = 120},
                                          AICommandView::Confirms::elevation, false, this);
    commandView_ = commandView;
    // The view was created with its seen flag false, so the command has to be viewed again in this
    // sheet, even if the approval card already recorded it as seen.
    connect(commandView, &AICommandView::wholeCommandSeenChanged, this, [this] {
        state_.setCommandSeen();
        refresh();
    });
    connect(commandView, &AICommandView::charactersConfirmedChanged, this, [this](bool confirmed) {
        state_.setCharactersConfirmed(confirmed);
        refresh();
    });
    layout->addWidget(commandView);
    if (state_.commandRefusal()) {
        auto* refused = aiTextLabel(*state_.commandRefusal(), TextStyle::caption, {.color = TW::warning()}, this);
        refused->setObjectName(QStringLiteral("ai-command-refusal"));
        layout->addWidget(refused);
    }
    layout->addWidget(aiTextLabel(state_.impactText(), TextStyle::callout, {.color = TW::inkSecondary()}, this));

    if (state_.showsRememberedSwitch()) {
        useRemembered_ = new TWSwitch(localized("使用本会话已记住的 sudo 认证"));
        // The start value is set before the signal is connected, so it is not written back into
        // state_.
        useRemembered_->setOn(state_.useRemembered());
        layout->addWidget(switchRow(localized("使用本会话已记住的 sudo 认证"), useRemembered_, this));
        connect(useRemembered_, &TWSwitch::switched, this, [this](bool on) {
            state_.setUseRemembered(on);
            refresh();
        });
    }
    passwordControls_ = new QWidget(this);
    auto* passwordLayout = new QVBoxLayout(passwordControls_);
    passwordLayout->setContentsMargins(0, 0, 0, 0);
    passwordLayout->setSpacing(14);
    password_ = new QLineEdit(passwordControls_);
    password_->setObjectName(QStringLiteral("ai-elevation-password"));
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(localized("服务器 sudo 密码（可能不同于 SSH 密码）"));
    password_->setAccessibleName(localized("本次 sudo 密码"));
    password_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    password_->installEventFilter(this);
    passwordLayout->addWidget(password_);
    // Each edit reaches state_ before refresh(), so the confirm button is judged against the text
    // now in the field.
    connect(password_, &QLineEdit::textChanged, this, [this](const QString& text) {
        state_.setPassword(text);
        refresh();
    });
    remember_ = new TWSwitch(localized("在本会话为此设备记住15分钟"));
    remember_->setOn(state_.remember());
    connect(remember_, &TWSwitch::switched, this, [this](bool on) { state_.setRemember(on); });
    passwordLayout->addWidget(switchRow(localized("在本会话为此设备记住15分钟"), remember_, passwordControls_));
    layout->addWidget(passwordControls_);

    layout->addWidget(aiTextLabel(
        localized("完全访问可复用认证执行符合本地规则的 sudo 命令；其他权限仍需确认提权。切换设备、权限或模型及撤销授权会清除认证。"),
        TextStyle::caption, {.color = TW::inkSecondary()}, this));

    auto* buttons = new QHBoxLayout();
    auto* cancel = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary, .compact = true}, this);
    cancel->setObjectName(QStringLiteral("ai-elevation-cancel"));
    cancel_ = cancel;
    connect(cancel, &QAbstractButton::clicked, this, [this] { reject(); });
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    auto* confirmButton = new TWPillButton(localized("确认提权并执行"), {.role = TWPillRole::primary, .compact = true},
                                           this);
    confirmButton->setObjectName(QStringLiteral("ai-elevation-confirm"));
    confirm_ = confirmButton;
    connect(confirmButton, &QAbstractButton::clicked, this, [this] { confirm(); });
    buttons->addWidget(confirmButton);
    layout->addLayout(buttons);
    // No primary button: Return confirms nothing.
    setPrimaryButton(nullptr);
    // This comes last because refresh() uses passwordControls_ and confirm_, which must exist by
    // then; it sets their first visible and enabled state.
    refresh();
}

AIActionElevationSheet::~AIActionElevationSheet()
{
    // Covers a sheet that is destroyed without having been closed or hidden first.
    clearPassword();
}

void AIActionElevationSheet::refresh()
{
    passwordControls_->setVisible(state_.showsPasswordControls());
    // The button shows what was allowed at the last refresh. No timer here updates it, so
    // confirm() asks state_ again with a fresh time.
    confirm_->setEnabled(state_.canConfirm(time_->now()));
}

void AIActionElevationSheet::clearPassword()
{
    if (password_) {
        // With signals on, clearing the field would run the textChanged handler and so refresh(),
        // even while the sheet is being destroyed. Because that handler is skipped, state_ has to
        // be cleared by its own call below.
        const QSignalBlocker blocker(password_);
        password_->clear();
    }
    state_.clearPassword();
}

void AIActionElevationSheet::confirm()
{
    // The approval is taken into a local first, since clearPassword() below also clears the
    // password in state_.
    std::optional<AIActionElevationSheetState::Approval> approval = state_.confirm(time_->now());
    // Without an approval the sheet stays open and the controls are brought in line with the state
    // as it is now.
    if (!approval) {
        refresh();
        return;
    }
    clearPassword();
    accept();
    // The callback runs last, from the local approval, so the sheet's own password is already
    // cleared and the dialog accepted when the caller takes over.
    if (onApprove_)
        onApprove_(std::move(approval->password), approval->remember);
}

void AIActionElevationSheet::done(int result)
{
    // In Qt both accept() and reject() end in done(), so confirming and cancelling pass through
    // this clearing.
    clearPassword();
    SheetDialog::done(result);
}

void AIActionElevationSheet::hideEvent(QHideEvent* event)
{
    clearPassword();
    // clearPassword() blocks the field's signals, so the confirm button must be refreshed by hand;
    // otherwise a sheet shown again could keep the state it had with a password typed. The test is
    // needed because refresh() dereferences confirm_.
    if (confirm_)
        refresh();
    SheetDialog::hideEvent(event);
}

bool AIActionElevationSheet::eventFilter(QObject* watched, QEvent* event)
{
    // Return in the password field does nothing.
    if (watched == password_ && event->type() == QEvent::KeyPress) {
        // Key_Return is the main key and Key_Enter the one on the keypad. Returning true consumes
        // the event before the field or the dialog can act on it; other keys pass on.
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter)
            return true;
    }
    return SheetDialog::eventFilter(watched, event);
}

} // namespace tw
