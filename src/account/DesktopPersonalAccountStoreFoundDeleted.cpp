// An account the service named deleted, remembered across runs: the
// identifiers of its session (issuer, subject, account and device IDs; no
// token or key) and whether the user chose "保留", in the program's
// settings. Each coordinator the store makes starts from it, so that after
// a restart the account page still says the account was found deleted and
// still offers the removal of what this computer keeps of it.

#include "account/DesktopPersonalAccountStore.h"

#include "foundation/SettingsStore.h"

#include <QUrl>

namespace tw {

namespace {

const QString kFoundDeletedKey = QStringLiteral("account/foundDeletedAccount");
const QString kFoundDeletedKeptKey = QStringLiteral("account/foundDeletedAccountKept");

// The four identifiers, in the session's order; none when any is missing,
// empty or the issuer is no absolute URL.
std::optional<TarnwickAccountSession> sessionOf(const QStringList& parts)
{
    if (parts.size() != 4)
        return std::nullopt;
    for (const QString& part : parts)
        if (part.isEmpty())
            return std::nullopt;
    const QUrl issuer(parts[0], QUrl::StrictMode);
    if (!issuer.isValid() || issuer.isRelative())
        return std::nullopt;
    return TarnwickAccountSession{issuer, parts[1], parts[2], parts[3]};
}

} // namespace

std::optional<DesktopPersonalAccountStore::RememberedFoundDeleted>
DesktopPersonalAccountStore::rememberedAccountFoundDeleted() const
{
    if (!options_.settings)
        return foundDeletedInMemory_;
    const std::optional<QStringList> parts = options_.settings->stringList(kFoundDeletedKey);
    const std::optional<TarnwickAccountSession> session = parts ? sessionOf(*parts) : std::nullopt;
    if (!session)
        return std::nullopt;
    return RememberedFoundDeleted{*session, options_.settings->boolean(kFoundDeletedKeptKey).value_or(false)};
}

void DesktopPersonalAccountStore::rememberAccountFoundDeleted()
{
    const DesktopAccountCoordinator& account = authentication();
    std::optional<RememberedFoundDeleted> now;
    if (account.isAccountFoundDeleted() && account.accountFoundDeletedSession())
        now = RememberedFoundDeleted{*account.accountFoundDeletedSession(), account.isAccountFoundDeletedKept()};
    // Found deleted without a session to name (a service that names none)
    // leaves what was remembered as it was.
    else if (account.isAccountFoundDeleted())
        return;
    if (now == rememberedAccountFoundDeleted())
        return;
    if (!options_.settings) {
        foundDeletedInMemory_ = now;
    } else if (!now) {
        options_.settings->remove(kFoundDeletedKey);
        options_.settings->remove(kFoundDeletedKeptKey);
    } else {
        const TarnwickAccountSession& session = now->session;
        options_.settings->setStringList(kFoundDeletedKey, {session.issuer.toString(), session.subject,
                                                            session.accountID, session.deviceID});
        options_.settings->setBoolean(kFoundDeletedKeptKey, now->kept);
    }
    Q_EMIT changed();
}

void DesktopPersonalAccountStore::recallAccountFoundDeleted(DesktopAccountCoordinator& coordinator) const
{
    if (const std::optional<RememberedFoundDeleted> remembered = rememberedAccountFoundDeleted())
        coordinator.recallAccountFoundDeleted(remembered->session, remembered->kept);
}

} // namespace tw
