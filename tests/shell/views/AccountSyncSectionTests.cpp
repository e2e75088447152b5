// The account page's sync section in the settings window's form, over the
// real personal account store (scripted account service) and a real sync
// coordinator whose remote and local source the tests script: the rows of
// each account phase with and without the coordinator, the status text of
// each phase and count, "立即同步" running one pass that outlives the page
// while the button waits for it, the coordinator's messages shown
// unchanged, the catalogue preview's group; pictures in both appearances
// (<build>/render/account/).
#include "account/views/DesktopAccountSyncSection.h"
#include "account/views/DesktopAccountViewParts.h"
#include "account/views/DesktopPersonalAccountView.h"
#include "account/kit/AccountTestKit.h"
#include "cloud/vault/VaultErrors.h"
#include "design/DesignTestSupport.h"
#include "design/SheetRenderSupport.h"
#include "design/views/SheetControls.h"
#include "design/views/TWProgressSpinner.h"
#include "design/views/TWSurfaces.h"
#include "foundation/MemorySecretStore.h"
#include "shell/views/AccountPageSupport.h"
#include "shell/views/settings/AccountSettingsPage.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/SettingsPageContext.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/engine/CloudSyncLocalSource.h"
#include "sync/engine/CloudSyncRemote.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <memory>
#include <stdexcept>

namespace tw {
namespace {

using test::AccountPageHarness;
using Phase = CloudSyncCoordinator::Phase;

// The account's replica as the tests script it: the conversations put into
// it, with a sync that can be held open at a gate.
class ScriptedRemote : public CloudSyncRemote {
public:
    // Null lets each pass run straight through; a gate makes the next sync() wait until it is
    // opened. Put the gate in before the pass starts, because sync() looks at it just once, on
    // entry.
    std::shared_ptr<test::Gate> held;
    // Raised before the wait at the gate, so a count of 1 with the gate closed means the pass has
    // reached the replica and has not finished.
    int syncs = 0;
    int puts = 0;
    // Keyed by the conversation's id in lower case, the form put() writes. What a pass uploads
    // stays here, so the next pass finds it in the snapshot and has nothing to send.
    std::map<std::string, VaultConversationPayload> conversations;

    QCoro::Task<void> sync(std::stop_token) override
    {
        ++syncs;
        if (held) {
            // A named awaiter: GCC 12 mishandles a temporary one holding a
            // shared pointer.
            test::Gate::Awaiter waiting{held};
            co_await waiting;
        }
    }
    QCoro::Task<void> syncAfterUploads(std::stop_token) override { co_return; }
    QCoro::Task<CloudSyncRemoteSnapshot> snapshot(std::stop_token) override
    {
        // The snapshot holds a copy of the map, so a later put() does not change a listing already
        // handed out.
        CloudSyncRemoteSnapshot listed;
        listed.conversations = conversations;
        co_return listed;
    }
    // The versions the replica keeps, as replaced() lists them.
    std::vector<std::pair<CloudConflictCopy, VaultConversationPayload>> kept;
    QCoro::Task<std::vector<CloudReplacedVersion>> replaced(std::stop_token) override
    {
        std::vector<CloudReplacedVersion> listed;
        // The list is built anew on every call, so a version added to `kept` between two passes
        // shows up in the next one.
        for (const auto& [copy, payload] : kept)
            listed.push_back(CloudReplacedVersion{copy, VaultPayload(payload), std::nullopt});
        co_return listed;
    }
    QCoro::Task<void> put(VaultPayload payload, std::stop_token) override
    {
        ++puts;
        // takeRecord() consumes the payload, which is why it is moved first and not read again
        // below.
        VaultPayload::Record record = std::move(payload).takeRecord();
        // Any other kind of record still counts in `puts` but is not stored, so it would not
        // appear in a later snapshot.
        if (auto* conversation = std::get_if<VaultConversationPayload>(&record)) {
            // The key is made before the record is moved from in the next statement. Lower case
            // makes two spellings of one id meet in one entry, and a second put of that id
            // replaces the first.
            const std::string key = QString::fromStdString(conversation->id).toLower().toStdString();
            conversations.insert_or_assign(key, std::move(*conversation));
        }
        co_return;
    }
};

// This computer's stores as the tests script them: no servers or models,
// the conversations given.
class ScriptedSource : public CloudSyncLocalSource {
public:
    // sessions() hands out a reference to this vector, so fill it before a pass starts and leave
    // it alone while one runs.
    std::vector<AIOpsConversationSession> conversations;

