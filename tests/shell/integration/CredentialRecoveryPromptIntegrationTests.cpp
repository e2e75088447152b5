// Credential recovery against the tests' own Secret Service that prompts, on
// a private session bus, through the program's SecretServiceStore
// (libsecret): with the collection locked, a read without the prompt needs
// the user and shows none; a read with it shows the unlock prompt, and the
// answer decides: typed password, readable; dismissed, cancelled. The sheet
// reads all targets with one prompt per locked collection, and closing it
// while a prompt waits dismisses that prompt and stores nothing.
#include "ai/models/AIModelCredentialStore.h"
#include "foundation/Async.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "rdp/RDPCredentialStore.h"
#include "shell/CredentialRecovery.h"
#include "design/views/TWSurfaces.h"
#include "shell/views/CredentialRecoveryView.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "support/PromptingSecretService.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// The initializer runs before main, so the environment is in place before the tests start. Nothing
// reads the pointer, hence the attribute.
[[maybe_unused]] auto* const secretsEnvironment = addPromptingSecretServiceEnvironment();

using Answer = PromptingSecretService::Answer;
using Result = DesktopCredentialRecoveryResult;

// A public host key in OpenSSH text form, which saveAndLock stores as the approved key of the web
// server.
const QString approvedKey =
    QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAFfDJdSYK4es1zxdnSkd507OPKpZGe2g7/u49XPPbbn");

// The program's stores over the Secret Service, new for each run (nothing
// cached), and the records whose credentials an earlier run saved.
struct Program {
    // The fields are built in the order they stand and later ones use earlier ones: revisions and
    // pins take the settings, and keychain takes secrets and revisions. Moving a field above one
    // it uses would hand over an object not yet built.
    std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    PVECredentialRevisionStore revisions{*defaults};
    PVECertificateTrustStore pins{*defaults};
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretServiceStore>();
    std::shared_ptr<KeychainManager> keychain = std::make_shared<KeychainManager>(secrets, revisions);
    std::shared_ptr<RDPCredentialStore> rdp = std::make_shared<RDPCredentialStore>(secrets);
    std::shared_ptr<DesktopSSHHostKeyStore> hostKeys =
        std::make_shared<DesktopSSHHostKeyStore>(QString::fromLatin1(kSSHHostPinService), secrets);

    // The pins go out as a plain pointer, so the Program must outlive whatever keeps the result.
    // The tests declare it before the sheet for this reason.
    CredentialRecoveryStores stores() const { return {keychain, rdp, secrets, hostKeys, &pins}; }
};

// Holds the records without their secrets, so a test has to get the secrets back from the service.
struct Saved {
    ManagedServer web;
    ManagedServer cluster;
    AIModelConfiguration model;
    ManagedRDPConnection office;

    // The tests rely on this order: 0 is the Linux login, 1 the Proxmox token, 2 the model key, 3
    // the desktop login. Case targets, sheet rows and authorize buttons use the same positions.
    QList<DesktopCredentialRecoveryTarget> targets(const PVECertificateTrustStore* pins) const
    {
        return {DesktopCredentialRecoveryTarget::forServer(web, pins),
                DesktopCredentialRecoveryTarget::forServer(cluster, pins),
                DesktopCredentialRecoveryTarget::forModel(model), DesktopCredentialRecoveryTarget::forRDP(office)};
    }
};

