#pragma once

// One computer of the vault's end-to-end tests: the program as it starts
// (TarnwickApp, its account pointed at the fake cloud service with the
// OpenID peer behind it) in a child process of the test executable, under
// an X server of its own (run_under_xvfb.sh), with its own GNOME keyring on
// a private session bus the parent owns, its own XDG folders and settings
// file. The parent drives it line by line over its standard input; each
// command is answered on standard output by one line "@@ok <text>" or
// "@@fail <text>". The child works only through what the program made:
// the account store, the account page's vault button and the vault
// window's coordinator and views (its buttons clicked, its fields typed,
// its file dialogs answered as the user would).
//
// Commands (arguments separated by single spaces):
//   start                 (re)builds the program and runs its launch task;
//                         answers the account phase
//   sign-in               signs in; answers this computer's device ID
//   open                  opens the vault window with the account page's
//                         vault row ("加密资料保险库", "打开…") and waits for
//                         its first state
//   state | refresh       the window's state now, or after "刷新并核对状态"
//   create, request, remove, abandon, continue-recovery
//                         the buttons of those steps (remove and abandon
//                         confirmed)
//   rotate                "准备新一轮密钥及恢复包" (while unlocked
//                         "立即轮换密钥"), then "准备新一轮密钥及恢复包" in the
//                         sheet that lists the recipients
//   rotate-excluding IDS  the same with the members IDS (comma-separated)
//                         switched to excluded first
//   rotation-sheet        what that sheet lists: "recipients:..|
//                         unconfirmed:..|excluded:..|prepare:on|off|texts:.."
//                         (the texts of the rows that need a decision)
//   account-notice        the account page's notice line ("-" without one)
//   owed-revocations [SECONDS]
//                         the account page's line on revocations not yet
//                         written into the vault ("-" without one); with
//                         SECONDS, first up to that long for it to go
//   member-code           this computer's member code in the window
//   confirm-member DEVICE CODE
//                         CODE typed for DEVICE in that sheet, then
//                         "核对并确认"
//   save-kit PATH         "保存恢复包…", confirmed, the save dialog answered
//                         with PATH
//   confirm-kit           the acknowledgement switched on, then
//                         "确认备份并继续"
//   code                  the code shown under this computer's request
//                         ("刷新并核对状态" pressed, a second apart, until a
//                         trusted computer opened it)
//   unlock                "已批准，完成解锁" (nothing is typed on the new
//                         computer: its code is typed on the trusted one)
//   open-request DEVICE   the approval sheet of DEVICE's request opened and
//                         left open (this computer's value goes out):
//                         "<waiting|ready|refused>|<what the sheet says>"
//   approve DEVICE CODE   the approval sheet of DEVICE's request (the one
//                         left open, else opened), once the new computer's
//                         value is in, CODE typed, "批准" pressed; answers "approved" or
//                         "refused|<notice>" ("approve is off" for the
//                         notice when the sheet does not let the request
//                         be approved)
//   approval-texts DEVICE every text that sheet shows or names before
//                         anything is typed, joined by " ¦ "
//   ask-again             "重新申请加入" of a computer the vault no longer
//                         vouches for
//   remove-material confirm|cancel
//                         "移除此电脑的保险库资料" of a computer the vault no
//                         longer vouches for, its confirmation then
//                         confirmed or cancelled
//   vault-material        what this computer keeps: "keys:yes|no|
//                         bindings:<keyring items>|replica:<entries>|
//                         sign-in:yes|no"
//   publish-bindings      the credential bindings of the synced records
//                         published through the data session (the test
//                         stands in for the step that publishes them);
//                         "<connections>|<models>"
//   account-phase         the account's phase ("guest", "signedIn", ...)
//   actions               the names of the buttons the state sections offer
//   exclusion             why the vault no longer vouches for this computer,
//                         as the window says it ("-" otherwise)
//   recover PATH          "选择恢复包…" answered with PATH
//   revoke DEVICE         the account's device revocation
//   complete-epoch        the re-sealed replica's epoch completion, which
//                         the data sync sends (the test stands in for it)
//   epochs                the root key epochs this computer holds ("none"
//                         while it pins no vault anchor)
//   close                 closes the vault window (open shows it again)
//   waiting SECONDS       nothing pressed: waits for the window to list
//                         another device's request and the sidebar card to
//                         say so; answers "<rows>|<card subtitle>"
//   rename DEVICE NAME    the account page's rename of DEVICE
//   device-name DEVICE SECONDS
//                         nothing refreshed: waits for the device list this
//                         computer holds to name DEVICE anew; its name
//   keep-keyring NAME     remembers the raw keyring item of the vault keys
//   same-keyring NAME     "same" or "changed" against that
//   quit
// and the sync commands of app/vault-support/SyncComputerCommands.h (the
// servers, model profiles and conversations of this computer, and
// "立即同步").
// A state answer is "<phase>|<notice>" ("-" without a notice); the phases
// are named as DesktopVaultPhase names them, "none" without a snapshot.

#include "support/FakeCloudFixture.h"
#include "support/KeyringFixture.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace tw::test {

// Whether this process is a child computer; in one, the parent's keyring
// environment must not start.
bool isVaultComputerChild();

// The child's loop: serves commands until "quit" or the end of its input.
// Call from the test that the child runs (see VaultComputer::start).
void serveVaultComputerCommands();

// The name of the test a child runs.
inline constexpr const char* vaultComputerChildFilter = "VaultComputerChild.Serves";

struct VaultReply {
    bool ok = false;
    QString text;
    // The state's two parts, when the text is a state answer.
    QString phase() const { return text.section(u'|', 0, 0); }
    QString notice() const { return text.section(u'|', 1); }
};

