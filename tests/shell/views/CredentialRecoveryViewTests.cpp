// The credential-recovery sheet driven offscreen over an in-memory keyring:
// one read at a time with every button disabled meanwhile, "全部授权" reading
// what is not yet readable, the results forgotten when a fingerprint of the
// list changes and kept over a rename, closing during a read storing
// nothing, and its pictures in both appearances.
#include "shell/views/CredentialRecoveryView.h"

#include "design/SheetRenderSupport.h"
#include "design/views/TWSurfaces.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "rdp/RDPCredentialStore.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>

namespace tw {
namespace {

using Result = DesktopCredentialRecoveryResult;

// Each call makes a new id, so two records with the same name are still different targets. Port 22
// and the user "ops" match the login that the Sheet constructor saves for web and db; with another
// port or user the saved login would no longer fit the record.
ManagedServer linuxServer(const QString& name, const QString& host)
{
    ManagedServer record;
    record.id = makeUuid();
    record.name = name;
    record.kind = ServerKind::linux;
    record.host = host;
    record.port = 22;
    record.username = QStringLiteral("ops");
    return record;
}

// The new id is also the key under which the Sheet constructor saves the desktop login, so a
// record made by a second call, such as "lab" further down, has no saved login.
ManagedRDPConnection desktop(const QString& name)
{
    ManagedRDPConnection record;
    record.id = makeUuid();
    record.displayName = name;
    record.host = QStringLiteral("10.0.0.20");
    record.port = 3389;
    record.username = QStringLiteral("Admin");
    return record;
}

// Members are built in the order written: the revision and pin stores refer to *defaults, and the
// keychain needs both the secrets and the revisions. Keep a member below everything it is built
// from.
struct Sheet {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    PVECredentialRevisionStore revisions{*defaults};
    PVECertificateTrustStore pins{*defaults};
    // One in-memory store stands behind the keychain, the desktop logins and the host keys, so
    // locking it, counting its calls or holding its reads affects all three.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<KeychainManager> keychain = std::make_shared<KeychainManager>(secrets, revisions);
    std::shared_ptr<RDPCredentialStore> rdp = std::make_shared<RDPCredentialStore>(secrets);
    std::shared_ptr<DesktopSSHHostKeyStore> hostKeys =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);
    // web: a login and an approved key (readable); db: a login without an
    // approved key (needs verification); office: a desktop login (read with
    // its domain); bare: nothing saved.
    ManagedServer web = linuxServer(QStringLiteral("web"), QStringLiteral("web.example"));
    ManagedServer db = linuxServer(QStringLiteral("db"), QStringLiteral("db.example"));
    ManagedServer bare = linuxServer(QStringLiteral("bare"), QStringLiteral("bare.example"));
    ManagedRDPConnection office = desktop(QStringLiteral("office"));
    // Reads of the keyring that wait until the test lets them go.
    std::atomic<bool> holding{false};
    // The two semaphores form a handshake: a read adds to held when it arrives and then takes one
    // permit from release. The test takes from held and gives to release. The read has to wait on
    // another thread than the test's, or the click that started it would never return.
    QSemaphore held;
    QSemaphore release;
    std::unique_ptr<DesktopCredentialRecoveryView> view;

    // The logins and the approved key are written before the responder is installed and before the
    // view exists, so preparing the keyring cannot be held up or mistaken for a read of the sheet.
    Sheet()
    {
        // Saved by an earlier run: the sheet's stores have read nothing yet.
        KeychainManager earlierKeychain(secrets, revisions);
        RDPCredentialStore earlierRDP(secrets);
        for (const ManagedServer* server : {&web, &db}) {
            waitFor(earlierKeychain.saveSSHCredential({server->host, 22, QStringLiteral("ops"), QStringLiteral("pw"),
                                                 std::nullopt, Date::now()},
                                                uuidText(server->id)));
        }
        hostKeys->saveApprovedHostKeySync(
            QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAFfDJdSYK4es1zxdnSkd507OPKpZGe2g7/u49XPPbbn"),
            web.host, 22, std::nullopt);
        waitFor(earlierRDP.saveCredential({QStringLiteral("Admin"), QStringLiteral("pw"), std::nullopt}, office.id));
        // Arrival is reported before the wait begins; the other way round, waitHeld() would time
        // out while the read sat blocked. Returning nullopt leaves the answer to what the store
        // itself contains. The lambda uses this object's semaphores, so no read may still be
        // waiting in it when the Sheet is gone.
        secrets->setResponder([this](const MemorySecretStore::Call&) -> std::optional<SecretReadResult> {
            if (holding) {
                held.release();
                release.acquire();
            }
            return std::nullopt;
        });
        view = std::make_unique<DesktopCredentialRecoveryView>(targets(), stores());
        view->show();
    }
    // The order matters. Clearing holding lets later reads pass, the 100 permits free those
    // already waiting, for instance after a failed ASSERT, and then the view goes while the stores
    // it was given still exist.
    ~Sheet()
    {
        holding = false;
        release.release(100);
        view.reset();
    }

