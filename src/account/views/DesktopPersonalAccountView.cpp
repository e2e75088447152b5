/*
 * Builds the account page's sections once and then redraws them from the personal account store:
 * either store signal runs refresh(), which rewrites texts, visibility and enabled states and then
 * hands the page's background tasks their current keys. The view is a QObject child of the page
 * widget and watches its show and hide events, because those tasks get keys only while the page is
 * shown. Operations begun through startDetached() hold no reference to the view and outlast it.
 * Rename, revoke and deletion each pass through a sheet, whose request and pointer are cleared
 * before it is closed from its buttons.
 */
#include "account/views/DesktopPersonalAccountView.h"

#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountAvatar.h"
#include "account/views/DesktopAccountDataPreviewView.h"
#include "account/views/DesktopAccountDevicesSection.h"
#include "account/views/DesktopAccountSyncSection.h"
#include "account/views/DesktopAccountViewParts.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWProgressSpinner.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWSymbolLabel.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tw {

namespace {

using Phase = DesktopAccountPhase;

constexpr double avatarSize = 54;
constexpr int labelFrameWidth = 88;

// Also the fallback of cardSubtitle() for the phases that have no text of their own.
QString guestSubtitle()
{
    return localized("使用官方 AI，额度在你的设备间通用。本机服务器、模型和对话不会自动上传。");
}

// Names and notices are shown as plain text, since Qt's automatic format would take a name with
// tags in it for markup. Wrapping stays off here; callers turn it on for texts that may be long.
StyledLabel* plainLabel(const QString& text, TextStyle style, std::optional<DynamicColor> color, QWidget* parent)
{
    auto* label = new StyledLabel(text, style, std::move(color), parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A row of a spinner and a text, left-aligned.
QWidget* progressRow(const QString& text, QWidget* parent, StyledLabel** label = nullptr)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(new TWProgressSpinner(16, row));
    auto* shown = plainLabel(text, TextStyle::callout, TW::inkSecondary(), row);
    shown->setWordWrap(true);
    layout->addWidget(shown, 1);
    if (label)
        *label = shown;
    return row;
}

// Starts an operation that outlives the page: the store is the
// application's, the task runs to its end on its own.
template <typename Operation>
void startDetached(DesktopPersonalAccountStore& store, Operation operation)
{
    // The operation is a parameter and not a capture: parameters are moved into the coroutine's
    // frame and stay valid while it is suspended, whereas captures would die with `run` when this
    // function returns. The same holds for what the operation itself captured, such as a device
    // ID.
    auto run = [](QPointer<DesktopPersonalAccountStore> target, Operation op) -> QCoro::Task<void> {
        if (target)
            co_await op(*target);
    };
    // The task handle is dropped; a QCoro task starts at the call and continues without it.
    run(QPointer<DesktopPersonalAccountStore>(&store), std::move(operation));
}

} // namespace

// The four tasks are only set up here; refreshTasks() gives them their keys. Their functions hold
// the store through a QPointer and not through `this`, because a coroutine can resume after the
// page is gone. Only the last one also needs the view, to store what it read.
DesktopPersonalAccountView::DesktopPersonalAccountView(DesktopPersonalAccountStore& store,
                                                       DesktopAccountPageForm& form, QWidget* page, Options options)
    : QObject(page), store_(store), page_(page), options_(std::move(options)),
      preparation_(this,
                   [target = QPointer<DesktopPersonalAccountStore>(&store)](QUuid,
                                                                              std::stop_token stop) -> QCoro::Task<void> {
                       // The store prepares the service only when it may,
                       // and adopts it only while the page still asks.
                       if (target)
                           co_await target->prepareService(stop);
                   }),
      deviceReload_(this,
                    [target = QPointer<DesktopPersonalAccountStore>(&store)](
                        std::optional<TarnwickAccountSession> session, std::stop_token) -> QCoro::Task<void> {
                        // The key is the session: without one there is no account whose devices
                        // could be read, so the run ends at once.
                        if (session && target)
                            co_await target->authentication().refreshDevices();
                    }),
      identityReload_(this,
                      [target = QPointer<DesktopPersonalAccountStore>(&store)](
                          std::optional<TarnwickAccountSession> session, std::stop_token stop) -> QCoro::Task<void> {
                          if (session && target)
                              co_await target->authentication().refreshIdentity(stop);
                      }),
      foundDeletedRead_(this, [self = QPointer<DesktopPersonalAccountView>(this),
                               target = QPointer<DesktopPersonalAccountStore>(&store)](
                                  std::pair<bool, quintptr> key, std::stop_token) -> QCoro::Task<void> {
          const bool found = key.first;
          std::optional<DesktopDeletedAccountData> data;
          // `read` tells "known" from "known to be nothing". A read that succeeds with no data
          // leaves it true, and the page says that nothing is kept; a failed read, or a key whose
          // first part is false, leaves it false, and removal stays disabled.
          bool read = found;
          if (found && target) {
              try {
                  data = co_await target->authentication().accountFoundDeletedData();
              } catch (const CancellationError&) {
                  // Passed on, so that a cancelled run skips the assignments below. The catch-all
                  // would otherwise count it as a failed read and overwrite the view's result.
                  throw;
              } catch (...) {
                  // Not known yet (no account service yet): nothing is
                  // offered for removal until it is read.
                  read = false;
              }
          }
          // The view may have been destroyed during the wait, so it is tested before its fields
          // are written.
          if (!self)
              co_return;
          self->foundDeletedData_ = std::move(data);
          self->foundDeletedDataRead_ = read;
          self->refresh();
      })
{
    // The widgets come before the connections and the first refresh(), which uses them without
    // null checks. That first refresh() starts no task, as the view is not active yet.
    setObjectName(QStringLiteral("account.page"));
    build(form);
    connect(&store_, &DesktopPersonalAccountStore::changed, this, &DesktopPersonalAccountView::refresh);
    connect(&store_, &DesktopPersonalAccountStore::authenticationChanged, this, &DesktopPersonalAccountView::refresh);
    refresh();
    if (page_) {
        page_->installEventFilter(this);
        // A page that is already visible sends no further show event, so its tasks are started
        // directly.
        if (page_->isVisible())
            activate();
    }
}

// All four end with the view, including the read of a deleted account's data, which deactivate()
// leaves running when the page merely hides.
DesktopPersonalAccountView::~DesktopPersonalAccountView()
{
    preparation_.cancel();
    deviceReload_.cancel();
    identityReload_.cancel();
    foundDeletedRead_.cancel();
}

// Watches without consuming: the page still gets its show and hide events.
bool DesktopPersonalAccountView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == page_) {
        if (event->type() == QEvent::Show)
            activate();
        else if (event->type() == QEvent::Hide)
            deactivate();
    }
    return QObject::eventFilter(watched, event);
}