// Saves a Linux login with its approved host key, a Proxmox token (saved
// before tokens were bound), a model key and a desktop login, then locks the
// collection.
Saved saveAndLock()
{
    Saved saved;
    saved.web.id = makeUuid();
    saved.web.name = QStringLiteral("web");
    saved.web.kind = ServerKind::linux;
    saved.web.host = QStringLiteral("web.example");
    saved.web.port = 22;
    saved.web.username = QStringLiteral("ops");
    saved.cluster.id = makeUuid();
    saved.cluster.name = QStringLiteral("cluster");
    saved.cluster.kind = ServerKind::pve;
    saved.cluster.host = QStringLiteral("pve.example");
    saved.cluster.port = 8006;
    saved.cluster.username = QStringLiteral("root@pam");
    saved.model.id = makeUuid();
    saved.model.provider = QStringLiteral("openai");
    saved.model.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://api.example.com/v1"));
    saved.model.model = QStringLiteral("gpt-4o");
    saved.office.id = makeUuid();
    saved.office.displayName = QStringLiteral("office");
    saved.office.host = QStringLiteral("10.0.0.20");
    saved.office.port = 3389;
    saved.office.username = QStringLiteral("Admin");

    // This Program ends with the function, so the one that reads later shares no store object with
    // it.
    Program earlier;
    // Each asynchronous save is waited for, so that it is complete before the collection is locked
    // at the end. A save still under way then could meet the lock.
    waitFor(earlier.keychain->saveSSHCredential({saved.web.host, 22, saved.web.username, QStringLiteral("pw"),
                                                 std::nullopt, Date::now()},
                                                uuidText(saved.web.id)));
    // The key is filed by host and port, not by the server's id, so both must match the web
    // record.
    earlier.hostKeys->saveApprovedHostKeySync(approvedKey, saved.web.host, 22, std::nullopt);
    // The empty last field leaves the token without a binding. That is why reading it successfully
    // later gives needsVerification and not readable.
    waitFor(earlier.keychain->saveToken({QStringLiteral("root@pam!ops"), QStringLiteral("secret"), Date::now(),
                                         std::nullopt},
                                        uuidText(saved.cluster.id)));
    AIModelCredentialStore models(earlier.secrets);
    waitFor(models.saveAPIKey(QStringLiteral("sk-test"), saved.model));
    waitFor(earlier.rdp->saveCredential({saved.office.username, QStringLiteral("pw"), QStringLiteral("CORP")},
                                        saved.office.id));
    promptingSecretService().lock();
    return saved;
}

class CredentialRecoveryPrompt : public PromptingSecretServiceTest {};

// Takes the four targets through three situations: no prompt allowed, prompt answered, prompt
// dismissed. The expected result differs by target even for the same answer, so the table spells
// out all twelve.
TEST_F(CredentialRecoveryPrompt, TheUnlockPromptIsShownOnlyWhenAllowedAndItsAnswerDecides)
{
    struct Case {
        const char* name;
        int target;
        bool interactive;
        // Empty where no prompt is allowed, and then no answer is queued.
        std::optional<Answer> answer;
        Result expected;
    };
    const Case cases[] = {
        {"Linux login, without the prompt", 0, false, std::nullopt, Result::authorizationRequired()},
        {"Linux login, password typed", 0, true, Answer::unlock, Result::readable()},
        {"Linux login, prompt dismissed", 0, true, Answer::dismiss, Result::cancelled()},
        {"Proxmox token, without the prompt", 1, false, std::nullopt, Result::authorizationRequired()},
        {"Proxmox token, password typed", 1, true, Answer::unlock, Result::needsVerification()},
        {"Proxmox token, prompt dismissed", 1, true, Answer::dismiss, Result::cancelled()},
        {"model key, without the prompt", 2, false, std::nullopt, Result::authorizationRequired()},
        {"model key, password typed", 2, true, Answer::unlock, Result::readable()},
        {"model key, prompt dismissed", 2, true, Answer::dismiss, Result::cancelled()},
        {"desktop login, without the prompt", 3, false, std::nullopt, Result::authorizationRequired()},
        {"desktop login, password typed", 3, true, Answer::unlock, Result::rdpReadable(QStringLiteral("CORP"))},
        // The RDP store counts a dismissed prompt as still needing the user.
        {"desktop login, prompt dismissed", 3, true, Answer::dismiss, Result::authorizationRequired()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PromptingSecretService& service = promptingSecretService();
        // Clears what the previous case left behind, so the prompts and reads counted below belong
        // to this case. It must come before saveAndLock, which needs a collection it can write to.
        service.reset();
        const Saved saved = saveAndLock();
        if (c.answer)
            service.setAnswers({*c.answer});
        Program program;
        // The pins belong to the reading Program, so the targets are made after it and not by
        // saveAndLock.
        const DesktopCredentialRecoveryTarget target = saved.targets(&program.pins)[c.target];

        EXPECT_EQ(waitFor(readCredential(target, c.interactive, program.stores())), c.expected);
        EXPECT_EQ(service.prompts().size(), c.interactive ? 1 : 0);
        // An empty optional is unequal to Answer::unlock, so the cases without a prompt are held
        // to the same rule as the dismissed ones: still locked, and nothing read.
        EXPECT_EQ(service.isLocked(), c.answer != Answer::unlock);
        EXPECT_EQ(service.reads().isEmpty(), c.answer != Answer::unlock)
            << "a secret leaves the service only once unlocked";
    }
}

// The first target meets the dismissed prompt and is cancelled, but reading goes on. The second
// prompts again and unlocks the collection, and the last two find it open. That makes two prompts
// for four targets.
TEST_F(CredentialRecoveryPrompt, ReadingAllPromptsUntilTheCollectionIsUnlockedThenReadsTheRest)
{
    PromptingSecretService& service = promptingSecretService();
    const Saved saved = saveAndLock();
    // The first prompt is dismissed, the second answered.
    service.setAnswers({Answer::dismiss, Answer::unlock});
    Program program;
    DesktopCredentialRecoveryView sheet(saved.targets(&program.pins), program.stores());
    sheet.show();
    // The spy is attached before the click so that no signal is missed. Its count runs on through
    // both rounds, 1 after the first and 2 after the second.
    QSignalSpy finished(&sheet, &DesktopCredentialRecoveryView::readingFinished);
    sheet.readAllButton()->click();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 30000));

    // Results are looked up by target, while the status text is looked up by row number.
    const auto targets = sheet.targets();
    EXPECT_EQ(sheet.result(targets[0]), Result::cancelled());
    EXPECT_EQ(sheet.result(targets[1]), Result::needsVerification());
    EXPECT_EQ(sheet.result(targets[2]), Result::readable());
    EXPECT_EQ(sheet.result(targets[3]), Result::rdpReadable(QStringLiteral("CORP")));
    EXPECT_EQ(sheet.statusText(0), QStringLiteral("已取消读取，原记录仍保留"));
    EXPECT_EQ(service.prompts().size(), 2) << "once unlocked, the rest is read without asking";
    EXPECT_FALSE(service.isLocked());

    // Again: the cancelled login is read now, without a prompt; the readable
    // model key is not read again.
    const int readsBefore = int(service.reads().size());
    sheet.readAllButton()->click();
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }, 30000));
    EXPECT_EQ(sheet.result(targets[0]), Result::readable());
    // Still two, because the collection has stayed unlocked since the first round.
    EXPECT_EQ(service.prompts().size(), 2);
    // The service's list of reads keeps growing, so the part before readsBefore is cut off to
    // leave the second round.
    const QStringList reads = service.reads().mid(readsBefore);
    // An entry is the service name, a space and the record's id, so the expected text has to be
    // put together in the same way.
    EXPECT_FALSE(reads.contains(AIModelCredentialStore::service + u' ' + uuidText(saved.model.id)));
    EXPECT_TRUE(reads.contains(KeychainManager::sshPasswordService + u' ' + uuidText(saved.web.id)));
}

