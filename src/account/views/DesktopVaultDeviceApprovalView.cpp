/*
 * Builds the approval form, then keeps it current from two sources: a one-second timer that runs
 * lookAtOpening, and the coordinator's changed signal, which runs refresh. lookAtOpening moves
 * opening_ on from waiting; refresh turns that state, the coordinator's notice and busy flag and
 * the request's expiry into what is shown and enabled. The typed text goes from the field into
 * fingerprint_, from there to the coordinator in startApproval, and is cleared when the sheet
 * hides.
 */
#include "account/views/DesktopVaultDeviceApprovalView.h"

#include "account/DesktopVaultCoordinator.h"
#include "account/views/DesktopVaultFormSection.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace tw {

namespace {

// The window-background cover of a sheet whose window is not active.
class ApprovalCover : public TWWidget {
public:
    explicit ApprovalCover(QWidget* parent) : TWWidget(parent) { setObjectName(QStringLiteral("vault.approvalCover")); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // Fills the whole widget with the window's own colour, so a covered sheet looks empty.
        painter.fillRect(rect(), palette().color(QPalette::Window));
    }
};

StyledLabel* wrapped(const QString& text, TextStyle style, const DynamicColor& color, QWidget* parent)
{
    auto* label = new StyledLabel(text, style, color, parent);
    // Plain text, so a notice that happens to contain markup is shown literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

// The coordinator is held through a QPointer, since it may go away while the sheet is open; each
// later use tests it first.
DesktopVaultDeviceApprovalView::DesktopVaultDeviceApprovalView(VaultUnlockRequest request,
                                                               DesktopVaultCoordinator& model, QWidget* parent)
    : SheetDialog(parent), request_(std::move(request)), model_(&model)
{
    setObjectName(QStringLiteral("vault.approvalSheet"));
    setWindowTitle(localized("批准可信设备"));
    setFixedSize(500, 360);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(10);

    auto* bar = new QHBoxLayout;
    cancel_ = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary, .compact = true}, this);
    cancel_->setObjectName(QStringLiteral("vault.approvalCancel"));
    bar->addWidget(cancel_);
    bar->addStretch(1);
    auto* title = new StyledLabel(localized("批准可信设备"), TWFont::style(TextStyle::headline), TW::ink(), this);
    title->setTextFormat(Qt::PlainText);
    bar->addWidget(title);
    bar->addStretch(1);
    // A gap as wide as the cancel button balances the bar, so the title between the two equal
    // stretches sits in the middle.
    bar->addSpacing(cancel_->sizeHint().width());
    layout->addLayout(bar);

    // The code this computer expects is never shown here: the user reads
    // it on the new computer and types it, and only then is it compared.
    auto* section = new DesktopVaultFormSection(localized("核对新电脑"), this);
    section->addRow(wrapped(localized("不要仅凭设备名称批准。请到新电脑的保险库窗口，找到“在已信任的电脑上输入此验证码”下方的24位验证码，输入到下面；两者一致才会批准。"),
                            TextStyle::callout, TW::ink(), nullptr));
    waiting_ = wrapped(localized("正在等待新电脑回应：此电脑已发出自己的随机值，新电脑收到后才会算出并显示验证码。请保持新电脑的保险库窗口打开。"),
                       TextStyle::callout, TW::inkSecondary(), nullptr);
    waiting_->setObjectName(QStringLiteral("vault.approvalWaiting"));
    section->addRow(waiting_);
    field_ = new QLineEdit;
    field_->setObjectName(QStringLiteral("vault.approvalCode"));
    field_->setPlaceholderText(localized("输入新电脑上显示的验证码"));
    field_->setAccessibleName(localized("输入新电脑上显示的验证码"));
    field_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    section->addRow(field_);
    notice_ = wrapped(QString(), TextStyle::footnote, TW::inkSecondary(), nullptr);
    notice_->setObjectName(QStringLiteral("vault.approvalNotice"));
    QWidget* noticeRow = section->addRow(notice_);
    approve_ = new TWPillButton(localized("核对并批准此设备"), {.role = TWPillRole::primary, .compact = true});
    approve_->setObjectName(QStringLiteral("vault.approve"));
    section->addRow(approve_);
    layout->addWidget(section);
    layout->addStretch(1);
    // The row is hidden, not just the label, so that its padding does not leave an empty band.
    noticeRow->setVisible(false);

