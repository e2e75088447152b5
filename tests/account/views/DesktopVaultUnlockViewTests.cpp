// The vault window's content over a real coordinator and a scripted vault
// session, in windows shown, activated and hidden as on a desktop: the
// sections of each phase, what busy disables, what leaving the active phase
// drops, the recovery file's save and import, the approval sheet; and
// pictures of every state in both appearances.
#include "account/DesktopVaultCoordinator.h"
#include "account/kit/VaultTestKit.h"
#include "account/views/DesktopAccountViewParts.h"
#include "account/views/DesktopVaultDeviceApprovalView.h"
#include "account/views/DesktopVaultFormSection.h"
#include "account/views/DesktopVaultRecoveryExporter.h"
#include "account/views/DesktopVaultRotationSheet.h"
#include "account/views/DesktopVaultUnlockView.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "cloud/vault/VaultRecoveryFile.h"
#include "design/DesignTestSupport.h"
#include "design/SheetRenderSupport.h"
#include "design/views/SheetControls.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWSymbolLabel.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tw::test {
namespace {

using Phase = DesktopVaultPhase;
using Kind = DesktopVaultSectionKind;

// The moment the coordinator's clock shows, in seconds since the epoch. Expiry times in these
// tests are written relative to it, so kNow + 60 is a request with one minute left and kNow one
// that has just run out, whatever the real time is.
constexpr std::int64_t kNow = 1'900'000'000;

// The table is compared by value with what sectionsFor returns, so a missing section, an extra
// one, another title or kind, or a changed order all fail. No window is needed, as sectionsFor is
// called on the class.
TEST(VaultWindowSections, EachPhaseHasItsSectionsInOrder)
{
    // Three phases end with this same recovery section: locked, pendingUnlock and pendingRecovery.
    // A change of its title has to reach all three rows.
    const QString recovery = QStringLiteral("使用自己保存的恢复包");
    const struct {
        Phase phase;
        std::vector<DesktopVaultSectionLayout> sections;
    } cases[] = {
        {Phase::notCreated, {{QStringLiteral("首次设置"), Kind::creation}}},
        {Phase::locked, {{QStringLiteral("从已有可信设备解锁"), Kind::approvalRequest}, {recovery, Kind::recovery}}},
        {Phase::pendingUnlock, {{QStringLiteral("等待独立核对"), Kind::pendingRequest}, {recovery, Kind::recovery}}},
        {Phase::creationBackup, {{QStringLiteral("安全保存恢复包"), Kind::backup}}},
        {Phase::rotationBackup, {{QStringLiteral("安全保存恢复包"), Kind::backup}}},
        {Phase::pendingRecovery,
         {{QStringLiteral("恢复结果待确认"), Kind::recoveryContinuation}, {recovery, Kind::recovery}}},
        {Phase::unlocked, {{QStringLiteral("可信设备批准"), Kind::deviceApprovals}}},
        {Phase::rotationRequired, {{QStringLiteral("写入已暂停"), Kind::rotation}}},
        {Phase::migrationRequired, {{QStringLiteral("密钥已更新 · 等待数据重加密"), Kind::keyUpdateNotice}}},
        {Phase::excluded, {{QStringLiteral("此电脑的保险库密钥"), Kind::exclusion}}},
    };
    // The phase is printed as a number on failure, since the rows carry no name of their own.
    for (const auto& c : cases)
        EXPECT_EQ(DesktopVaultUnlockView::sectionsFor(c.phase), c.sections) << int(c.phase);
}

// The boundary is tested from both sides: with expiry at kNow + 1 one second is left and the
// request still counts as valid, with expiry equal to the clock it already counts as expired.
TEST(VaultWindowSections, TheExpiryHintTurnsAtTheExpirySecond)
{
    EXPECT_EQ(DesktopVaultUnlockView::expiryHint(kNow + 1, kNow),
              QStringLiteral("申请有效期最多5分钟；已批准回执可在过期后继续核对。"));
    EXPECT_EQ(DesktopVaultUnlockView::expiryHint(kNow, kNow),
              QStringLiteral("申请已过期；已批准可确认回执，未批准请更新申请。"));
}

// A vault window over a coordinator whose session the test scripts.
class VaultWindowTest : public ::testing::Test {
protected:
    // Order matters here. Gates are opened first, so that no scripted call stays held while its
    // owners go away. The view was built on a reference to the model and is destroyed before it,
    // with a turn of the event loop in between for work still queued. The picture test also calls
    // this by hand between states.
    void TearDown() override
    {
        if (sessions.gate)
            sessions.gate->open();
        // A test can go through more than one session, as when the window comes back from the
        // background, so the gates of all the sessions made are opened and not just those of the
        // latest.
        for (const auto& made : sessions.made)
            made->openAll();
        // With no session made, session() dereferences next, so after this line it must not be
        // called in that case until sessions is replaced, as the picture test does.
        sessions.next.reset();
        view.reset();
        other.reset();
        turnEventLoop();
        operations.clear();
        model.reset();
        processPendingEvents();
    }

    // Before the first prepare this is the session waiting in next, afterwards the latest one
    // made. A test can therefore script a session before the coordinator exists. Once a reload has
    // prepared another session, the earlier ones are reached through sessions.made.
    ScriptedVaultSession& session() { return sessions.made.empty() ? *sessions.next : *sessions.made.back(); }