// A held answer keeps the prompt open, which leaves time to look at the sheet in the middle of a
// read and then close it.
TEST_F(CredentialRecoveryPrompt, ClosingTheSheetWhileThePromptWaitsDismissesItAndStoresNothing)
{
    PromptingSecretService& service = promptingSecretService();
    const Saved saved = saveAndLock();
    service.setAnswers({Answer::hold});
    Program program;
    // The test does not delete the sheet itself. The QPointer turns null once closing has led to
    // its deletion, which the last check waits for.
    QPointer<DesktopCredentialRecoveryView> sheet =
        new DesktopCredentialRecoveryView(saved.targets(&program.pins), program.stores());
    sheet->show();
    // Row 2 is the model key.
    sheet->authorizeButton(2)->click();
    // The UI thread stays free while the prompt is up.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // Started after the click, so the ticks counted fall in the time after the read was asked for.
    ticker.start(20);
    // The sheet's state is checked only once the service holds the prompt. Before that the read
    // might not have got so far.
    ASSERT_TRUE(waitUntil([&] { return service.heldPrompts() == 1; }, 30000));
    EXPECT_TRUE(sheet->isReading());
    EXPECT_EQ(sheet->statusText(2), QStringLiteral("正在读取…"));
    // At 20 ms a tick, this wait leaves room for about five. Asking for more than none keeps a
    // slow machine from failing the test, while a blocked UI thread would still show as no ticks.
    QTest::qWait(100);
    EXPECT_GT(ticks, 0);

    sheet->closeButton()->click();
    // The dismissal has to travel over the bus to the service, so it is waited for and not checked
    // right after the click.
    EXPECT_TRUE(waitUntil([&] { return service.heldPrompts() == 0; }, 30000)) << "the waiting prompt was dismissed";
    EXPECT_TRUE(service.isLocked());
    EXPECT_TRUE(service.reads().isEmpty());
    // Deletion may come later than the close, from the event loop, so this too is waited for.
    EXPECT_TRUE(waitUntil([&] { return sheet.isNull(); }));
}

} // namespace
} // namespace tw::test
