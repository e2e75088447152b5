#include "shell/views/CredentialRecoveryView.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/ScopedWork.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace tw {

namespace {

DynamicColor statusColor(std::optional<CredentialRecoveryOutcome> outcome)
{
    if (!outcome)
        return TW::inkSecondary();
    switch (*outcome) {
    case CredentialRecoveryOutcome::readable:
        return TW::positive();
    case CredentialRecoveryOutcome::stillLocked:
        return TW::warning();
    case CredentialRecoveryOutcome::unreadable:
    case CredentialRecoveryOutcome::failed:
        return TW::critical();
    case CredentialRecoveryOutcome::notStored:
        break;
    }
    return TW::inkSecondary();
}

} // namespace

QString DesktopCredentialRecoveryView::statusText(std::optional<CredentialRecoveryOutcome> outcome, bool checking)
{
    if (checking)
        return localized("正在读取…");
    if (!outcome)
        return localized("未检查");
    switch (*outcome) {
    case CredentialRecoveryOutcome::readable:
        return localized("可以读取");
    case CredentialRecoveryOutcome::notStored:
        return localized("未保存凭据");
    case CredentialRecoveryOutcome::stillLocked:
        return localized("仍需授权");
    case CredentialRecoveryOutcome::unreadable:
        return localized("凭据内容无法识别");
    case CredentialRecoveryOutcome::failed:
        return localized("读取失败");
    }
    return {};
}

DesktopCredentialRecoveryView::DesktopCredentialRecoveryView(QList<DesktopCredentialRecoveryTarget> targets,
                                                             CredentialRecoveryStores stores, QWidget* parent)
    : SheetDialog(parent),
      targets_(std::move(targets)),
      stores_(std::move(stores)),
      outcomes_(targets_.size()),
      work_(std::make_unique<ScopedWork>(this))
{
    setObjectName(QStringLiteral("credentialRecovery"));
    setWindowTitle(localized("检查本机凭据"));
    setFixedWidth(520);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* head = new QVBoxLayout;
    head->setContentsMargins(20, 20, 20, 12);
    head->setSpacing(6);
    head->addWidget(new StyledLabel(localized("检查本机凭据"), TWFont::style(TextStyle::title3, QFont::DemiBold),
                                    TW::ink(), this));
    auto* explanation = new StyledLabel(
        localized("逐项重新读取已保存的凭据。保存它们的密钥环集合已锁定时，桌面会弹出密钥环窗口，请输入它的密码；"
                  "读取成功后，本次运行中不再询问。连接地址保留，SSH 身份需重新核对。"),
        TextStyle::caption, TW::inkSecondary(), this);
    explanation->setWordWrap(true);
    head->addWidget(explanation);
    outer->addLayout(head);

    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(20, 4, 20, 12);
    rows->setSpacing(10);
    if (targets_.isEmpty()) {
        auto* empty = new StyledLabel(localized("没有需要检查的凭据。"), TextStyle::callout, TW::inkSecondary(), list);
        empty->setObjectName(QStringLiteral("recoveryEmpty"));
        rows->addWidget(empty);
    }
    for (qsizetype index = 0; index < targets_.size(); ++index) {
        const DesktopCredentialRecoveryTarget& target = targets_[index];
        auto* row = new QWidget(list);
        row->setObjectName(QStringLiteral("recoveryRow"));
        row->setProperty("targetIndex", int(index));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto* name = new StyledLabel(target.name(), TWFont::style(TextStyle::callout, QFont::DemiBold), TW::ink(), row);
        name->setObjectName(QStringLiteral("recoveryName"));
        texts->addWidget(name);
        texts->addWidget(new StyledLabel(target.detail(), TextStyle::caption, TW::inkSecondary(), row));
        line->addLayout(texts, 1);
        auto* status = new StyledLabel(statusText(std::nullopt, false), TextStyle::caption, statusColor(std::nullopt), row);
        status->setObjectName(QStringLiteral("recoveryStatus"));
        line->addWidget(status, 0, Qt::AlignVCenter);
        statusLabels_.append(status);
        rows->addWidget(row);
    }
    rows->addStretch(1);
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(list);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Up to about eight rows before the list scrolls.
    scroll->setMinimumHeight(qMin(int(targets_.size()), 8) * 40 + 24);
    outer->addWidget(scroll, 1);

    outer->addWidget(new SheetDivider(this));
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 12, 20, 16);
    footer->setSpacing(10);
    footer->addStretch(1);
    doneButton_ = new TWPillButton(localized("完成"), {.role = TWPillRole::secondary}, this);
    doneButton_->setObjectName(QStringLiteral("recoveryDone"));
    connect(doneButton_, &QAbstractButton::clicked, this, &QDialog::accept);
    footer->addWidget(doneButton_);
    checkButton_ = new TWPillButton(localized("开始检查"), {.role = TWPillRole::primary}, this);
    checkButton_->setObjectName(QStringLiteral("recoveryCheck"));
    checkButton_->setEnabled(!targets_.isEmpty());
    connect(checkButton_, &QAbstractButton::clicked, this, &DesktopCredentialRecoveryView::checkAll);
    footer->addWidget(checkButton_);
    outer->addLayout(footer);
    setPrimaryButton(checkButton_);
}