    QCoro::Task<std::vector<CloudSyncLocalServer>> servers() override { co_return std::vector<CloudSyncLocalServer>{}; }
    QCoro::Task<void> applyServer(CloudSyncServer, std::optional<QString>) override { co_return; }
    QCoro::Task<std::vector<CloudSyncLocalModelProfile>> modelProfiles() override
    {
        co_return std::vector<CloudSyncLocalModelProfile>{};
    }
    QCoro::Task<void> saveModelProfile(AIModelConfiguration, std::optional<QString>) override { co_return; }
    const std::vector<AIOpsConversationSession>& sessions() const override { return conversations; }
    // A downloaded session is dropped, not added to `conversations`; a test of downloads would
    // have to record it here.
    QCoro::Task<void> applySyncedSession(AIOpsConversationSession) override { co_return; }
    // Returns the text as given, so titles and messages reach the replica exactly as the test
    // wrote them.
    QString redact(const QString& text) const override { return text; }
};

// Each call makes a fresh random id, so two conversations with the same question are still two
// records. The question serves as the title and as the single user message.
AIOpsConversationSession conversation(const QString& question)
{
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(QUuid::createUuid());
    session.title = question;
    session.messages.push_back(LLMMessage{QUuid::createUuid().toString(QUuid::WithoutBraces), LLMRole::user, question, {}});
    return session;
}

// The store of the page with the program's coordinator over the scripted
// remote and source; `prepare` replaces the remote's preparation.
struct SyncedAccount {
    // With false the store has no coordinator until the test calls install(). The call sits in the
    // constructor's body because it needs the remote, source, settings and secrets, which are
    // initialized before the body runs.
    explicit SyncedAccount(bool withCoordinator = true)
    {
        if (withCoordinator)
            install();
    }
    void install(CloudSyncRemotePreparation prepare = {})
    {
        // An empty preparation means the scripted remote is handed over. The lambda captures its
        // own shared pointer instead of `this`, so it does not depend on the fixture's address.
        if (!prepare)
            prepare = [remote = remote]() -> QCoro::Task<std::shared_ptr<CloudSyncRemote>> {
                std::shared_ptr<CloudSyncRemote> handed = remote;
                co_return handed;
            };
        // The second argument answers with the same id on every call, signed in or not, so whether
        // the rows show depends on the store's phase and not on this value.
        coordinator = std::make_shared<CloudSyncCoordinator>(
            std::move(prepare), [] { return std::optional<QString>(QStringLiteral("5F1C2E9A-0B7D-4D7E-8A40-3C0F6B2D9E11")); },
            source, settings, secrets);
        harness.store->setCloudSync(coordinator);
    }
    // A pass may still be parked at the gate when a test ends, also after a failed ASSERT. Opening
    // the gate and running the pending events here lets it go on while the remote, source and
    // stores still exist; members are destroyed only after this body.
    ~SyncedAccount()
    {
        // Only the gate now in `held` is opened. A test that puts in a second gate must have
        // opened the first one itself, or the pass waiting there is not released.
        if (remote->held)
            remote->held->open();
        test::processPendingEvents();
    }

