/*
 * Runs each simulated computer of the end-to-end tests as a child process and drives it from the
 * test through one-line commands. The child is the same test binary started again: it reads
 * commands on standard input, works the program's real windows and stores, and writes one answer
 * line beginning with "@@ok" or "@@fail" for each non-blank command it serves. The parent finds
 * that marker among the rest of the output, so the order of answers is what ties them to commands.
 * A computer has to be prepared (folder, authority, keyring) before it is launched, and must be
 * given "start" before other commands except "pid". Beside these processes, a joiner plays a
 * further device inside the test process with its secrets in memory, and the fixture owns the fake
 * cloud and tears the computers down.
 */
#include "app/vault-support/VaultComputer.h"

#include "app/vault-support/SyncComputerCommands.h"

#include "account/DesktopPersonalAccountStore.h"
#include "account/DesktopVaultCoordinator.h"
#include "account/views/DesktopAccountViewParts.h"
#include "account/views/DesktopPersonalAccountView.h"
#include "account/views/DesktopVaultDeviceApprovalView.h"
#include "account/views/DesktopVaultRecoveryExporter.h"
#include "account/views/DesktopVaultRotationSheet.h"
#include "account/views/DesktopVaultUnlockView.h"
#include "app/TarnwickApp.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/DesktopAccountCoordinator.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/bindings/DesktopCloudPreparedBindings.h"
#include "cloud/vault/VaultPayloadRecords.h"
#include "cloud/DesktopCloudCredentialVault.h"
#include "cloud/DesktopCloudSession.h"
#include "cloud/DesktopCloudSessionFactory.h"
#include "cloud/DesktopOIDCBrowser.h"
#include "cloud/DesktopVaultKeyStore.h"
#include "cloud/DesktopVaultSession.h"
#include "cloud/KeychainItemAccess.h"
#include "cloud/vault/VaultKeyManager.h"
#include "foundation/MemorySecretStore.h"
#include "design/views/SheetControls.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/Async.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "shell/SettingsRouter.h"
#include "shell/views/DesktopSidebarAccountCard.h"
#include "shell/views/DesktopVaultWindow.h"
#include "shell/views/MainWindow.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "support/StubBrowser.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace tw::test {
namespace {

// The contract between launch(), which sets these variables, and the child, which reads them. The
// presence of the first one alone makes a process a child; its value is the computer's name.
constexpr const char* kRoleVariable = "TW_VAULT_COMPUTER";
constexpr const char* kOriginVariable = "TW_VAULT_COMPUTER_ORIGIN";
constexpr const char* kIssuerVariable = "TW_VAULT_COMPUTER_ISSUER";
constexpr const char* kAuthorityVariable = "TW_VAULT_COMPUTER_AUTHORITY";
constexpr const char* kFolderVariable = "TW_VAULT_COMPUTER_FOLDER";
// Bounds one wait in milliseconds, not one command: waitIdle() may use it twice, once for the
// vault and once for the sync pass, and a step may call waitIdle() more than once.
constexpr int kStepMs = 90000;
// How often a step the vault refused as busy is taken again.
constexpr int kBusyAttempts = 5;

// The window's answer to a step that met another operation of the vault:
// a pass of the program's sync loop that began after the step had waited
// for the vault to settle. Nothing was done; the user tries again.
const QString& busyNotice()
{
    // Compared character for character with the coordinator's notice. If the wording there changes
    // without this one, a busy refusal is taken for the step's own answer and is not tried again.
    static const QString text =
        QStringLiteral("保险库正在处理另一项操作（例如同步），未执行此操作。请稍后重试；本机资料仍保留。");
    return text;
}

// These names travel to the parent as the first part of state(), so tests compare against them;
// renaming one changes the protocol.
QString phaseName(DesktopVaultPhase phase)
{
    // Without a default label a compiler can warn when the enumeration gains a phase that has no
    // name here. The line after the switch serves a value outside the listed ones.
    switch (phase) {
    case DesktopVaultPhase::notCreated: return QStringLiteral("notCreated");
    case DesktopVaultPhase::locked: return QStringLiteral("locked");
    case DesktopVaultPhase::pendingUnlock: return QStringLiteral("pendingUnlock");
    case DesktopVaultPhase::creationBackup: return QStringLiteral("creationBackup");
    case DesktopVaultPhase::rotationBackup: return QStringLiteral("rotationBackup");
    case DesktopVaultPhase::pendingRecovery: return QStringLiteral("pendingRecovery");
    case DesktopVaultPhase::unlocked: return QStringLiteral("unlocked");
    case DesktopVaultPhase::rotationRequired: return QStringLiteral("rotationRequired");
    case DesktopVaultPhase::migrationRequired: return QStringLiteral("migrationRequired");
    case DesktopVaultPhase::excluded: return QStringLiteral("excluded");
    case DesktopVaultPhase::historySplit: return QStringLiteral("historySplit");
    }
    return QStringLiteral("unknown");
}

QString accountPhaseName(DesktopAccountPhase phase)
{
    // The locked-but-authenticated phase is reported as "signedIn", since this answer is about the
    // account and not the vault. Phases without a case of their own share the answer "other".
    switch (phase) {
    case DesktopAccountPhase::guest: return QStringLiteral("guest");
    case DesktopAccountPhase::authenticatedLocked: return QStringLiteral("signedIn");
    case DesktopAccountPhase::cleanupBlocked: return QStringLiteral("cleanupBlocked");
    default: return QStringLiteral("other");
    }
}

// A failed step of a command: its answer is "@@fail <why>".
using StepFailed = ComputerStepFailed;

// The reason is built before the condition is tested, also when the condition holds. An expression
// passed as `why` must therefore be valid in the good case too, which is why callers write
// value_or() and do not dereference an optional that may be empty.
void require(bool condition, const QString& why)
{
    requireStep(condition, why);
}

// The lines of standard input, read on a thread of their own so that the
// program's event loop keeps turning while the parent is silent. The reader
// cannot be joined (it may wait in a read until the parent closes the pipe,
// after the commands ended), so what it writes is shared with it and outlives
// this object.
class InputLines {
public:
    InputLines()
    {
        // The lambda copies the shared pointer, so the detached thread keeps the queue alive by
        // itself. Capturing `this` would leave it writing into a destroyed object once the
        // commands have ended.
        std::thread([shared = shared_] {
            std::string line;
            while (std::getline(std::cin, line)) {
                // The lock is taken after getline returned, not around it; held during a blocking
                // read it would stop next() and with it the event loop.
                std::lock_guard lock(shared->mutex);
                shared->lines.append(QString::fromStdString(line));
            }
            std::lock_guard lock(shared->mutex);
            // Set under the same lock as the lines, after the last of them was appended, so a
            // reader that sees the end also sees every line before it.
            shared->ended = true;
        }).detach();
    }
    // Gives the next queued line without blocking. With "a" queued and the input closed, the first
    // call returns "a" with `ended` false and the second returns nothing with `ended` true, so
    // commands sent just before the close are still served.
    std::optional<QString> next(bool& ended)
    {
        std::lock_guard lock(shared_->mutex);
        ended = shared_->ended && shared_->lines.isEmpty();
        if (shared_->lines.isEmpty())
            return std::nullopt;
        return shared_->lines.takeFirst();
    }

private:
    // What the reading thread and the program's thread share; both touch `lines` and `ended` with
    // `mutex` held.
    struct Shared {
        std::mutex mutex;
        QStringList lines;
        bool ended = false;
    };
    // Initialised here and not in the constructor's body, so it exists before the body starts the
    // thread that copies it.
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

void answer(bool ok, QString text)
{
    // An answer is one line by protocol: the parent stops at the first line feed, and the rest of
    // a multi-line text would be left in its buffer as noise.
    text.replace(u'\n', u' ');
    const QByteArray line = (ok ? QByteArrayLiteral("@@ok ") : QByteArrayLiteral("@@fail ")) + text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Standard output is a pipe here and would be buffered in blocks; without the flush the parent
    // could wait for an answer that is still in this process.
    std::fflush(stdout);
}

// Accepts a file dialog as its button does. Should the dialog answer with
// a message box of its own (a name it refuses, a file it cannot find), the
// box is closed and its text returned.
std::optional<QString> acceptFileDialog(QFileDialog* dialog, const QString& path, bool replaces = false)
{
    // The folder chosen, then the name typed into the name field. The
    // dialog opens on the Documents folder and reads folders on a thread of
    // its own: it is accepted only once what it would save is that file,
    // never a name it still resolves against the folder it opened on.
    const QString wanted = QFileInfo(path).absoluteFilePath();
    // This is the object name of the field in Qt's own widget dialog. A native dialog has no such
    // child, which ends in the message below.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!name)
        return QStringLiteral("the dialog has no name field");
    // Each look puts right what is not yet as wanted and then compares the dialog's own selection
    // with the target. Folder and name are set only when they differ, so a look that finds them
    // right does not disturb the dialog.
    const bool chosen = waitUntil(
        [&] {
            if (QFileInfo(dialog->directory().absolutePath()) != QFileInfo(QFileInfo(path).absolutePath()))
                dialog->setDirectory(QFileInfo(path).absolutePath());
            if (name->text() != QFileInfo(path).fileName())
                name->setText(QFileInfo(path).fileName());
            const QStringList selected = dialog->selectedFiles();
            return selected.size() == 1 && QFileInfo(selected.front()).absoluteFilePath() == wanted;
        },
        kStepMs);
    if (!chosen)
        return QStringLiteral("the dialog would save ") + dialog->selectedFiles().join(u',') + QStringLiteral(", not ")
            + wanted;
    auto raised = std::make_shared<std::optional<QString>>();
    QTimer watcher;
    watcher.setInterval(200);
    // accept() does not return while a message box it raised is open. The timer fires in that
    // box's nested event loop, which is the one chance to answer it; code after accept() would
    // come too late.
    QObject::connect(&watcher, &QTimer::timeout, [raised, replaces] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                // Saving again over the file this computer just saved.
                if (QAbstractButton* yes = box->button(QMessageBox::Yes); replaces && yes) {
                    // Only an allowed replacement is confirmed. Without `replaces`, the same
                    // question about an existing file is treated as a refusal and its text is
                    // returned.
                    yes->click();
                    continue;
                }
                *raised = box->text();
                // Ends the box's event loop so that accept() can return; the text was taken first
                // because the box may be gone afterwards.
                box->reject();
            }
    });
    watcher.start();
    // QFileDialog declares accept() protected while QDialog has it public. The call through the
    // base is virtual and still runs the file dialog's own version, with its checks of the name.
    static_cast<QDialog*>(dialog)->accept();
    return *raised;
}