    // The window shown and active, its first refresh done, in `phase`.
    void open(Phase phase, std::vector<VaultUnlockRequest> requests = {},
              std::optional<VaultUnlockRequest> own = std::nullopt)
    {
        // The session is scripted before the coordinator is built, so that the first refresh
        // already finds this phase. The whole snapshot is replaced, which also clears fields a
        // former case in the same test had set.
        session().snapshot = DesktopVaultSnapshot{phase, std::move(own), std::move(requests)};
        // The request is read back from the snapshot because own has been moved from. Its code is
        // filled in only when there is a request; a test that wants a request without a code
        // resets requestCode afterwards.
        if (session().snapshot.request)
            session().snapshot.requestCode = vaultTestCode(*session().snapshot.request);
        model = std::make_unique<DesktopVaultCoordinator>([this] { return sessions.prepare(); },
                                                          [this] { return current; });
        // The lambda reads the fixture's now at each call instead of copying it, just as the
        // coordinator's second callback reads current, so a change to either member takes effect
        // without building a new coordinator.
        model->setClock([this] { return now; });
        view = std::make_unique<DesktopVaultUnlockView>(*model);
        // This needs the view to exist, because the view is the context object of the connection,
        // and it is made before the window is first shown.
        returnFocusWhenASheetCloses();
        view->resize(620, 740);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        activate(view.get());
        // The first refresh runs asynchronously after the window comes up, so both its snapshot
        // and the view's own idea of being active are waited for. Without this a test could click
        // before the sections of the phase exist.
        ASSERT_TRUE(waitUntil([&] { return model->snapshot().has_value(); }, 30000));
        ASSERT_TRUE(waitUntil([&] { return view->scenePhase() == DesktopScenePhase::active; }, 30000));
    }

    // What a desktop's window manager does and the test platform does not:
    // when a sheet or dialog of the vault window closes and leaves no window
    // of the program active, the focus goes back to the vault window. It is
    // given back at once, while Qt delivers the activation, so a slow event
    // loop never sees the window without focus for longer than the moment
    // the watcher lets pass; another window the test brings to the front
    // keeps the focus.
    void returnFocusWhenASheetCloses()
    {
        // With the view as context the connection ends when the view is destroyed. Focus can still
        // change while that destruction runs; reset() has emptied the unique_ptr by then, so the
        // test of view in the lambda stops it from touching a half-destroyed window.
        QObject::connect(qApp, &QGuiApplication::focusWindowChanged, view.get(), [this] {
            // A hidden or minimized window is left alone, or the tests that send the window to the
            // background would see it activated again behind their backs.
            if (view && view->isVisible() && !view->isMinimized() && !QApplication::activeWindow())
                view->activateWindow();
        });
    }

    static void activate(QWidget* window)
    {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }

    // Another window in front: the vault window is inactive.
    void deactivate()
    {
        // One plain window is made on first use and kept for later calls. It has to be a real,
        // exposed window, since a window that is not shown cannot take the activation away from
        // the vault window.
        if (!other) {
            other = std::make_unique<QWidget>();
            other->resize(200, 200);
        }
        other->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(other.get()));
        activate(other.get());
        // The other window being active is not enough: the view moves to the inactive phase a
        // moment later, so callers may check its effects only after this wait.
        ASSERT_TRUE(waitUntil([&] { return view->scenePhase() == DesktopScenePhase::inactive; }, 30000));
    }

    // Searches all descendants of the view by object name and type. The result is null when
    // nothing matches, which several tests use to state that a control does not exist in a phase.
    template <class T>
    T* find(const char* name) const
    {
        return view->findChild<T*>(QString::fromLatin1(name));
    }
    // Presses a button the way a user could: it must exist and be enabled, otherwise the name is
    // reported and no click happens. The ASSERT macros need a function returning void and leave
    // this helper, not the test that called it.
    void click(const char* name)
    {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
    }
    // The titles of the state sections in the order the view holds them, ready to compare with a
    // list.
    std::vector<QString> headers() const
    {
        std::vector<QString> out;
        for (const DesktopVaultFormSection* section : view->stateSections())
            out.push_back(section->header());
        return out;
    }

    // Declared before the model and the view, so it is destroyed after them; the coordinator's
    // callback reaches sessions through the fixture.
    ScriptedVaultSessions sessions;
    bool current = true;
    std::int64_t now = kNow;
    std::unique_ptr<DesktopVaultCoordinator> model;
    std::unique_ptr<DesktopVaultUnlockView> view;
    std::unique_ptr<QWidget> other;
    Operations operations;
};

// open() cannot be used here, because it waits for a snapshot and the failing session source gives
// none. The window is therefore built by hand with the same size and the same callbacks.
TEST_F(VaultWindowTest, WithoutASnapshotOnlyTheStatusAndTheRefreshShow)
{
    sessions.failure =
        std::make_exception_ptr(DesktopCloudFeatureUnavailable(DesktopCloudFeatureUnavailable::Case::vaultKeys));
    model = std::make_unique<DesktopVaultCoordinator>([this] { return sessions.prepare(); },
                                                      [this] { return current; });
    view = std::make_unique<DesktopVaultUnlockView>(*model);
    // Read before the window is shown and before the event loop has turned, so this is the text
    // the view starts with and not the result of a refresh.
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("正在核对／尚未解锁"));
    view->resize(620, 740);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    activate(view.get());
    ASSERT_TRUE(waitUntil([&] { return model->unavailable(); }, 30000));
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("保险库尚未开放"));
    EXPECT_TRUE(view->noticeRow()->isVisible());
    EXPECT_EQ(view->noticeLabel()->text(), QStringLiteral("官方加密保险库尚未开放；本机资料不会上传。"));
    EXPECT_TRUE(view->stateSections().isEmpty());
    EXPECT_FALSE(view->removeRow()->isVisible());
    EXPECT_TRUE(view->refreshButton()->isVisible());
    // The refresh goes to the coordinator, which asks again.
    sessions.failure = nullptr;
    click("vault.refresh");
    // No phase was scripted, so the session's default snapshot is what arrives, and it reads as a
    // vault that has not been created.
    ASSERT_TRUE(waitUntil([&] { return model->snapshot().has_value(); }, 30000));
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("尚未创建保险库"));
    EXPECT_TRUE(view->removeRow()->isVisible());
    EXPECT_EQ(headers(), std::vector<QString>{QStringLiteral("首次设置")});
}

