/*
 * Fills the sync part of the account page and keeps it matching the store, the sync coordinator
 * and the vault. build() creates the widgets once; after that, signals from the store and from the
 * followed coordinator lead to refresh(), which reads the state anew and shows either the status
 * row or the placeholders. The buttons start coroutine tasks that nobody awaits and that check
 * their QPointers before use. Their outcome comes back through the coordinator's change signals,
 * not as return values. Those tasks reach the coordinator through coordinator_, which follow()
 * sets on each refresh.
 */
#include "account/views/DesktopAccountSyncSection.h"

#include "account/DesktopPersonalAccountStore.h"
#include "account/DesktopVaultCoordinator.h"
#include "account/views/DesktopAccountViewParts.h"
#include "account/views/DesktopPersonalAccountView.h"
#include "design/TW.h"
#include "design/views/SheetControls.h"
#include "design/views/TWProgressSpinner.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QCoroTask>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tw {

namespace {

// Plain text matters for labels filled with data, such as a kept version's title: markup in it is
// shown as typed and not rendered.
StyledLabel* secondaryLabel(const QString& text, TextStyle style, QWidget* parent)
{
    auto* label = new StyledLabel(text, style, TW::inkSecondary(), parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

DesktopAccountSyncSection::DesktopAccountSyncSection(DesktopPersonalAccountStore& store, DesktopAccountPageForm& form,
                                                     QWidget* parent)
    : QObject(parent), store_(store)
{
    // Must come before refresh(), which uses the row and widget pointers set in here without
    // checking them.
    build(form, parent);
    connect(&store_, &DesktopPersonalAccountStore::changed, this, &DesktopAccountSyncSection::refresh);
    connect(&store_, &DesktopPersonalAccountStore::authenticationChanged, this, &DesktopAccountSyncSection::refresh);
    connect(&store_, &DesktopPersonalAccountStore::cloudSyncChanged, this, &DesktopAccountSyncSection::refresh);
    refresh();
}

DesktopAccountSyncSection::~DesktopAccountSyncSection()
{
    // The coordinator isn't owned here and may live on. Handles whose connection has already ended
    // do no harm: disconnect() just returns false for them.
    for (const QMetaObject::Connection& each : coordinatorChanges_)
        QObject::disconnect(each);
}

void DesktopAccountSyncSection::build(DesktopAccountPageForm& form, QWidget* parent)
{
    section_ = form.addSection(localized("跨设备同步"));
    section_->setObjectName(QStringLiteral("account.syncSection"));

    // 1. The state with "立即同步".
    auto* state = new QWidget(parent);
    state->setObjectName(QStringLiteral("account.syncState"));
    auto* stateLayout = new QHBoxLayout(state);
    stateLayout->setContentsMargins(0, 0, 0, 0);
    stateLayout->setSpacing(8);
    spinner_ = new TWProgressSpinner(14, state);
    spinner_->setObjectName(QStringLiteral("account.syncProgress"));
    status_ = secondaryLabel(QString(), TextStyle::body, state);
    status_->setObjectName(QStringLiteral("account.syncStatus"));
    syncNow_ = new TWPillButton(localized("立即同步"), {.role = TWPillRole::secondary, .compact = true}, state);
    syncNow_->setObjectName(QStringLiteral("account.syncNow"));
    stateLayout->addWidget(spinner_, 0, Qt::AlignVCenter);
    stateLayout->addWidget(status_, 0, Qt::AlignVCenter);
    stateLayout->addWidget(syncNow_, 0, Qt::AlignVCenter);
    unlock_ = new TWPillButton(localized("解锁密钥环"), {.role = TWPillRole::secondary, .compact = true}, state);
    unlock_->setObjectName(QStringLiteral("account.syncUnlockKeyring"));
    stateLayout->addWidget(unlock_, 0, Qt::AlignVCenter);
    connect(unlock_, &QAbstractButton::clicked, this, &DesktopAccountSyncSection::unlockKeyring);
    statusRow_ = form.addRow(section_, localized("同步状态"), state);
    connect(syncNow_, &QAbstractButton::clicked, this, &DesktopAccountSyncSection::syncNow);

    // The versions a pass replaced, kept on this computer.
    keptList_ = new QWidget(parent);
    keptList_->setObjectName(QStringLiteral("account.syncConflicts"));
    auto* keptLayout = new QVBoxLayout(keptList_);
    keptLayout->setContentsMargins(0, 0, 0, 0);
    keptLayout->setSpacing(6);
    keptRow_ = form.addRow(section_, localized("冲突副本"), keptList_);

    auto* caption = secondaryLabel(
        localized("服务器（含密码 / Token）、自带 Key 的 AI 模型和 AI 对话会在你的设备间端到端加密同步；在其他设备首次连接时仍需确认主机身份。"),
        TextStyle::caption, parent);
    caption->setObjectName(QStringLiteral("account.syncCaption"));
    caption->setWordWrap(true);
    captionRow_ = form.addWidget(section_, caption);

    // 2. Before sign-in, or before the coordinator exists.
    serversPlaceholder_ =
        form.addRow(section_, localized("服务器与设备连接"), secondaryLabel(localized("登录后同步"), TextStyle::body, parent));
    aiPlaceholder_ =
        form.addRow(section_, localized("AI 模型与对话"), secondaryLabel(localized("登录后同步"), TextStyle::body, parent));

    // 3. The data catalogue's preview, collapsed at first.
    previewGroup_ = new DesktopAccountDisclosureGroup(localized("资料目录预览"), parent);
    previewGroup_->setObjectName(QStringLiteral("account.dataPreviewGroup"));
    previewRow_ = form.addWidget(section_, previewGroup_);

    // The footer.
    auto* footer = secondaryLabel(
        localized("资料先在本机加密再上传，服务器只保存密文。SSH 主机信任、sudo 和远程操作权限只在当前设备授权，不随账号同步；删除暂不跨设备传播。"),
        TextStyle::caption, parent);
    footer->setObjectName(QStringLiteral("account.syncFooter"));
    footer->setWordWrap(true);
    // The returned row isn't kept, since refresh() doesn't hide the footer in any state.
    form.addWidget(section_, footer);
}

QWidget* DesktopAccountSyncSection::previewColumn() const
{
    // This class puts nothing into the group itself; it hands out the inner widget for others to
    // fill and just shows or hides the row.
    return previewGroup_->content();
}

QString DesktopAccountSyncSection::kindText(VaultObjectKind kind)
{
    switch (kind) {
    case VaultObjectKind::connection: return localized("服务器");
    case VaultObjectKind::modelProfile: return localized("AI 模型");
    case VaultObjectKind::conversation: return localized("AI 对话");
    // Kinds without a word of their own are still listed, under a general one.
    default: return localized("记录");
    }
}

// Turns a phase into one line. The counts matter for a synced phase alone. With 2 uploaded, 0
// downloaded, 0 replaced and 1 held, it gives the time, then "（上传 2 · 下载 0）", then the part on the
// one held record.
QString DesktopAccountSyncSection::statusText(const CloudSyncCoordinator::Phase& phase, qint64 uploaded,
                                              qint64 downloaded, const QLocale& locale, qint64 replaced,
                                              qint64 held)
{
    using Case = CloudSyncCoordinator::Phase::Kind;
    switch (phase.kind) {
    case Case::synced: {
        // The prefix, the time and the counts, each on its own, joined with
        // nothing between them.
        QString text = localized("已同步 · ") + locale.toString(phase.date.toLocalTime().time(), QLocale::ShortFormat);
        // One count above 0 is enough to show both, so a 0 can appear beside the other number; a
        // pass that moved nothing shows just the time.
        if (uploaded + downloaded >= 1)
            text += localized("（上传 %lld · 下载 %lld）",
                              {static_cast<long long>(uploaded), static_cast<long long>(downloaded)});
        if (replaced >= 1)
            text += localized("，%lld 条记录在另一台电脑上也改过，被替换的版本已存为冲突副本",
                              {static_cast<long long>(replaced)});
        if (held >= 1)
            text += localized("，%lld 条记录的密码或 Key 在已锁定的密钥环中，解锁后同步", {static_cast<long long>(held)});
        return text;
    }
    case Case::waiting:
    case Case::failed:
        // These two phases bring their own message, which is shown unchanged.
        return phase.message;
    case Case::idle:
        return localized("尚未同步");
    case Case::syncing:
        return localized("正在同步…");
    }
    // Reached only by a value outside the cases above, as the switch has no default.
    return QString();
}

// Picks the line by rank: a running pass first, then a vault that pauses writing, then an
// unreachable service, and last the phase's own text. The order carries meaning: with a rotation
// due and the service unreachable, the rotation is what shows.
QString DesktopAccountSyncSection::rowText(const RowState& state, const QLocale& locale)
{
    using Case = CloudSyncCoordinator::Phase::Kind;
    const CloudSyncCoordinator::Phase& phase = state.phase;
    if (phase.kind == Case::syncing)
        return localized("正在同步…");
    if (state.vault == DesktopVaultPhase::rotationRequired)
        return localized("需要轮换加密密钥，同步写入已暂停。");
    if (state.vault == DesktopVaultPhase::migrationRequired)
        return localized("密钥已更新，资料迁移尚未完成；同步写入继续暂停。");
    // A locked keyring is left out, so its phase text isn't hidden behind the connection message.
    if (state.serviceUnreachable && !phase.keyringLocked) {
        // The time of the last sync is added just for a synced phase; the other kinds get the
        // sentence without it.
        if (phase.kind == Case::synced)
            return localized("暂时无法连接账号服务，未执行数据同步 · 上次同步 ")
                + locale.toString(phase.date.toLocalTime().time(), QLocale::ShortFormat);
        return localized("暂时无法连接账号服务，未执行数据同步。");
    }
    // The phase speaks of a locked vault while the vault's snapshot says unlocked. The phase's
    // message would contradict that, so a neutral line takes its place.
    if (phase.vaultLocked && state.vault == DesktopVaultPhase::unlocked)
        return localized("同步未完成，将稍后重试。本机资料未被修改。");
    return statusText(phase, state.uploaded, state.downloaded, locale, state.replaced, state.held);
}

DesktopAccountSyncSection::RowState DesktopAccountSyncSection::rowState() const
{
    return rowStateOf(store_);
}

// Gathers what rowText() needs. Without a coordinator, or without a vault snapshot, the matching
// fields keep RowState's defaults.
DesktopAccountSyncSection::RowState DesktopAccountSyncSection::rowStateOf(const DesktopPersonalAccountStore& store)
{
    RowState state;
    if (const CloudSyncCoordinator* coordinator = store.cloudSync()) {
        state.phase = coordinator->phase();
        state.uploaded = coordinator->lastUploaded();
        state.downloaded = coordinator->lastDownloaded();
        state.replaced = coordinator->lastReplaced();
        state.held = coordinator->lastHeldByKeyring();
    }
    // The vault can exist before it has a snapshot, so both are tested before the phase is read.
    if (const DesktopVaultCoordinator* vault = store.vault(); vault && vault->snapshot())
        state.vault = vault->snapshot()->phase;
    state.serviceUnreachable = store.authentication().presenceUnreachable();
    return state;
}

void DesktopAccountSyncSection::follow(CloudSyncCoordinator* coordinator)
{
    // refresh() calls this each time, so the usual case has to cost nothing: the same coordinator
    // with its connections in place, or none before and none now. Going on regardless would drop
    // and remake the connections on every change.
    if (coordinator_ == coordinator && (coordinator == nullptr || !coordinatorChanges_.empty()))
        return;
    // Without this a replaced coordinator would go on triggering refreshes for a section that no
    // longer shows it.
    for (const QMetaObject::Connection& each : coordinatorChanges_)
        QObject::disconnect(each);
    coordinatorChanges_.clear();
    coordinator_ = coordinator;
    if (coordinator)
        coordinatorChanges_ = {
            connect(coordinator, &CloudSyncCoordinator::phaseChanged, this, &DesktopAccountSyncSection::refresh),
            connect(coordinator, &CloudSyncCoordinator::lastUploadedChanged, this, &DesktopAccountSyncSection::refresh),
            connect(coordinator, &CloudSyncCoordinator::lastDownloadedChanged, this,
                    &DesktopAccountSyncSection::refresh),
            connect(coordinator, &CloudSyncCoordinator::lastReplacedChanged, this,
                    &DesktopAccountSyncSection::refresh),
            connect(coordinator, &CloudSyncCoordinator::keptVersionsChanged, this,
                    &DesktopAccountSyncSection::refresh),
        };
}

void DesktopAccountSyncSection::refresh()
{
    const bool signedIn = store_.authentication().phase() == DesktopAccountPhase::authenticatedLocked;
    CloudSyncCoordinator* coordinator = store_.cloudSync();
    // Comes before the state is read, so that coordinator_ already matches what the buttons shown
    // below will act on.
    follow(coordinator);
    // Both are needed: signed in but without a coordinator still shows the placeholders, though
    // the preview row just asks for the sign-in.
    const bool showsState = signedIn && coordinator != nullptr;

    statusRow_->setVisible(showsState);
    captionRow_->setVisible(showsState);
    serversPlaceholder_->setVisible(!showsState);
    aiPlaceholder_->setVisible(!showsState);
    previewRow_->setVisible(signedIn);
    if (showsState) {
        const CloudSyncCoordinator::Phase& phase = coordinator->phase();
        const bool syncing = phase.kind == CloudSyncCoordinator::Phase::Kind::syncing;
        spinner_->setVisible(syncing);
        status_->setText(rowText(rowState()));
        syncNow_->setEnabled(!syncing);
        // The keyring can matter in two ways: the phase itself reports it locked, or a pass ended
        // as synced but left records behind. A synced phase with 3 held records therefore still
        // offers the unlock button.
        const bool locked = phase.keyringLocked
            || (phase.kind == CloudSyncCoordinator::Phase::Kind::synced && coordinator->lastHeldByKeyring() > 0);
        // keyringUnlock() returns a callable that may be empty; without one there is nothing to
        // run and the button stays hidden.
        unlock_->setVisible(locked && store_.keyringUnlock());
        unlock_->setEnabled(!syncing && !unlocking_);
        showKept(coordinator->keptVersions());
        // Runs after showKept() so that buttons made a moment ago are covered as well. Restoring
        // and discarding wait while a pass runs.
        for (QAbstractButton* button : keptList_->findChildren<QAbstractButton*>())
            button->setEnabled(!syncing);
    }
    // Reads shownKept_, which showKept() has just updated; asking earlier would use the previous
    // list.
    keptRow_->setVisible(showsState && !shownKept_.empty());
}

void DesktopAccountSyncSection::unlockKeyring()
{
    const DesktopPersonalAccountStore::KeyringUnlock unlock = store_.keyringUnlock();
    // unlocking_ stays true until the prompt is answered, so a second click can't open another
    // one.
    if (!unlock || unlocking_)
        return;
    unlocking_ = true;
    // Called after the flag is set, so that the unlock button is disabled at once.
    refresh();
    // The keyring's own prompt asks; then the pass runs that the lock held
    // up. The section may go meanwhile: it is reached only while it exists.
    auto run = [](DesktopPersonalAccountStore::KeyringUnlock asking, QPointer<DesktopAccountSyncSection> section,
                  QPointer<CloudSyncCoordinator> target) -> QCoro::Task<void> {
        try {
            co_await asking();
        } catch (...) {
            // A dismissed prompt: the pass below says what is still locked.
        }
        // Stands after the catch, so the flag is cleared whether the prompt succeeded or threw.
        // The section is tested only now because it may have gone during the wait.
        if (section) {
            section->unlocking_ = false;
            section->refresh();
        }
        // Tested apart from the section: the pass still runs when the page was closed during the
        // prompt.
        if (target)
            co_await target->runPass();
    };
    // Everything goes in as parameters, which are copied into the coroutine's frame. A captured
    // `this` would not be guarded after the first suspension.
    run(unlock, QPointer<DesktopAccountSyncSection>(this), coordinator_);
}

void DesktopAccountSyncSection::showKept(const std::vector<CloudSyncCoordinator::KeptVersion>& kept)
{
    // An unchanged list keeps its widgets, so the frequent refreshes during a pass don't replace
    // buttons the user may be pressing.
    if (kept == shownKept_)
        return;
    shownKept_ = kept;
    // The cast relies on build() having given keptList_ a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(keptList_->layout());
    // takeAt() hands over the layout item but not its widget, so the two are freed separately. The
    // widget goes through deleteLater() because a click on one of its buttons may be what led
    // here.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    for (const CloudSyncCoordinator::KeptVersion& version : kept) {
        auto* line = new QWidget(keptList_);
        line->setObjectName(QStringLiteral("account.syncConflict.") + version.copyID);
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(0, 0, 0, 0);
        lineLayout->setSpacing(8);
        auto* title = secondaryLabel(kindText(version.kind) + QStringLiteral(" · ") + version.title, TextStyle::body,
                                     line);
        title->setObjectName(QStringLiteral("account.syncConflictTitle"));
        auto* restore = new TWPillButton(localized("恢复"), {.role = TWPillRole::secondary, .compact = true}, line);
        restore->setObjectName(QStringLiteral("account.syncConflictRestore"));
        auto* discard = new TWPillButton(localized("丢弃"), {.role = TWPillRole::secondary, .compact = true}, line);
        discard->setObjectName(QStringLiteral("account.syncConflictDiscard"));
        // The stretch of 1 gives the title the spare width and moves both buttons to the right
        // edge.
        lineLayout->addWidget(title, 1, Qt::AlignVCenter);
        lineLayout->addWidget(restore, 0, Qt::AlignVCenter);
        lineLayout->addWidget(discard, 0, Qt::AlignVCenter);
        // The handlers run long after this loop, so they capture their own copy of the ID and no
        // reference into `kept`.
        const QString copyID = version.copyID;
        connect(restore, &QAbstractButton::clicked, this, [this, copyID] { settle(copyID, true); });
        connect(discard, &QAbstractButton::clicked, this, [this, copyID] { settle(copyID, false); });
        layout->addWidget(line);
    }
}

void DesktopAccountSyncSection::settle(const QString& copyID, bool restore)
{
    // As "立即同步": the pass that follows runs in the coordinator.
    auto run = [](QPointer<CloudSyncCoordinator> target, QString id, bool restoring) -> QCoro::Task<void> {
        // A click may come when no coordinator is left; the task then ends without doing anything.
        if (!target)
            co_return;
        if (restoring)
            co_await target->restoreKept(std::move(id));
        else
            co_await target->discardKept(std::move(id));
    };
    // Not awaited. The list isn't edited here: it is rebuilt when the coordinator reports changed
    // kept versions and refresh() passes them to showKept().
    run(coordinator_, copyID, restore);
}

// Starts a pass and returns. The button isn't disabled here; that follows from refresh() once the
// coordinator's phase turns to syncing.
void DesktopAccountSyncSection::syncNow()
{
    // The pass outlives the page: it holds nothing of the section, only
    // the coordinator (the program's, for the whole run), checked again
    // when the task starts.
    auto run = [](QPointer<CloudSyncCoordinator> target) -> QCoro::Task<void> {
        if (target)
            co_await target->runPass();
    };
    run(coordinator_);
}

} // namespace tw