// Does nothing when already active, so a show event after the constructor's direct call is
// harmless.
void DesktopPersonalAccountView::activate()
{
    if (active_)
        return;
    active_ = true;
    refreshTasks();
}

// The flag falls first: if resetting the preview leads to a store signal, refresh() then finds the
// page inactive and sets no key on the tasks that are about to be cancelled.
void DesktopPersonalAccountView::deactivate()
{
    if (!active_)
        return;
    active_ = false;
    // Leaving the page discards the data preview's work and results.
    if (DesktopCloudDataCoordinator* preview = store_.dataPreview())
        preview->reset();
    // Ended with the page; showing it again starts them again.
    preparation_.cancel();
    deviceReload_.cancel();
    identityReload_.cancel();
}

// Runs at the end of each refresh() as well as on activation, usually with the keys it set before.
// The scheme therefore relies on an equal key not starting a new run, above all for the
// deleted-data read, which calls refresh() itself when it ends.
void DesktopPersonalAccountView::refreshTasks()
{
    if (!active_)
        return;
    // This key changes only when retryConnection() draws a new one, so store changes alone do not
    // ask for another preparation.
    preparation_.setKey(preparationAttempt_);
    const std::optional<TarnwickAccountSession>& session = store_.authentication().session();
    deviceReload_.setKey(session);
    identityReload_.setKey(session);
    const DesktopAccountCoordinator& account = store_.authentication();
    // The coordinator's address is part of the key, so that a different coordinator in the same
    // state still makes a different key. It is only compared, never turned back into a pointer.
    foundDeletedRead_.setKey({account.isAccountFoundDeleted() && account.isSignedOut(),
                              reinterpret_cast<quintptr>(&account)});
}

// --- building ----------------------------------------------------------------------------------------

