/*
 * Shows a host's fingerprint and lets the user approve or decline it, asking for extra proof when
 * the key has changed. Each input change goes through refresh(), which derives the button, the
 * progress bar and the error text from the view's state. An approval runs as a coroutine in work_
 * and comes back through finishApproval(); cancelling, hiding or destroying the view cancels it.
 * present() puts the view in a dialog and makes sure that one outcome runs one action at most.
 */
#include "ssh/views/DesktopSSHHostConfirmationView.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/Logging.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QVBoxLayout>

namespace tw {

namespace {

// Returns a widget without a parent; the caller's layout takes it over. The value does not wrap
// and can be selected, so a fingerprint stays on one line for comparing and copying.
QWidget* fingerprintRow(const QString& title, const QString& fingerprint, TextStyle size, const char* objectName)
{
    auto* row = new QWidget;
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(new StyledLabel(title, TextStyle::caption, TW::inkSecondary()));
    auto* value = new StyledLabel(fingerprint, TWFont::style(size, QFont::Normal, FontDesign::monospaced), TW::ink());
    value->setObjectName(QString::fromLatin1(objectName));
    value->setWordWrap(false);
    value->makeSelectable();
    layout->addWidget(value);
    return row;
}

} // namespace

DesktopSSHHostConfirmationView::DesktopSSHHostConfirmationView(DesktopSSHHostChallenge challenge,
                                                               std::shared_ptr<DesktopSSHHostTrust> trust,
                                                               Action onApproved, Action onCancel, QWidget* parent)
    : QWidget(parent),
      challenge_(std::move(challenge)),
      trust_(std::move(trust)),
      onApproved_(std::move(onApproved)),
      onCancel_(std::move(onCancel))
{
    setFixedWidth(560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    // 1. Title with the shield symbol.
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto* symbol = new QLabel;
    const double side = SymbolImage::boxSide(TWFont::size(TextStyle::headline));
    symbol->setPixmap(SymbolImage::pixmap(QStringLiteral("checkmark.shield"), side,
                                          TW::accent().resolve(colorSchemeOf(this)), devicePixelRatioF()));
    titleRow->addWidget(symbol);
    auto* title = new StyledLabel(isChangedKey() ? localized("SSH 主机身份已变化") : localized("确认 SSH 主机身份"),
                                  TextStyle::headline, TW::ink());
    title->setObjectName(QStringLiteral("title"));
    titleRow->addWidget(title, 1);
    layout->addLayout(titleRow);

    // 2. The endpoint.
    auto* endpoint = new StyledLabel(challenge_.endpoint.host + QLatin1Char(':') + QString::number(challenge_.endpoint.port),
                                     TextStyle::body, TW::ink());
    endpoint->setObjectName(QStringLiteral("endpoint"));
    endpoint->makeSelectable();
    layout->addWidget(endpoint);

    // 3. What to do.
    layout->addWidget(new StyledLabel(
        localized("请与服务器控制台或管理员提供的指纹独立比对。确认前不会发送登录密码；信任仅保存在此电脑。"),
        TextStyle::callout, TW::inkSecondary()));

    // 4 and 5. The fingerprints.
    if (challenge_.previousFingerprint)
        layout->addWidget(fingerprintRow(localized("原指纹"), *challenge_.previousFingerprint, TextStyle::caption,
                                         "previousFingerprint"));
    layout->addWidget(fingerprintRow(localized("当前指纹"), challenge_.fingerprint, TextStyle::callout, "fingerprint"));

    // 6. The independent comparison.
    verifiedToggle_ = new QCheckBox(localized("我已通过可信渠道独立核对当前指纹"));
    verifiedToggle_->setObjectName(QStringLiteral("verified"));
    layout->addWidget(verifiedToggle_);
    connect(verifiedToggle_, &QCheckBox::toggled, this, [this] { refresh(); });

    // 7. A changed key: confirm the replacement and type the fingerprint.
    if (isChangedKey()) {
        replacementToggle_ = new QCheckBox(localized("我已确认服务器确实更换了主机密钥"));
        replacementToggle_->setObjectName(QStringLiteral("replacement"));
        layout->addWidget(replacementToggle_);
        connect(replacementToggle_, &QCheckBox::toggled, this, [this] { refresh(); });
        fingerprintField_ = new QLineEdit;
        fingerprintField_->setObjectName(QStringLiteral("typedFingerprint"));
        fingerprintField_->setPlaceholderText(localized("输入完整当前指纹以替换原信任"));
        fingerprintField_->setFont(TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced));
        // The typed text is compared case-sensitively, so an input method that capitalises or
        // completes words would spoil the match.
        fingerprintField_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        layout->addWidget(fingerprintField_);
        connect(fingerprintField_, &QLineEdit::textChanged, this, [this] { refresh(); });
    }

    // 8. The message of the last failed approval.
    errorLabel_ = new StyledLabel(QString(), TextStyle::callout, TW::critical());
    errorLabel_->setObjectName(QStringLiteral("error"));
    errorLabel_->hide();
    layout->addWidget(errorLabel_);

    // 9. The buttons.
    auto* buttons = new QHBoxLayout;
    cancelButton_ = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary, .compact = true});
    cancelButton_->setObjectName(QStringLiteral("cancel"));
    connect(cancelButton_, &QAbstractButton::clicked, this, [this] { cancel(); });
    buttons->addWidget(cancelButton_);
    buttons->addStretch(1);
    progress_ = new QProgressBar;
    // An empty range makes the bar show activity without a percentage, as the approval reports no
    // progress.
    progress_->setRange(0, 0);
    progress_->setFixedSize(64, 6);
    progress_->setTextVisible(false);
    progress_->hide();
    buttons->addWidget(progress_);
    approveButton_ = new TWPillButton(isChangedKey() ? localized("替换已核对的主机身份") : localized("信任此主机"),
                                      {.role = TWPillRole::primary, .compact = true});
    approveButton_->setObjectName(QStringLiteral("approve"));
    connect(approveButton_, &QAbstractButton::clicked, this, [this] { approve(); });
    buttons->addWidget(approveButton_);
    layout->addLayout(buttons);

    // Has to come last: refresh() uses the approve button, the progress bar and the error label,
    // which exist only from here on. This first call also disables approval, since the verified
    // box starts unchecked.
    refresh();
}

