#include "sync/engine/CloudSyncCoordinator.h"

#include "cloud/DesktopCloudSessionServing.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "ai/models/AIModelCredentialStore.h"
#include "cloud/CloudError.h"
#include "foundation/Error.h"
#include "foundation/SecretStore.h"
#include "inventory/KeychainError.h"
#include "foundation/SettingsStore.h"
#include "foundation/StoppableSleep.h"
#include "foundation/WeakFactory.h"
#include "sync/engine/CloudSyncLedger.h"
#include "sync/engine/CloudSyncLocalSource.h"
#include "sync/engine/CloudSyncReconciliation.h"
#include "sync/records/CloudSyncErrors.h"

#include <QDateTime>

namespace tw {

QString CloudSyncCoordinator::pauseMessage(const QString& code)
{
    if (code == u"account_quota")
        return localized(TW_TEXT("账号同步空间已满，暂停上传。"));
    return localized(TW_TEXT("同步已暂停，请在账号设置中检查保险库状态。"));
}

bool CloudSyncCoordinator::isKeyringLocked(const std::exception_ptr& error)
{
    if (!error)
        return false;
    const auto lockedStatus = [](std::int32_t status) {
        return status == SecretStatus::authFailed || status == SecretStatus::interactionNotAllowed;
    };
    try {
        std::rethrow_exception(error);
    } catch (const KeychainError& keychain) {
        return keychain.value() == KeychainError::Case::authenticationRequired || lockedStatus(keychain.status());
    } catch (const AIModelCredentialError& model) {
        using Case = AIModelCredentialError::Case;
        return model.value() == Case::authorizationRequired || model.value() == Case::authorizationCancelled
            || (model.value() == Case::keychainStatus && lockedStatus(model.status()));
    } catch (const CloudSyncLedgerKeyError& key) {
        return lockedStatus(key.status());
    } catch (...) {
        return false;
    }
}

bool CloudSyncCoordinator::mayBeKeyringLocked(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const CloudError& cloud) {
        return cloud.value() == CloudError::Case::vaultUnavailable;
    } catch (...) {
        return false;
    }
}

namespace {

const QString keyringLockedText()
{
    return localized(TW_TEXT("密钥环已锁定，解锁后继续同步。本机资料未被修改。"));
}

// Whether the keyring keeps this program's items locked, asked on a worker
// without a prompt (the item of the ledger's key stands for them: it lives
// beside the account's).
QCoro::Task<bool> keyringLocked(std::shared_ptr<SecretStore> secrets)
{
    if (!secrets)
        co_return false;
    auto ask = [secrets] {
        return secrets->lockState(CloudSyncLedgerKeyStore::service, CloudSyncLedgerKeyStore::account)
            == SecretStatus::interactionNotAllowed;
    };
    co_return co_await runOnWorker(std::move(ask));
}

// How often, and how far apart, a pass meets a vault busy with another
// operation before it fails.
constexpr int kBusyVaultAttempts = 50;
constexpr auto kBusyVaultPause = std::chrono::milliseconds(100);

} // namespace

CloudSyncCoordinator::Phase CloudSyncCoordinator::phaseForFailure(const std::exception_ptr& error)
{
    if (isKeyringLocked(error))
        return Phase::waitingForKeyring(keyringLockedText());
    try {
        std::rethrow_exception(error);
    } catch (const DesktopCloudFeatureUnavailable& unavailable) {
        using Case = DesktopCloudFeatureUnavailable::Case;
        if (unavailable.value() == Case::vaultKeys || unavailable.value() == Case::encryptedSync)
            return Phase::waiting(localized(TW_TEXT("跨设备同步即将开放。")));
        return Phase::waiting(localized(TW_TEXT("暂时无法同步。")));
    } catch (const VaultKeyError& vault) {
        if (vault.value() == VaultKeyError::Case::locked)
            return Phase::waitingForVault(localized(TW_TEXT("在本机解锁加密保险库后开始同步。")));
        return Phase::failed(localized(TW_TEXT("保险库暂不可用，请在账号设置中检查。")));
    } catch (const CancellationError&) {
        return Phase::idle();
    } catch (const CloudSyncPaused& paused) {
        return Phase::failed(pauseMessage(paused.code()));
    } catch (...) {
        return Phase::failed(localized(TW_TEXT("同步未完成，将稍后重试。本机资料未被修改。")));
    }
}