void DesktopPersonalAccountView::build(DesktopAccountPageForm& form)
{
    // Rows and sections for all phases are made here, once; refresh() later only shows, hides,
    // enables and fills them. A widget added here that depends on state needs its line there, or
    // it keeps the state it was built with.
    QWidget* parent = page_;

    // 1. The account card.
    auto* card = new QWidget(parent);
    card->setObjectName(QStringLiteral("account.card"));
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(0, 6, 0, 6);
    cardLayout->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    avatar_ = new DesktopAccountAvatar(avatarSize, card);
    header->addWidget(avatar_, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    title_ = plainLabel(QString(), TextStyle::title3, TW::ink(), card);
    title_->setObjectName(QStringLiteral("account.title"));
    title_->setFont(TWFont::style(TextStyle::title3, QFont::DemiBold));
    title_->setWordWrap(true);
    subtitle_ = plainLabel(QString(), TextStyle::callout, TW::inkSecondary(), card);
    subtitle_->setObjectName(QStringLiteral("account.subtitle"));
    subtitle_->setWordWrap(true);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    header->addLayout(titles, 1);
    cardLayout->addLayout(header);

    // The sign-in row with the consent caption under it.
    signInRow_ = new QWidget(card);
    // The buttons, the spinner and the consent text share this parent, so refresh() can hide or
    // disable them together with one call on the row.
    signInRow_->setObjectName(QStringLiteral("account.signInRow"));
    auto* signInLayout = new QVBoxLayout(signInRow_);
    signInLayout->setContentsMargins(0, 0, 0, 0);
    signInLayout->setSpacing(8);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    signIn_ = new TWPillButton(localized("登录"), {.role = TWPillRole::primary}, signInRow_);
    signIn_->setObjectName(QStringLiteral("account.login"));
    // The minimum counts the label's 88 plus the padding on both sides: with a padding of 14 it
    // would be 88 + 28 = 116. Short labels thus get buttons of equal least width, and longer ones
    // can still grow.
    signIn_->setMinimumWidth(labelFrameWidth + 2 * int(signIn_->horizontalPadding()));
    register_ = new TWPillButton(localized("注册账号"), {.role = TWPillRole::secondary}, signInRow_);
    register_->setObjectName(QStringLiteral("account.register"));
    register_->setMinimumWidth(labelFrameWidth + 2 * int(register_->horizontalPadding()));
    preparingSpinner_ = new TWProgressSpinner(16, signInRow_);
    preparingSpinner_->setObjectName(QStringLiteral("account.preparing"));
    buttons->addWidget(signIn_);
    buttons->addWidget(register_);
    buttons->addWidget(preparingSpinner_);
    buttons->addStretch(1);
    signInLayout->addLayout(buttons);
    consent_ = plainLabel(localized("在浏览器中完成登录，无需邮件验证。登录即表示同意服务协议与隐私政策（含官方 AI 的数据处理说明）。"),
                          TextStyle::caption, TW::inkSecondary(), signInRow_);
    consent_->setObjectName(QStringLiteral("account.consent"));
    consent_->setWordWrap(true);
    signInLayout->addWidget(consent_);
    cardLayout->addWidget(signInRow_);
    connect(signIn_, &QAbstractButton::clicked, this, [this] { startPrimaryAction(false); });
    connect(register_, &QAbstractButton::clicked, this, [this] { startPrimaryAction(true); });

    // The browser's wait.
    authenticatingRow_ = new QWidget(card);
    authenticatingRow_->setObjectName(QStringLiteral("account.authenticatingRow"));
    auto* waiting = new QHBoxLayout(authenticatingRow_);
    waiting->setContentsMargins(0, 0, 0, 0);
    waiting->setSpacing(10);
    waiting->addWidget(new TWProgressSpinner(16, authenticatingRow_));
    authenticatingText_ = plainLabel(QString(), TextStyle::body, TW::inkSecondary(), authenticatingRow_);
    waiting->addWidget(authenticatingText_);
    waiting->addStretch(1);
    // Kept in a member because refresh() hides it while a stored sign-in is being restored, when
    // the same row shows without a browser to wait for.
    auto* cancel = new TWPillButton(localized("取消登录"), {.role = TWPillRole::secondary, .compact = true},
                                    authenticatingRow_);
    cancel->setObjectName(QStringLiteral("account.cancelLogin"));
    cancelSignIn_ = cancel;
    waiting->addWidget(cancel);
    cardLayout->addWidget(authenticatingRow_);
    connect(cancel, &QAbstractButton::clicked, this,
            [this] { startDetached(store_, [](DesktopPersonalAccountStore& s) { return s.cancelSignIn(); }); });

    cleaningRow_ = progressRow(localized("正在退出并清理本机账号状态…"), card);
    cleaningRow_->setObjectName(QStringLiteral("account.cleaningRow"));
    cardLayout->addWidget(cleaningRow_);

    cleanupBlockedRow_ = new QWidget(card);
    cleanupBlockedRow_->setObjectName(QStringLiteral("account.cleanupBlockedRow"));
    auto* blocked = new QHBoxLayout(cleanupBlockedRow_);
    blocked->setContentsMargins(0, 0, 0, 0);
    auto* blockedText = plainLabel(localized("账号凭据清理尚未完成，暂时无法切换账号。"), TextStyle::body,
                                   TW::inkSecondary(), cleanupBlockedRow_);
    blockedText->setWordWrap(true);
    blocked->addWidget(blockedText, 1);
    auto* retrySignOut = new TWPillButton(localized("重试退出清理"), {.role = TWPillRole::secondary, .compact = true},
                                          cleanupBlockedRow_);
    retrySignOut->setObjectName(QStringLiteral("account.retrySignOut"));
    retrySignOut_ = retrySignOut;
    blocked->addWidget(retrySignOut);
    cardLayout->addWidget(cleanupBlockedRow_);
    // The retry is the same signOut() that the page's sign-out button calls; there is no separate
    // operation for an unfinished credential cleanup.
    connect(retrySignOut, &QAbstractButton::clicked, this,
            [this] { startDetached(store_, [](DesktopPersonalAccountStore& s) { return s.signOut(); }); });

    notice_ = plainLabel(QString(), TextStyle::callout, TW::inkSecondary(), card);
    notice_->setObjectName(QStringLiteral("account.notice"));
    notice_->setWordWrap(true);
    cardLayout->addWidget(notice_);

    auto* retryConnection = new DesktopAccountLinkButton(localized("重试连接账号服务"), 13, card);
    retryConnection->setObjectName(QStringLiteral("account.retryConnection"));
    retryConnection_ = retryConnection;
    cardLayout->addWidget(retryConnection);
    // One link for two situations: a failed preparation and a remembered session that still waits
    // to be restored. retryConnection() decides which one it is.
    connect(retryConnection, &QAbstractButton::clicked, this, &DesktopPersonalAccountView::retryConnection);

    mutatingRow_ = progressRow(localized("正在处理账号操作…"), card);
    mutatingRow_->setObjectName(QStringLiteral("account.mutatingRow"));
    cardLayout->addWidget(mutatingRow_);

    cardSection_ = form.addSection(QString());
    form.addWidget(cardSection_, card);

    // 2. The cleanup banner.
    auto* banner = new QWidget(parent);
    // Not the same as the card's cleanup row: this banner follows the workspace's access being
    // `blocked`, that row the phase `cleanupBlocked`. Either can show without the other, and their
    // buttons start different store operations.
    banner->setObjectName(QStringLiteral("account.cleanupBanner"));
    auto* bannerLayout = new QVBoxLayout(banner);
    bannerLayout->setContentsMargins(0, 2, 0, 2);
    bannerLayout->setSpacing(8);
    auto* warning = new TWSymbolLabel(QStringLiteral("exclamationmark.triangle"), localized("本机清理尚未完成"),
                                      TWFont::style(TextStyle::body, QFont::DemiBold), TW::warning(), banner);
    warning->setObjectName(QStringLiteral("account.cleanupWarning"));
    bannerLayout->addWidget(warning);
    auto* bannerText = plainLabel(localized("已暂停工作区，原资料仍保留。完成清理后才能继续使用本机资料或切换账号。"),
                                  TextStyle::body, TW::inkSecondary(), banner);
    bannerText->setWordWrap(true);
    bannerLayout->addWidget(bannerText);
    auto* retryCleanup = new TWPillButton(localized("重试清理"), {.role = TWPillRole::secondary, .compact = true}, banner);
    retryCleanup->setObjectName(QStringLiteral("account.retryCleanup"));
    retryCleanup_ = retryCleanup;
    bannerLayout->addWidget(retryCleanup, 0, Qt::AlignLeft);
    connect(retryCleanup, &QAbstractButton::clicked, this,
            [this] { startDetached(store_, [](DesktopPersonalAccountStore& s) { return s.retryWorkspaceCleanup(); }); });
    bannerSection_ = form.addSection(QString());
    form.addWidget(bannerSection_, banner);

    // 2b. An account the service named deleted: what stays here, and the
    // user's decision on it (the service's word alone removes nothing).
    auto* deleted = new QWidget(parent);
    deleted->setObjectName(QStringLiteral("account.foundDeleted"));
    auto* deletedLayout = new QVBoxLayout(deleted);
    deletedLayout->setContentsMargins(0, 2, 0, 2);
    deletedLayout->setSpacing(8);
    auto* deletedTitle = new TWSymbolLabel(QStringLiteral("exclamationmark.triangle"), localized("账号已在账号服务中删除"),
                                           TWFont::style(TextStyle::body, QFont::DemiBold), TW::warning(), deleted);
    deletedLayout->addWidget(deletedTitle);
    foundDeletedText_ = plainLabel(QString(), TextStyle::body, TW::inkSecondary(), deleted);
    foundDeletedText_->setObjectName(QStringLiteral("account.foundDeletedText"));
    foundDeletedText_->setWordWrap(true);
    deletedLayout->addWidget(foundDeletedText_);
    auto* decision = new QHBoxLayout;
    decision->setSpacing(10);
    removeFoundDeleted_ = new TWPillButton(localized("从此电脑移除"), {.role = TWPillRole::destructive, .compact = true},
                                           deleted);
    removeFoundDeleted_->setObjectName(QStringLiteral("account.removeFoundDeleted"));
    keepFoundDeleted_ = new TWPillButton(localized("保留"), {.role = TWPillRole::secondary, .compact = true}, deleted);
    keepFoundDeleted_->setObjectName(QStringLiteral("account.keepFoundDeleted"));
    decision->addWidget(removeFoundDeleted_);
    decision->addWidget(keepFoundDeleted_);
    decision->addStretch(1);
    deletedLayout->addLayout(decision);
    // Removal runs detached, so it goes on if the page is closed meanwhile. Keeping is a plain
    // call on the coordinator with nothing to wait for.
    connect(removeFoundDeleted_, &QAbstractButton::clicked, this, [this] {
        startDetached(store_, [](DesktopPersonalAccountStore& s) { return s.authentication().removeAccountFoundDeleted(); });
    });
    connect(keepFoundDeleted_, &QAbstractButton::clicked, this,
            [this] { store_.authentication().keepAccountFoundDeleted(); });
    foundDeletedSection_ = form.addSection(QString());
    form.addWidget(foundDeletedSection_, deleted);

    // 3. Account details and devices.
    detailsSection_ = form.addSection(localized("账号信息"));
    userName_ = plainLabel(QString(), TextStyle::body, TW::ink(), nullptr);
    userName_->setObjectName(QStringLiteral("account.userName"));
    // The row is kept beside its label, so that refresh() can hide the caption together with the
    // value.
    userNameRow_ = form.addRow(detailsSection_, localized("用户名"), userName_);
    accountID_ = plainLabel(QString(), TextStyle::body, TW::inkSecondary(), nullptr);
    accountID_->setObjectName(QStringLiteral("account.accountID"));
    accountID_->makeSelectable();
    accountIDRow_ = form.addRow(detailsSection_, localized("账号 ID"), accountID_);
    auto* thisComputer = plainLabel(localized("此电脑"), TextStyle::body, TW::ink(), nullptr);
    currentDeviceRow_ = form.addRow(detailsSection_, localized("当前设备"), thisComputer);
    vault_ = new TWPillButton(localized("打开…"), {.role = TWPillRole::secondary, .compact = true});
    vault_->setObjectName(QStringLiteral("account.vault"));
    // This row has no state of its own and shows whenever the details section does.
    form.addRow(detailsSection_, localized("加密资料保险库"), vault_);
    connect(vault_, &QAbstractButton::clicked, this, &DesktopPersonalAccountView::openVault);

    devices_ = new DesktopAccountDevicesSection(store_, options_.clock, parent);
    // The devices view supplies its own section header, so it has to exist before the section is
    // added.
    devicesSection_ = form.addSection(QString(), devices_->header());
    form.addWidget(devicesSection_, devices_);
    // The list only asks; the sheets and the store calls for renaming and revoking belong to this
    // view.
    connect(devices_, &DesktopAccountDevicesSection::renameRequested, this, &DesktopPersonalAccountView::beginRename);
    connect(devices_, &DesktopAccountDevicesSection::revokeRequested, this, &DesktopPersonalAccountView::beginRevoke);

    // 4. Cross-device sync.
    sync_ = new DesktopAccountSyncSection(store_, form, parent);
    // The sync view is given the form and brings its own section. refresh() neither shows, hides
    // nor updates it.
    syncSection_ = sync_->section();
    // Its "资料目录预览" group holds the data preview.
    sync_->previewGroup()->contentLayout()->addWidget(
        new DesktopAccountDataPreviewView(store_, sync_->previewColumn()));

    // 5. Sign-out and deletion.
    auto* signOutBox = new QWidget(parent);
    auto* signOutLayout = new QHBoxLayout(signOutBox);
    signOutLayout->setContentsMargins(0, 2, 0, 2);
    signOutLayout->setSpacing(10);
    signOut_ = new TWPillButton(localized("退出此账号"), {.role = TWPillRole::secondary, .compact = true}, signOutBox);
    signOut_->setObjectName(QStringLiteral("account.logout"));
    deleteAccount_ =
        new TWPillButton(localized("注销账号…"), {.role = TWPillRole::destructive, .compact = true}, signOutBox);
    deleteAccount_->setObjectName(QStringLiteral("account.delete"));
    signOutLayout->addWidget(signOut_);
    signOutLayout->addStretch(1);
    signOutLayout->addWidget(deleteAccount_);
    connect(signOut_, &QAbstractButton::clicked, this,
            [this] { startDetached(store_, [](DesktopPersonalAccountStore& s) { return s.signOut(); }); });
    // Unlike signing out, deletion does not start at the click: it opens a confirmation sheet
    // first.
    connect(deleteAccount_, &QAbstractButton::clicked, this, &DesktopPersonalAccountView::beginDeletion);
    signOutSection_ = form.addSection(QString());
    form.addWidget(signOutSection_, signOutBox);
}

// --- state to screen ---------------------------------------------------------------------------------

QString DesktopPersonalAccountView::cardTitle() const
{
    // A remembered session waiting for the service is no signed-out one.
    if (store_.authentication().phase() == Phase::authenticatedLocked || store_.isRestoreDeferred())
        return store_.statusText();
    // The other phases, signing in and cleaning up included, keep this invitation as the title;
    // the rows below it tell what is going on.
    return localized("登录 Tarnwick 账号");
}

// A deferred restore is tested before the phase, as in cardTitle(), so that title and subtitle
// speak of the same remembered account.
QString DesktopPersonalAccountView::cardSubtitle() const
{
    if (store_.isRestoreDeferred())
        return store_.accountCardSubtitle();
    switch (store_.authentication().phase()) {
    case Phase::unavailable:
        // `unavailable` alone is no failure: while the service can still be prepared, or is being
        // prepared, the user can go on to sign in and reads the ordinary guest text. Only when
        // neither holds is the service called unavailable.
        if (store_.canPrepareService() || store_.isPreparingService())
            return guestSubtitle();
        return localized("账号服务暂不可用，本机功能不受影响。");
    case Phase::authenticatedLocked:
        return localized("已登录 · 官方 AI 额度跟随此账号");
    // The remaining phases are listed without a default, so that a compiler with switch warnings
    // on points here when a phase is added.
    case Phase::guest:
    case Phase::authenticating:
    case Phase::cleaning:
    case Phase::cleanupBlocked:
        break;
    }
    return guestSubtitle();
}

// The account's notice goes before that of the last operation, and an empty one counts as none.
// With an empty account notice and the operation notice "x", the line shows "x"; with both empty
// it is hidden and leaves no blank row.
std::optional<QString> DesktopPersonalAccountView::noticeLine() const
{
    if (std::optional<QString> notice = store_.accountNotice(); notice && !notice->isEmpty())
        return notice;
    if (const std::optional<QString>& notice = store_.operationNotice(); notice && !notice->isEmpty())
        return notice;
    return std::nullopt;
}

// The reason is recognised by comparing the displayed text, so this literal and the store's must
// stay identical, down to the punctuation. If only one is reworded, the link no longer shows for a
// failed connection.
bool DesktopPersonalAccountView::showsRetryConnection() const
{
    return store_.canPrepareService()
           && store_.accountDetailText() == localized("暂时无法连接账号服务，请稍后重试。本机资料仍可使用。");
}

// Prepares the vault before the window opens, so that the request is already made when the window
// first shows. Without a window callback only the preparation happens.
void DesktopPersonalAccountView::openVault()
{
    store_.prepareVault();
    if (options_.openVaultWindow)
        options_.openVaultWindow();
}

// Derives the whole page from the store each time instead of tracking what changed, so it may be
// called at any time after build() and as often as needed.
void DesktopPersonalAccountView::refresh()
{
    const DesktopAccountCoordinator& account = store_.authentication();
    const Phase phase = account.phase();
    const bool signedIn = phase == Phase::authenticatedLocked;

    avatar_->setName(signedIn ? std::optional<QString>(store_.statusText()) : std::nullopt);
    title_->setText(cardTitle());
    subtitle_->setText(cardSubtitle());

    const bool signInPhase = phase == Phase::guest || phase == Phase::unavailable;
    // Visibility follows the phase and enabling follows the store separately: when no sign-in may
    // start, the row stays in place but disabled, and the spinner in it can still show that the
    // service is being prepared.
    signInRow_->setVisible(signInPhase);
    signInRow_->setEnabled(store_.canStartPrimaryAction());
    preparingSpinner_->setVisible(store_.isPreparingService());
    authenticatingRow_->setVisible(phase == Phase::authenticating);
    // The phase `authenticating` covers both a restore and a sign-in in the browser. isRestoring()
    // tells them apart, for the text here and for the cancel button, which only the browser
    // sign-in offers.
    authenticatingText_->setText(store_.isRestoring() ? localized("正在恢复登录…") : localized("请在浏览器中完成登录…"));
    cancelSignIn_->setVisible(!store_.isRestoring());
    cleaningRow_->setVisible(phase == Phase::cleaning);
    cleanupBlockedRow_->setVisible(phase == Phase::cleanupBlocked);
    const std::optional<QString> notice = noticeLine();
    notice_->setText(notice.value_or(QString()));
    notice_->setVisible(notice.has_value());
    // Shown for the same two cases that retryConnection() handles; a condition added here needs
    // its branch there.
    retryConnection_->setVisible(showsRetryConnection() || store_.isRestoreDeferred());
    mutatingRow_->setVisible(store_.isMutatingAccount());

    const bool blocked = store_.workspace().access() == DesktopAccountStorageAccess::blocked;
    bannerSection_->setVisible(blocked);
    // The banner shows whenever access is blocked, but its button also needs the guest workspace
    // to be available. Until then the user sees the warning with a disabled retry.
    retryCleanup_->setEnabled(store_.guestWorkspaceAvailable() && blocked);

    // Offered once what stays here was read, so that the edits are named
    // before anything can be removed; only while signed out.
    const bool foundDeleted = account.isAccountFoundDeleted() && account.isSignedOut();
    const bool kept = account.isAccountFoundDeletedKept();
    foundDeletedSection_->setVisible(foundDeleted);
    QString description = foundDeletedDataRead_ ? foundDeletedDescription(foundDeletedData_)
                                                : localized("正在读取此电脑上保留的该账号资料…");
    if (kept && foundDeletedDataRead_ && foundDeletedData_ && foundDeletedData_->vaultKept)
        description += QLatin1Char('\n') + localized("已选择保留：在登录任一账号之前，仍可在此从此电脑移除。");
    foundDeletedText_->setText(description);
    // Removal needs the finding, a finished read and kept vault data. After a read with
    // `vaultKept` false the text says that nothing is kept and this button is disabled, while "保留"
    // can still be pressed.
    removeFoundDeleted_->setEnabled(foundDeleted && foundDeletedDataRead_ && foundDeletedData_
                                    && foundDeletedData_->vaultKept);
    // Once the user has chosen to keep the data, only this button goes; the section and the
    // removal stay, as the added line of text promises.
    keepFoundDeleted_->setVisible(!kept);
    keepFoundDeleted_->setEnabled(foundDeleted && !kept);

    detailsSection_->setVisible(signedIn);
    const std::optional<TarnwickAccountSession>& session = account.session();
    const std::optional<DesktopCloudIdentitySummary>& summary = account.identitySummary();
    // A fallback summary carries no real user name, so the row is hidden then, although the label
    // is filled all the same.
    userNameRow_->setVisible(session && summary && !summary->isFallback());
    userName_->setText(summary ? summary->displayName() : QString());
    accountIDRow_->setVisible(session.has_value());
    accountID_->setText(session ? session->accountID : QString());
    currentDeviceRow_->setVisible(session.has_value());

    devicesSection_->setVisible(signedIn);
    devices_->refresh();

    signOutSection_->setVisible(signedIn);
    // No second deletion can be started while an account operation runs, nor while it is unknown
    // how an earlier deletion ended.
    deleteAccount_->setEnabled(!store_.isMutatingAccount() && !store_.deletionOutcomeUnknown());

    // The session or the deleted finding may have changed with this signal, so the tasks get their
    // keys anew.
    refreshTasks();
}

// Goes from least to most known: no kept data, kept data whose edits could not be read, none
// unsent, and last the edits counted by kind. The order matters, since each step relies on what
// the ones before it ruled out.
QString DesktopPersonalAccountView::foundDeletedDescription(const std::optional<DesktopDeletedAccountData>& data)
{
    if (!data || !data->vaultKept)
        return localized("此电脑没有保留该账号的保险库资料。");
    // No value means that the edits could not be read, which is not the same as an empty
    // collection: the user is warned here and reassured in the next case.
    if (!data->unsentEdits)
        return localized("此电脑仍保留该账号的保险库密钥、凭据绑定与同步副本；未能读取其中尚未上传的修改，移除后无法找回。");
    if (data->unsentEdits->empty())
        return localized("此电脑仍保留该账号的保险库密钥、凭据绑定与同步副本；没有尚未上传的修改。");
    QStringList parts;
    std::int64_t total = 0;
    // With 2 conversations and 1 server the total is 3 and the parts read "2 个对话、1 台服务器", in the
    // order in which the collection yields its kinds.
    for (const auto& [kind, count] : *data->unsentEdits) {
        total += count;
        const char* noun = nullptr;
        switch (kind) {
        case VaultObjectKind::conversation: noun = TW_TEXT("%lld 个对话"); break;
        case VaultObjectKind::connection: noun = TW_TEXT("%lld 台服务器"); break;
        case VaultObjectKind::modelProfile: noun = TW_TEXT("%lld 个模型配置"); break;
        case VaultObjectKind::taskReceipt: noun = TW_TEXT("%lld 条任务回执"); break;
        case VaultObjectKind::preferences: noun = TW_TEXT("%lld 项偏好设置"); break;
        case VaultObjectKind::credential: noun = TW_TEXT("%lld 项凭据"); break;
        }
        parts << localized(noun, {static_cast<long long>(count)});
    }
    return localized("此电脑仍保留该账号的保险库密钥、凭据绑定与同步副本，其中 %lld 项修改从未上传：%@。移除后这些修改无法找回。",
                     {static_cast<long long>(total), parts.join(localized("、"))});
}

// --- actions -----------------------------------------------------------------------------------------

void DesktopPersonalAccountView::startPrimaryAction(bool registering)
{
    // Written out instead of using startDetached(), because the store has to be tested again
    // between two waits. As there, the lambda captures nothing and the parameters live in the
    // coroutine's frame.
    auto flow = [](QPointer<DesktopPersonalAccountStore> target, bool registration) -> QCoro::Task<void> {
        if (!target)
            co_return;
        // From `unavailable` the service is prepared first, in the same press.
        if (target->authentication().phase() == Phase::unavailable) {
            // No stop token is passed, unlike in the page's own preparation: a press goes on to
            // the sign-in even if the page is hidden meanwhile.
            co_await target->prepareService();
            if (!target)
                co_return;
        }
        co_await target->signIn(registration);
    };
    flow(QPointer<DesktopPersonalAccountStore>(&store_), registering);
}

void DesktopPersonalAccountView::retryConnection()
{
    // The remembered session waits for the service: restored at once.
    if (store_.isRestoreDeferred()) {
        startDetached(store_, [](DesktopPersonalAccountStore& s) { return s.retryRestore(); });
        return;
    }
    // A fresh UUID differs from the last key, which is what makes the preparation run again when
    // nothing else has changed.
    preparationAttempt_ = QUuid::createUuid();
    refreshTasks();
}

void DesktopPersonalAccountView::beginRename(const CloudDevice& device)
{
    // The name is set before the sheet is made, because presentRename() fills its field from it.
    deviceName_ = device.displayName;
    renamingDevice_ = device;
    presentRename();
}

void DesktopPersonalAccountView::beginRevoke(const QString& id)
{
    revokingDeviceID_ = id;
    presentRevoke();
}

// Follows the field at each edit, so that saveRename() can take the name from here without
// touching the sheet.
void DesktopPersonalAccountView::setDeviceName(const QString& name)
{
    deviceName_ = name;
}

// Takes the ID out before the request is cleared, and clears renameSheet_ before accept(): that
// emits `finished` at once, and its handler must not take a saved sheet for a dismissed one.
void DesktopPersonalAccountView::saveRename()
{
    const std::optional<QString> id = renamingDevice_ ? std::optional<QString>(renamingDevice_->id) : std::nullopt;
    renamingDevice_.reset();
    if (renameSheet_) {
        QDialog* sheet = renameSheet_;
        renameSheet_ = nullptr;
        sheet->accept();
    }
    // Without a request, as on a second call, nothing is sent to the store.
    if (!id)
        return;
    // The store trims the name and refuses one outside its rules; its
    // refusal shows in the notice line.
    startDetached(store_, [id = *id, name = deviceName_](DesktopPersonalAccountStore& s) {
        return s.renameDevice(id, name);
    });
}

// Clears the same state as a save but starts nothing. deviceName_ may keep the abandoned text,
// since beginRename() sets it anew.
void DesktopPersonalAccountView::dismissRename()
{
    renamingDevice_.reset();
    if (renameSheet_) {
        QDialog* sheet = renameSheet_;
        renameSheet_ = nullptr;
        sheet->reject();
    }
}

void DesktopPersonalAccountView::confirmRevoke()
{
    // Copied first, since the next lines clear the request and close the sheet. A repeated call
    // then finds no ID and revokes nothing.
    const std::optional<QString> id = revokingDeviceID_;
    revokingDeviceID_.reset();
    if (revokeSheet_) {
        QDialog* sheet = revokeSheet_;
        revokeSheet_ = nullptr;
        sheet->accept();
    }
    if (!id)
        return;
    startDetached(store_, [id = *id](DesktopPersonalAccountStore& s) { return s.revokeDevice(id); });
}

void DesktopPersonalAccountView::dismissRevoke()
{
    revokingDeviceID_.reset();
    if (revokeSheet_) {
        QDialog* sheet = revokeSheet_;
        revokeSheet_ = nullptr;
        sheet->reject();
    }
}

void DesktopPersonalAccountView::beginDeletion()
{
    confirmsDeletion_ = true;
    presentDeletion();
}

// No flag is tested before deleteAccount(): the call itself is the confirmation. It must therefore
// be reached only from an explicit choice such as the sheet's confirm button.
void DesktopPersonalAccountView::confirmDeletion()
{
    confirmsDeletion_ = false;
    if (deletionSheet_) {
        QDialog* sheet = deletionSheet_;
        deletionSheet_ = nullptr;
        sheet->accept();
    }
    startDetached(store_, [](DesktopPersonalAccountStore& s) { return s.deleteAccount(); });
}

void DesktopPersonalAccountView::dismissDeletion()
{
    confirmsDeletion_ = false;
    if (deletionSheet_) {
        QDialog* sheet = deletionSheet_;
        deletionSheet_ = nullptr;
        sheet->reject();
    }
}

// --- sheets ------------------------------------------------------------------------------------------

void DesktopPersonalAccountView::presentRename()
{
    if (renameSheet_)
        renameSheet_->reject();
    auto* sheet = new SheetDialog(page_);
    sheet->setObjectName(QStringLiteral("account.renameSheet"));
    // The sheet deletes itself once closed, so the members pointing to it and to its field have to
    // be cleared by the time `finished` has been handled.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowTitle(localized("修改设备名称"));
    sheet->setFixedWidth(400);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(12);
    auto* heading = plainLabel(localized("修改设备名称"), TextStyle::headline, TW::ink(), sheet);
    layout->addWidget(heading);
    auto* field = new QLineEdit(sheet);
    field->setObjectName(QStringLiteral("account.deviceName"));
    field->setPlaceholderText(localized("设备名称"));
    field->setAccessibleName(localized("设备名称"));
    field->setText(deviceName_);
    layout->addWidget(field);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new TWPillButton(localized("取消"), {.role = TWPillRole::secondary, .compact = true}, sheet);
    cancel->setObjectName(QStringLiteral("account.renameCancel"));
    auto* save = new TWPillButton(localized("保存"), {.role = TWPillRole::primary, .compact = true}, sheet);
    save->setObjectName(QStringLiteral("account.renameSave"));
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    sheet->setPrimaryButton(save);
    renameField_ = field;
    renameSheet_ = sheet;
    // Connected after the field was filled, so only the user's edits, and later changes by code,
    // come through.
    connect(field, &QLineEdit::textChanged, this, &DesktopPersonalAccountView::setDeviceName);
    connect(save, &QAbstractButton::clicked, this, &DesktopPersonalAccountView::saveRename);
    connect(cancel, &QAbstractButton::clicked, this, &DesktopPersonalAccountView::dismissRename);
    // Dismissed in any other way (Escape, the window's close button).
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // Save and cancel have already cleared renameSheet_, so this is skipped for them. After
        // Escape it still names this sheet, and the request is dropped here.
        if (renameSheet_ == sheet) {
            renameSheet_ = nullptr;
            renamingDevice_.reset();
        }
        // Runs for every way of closing. The window is compared so that only a field belonging to
        // this sheet is forgotten.
        if (renameField_ && renameField_->window() == sheet)
            renameField_ = nullptr;
    });
    // open() returns at once, unlike exec(), so the answer arrives through the connections above.
    // Focusing and selecting the field afterwards lets typing replace the old name directly.
    sheet->open();
    field->setFocus();
    field->selectAll();
}

