/*
 * Lays the sheet out once, for a build with or without an account service, and afterwards only
 * follows the store: either of its two signals runs refresh(), which shows the waiting row and
 * enables the sign-in buttons. A press on "登录" or "注册" starts a coroutine that works on the store,
 * checks after each wait what still exists, and accepts the sheet if the account ends up signed
 * in. Leaving for the own key closes the sheet before the callback runs.
 */
#include "account/views/DesktopOfficialAISignInSheet.h"

#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountViewParts.h"
#include "account/views/DesktopBrandMark.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWProgressSpinner.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace tw {

namespace {

// Plain text keeps Qt from taking a text with angle brackets for markup; wrapping lets long
// translations grow downwards within the sheet's fixed width.
StyledLabel* plainLabel(const QString& text, TextStyle style, std::optional<DynamicColor> color, QWidget* parent)
{
    auto* label = new StyledLabel(text, style, std::move(color), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

DesktopOfficialAISignInSheet::DesktopOfficialAISignInSheet(DesktopPersonalAccountStore& account,
                                                           std::function<void()> useOwnAPIKey, QWidget* parent)
    : SheetDialog(parent), account_(account), useOwnAPIKey_(std::move(useOwnAPIKey))
{
    setObjectName(QStringLiteral("officialAISignIn"));
    // A build without an account service cannot sign in at all: it says
    // so, and offers the user's own key first.
    const bool offered = account_.offersAccountService();
    // `offered` is read this once: heading, button order and the Return button stay as built while
    // the sheet lives, and refresh() does not revisit them.
    const QString heading = offered ? localized("登录后使用官方 AI") : localized("此版本不能使用官方 AI");
    setWindowTitle(heading);
    setFixedWidth(sheetWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    mark_ = new DesktopBrandMark(56, this);
    header->addWidget(mark_, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = plainLabel(heading, TextStyle::title3, TW::ink(), this);
    title->setObjectName(QStringLiteral("officialAISignIn.title"));
    title->setFont(TWFont::style(TextStyle::title3, QFont::DemiBold));
    auto* subtitle = plainLabel(offered ? localized("你的问题会保留在输入框里，登录后再发送即可。")
                                        : localized("此版本未提供账号服务，不能登录或使用官方 AI。你的问题会保留在输入框里，改用自己的 API Key 后即可发送。"),
                                TextStyle::body, TW::inkSecondary(), this);
    subtitle->setObjectName(QStringLiteral("officialAISignIn.subtitle"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    layout->addLayout(header);

    progress_ = new QWidget(this);
    progress_->setObjectName(QStringLiteral("officialAISignIn.progress"));
    auto* progress = new QHBoxLayout(progress_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(10);
    progress->addWidget(new TWProgressSpinner(16, progress_));
    progress->addWidget(plainLabel(localized("请在浏览器中完成登录…"), TextStyle::body, TW::inkSecondary(), progress_), 1);
    layout->addWidget(progress_);

    auto* consent = plainLabel(localized("登录即表示同意服务协议与隐私政策（含官方 AI 的数据处理说明）。"),
                               TextStyle::caption, TW::inkSecondary(), this);
    // Hidden without an account service, where there is no sign-in to consent to.
    consent->setVisible(offered);
    layout->addWidget(consent);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    if (offered)
        ownKey_ = new DesktopAccountLinkButton(localized("改用自己的 API Key"), 13, this);
    else
        ownKey_ = new TWPillButton(localized("改用自己的 API Key"), {.role = TWPillRole::primary}, this);
    ownKey_->setObjectName(QStringLiteral("officialAISignIn.ownKey"));
    cancel_ = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary}, this);
    cancel_->setObjectName(QStringLiteral("officialAISignIn.cancel"));
    // Made in both layouts, though hidden and left out of the row without a service, so that
    // refresh() needs no null checks.
    register_ = new TWPillButton(localized("注册"), {.role = TWPillRole::secondary}, this);
    register_->setObjectName(QStringLiteral("officialAISignIn.register"));
    signIn_ = new TWPillButton(localized("登录"), {.role = TWPillRole::primary}, this);
    signIn_->setObjectName(QStringLiteral("officialAISignIn.login"));
    if (offered) {
        buttons->addWidget(ownKey_, 0, Qt::AlignVCenter);
        buttons->addStretch(1);
        buttons->addWidget(cancel_);
        buttons->addWidget(register_);
        buttons->addWidget(signIn_);
    } else {
        buttons->addStretch(1);
        buttons->addWidget(cancel_);
        buttons->addWidget(ownKey_);
        register_->hide();
        signIn_->hide();
    }
    layout->addLayout(buttons);
    // Return presses "登录" while it is enabled (without an account service,
    // "改用自己的 API Key"); Escape rejects. The focus starts on "取消",
    // which is always enabled.
    if (offered)
        setPrimaryButton(signIn_);
    else
        setPrimaryButton(ownKey_);
    cancel_->setFocus(Qt::OtherFocusReason);

    connect(ownKey_, &QAbstractButton::clicked, this, &DesktopOfficialAISignInSheet::useOwnAPIKey);
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(register_, &QAbstractButton::clicked, this, [this] { authenticate(true); });
    connect(signIn_, &QAbstractButton::clicked, this, [this] { authenticate(false); });
    // refresh() reads the coordinator's phase as well as the store's own preparing state, so both
    // signals lead to it. The direct call afterwards sets the first state without waiting for a
    // change.
    connect(&account_, &DesktopPersonalAccountStore::changed, this, &DesktopOfficialAISignInSheet::refresh);
    connect(&account_, &DesktopPersonalAccountStore::authenticationChanged, this,
            &DesktopOfficialAISignInSheet::refresh);
    refresh();
}

QAbstractButton* DesktopOfficialAISignInSheet::ownKeyButton() const
{
    return ownKey_;
}

// Preparing counts as busy too, since a press from `unavailable` waits there before signIn() is
// called.
bool DesktopOfficialAISignInSheet::isAccountBusy() const
{
    return account_.authentication().phase() == DesktopAccountPhase::authenticating || account_.isPreparingService();
}

void DesktopOfficialAISignInSheet::refresh()
{
    progress_->setVisible(isAccountBusy());
    const bool enabled = account_.canStartPrimaryAction();
    signIn_->setEnabled(enabled);
    register_->setEnabled(enabled);
}

// The lambda captures nothing: its closure ends with this method while the coroutine goes on, so
// what it needs is passed as parameters, which are copied into the coroutine's frame. The
// QPointers turn null if the store or the sheet is destroyed during a wait.
void DesktopOfficialAISignInSheet::authenticate(bool registering)
{
    // Not tied to the sheet: the sheet may be closed (and gone) when the
    // browser comes back.
    auto flow = [](QPointer<DesktopPersonalAccountStore> account, QPointer<DesktopOfficialAISignInSheet> sheet,
                   bool registration) -> QCoro::Task<void> {
        if (!account)
            co_return;
        // From any other phase the press goes straight to signIn(). After the wait the pointer is
        // tested again, because the store can go while the coroutine is suspended.
        if (account->authentication().phase() == DesktopAccountPhase::unavailable) {
            co_await account->prepareService();
            if (!account)
                co_return;
        }
        // The outcome is read from the phase afterwards: if it is anything but
        // `authenticatedLocked`, the sheet stays open for another try.
        co_await account->signIn(registration);
        // Dismissing a sheet the user already closed changes nothing.
        if (account && sheet && sheet->isVisible()
            && account->authentication().phase() == DesktopAccountPhase::authenticatedLocked)
            sheet->accept();
    };
    // The returned task can be dropped: a QCoro task starts at the call and runs on without its
    // handle.
    flow(QPointer<DesktopPersonalAccountStore>(&account_), QPointer<DesktopOfficialAISignInSheet>(this), registering);
}

// Rejects first, so that the sheet is out of the way when the callback opens another window.
// Without a callback it just closes; calling an empty std::function would throw.
void DesktopOfficialAISignInSheet::useOwnAPIKey()
{
    reject();
    if (useOwnAPIKey_)
        useOwnAPIKey_();
}

} // namespace tw