CloudSyncCoordinator::CloudSyncCoordinator(CloudSyncRemotePreparation prepare, AccountID account,
                                           std::shared_ptr<CloudSyncLocalSource> source,
                                           std::shared_ptr<SettingsStore> settings,
                                           std::shared_ptr<SecretStore> secrets, QObject* parent)
    : QObject(parent), prepare_(std::move(prepare)), account_(std::move(account)), source_(std::move(source)),
      settings_(std::move(settings)), ledgerKeys_(std::make_shared<CloudSyncLedgerKeyStore>(secrets)),
      secrets_(std::move(secrets)),
      clock_([] { return QDateTime::currentDateTimeUtc(); })
{
}

CloudSyncCoordinator::~CloudSyncCoordinator()
{
    stop();
}

void CloudSyncCoordinator::start(std::chrono::milliseconds interval)
{
    if (loop_)
        return;
    loop_.emplace();
    // Runs up to its first wait now; the task ends on its own.
    loop(QPointer<CloudSyncCoordinator>(this), interval, loop_->get_token());
}

void CloudSyncCoordinator::stop()
{
    if (!loop_)
        return;
    loop_->request_stop();
    loop_.reset();
}

QCoro::Task<void> CloudSyncCoordinator::loop(QPointer<CloudSyncCoordinator> self, std::chrono::milliseconds interval,
                                             std::stop_token stop)
{
    while (!stop.stop_requested()) {
        if (!self)
            co_return;
        co_await self->runPass(stop);
        co_await sleepUnlessStopped(interval, stop);
    }
}

QCoro::Task<void> CloudSyncCoordinator::runPass()
{
    co_await runPass(std::stop_token{});
}

QCoro::Task<void> CloudSyncCoordinator::restoreKept(QString copyID)
{
    co_await runPass(std::stop_token{}, std::pair<QString, bool>{std::move(copyID), true});
}

QCoro::Task<void> CloudSyncCoordinator::discardKept(QString copyID)
{
    co_await runPass(std::stop_token{}, std::pair<QString, bool>{std::move(copyID), false});
}

namespace {

QString titleOf(const VaultPayload& record)
{
    if (const auto* connection = record.get<VaultConnectionPayload>())
        return QString::fromStdString(connection->displayName);
    if (const auto* profile = record.get<VaultModelProfilePayload>())
        return QString::fromStdString(profile->name);
    if (const auto* conversation = record.get<VaultConversationPayload>())
        return QString::fromStdString(conversation->title);
    return {};
}

} // namespace