// The program of one computer and the steps the user takes in it.
class ComputerProgram {
public:
    // Reads what launch() put into the environment. An authority file that cannot be opened leaves
    // the list empty without a message here. The stub browser is made once and serves every later
    // "start".
    ComputerProgram()
    {
        QFile pem(qEnvironmentVariable(kAuthorityVariable));
        if (pem.open(QIODevice::ReadOnly))
            authorities_ = QSslCertificate::fromData(pem.readAll(), QSsl::Pem);
        stub_ = std::make_unique<StubBrowser>(authorities_);
        folder_ = QDir(qEnvironmentVariable(kFolderVariable));
    }
    ~ComputerProgram() { drop(); }

    // Routes a command in layers: "start" and "pid" work without a program, the vault window's
    // steps go through untilNotBusy(), the others run once, and what is left is offered to the
    // sync commands, which get the whole line because they split it their own way.
    QString perform(const QString& line)
    {
        // Words are cut at single spaces, and a missing word is an empty string. "rename ID Two
        // Words" therefore renames to "Two": an argument here cannot contain a space.
        const QString verb = line.section(u' ', 0, 0);
        const QString first = line.section(u' ', 1, 1);
        const QString second = line.section(u' ', 2, 2);
        if (verb == u"start")
            return start();
        if (verb == u"pid")
            return QString::number(QCoreApplication::applicationPid());
        // Everything below uses store() or `sync_`, which dereference what start() made; this
        // check turns a command sent too early into an answer.
        require(app_ != nullptr, QStringLiteral("the program is not started"));
        if (steps().contains(verb))
            return untilNotBusy([&] { return step(verb, first, second); });
        if (verb == u"sign-in")
            return signIn();
        if (verb == u"open")
            return open();
        if (verb == u"state")
            return state();
        if (verb == u"account-notice")
            return store().operationNotice().value_or(QStringLiteral("-"));
        // A missing or unreadable number becomes 0, which owedRevocations() takes as "do not
        // wait".
        if (verb == u"owed-revocations")
            return owedRevocations(first.toInt());
        // Any word other than "confirm", or none, presses the sheet's cancel button.
        if (verb == u"remove-material")
            return removeMaterial(first == u"confirm");
        if (verb == u"vault-material")
            return vaultMaterial();
        if (verb == u"publish-bindings")
            return publishBindings();
        if (verb == u"account-phase")
            return accountPhaseName(store().authentication().phase());
        if (verb == u"revoke")
            return revoke(first);
        if (verb == u"complete-epoch")
            return completeEpoch();
        if (verb == u"epochs")
            return epochs();
        if (verb == u"close")
            return closeVault();
        if (verb == u"waiting")
            return waiting(first.toInt());
        if (verb == u"rename")
            return rename(first, second);
        if (verb == u"device-name")
            return deviceName(first, second.toInt());
        if (verb == u"keep-keyring")
            return keepKeyring(first);
        if (verb == u"same-keyring")
            return sameKeyring(first);
        // Last in the chain, so a verb handled above hides a sync verb of the same name.
        if (std::optional<QString> answered = sync_->perform(line))
            return *answered;
        throw StepFailed{QStringLiteral("unknown command ") + verb};
    }

private:
    // The commands that act in the vault window or read what it shows.
    static const QStringList& steps()
    {
        // A verb has to be both here and in step(). Listed only here it fails as an unknown step;
        // handled only in step() it is not reached and ends with the sync commands or as an
        // unknown command.
        static const QStringList names{
            QStringLiteral("refresh"), QStringLiteral("create"), QStringLiteral("request"), QStringLiteral("rotate"),
            QStringLiteral("rotate-excluding"), QStringLiteral("confirm-member"), QStringLiteral("continue-recovery"),
            QStringLiteral("remove"), QStringLiteral("abandon"), QStringLiteral("save-kit"),
            QStringLiteral("confirm-kit"), QStringLiteral("unlock"), QStringLiteral("approve"),
            QStringLiteral("ask-again"), QStringLiteral("recover"), QStringLiteral("rotation-sheet"),
            QStringLiteral("member-code"), QStringLiteral("code"), QStringLiteral("actions"),
            QStringLiteral("exclusion"), QStringLiteral("approval-texts"), QStringLiteral("history-code"),
            QStringLiteral("split"), QStringLiteral("history-matches"), QStringLiteral("history-differs"),
            QStringLiteral("grab"),
            QStringLiteral("open-request")};
        return names;
    }

    // Maps a verb to one attempt at it. It can be called several times for one command, so what it
    // calls must be able to begin again from the window as closeSheets() and waitIdle() leave it.
    QString step(const QString& verb, const QString& first, const QString& second)
    {
        if (verb == u"refresh")
            return press("vault.refresh");
        if (verb == u"create")
            return press("vault.create");
        if (verb == u"request")
            return press("vault.request");
        // An empty list excludes nobody; both rotation verbs share one path.
        if (verb == u"rotate")
            return rotate(QString());
        if (verb == u"rotate-excluding")
            return rotate(first);
        if (verb == u"confirm-member")
            return confirmMember(first, second);
        if (verb == u"continue-recovery")
            return press("vault.continueRecovery");
        if (verb == u"remove")
            return confirmed("vault.remove");
        if (verb == u"abandon")
            return confirmed("vault.abandon");
        if (verb == u"save-kit")
            return saveKit(first);
        if (verb == u"confirm-kit")
            return confirmKit();
        if (verb == u"unlock")
            return press("vault.unlock");
        if (verb == u"approve")
            return approve(first, second);
        if (verb == u"ask-again")
            return askAgain();
        if (verb == u"recover")
            return recover(first);
        if (verb == u"rotation-sheet")
            return rotationSheet();
        if (verb == u"member-code")
            return memberCode();
        if (verb == u"code")
            return code();
        if (verb == u"actions")
            return actions();
        if (verb == u"exclusion")
            return exclusion();
        if (verb == u"approval-texts")
            return approvalTexts(first);
        if (verb == u"history-code")
            return historyCode();
        if (verb == u"split")
            return split();
        if (verb == u"history-matches")
            return press("vault.historyMatches");
        if (verb == u"history-differs")
            return press("vault.historyDiffers");
        if (verb == u"grab")
            return grab(first);
        if (verb == u"open-request")
            return openRequest(first);
        throw StepFailed{QStringLiteral("unknown step ") + verb};
    }

    // A step the vault refused as busy did nothing: once the other
    // operation has ended, the window's state is read again if the refusal
    // took it away, and the step is taken again. Any other answer is the
    // step's own.
    template <class Step>
    QString untilNotBusy(Step act)
    {
        // With a limit of five, the step is taken at most five times with four recoveries between
        // them. The last attempt is not judged for busyness: its answer is returned, or its
        // exception passed on, as it is.
        for (int attempt = 1;; ++attempt) {
            QString answer;
            try {
                // When this throws and the refusal was a busy one, `answer` stays empty. The check
                // after the handler then finds refusedAsBusy() true and the loop goes on to the
                // recovery.
                answer = act();
            } catch (const StepFailed&) {
                // A step that found no state to act on, because the refusal
                // took it away, is the same refusal.
                if (!refusedAsBusy() || attempt == kBusyAttempts)
                    throw;
            }
            // Both places are looked at because a step may carry the notice in its text
            // ("refused|" and the notice from approve()) or leave it only in the coordinator.
            if ((!answer.contains(busyNotice()) && !refusedAsBusy()) || attempt == kBusyAttempts)
                return answer;
            std::fprintf(stderr, "vault computer: the vault was busy with another operation, taking the step again\n");
            // Closed before waiting, since a sheet left from the refused attempt would be in the
            // way when the next attempt opens its own.
            closeSheets();
            waitIdle();
            // Without a snapshot the window has no state to act on, and the next attempt would
            // fail for want of its button. The refresh is clicked directly here because a missing
            // or disabled button must end the whole command.
            if (!model().snapshot()) {
                auto* refresh = find<QAbstractButton>("vault.refresh");
                require(refresh != nullptr && refresh->isEnabled(), QStringLiteral("no refresh after a busy vault"));
                refresh->click();
                waitIdle();
            }
        }
    }

    bool refusedAsBusy() const
    {
        // The coordinator is checked first because model() throws without one, and this runs
        // inside an exception handler where that would replace the failure being examined.
        return store().vault() != nullptr && model().notice() == busyNotice();
    }

    // The sheets a refused step left open.
    void closeSheets()
    {
        // Each sheet is dismissed the way a user declines it, so nothing is confirmed by the
        // clean-up. A sheet that is hidden or absent is left alone.
        if (DesktopVaultRotationSheet* sheet = view()->rotationSheet(); sheet && sheet->isVisible())
            sheet->reject();
        if (DesktopVaultDeviceApprovalView* sheet = view()->approvalSheet(); sheet && sheet->isVisible())
            sheet->cancelButton()->click();
        if (DesktopAccountConfirmSheet* sheet = view()->confirmationSheet(); sheet && sheet->isVisible())
            sheet->reject();
        turnEventLoop();
    }

    void drop()
    {
        // The order matters: pending tasks may still use the program, and the sync commands were
        // built on a reference to it, so both go before the program itself. The turn of the event
        // loop afterwards lets what the teardown queued run while the stub browser still exists.
        operations_.clear();
        sync_.reset();
        app_.reset();
        turnEventLoop();
    }