TEST_F(VaultWindowTest, WhileBusyTheSectionsAndActionsRestAndTheProgressShows)
{
    open(Phase::notCreated);
    // The gate is put in place before the click, so createVault stops at it and the busy state
    // lasts long enough to be looked at.
    auto gate = session().hold(QStringLiteral("createVault"));
    // The hook moves the scripted session on to creationBackup, as a created vault would. The
    // status text and the abandon button at the end show that the window followed that change.
    session().after[QStringLiteral("createVault")] = [](ScriptedVaultSession& s) {
        s.snapshot.phase = Phase::creationBackup;
    };
    click("vault.create");
    // There is no wait between the click and this check: the model must be busy by the time
    // click() returns, which leaves no moment for a second press.
    ASSERT_TRUE(model->busy());
    EXPECT_TRUE(view->progressRow()->isVisible());
    EXPECT_FALSE(view->actionsSection()->isEnabled());
    EXPECT_TRUE(view->statusLabel()->isVisible());
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 30000));
    EXPECT_FALSE(view->progressRow()->isVisible());
    EXPECT_TRUE(view->actionsSection()->isEnabled());
    EXPECT_TRUE(view->stateSectionsHost()->isEnabled());
    EXPECT_EQ(view->statusLabel()->text(), QStringLiteral("请先保存恢复包"));
    // The abandon button belongs to the backup of a new vault; the test of the rotation backup
    // checks that it is missing there.
    EXPECT_NE(find<QAbstractButton>("vault.abandon"), nullptr);
}

TEST_F(VaultWindowTest, LosingFocusClosesEverythingAndHidesTheContentWithoutSuspending)
{
    // The request has 200 seconds left, so the hint below must be the one for a request still
    // running.
    open(Phase::pendingUnlock, {}, vaultTestRequest(kNow + 200, QStringLiteral("this-computer")));
    EXPECT_NE(find<QWidget>("vault.requestCode"), nullptr);
    EXPECT_EQ(find<StyledLabel>("vault.expiryHint")->text(),
              QStringLiteral("申请有效期最多5分钟；已批准回执可在过期后继续核对。"));
    view->openImporter();
    ASSERT_TRUE(view->importPanel());
    EXPECT_TRUE(view->importing());

    deactivate();
    EXPECT_TRUE(view->cover()->isVisible());
    EXPECT_FALSE(view->importing());
    EXPECT_FALSE(view->importPanel());
    // Here losing focus differs from going to the background. The model is told that nothing is
    // presented, yet it is not suspended and keeps its snapshot, so coming back needs no reload.
    EXPECT_FALSE(model->presentationActive());
    EXPECT_FALSE(model->suspended());
    EXPECT_TRUE(model->snapshot());

    // A file chosen while inactive is not imported.
    view->importChosen(QStringLiteral("/nonexistent/recovery.json"));
    turnEventLoop();
    // The path does not exist, so an import that was tried could not succeed. The missing notice,
    // checked after a turn of the event loop, is the sign that none was started.
    EXPECT_FALSE(model->notice());

    activate(view.get());
    ASSERT_TRUE(waitUntil([&] { return view->scenePhase() == DesktopScenePhase::active; }, 30000));
    EXPECT_FALSE(view->cover()->isVisible());
    EXPECT_TRUE(model->presentationActive());
}

TEST_F(VaultWindowTest, TheBackgroundSuspendsAndComingBackReloads)
{
    open(Phase::locked);
    // Minimizing is the background phase, which goes further than losing focus: the model is
    // suspended, its snapshot is dropped and the session is stopped once.
    view->showMinimized();
    ASSERT_TRUE(waitUntil([&] { return view->scenePhase() == DesktopScenePhase::background; }, 30000));
    EXPECT_TRUE(model->suspended());
    EXPECT_FALSE(model->snapshot());
    EXPECT_EQ(session().stops, 1);
    view->showNormal();
    activate(view.get());
    ASSERT_TRUE(waitUntil([&] { return model->snapshot().has_value(); }, 30000));
    EXPECT_FALSE(model->suspended());
    // One prepare comes from the first refresh and one from coming back: the suspended model asked
    // for a session again instead of going on with the stopped one.
    EXPECT_EQ(sessions.prepares, 2);

    // Closing the window is a disappearance: suspended again.
    view->hide();
    EXPECT_TRUE(model->suspended());
    EXPECT_FALSE(model->snapshot());
}

TEST_F(VaultWindowTest, TheRemoveDialogCancelledRemovesNothingConfirmedRemoves)
{
    open(Phase::unlocked);
    click("vault.remove");
    ASSERT_EQ(view->confirmation(), VaultConfirmation::remove);
    ASSERT_TRUE(view->confirmationSheet());
    EXPECT_EQ(view->confirmationSheet()->windowTitle(), QStringLiteral("移除本机解锁材料？"));
    EXPECT_EQ(view->confirmationSheet()->confirmButton()->role(), TWPillRole::destructive);
    view->confirmationSheet()->cancelButton()->click();
    // The view forgets the question at once. The event loop is then turned before the calls are
    // counted, so a removal wrongly queued by the cancel would show up as 1 instead of 0.
    EXPECT_FALSE(view->confirmation());
    turnEventLoop();
    EXPECT_EQ(session().calls(QStringLiteral("removeLocalKeys")), 0);

    click("vault.remove");
    ASSERT_TRUE(view->confirmationSheet());
    view->confirmationSheet()->confirmButton()->click();
    // This removal ends with the model suspended, so that state is the one to wait for. The
    // removal of an excluded computer below ends differently and waits for the notice.
    ASSERT_TRUE(waitUntil([&] { return model->suspended(); }, 30000));
    EXPECT_EQ(session().calls(QStringLiteral("removeLocalKeys")), 1);
    EXPECT_EQ(view->noticeLabel()->text(), QStringLiteral("本机保险库解锁材料已移除；游客资料和其他设备不受影响。"));
}

// Excluded: "移除此电脑的保险库资料" asks with its own sheet, which names
// what goes and what stays; cancelled, nothing is removed.
TEST_F(VaultWindowTest, TheExcludedRemovalAsksFirstAndRemovesAllTheVaultMaterialOnlyWhenConfirmed)
{
    open(Phase::excluded);
    click("vault.removeExcluded");
    ASSERT_EQ(view->confirmation(), VaultConfirmation::removeVaultMaterial);
    ASSERT_TRUE(view->confirmationSheet());
    EXPECT_EQ(view->confirmationSheet()->windowTitle(), QStringLiteral("移除此电脑的保险库资料？"));
    EXPECT_EQ(view->confirmationSheet()->confirmButton()->role(), TWPillRole::destructive);
    view->confirmationSheet()->cancelButton()->click();
    EXPECT_FALSE(view->confirmation());
    turnEventLoop();
    EXPECT_EQ(session().calls(QStringLiteral("removeLocalMaterial")), 0);
    EXPECT_EQ(session().calls(QStringLiteral("removeLocalKeys")), 0);

    click("vault.removeExcluded");
    ASSERT_TRUE(view->confirmationSheet());
    view->confirmationSheet()->confirmButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !model->busy() && model->notice().has_value(); }, 30000));
    // The reading that follows the removal may have prepared a newer session, and session() would
    // then return that one. The removal ran on the first session made, so its calls are counted
    // there.
    EXPECT_EQ(sessions.made.front()->calls(QStringLiteral("removeLocalMaterial")), 1);
    EXPECT_EQ(sessions.made.front()->calls(QStringLiteral("removeLocalKeys")), 0);
    EXPECT_FALSE(model->suspended()) << "the window reads the vault again rather than resting";
}