QCoro::Task<void> CloudSyncCoordinator::runPass(std::stop_token stop, std::optional<std::pair<QString, bool>> settle)
{
    const std::optional<QString> accountID = account_();
    if (!accountID) {
        setPhase(Phase::waiting(localized(TW_TEXT("登录 Tarnwick 账号后可在设备间同步。"))));
        co_return;
    }
    if (running_)
        co_return;
    running_ = true;
    const QPointer<CloudSyncCoordinator> self(this);
    const std::shared_ptr<SecretStore> secrets = secrets_;
    // A pass of the loop while the keyring stays locked would only meet it
    // again (and may make it prompt): it waits, asking the keyring without
    // a prompt. A pass the user starts runs.
    if (phase_.keyringLocked && stop.stop_possible()) {
        const bool stillLocked = co_await keyringLocked(secrets);
        if (!self)
            co_return;
        if (stillLocked) {
            running_ = false;
            co_return;
        }
    }
    setPhase(Phase::syncing());

    // Another operation of the vault (the vault window's look at it, one of
    // its steps) may hold it for a moment: a pass it refused changed nothing
    // that the next one would not settle, and runs again shortly instead of
    // failing as if the vault were unavailable.
    std::shared_ptr<CloudSyncPass> pass;
    std::exception_ptr failure;
    bool copySettled = false;
    for (int attempt = 1;; ++attempt) {
        // Everything the steps use is held by the pass, so that they never touch
        // the coordinator while they wait.
        pass = std::make_shared<CloudSyncPass>();
        pass->source = source_;
        pass->settings = settings_;
        pass->stop = stop;
        failure = nullptr;
        try {
            const CloudSyncRemotePreparation prepare = prepare_;
            const std::shared_ptr<CloudSyncLedgerKeyStore> keys = ledgerKeys_;
            // Read on a worker (a ledger of many records takes a while to parse)
            // while the data session is prepared: only the pass itself writes
            // the ledger, and one pass runs at a time.
            auto load = [settings = pass->settings, id = *accountID] { return CloudSyncLedger::load(id, *settings); };
            QCoro::Task<CloudSyncLedger> loading = runOnWorker(std::move(load));
            std::exception_ptr preparing;
            try {
                pass->remote = co_await prepare();
                throwIfCancelled(stop);
                pass->digest = co_await keys->digest(stop);
            } catch (...) {
                preparing = std::current_exception();
            }
            // Awaited on every path, so that the read never outlives the pass; a
            // failed preparation ends the pass with its own error.
            Settled<CloudSyncLedger> ledger = co_await settled(std::move(loading));
            if (preparing)
                std::rethrow_exception(preparing);
            if (ledger.failure)
                std::rethrow_exception(ledger.failure);
            pass->ledger = std::move(*ledger.value);
            throwIfCancelled(stop);
            // A copy settled by a pass that then met the busy vault is not
            // settled twice.
            if (settle && !copySettled) {
                co_await pass->remote->settleReplaced(settle->first, settle->second, stop);
                copySettled = true;
            }
            co_await runCloudSyncPass(*pass);
        } catch (...) {
            failure = std::current_exception();
        }
        // Released at every end of the pass.
        pass->remote.reset();
        if (!self)
            co_return;
        if (!failure || attempt >= kBusyVaultAttempts || !VaultKeyError::isOperationInProgress(failure)
            || stop.stop_requested())
            break;
        co_await sleepUnlessStopped(kBusyVaultPause, stop);
        if (!self)
            co_return;
    }
    if (failure) {
        Phase failed = phaseForFailure(failure);
        if (!failed.keyringLocked && mayBeKeyringLocked(failure)) {
            const bool locked = co_await keyringLocked(secrets);
            if (!self)
                co_return;
            if (locked)
                failed = Phase::waitingForKeyring(keyringLockedText());
        }
        running_ = false;
        setPhase(std::move(failed));
        co_return;
    }
    running_ = false;
    std::vector<KeptVersion> kept;
    kept.reserve(pass->kept.size());
    for (const CloudReplacedVersion& version : pass->kept)
        kept.push_back({version.copy.copyID, version.copy.kind, titleOf(version.record)});
    pass->kept.clear();
    setKept(std::move(kept));
    setCounts(pass->uploaded, pass->downloaded, pass->replaced, pass->heldByKeyring);
    setPhase(Phase::synced(clock_()));
}

void CloudSyncCoordinator::setPhase(Phase phase)
{
    if (phase == phase_)
        return;
    phase_ = std::move(phase);
    Q_EMIT phaseChanged();
}

void CloudSyncCoordinator::setKept(std::vector<KeptVersion> kept)
{
    if (kept == kept_)
        return;
    kept_ = std::move(kept);
    Q_EMIT keptVersionsChanged();
}

void CloudSyncCoordinator::setCounts(std::int64_t uploaded, std::int64_t downloaded, std::int64_t replaced,
                                     std::int64_t held)
{
    if (held != lastHeld_) {
        lastHeld_ = held;
        Q_EMIT lastReplacedChanged();
    }
    if (replaced != lastReplaced_) {
        lastReplaced_ = replaced;
        Q_EMIT lastReplacedChanged();
    }
    if (uploaded != lastUploaded_) {
        lastUploaded_ = uploaded;
        Q_EMIT lastUploadedChanged();
    }
    if (downloaded != lastDownloaded_) {
        lastDownloaded_ = downloaded;
        Q_EMIT lastDownloadedChanged();
    }
}

} // namespace tw