    // Runs one of the store's tasks to its end while the command waits. A timeout and a failure of
    // the task both become a failed step, with `what` naming the operation in the message.
    void run(QCoro::Task<void> task, const char* what)
    {
        const auto ended = operations_.start(std::move(task));
        require(waitUntilDone(ended, kStepMs), QString::fromLatin1(what) + QStringLiteral(" did not end"));
        // A failure arrives in one of two fields, so both have to be empty before the task counts
        // as done well.
        require(!ended->error && !ended->other,
                QString::fromLatin1(what) + QStringLiteral(" failed: ") + QString::fromStdString(ended->failure()));
    }

    QString start()
    {
        // A second "start" is a restart of the program within the same process. The old program
        // must be gone before the new one opens the same settings file and keyring.
        drop();
        TarnwickApp::Options options;
        // The background work of a normal launch is switched off, so that what happens on this
        // computer comes from the commands and not from servers being polled.
        options.refreshAtLaunch = false;
        options.monitorLinuxServers = false;
        options.refreshProxmoxClusters = false;
        // Histories are kept in this computer's folder, so two computers on one machine do not
        // share them.
        options.monitoringHistoryFile = folder_.filePath(QStringLiteral("linux-history-v1.json"));
        options.pveHistoryFile = folder_.filePath(QStringLiteral("pve-history.json"));
        // Makes the launch prepare the account; the answer below is its phase, and so it is read
        // only after the launch task finished.
        options.prepareAccountAtLaunch = true;
        AppAccountService::Deployment deployment;
        const QUrl issuer(qEnvironmentVariable(kIssuerVariable));
        // The fake cloud has a single issuer, which fills both the second and the third endpoint.
        deployment.endpoints = OfficialCloudEndpoints{QUrl(qEnvironmentVariable(kOriginVariable)), issuer, issuer};
        deployment.extraCertificateAuthorities = authorities_;
        deployment.openURL = stub_->opener();
        deployment.logoutRedirectLimit = std::chrono::milliseconds(30000);
        options.account = deployment;
        // The settings file lives as long as the computer: a restart finds
        // what the last run kept.
        auto defaults = std::make_shared<SettingsStore>(folder_.filePath(QStringLiteral("settings.ini")));
        app_ = std::make_unique<TarnwickApp>(defaults, std::make_shared<SecretServiceStore>(), std::move(options));
        // Holds a reference to the program just made, so it is rebuilt with each start and dropped
        // before that program.
        sync_ = std::make_unique<SyncComputerCommands>(*app_);
        app_->startAtLaunch();
        require(waitUntil([this] { return app_->launchTaskFinished(); }, kStepMs),
                QStringLiteral("the launch task did not end"));
        return accountPhaseName(store().authentication().phase());
    }

    DesktopPersonalAccountStore& store() const { return app_->personalAccount(); }

    // Also serves as the check that somebody is signed in: without a session there is no device to
    // name.
    QString deviceID() const
    {
        const auto& session = store().authentication().session();
        require(session.has_value(), QStringLiteral("not signed in"));
        return session->deviceID;
    }

    QString signIn()
    {
        // The service has to exist before the sign-in can use it; each of the two tasks gets its
        // own time limit and its own message.
        run(store().prepareService(), "preparing the account service");
        run(store().signIn(false), "the sign-in");
        // A task that ended without an error is not yet a sign-in, so the resulting phase is
        // checked too, and the stub browser's own failure is added to the message.
        require(store().authentication().phase() == DesktopAccountPhase::authenticatedLocked,
                QStringLiteral("the sign-in did not end signed in: ") + stub_->failure());
        // The parent stores this ID and uses it to name this computer in commands given to others,
        // such as "approve" or "revoke".
        return deviceID();
    }

    // Goes the user's way to the vault: the account page, its vault button, then the vault window.
    // It returns only when that window is active and has loaded a first state, which the other
    // vault steps rely on.
    QString open()
    {
        // Chosen before the window is shown, so that the current page looked up below is the
        // account page.
        app_->settingsRouter().select(DesktopSettingsDestination::account);
        TarnwickSettingsView& settings = app_->showPersonalAccountWindow();
        require(QTest::qWaitForWindowExposed(&settings), QStringLiteral("the account window did not show"));
        auto* page = settings.currentPage() ? settings.currentPage()->findChild<DesktopPersonalAccountView*>() : nullptr;
        require(page != nullptr, QStringLiteral("no account page"));
        // Being there is not enough: a click on a disabled button does nothing, and the failure
        // would then appear later as a missing window.
        require(waitUntil([&] { return page->vaultButton()->isVisible() && page->vaultButton()->isEnabled(); }, kStepMs),
                QStringLiteral("the account page shows no vault row"));
        page->vaultButton()->click();
        DesktopVaultWindow* window = app_->vaultWindow();
        require(window != nullptr && QTest::qWaitForWindowExposed(window), QStringLiteral("no vault window"));
        // The account window is closed again, so that it cannot take the
        // focus from the vault window later.
        settings.close();
        // Asked for after the account window closed, because closing it can move the focus once
        // more.
        window->activateWindow();
        require(QTest::qWaitForWindowActive(window), QStringLiteral("the vault window did not become active"));
        // The view's own scene phase is waited for besides the window's activation, since the
        // steps are judged by the phase and it may follow the window a little later.
        require(waitUntil([&] { return view() && view()->scenePhase() == DesktopScenePhase::active; }, kStepMs),
                QStringLiteral("the vault window is not active"));
        waitIdle();
        // An idle coordinator without a snapshot means the first load failed; its notice, if there
        // is one, says why.
        require(model().snapshot().has_value(), QStringLiteral("no first state: ") + model().notice().value_or(QString()));
        return state();
    }

    // Null while no vault window exists. Callers that can run before "open" have to check it, and
    // activate() does so for the steps that begin with it.
    DesktopVaultUnlockView* view() const { return app_->vaultWindow() ? app_->vaultWindow()->unlockView() : nullptr; }
    // Throws a failed step and does not return null, so callers use the reference freely. Messages
    // built with state() pass through here too.
    DesktopVaultCoordinator& model() const
    {
        require(store().vault() != nullptr, QStringLiteral("no vault coordinator"));
        return *store().vault();
    }

    // Back in front, as the user clicks the window before the next step,
    // and settled: a window that comes back without a state reloads it on
    // its own first.
    void activate()
    {
        // First call of nearly every window step. It checks that the window is open, brings it
        // back only when it lost the front, and lets reloads and sync passes end, so that the
        // widgets looked up afterwards belong to a settled state.
        DesktopVaultWindow* window = app_->vaultWindow();
        require(window != nullptr && view() != nullptr, QStringLiteral("the vault window is not open"));
        if (view()->scenePhase() != DesktopScenePhase::active) {
            window->activateWindow();
            require(waitUntil([&] { return view()->scenePhase() == DesktopScenePhase::active; }, kStepMs),
                    QStringLiteral("the vault window did not come back"));
        }
        waitIdle();
    }

    void waitIdle()
    {
        // A click may start its work through a queued event. Turning the loop first lets that work
        // mark the vault busy; otherwise the wait below could find it idle before it began.
        turnEventLoop();
        require(waitUntil([&] { return !model().busy(); }, kStepMs), QStringLiteral("the vault step did not end"));
        // A sync pass (the one an unlock starts, say) holds the vault for a
        // moment: the user's next step follows it, as it would on screen.
        CloudSyncCoordinator* sync = store().cloudSync();
        // There may be no sync coordinator, and then there is no pass to wait for.
        require(!sync || waitUntil([&] { return !sync->isRunning(); }, kStepMs),
                QStringLiteral("the sync pass did not end"));
        // Lets the window take up the final change before the caller reads its widgets.
        turnEventLoop();
    }

    // The common answer of the vault steps: "unlocked|-" is an unlocked vault without a notice,
    // "none|" and a text is a window that holds no state and says why.
    QString state() const
    {
        const DesktopVaultCoordinator& shown = model();
        const QString phase = shown.snapshot() ? phaseName(shown.snapshot()->phase) : QStringLiteral("none");
        return phase + u'|' + shown.notice().value_or(QStringLiteral("-"));
    }

    // Looks a widget up by type and object name anywhere in the vault view, and gives null when it
    // is absent. A hidden widget is found as well, and the vault window must be open.
    template <class T>
    T* find(const char* name) const
    {
        return view()->findChild<T*>(QString::fromLatin1(name));
    }

    // One plain press. A missing button and a disabled one fail with different messages: the first
    // means that the window is in another state, the second that the action is not allowed now.
    QString press(const char* name)
    {
        activate();
        // Looked up after activate(), because settling can rebuild the sections and a pointer
        // taken earlier might belong to a widget that is gone.
        auto* button = find<QAbstractButton>(name);
        require(button != nullptr, QStringLiteral("no button ") + QString::fromLatin1(name) + u' ' + state());
        require(button->isEnabled(), QStringLiteral("the button is off: ") + QString::fromLatin1(name));
        button->click();
        waitIdle();
        return state();
    }

    // A step that asks first: its button, then the sheet's confirmation.
    QString confirmed(const char* name)
    {
        activate();
        auto* button = find<QAbstractButton>(name);
        require(button != nullptr && button->isEnabled(), QStringLiteral("no button ") + QString::fromLatin1(name));
        button->click();
        // The sheet is expected as soon as the click returns, so it is not waited for.
        require(view()->confirmationSheet() != nullptr, QStringLiteral("no confirmation"));
        view()->confirmationSheet()->confirmButton()->click();
        waitIdle();
        return state();
    }