    // The pin store is passed as a plain pointer while the others are shared, so the view must not
    // outlive this Sheet's pins.
    CredentialRecoveryStores stores() const { return {keychain, rdp, secrets, hostKeys, &pins}; }
    // The order here fixes the row numbers used throughout the tests: 0 is web, 1 is db, 2 is bare
    // and 3 is office.
    QList<DesktopCredentialRecoveryTarget> targets() const
    {
        return {DesktopCredentialRecoveryTarget::forServer(web, &pins),
                DesktopCredentialRecoveryTarget::forServer(db, &pins),
                DesktopCredentialRecoveryTarget::forServer(bare, &pins),
                DesktopCredentialRecoveryTarget::forRDP(office)};
    }
    // Looks the result up by the view's current target and not by a remembered row, so after
    // setTargets() the same index asks about the new target.
    std::optional<Result> result(int index) const { return view->result(view->targets()[index]); }
    // A read reached the keyring and waits there.
    bool waitHeld()
    {
        // tryAcquire with a timeout of 0 never blocks, which lets waitUntil keep polling. A
        // success uses up the arrival, so one call accounts for one held read.
        return test::waitUntil([&] { return held.tryAcquire(1, 0); }, 10000);
    }
    bool waitForRun()
    {
        // A view that is not reading satisfies this at once, so it proves a run has ended only if
        // one was started before. The results checked afterwards show that it took place.
        return test::waitUntil([&] { return !view->isReading(); }, 10000);
    }
    // Every button of the sheet that starts a read.
    QList<QAbstractButton*> readButtons() const
    {
        QList<QAbstractButton*> buttons{view->readAllButton()};
        for (int index = 0; index < view->targets().size(); ++index)
            buttons << view->checkButton(index) << view->authorizeButton(index);
        return buttons;
    }
};

TEST(CredentialRecoveryView, WithoutTargetsItSaysSoAndCannotReadAll)
{
    DesktopCredentialRecoveryView view({}, {});
    view.show();
    const auto* empty = view.findChild<QLabel*>(QStringLiteral("recoveryEmpty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), QStringLiteral("暂无连接或模型配置"));
    EXPECT_TRUE(view.findChildren<QWidget*>(QStringLiteral("recoveryRow")).isEmpty());
    EXPECT_FALSE(view.readAllButton()->isEnabled());
    // Return starts reading all, as a later test uses it; with an empty list the key must not get
    // round the disabled button.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_FALSE(view.isReading());
}

TEST(CredentialRecoveryView, OneReadAtATimeWithItsRowReadingAndEveryButtonDisabled)
{
    Sheet s;
    for (int index = 0; index < 4; ++index)
        EXPECT_EQ(s.view->statusText(index), QStringLiteral("尚未检查"));
    // value(0) gives a null pointer when no label is found, so the assertion below reports the
    // failure instead of an index going out of range.
    const auto* id = s.view->findChildren<QLabel*>(QStringLiteral("recoveryID")).value(0);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->text(), QStringLiteral("server:") + uuidText(s.web.id));

    // Set before the click, since a read that reached the keyring earlier would run through and
    // leave no moment in which to see the reading state.
    s.holding = true;
    s.view->authorizeButton(1)->click();
    ASSERT_TRUE(s.waitHeld());
    // The running read is named by its target's fingerprint, not by a row number.
    EXPECT_EQ(s.view->reading(), s.view->targets()[1].fingerprint());
    EXPECT_EQ(s.view->statusText(1), QStringLiteral("正在读取…"));
    for (const int other : {0, 2, 3})
        EXPECT_EQ(s.view->statusText(other), QStringLiteral("尚未检查"));
    for (QAbstractButton* button : s.readButtons())
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
    // A start while a read runs does nothing.
    s.view->startReading(s.view->targets()[0], false);
    s.view->startReadingAll();
    EXPECT_EQ(s.view->reading(), s.view->targets()[1].fingerprint());

    // Cleared before the permit is given: if the target needs a second keyring read, that one then
    // passes, while with holding still true it would wait for a permit that nobody gives.
    s.holding = false;
    s.release.release();
    ASSERT_TRUE(s.waitForRun());
    EXPECT_EQ(s.result(1), Result::needsVerification());
    EXPECT_EQ(s.view->statusText(1), Result::needsVerification().statusText());
    // The two starts made during the read were dropped and not queued; a queued one would have
    // left a result for row 0.
    EXPECT_EQ(s.result(0), std::nullopt);
    for (QAbstractButton* button : s.readButtons())
        EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
}

TEST(CredentialRecoveryView, ReadingAllSkipsWhatIsReadableAndReadsTheRestWithThePromptAllowed)
{
    Sheet s;
    s.view->checkButton(0)->click();
    ASSERT_TRUE(s.waitForRun());
    EXPECT_EQ(s.result(0), Result::readable());
    // The calls of the web check are forgotten here, so the read count below starts at zero after
    // it.
    s.secrets->resetCalls();
    // The collection locks meanwhile: a check without the prompt needs the
    // user, reading all asks for it.
    s.secrets->setLocked(true);
    s.view->checkButton(3)->click();
    ASSERT_TRUE(s.waitForRun());
    EXPECT_EQ(s.result(3), Result::authorizationRequired());
    EXPECT_EQ(s.secrets->callCount(MemorySecretStore::Operation::read), 1u) << "the web login came from the cache";

    s.secrets->resetCalls();
    // Attached before the key press so that the end of the run cannot be missed. One signal is
    // expected for the whole run, although db, bare and office are all read in it.
    QSignalSpy finished(s.view.get(), &DesktopCredentialRecoveryView::readingFinished);
    QTest::keyClick(s.view.get(), Qt::Key_Return);
    ASSERT_TRUE(s.waitForRun());
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(s.result(0), Result::readable());
    EXPECT_EQ(s.result(1), Result::needsVerification());
    EXPECT_EQ(s.result(2), Result::missing());
    // The desktop login was saved with nullopt as its domain, and that value comes back in the
    // result and turns into the "未设置" of the status text.
    EXPECT_EQ(s.result(3), Result::rdpReadable(std::nullopt));
    EXPECT_EQ(s.view->statusText(3), QStringLiteral("本机凭据可读取 · 域：未设置；请核对连接信息"));
    QStringList read;
    for (const MemorySecretStore::Call& call : s.secrets->calls()) {
        // The record of calls can hold other operations too; just the reads have to carry the
        // permission to prompt and go into the list of accounts.
        if (call.operation != MemorySecretStore::Operation::read)
            continue;
        EXPECT_TRUE(call.allowsInteraction);
        read.append(call.account);
    }
    EXPECT_FALSE(read.contains(uuidText(s.web.id))) << "a readable target is not read again";
    EXPECT_TRUE(read.contains(uuidText(s.db.id)));
    EXPECT_TRUE(read.contains(uuidText(s.office.id)));

    // Again: needsVerification and rdpReadable are read again, readable not.
    s.secrets->resetCalls();
    s.view->startReadingAll();
    ASSERT_TRUE(s.waitForRun());
    EXPECT_EQ(s.secrets->readCount(KeychainManager::sshPasswordService, uuidText(s.web.id)), 0u);
    EXPECT_EQ(s.secrets->readCount(RDPCredentialStore::service, uuidText(s.office.id)), 1u);
}

TEST(CredentialRecoveryView, AnEditedAddressForgetsEveryResultAndStopsTheRunARenameKeepsThem)
{
    Sheet s;
    s.view->startReadingAll();
    ASSERT_TRUE(s.waitForRun());
    ASSERT_EQ(s.result(0), Result::readable());

    // The copy keeps id, host, port and user, so the fingerprint stays the same and the results
    // survive, while the row still takes the new title.
    ManagedServer renamed = s.web;
    renamed.name = QStringLiteral("web-renamed");
    QList<DesktopCredentialRecoveryTarget> targets = s.targets();
    targets[0] = DesktopCredentialRecoveryTarget::forServer(renamed, &s.pins);
    s.view->setTargets(targets);
    EXPECT_EQ(s.result(0), Result::readable());
    EXPECT_EQ(s.result(3), Result::rdpReadable(std::nullopt));
    EXPECT_EQ(s.view->findChildren<QLabel*>(QStringLiteral("recoveryTitle")).value(0)->text(),
              QStringLiteral("web-renamed"));

    // A read under way when the address changes: it stops, its answer is
    // dropped, every row starts over.
    s.holding = true;
    s.view->authorizeButton(1)->click();
    ASSERT_TRUE(s.waitHeld());
    ManagedServer moved = s.db;
    // The host counts towards the fingerprint, unlike the name, so this one edit makes the list a
    // different one.
    moved.host = QStringLiteral("db2.example");
    targets[1] = DesktopCredentialRecoveryTarget::forServer(moved, &s.pins);
    s.view->setTargets(targets);
    // The view stops reading at once, although the keyring read itself is still blocked on the
    // semaphore.
    EXPECT_FALSE(s.view->isReading());
    s.holding = false;
    s.release.release();
    // A dropped answer leaves no signal to wait for, so the event loop runs for 200 ms to give the
    // late answer time to arrive and do harm if it could.
    QTest::qWait(200);
    // Rows whose own target did not change are checked as well: web was readable until now and
    // loses its result because of the edit to db.
    for (int index = 0; index < 4; ++index) {
        EXPECT_EQ(s.result(index), std::nullopt);
        EXPECT_EQ(s.view->statusText(index), QStringLiteral("尚未检查"));
    }
    for (QAbstractButton* button : s.readButtons())
        EXPECT_TRUE(button->isEnabled());

    // A target added: rows for the new list, nothing read.
    targets.append(DesktopCredentialRecoveryTarget::forRDP(desktop(QStringLiteral("lab"))));
    s.view->setTargets(targets);
    EXPECT_EQ(s.view->findChildren<QWidget*>(QStringLiteral("recoveryRow")).size(), 5);
    EXPECT_EQ(s.view->statusText(4), QStringLiteral("尚未检查"));
}

TEST(CredentialRecoveryView, ClosingDuringAReadStoresNothing)
{
    // Each way of closing needs its own Sheet, because the closed view deletes itself.
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "the close button");
        Sheet s;
        EXPECT_EQ(s.view->closeButton()->accessibleName(), QStringLiteral("关闭本机凭据读取"));
        s.holding = true;
        s.view->startReadingAll();
        ASSERT_TRUE(s.waitHeld());
        // Ownership is given up here since the view goes away by itself after closing; a
        // unique_ptr still holding it would delete it a second time. The QPointer turns null at
        // that moment, and the Sheet's destructor then finds nothing to reset.
        QPointer<DesktopCredentialRecoveryView> view = s.view.release();
        QSignalSpy finished(view.data(), &DesktopCredentialRecoveryView::readingFinished);
        if (escape)
            QTest::keyClick(view.data(), Qt::Key_Escape);
        else
            view->closeButton()->click();
        // The view may already be deleted or merely hidden at this point, and both count as
        // closed. The checks that need a living view are therefore guarded.
        EXPECT_FALSE(view.isNull() ? false : view->isVisible());
        if (!view.isNull()) {
            EXPECT_FALSE(view->isReading());
            EXPECT_EQ(view->result(view->targets()[0]), std::nullopt);
        }
        s.holding = false;
        s.release.release();
        QTest::qWait(200);
        if (!view.isNull()) {
            EXPECT_EQ(view->result(view->targets()[0]), std::nullopt) << "the answer that came late was dropped";
            EXPECT_EQ(finished.count(), 0);
        }
        EXPECT_TRUE(test::waitUntil([&] { return view.isNull(); })) << "the closed sheet goes away";
    }
}

TEST(CredentialRecoveryView, PaintsInBothAppearances)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        Sheet s;
        s.view->startReadingAll();
        ASSERT_TRUE(s.waitForRun());
        // The second read is held on the bare row, so each picture shows finished results in three
        // rows and a running read in the fourth.
        s.holding = true;
        s.view->authorizeButton(2)->click();
        ASSERT_TRUE(s.waitHeld());
        const QString name = scheme == ColorScheme::light ? QStringLiteral("credential-recovery-light")
                                                          : QStringLiteral("credential-recovery-dark");
        EXPECT_EQ(s.view->size(), QSize(720, 600));
        test::renderSheet(s.view.get(), QStringLiteral("shell"), name, scheme);
        test::expectNoSqueezedLabels(s.view.get());
        // The read is let go and waited for before the Sheet ends, so the view is at rest when it
        // is destroyed.
        s.holding = false;
        s.release.release();
        ASSERT_TRUE(s.waitForRun());
    }
}

} // namespace
} // namespace tw