DesktopSSHHostConfirmationView::~DesktopSSHHostConfirmationView()
{
    // The result handlers given to work_ capture this view, so pending work is cancelled before
    // the members go.
    cancelWork();
}

QDialog* DesktopSSHHostConfirmationView::present(QWidget* parent, DesktopSSHHostChallenge challenge,
                                                 std::shared_ptr<DesktopSSHHostTrust> trust, Action onApproved,
                                                 Action onCancel)
{
    auto* dialog = new SheetDialog(parent);
    // Reads the challenge here because it is moved into the view further down.
    dialog->setWindowTitle(challenge.previousFingerprint ? localized("SSH 主机身份已变化")
                                                         : localized("确认 SSH 主机身份"));
    // Shared, because finish is copied into two callbacks and each copy must see the same flag.
    auto done = std::make_shared<bool>(false);
    QPointer<QDialog> sheet(dialog);
    // The actions belong to the parent: none runs once it is being destroyed.
    const QPointer<QWidget> owner(parent);
    // Tells "never had a parent" from "the parent has gone", as owner is null in both cases.
    // Without a parent the action still runs.
    const bool owned = parent != nullptr;
    // The flag is set before the dialog closes because closing can lead back here: the cancel
    // button calls finish, reject() emits rejected, that calls view->cancel(), and its onCancel_
    // calls finish again. The second call returns at once, so the action runs once.
    auto finish = [done, sheet, owner, owned](const Action& action, bool accepted) {
        if (*done)
            return;
        *done = true;
        if (sheet) {
            if (accepted)
                sheet->accept();
            else
                sheet->reject();
        }
        if (action && (!owned || owner))
            action();
    };
    auto* view = new DesktopSSHHostConfirmationView(
        std::move(challenge), std::move(trust), [finish, onApproved] { finish(onApproved, true); },
        [finish, onCancel] { finish(onCancel, false); }, dialog);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    // Escape handled by the dialog itself, or its close button.
    QObject::connect(dialog, &QDialog::rejected, view, [view] { view->cancel(); });
    // open() returns immediately, so the outcome reaches the caller only through the two actions.
    dialog->open();
    return dialog;
}