    QString saveKit(const QString& path)
    {
        // On a loaded X server the window can lose the focus for a moment
        // while its dialog comes up, and the window then closes its dialogs
        // as it must; the user saves again. Only such an interrupted save is
        // tried again.
        for (int attempt = 1;; ++attempt) {
            // From the second attempt on the file may already exist from an interrupted save, so
            // the question about replacing it is answered with yes.
            if (trySaveKit(path, attempt > 1)) {
                // Remembered for confirmKit(), which may have to save the same kit to the same
                // place again.
                savedKit_ = path;
                return state();
            }
            // Returned as a normal state, so that untilNotBusy() recognises the notice and repeats
            // the whole step, and not reported here as a failed save.
            if (model().notice() == busyNotice())
                return state();
            // At most three saves are tried. A notice or a missing state is a real answer of the
            // program and ends the attempts at once; only a save that stopped without either is
            // repeated.
            require(attempt < 3 && !model().notice() && model().snapshot().has_value(),
                    QStringLiteral("the kit was not saved: ") + exportState());
            std::fprintf(stderr, "vault computer: the save was interrupted (%s), saving again\n",
                         exportState().toUtf8().constData());
        }
    }

    // Makes one save and tells three outcomes apart: true when the kit was exported, false when
    // the save was cut short and may be repeated, and an exception when the dialog or the window
    // answered something unexpected.
    bool trySaveKit(const QString& path, bool replaces)
    {
        activate();
        auto* save = find<QAbstractButton>("vault.backup");
        require(save != nullptr && save->isEnabled(), QStringLiteral("no kit to save: ") + state());
        save->click();
        require(view()->confirmationSheet() != nullptr, QStringLiteral("the save was not asked first"));
        view()->confirmationSheet()->confirmButton()->click();
        // Three things can follow the confirmation: the dialog, a notice, or a window that lost
        // the front. Waiting for the dialog alone would use up the whole time limit in the other
        // two cases.
        require(waitUntil([&] { return (view()->exporter() && view()->exporter()->dialog()) || model().notice()
                                       || view()->scenePhase() != DesktopScenePhase::active; },
                          kStepMs),
                QStringLiteral("no save dialog"));
        if (!view()->exporter() || !view()->exporter()->dialog())
            return false;
        QFileDialog* dialog = view()->exporter()->dialog();
        const std::optional<QString> refused = acceptFileDialog(dialog, path, replaces);
        require(!refused, QStringLiteral("the save dialog said: ") + refused.value_or(QString()));
        // An exporter that is gone without an export is the interrupted case; the flag returned
        // below tells it from a finished save.
        require(waitUntil([&] { return model().backupExported() || !view()->exporter(); }, kStepMs),
                QStringLiteral("the kit was not saved: ") + exportState());
        return model().backupExported();
    }

    // What the window shows of a save, for a failure's message.
    QString exportState() const
    {
        return state() + QStringLiteral(" scene ") + QString::number(int(view()->scenePhase()))
            + QStringLiteral(" exporter ") + (view()->exporter() ? QStringLiteral("yes") : QStringLiteral("no"))
            + QStringLiteral(" document ")
            + (model().recoveryDocument() ? QStringLiteral("yes") : QStringLiteral("no"));
    }

    QString confirmKit()
    {
        // The kit is saved again on the first and second pass when its export was forgotten. On
        // the third the code goes on regardless, and a confirmation that is still off fails with
        // the full export state.
        for (int attempt = 1;; ++attempt) {
            activate();
            require(view()->acknowledgeSwitch() != nullptr, QStringLiteral("no acknowledgement: ") + state());
            // A moment without the focus since the save forgets that the
            // file was saved, as it must; the user saves it again.
            if (!model().backupExported() && !savedKit_.isEmpty() && attempt < 3 && !model().notice()) {
                std::fprintf(stderr, "vault computer: the saved kit was forgotten (%s), saving again\n",
                             exportState().toUtf8().constData());
                // Replacement is allowed because the earlier save wrote this very file. The loop
                // then begins again with activate(), since the new save may have cost the focus
                // too.
                require(trySaveKit(savedKit_, true), QStringLiteral("the kit was not saved again: ") + exportState());
                continue;
            }
            // The switch toggles, so clicking one that is already on would withdraw the
            // acknowledgement and turn the confirmation off.
            if (!view()->acknowledged())
                view()->acknowledgeSwitch()->click();
            require(view()->confirmBackupButton()->isEnabled(),
                    QStringLiteral("the confirmation is off: ") + exportState());
            view()->confirmBackupButton()->click();
            waitIdle();
            return state();
        }
    }

    // The sheet before a rotation, opened with its button: the one of a
    // rotation that is due, or "立即轮换密钥" while unlocked (`rotating`), or,
    // while unlocked, the members to check.
    QPointer<DesktopVaultRotationSheet> openRotationSheet(bool rotating)
    {
        activate();
        // A due rotation takes precedence over `rotating`: in that phase the same button leads to
        // the sheet for either purpose.
        const bool due = model().snapshot() && model().snapshot()->phase == DesktopVaultPhase::rotationRequired;
        auto* button =
            find<QAbstractButton>(due ? "vault.rotate" : rotating ? "vault.rotateNow" : "vault.reviewMembers");
        require(button != nullptr && button->isEnabled(), QStringLiteral("no button for the members: ") + state());
        button->click();
        // A guarded pointer, because the sheet can close and be deleted while the event loop turns
        // in waitIdle(); it reads as null then, and the check below reports it.
        QPointer<DesktopVaultRotationSheet> sheet = view()->rotationSheet();
        require(sheet != nullptr && sheet->isVisible(), QStringLiteral("no rotation sheet"));
        // It reads the members again as it opens.
        waitIdle();
        require(sheet != nullptr && sheet->isVisible(), QStringLiteral("the rotation sheet closed: ") + state());
        return sheet;
    }

    // What the sheet lists: "recipients:ID,ID|unconfirmed:ID|excluded:ID|
    // prepare:on" (IDs in the window's order), each unconfirmed row's texts
    // after "|texts:".
    QString rotationSheet()
    {
        // Opens the sheet only to read it: nothing is prepared, and reject() closes it at the end.
        QPointer<DesktopVaultRotationSheet> sheet = openRotationSheet(true);
        // A section that is absent or hidden counts as empty. Rows are recognised by their name,
        // so "vault.rotationMember.abc" yields "abc", while other children of the section are
        // passed over.
        const auto idsIn = [&](const char* section) {
            QStringList ids;
            auto* box = sheet->findChild<QWidget*>(QString::fromLatin1(section));
            if (!box || !box->isVisible())
                return ids;
            for (QWidget* row : box->findChildren<QWidget*>()) {
                const QString name = row->objectName();
                if (name.startsWith(QStringLiteral("vault.rotationMember.")))
                    ids.append(name.mid(int(qstrlen("vault.rotationMember."))));
            }
            return ids;
        };
        QStringList texts;
        if (auto* box = sheet->findChild<QWidget*>(QStringLiteral("vault.rotationUnconfirmed")); box && box->isVisible())
            for (StyledLabel* label : box->findChildren<StyledLabel*>())
                texts.append(label->text());
        const QString answer = QStringLiteral("recipients:") + idsIn("vault.rotationRecipients").join(u',')
            + QStringLiteral("|unconfirmed:") + idsIn("vault.rotationUnconfirmed").join(u',')
            + QStringLiteral("|excluded:") + idsIn("vault.rotationExcluded").join(u',') + QStringLiteral("|prepare:")
            + (sheet->prepareButton()->isVisible() && sheet->prepareButton()->isEnabled() ? QStringLiteral("on")
                                                                                           : QStringLiteral("off"))
            + QStringLiteral("|texts:") + texts.join(u';');
        sheet->reject();
        turnEventLoop();
        return answer;
    }

    // The rotation through its sheet: the named unconfirmed members
    // (comma-separated) switched to excluded, then "准备新一轮密钥及恢复包".
    QString rotate(const QString& excluding)
    {
        QPointer<DesktopVaultRotationSheet> sheet = openRotationSheet(true);
        // Empty parts are skipped, so an empty argument runs no pass at all, while "a,b" switches
        // two members. A member without a switch is an error: the test named one that the sheet
        // does not offer for exclusion.
        for (const QString& id : excluding.split(u',', Qt::SkipEmptyParts)) {
            auto* toggle = sheet->findChild<TWSwitch*>(QStringLiteral("vault.memberExclude.") + id);
            require(toggle != nullptr, QStringLiteral("no exclusion for ") + id);
            toggle->click();
            // Lets the sheet react to each switch before the next is sought and before the prepare
            // button is judged.
            turnEventLoop();
        }
        require(sheet->prepareButton()->isEnabled(), QStringLiteral("the rotation is off: ") + state());
        sheet->prepareButton()->click();
        waitIdle();
        return state();
    }

    QString memberCode()
    {
        activate();
        auto* shown = find<StyledLabel>("vault.memberCode");
        require(shown != nullptr, QStringLiteral("no member code: ") + state());
        return shown->text();
    }

    // Confirms one member by the code typed for it. The sheet opened is that for checking members,
    // unless a rotation is due.
    QString confirmMember(const QString& device, const QString& typed)
    {
        QPointer<DesktopVaultRotationSheet> sheet = openRotationSheet(false);
        QLineEdit* field = sheet->codeField(device);
        require(field != nullptr, QStringLiteral("no code field for ") + device);
        // Typed key by key and not set as text, so the field's own handling of input decides what
        // is accepted and whether the confirmation turns on.
        QTest::keyClicks(field, typed);
        auto* confirm = sheet->findChild<QAbstractButton*>(QStringLiteral("vault.memberConfirm.") + device);
        require(confirm != nullptr && confirm->isEnabled(), QStringLiteral("no confirmation for ") + device);
        confirm->click();
        waitIdle();
        // The confirmation may have closed the sheet already; the guarded pointer is null in that
        // case.
        if (sheet)
            sheet->reject();
        turnEventLoop();
        return state();
    }