    // The cover belongs to no layout: resizeEvent sizes it and setScenePhase shows and raises it.
    cover_ = new ApprovalCover(this);
    cover_->hide();

    // textEdited fires for the user's typing only, not for clear(), so code that empties the field
    // must empty fingerprint_ as well.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
        fingerprint_ = text;
        refresh();
    });
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(approve_, &QAbstractButton::clicked, this, &DesktopVaultDeviceApprovalView::startApproval);
    connect(&model, &DesktopVaultCoordinator::changed, this, &DesktopVaultDeviceApprovalView::refresh);
    openingTimer_ = new QTimer(this);
    openingTimer_->setInterval(1000);
    connect(openingTimer_, &QTimer::timeout, this, &DesktopVaultDeviceApprovalView::lookAtOpening);
    openingTimer_->start();
    refresh();
    // The first look is taken at once rather than after the timer's first second.
    lookAtOpening();
}

void DesktopVaultDeviceApprovalView::lookAtOpening()
{
    // One look at a time: if a look takes three seconds, the ticks that fall within it return
    // here. Once opening_ has left waiting, no further look starts.
    if (!model_ || opening_ != DesktopVaultCoordinator::RequestOpening::waiting || looking_.isRunning())
        return;
    // The task writes its result here and not into the sheet. It starts as the present state, so a
    // coordinator that has gone leaves it at waiting.
    auto outcome = std::make_shared<DesktopVaultCoordinator::RequestOpening>(opening_);
    looking_.start(
        [model = model_, request = request_, outcome](std::stop_token) -> QCoro::Task<void> {
            if (model)
                *outcome = co_await model->openRequest(request);
        },
        [this, outcome] {
            opening_ = *outcome;
            // Any outcome but waiting is final for this sheet, whether or not it is ready.
            if (opening_ != DesktopVaultCoordinator::RequestOpening::waiting)
                openingTimer_->stop();
            refresh();
        },
        [](const std::exception&) {});
}

void DesktopVaultDeviceApprovalView::refresh()
{
    const std::optional<QString> notice = model_ ? model_->notice() : std::nullopt;
    notice_->setText(notice.value_or(QString()));
    notice_->parentWidget()->setVisible(notice.has_value());
    // The expiry is read each time the form is drawn again.
    const bool expired = !model_ || request_.expiresAt <= model_->now();
    const bool ready = opening_ == DesktopVaultCoordinator::RequestOpening::ready;
    waiting_->parentWidget()->setVisible(opening_ == DesktopVaultCoordinator::RequestOpening::waiting);
    field_->setEnabled(ready);
    approve_->setEnabled(model_ && !model_->busy() && !expired && ready);
}

void DesktopVaultDeviceApprovalView::startApproval()
{
    if (!model_)
        return;
    // The typed text goes as it stands: the coordinator trims and checks.
    approval_.start(
        [model = model_, request = request_, typed = fingerprint_](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->approve(request, typed);
        },
        [this] {
            // The task ending normally does not by itself mean approval: a refusal is read from
            // the coordinator's notice. Without a notice the sheet closes through reject, as
            // cancelling does; with one it stays open and refresh shows the text.
            if (model_ && !model_->notice())
                reject();
            else
                refresh();
        },
        [](const std::exception&) {});
}

void DesktopVaultDeviceApprovalView::setScenePhase(DesktopScenePhase phase)
{
    phase_ = phase;
    // Every phase except active covers the form; background also forgets the code and closes the
    // sheet.
    cover_->setVisible(phase != DesktopScenePhase::active);
    cover_->raise();
    if (phase == DesktopScenePhase::background) {
        // Cleared here as well as in hideEvent, because a sheet that is already hidden gets no
        // further hide event.
        fingerprint_.clear();
        field_->clear();
        reject();
    }
}

bool DesktopVaultDeviceApprovalView::isCovered() const
{
    // isVisible also depends on the sheet, so this is false while the sheet itself is hidden.
    return cover_->isVisible();
}

void DesktopVaultDeviceApprovalView::hideEvent(QHideEvent* event)
{
    // Closing by cancel, by approval or by the background phase hides the sheet, so the code is
    // dropped here for all three.
    fingerprint_.clear();
    field_->clear();
    SheetDialog::hideEvent(event);
}

void DesktopVaultDeviceApprovalView::resizeEvent(QResizeEvent* event)
{
    SheetDialog::resizeEvent(event);
    cover_->setGeometry(rect());
}

} // namespace tw