// The parent's handle on one child computer.
class VaultComputer {
public:
    // `name` labels failures; the keyring is the computer's own (the parent
    // keeps it running across the child's restarts).
    VaultComputer(QString name, FakeCloudFixture& cloud);
    ~VaultComputer();
    VaultComputer(const VaultComputer&) = delete;
    VaultComputer& operator=(const VaultComputer&) = delete;

    // Starts the keyring; the reason it could not, or none.
    std::optional<QString> prepare();
    // Starts the child process (not the program: send "start").
    bool launch();
    // Sends one command and waits for its answer (generous limit).
    VaultReply send(const QString& command, int timeoutMs = 600000);
    // Sends one command without waiting for its answer.
    void post(const QString& command);
    // Kills the child at once (SIGKILL) and waits for its end.
    void kill();
    // Whether an answer came that no send() took (after post(), whether the
    // command had ended, read up to now or up to a kill).
    bool hasUnreadAnswer();
    // Ends the child with "quit".
    void quit();
    bool running() const { return process_ && process_->state() != QProcess::NotRunning; }
    // Whether the child's run ended with the skip status (Xvfb missing).
    bool skipped() const { return skipped_; }

    const QString& name() const { return name_; }
    QString folder() const { return folder_.path(); }
    QString filePath(const QString& file) const { return folder_.filePath(file); }
    // The child's settings file (its user defaults).
    QString settingsPath() const { return folder_.filePath(QStringLiteral("settings.ini")); }
    // This computer's keyring (to lock and unlock it under the program).
    KeyringFixture& keyring() { return keyring_; }
    // The child's standard error so far (for failure messages; the program
    // never logs secrets).
    QString errors() const { return QString::fromUtf8(errors_.right(4000)); }

private:
    void readAvailable();

    QString name_;
    FakeCloudFixture& cloud_;
    QTemporaryDir folder_;
    KeyringFixture keyring_;
    std::unique_ptr<QProcess> process_;
    QByteArray output_;
    QByteArray errors_;
    bool skipped_ = false;
    qint64 programPid_ = 0;
};

// Another device of the account, signed in in the test process with a
// keyring in memory: it asks to join the vault (and may then be revoked, so
// that a key rotation becomes due), or opens it once approved.
class VaultJoiner {
public:
    explicit VaultJoiner(FakeCloudFixture& cloud);
    ~VaultJoiner();
    VaultJoiner(const VaultJoiner&) = delete;
    VaultJoiner& operator=(const VaultJoiner&) = delete;

    const QString& deviceID() const { return deviceID_; }
    // Asks to join: the device's wrapping key is published and a request
    // made.
    void ask();
    // The code it shows once a trusted computer opened its request (its
    // value then revealed); fails before.
    QString code();
    // Opens the vault with the approval, given the code.
    bool complete(const QString& code);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
    QString deviceID_;
};

// The peers of these tests and the computers started on them.
class VaultComputersTest : public ::testing::Test {
protected:
    // The fake cloud service answering the capabilities with the vault's;
    // a missing peer (the fake, gnome-keyring, Xvfb) skips, or fails in CI.
    void SetUp() override;
    void TearDown() override;

    // A new computer with its keyring and program started, signed in when
    // asked (its device ID then in devices).
    VaultComputer& computer(const QString& name, bool signIn = true);
    // The answer of a command that must succeed; otherwise the test fails
    // and ends here.
    QString must(VaultComputer& computer, const QString& command);
    // The fake's vault state of the test account (empty without a vault).
    QJsonObject vaultState();
    // The fake's knobs removed, the capabilities answered again.
    void clearKnobs();

    FakeCloudFixture cloud;
    std::vector<std::unique_ptr<VaultComputer>> computers;
    QHash<const VaultComputer*, QString> devices;
};

// The texts the vault window shows for its refusals.
namespace vaultNotice {
inline constexpr const char* mismatchedApprovalCode =
    "验证码与新电脑显示的不一致，未批准。请输入新电脑保险库窗口中“在已信任的电脑上输入此验证码”下方的24位验证码。";
inline constexpr const char* fingerprintMismatch =
    "验证码与另一台电脑显示的不一致，未批准。请输入那台电脑保险库窗口中显示的24位验证码。";
inline constexpr const char* memberRevoked =
    "这台设备已在保险库中被撤销，不能再次加入，未批准。撤销是最终的：它须在账号中以新设备身份重新登录后再申请。";
inline constexpr const char* expiredRequest =
    "申请已过期。请在新设备更新申请；恢复操作需要重新导入用户持有的恢复包。";
inline constexpr const char* invalidRecoveryFile =
    "恢复文件无效。请选择自己保存的完整 Tarnwick 恢复包；现有保险库状态未改变。";
inline constexpr const char* otherScope = "恢复包或操作不属于当前账号。未导入资料。";
inline constexpr const char* stateChanged =
    "保险库状态已改变。请刷新核对结果；若需重新轮换，必须重新保存新的恢复包。";
inline constexpr const char* unconfirmed =
    "操作未确认完成。请刷新核对保险库状态，勿重复提交未知结果；本机资料仍保留。";
inline constexpr const char* localKeysRemoved = "本机保险库解锁材料已移除；游客资料和其他设备不受影响。";
inline constexpr const char* vaultMaterialRemoved =
    "已从此电脑移除这个保险库的资料：保险库密钥、已发布的凭据绑定和本机同步副本。账号仍保持登录，此电脑上配置的服务器、模型配置和对话保留；需要时可以重新申请加入。";
} // namespace vaultNotice

} // namespace tw::test