    // The code under this computer's request. It shows once a trusted
    // computer opened the request; until then the user presses
    // "刷新并核对状态" to look again (a few times, a second apart).
    QString code()
    {
        activate();
        // Up to ten looks with a second and a refresh between them. The check inside ends this
        // early when the window shows neither a code nor the waiting line, since looking again
        // would not help there.
        for (int look = 0; look < 10 && find<QWidget>("vault.requestCode") == nullptr; ++look) {
            require(find<QWidget>("vault.requestWaiting") != nullptr,
                    QStringLiteral("neither a code nor what it waits for: ") + state());
            QTest::qWait(1000);
            press("vault.refresh");
        }
        auto* shown = find<QWidget>("vault.requestCode");
        require(shown != nullptr, QStringLiteral("no request code: ") + state());
        // The code is taken from the widget's accessible name, so this reads what assistive
        // software is given.
        return shown->accessibleName();
    }

    // These words are part of the answer of "open-request". The last case leaves the switch, so
    // "refused" is also what an unlisted value would give.
    static QString openingName(DesktopVaultCoordinator::RequestOpening opening)
    {
        switch (opening) {
        case DesktopVaultCoordinator::RequestOpening::waiting:
            return QStringLiteral("waiting");
        case DesktopVaultCoordinator::RequestOpening::ready:
            return QStringLiteral("ready");
        case DesktopVaultCoordinator::RequestOpening::refused:
            break;
        }
        return QStringLiteral("refused");
    }

    // The approval sheet of `device`'s request, the one open when there is
    // one (opening it sends this computer's value).
    QPointer<DesktopVaultDeviceApprovalView> approvalSheetOf(const QString& device)
    {
        QPointer<DesktopVaultDeviceApprovalView> sheet = view()->approvalSheet();
        // A visible sheet is reused only for the same device. That lets "open-request" be followed
        // by "approve" on one sheet, without sending the value a second time.
        if (sheet && sheet->isVisible() && sheet->request().recipientDeviceID == device)
            return sheet;
        return openApproval(device);
    }

    // Opens the approval sheet of `device`'s request and leaves it open:
    // "<waiting|ready|refused>|<what the sheet says>".
    QString openRequest(const QString& device)
    {
        QPointer<DesktopVaultDeviceApprovalView> sheet = approvalSheetOf(device);
        // The result is not checked: after the time limit the answer still tells how far the
        // opening came, and a sheet that closed is caught by the next line.
        waitUntil([&] { return !sheet || !model().busy(); }, kStepMs);
        require(sheet != nullptr, QStringLiteral("the approval sheet closed: ") + exportState());
        // The waiting line goes before the notice when both would show. Visibility is asked
        // relative to the sheet, so it does not depend on the sheet itself being on screen.
        const QString said = sheet->waitingLabel()->isVisibleTo(sheet) ? sheet->waitingLabel()->text()
            : sheet->noticeLabel()->isVisibleTo(sheet)                  ? sheet->noticeLabel()->text()
                                                                        : QStringLiteral("-");
        return openingName(sheet->opening()) + u'|' + said;
    }

    // The approval sheet of `device`'s request opened from its row.
    QPointer<DesktopVaultDeviceApprovalView> openApproval(const QString& device)
    {
        activate();
        require(model().snapshot().has_value(), QStringLiteral("no state"));
        // A reference into the coordinator's snapshot, used only before the row is clicked,
        // because the click may bring a new snapshot.
        const std::vector<VaultUnlockRequest>& requests = model().snapshot()->requests;
        qsizetype index = -1;
        for (size_t i = 0; i < requests.size(); ++i)
            if (requests[i].recipientDeviceID == device)
                index = qsizetype(i);
        require(index >= 0, QStringLiteral("no request of ") + device + QStringLiteral(" shown"));
        QList<QAbstractButton*> rows;
        for (QAbstractButton* row : view()->findChildren<QAbstractButton*>(QStringLiteral("vault.approvalRow")))
            rows.append(row);
        // The rows share one object name and carry no device here, so a row is found by its
        // position among the requests. Different counts would mean the window lags behind the
        // state, and the wrong device could be opened.
        require(rows.size() == qsizetype(requests.size()), QStringLiteral("the rows are not the requests"));
        rows[index]->click();
        QPointer<DesktopVaultDeviceApprovalView> sheet = view()->approvalSheet();
        require(sheet != nullptr, QStringLiteral("no approval sheet"));
        return sheet;
    }

    // Every text the approval sheet of `device` shows or names, before
    // anything is typed: labels, buttons, fields (text, placeholder),
    // accessible names and tool tips, joined by " ¦ ".
    QString approvalTexts(const QString& device)
    {
        // Collects the texts a person or a screen reader could meet, so a test can check that
        // something, such as the expected code, does not appear before it is typed.
        QPointer<DesktopVaultDeviceApprovalView> sheet = openApproval(device);
        QStringList texts{sheet->windowTitle()};
        for (QWidget* part : sheet->findChildren<QWidget*>()) {
            // Parts the sheet hides are left out, with everything inside them.
            if (!part->isVisibleTo(sheet))
                continue;
            if (auto* label = qobject_cast<QLabel*>(part))
                texts.append(label->text());
            if (auto* button = qobject_cast<QAbstractButton*>(part))
                texts.append(button->text());
            if (auto* field = qobject_cast<QLineEdit*>(part))
                texts << field->text() << field->placeholderText();
            texts << part->accessibleName() << part->accessibleDescription() << part->toolTip();
        }
        texts.removeAll(QString());
        sheet->cancelButton()->click();
        turnEventLoop();
        return texts.join(QStringLiteral(" ¦ "));
    }

    // Approves a request with a typed code. Refusals are normal answers here, "refused|" and the
    // reason, and only a window that behaves unexpectedly fails the command. A busy vault's notice
    // arrives in that answer, where untilNotBusy() finds it.
    QString approve(const QString& device, const QString& typed)
    {
        QPointer<DesktopVaultDeviceApprovalView> sheet = approvalSheetOf(device);
        // The code field takes the code once the new computer's value is in
        // (or never, for a request that expired).
        waitUntil(
            [&] {
                return !sheet || sheet->opening() != DesktopVaultCoordinator::RequestOpening::waiting
                    || sheet->request().expiresAt <= model().now();
            },
            kStepMs);
        require(sheet != nullptr, QStringLiteral("the approval sheet closed: ") + exportState());
        if (sheet->opening() == DesktopVaultCoordinator::RequestOpening::refused) {
            // Read before the sheet is cancelled, because closing it may change what the
            // coordinator shows.
            const QString notice = model().notice().value_or(QString());
            sheet->cancelButton()->click();
            return QStringLiteral("refused|") + notice;
        }
        QTest::keyClicks(sheet->codeField(), typed);
        // Typing delivers events, and the sheet may have closed while they were handled.
        require(sheet != nullptr, QStringLiteral("the approval sheet closed: ") + exportState());
        // A code the sheet does not accept leaves the button off. The answer says so, since
        // clicking a disabled button would do nothing and the wait below would run to its limit.
        if (!sheet->approveButton()->isEnabled()) {
            sheet->cancelButton()->click();
            return QStringLiteral("refused|approve is off");
        }
        bool sawBusy = false;
        // Records whether the approval ran at all. The state afterwards cannot show it, because
        // the coordinator is idle before as well as after.
        const QMetaObject::Connection watching =
            QObject::connect(&model(), &DesktopVaultCoordinator::changed, [&] { sawBusy = sawBusy || model().busy(); });
        sheet->approveButton()->click();
        const bool ended = waitUntil(
            [&] { return !model().busy() && (!sheet || !sheet->isVisible() || sheet->noticeLabel()->isVisible()); },
            kStepMs);
        // The lambda refers to a local variable, so it is disconnected before any line that can
        // throw or return.
        QObject::disconnect(watching);
        require(ended, QStringLiteral("the approval did not end"));
        turnEventLoop();
        // A sheet can also close because the window lost the front. If it closed without the
        // coordinator having been busy, nothing was approved, and reporting "approved" would be
        // wrong.
        require(sawBusy || (sheet && sheet->isVisible()),
                QStringLiteral("the approval sheet closed before it ran: ") + exportState());
        if (sheet && sheet->isVisible()) {
            const QString notice =
                sheet->noticeLabel()->isVisible() ? sheet->noticeLabel()->text() : model().notice().value_or(QString());
            sheet->cancelButton()->click();
            return QStringLiteral("refused|") + notice;
        }
        // The sheet can be gone and the approval still have met a problem; a notice left in the
        // coordinator counts as a refusal.
        if (model().notice())
            return QStringLiteral("refused|") + *model().notice();
        return QStringLiteral("approved");
    }

    // "重新申请加入": the keys that are no longer vouched for removed, then a
    // new request (two steps of the coordinator, one press).
    QString askAgain()
    {
        activate();
        auto* again = find<QAbstractButton>("vault.askAgain");
        require(again != nullptr && again->isEnabled(), QStringLiteral("no way to ask again: ") + state());
        again->click();
        // The coordinator may be idle between the two steps, so idleness alone is no end. The wait
        // lasts until the new request is pending or a notice explains why there is none.
        require(waitUntil(
                    [&] {
                        return !model().busy()
                            && (model().notice()
                                || (model().snapshot() && model().snapshot()->phase == DesktopVaultPhase::pendingUnlock));
                    },
                    kStepMs),
                QStringLiteral("asking again did not end: ") + state());
        waitIdle();
        return state();
    }

    // "移除此电脑的保险库资料" of an excluded computer, then its sheet's
    // confirmation or cancel; the state once the step ended (at once after
    // a cancel).
    QString removeMaterial(bool confirm)
    {
        activate();
        auto* remove = find<QAbstractButton>("vault.removeExcluded");
        require(remove != nullptr && remove->isEnabled(), QStringLiteral("no removal: ") + state());
        remove->click();
        QPointer<DesktopAccountConfirmSheet> sheet = view()->confirmationSheet();
        require(sheet != nullptr && sheet->isVisible(), QStringLiteral("the removal was not asked first"));
        // Taken before the click, because the sheet may not outlive it and the title is needed for
        // the message below.
        const QString asked = sheet->windowTitle();
        (confirm ? sheet->confirmButton() : sheet->cancelButton())->click();
        waitIdle();
        // Holds after a cancel as well as after a confirmation: either button has to take the
        // sheet away.
        require(view()->confirmationSheet() == nullptr, QStringLiteral("the sheet stayed: ") + asked);
        return state();
    }