// Excluded: a computer whose keys are no longer vouched for may ask again;
// a revoked one is told who revoked it and when, and offered no request no
// trusted computer may approve. The removal's question names the edits
// that never went up first.
TEST_F(VaultWindowTest, AnExcludedComputerIsOfferedWhatItMayDoAndToldWhatItsRemovalDrops)
{
    // The two rows are opposites: one may ask again and has nothing unsent, the other was revoked
    // and has 3 unsent edits. An empty question means the sheet must not mention unsent edits at
    // all.
    const struct {
        const char* name;
        VaultExclusion exclusion;
        std::optional<VaultRevocationEntry> revokedBy;
        std::optional<std::int64_t> unsent;
        bool asksAgain;
        QString reason;
        QString question;
    } cases[] = {
        {"keys no longer vouched for", VaultExclusion::notVouched, std::nullopt, 0, true, QStringLiteral("不再为此电脑持有的密钥担保"),
         QString()},
        {"revoked in the log", VaultExclusion::revoked, VaultRevocationEntry{QStringLiteral("device-b"), 86400}, 3, false,
         QStringLiteral("撤销此电脑的是 device-b，时间 ") + QDateTime::fromSecsSinceEpoch(86400).toString(QStringLiteral("yyyy-MM-dd HH:mm")),
         QStringLiteral("此电脑还有 3 项修改尚未上传到保险库")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // open() scripts just the phase. The reason for the exclusion is added to the session
        // afterwards and reaches the window through the refresh.
        open(Phase::excluded);
        session().snapshot.exclusion = c.exclusion;
        session().snapshot.revokedBy = c.revokedBy;
        session().snapshot.unsentEdits = c.unsent;
        click("vault.refresh");
        ASSERT_TRUE(waitUntil([&] { return model->snapshot() && model->snapshot()->exclusion == c.exclusion; }, 30000));
        ASSERT_TRUE(waitUntil([&] { return find<StyledLabel>("vault.exclusionReason") != nullptr; }, 30000));
        // The expected time for 86400 is formatted from the local time zone, for example
        // 1970-01-02 00:00 in UTC and 1970-01-02 08:00 at UTC+8, so the row does not depend on
        // where the test runs.
        EXPECT_TRUE(find<StyledLabel>("vault.exclusionReason")->text().contains(c.reason));
        auto* again = find<QAbstractButton>("vault.askAgain");
        // A button that is absent and one that is present but hidden both count as not offered.
        // isVisibleTo asks about the button's state relative to the view, whether or not the
        // window itself is on screen at that moment.
        EXPECT_EQ(again != nullptr && again->isVisibleTo(view.get()), c.asksAgain);

        click("vault.removeExcluded");
        ASSERT_TRUE(view->confirmationSheet());
        // The texts of all labels in the sheet are joined, so the check does not depend on which
        // label carries the sentence about unsent edits.
        QStringList shown;
        for (const StyledLabel* label : view->confirmationSheet()->findChildren<StyledLabel*>())
            shown.append(label->text());
        const QString question = shown.join(u' ');
        if (c.question.isEmpty())
            EXPECT_FALSE(question.contains(QStringLiteral("尚未上传"))) << question.toStdString();
        else
            EXPECT_TRUE(question.contains(c.question)) << question.toStdString();
        view->confirmationSheet()->cancelButton()->click();
        turnEventLoop();
        // The view goes before the model it refers to, and the event loop turns once more, so that
        // the next row opens a new window with nothing left over.
        view.reset();
        model.reset();
        turnEventLoop();
    }
}

TEST_F(VaultWindowTest, SavingTheRecoveryFileWritesItPrivatelyAndThenAllowsTheConfirmation)
{
    open(Phase::rotationBackup);
    // A rotation backup offers no way to abandon it, unlike the backup of a newly created vault.
    EXPECT_EQ(find<QAbstractButton>("vault.abandon"), nullptr);
    EXPECT_FALSE(view->acknowledgeSwitch()->isEnabled());
    EXPECT_FALSE(view->confirmBackupButton()->isEnabled());

    click("vault.backup");
    ASSERT_TRUE(view->confirmationSheet());
    EXPECT_EQ(view->confirmationSheet()->windowTitle(), QStringLiteral("保存敏感恢复文件？"));
    EXPECT_EQ(view->confirmationSheet()->confirmButton()->role(), TWPillRole::primary);
    view->confirmationSheet()->confirmButton()->click();
    // Confirming does not open the dialog directly: the recovery kit is fetched from the session
    // first, so the exporter and its dialog appear some turns of the event loop later.
    ASSERT_TRUE(waitUntil([&] { return view->exporter() && view->exporter()->dialog(); }, 30000));
    QFileDialog* dialog = view->exporter()->dialog();
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(QFileInfo(dialog->selectedFiles().value(0)).fileName(), QStringLiteral("Tarnwick-Recovery.json"));

    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("Tarnwick-Recovery.json"));
    dialog->setDirectory(folder.path());
    dialog->selectFile(path);
    // The cast is needed because QFileDialog declares accept() protected while QDialog has it
    // public. The call is virtual and still runs the file dialog's own handling.
    static_cast<QDialog*>(dialog)->accept(); // as the dialog's save button does
    ASSERT_TRUE(waitUntil([&] { return model->backupExported(); }, 30000));
    EXPECT_FALSE(view->exporter());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
    // The mask keeps the nine permission bits. 0600 leaves reading and writing to the owner and
    // nothing to group or others, which matters because the file holds recovery material.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // Decoding the bytes from disk shows that a complete recovery file was written, not merely
    // some file with the right name and mode.
    EXPECT_NO_THROW(decodeRecoveryFile(saved.readAll()));

    // The toggle is off after the save; switched on, the confirmation runs.
    EXPECT_FALSE(view->acknowledged());
    EXPECT_TRUE(view->acknowledgeSwitch()->isEnabled());
    EXPECT_FALSE(view->confirmBackupButton()->isEnabled());
    view->acknowledgeSwitch()->click();
    EXPECT_TRUE(view->acknowledged());
    EXPECT_TRUE(view->confirmBackupButton()->isEnabled());
    // Another save starts: the tick is gone until that save succeeds.
    view->openConfirmation(VaultConfirmation::exportRecoveryFile);
    view->confirm();
    // Checked straight after confirm(), before the event loop turns: the acknowledgement is
    // withdrawn when the new attempt starts, not when its dialog appears.
    EXPECT_FALSE(view->acknowledged());
    ASSERT_TRUE(waitUntil([&] { return view->exporter() != nullptr; }, 30000));
    EXPECT_FALSE(model->backupExported());
    EXPECT_FALSE(view->acknowledgeSwitch()->isEnabled());
    // An answer for an earlier attempt leaves the current one.
    const QUuid current = *view->recoveryExportID();
    view->finishExport(QUuid::createUuid());
    EXPECT_EQ(view->recoveryExportID(), current);
    // Cancelling ends the attempt without counting as a save, even though an earlier one
    // succeeded: backupExported stays false and the prepared document is dropped.
    view->exporter()->dialog()->reject();
    ASSERT_TRUE(waitUntil([&] { return !view->exporter(); }, 30000));
    EXPECT_FALSE(model->backupExported());
    EXPECT_FALSE(model->recoveryDocument());
}

