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
#include <QVBoxLayout>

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
        painter.fillRect(rect(), palette().color(QPalette::Window));
    }
};

StyledLabel* wrapped(const QString& text, TextStyle style, const DynamicColor& color, QWidget* parent)
{
    auto* label = new StyledLabel(text, style, color, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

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
    bar->addSpacing(cancel_->sizeHint().width());
    layout->addLayout(bar);

    auto* section = new DesktopVaultFormSection(localized("独立核对设备"), this);
    section->addRow(wrapped(localized("不要仅凭设备名称批准。请在新设备查看验证码，再输入下方核对；不要从本页自动填入。"),
                            TextStyle::callout, TW::ink(), nullptr));
    auto* codeRow = new QWidget;
    auto* codeLayout = new QHBoxLayout(codeRow);
    codeLayout->setContentsMargins(0, 0, 0, 0);
    codeLayout->addWidget(wrapped(localized("本申请验证码"), TextStyle::callout, TW::ink(), codeRow), 1);
    requestCode_ = new StyledLabel(request_.verificationCode(),
                                   TWFont::style(TextStyle::caption, QFont::Normal, FontDesign::monospaced),
                                   TW::ink(), codeRow);
    requestCode_->setObjectName(QStringLiteral("vault.approvalRequestCode"));
    requestCode_->setTextFormat(Qt::PlainText);
    codeLayout->addWidget(requestCode_);
    section->addRow(codeRow);
    field_ = new QLineEdit;
    field_->setObjectName(QStringLiteral("vault.approvalCode"));
    field_->setPlaceholderText(localized("输入新设备独立显示的24位验证码"));
    field_->setAccessibleName(localized("输入新设备独立显示的24位验证码"));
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
    noticeRow->setVisible(false);

    cover_ = new ApprovalCover(this);
    cover_->hide();

    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) {
        fingerprint_ = text;
        refresh();
    });
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(approve_, &QAbstractButton::clicked, this, &DesktopVaultDeviceApprovalView::startApproval);
    connect(&model, &DesktopVaultCoordinator::changed, this, &DesktopVaultDeviceApprovalView::refresh);
    refresh();
}

void DesktopVaultDeviceApprovalView::refresh()
{
    const std::optional<QString> notice = model_ ? model_->notice() : std::nullopt;
    notice_->setText(notice.value_or(QString()));
    notice_->parentWidget()->setVisible(notice.has_value());
    // The expiry is read each time the form is drawn again.
    const bool expired = !model_ || request_.expiresAt <= model_->now();
    approve_->setEnabled(model_ && !model_->busy() && !expired);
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
    cover_->setVisible(phase != DesktopScenePhase::active);
    cover_->raise();
    if (phase == DesktopScenePhase::background) {
        fingerprint_.clear();
        field_->clear();
        reject();
    }
}

bool DesktopVaultDeviceApprovalView::isCovered() const
{
    return cover_->isVisible();
}

void DesktopVaultDeviceApprovalView::hideEvent(QHideEvent* event)
{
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