    // The credential bindings of the synced records published through the
    // account's data session (the test stands in for the step that
    // publishes them); "<connections>|<models>" published.
    QString publishBindings()
    {
        waitIdle();
        DesktopCloudSession* service = app_->accountSession();
        require(service != nullptr, QStringLiteral("no account service"));
        auto opened = operations_.start(service->dataSession());
        // Three things are checked in turn: the task ended, it produced a value, and that value is
        // not empty. The second and third differ, because a task can succeed and still hand out no
        // session.
        require(waitUntilDone(opened, kStepMs) && opened->value.has_value() && *opened->value,
                QStringLiteral("no data session: ") + QString::fromStdString(opened->failure()));
        const std::shared_ptr<DesktopCloudDataSessionServing> data = *opened->value;
        // Publishes for each protocol the program knows, so the counts do not depend on a choice
        // made by the test.
        const std::set<VaultModelProtocol> every{allVaultModelProtocols.begin(), allVaultModelProtocols.end()};
        auto published = operations_.start(data->publishBindings(every));
        require(waitUntilDone(published, kStepMs) && published->value.has_value(),
                QStringLiteral("the publication failed: ") + QString::fromStdString(published->failure()));
        // With two connections and one model published the answer is "2|1".
        return QString::number(published->value->connections().size()) + u'|'
            + QString::number(published->value->models().size());
    }

    // What this computer keeps of the vault and of the account, read raw
    // on workers: "keys:yes|no|bindings:<items>|replica:<entries>|
    // sign-in:yes|no" (the bindings' keyring items of every scope, the
    // entries of the replicas' folder, the account's stored sign-in).
    QString vaultMaterial()
    {
        const auto& session = store().authentication().session();
        require(session.has_value(), QStringLiteral("not signed in"));
        DesktopCloudSession* service = app_->accountSession();
        require(service != nullptr, QStringLiteral("no account service"));
        const QString keys = keyringItem() ? QStringLiteral("yes") : QStringLiteral("no");
        // The lambda opens its own keyring store on the worker and returns plain values, so no
        // store object is shared between threads.
        auto listing = [] {
            SecretServiceStore keyring;
            return keyring.accounts(QString::fromLatin1(DesktopCloudBindingStore::service));
        };
        auto listed = operations_.start(runOnWorker(std::move(listing)));
        require(waitUntilDone(listed, kStepMs) && listed->value.has_value(),
                QStringLiteral("the keyring listing did not end"));
        // A keyring without such items is a valid answer and counts as none; other statuses mean
        // it could not be read and must not pass for empty.
        require(listed->value->status == SecretStatus::success || listed->value->status == SecretStatus::itemNotFound,
                QStringLiteral("the keyring did not list: ") + QString::number(listed->value->status));
        const QDir replicas(service->replicaDirectory());
        // A folder that does not exist counts as zero. Hidden entries are included, so leftovers
        // cannot go unnoticed.
        const qsizetype entries =
            replicas.exists() ? replicas.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size() : 0;
        const QString credentials = QString::fromLatin1(DesktopCloudCredentialVault::serviceName);
        auto signIn = [credentials] {
            SecretServiceStore keyring;
            return keyring.accounts(credentials);
        };
        auto stored = operations_.start(runOnWorker(std::move(signIn)));
        require(waitUntilDone(stored, kStepMs) && stored->value.has_value(),
                QStringLiteral("the keyring listing did not end"));
        // A signed-in computer whose vault material is gone would read
        // "keys:no|bindings:0|replica:0|sign-in:yes".
        return QStringLiteral("keys:") + keys + QStringLiteral("|bindings:")
            + QString::number(listed->value->accounts.size()) + QStringLiteral("|replica:") + QString::number(entries)
            + QStringLiteral("|sign-in:")
            + (stored->value->accounts.isEmpty() ? QStringLiteral("no") : QStringLiteral("yes"));
    }

    // The buttons the window's state sections offer, by name, in order.
    QString actions()
    {
        activate();
        QStringList names;
        // Only visible, named buttons are listed, whether or not they are enabled, so a test sees
        // what is offered and not what can be pressed now.
        for (QAbstractButton* button : view()->stateSectionsHost()->findChildren<QAbstractButton*>())
            if (button->isVisibleTo(view()) && !button->objectName().isEmpty())
                names.append(button->objectName());
        return names.join(u',');
    }

    // The history code the window shows.
    QString historyCode()
    {
        activate();
        auto* shown = find<StyledLabel>("vault.historyCode");
        require(shown != nullptr, QStringLiteral("no history code: ") + state());
        return shown->text();
    }

    // What the window says of a split log: its reason, the entries the
    // other history lacks and the verdict's line, joined by "|"; "-"
    // without a split.
    QString split()
    {
        activate();
        auto* reason = find<StyledLabel>("vault.splitReason");
        if (!reason)
            return QStringLiteral("-");
        QStringList parts{reason->text()};
        // These lines are optional and are skipped when absent, so the number of parts in the
        // answer varies with what the window shows.
        for (const char* name : {"vault.splitEntries", "vault.splitHow", "vault.splitMismatch"})
            if (auto* shown = find<StyledLabel>(name))
                parts << shown->text();
        return parts.join(u'|');
    }

    // The vault window as drawn, saved as a PNG at `path` (to look at a
    // step while writing a test).
    QString grab(const QString& path)
    {
        activate();
        QWidget* window = view()->window();
        require(window != nullptr && window->grab().save(path, "PNG"), QStringLiteral("no picture saved"));
        return QStringLiteral("saved");
    }

    // Why this computer is excluded, as the window says it; "-" otherwise.
    QString exclusion()
    {
        activate();
        auto* reason = find<StyledLabel>("vault.exclusionReason");
        return reason ? reason->text() : QStringLiteral("-");
    }

    QString recover(const QString& path)
    {
        activate();
        auto* choose = find<QAbstractButton>("vault.recover");
        require(choose != nullptr && choose->isEnabled(), QStringLiteral("no recovery: ") + state());
        choose->click();
        QFileDialog* panel = view()->importPanel();
        require(panel != nullptr, QStringLiteral("no open dialog"));
        // The file is read on a worker first: the step has ended once the
        // recovery ran, or a notice says why it did not.
        bool sawBusy = false;
        // The same watch as in approve(): it tells a recovery that ran from the idle moment before
        // it starts.
        const QMetaObject::Connection watching =
            QObject::connect(&model(), &DesktopVaultCoordinator::changed, [&] { sawBusy = sawBusy || model().busy(); });
        const std::optional<QString> refused = acceptFileDialog(panel, path);
        require(!refused, QStringLiteral("the open dialog said: ") + refused.value_or(QString()));
        // Just after the file was chosen nothing may be busy yet. Requiring that the coordinator
        // was seen busy, or left a notice, keeps that moment from passing for the end.
        const bool ended = waitUntil(
            [&] { return !view()->importing() && !model().busy() && (sawBusy || model().notice()); }, kStepMs);
        QObject::disconnect(watching);
        require(ended, QStringLiteral("the recovery did not end"));
        turnEventLoop();
        return state();
    }

    // The vault window closed, as the user closes it: nothing of the vault
    // is looked at until it opens again.
    QString closeVault()
    {
        DesktopVaultWindow* window = app_->vaultWindow();
        require(window != nullptr, QStringLiteral("the vault window is not open"));
        window->close();
        require(waitUntil([&] { return !window->isVisible(); }, kStepMs), QStringLiteral("the vault window stayed"));
        turnEventLoop();
        return QStringLiteral("closed");
    }

    // Nothing pressed: up to `seconds` for the window, in front, to show
    // another device's request and the sidebar's card to say one waits;
    // "<request rows>|<card subtitle>".
    QString waiting(int seconds)
    {
        activate();
        const auto rows = [&] {
            return view()->findChildren<QAbstractButton*>(QStringLiteral("vault.approvalRow")).size();
        };
        const auto subtitle = [&] {
            auto* card = qobject_cast<DesktopSidebarAccountCard*>(app_->mainWindow().sidebar()->accountCard());
            return card ? card->shown().subtitle : QStringLiteral("no card");
        };
        // A timeout is no failure here: the answer reports the rows and the subtitle as they are
        // at the end, and the test judges them. Both must be there to end the wait early.
        waitUntil([&] { return rows() > 0 && subtitle() == QStringLiteral("有设备等待加入保险库"); }, seconds * 1000);
        return QString::number(rows()) + u'|' + subtitle();
    }

    QString rename(const QString& device, const QString& name)
    {
        run(store().renameDevice(device, name), "the device rename");
        return QStringLiteral("renamed");
    }

    // Nothing refreshed: up to `seconds` for the account's device list as
    // this computer holds it to name `device` anew; the name it holds.
    QString deviceName(const QString& device, int seconds)
    {
        QString before;
        const auto name = [&]() -> QString {
            for (const CloudDevice& known : store().authentication().devices())
                if (known.id == device)
                    return known.displayName;
            return QStringLiteral("none");
        };
        // The change is measured against the name held when the command arrives. If the new name
        // is already there, the wait runs its full time and the answer is still right.
        before = name();
        waitUntil([&] { return name() != before; }, seconds * 1000);
        return name();
    }

    // The account page's line on revocations not yet in the vault's
    // records ("-" without one), once it is there (up to `seconds` for it to
    // go when asked, the revocations being written on their own).
    QString owedRevocations(int seconds)
    {
        const auto line = [&] { return store().owedVaultRevocationsText().value_or(QStringLiteral("-")); };
        // With zero seconds the line is read as it is, which lets a test see a revocation that is
        // still owed; a positive number waits for it to clear.
        if (seconds > 0)
            waitUntil([&] { return line() == QStringLiteral("-"); }, seconds * 1000);
        return line();
    }