TEST_F(VaultWindowTest, AnExportPreparedAfterFocusWasLostShowsNoDialog)
{
    open(Phase::creationBackup);
    // Holding pendingRecoveryKit catches the export halfway: confirmed, but with the kit not yet
    // delivered. Focus is lost in that gap and the kit arrives afterwards.
    auto gate = session().hold(QStringLiteral("pendingRecoveryKit"));
    view->openConfirmation(VaultConfirmation::exportRecoveryFile);
    view->confirm();
    deactivate();
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 30000));
    // One more turn after the model has come to rest gives a dialog that was still queued the
    // chance to appear, so its absence below means something.
    turnEventLoop();
    EXPECT_FALSE(view->exporter());
    EXPECT_FALSE(model->recoveryDocument());
}

TEST_F(VaultWindowTest, TheFileChosenToRecoverReachesTheCoordinator)
{
    open(Phase::locked);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("mine.json"));
    // The file is written by the document class the coordinator exports, from a known test kit, so
    // the import reads the format a real save produces.
    DesktopVaultRecoveryDocument(encodeRecoveryFile(vaultTestKit())).write(path);
    click("vault.recover");
    ASSERT_TRUE(view->importPanel());
    view->importPanel()->setDirectory(folder.path());
    view->importPanel()->selectFile(path);
    static_cast<QDialog*>(view->importPanel())->accept();
    // Both conditions are needed: the count shows that the session was asked to recover, and the
    // end of busy that the result was handled, so a failure would have left its notice by the time
    // it is checked.
    ASSERT_TRUE(waitUntil([&] { return session().recoveries == 1 && !model->busy(); }, 30000));
    EXPECT_FALSE(view->importing());
    EXPECT_FALSE(model->notice());
}

// The new computer shows its code for the trusted one and asks for none:
// completing the unlock hands the session its own request's code.
TEST_F(VaultWindowTest, TheNewComputerShowsItsCodeForTheTrustedOneAndTypesNothing)
{
    open(Phase::pendingUnlock);
    // No request of this computer: nothing to complete.
    EXPECT_EQ(find<QWidget>("vault.requestCode"), nullptr);
    click("vault.unlock");
    ASSERT_TRUE(waitUntil([&] { return model->notice().has_value(); }, 30000));
    EXPECT_EQ(model->notice(), QStringLiteral("此电脑尚未申请加入保险库，请先申请。"));
    // The coordinator answers by itself when there is no own request. The notice appears and the
    // session never receives an unlock.
    EXPECT_TRUE(session().unlockCodes.empty());

    const VaultUnlockRequest request = vaultTestRequest(kNow + 200, QStringLiteral("this-computer"));
    open(Phase::pendingUnlock, {}, request);
    EXPECT_EQ(view->findChildren<QLineEdit*>().size(), 0) << "no code is typed on the new computer";
    const auto* shown = find<QWidget>("vault.requestCode");
    ASSERT_NE(shown, nullptr);
    // The widget carries the code as its accessible name, so the whole code can be compared
    // however the digits are drawn.
    EXPECT_EQ(shown->accessibleName(), vaultTestCode(request));
    const QList<StyledLabel*> labels = view->stateSectionsHost()->findChildren<StyledLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const StyledLabel* label) {
        return label->text() == QStringLiteral("在已信任的电脑上输入此验证码");
    }));
    click("vault.unlock");
    ASSERT_TRUE(waitUntil([&] { return !session().unlockCodes.empty() && !model->busy(); }, 30000));
    // Nothing was typed, so the code the session received can only be the one belonging to this
    // computer's own request.
    EXPECT_EQ(session().unlockCodes[0], vaultTestCode(request));
}