void DesktopPersonalAccountView::presentRevoke()
{
    if (revokeSheet_)
        revokeSheet_->reject();
    auto* sheet = new DesktopAccountConfirmSheet(localized("撤销此设备的账号访问？"),
                                                 localized("该设备将无法继续访问账号服务。已下载到该设备的资料不会被远程擦除。"),
                                                 localized("撤销设备"), {}, page_);
    sheet->setObjectName(QStringLiteral("account.revokeSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    revokeSheet_ = sheet;
    // Drops the sheet's own reactions to its buttons. If it closed itself first, the `finished`
    // handler would clear revokingDeviceID_ before confirmRevoke() could read it, and nothing
    // would be revoked.
    disconnect(sheet->confirmButton(), nullptr, sheet, nullptr);
    disconnect(sheet->cancelButton(), nullptr, sheet, nullptr);
    connect(sheet->confirmButton(), &QAbstractButton::clicked, this, &DesktopPersonalAccountView::confirmRevoke);
    connect(sheet->cancelButton(), &QAbstractButton::clicked, this, &DesktopPersonalAccountView::dismissRevoke);
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // True only when the sheet was closed in another way than by its two buttons, whose
        // methods clear the pointer beforehand.
        if (revokeSheet_ == sheet) {
            revokeSheet_ = nullptr;
            revokingDeviceID_.reset();
        }
    });
    sheet->open();
}