    QString revoke(const QString& device)
    {
        run(store().revokeDevice(device), "the device revocation");
        return QStringLiteral("revoked");
    }

    // Reaches past the window to the key manager for what the pages do not show. Each link is
    // checked because the session and its manager may be absent, for example before the vault was
    // opened.
    VaultKeyManager& manager() const
    {
        DesktopCloudSession* session = app_->accountSession();
        require(session != nullptr && session->currentVaultSession() != nullptr, QStringLiteral("no vault session"));
        require(session->currentVaultSession()->manager() != nullptr, QStringLiteral("no key manager"));
        return *session->currentVaultSession()->manager();
    }

    QString completeEpoch()
    {
        run(manager().completeEpoch(0, false), "the epoch completion");
        return QStringLiteral("completed");
    }

    QString epochs() const
    {
        // Without a verified state the manager lends out no root key; one
        // that pins no anchor holds none at all.
        if (!manager().hasPinnedAnchor())
            return QStringLiteral("none");
        QStringList held;
        // Epochs are listed in the manager's order, so keys for epochs 1 and 2 read "1,2" when it
        // gives them that way.
        for (std::uint64_t epoch : manager().rootKeyEpochs())
            held.append(QString::number(epoch));
        return held.join(u',');
    }

    // Reads this device's vault key item directly. The result is empty when the keyring has none,
    // while a keyring that does not answer is a failed step; the two must stay apart for "keys:no"
    // to mean anything.
    std::optional<QByteArray> keyringItem()
    {
        const auto& session = store().authentication().session();
        require(session.has_value(), QStringLiteral("not signed in"));
        // Read raw, on a worker as the program reads its keyring.
        const QString account =
            DesktopVaultKeyStore::itemAccount({session->issuer, session->subject}, session->deviceID);
        auto reading = [account] {
            SecretServiceStore keyring;
            return keyring.read(QString::fromLatin1(DesktopVaultKeyStore::serviceName), account, false, {});
        };
        auto ended = operations_.start(runOnWorker(std::move(reading)));
        require(waitUntilDone(ended, kStepMs) && ended->value.has_value(), QStringLiteral("the keyring read did not end"));
        const SecretReadResult read = *ended->value;
        require(read.status == SecretStatus::success || read.status == SecretStatus::itemNotFound,
                QStringLiteral("the keyring did not answer: ") + QString::number(read.status));
        return read.data;
    }

    QString keepKeyring(const QString& name)
    {
        // Keeping under a name used before replaces the earlier copy. An absent item is kept as
        // well, and "same-keyring" then answers "same" as long as it stays absent.
        kept_.insert(name, keyringItem());
        return kept_.value(name) ? QStringLiteral("kept") : QStringLiteral("none");
    }

    QString sameKeyring(const QString& name)
    {
        require(kept_.contains(name), QStringLiteral("nothing kept as ") + name);
        // Compared here: neither the bytes nor anything made of them leaves.
        return keyringItem() == kept_.value(name) ? QStringLiteral("same") : QStringLiteral("changed");
    }

    QList<QSslCertificate> authorities_;
    // Declared before the program and so destroyed after it, since the program holds an opener
    // taken from the stub.
    std::unique_ptr<StubBrowser> stub_;
    QDir folder_;
    std::unique_ptr<TarnwickApp> app_;
    std::unique_ptr<SyncComputerCommands> sync_;
    Operations operations_;
    // Copies by the name the test gave them. They live in the child's memory: a new "start" keeps
    // them, the end of the process does not.
    QHash<QString, std::optional<QByteArray>> kept_;
    // Where the last kit was saved.
    QString savedKit_;
};

} // namespace

bool isVaultComputerChild()
{
    return qEnvironmentVariableIsSet(kRoleVariable);
}

// The child's main loop. It returns when the parent sends "quit" or closes the pipe, and the
// program is then torn down by its destructor, after the last answer has been written.
void serveVaultComputerCommands()
{
    ComputerProgram program;
    InputLines input;
    for (;;) {
        bool ended = false;
        const std::optional<QString> line = input.next(ended);
        if (ended)
            return;
        if (!line) {
            // With no command waiting the program's events run for up to 20 ms at a time, so
            // timers and network replies go on between commands and a new line is noticed soon.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            continue;
        }
        const QString command = line->trimmed();
        if (command.isEmpty())
            continue;
        if (command == u"quit") {
            // Answered before the program goes down, so the parent hears of the quit without
            // waiting for the teardown.
            answer(true, QStringLiteral("bye"));
            return;
        }
        try {
            // A failed step ends only its own command: the exception becomes an "@@fail" answer
            // and the loop carries on with the program as the step left it.
            answer(true, program.perform(command));
        } catch (const StepFailed& failed) {
            answer(false, failed.why);
        } catch (const std::exception& error) {
            answer(false, QString::fromUtf8(error.what()));
        }
    }
}

// --- the parent's side ----------------------------------------------------

VaultComputer::VaultComputer(QString name, FakeCloudFixture& cloud) : name_(std::move(name)), cloud_(cloud) {}

VaultComputer::~VaultComputer()
{
    if (running()) {
        // Closing the pipe ends the child's input, which makes its command loop return and its
        // program shut down in order; only a child that is still there after 30 seconds is killed.
        process_->closeWriteChannel();
        if (!process_->waitForFinished(30000))
            kill();
    }
    // The process goes first, because the program in it uses this keyring until its end.
    process_.reset();
    keyring_.stop();
}

// Called once before the first launch. Folder and keyring belong to the computer and not to the
// process, so a later launch finds the same data. The result is empty on success and otherwise the
// reason.
std::optional<QString> VaultComputer::prepare()
{
    if (!folder_.isValid())
        return QStringLiteral("no temporary folder");
    QFile pem(folder_.filePath(QStringLiteral("authority.pem")));
    if (!pem.open(QIODevice::WriteOnly))
        return QStringLiteral("the authority could not be written");
    pem.write(cloud_.authority().toPem());
    pem.close();
    // The child's environment points at these folders; mkpath() makes the parents too, so the last
    // one creates both "home" and its Documents folder.
    for (const char* part : {"data", "config", "cache", "home/Documents"})
        QDir(folder_.path()).mkpath(QString::fromLatin1(part));
    return keyring_.start();
}

bool VaultComputer::launch()
{
    // Buffers and flags are reset with the new process, so nothing the previous run printed can be
    // taken for an answer of this one.
    process_ = std::make_unique<QProcess>();
    output_.clear();
    errors_.clear();
    skipped_ = false;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kRoleVariable), name_);
    environment.insert(QString::fromLatin1(kOriginVariable), cloud_.origin());
    environment.insert(QString::fromLatin1(kIssuerVariable), cloud_.issuer());
    environment.insert(QString::fromLatin1(kAuthorityVariable), folder_.filePath(QStringLiteral("authority.pem")));
    environment.insert(QString::fromLatin1(kFolderVariable), folder_.path());
    // This computer's own keyring, data and settings.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), keyring_.busAddress());
    // Removed so that a value inherited from the surrounding test run does not reach the child,
    // whose secret service is on the bus set above.
    environment.remove(QStringLiteral("SECRET_SERVICE_BUS_NAME"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), folder_.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder_.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), folder_.filePath(QStringLiteral("cache")));
    // And its own home: the save dialogs open on its Documents folder, never
    // on one the other computers or earlier tests saved into.
    environment.insert(QStringLiteral("HOME"), folder_.filePath(QStringLiteral("home")));
    process_->setProcessEnvironment(environment);
    // Answers come on standard output alone; merged with the error stream, a warning could land in
    // the middle of an answer line.
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    // Starts this same test binary under the X runner, limited by the filter to the test that
    // serves commands.
    process_->start(QStringLiteral(TW_XVFB_RUNNER),
                    {QCoreApplication::applicationFilePath(),
                     QStringLiteral("--gtest_filter=") + QString::fromLatin1(vaultComputerChildFilter)});
    if (!process_->waitForStarted(30000))
        return false;
    // The process started here is the runner, so its own ID would be the wrong one to kill. Asking
    // the child gives the program's ID and shows at the same time that it answers commands.
    const VaultReply pid = send(QStringLiteral("pid"));
    programPid_ = pid.ok ? pid.text.toLongLong() : 0;
    return programPid_ > 0;
}

void VaultComputer::readAvailable()
{
    output_ += process_->readAllStandardOutput();
    // Kept for a failure's message, and passed on as it comes: a warning the
    // program prints (a thread or timer misuse) shows in a passing run too.
    const QByteArray errors = process_->readAllStandardError();
    if (!errors.isEmpty()) {
        std::fwrite(errors.constData(), 1, size_t(errors.size()), stderr);
        std::fflush(stderr);
    }
    errors_ += errors;
}

// Sends without waiting for the answer. That answer stays unread, so a later send() would receive
// it in place of its own.
void VaultComputer::post(const QString& command)
{
    if (running()) {
        process_->write(command.toUtf8() + '\n');
        process_->waitForBytesWritten(10000);
    }
}

// Sends a command and returns the oldest unread answer. A timeout, a process that is not running
// and one that ends meanwhile all come back as a failed reply, not as an exception.
VaultReply VaultComputer::send(const QString& command, int timeoutMs)
{
    if (!running())
        return {false, name_ + QStringLiteral(" is not running")};
    post(command);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        readAvailable();
        // Output before the marker is whatever the program printed. From "noise\n@@ok 3\n" the
        // line cut out is "ok 3", the reply is true with "3", and the noise is removed together
        // with it.
        const qsizetype at = output_.indexOf("@@");
        if (at >= 0) {
            const qsizetype end = output_.indexOf('\n', at);
            // A marker without a line feed is an answer still arriving; it stays in the buffer
            // until the rest has come.
            if (end >= 0) {
                const QString line = QString::fromUtf8(output_.mid(at + 2, end - at - 2));
                output_.remove(0, end + 1);
                if (line.startsWith(QStringLiteral("ok ")))
                    return {true, line.mid(3)};
                return {false, line.section(u' ', 1)};
            }
        }
        if (process_->state() == QProcess::NotRunning) {
            readAvailable();
            // Exit status 77 is recorded as a skipped run, so the caller can tell it from a crash.
            skipped_ = process_->exitCode() == 77;
            return {false, name_ + QStringLiteral(" ended (status ") + QString::number(process_->exitCode())
                               + QStringLiteral("): ") + errors()};
        }
        process_->waitForReadyRead(100);
    }
    // Only the verb is named, so passwords or keys among the arguments do not reach the test's
    // log. An answer that arrives after this stays queued for the next send().
    return {false, name_ + QStringLiteral(": no answer to ") + command.section(u' ', 0, 0)};
}