    // Members are destroyed in reverse order: the coordinator goes first, then the stores, source
    // and remote it was built over, and the harness last. Keep new members that the coordinator
    // uses above it.
    AccountPageHarness harness;
    std::shared_ptr<ScriptedRemote> remote = std::make_shared<ScriptedRemote>();
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<CloudSyncCoordinator> coordinator;
};

// The page as the settings window builds it, shown.
struct SyncPage {
    // The harness must outlive this object, since the page gets a plain pointer to its store.
    explicit SyncPage(AccountPageHarness& harness) : page(std::make_unique<SettingsFormPage>(DesktopSettingsDestination::account))
    {
        SettingsPageContext context;
        context.account = harness.store.get();
        view = buildAccountPage(*page, context);
        // A fixed size keeps the layout, and so the pictures and the height comparison,
        // independent of the window system's default.
        page->resize(760, 1300);
        page->show();
        // EXPECT and not ASSERT: GoogleTest's fatal assertions return from the function and cannot
        // be used in a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    }
    DesktopAccountSyncSection& sync() const { return *view->sync(); }
    // isVisibleTo() asks whether the widget or a parent below the page is hidden, not whether the
    // window is on screen. A row inside a hidden group therefore counts as not shown, and a null
    // pointer does too.
    bool shows(const QWidget* widget) const { return widget && widget->isVisibleTo(page.get()); }

    std::unique_ptr<SettingsFormPage> page;
    DesktopPersonalAccountView* view = nullptr;
};

// Returns as soon as the kind matches, at once if the coordinator is already there, and gives up
// after 30 seconds. To wait for a second pass ending in the same phase, check something else as
// well, such as the remote's count.
bool waitForPhase(const CloudSyncCoordinator& coordinator, Phase::Kind kind)
{
    return test::waitUntil([&] { return coordinator.phase().kind == kind; }, 30000);
}

TEST(AccountSyncSection, TheRowsFollowTheAccountPhaseAndTheCoordinator)
{
    // `state` stands for the status and caption rows and, negated, for the two placeholder rows,
    // so exactly one of the pairs shows. It needs both the sign-in and the coordinator; `preview`
    // needs the sign-in alone. The third case tells them apart: placeholders and preview together.
    const struct {
        const char* name;
        bool signedIn;
        bool coordinator;
        bool state;
        bool preview;
    } cases[] = {
        {"signed out, no coordinator", false, false, false, false},
        {"signed out with the coordinator", false, true, false, false},
        {"signed in before the coordinator exists", true, false, false, true},
        {"signed in with the coordinator", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncedAccount account(c.coordinator);
        SyncPage page(account.harness);
        // The account service is prepared asynchronously, so the sign-in waits until that is done.
        ASSERT_TRUE(test::waitUntil([&] { return !account.harness.store->isPreparingService(); }, 30000));
        if (c.signedIn)
            account.harness.signIn();
        test::processPendingEvents();
        DesktopAccountSyncSection& sync = page.sync();
        EXPECT_TRUE(page.shows(sync.section())) << "the section shows in every phase";
        EXPECT_EQ(page.shows(sync.statusRow()), c.state);
        EXPECT_EQ(page.shows(sync.captionRow()), c.state);
        EXPECT_EQ(page.shows(sync.serversPlaceholderRow()), !c.state);
        EXPECT_EQ(page.shows(sync.aiPlaceholderRow()), !c.state);
        EXPECT_EQ(page.shows(sync.previewRow()), c.preview);
        if (c.state) {
            EXPECT_EQ(sync.statusLabel()->text(), QStringLiteral("尚未同步"));
            EXPECT_FALSE(page.shows(sync.spinner()));
            EXPECT_TRUE(sync.syncNowButton()->isEnabled());
        }
        if (c.preview) {
            // Collapsed when first shown; its title opens it.
            EXPECT_FALSE(sync.previewGroup()->isExpanded());
            EXPECT_FALSE(page.shows(sync.previewColumn()));
            sync.previewGroup()->toggle()->click();
            EXPECT_TRUE(sync.previewGroup()->isExpanded());
            EXPECT_TRUE(page.shows(sync.previewColumn()));
        }
    }
}

// Here the page exists before the coordinator does, so the rows must follow a change in the store;
// the table test above installs the coordinator before it builds the page.
TEST(AccountSyncSection, ACoordinatorHandedInLaterAndASignOutChangeTheRows)
{
    SyncedAccount account(false);
    SyncPage page(account.harness);
    account.harness.signIn();
    test::processPendingEvents();
    ASSERT_TRUE(page.shows(page.sync().serversPlaceholderRow()));
    account.install();
    test::processPendingEvents();
    EXPECT_TRUE(page.shows(page.sync().statusRow()));
    // Compares addresses: the section must show this very coordinator, not merely some state row.
    EXPECT_EQ(page.sync().shownCoordinator(), account.coordinator.get());
    account.harness.finish(account.harness.store->signOut());
    test::processPendingEvents();
    // The fixture still holds the coordinator at this point; the sign-out alone brings the
    // placeholders back and hides the preview.
    EXPECT_FALSE(page.shows(page.sync().statusRow()));
    EXPECT_TRUE(page.shows(page.sync().serversPlaceholderRow()));
    EXPECT_FALSE(page.shows(page.sync().previewRow()));
}

TEST(AccountSyncSection, TheStatusTextOfEachPhase)
{
    // 09:05 local time; the German locale writes it "09:05".
    const QDateTime at = QDateTime(QDate(2026, 12, 29), QTime(9, 5), Qt::LocalTime).toUTC();
    // The locale is fixed so that the machine's own does not change the expected text. The time is
    // built as local time and passed as UTC, so the text has to convert it back, and the test
    // holds in any time zone.
    const QLocale locale(QLocale::German, QLocale::Germany);
    const struct {
        Phase phase;
        qint64 uploaded;
        qint64 downloaded;
        const char* text;
        // Rows that leave these two out get 0, which adds no clause. Counts matter only in the
        // synced phase: the waiting, failed, idle and syncing rows carry non-zero ones to prove
        // they are ignored. With synced, 0 and 0 drop the brackets, while 1 and 0 show both
        // numbers.
        qint64 replaced = 0;
        qint64 held = 0;
    } cases[] = {
        {Phase::synced(at), 0, 0, "已同步 · 09:05"},
        {Phase::synced(at), 1, 0, "已同步 · 09:05（上传 1 · 下载 0），1 条记录在另一台电脑上也改过，被替换的版本已存为冲突副本",
         1},
        {Phase::synced(at), 0, 1, "已同步 · 09:05（上传 0 · 下载 1），2 条记录的密码或 Key 在已锁定的密钥环中，解锁后同步", 0,
         2},
        {Phase::waitingForKeyring(QStringLiteral("密钥环已锁定，解锁后继续同步。本机资料未被修改。")), 0, 0,
         "密钥环已锁定，解锁后继续同步。本机资料未被修改。", 3, 3},
        {Phase::synced(at), 1, 0, "已同步 · 09:05（上传 1 · 下载 0）"},
        {Phase::synced(at), 0, 3, "已同步 · 09:05（上传 0 · 下载 3）"},
        {Phase::synced(at), 12, 7, "已同步 · 09:05（上传 12 · 下载 7）"},
        {Phase::waiting(QStringLiteral("在本机解锁加密保险库后开始同步。")), 4, 4, "在本机解锁加密保险库后开始同步。"},
        {Phase::failed(QStringLiteral("账号同步空间已满，暂停上传。")), 4, 4, "账号同步空间已满，暂停上传。"},
        {Phase::idle(), 2, 0, "尚未同步"},
        {Phase::syncing(), 2, 0, "正在同步…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The four counts share one type, so swapping two of them would still compile. The table
        // lists uploaded, downloaded, replaced, held; the locale stands between the two pairs in
        // the call.
        EXPECT_EQ(DesktopAccountSyncSection::statusText(c.phase, c.uploaded, c.downloaded, locale, c.replaced, c.held),
                  QString::fromUtf8(c.text));
    }
}

// Checks which fact wins when several hold. A running pass beats everything, a locked keyring
// beats an unreachable service, and an unreachable service beats an earlier success or an idle
// state.
TEST(AccountSyncSection, TheRowTextNeverContradictsTheRestOfThePage)
{
    const QDateTime at = QDateTime(QDate(2026, 12, 29), QTime(15, 6), Qt::LocalTime).toUTC();
    const QLocale locale(QLocale::German, QLocale::Germany);
    // The two waiting phases differ in what may replace their message. With the vault unlocked
    // here, the vault message gives way to the retry text, while the keyring message stays even
    // when the service is unreachable.
    const Phase vaultLocked = Phase::waitingForVault(QStringLiteral("在本机解锁加密保险库后开始同步。"));
    const Phase keyring = Phase::waitingForKeyring(QStringLiteral("密钥环已锁定，解锁后继续同步。本机资料未被修改。"));
    using Vault = DesktopVaultPhase;
    const struct {
        const char* name;
        Phase phase;
        // No value means the vault's phase is not known yet; the coordinator's own message then
        // stands, as it does for a vault that is locked.
        std::optional<Vault> vault;
        bool unreachable;
        const char* text;
    } cases[] = {
        // What each part says alone.
        {"a pass done", Phase::synced(at), Vault::unlocked, false, "已同步 · 15:06"},
        {"the vault locked here", vaultLocked, Vault::locked, false, "在本机解锁加密保险库后开始同步。"},
        {"the vault not looked at yet", vaultLocked, std::nullopt, false, "在本机解锁加密保险库后开始同步。"},
        // The pass found the vault locked, this computer has it unlocked:
        // the service did not answer the pass.
        {"unlocked here, the pass unanswered", vaultLocked, Vault::unlocked, false,
         "同步未完成，将稍后重试。本机资料未被修改。"},
        // Writes paused: no earlier "已同步".
        {"a rotation due", Phase::synced(at), Vault::rotationRequired, false, "需要轮换加密密钥，同步写入已暂停。"},
        {"a migration due", Phase::synced(at), Vault::migrationRequired, false,
         "密钥已更新，资料迁移尚未完成；同步写入继续暂停。"},
        // The service unreachable: the last pass is history.
        {"unreachable after a pass", Phase::synced(at), Vault::unlocked, true,
         "暂时无法连接账号服务，未执行数据同步 · 上次同步 15:06"},
        {"unreachable before any pass", Phase::idle(), Vault::unlocked, true, "暂时无法连接账号服务，未执行数据同步。"},
        {"unreachable, the keyring locked", keyring, Vault::unlocked, true,
         "密钥环已锁定，解锁后继续同步。本机资料未被修改。"},
        // A running pass says so whatever else holds.
        {"a pass running", Phase::syncing(), Vault::rotationRequired, true, "正在同步…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The remaining fields keep their defaults, so no counts appear in the expected texts. The
        // unreachable case shows how the phase's time is reused: synced at 15:06 adds the last
        // sync at 15:06, and idle, having no time, adds nothing.
        DesktopAccountSyncSection::RowState state;
        state.phase = c.phase;
        state.vault = c.vault;
        state.serviceUnreachable = c.unreachable;
        EXPECT_EQ(DesktopAccountSyncSection::rowText(state, locale), QString::fromUtf8(c.text));
    }
}

TEST(AccountSyncSection, APressRunsOnePassWhileTheButtonWaitsAndThePassOutlivesThePage)
{
    SyncedAccount account;
    account.source->conversations.push_back(conversation(QStringLiteral("磁盘为什么满了")));
    account.remote->held = std::make_shared<test::Gate>();
    // Held by pointer so that the page can be destroyed while a pass is still running.
    auto page = std::make_unique<SyncPage>(account.harness);
    account.harness.signIn();
    test::processPendingEvents();
    // A reference into the page: it dangles once page.reset() has run, so the last part of the
    // test looks only at `account`.
    DesktopAccountSyncSection& sync = page->sync();
    ASSERT_TRUE(page->shows(sync.statusRow()));

    sync.syncNowButton()->click();
    ASSERT_TRUE(waitForPhase(*account.coordinator, Phase::Kind::syncing));
    // The coordinator can report syncing before it has asked the remote for anything, so the count
    // is awaited too; after it the pass is known to be at the gate.
    ASSERT_TRUE(test::waitUntil([&] { return account.remote->syncs == 1; }, 30000));
    test::processPendingEvents();
    EXPECT_TRUE(page->shows(sync.spinner()));
    EXPECT_EQ(sync.statusLabel()->text(), QStringLiteral("正在同步…"));
    EXPECT_FALSE(sync.syncNowButton()->isEnabled());
    // A press on the disabled button starts nothing.
    sync.syncNowButton()->click();
    test::processPendingEvents();
    // QAbstractButton::click() does nothing on a disabled button, so the count stays at the one
    // pass that is waiting.
    EXPECT_EQ(account.remote->syncs, 1);

    // The opened gate stays in `held`, and the second pass below goes through it without stopping.
    account.remote->held->open();
    ASSERT_TRUE(waitForPhase(*account.coordinator, Phase::Kind::synced));
    test::processPendingEvents();
    EXPECT_FALSE(page->shows(sync.spinner()));
    EXPECT_TRUE(sync.syncNowButton()->isEnabled());
    // The source's one conversation was not in the remote's snapshot, so it was uploaded: 1 up, 0
    // down.
    EXPECT_EQ(account.coordinator->lastUploaded(), 1);
    // The text between this start and the ending checked next is the time of the pass, taken from
    // the real clock, so it is not compared.
    EXPECT_TRUE(sync.statusLabel()->text().startsWith(QStringLiteral("已同步 · ")));
    EXPECT_TRUE(sync.statusLabel()->text().endsWith(QStringLiteral("（上传 1 · 下载 0）"))) << sync.statusLabel()->text().toStdString();

    // Nothing new: the counts go away.
    sync.syncNowButton()->click();

    // The phase is still synced from the first pass, so waiting for that alone could return before
    // the second began. The count shows that it started, isRunning() that it ended.
    ASSERT_TRUE(test::waitUntil([&] { return account.remote->syncs == 2 && !account.coordinator->isRunning(); }, 30000));
    test::processPendingEvents();
    EXPECT_EQ(account.coordinator->phase().kind, Phase::Kind::synced);
    EXPECT_FALSE(sync.statusLabel()->text().contains(QStringLiteral("（"))) << sync.statusLabel()->text().toStdString();

    // A pass started on the page ends in the coordinator after the page
    // went.
    account.remote->held = std::make_shared<test::Gate>();
    // A fresh gate is in place because the earlier one is open already; without it the pass could
    // finish before the page is gone.
    sync.syncNowButton()->click();
    ASSERT_TRUE(waitForPhase(*account.coordinator, Phase::Kind::syncing));
    // Destroyed while the pass is held, so everything the pass does after the gate happens without
    // a page.
    page.reset();
    account.remote->held->open();
    EXPECT_TRUE(waitForPhase(*account.coordinator, Phase::Kind::synced));
    EXPECT_EQ(account.remote->syncs, 3);
}

TEST(AccountSyncSection, TheCoordinatorsMessagesShowUnchangedAndTheButtonStaysOn)
{
    const struct {
        const char* name;
        // Called inside the remote's preparation; the exception it throws decides the phase. A
        // plain runtime_error gives failed, a locked vault gives waiting.
        std::function<void()> fail;
        Phase::Kind kind;
        const char* text;
    } cases[] = {
        {"a failure", [] { throw std::runtime_error("no route"); }, Phase::Kind::failed,
         "同步未完成，将稍后重试。本机资料未被修改。"},
        {"a locked vault", [] { throw VaultKeyError::locked(); }, Phase::Kind::waiting,
         "在本机解锁加密保险库后开始同步。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built without a coordinator so that the failing preparation is the only one ever
        // installed.
        SyncedAccount account(false);
        account.install([fail = c.fail]() -> QCoro::Task<std::shared_ptr<CloudSyncRemote>> {
            // Does not suspend, so fail() throws during the coroutine's first run. The exception
            // travels through the returned task to whoever awaits it, not out of the call itself.
            co_await std::suspend_never{};
            fail();
            co_return std::shared_ptr<CloudSyncRemote>();
        });
        SyncPage page(account.harness);
        account.harness.signIn();
        test::processPendingEvents();
        page.sync().syncNowButton()->click();
        ASSERT_TRUE(test::waitUntil([&] { return account.coordinator->phase().kind == c.kind; }, 30000));
        test::processPendingEvents();
        // The exception's own text, "no route", must not reach the label; the user reads the
        // coordinator's sentence.
        EXPECT_EQ(page.sync().statusLabel()->text(), QString::fromUtf8(c.text));
        // After a failure or a wait the user can try again at once, so the button is off only
        // during a pass.
        EXPECT_TRUE(page.sync().syncNowButton()->isEnabled());
        EXPECT_FALSE(page.shows(page.sync().spinner()));
    }
}

// --- pictures ----------------------------------------------------------------------------------------

class AccountSyncSectionRender : public ::testing::TestWithParam<ColorScheme> {
protected:
    // Constructed with the fixture, before the test body creates any widget, so the page is built
    // in the scheme under test.
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

// Draws the widget in memory for pixel checks, without writing a file. DrawChildren alone leaves
// out the widget's own background, so the pixmap is first filled with the canvas colour; otherwise
// its pixels would be undefined. The pixmap has a device pixel ratio of 1, so widget coordinates
// are picture coordinates.
QImage picture(QWidget* widget, ColorScheme scheme)
{
    setForcedColorScheme(widget, scheme);
    QPixmap pixmap(widget->size());
    pixmap.fill(TW::canvasSolid().resolve(scheme));
    widget->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
    // Takes the forced scheme off again, so the widget is not left pinned to it.
    setForcedColorScheme(widget, std::nullopt);
    return pixmap.toImage();
}

TEST_P(AccountSyncSectionRender, TheStatesThatDiffer)
{
    const ColorScheme scheme = GetParam();
    const QString name = scheme == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
    SyncedAccount account;
    account.source->conversations.push_back(conversation(QStringLiteral("磁盘为什么满了")));
    SyncPage page(account.harness);
    ASSERT_TRUE(test::waitUntil([&] { return !account.harness.store->isPreparingService(); }, 30000));
    QWidget* section = page.sync().section();
    test::processPendingEvents();
    test::renderSheet(section, QStringLiteral("account"), QStringLiteral("account-sync-signed-out-") + name, scheme);
    // Kept by value, because the section is resized as its rows change.
    const QSize signedOutSize = section->size();

    account.harness.signIn();
    test::processPendingEvents();
    test::renderSheet(section, QStringLiteral("account"), QStringLiteral("account-sync-idle-") + name, scheme);

    account.remote->held = std::make_shared<test::Gate>();
    page.sync().syncNowButton()->click();
    ASSERT_TRUE(waitForPhase(*account.coordinator, Phase::Kind::syncing));
    test::processPendingEvents();
    test::renderSheet(section, QStringLiteral("account"), QStringLiteral("account-sync-syncing-") + name, scheme);
    // The spinner paints its part of the row.
    TWProgressSpinner* spinner = page.sync().spinner();
    const QImage syncing = picture(section, scheme);
    // The spinner's rectangle in the section's coordinates, which are those of the picture. The
    // gate is still closed here, so the spinner cannot vanish between the render and this check.
    const QRect spinnerArea(spinner->mapTo(section, QPoint()), spinner->size());
    EXPECT_GT(test::paintedShare(syncing, TW::canvasSolid().resolve(scheme).rgb(), spinnerArea), 0.02)
        << "the spinner painted nothing";

    account.remote->held->open();
    ASSERT_TRUE(waitForPhase(*account.coordinator, Phase::Kind::synced));
    test::processPendingEvents();
    test::renderSheet(section, QStringLiteral("account"), QStringLiteral("account-sync-synced-") + name, scheme);
    const QImage synced = picture(section, scheme);
    // QImage compares contents, so this fails if the finished pass left every pixel as it was.
    EXPECT_NE(synced, syncing) << "the state row did not change";
    // Signed in, the state row, its caption and the preview's group take
    // more room than the two placeholder rows.
    EXPECT_GT(section->height(), signedOutSize.height());
    // The caption and the state text are secondary: the picture holds
    // more than the canvas and one ink.
    EXPECT_GT(test::distinctColors(synced), 8);

    // A version the pass replaced: its line under the state, with its two
    // buttons.
    EXPECT_FALSE(page.sync().keptRow()->isVisible());
    // begin() is valid only because the first pass uploaded the conversation. This is a copy: the
    // new title makes it a different version, and the one in the replica keeps its own.
    VaultConversationPayload lost = account.remote->conversations.begin()->second;
    lost.title = "磁盘为什么满了（另一台电脑的追问）";
    // Uses the id of the live conversation, so the kept version belongs to a record that still
    // exists.
    account.remote->kept.emplace_back(
        CloudConflictCopy{VaultObjectKind::conversation, QString::fromStdString(lost.id),
                          QStringLiteral("6f0c5c8e-1d2b-4f7a-9c3e-5b8a7d6e4f21"), 1,
                          CloudConflictReason::concurrentChange, CloudConflictIntent::replacedValue},
        lost);
    page.sync().syncNowButton()->click();
    ASSERT_TRUE(waitForPhase(*account.coordinator, Phase::Kind::synced));
    test::processPendingEvents();
    ASSERT_TRUE(page.sync().keptRow()->isVisible());
    // Found by object name, so renaming the label in the section breaks this lookup. One kept
    // version must give one title.
    const auto titles = page.sync().keptList()->findChildren<StyledLabel*>(QStringLiteral("account.syncConflictTitle"));
    ASSERT_EQ(titles.size(), 1);
    EXPECT_EQ(titles.front()->text(), QStringLiteral("AI 对话 · 磁盘为什么满了（另一台电脑的追问）"));
    // The search goes through all descendants, so any further button in the list, even a nested
    // one, changes the count.
    EXPECT_EQ(page.sync().keptList()->findChildren<QAbstractButton*>().size(), 2);
    test::renderSheet(section, QStringLiteral("account"), QStringLiteral("account-sync-conflict-") + name, scheme);
}

// Runs the whole test once per scheme; the scheme's name at the end of each file name keeps the
// second run from overwriting the first.
INSTANTIATE_TEST_SUITE_P(Appearances, AccountSyncSectionRender,
                         ::testing::Values(ColorScheme::light, ColorScheme::dark));

} // namespace
} // namespace tw