// Before a trusted computer opened its request the new computer shows no
// code and says what it waits for; the trusted computer's sheet takes no
// code until the new computer's value came, and says so meanwhile.
TEST_F(VaultWindowTest, BothComputersSayWhatTheyWaitForUntilBothValuesAreIn)
{
    const VaultUnlockRequest own = vaultTestRequest(kNow + 200, QStringLiteral("this-computer"));
    open(Phase::pendingUnlock, {}, own);
    // open() gave the snapshot a code along with the request. Taking it away and refreshing
    // produces the state in between: a request exists, but there is no code to show or compare
    // yet, so the unlock button rests.
    session().snapshot.requestCode.reset();
    click("vault.refresh");
    ASSERT_TRUE(waitUntil([&] { return find<QWidget>("vault.requestWaiting") != nullptr; }, 30000));
    EXPECT_EQ(find<QWidget>("vault.requestCode"), nullptr);
    EXPECT_FALSE(find<QAbstractButton>("vault.unlock")->isEnabled());

    const VaultUnlockRequest request = vaultTestRequest(kNow + 60, QStringLiteral("laptop-2"));
    open(Phase::unlocked, {request});
    // Without an exchange the session has no value from the new computer to return, and the sheet
    // must stay in its waiting state. This is set before the click, since opening the sheet
    // already asks for it.
    session().openedExchange.reset();
    click("vault.approvalRow");
    QPointer<DesktopVaultDeviceApprovalView> sheet = view->approvalSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitUntil([&] { return session().calls(QStringLiteral("openRequest")) >= 1; }, 30000));
    EXPECT_TRUE(sheet->waitingLabel()->isVisibleTo(sheet));
    EXPECT_FALSE(sheet->codeField()->isEnabled());
    EXPECT_FALSE(sheet->approveButton()->isEnabled());
    // The new computer's value comes: the sheet looks again and takes the code.
    session().openedExchange = vaultTestExchange();
    // The test presses nothing between setting the exchange and this wait. The sheet has to ask
    // the session again by itself, and the QPointer covers the case that it is gone meanwhile.
    ASSERT_TRUE(waitUntil([&] { return sheet && sheet->codeField()->isEnabled(); }, 30000));
    EXPECT_FALSE(sheet->waitingLabel()->isVisibleTo(sheet));
    EXPECT_EQ(sheet->opening(), DesktopVaultCoordinator::RequestOpening::ready);
}

TEST_F(VaultWindowTest, TheApprovalSheetComparesTheTypedCodeAndClosesOnSuccess)
{
    const VaultUnlockRequest request = vaultTestRequest(kNow + 60, QStringLiteral("laptop-2"));
    open(Phase::unlocked, {request});
    EXPECT_EQ(find<QWidget>("vault.noRequests"), nullptr);
    click("vault.approvalRow");
    ASSERT_TRUE(view->approvalSheet());
    DesktopVaultDeviceApprovalView* sheet = view->approvalSheet();
    EXPECT_EQ(view->approving()->requestID, request.requestID);
    // The sheet never shows the code it expects, nor fills it in.
    EXPECT_TRUE(sheet->codeField()->text().isEmpty());
    // Every child widget is searched, including places that are easy to overlook: accessible
    // names, tool tips and placeholders. The comparison ignores case, so an upper-case rendering
    // of the code would be found as well.
    for (const QWidget* part : sheet->findChildren<QWidget*>()) {
        QStringList texts{part->accessibleName(), part->toolTip()};
        if (const auto* label = qobject_cast<const QLabel*>(part))
            texts.append(label->text());
        if (const auto* field = qobject_cast<const QLineEdit*>(part))
            texts << field->placeholderText();
        for (const QString& text : texts)
            EXPECT_FALSE(text.contains(vaultTestCode(request), Qt::CaseInsensitive)) << text.toStdString();
    }
    EXPECT_EQ(sheet->codeField()->placeholderText(), QStringLiteral("输入新电脑上显示的验证码"));

    // This has the right form, 24 hexadecimal digits, so the refusal comes from comparing it with
    // the code and not from a check of its length or characters.
    QTest::keyClicks(sheet->codeField(), QStringLiteral("ffffffffffffffffffffffff"));
    sheet->approveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->noticeLabel()->isVisible(); }, 30000));
    EXPECT_EQ(sheet->noticeLabel()->text(),
              QStringLiteral("验证码与新电脑显示的不一致，未批准。请输入新电脑保险库窗口中“在已信任的电脑上输入此验证码”下方的24位验证码。"));
    EXPECT_TRUE(session().approvals.empty());
    EXPECT_TRUE(sheet->isVisible());
    // A refusal keeps the sheet open with the typed text in place, so a slip can be corrected. No
    // approval has reached the session at this point.
    EXPECT_EQ(sheet->fingerprint(), QStringLiteral("ffffffffffffffffffffffff"));
    renderSheet(sheet, QStringLiteral("account"), QStringLiteral("vault-approval-refused"), ColorScheme::light);

    sheet->codeField()->clear();
    // The code is typed with a leading space and in upper case. The approval recorded below must
    // hold the plain code, so the input is normalized before it is compared and passed on.
    QTest::keyClicks(sheet->codeField(), QStringLiteral(" ") + vaultTestCode(request).toUpper());
    // Closing may delete the sheet, and the raw pointer would not show that. The wait accepts
    // either outcome, deleted or merely hidden.
    QPointer<DesktopVaultDeviceApprovalView> watched(sheet);
    sheet->approveButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !watched || !watched->isVisible(); }, 30000));
    ASSERT_EQ(session().approvals.size(), 1u);
    EXPECT_EQ(session().approvals[0].second, vaultTestCode(request));
    EXPECT_FALSE(view->approving());
}

TEST_F(VaultWindowTest, AnExpiredRequestCannotBeApprovedAndTheBackgroundClosesTheSheet)
{
    // The expiry equals the clock, the same boundary as in the expiry hint: zero seconds left
    // means expired.
    const VaultUnlockRequest request = vaultTestRequest(kNow, QStringLiteral("laptop-3"));
    open(Phase::unlocked, {request});
    view->beginApproval(request);
    ASSERT_TRUE(view->approvalSheet());
    // Its expiresAt is this second: expired for the button.
    EXPECT_FALSE(view->approvalSheet()->approveButton()->isEnabled());
    QTest::keyClicks(view->approvalSheet()->codeField(), QStringLiteral("abc"));
    QPointer<DesktopVaultDeviceApprovalView> sheet = view->approvalSheet();
    // Losing focus is enough to close the sheet together with the text typed into it; the window
    // does not have to be minimized. The view also forgets which request it was approving.
    deactivate();
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    EXPECT_FALSE(view->approving());
}