void VaultComputer::kill()
{
    if (!running())
        return;
    // The program itself: its X runner then ends and takes its X server
    // along.
    ::kill(pid_t(programPid_), SIGKILL);
    // Should the runner outlast its program, it is killed as well, without another wait.
    if (!process_->waitForFinished(30000))
        process_->kill();
    readAvailable();
}

bool VaultComputer::hasUnreadAnswer()
{
    if (running())
        readAvailable();
    // Looks in the buffer also after the process ended, so an answer read in its last moments
    // still counts.
    return output_.contains("@@");
}

void VaultComputer::quit()
{
    if (!running())
        return;
    // The reply is not looked at: whether or not the child answered, the pipe is closed next,
    // which ends its command loop too.
    send(QStringLiteral("quit"), 30000);
    process_->closeWriteChannel();
    process_->waitForFinished(30000);
    readAvailable();
}

// --- another device ------------------------------------------------------

struct VaultJoiner::Parts {
    explicit Parts(FakeCloudFixture& cloud) : stub(QList<QSslCertificate>{cloud.authority()}) {}

    template <class T>
    std::shared_ptr<Ended<T>> run(QCoro::Task<T> task)
    {
        // A timeout is recorded as a test failure but does not stop the test, so callers still
        // have to check the result before they use it.
        auto ended = operations.start(std::move(task));
        EXPECT_TRUE(waitUntilDone(ended, kStepMs));
        return ended;
    }
    // Turns a task without a result into one with an empty value, so both kinds share the path
    // above and its checks.
    std::shared_ptr<Ended<Nothing>> run(QCoro::Task<void> task) { return run(asValue(std::move(task))); }

    // The joiner lives in the test process, which has no keyring of its own; credentials and vault
    // keys are kept in this store and vanish with it.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    StubBrowser stub;
    std::shared_ptr<LoopbackDesktopOIDCBrowser> browser;
    std::shared_ptr<DesktopCloudSession> service;
    std::shared_ptr<DesktopVaultSessionServing> vault;
    Operations operations;
};

VaultJoiner::VaultJoiner(FakeCloudFixture& cloud) : parts_(std::make_unique<Parts>(cloud))
{
    using namespace std::chrono_literals;
    CloudTransportConfiguration configuration;
    configuration.extraCertificateAuthorities = {cloud.authority()};
    auto transport = std::make_shared<URLSessionCloudTransport>(configuration);
    parts_->browser = std::make_shared<LoopbackDesktopOIDCBrowser>(parts_->stub.opener());
    // One access object serves the sign-in credentials and the vault keys, so both end up in the
    // same memory store.
    auto access = std::make_shared<SecretStoreKeychainAccess>(parts_->secrets);
    auto credentials = std::make_shared<DesktopCloudCredentialVault>(
        QString::fromLatin1(DesktopCloudCredentialVault::serviceName), access);
    const OfficialCloudEndpoints endpoints{QUrl(cloud.origin()), QUrl(cloud.issuer()), QUrl(cloud.issuer())};
    // Builds the real account session around the stub browser and the fake cloud's endpoints, so
    // the joiner takes the same steps as a computer but has no windows.
    auto made = parts_->run(DesktopCloudSessionFactory::makeSession(parts_->browser->callbackURL(), parts_->browser,
                                                                    credentials, transport, endpoints, 20s, {},
                                                                    std::make_shared<DesktopVaultKeyStore>(access)));
    if (!made->value)
        throw std::runtime_error("the joiner's account service was not made");
    parts_->service = std::shared_ptr<DesktopCloudSession>(std::move(*made->value));
    auto signedIn = parts_->run(parts_->service->signIn());
    if (!signedIn->value)
        throw std::runtime_error("the joiner did not sign in");
    deviceID_ = signedIn->value->deviceID;
}

VaultJoiner::~VaultJoiner()
{
    // Tasks go first because they may still run on the sessions, then the vault session, then the
    // service it came from. The browser is cancelled last, so that it does not go on listening for
    // a callback.
    parts_->operations.clear();
    parts_->vault.reset();
    parts_->service.reset();
    if (parts_->browser)
        parts_->browser->cancel();
    turnEventLoop();
}

void VaultJoiner::ask()
{
    auto vault = parts_->run(parts_->service->vaultSession());
    if (!vault->value)
        throw std::runtime_error("the joiner has no vault session");
    // Kept because code() and complete() continue this very request on the same session.
    parts_->vault = *vault->value;
    auto requested = parts_->run(parts_->vault->requestUnlock());
    // The request gives no value, so success is read from its having ended without either kind of
    // error.
    if (!requested->done || requested->error || requested->other)
        throw std::runtime_error("the joiner's request was not made");
}

QString VaultJoiner::code()
{
    if (!parts_->vault)
        throw std::runtime_error("the joiner has not asked");
    // The trusted computer's sheet sends its value as it opens: looked at
    // again a few times, half a second apart.
    for (int look = 0; look < 20; ++look) {
        // Twenty looks, half a second apart, make about ten seconds in all. A missing request ends
        // them at once, since no code can appear without one.
        auto snapshot = parts_->run(parts_->vault->refresh());
        if (!snapshot->value || !snapshot->value->request)
            throw std::runtime_error("the joiner shows no request");
        if (snapshot->value->requestCode)
            return *snapshot->value->requestCode;
        QTest::qWait(500);
    }
    throw std::runtime_error("the joiner shows no code: no trusted computer opened its request");
}

// A code that does not fit is an answer a test may want, so every failure gives false and not an
// exception; so does calling this before ask().
bool VaultJoiner::complete(const QString& code)
{
    if (!parts_->vault)
        return false;
    auto ended = parts_->run(parts_->vault->completeUnlock(code));
    return ended->done && !ended->error && !ended->other;
}

// --- the fixture -----------------------------------------------------------

namespace {
// Shared by SetUp() and clearKnobs(), so the service offers the same features before and after a
// reset.
const QByteArray kCapabilities =
    R"({"identity":true,"deviceManagement":true,"encryptedSync":true,"remoteDesktop":true,"vaultKeys":true})";
}

void VaultComputersTest::SetUp()
{
    // The child computers need these programs. Their absence is reported as a missing peer before
    // anything is started.
    for (const char* program : {"gnome-keyring-daemon", "dbus-daemon", "Xvfb"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            TW_SKIP_MISSING_PEER(std::string(program) + " is missing");
    if (auto missing = cloud.start())
        TW_SKIP_MISSING_PEER(missing->toStdString());
    // The fake has no capabilities route of its own: the test answers.
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
}

void VaultComputersTest::TearDown()
{
    // All programs quit before any computer is destroyed, so each can still end in an orderly way
    // while its keyring and the cloud are running.
    for (auto& each : computers)
        each->quit();
    // The keyrings stop in the reverse order of their starts.
    while (!computers.empty())
        computers.pop_back();
}

// Makes a computer that is ready for commands, signed in when asked. Failures are recorded with
// the child's error output and then thrown, so the test does not go on with half a computer.
VaultComputer& VaultComputersTest::computer(const QString& name, bool signIn)
{
    // Stored before it is prepared, so TearDown() also cleans up one whose start failed. The list
    // owns it through a pointer, and the reference returned stays valid as more computers are
    // added.
    computers.push_back(std::make_unique<VaultComputer>(name, cloud));
    VaultComputer& made = *computers.back();
    if (auto failed = made.prepare()) {
        ADD_FAILURE() << name.toStdString() << ": its keyring did not start: " << failed->toStdString();
        throw std::runtime_error("no keyring");
    }
    if (!made.launch()) {
        ADD_FAILURE() << name.toStdString() << ": the program did not start: " << made.errors().toStdString();
        throw std::runtime_error("no program");
    }
    // A new computer has empty settings and an empty keyring, so its first start has to find no
    // account.
    EXPECT_EQ(must(made, QStringLiteral("start")), QStringLiteral("guest"));
    if (signIn)
        devices.insert(&made, must(made, QStringLiteral("sign-in")));
    return made;
}

// For steps that have to succeed: a failed reply is recorded with the child's errors and thrown,
// which ends the test at that point. Tests that expect a refusal call send() themselves.
QString VaultComputersTest::must(VaultComputer& computer, const QString& command)
{
    const VaultReply reply = computer.send(command);
    if (!reply.ok) {
        ADD_FAILURE() << computer.name().toStdString() << " " << command.section(u' ', 0, 0).toStdString()
                      << ": " << reply.text.toStdString() << "\n" << computer.errors().toStdString();
        throw std::runtime_error("a step failed");
    }
    return reply.text;
}

void VaultComputersTest::clearKnobs()
{
    cloud.clearKnobs();
    // The reset takes this answer away too, so it has to be given again or the programs would no
    // longer learn what the service offers.
    cloud.answerWith(QStringLiteral("GET"), QStringLiteral("/v1/account/capabilities"), 200, kCapabilities);
}

QJsonObject VaultComputersTest::vaultState()
{
    // A missing state gives an empty object, so a test that reads a field of it gets an undefined
    // value and not a crash.
    return cloud.vault().value(QStringLiteral("state")).toObject();
}

} // namespace tw::test
