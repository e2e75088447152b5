/*
 * Runs one RDP console from saved credential to visible picture. A credential read ends in
 * applyLoaded or applyAuthorized, which keep the credential and call connect(); connect() builds a
 * profile from the saved desktop and the current quality settings and hands it to the session.
 * Frames then go from the session to the presenter and on to the display controller, whose resize
 * requests travel back to the session. A certificate challenge found in the session's pending
 * interaction waits for trustCertificate or rejectCertificate.
 */
#include "rdp/RDPDesktopConsoleModel.h"

#include "foundation/AppLanguage.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/RDPCredentialStore.h"
#include "inventory/RDPConnectionProfileError.h"

#include <QPointer>

namespace tw {

RDPDesktopConsoleModel::RDPDesktopConsoleModel(ManagedRDPConnection connection, RDPConsoleServices services,
                                               QObject* parent)
    : QObject(parent), connection_(std::move(connection))
{
    session_ = std::make_unique<RDPSessionController>(std::move(services.backendFactory),
                                                      std::move(services.teardownQueue));
    if (services.surfaceFactory)
        presenter_ = std::make_unique<RDPFramePresenter>(std::move(services.surfaceFactory));
    quality_ = std::make_unique<RDPQualityController>(services.clock);
    quality_->selectProfile(connection_.qualityProfile);
    // The guarded pointer lets the resize callback answer false once the session is gone, which
    // the display controller handles as a failed send.
    QPointer<RDPSessionController> session = session_.get();
    display_ = std::make_unique<RDPDisplayController>(
        RemoteDesktopResolutionPolicy::Configuration::forConsoles(), services.clock, [session](RDPDesktopSize size) {
            return session && session->requestResize(size.width, size.height);
        });
    display_->setRequestedMode(RemoteDesktopResolutionMode::dynamic());
    session_->setOnFrame([this](const RDPFrameUpdate& frame) {
        if (presenter_)
            presenter_->present(frame);
        // The display controller gets the size even when the presenter dropped the frame or there
        // is none, because a pending resize is completed by the reported size and not by a drawn
        // picture.
        display_->remoteSizeDidChange(frame.desktopSize.width, frame.desktopSize.height);
        Q_EMIT framePresented();
    });
    QObject::connect(session_.get(), &RDPSessionController::stateChanged, this,
                     [this] { Q_EMIT statusTextChanged(); });
}

RDPDesktopConsoleModel::~RDPDesktopConsoleModel()
{
    // Stop the credential work before the session is detached, since its result handlers call
    // connect(), which would install a state callback again.
    credentialWork_.cancel();
    // The session's callbacks point at this model.
    session_->setOnFrame(nullptr);
    session_->setOnStateChange(nullptr);
}

void RDPDesktopConsoleModel::setAccessMessage(std::optional<QString> message, bool retryable)
{
    retryable = retryable && message.has_value();
    if (accessMessage_ == message && accessRetryable_ == retryable)
        return;
    accessMessage_ = std::move(message);
    accessRetryable_ = retryable;
    Q_EMIT accessMessageChanged();
}

void RDPDesktopConsoleModel::setCanAuthorizeCredential(bool can)
{
    if (canAuthorizeCredential_ == can)
        return;
    canAuthorizeCredential_ = can;
    Q_EMIT canAuthorizeCredentialChanged();
}

void RDPDesktopConsoleModel::setCertificateChallenge(std::optional<RDPCertificateChallenge> challenge)
{
    if (certificateChallenge_ == challenge)
        return;
    certificateChallenge_ = std::move(challenge);
    Q_EMIT certificateChallengeChanged();
}

void RDPDesktopConsoleModel::loadCredential(RDPCredentialStore& store)
{
    // The id is copied so the task itself needs nothing from the model; the store is held by plain
    // pointer and must outlive the work.
    const QUuid id = connection_.id;
    credentialWork_.start(
        [store = &store, id](std::stop_token stop) -> QCoro::Task<RDPCredentialAccess> {
            co_return co_await store->loadCredential(id, false, stop);
        },
        [this, store = &store](RDPCredentialAccess access) { applyLoaded(access, store); });
}

void RDPDesktopConsoleModel::applyLoaded(const RDPCredentialAccess& access, RDPCredentialStore* store)
{
    using Kind = RDPCredentialAccess::Kind;
    switch (access.kind) {
    case Kind::available:
        // Kept beyond this attempt, so a retry or a newly trusted certificate can connect without
        // another read.
        credential_ = access.credential;
        connect();
        return;
    case Kind::missing:
        setAccessMessage(localized("此连接没有保存 RDP 凭据，请返回配置。"));
        return;
    case Kind::invalidData:
        setAccessMessage(localized("保存的 RDP 凭据已损坏，请返回配置并重新保存。"));
        return;
    case Kind::failed:
        setAccessMessage(localized("无法读取 RDP 凭据，请返回配置检查钥匙串。"));
        return;
    case Kind::authorizationRequired:
        break;
    }
    const QUuid id = connection_.id;
    // The claim is the store's own bookkeeping in its turn (no keyring
    // prompt, no network): it has no stop, and a superseded one only loses
    // its outcome.
    credentialWork_.start(
        uncancellable([store, id]() -> QCoro::Task<bool> { co_return co_await store->claimAuthorizationOffer(id); }),
        [this](bool offered) {
            setCanAuthorizeCredential(offered);
            setAccessMessage(offered ? localized("已保存的 RDP 凭据需要你授权读取。")
                                     : localized("本次会话的钥匙串授权未完成，请在 RDP 配置中重新保存凭据。"));
        });
}

void RDPDesktopConsoleModel::authorizeCredential(RDPCredentialStore& store)
{
    // Withdrawn before the read starts, so the same offer cannot be taken twice while it runs; a
    // failed read does not bring it back.
    setCanAuthorizeCredential(false);
    const QUuid id = connection_.id;
    credentialWork_.start(
        [store = &store, id](std::stop_token stop) -> QCoro::Task<RDPCredentialAccess> {
            co_return co_await store->loadCredential(id, true, stop);
        },
        [this](RDPCredentialAccess access) { applyAuthorized(access); });
}

void RDPDesktopConsoleModel::applyAuthorized(const RDPCredentialAccess& access)
{
    using Kind = RDPCredentialAccess::Kind;
    switch (access.kind) {
    case Kind::available:
        credential_ = access.credential;
        setAccessMessage(std::nullopt);
        connect();
        return;
    case Kind::missing:
        setAccessMessage(localized("RDP 凭据不存在，请返回配置。"));
        return;
    case Kind::authorizationRequired:
        setAccessMessage(localized("授权未完成；本次会话不会再次自动请求。"));
        return;
    case Kind::invalidData:
    case Kind::failed:
        setAccessMessage(localized("无法读取 RDP 凭据，请返回配置。"));
        return;
    }
}

void RDPDesktopConsoleModel::connect()
{
    if (!credential_)
        return;
    std::optional<RDPConnectionProfile> profile;
    try {
        // Built anew for each attempt, so a changed quality choice or a fingerprint just pinned in
        // connection_ takes effect here.
        profile = connection_.makeConnectionProfile(credential_->username, credential_->domain,
                                                    quality_->transportSettings());
    } catch (const RDPConnectionProfileError& error) {
        // Returning here leaves the earlier session and picture untouched, and the message is not
        // retryable because the flag defaults to false.
        setAccessMessage(error.userMessage());
        return;
    }
    // A new attempt: what the last one ended with (a blocked certificate)
    // and the picture of the session before are not this one's.
    setAccessMessage(std::nullopt);
    if (presenter_)
        presenter_->clear();
    // Installed before the session connects so that state changes raised during that call are seen
    // as well.
    session_->setOnStateChange([this](const RemoteDesktopConnectionState&) { sessionStateChanged(); });
    session_->connect(*profile, credential_->password);
}

void RDPDesktopConsoleModel::sessionStateChanged()
{
    // Runs on each state change. A pending interaction without a challenge leaves the shown
    // question as it is; clearing it is up to trustCertificate and rejectCertificate.
    const auto& pending = session_->pendingInteraction();
    if (pending && pending->challenge())
        setCertificateChallenge(*pending->challenge());
}

void RDPDesktopConsoleModel::trustCertificate(ServerDirectoryStore& directory)
{
    if (!certificateChallenge_)
        return;
    ManagedRDPConnection updated = connection_;
    // A fingerprint of blanks alone trims to empty and is stored as no pin, not as an empty string
    // to compare with.
    const QString fingerprint = certificateChallenge_->fingerprint.trimmed();
    updated.trustedCertificateFingerprint = fingerprint.isEmpty() ? std::nullopt : std::optional(fingerprint);
    updated.updatedAt = Date::now();
    // connection_ is replaced before the signal and the save, so listeners, the directory and the
    // following connect() work with the same pinned record.
    connection_ = updated;
    Q_EMIT connectionChanged();
    directory.upsertRDPConnection(connection_);
    setCertificateChallenge(std::nullopt);
    session_->setPendingInteraction(std::nullopt);
    connect();
}

void RDPDesktopConsoleModel::rejectCertificate()
{
    setCertificateChallenge(std::nullopt);
    // Must precede disconnect(): a state change during closing runs sessionStateChanged, which
    // would otherwise show the rejected challenge again.
    session_->setPendingInteraction(std::nullopt);
    session_->disconnect();
    // The blocked server's last picture is not shown under the message.
    if (presenter_)
        presenter_->clear();
    // Retryable, so canRetryAccess() holds while a credential is kept; a new attempt may then ask
    // about the certificate again.
    setAccessMessage(localized("RDP 证书未被信任，连接已阻止。"), true);
}

QString RDPDesktopConsoleModel::certificateMessage() const
{
    if (!certificateChallenge_)
        return {};
    const auto& challenge = *certificateChallenge_;
    // A changed certificate is described with both fingerprints, so without a pinned one the
    // first-connection text is used even if isChanged is set.
    if (challenge.isChanged && connection_.trustedCertificateFingerprint)
        return localized("服务器证书指纹已改变。旧指纹：%@\n新指纹：%@\n请确认服务器证书确实已更换。",
                         {*connection_.trustedCertificateFingerprint, challenge.fingerprint});
    return localized("首次连接需要确认服务器证书。\n主机：%@:%u\n指纹：%@",
                     {challenge.host, qint64(challenge.port), challenge.fingerprint});
}

QString RDPDesktopConsoleModel::statusText() const
{
    using Kind = RemoteDesktopConnectionState::Kind;
    const auto& state = session_->state();
    switch (state.kind()) {
    case Kind::reconnecting:
        return localized("正在重新连接");
    case Kind::failed:
        return state.error()->message();
    case Kind::idle:
        return localized("准备连接");
    case Kind::ticketing:
        return localized("正在准备连接票据");
    case Kind::connecting:
        return localized("正在建立安全连接");
    case Kind::negotiating:
        return localized("正在协商桌面能力");
    case Kind::streaming:
        return localized("已连接");
    case Kind::closed:
        return localized("连接已关闭");
    }
    return {};
}

} // namespace tw