void DesktopPersonalAccountView::presentDeletion()
{
    if (deletionSheet_)
        deletionSheet_->reject();
    auto* sheet = new DesktopAccountConfirmSheet(
        localized("注销 Tarnwick 账号？"),
        localized("这会永久删除账号及云端资料，并撤销所有设备访问。系统浏览器将要求重新认证。本机游客资料保留，此操作无法撤销。"),
        localized("注销账号"), {}, page_);
    sheet->setObjectName(QStringLiteral("account.deletionSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    deletionSheet_ = sheet;
    // As in presentRevoke(), the buttons lead only to this view's methods, which close the sheet
    // themselves after clearing their state.
    disconnect(sheet->confirmButton(), nullptr, sheet, nullptr);
    disconnect(sheet->cancelButton(), nullptr, sheet, nullptr);
    connect(sheet->confirmButton(), &QAbstractButton::clicked, this, &DesktopPersonalAccountView::confirmDeletion);
    connect(sheet->cancelButton(), &QAbstractButton::clicked, this, &DesktopPersonalAccountView::dismissDeletion);
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // Escape or the window's close button ends here and counts as a refusal: the flag is
        // lowered and no deletion starts.
        if (deletionSheet_ == sheet) {
            deletionSheet_ = nullptr;
            confirmsDeletion_ = false;
        }
    });
    sheet->open();
}

} // namespace tw