TEST_F(VaultWindowTest, TheRotationSheetNamesWhoGetsTheKeyAndWaitsForEveryUnconfirmedMember)
{
    using Standing = VaultRotationCandidate::Standing;
    // Kept in a variable because the fingerprint of this key is looked up in the sheet further
    // down.
    const QByteArray planted(32, '\x07');
    DesktopVaultSnapshot shown{Phase::rotationRequired, std::nullopt, {}};
    // All four standings occur, and each decides a member's place in the sheet. Recipients are
    // device-a, which is this computer, and device-b. The unconfirmed list holds device-planted
    // and device-let-in, the latter because a revoked device admitted it. The revoked device-old
    // is listed as excluded from the start.
    shown.members = {{QStringLiteral("device-a"), QByteArray(32, '\x01'), Standing::recipient, true},
                     {QStringLiteral("device-b"), QByteArray(32, '\x02'), Standing::recipient, false,
                      QStringLiteral("device-a"), 1'700'000'000},
                     {QStringLiteral("device-planted"), planted, Standing::unconfirmed, false},
                     {QStringLiteral("device-let-in"), QByteArray(32, '\x04'), Standing::admittedByRevoked, false,
                      QStringLiteral("device-old"), 1'700'000'100},
                     {QStringLiteral("device-old"), QByteArray(32, '\x03'), Standing::revoked, false}};
    shown.memberCode = QStringLiteral("0123456789abcdef01234567");
    open(Phase::rotationRequired);
    // open() takes no members, so the full snapshot is put into the session afterwards and fetched
    // by the refresh. The wait compares the whole snapshot, so the sheet is not opened on the old
    // one.
    session().snapshot = shown;
    // Just device-b gets a name. For the others the lookup returns nothing and the sheet has to
    // fall back to the device id.
    model->setDeviceNames([](const QString& id) -> std::optional<QString> {
        if (id == QStringLiteral("device-b"))
            return QStringLiteral("书房台式机");
        return std::nullopt;
    });
    click("vault.refresh");
    ASSERT_TRUE(waitUntil([&] { return !model->busy() && model->snapshot() == shown; }, 30000));
    EXPECT_EQ(find<StyledLabel>("vault.memberCode")->text(), *shown.memberCode);

    click("vault.rotate");
    QPointer<DesktopVaultRotationSheet> sheet = view->rotationSheet();
    ASSERT_TRUE(sheet && sheet->isVisible());
    // Collects the label texts under one section of the sheet anew at each call, so it can be used
    // again after a member has moved to another section. A section that does not exist gives an
    // empty string.
    const auto texts = [&](const char* section) {
        QStringList out;
        if (auto* box = sheet->findChild<QWidget*>(QString::fromLatin1(section)))
            for (StyledLabel* label : box->findChildren<StyledLabel*>())
                out.append(label->text());
        return out.join(u'|');
    };
    EXPECT_TRUE(texts("vault.rotationRecipients").contains(QStringLiteral("书房台式机")));
    EXPECT_TRUE(texts("vault.rotationRecipients").contains(QStringLiteral("device-a（此电脑）")));
    EXPECT_TRUE(texts("vault.rotationRecipients").contains(VaultMemberCodes::fingerprint(QByteArray(32, '\x02'))));
    EXPECT_FALSE(texts("vault.rotationRecipients").contains(QStringLiteral("device-planted")));
    EXPECT_TRUE(texts("vault.rotationUnconfirmed").contains(QStringLiteral("device-planted")));
    EXPECT_TRUE(texts("vault.rotationUnconfirmed").contains(QStringLiteral("未经本保险库确认")));
    EXPECT_TRUE(texts("vault.rotationUnconfirmed").contains(VaultMemberCodes::fingerprint(planted)));
    // Who let a recipient in, and a device let in by one revoked since.
    EXPECT_TRUE(texts("vault.rotationRecipients").contains(QStringLiteral("由 device-a 于 ")))
        << texts("vault.rotationRecipients").toStdString();
    EXPECT_TRUE(texts("vault.rotationUnconfirmed").contains(QStringLiteral("由已撤销的设备加入")));
    EXPECT_TRUE(sheet->findChild<TWSwitch*>(QStringLiteral("vault.memberExclude.device-b")))
        << "a vouched member may be left out too";
    EXPECT_FALSE(sheet->findChild<TWSwitch*>(QStringLiteral("vault.memberExclude.device-a"))) << "never this computer";
    EXPECT_TRUE(texts("vault.rotationExcluded").contains(QStringLiteral("device-old")));
    EXPECT_TRUE(texts("vault.rotationExcluded").contains(QStringLiteral("已撤销")));
    // Two members are still undecided here, device-planted and device-let-in, and the rotation
    // cannot be prepared while either is open.
    EXPECT_FALSE(sheet->prepareButton()->isEnabled()) << "not before the unconfirmed member is decided";
    processPendingEvents();
    renderSheet(sheet.data(), QStringLiteral("account"), QStringLiteral("vault-rotation-sheet"), ColorScheme::light);

    // A code of the wrong form never reaches the session.
    QTest::keyClicks(sheet->codeField(QStringLiteral("device-planted")), QStringLiteral("12345"));
    // Five characters cannot be a member code, which has 24. The model leaves a notice and the
    // session records no confirmation.
    sheet->confirm(QStringLiteral("device-planted"));
    ASSERT_TRUE(waitUntil([&] { return model->notice().has_value(); }, 30000));
    EXPECT_FALSE(session().lastConfirmation);
    // A well-formed one goes to the session, normalized.
    sheet->codeField(QStringLiteral("device-planted"))->clear();
    QTest::keyClicks(sheet->codeField(QStringLiteral("device-planted")),
                     QStringLiteral(" ABCDEF0123456789ABCDEF01"));
    sheet->confirm(QStringLiteral("device-planted"));
    ASSERT_TRUE(waitUntil([&] { return session().lastConfirmation.has_value(); }, 30000));
    // The leading space is gone and the letters are lower case by the time the session sees the
    // code.
    EXPECT_EQ(*session().lastConfirmation,
              std::pair(QStringLiteral("device-planted"), QStringLiteral("abcdef0123456789abcdef01")));

    // The scripted session records the confirmation but its members stay as they were, so both
    // undecided members are settled by leaving them out. The button becomes available after the
    // second one.
    for (const char* undecided : {"vault.memberExclude.device-planted", "vault.memberExclude.device-let-in"}) {
        auto* exclude = sheet->findChild<TWSwitch*>(QString::fromLatin1(undecided));
        ASSERT_NE(exclude, nullptr) << undecided;
        exclude->click();
        processPendingEvents();
    }
    ASSERT_TRUE(waitUntil([&] { return sheet->prepareButton()->isEnabled(); }, 30000));
    EXPECT_TRUE(texts("vault.rotationExcluded").contains(QStringLiteral("device-planted")));
    // The hook makes the scripted rotation end in the backup phase, as a prepared rotation does;
    // the sheet is expected to close after that.
    session().after[QStringLiteral("rotate")] = [](ScriptedVaultSession& s) {
        s.snapshot.phase = Phase::rotationBackup;
    };
    sheet->prepareButton()->click();
    ASSERT_TRUE(waitUntil([&] { return session().lastExcluding.has_value() && !model->busy(); }, 30000));
    // The set holds just the members switched off by hand. The revoked device-old is not in it,
    // though the sheet lists it as excluded.
    EXPECT_EQ(*session().lastExcluding,
              (std::set<QString>{QStringLiteral("device-planted"), QStringLiteral("device-let-in")}));
    EXPECT_TRUE(!sheet || !sheet->isVisible()) << "the sheet closes once the rotation is prepared";
}

// --- pictures ------------------------------------------------------------------------------------

class VaultWindowRender : public VaultWindowTest, public ::testing::WithParamInterface<ColorScheme> {
protected:
    // As a member of the fixture it is in place before the test body runs and outlasts TearDown,
    // so the windows are created, drawn and destroyed under the appearance of the parameter.
    ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

TEST_P(VaultWindowRender, EveryState)
{
    const QString scheme = GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
    const struct {
        const char* name;
        Phase phase;
        bool withRequests;
        bool withOwnRequest;
        // The default lets the other rows leave the field out; just the last one sets it.
        bool revoked = false;
    } states[] = {
        {"not-created", Phase::notCreated, false, false},
        {"locked", Phase::locked, false, false},
        {"pending-unlock", Phase::pendingUnlock, false, true},
        {"creation-backup", Phase::creationBackup, false, false},
        {"rotation-backup", Phase::rotationBackup, false, false},
        {"pending-recovery", Phase::pendingRecovery, false, false},
        {"unlocked", Phase::unlocked, false, false},
        {"unlocked-requests", Phase::unlocked, true, false},
        {"rotation-required", Phase::rotationRequired, false, false},
        {"migration-required", Phase::migrationRequired, false, false},
        {"excluded", Phase::excluded, false, false},
        {"excluded-revoked", Phase::excluded, false, false, true},
    };
    // Each picture is compared with the one before it, so the order of the rows counts: unlocked
    // with and without requests, and excluded with and without a revocation, stand next to each
    // other to show that the difference is drawn.
    QImage previous;
    for (const auto& state : states) {
        SCOPED_TRACE(state.name);
        // Called by hand to close the window of the former state. The framework calls it once more
        // after the test, which does no harm, since the pointers it resets may be null.
        TearDown();
        // TearDown has emptied next, and the old sessions still carry the former state's script,
        // so a new set is needed before open() can use session().
        sessions = ScriptedVaultSessions{};
        std::vector<VaultUnlockRequest> requests;
        if (state.withRequests)
            requests = {vaultTestRequest(kNow + 100, QStringLiteral("laptop-2")),
                        vaultTestRequest(kNow + 100, QStringLiteral("workstation-7"))};
        open(state.phase, requests,
             state.withOwnRequest ? std::optional(vaultTestRequest(kNow + 100, QStringLiteral("this"))) : std::nullopt);
        if (state.revoked) {
            session().snapshot.exclusion = VaultExclusion::revoked;
            session().snapshot.revokedBy = VaultRevocationEntry{QStringLiteral("workstation-7"), kNow - 3600};
            click("vault.refresh");
            ASSERT_TRUE(waitUntil([&] { return !model->busy() && model->snapshot() && model->snapshot()->revokedBy; },
                                  30000));
        }
        processPendingEvents();
        const QImage picture = view->grab().toImage();
        renderSheet(view.get(), QStringLiteral("account"),
                    QStringLiteral("vault-%1-%2").arg(QString::fromLatin1(state.name), scheme), GetParam());
        // Each state draws something else than the one before it.
        if (!previous.isNull()) {
            // The first state has no predecessor and is just drawn.
            EXPECT_NE(picture, previous);
        }
        previous = picture;
    }

    // Busy and hidden.
    session().hold(QStringLiteral("refresh"));
    click("vault.refresh");
    processPendingEvents();
    renderSheet(view.get(), QStringLiteral("account"), QStringLiteral("vault-busy-%1").arg(scheme), GetParam());
    session().openAll();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 30000));
    deactivate();
    processPendingEvents();
    const QImage covered = view->grab().toImage();
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    // Without the build directory in the environment the picture is not written to disk; the
    // checks of its colours below run all the same.
    if (!base.isEmpty()) {
        QDir().mkpath(base + QStringLiteral("/render/account"));
        EXPECT_TRUE(covered.save(base + QStringLiteral("/render/account/vault-hidden-%1.png").arg(scheme)));
    }
    // The cover is one colour almost everywhere, bar its label: none of the
    // content shows through.
    const QRgb fill = TW::canvasSolid().resolve(GetParam()).rgb();
    // The lower bound shows that the label was drawn, the upper one that nothing larger is
    // visible. At 620 by 740 and a pixel ratio of 1 there are 458,800 pixels, so between about 229
    // and 22,940 of them may differ from the fill.
    EXPECT_GT(paintedShare(covered, fill), 0.0005);
    EXPECT_LT(paintedShare(covered, fill), 0.05);
}

// Runs the picture test once for each appearance; the scheme is part of the file names, so the two
// runs do not overwrite each other's pictures.
INSTANTIATE_TEST_SUITE_P(Appearances, VaultWindowRender, ::testing::Values(ColorScheme::light, ColorScheme::dark));

} // namespace
} // namespace tw::test