DesktopCredentialRecoveryView::~DesktopCredentialRecoveryView() = default;

QString DesktopCredentialRecoveryView::statusText(int index) const
{
    return statusLabels_.value(index) ? statusLabels_[index]->text() : QString();
}

bool DesktopCredentialRecoveryView::isBusy() const
{
    return work_->isRunning();
}

void DesktopCredentialRecoveryView::checkAll()
{
    if (work_->isRunning() || targets_.isEmpty())
        return;
    checkButton_->setEnabled(false);
    QList<int> pending;
    for (int index = 0; index < int(targets_.size()); ++index)
        if (outcomes_[index] != CredentialRecoveryOutcome::readable)
            pending.append(index);
    pending_ = pending;
    checkNext();
}

void DesktopCredentialRecoveryView::checkNext()
{
    if (pending_.isEmpty()) {
        finishCheck();
        return;
    }
    // One read after the other: the keyring shows one prompt at a time, and
    // the first unlock usually opens the collection for the rest.
    const int index = pending_.takeFirst();
    setChecking(index);
    work_->start(
        [target = targets_[index], stores = stores_](std::stop_token stop) {
            return recheckCredential(target, stores, stop);
        },
        [this, index](CredentialRecoveryOutcome outcome) {
            setOutcome(index, outcome);
            checkNext();
        },
        [this, index](const std::exception&) {
            setOutcome(index, CredentialRecoveryOutcome::failed);
            checkNext();
        });
}

void DesktopCredentialRecoveryView::setChecking(int index)
{
    checking_ = index;
    statusLabels_[index]->setText(statusText(outcomes_[index], true));
    statusLabels_[index]->setColor(TW::inkSecondary());
}

void DesktopCredentialRecoveryView::setOutcome(int index, CredentialRecoveryOutcome outcome)
{
    checking_ = -1;
    outcomes_[index] = outcome;
    statusLabels_[index]->setText(statusText(outcome, false));
    statusLabels_[index]->setColor(statusColor(outcome));
}

void DesktopCredentialRecoveryView::finishCheck()
{
    checking_ = -1;
    const bool allReadable = std::all_of(outcomes_.cbegin(), outcomes_.cend(), [](const auto& outcome) {
        return outcome == CredentialRecoveryOutcome::readable;
    });
    checkButton_->setText(localized("再次检查"));
    checkButton_->setEnabled(!allReadable);
    Q_EMIT checkFinished();
}

void DesktopCredentialRecoveryView::done(int result)
{
    // Closing stops a check under way; the row being read stays as it was.
    if (work_->isRunning()) {
        work_->cancel();
        pending_.clear();
        if (checking_ >= 0)
            statusLabels_[checking_]->setText(statusText(outcomes_[checking_], false));
        checking_ = -1;
        checkButton_->setEnabled(true);
    }
    SheetDialog::done(result);
}

} // namespace tw