// The one gate for approving: refresh() uses it for the button, and approve() and the Return key
// ask it again.
bool DesktopSSHHostConfirmationView::canApprove() const
{
    if (busy_ || !verifiedToggle_->isChecked())
        return false;
    if (isChangedKey()) {
        if (!replacementToggle_->isChecked())
            return false;
        // Surrounding blanks are forgiven, nothing else: for the fingerprint "AbC", the input "
        // AbC " passes, while "abc" and "Ab" do not.
        if (fingerprintField_->text().trimmed() != challenge_.fingerprint)
            return false;
    }
    return true;
}

void DesktopSSHHostConfirmationView::refresh()
{
    approveButton_->setEnabled(canApprove());
    progress_->setVisible(busy_);
    errorLabel_->setVisible(errorMessage_.has_value());
    errorLabel_->setText(errorMessage_.value_or(QString()));
}

void DesktopSSHHostConfirmationView::approve()
{
    if (!canApprove())
        return;
    // Set before the work starts, so canApprove() turns false and a second click or Return cannot
    // start another approval.
    busy_ = true;
    errorMessage_.reset();
    refresh();
    // The coroutine gets copies and a shared owner of the trust, so it does not read the view
    // while it runs. Only the two result handlers touch the view.
    const std::shared_ptr<DesktopSSHHostTrust> trust = trust_;
    const DesktopSSHHostChallenge challenge = challenge_;
    // For a first-time host this is false and the typed text below is nullopt.
    const bool replacement = replacementToggle_ && replacementToggle_->isChecked();
    // The typed text goes untrimmed: the trust trims it.
    const std::optional<QString> typed =
        fingerprintField_ ? std::optional<QString>(fingerprintField_->text()) : std::nullopt;
    work_.start(
        [trust, challenge, replacement, typed](std::stop_token stop) -> QCoro::Task<bool> {
            try {
                co_await trust->approve(challenge, replacement, typed, stop);
            } catch (const CancellationError&) {
                // Not approved; the view's own cancel never reports.
                co_return false;
            }
            co_return true;
        },
        [this](bool approved) { finishApproval(approved, std::nullopt); },
        [this](const std::exception& error) { finishApproval(false, userMessageOf(error)); });
}

// Ends an approval in one of three ways: approved, failed with a text to show, or neither
// (cancelled), which only makes the form usable again.
void DesktopSSHHostConfirmationView::finishApproval(bool approved, std::optional<QString> failure)
{
    busy_ = false;
    if (failure)
        errorMessage_ = failure;
    refresh();
    // Last on purpose: the callback may close the dialog and so trigger hideEvent(), which by now
    // finds busy_ cleared.
    if (approved && onApproved_)
        onApproved_();
}

void DesktopSSHHostConfirmationView::cancelWork()
{
    work_.cancel();
}

// May run twice for one dismissal, since closing the dialog emits rejected, which calls it again;
// the flag in present() drops the repeat.
void DesktopSSHHostConfirmationView::cancel()
{
    cancelWork();
    busy_ = false;
    refresh();
    if (onCancel_)
        onCancel_();
}

// Hiding stops a running approval without calling onCancel_. Clearing busy_ lets the form be used
// again if the view is shown later.
void DesktopSSHHostConfirmationView::hideEvent(QHideEvent* event)
{
    cancelWork();
    if (busy_) {
        busy_ = false;
        refresh();
    }
    QWidget::hideEvent(event);
}

void DesktopSSHHostConfirmationView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (canApprove())
            approve();
        // Accepted even when approval is not possible yet; otherwise the key would travel on to
        // the dialog, which could press its default button.
        event->accept();
        return;
    case Qt::Key_Escape:
        // Closing goes through cancel() and its callback; accepting the event keeps the dialog
        // from handling the same Escape itself.
        cancel();
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

} // namespace tw
