// Revocations this computer made in the account that it could not write
// into the vault's log yet: kept per signed-in session (in the settings
// when the store has them, as device IDs and the names they had), shown on
// the account page, and written once the vault window finds the vault open
// on this computer.

#include "account/DesktopPersonalAccountStore.h"

#include "account/DesktopVaultCoordinator.h"
#include "cloud/KeychainItemAccess.h"
#include "foundation/AppLanguage.h"
#include "foundation/SettingsStore.h"

#include <QTimer>

#include <algorithm>
#include <chrono>

namespace tw {

namespace {

QString owedKey(const TarnwickAccountSession& session)
{
    return QStringLiteral("account/owedVaultRevocations/")
        + keychainAccountDigest({session.issuer.toString(), session.subject, session.accountID.toLower(),
                                 session.deviceID});
}

// Retries of owed revocations in one opening of the vault, and the wait
// between them.
constexpr int owedRetriesPerOpening = 30;
constexpr std::chrono::milliseconds owedRetryInterval{2000};

// The phases in which this computer holds its vault open and may write
// into the vault's log.
bool writable(DesktopVaultPhase phase)
{
    return phase == DesktopVaultPhase::unlocked || phase == DesktopVaultPhase::rotationRequired;
}

} // namespace

std::vector<DesktopPersonalAccountStore::OwedRevocation>
DesktopPersonalAccountStore::owedRevocations(const TarnwickAccountSession& session) const
{
    const QString key = owedKey(session);
    if (!options_.settings) {
        const auto found = owedInMemory_.find(key);
        return found == owedInMemory_.end() ? std::vector<OwedRevocation>{} : found->second;
    }
    const QStringList ids = options_.settings->stringList(key + QStringLiteral("/ids")).value_or(QStringList{});
    const QStringList names = options_.settings->stringList(key + QStringLiteral("/names")).value_or(QStringList{});
    std::vector<OwedRevocation> out;
    for (qsizetype i = 0; i < ids.size(); ++i)
        if (!ids[i].isEmpty())
            out.push_back({ids[i], i < names.size() && !names[i].isEmpty() ? names[i] : ids[i]});
    return out;
}

void DesktopPersonalAccountStore::setOwedRevocations(const TarnwickAccountSession& session,
                                                     const std::vector<OwedRevocation>& owed)
{
    const QString key = owedKey(session);
    if (!options_.settings) {
        if (owed.empty())
            owedInMemory_.erase(key);
        else
            owedInMemory_[key] = owed;
    } else if (owed.empty()) {
        options_.settings->remove(key + QStringLiteral("/ids"));
        options_.settings->remove(key + QStringLiteral("/names"));
    } else {
        QStringList ids;
        QStringList names;
        for (const OwedRevocation& entry : owed) {
            ids.append(entry.deviceID);
            names.append(entry.name);
        }
        options_.settings->setStringList(key + QStringLiteral("/ids"), ids);
        options_.settings->setStringList(key + QStringLiteral("/names"), names);
    }
    Q_EMIT changed();
}

void DesktopPersonalAccountStore::oweRevocation(const TarnwickAccountSession& session, const QString& deviceID,
                                                const QString& name)
{
    std::vector<OwedRevocation> owed = owedRevocations(session);
    if (std::any_of(owed.begin(), owed.end(), [&](const OwedRevocation& entry) { return entry.deviceID == deviceID; }))
        return;
    owed.push_back({deviceID, name});
    setOwedRevocations(session, owed);
}

void DesktopPersonalAccountStore::settleRevocation(const TarnwickAccountSession& session, const QString& deviceID)
{
    std::vector<OwedRevocation> owed = owedRevocations(session);
    const auto gone = std::remove_if(owed.begin(), owed.end(),
                                     [&](const OwedRevocation& entry) { return entry.deviceID == deviceID; });
    if (gone == owed.end())
        return;
    owed.erase(gone, owed.end());
    setOwedRevocations(session, owed);
}

QStringList DesktopPersonalAccountStore::owedVaultRevocations() const
{
    QStringList out;
    if (const std::optional<TarnwickAccountSession>& session = authentication().session())
        for (const OwedRevocation& entry : owedRevocations(*session))
            out.append(entry.deviceID);
    return out;
}

std::optional<QString> DesktopPersonalAccountStore::owedVaultRevocationsText() const
{
    const std::optional<TarnwickAccountSession>& session = authentication().session();
    if (!session)
        return std::nullopt;
    const std::vector<OwedRevocation> owed = owedRevocations(*session);
    if (owed.empty())
        return std::nullopt;
    QStringList names;
    for (const OwedRevocation& entry : owed)
        names.append(entry.name);
    return localized("已从账号撤销、尚未写入保险库记录的设备：%1。此电脑打开保险库后会自动写入；在此之前，请在已解锁保险库的电脑上轮换密钥。")
        .arg(names.join(QStringLiteral("、")));
}

void DesktopPersonalAccountStore::writeOwedWhenOpen()
{
    const std::optional<DesktopVaultSnapshot>& snapshot = vault_ ? vault_->snapshot() : std::nullopt;
    if (!snapshot)
        return;
    // Once each time the vault turns open here (the window reads it again
    // often; a revocation this computer still may not write waits for the
    // next opening, or for the key manager, which keeps it too).
    const std::optional<DesktopVaultPhase> before = std::exchange(owedTriedPhase_, snapshot->phase);
    if (!writable(snapshot->phase) || (before && writable(*before)))
        return;
    owedRetries_ = owedRetriesPerOpening;
    QCoro::Task<void> writing = writeOwedRevocations();
    Q_UNUSED(writing); // detached: it ends on its own
}

void DesktopPersonalAccountStore::retryOwedLater()
{
    const std::optional<DesktopVaultSnapshot>& snapshot = vault_ ? vault_->snapshot() : std::nullopt;
    if (owedRetries_ <= 0 || !snapshot || !writable(snapshot->phase))
        return;
    --owedRetries_;
    QTimer::singleShot(owedRetryInterval, this, [this] {
        const std::optional<DesktopVaultSnapshot>& now = vault_ ? vault_->snapshot() : std::nullopt;
        if (!now || !writable(now->phase))
            return;
        QCoro::Task<void> writing = writeOwedRevocations();
        Q_UNUSED(writing); // detached: it ends on its own
    });
}

QCoro::Task<void> DesktopPersonalAccountStore::writeOwedRevocations()
{
    const std::optional<TarnwickAccountSession> session = authentication().session();
    const VaultSessionSource source = options_.vaultSession;
    if (!session || !source || authentication().phase() != DesktopAccountPhase::authenticatedLocked
        || owedRevocations(*session).empty())
        co_return;
    const QPointer<DesktopPersonalAccountStore> self(this);
    if (writingOwed_ || mutatingAccount_) {
        retryOwedLater();
        co_return;
    }
    writingOwed_ = true;
    bool wrote = false;
    const std::shared_ptr<DesktopAccountCoordinator> account = authenticationOwner_;
    for (const OwedRevocation& entry : owedRevocations(*session)) {
        std::optional<VaultRevocationOutcome> outcome;
        try {
            QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> handing = source(*account);
            const std::shared_ptr<DesktopVaultSessionServing> opened = co_await std::move(handing);
            if (opened)
                outcome = co_await opened->recordRevocation(entry.deviceID);
        } catch (...) {
            // Tried again when the vault next opens here.
        }
        if (!self)
            co_return;
        if (!self->holdsSession(*session))
            break;
        // Written, nothing the vault needs, or never writable here (the log
        // revoked this computer, as its vault window says).
        if (outcome && outcome->result != VaultRevocationOutcome::Case::kept) {
            self->settleRevocation(*session, entry.deviceID);
            wrote = wrote || outcome->result == VaultRevocationOutcome::Case::written;
        }
    }
    self->writingOwed_ = false;
    // What this computer may not write yet (its log has not caught up with
    // its own admission) is tried again a little later while the vault
    // stays open here.
    if (!self->owedRevocations(*session).empty())
        self->retryOwedLater();
    // The vault window shows the members as the log now has them.
    if (wrote && self->vault_)
        co_await self->vault_->poll();
}

} // namespace tw
