#include "rdp/views/ServerEditorSheet.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/Logging.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVECredentialVerification.h"
#include "pve/views/PVESheetControls.h"
#include "ssh/SSHConnectionError.h"
#include "ssh/views/DesktopSSHHostConfirmationView.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tw {

namespace {

QString trimmed(const QString& text)
{
    return text.trimmed();
}

} // namespace

QString ServerEditorSheet::rawValue(PVEAuthentication method)
{
    return method == PVEAuthentication::token ? QStringLiteral("token") : QStringLiteral("password");
}

QString ServerEditorSheet::title(PVEAuthentication method)
{
    return method == PVEAuthentication::token ? QStringLiteral("API Token") : localized("账号密码");
}

ServerEditorSheet::ServerEditorSheet(ServerDirectoryStore& directory, std::optional<ManagedServer> existingServer,
                                     ServerEditorServices services, QWidget* parent)
    : SheetDialog(parent),
      directory_(&directory),
      existingServer_(std::move(existingServer)),
      trust_(std::move(services.ssh.hostTrust)),
      keychain_(services.ssh.keychain),
      runCommand_(std::move(services.runCommand)),
      pvePins_(services.pvePins)
{
    setWindowTitle(isEditing() ? localized("编辑服务器") : localized("添加服务器"));
    // 540 × 590, taller when the Proxmox sign-in or an error needs it.
    setFixedWidth(540);
    setMinimumHeight(590);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    form_ = new QWidget;
    auto* form = new QVBoxLayout(form_);
    form->setContentsMargins(20, 20, 20, 12);
    form->setSpacing(12);

    // Server kind.
    auto* kindSection = sheetSection(localized("服务器类型"));
    kindPicker_ = new TWSegmented(
        QVariantList{QVariant::fromValue(int(ServerKind::linux)), QVariant::fromValue(int(ServerKind::pve))},
        [](const QVariant& option) {
            return ServerKind(option.toInt()) == ServerKind::linux ? localized("Linux 服务器")
                                                                   : QStringLiteral("Proxmox VE");
        },
        {.compact = true});
    kindPicker_->setSymbols([](const QVariant& option) {
        return ServerKind(option.toInt()) == ServerKind::linux ? QStringLiteral("terminal")
                                                               : QStringLiteral("square.stack.3d.up");
    });
    kindPicker_->setObjectName(QStringLiteral("kind"));
    sheetForm(kindSection)->addRow(localized("类型"), kindPicker_);
    connect(kindPicker_, &TWSegmented::selectionChosen, this,
            [this](const QVariant& option) { setKind(ServerKind(option.toInt()), true); });
    form->addWidget(kindSection);

    // Connection.
    auto* connection = sheetSection(localized("连接"));
    nameField_ = new QLineEdit;
    nameField_->setObjectName(QStringLiteral("name"));
    sheetForm(connection)->addRow(localized("显示名称"), nameField_);
    hostField_ = new QLineEdit;
    hostField_->setObjectName(QStringLiteral("host"));
    sheetForm(connection)->addRow(localized("主机名或 IP 地址"), hostField_);
    portField_ = new QSpinBox;
    portField_->setObjectName(QStringLiteral("port"));
    portField_->setRange(0, 999999);
    portField_->setGroupSeparatorShown(false);
    portField_->setButtonSymbols(QAbstractSpinBox::NoButtons);
    sheetForm(connection)->addRow(localized("端口"), portField_);
    form->addWidget(connection);

    // SSH credentials (Linux): user and password when adding, user only when editing.
    sshSection_ = sheetSection(isEditing() ? QStringLiteral("SSH") : localized("SSH 登录"));
    usernameField_ = new QLineEdit;
    usernameField_->setObjectName(QStringLiteral("username"));
    if (!isEditing())
        usernameField_->setPlaceholderText(localized("root（默认）"));
    sheetForm(sshSection_)->addRow(localized("SSH 用户名"), usernameField_);
    passwordField_ = new QLineEdit;
    passwordField_->setObjectName(QStringLiteral("password"));
    passwordField_->setEchoMode(QLineEdit::Password);
    if (!isEditing()) {
        sheetForm(sshSection_)->addRow(localized("SSH 密码"), passwordField_);
        sshCaption_ = sheetCaption(localized("先核对主机指纹，再通过账号密码测试 SSH 连接。"));
        sheetForm(sshSection_)->addRow(sshCaption_);
    } else {
        // Stored credentials are never read back, and an edit changes none.
        passwordField_->setParent(sshSection_);
        passwordField_->hide();
    }
    form->addWidget(sshSection_);

    // Adding a Proxmox VE cluster without the certificate pins is not available.
    pveUnavailableSection_ = sheetSection(localized("认证"));
    auto* unavailable = sheetCaption(localized("添加 Proxmox VE 集群需要其 API 客户端，此版本尚未提供。目前可以添加 Linux 服务器，或编辑已保存的 Proxmox VE 服务器。"));
    unavailable->setObjectName(QStringLiteral("pveUnavailable"));
    sheetForm(pveUnavailableSection_)->addRow(unavailable);
    form->addWidget(pveUnavailableSection_);

    // Proxmox VE sign-in (adding): API token, or user name, password and realm.
    pveAuthSection_ = sheetSection(localized("认证"));
    pveMethodPicker_ = new TWSegmented(
        QVariantList{QVariant::fromValue(int(PVEAuthentication::password)),
                     QVariant::fromValue(int(PVEAuthentication::token))},
        [](const QVariant& option) { return title(PVEAuthentication(option.toInt())); }, {.compact = true});
    pveMethodPicker_->setObjectName(QStringLiteral("pveMethod"));
    sheetForm(pveAuthSection_)->addRow(localized("方式"), pveMethodPicker_);
    connect(pveMethodPicker_, &TWSegmented::selectionChosen, this,
            [this](const QVariant& option) { setPVEAuthentication(PVEAuthentication(option.toInt())); });
    tokenIDField_ = new QLineEdit;
    tokenIDField_->setObjectName(QStringLiteral("tokenID"));
    tokenIDField_->setPlaceholderText(QStringLiteral("user@realm!token"));
    sheetForm(pveAuthSection_)->addRow(QStringLiteral("Token ID"), tokenIDField_);
    tokenSecretField_ = new QLineEdit;
    tokenSecretField_->setObjectName(QStringLiteral("tokenSecret"));
    tokenSecretField_->setEchoMode(QLineEdit::Password);
    sheetForm(pveAuthSection_)->addRow(QStringLiteral("Token Secret"), tokenSecretField_);
    pveUsernameField_ = new QLineEdit;
    pveUsernameField_->setObjectName(QStringLiteral("pveUsername"));
    pveUsernameField_->setPlaceholderText(localized("root（默认）"));
    sheetForm(pveAuthSection_)->addRow(localized("用户名"), pveUsernameField_);
    pvePasswordField_ = new QLineEdit;
    pvePasswordField_->setObjectName(QStringLiteral("pvePassword"));
    pvePasswordField_->setEchoMode(QLineEdit::Password);
    sheetForm(pveAuthSection_)->addRow(localized("密码"), pvePasswordField_);
    realmField_ = new QLineEdit(QStringLiteral("pam"));
    realmField_->setObjectName(QStringLiteral("realm"));
    sheetForm(pveAuthSection_)->addRow(QStringLiteral("Realm"), realmField_);
    form->addWidget(pveAuthSection_);

    // TLS (Proxmox VE).
    tlsSection_ = sheetSection(QStringLiteral("TLS"));
    insecureTLSToggle_ = new QCheckBox(localized("允许自签名证书"));
    insecureTLSToggle_->setObjectName(QStringLiteral("allowInsecureTLS"));
    sheetForm(tlsSection_)->addRow(insecureTLSToggle_);
    sheetForm(tlsSection_)->addRow(sheetCaption(localized("默认使用系统证书验证。自签名证书需要核对并确认此地址的 SHA-256 指纹。")));
    form->addWidget(tlsSection_);

    pveEditNoteSection_ = sheetSection(QString());
    sheetForm(pveEditNoteSection_)->addRow(sheetCaption(localized(
        "修改地址、账号或 TLS 设置后，旧凭据仍保留，但不会发送到新目标。请打开服务器认证设置重新输入并绑定凭据。")));
    form->addWidget(pveEditNoteSection_);

    verificationSection_ = sheetSection(localized("验证"));
    sheetForm(verificationSection_)->addRow(
        sheetCaption(localized("Tarnwick 会先验证连接并将凭据保存到本机钥匙串；验证成功后才添加服务器。")));
    form->addWidget(verificationSection_);

    errorSection_ = sheetErrorSection(this, errorLabel_);
    form->addWidget(errorSection_);
    form->addStretch(1);
    outer->addWidget(form_, 1);

    // Divider and footer.
    primaryButton_ = addSheetFooter(this, outer, [this] { cancel(); }, [this] { save(); });

    // Initial state.
    if (existingServer_) {
        nameField_->setText(existingServer_->name);
        hostField_->setText(existingServer_->host);
        portField_->setValue(int(std::clamp<qint64>(existingServer_->port, 0, portField_->maximum())));
        usernameField_->setText(existingServer_->username);
        insecureTLSToggle_->setChecked(existingServer_->allowInsecureTLS);
        kind_ = existingServer_->kind;
    } else {
        portField_->setValue(22);
        usernameField_->setText(QStringLiteral("root"));
    }
    kindPicker_->setSelection(QVariant::fromValue(int(kind_)));

    // The user name and password serve both kinds: the Proxmox fields mirror the SSH ones.
    for (auto [ssh, pve] : {std::pair{usernameField_, pveUsernameField_}, std::pair{passwordField_, pvePasswordField_}}) {
        pve->setText(ssh->text());
        connect(ssh, &QLineEdit::textChanged, pve, [pve](const QString& text) {
            if (pve->text() != text)
                pve->setText(text);
        });
        connect(pve, &QLineEdit::textChanged, ssh, [ssh](const QString& text) {
            if (ssh->text() != text)
                ssh->setText(text);
        });
    }
    pveMethodPicker_->setSelection(QVariant::fromValue(int(pveAuthentication_)));
    for (QLineEdit* field : {nameField_, hostField_, usernameField_, passwordField_, tokenIDField_, tokenSecretField_,
                             realmField_})
        connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(portField_, &QSpinBox::valueChanged, this, [this] { refresh(); });
    connect(insecureTLSToggle_, &QCheckBox::toggled, this, [this] { refresh(); });
    refresh();
}

ServerEditorSheet::~ServerEditorSheet()
{
    cancelWork();
    if (hostConfirmation_)
        hostConfirmation_->deleteLater();
}

QDialog* ServerEditorSheet::certificateConfirmation() const
{
    return certificate_.alert();
}

void ServerEditorSheet::setPVEAuthentication(PVEAuthentication method)
{
    if (method == pveAuthentication_)
        return;
    pveAuthentication_ = method;
    pveMethodPicker_->setSelection(QVariant::fromValue(int(method)));
    refresh();
}

void ServerEditorSheet::setKind(ServerKind kind, bool fromUser)
{
    if (kind == kind_)
        return;
    kind_ = kind;
    // A new server gets the kind's usual port; an edited one keeps its own.
    if (fromUser && !isEditing())
        portField_->setValue(kind == ServerKind::linux ? 22 : 8006);
    kindPicker_->setSelection(QVariant::fromValue(int(kind_)));
    refresh();
}

bool ServerEditorSheet::canSave() const
{
    if (trimmed(nameField_->text()).isEmpty())
        return false;
    if (trimmed(hostField_->text()).isEmpty())
        return false;
    const int port = portField_->value();
    if (port < 1 || port > 65535)
        return false;
    if (kind_ == ServerKind::pve) {
        ManagedServer probe;
        probe.kind = ServerKind::pve;
        probe.host = hostField_->text();
        probe.port = port;
        if (!probe.connectionIdentityWithoutPin().isValid())
            return false;
    }
    if (isEditing())
        return true;
    if (kind_ == ServerKind::pve) {
        if (!pvePins_)
            return false; // adding a Proxmox VE cluster is not available
        if (pveAuthentication_ == PVEAuthentication::token)
            return !tokenIDField_->text().isEmpty() && !tokenSecretField_->text().isEmpty();
        return !passwordField_->text().isEmpty() && !realmField_->text().isEmpty();
    }
    return !passwordField_->text().isEmpty();
}

ManagedServer ServerEditorSheet::makeServer() const
{
    const ServerEndpoint endpoint = parseServerEndpoint(hostField_->text(), portField_->value());
    ManagedServer server;
    server.id = existingServer_ ? existingServer_->id : makeUuid();
    server.name = trimmed(nameField_->text());
    server.kind = kind_;
    server.host = endpoint.host;
    server.port = endpoint.port;
    server.username = trimmed(usernameField_->text());
    if (!isEditing() && server.username.isEmpty())
        server.username = QStringLiteral("root");
    server.allowInsecureTLS = insecureTLSToggle_->isChecked();
    return server;
}

void ServerEditorSheet::refresh()
{
    const bool isLinux = kind_ == ServerKind::linux;
    const bool pve = !isLinux;
    sshSection_->setVisible(isLinux);
    pveUnavailableSection_->setVisible(pve && !isEditing() && !pvePins_);
    pveAuthSection_->setVisible(pve && !isEditing() && pvePins_);
    const bool token = pveAuthentication_ == PVEAuthentication::token;
    const auto showRow = [this](QWidget* field, bool visible) {
        sheetForm(pveAuthSection_)->setRowVisible(field, visible);
    };
    showRow(tokenIDField_, token);
    showRow(tokenSecretField_, token);
    showRow(pveUsernameField_, !token);
    showRow(pvePasswordField_, !token);
    showRow(realmField_, !token);
    tlsSection_->setVisible(pve);
    pveEditNoteSection_->setVisible(pve && isEditing());
    verificationSection_->setVisible(!isEditing() && (isLinux || pvePins_));
    errorSection_->setVisible(errorMessage_.has_value());
    errorLabel_->setText(errorMessage_.value_or(QString()));
    form_->setEnabled(!isTesting_ && !hostChallenge_ && !certificate_.pending());

    QString primary;
    if (isEditing())
        primary = localized("保存更改");
    else if (isTesting_)
        primary = localized("正在测试…");
    else
        primary = localized("测试并添加");
    primaryButton_->setText(primary);
    primaryButton_->setEnabled(canSave() && !isTesting_ && !hostChallenge_ && !certificate_.pending());
    primaryButton_->updateGeometry();
    Q_EMIT stateChanged();
}

void ServerEditorSheet::save()
{
    if (!canSave() || isTesting_ || hostChallenge_ || certificate_.pending())
        return;
    if (isEditing()) {
        if (directory_)
            directory_->updateServer(makeServer());
        accept();
        return;
    }
    isTesting_ = true;
    errorMessage_.reset();
    const ManagedServer candidate = makeServer();
    refresh();
    if (kind_ == ServerKind::pve)
        verifyAndSavePVE(candidate);
    else
        verifyAndSave(candidate);
}

namespace {

// Logs in with the entered password and keeps it in the keyring, which the
// server's later connections read.
QCoro::Task<void> verifyAndStoreSSHCredential(ManagedServer candidate, QString password,
                                              std::shared_ptr<DesktopSSHHostTrust> trust,
                                              ServerEditorServices::CommandRunner run, KeychainManager* keychain,
                                              std::stop_token stop)
{
    const ServerEndpoint endpoint = candidate.endpoint();
    // The key may have changed since it was confirmed: the password goes only
    // to a host that presents its pin right now.
    const QString key = co_await trust->requireTrustedHostKey(endpoint.host, endpoint.port, stop);
    throwIfCancelled(stop);

    NativeSSHClient::Credentials credentials;
    credentials.username = candidate.username;
    credentials.password = password;
    credentials.hostPublicKey = key;
    QCoro::Task<void> testing = testSSHLogin(endpoint, credentials, run, stop);
    co_await std::move(testing);
    throwIfCancelled(stop);

    KeychainManager::SSHCredentialInfo credential;
    credential.host = endpoint.host;
    credential.port = endpoint.port;
    credential.username = candidate.username;
    credential.password = password;
    credential.hostPublicKey = key;
    credential.createdAt = Date::now();
    const QString account = uuidText(candidate.id);
    co_await keychain->saveSSHCredential(credential, account);
    if (stop.stop_requested()) {
        // The sheet closed while the credential was being written: no server
        // will use it, so it does not stay behind in the keyring.
        try {
            co_await keychain->deleteSSHCredential(account);
        } catch (const std::exception& error) {
            qCWarning(lcRdp) << "could not remove the credential of a server that was not added:"
                             << userMessageOf(error);
        }
        throw CancellationError();
    }
}

} // namespace

void ServerEditorSheet::verifyAndSave(const ManagedServer& candidate)
{
    const std::shared_ptr<DesktopSSHHostTrust> trust = trust_;
    const QString password = passwordField_->text();
    const ServerEditorServices::CommandRunner run = runCommand_;
    KeychainManager* keychain = keychain_;
    work_.start(
        [candidate, password, trust, run, keychain](
            std::stop_token stop) -> QCoro::Task<std::optional<DesktopSSHHostChallenge>> {
            const ServerEndpoint endpoint = candidate.endpoint();
            std::optional<DesktopSSHHostChallenge> challenge =
                co_await trust->evaluateHostKey(endpoint.host, endpoint.port, stop);
            throwIfCancelled(stop);
            if (!challenge) {
                QCoro::Task<void> verifying = verifyAndStoreSSHCredential(candidate, password, trust, run, keychain, stop);
                co_await std::move(verifying);
                throwIfCancelled(stop);
            }
            co_return challenge;
        },
        [this, candidate](std::optional<DesktopSSHHostChallenge> challenge) {
            finishVerification(candidate, challenge);
        },
        [this](const std::exception& error) {
            if (const auto* connection = dynamic_cast<const SSHConnectionError*>(&error)) {
                // A network failure of the host check says so itself.
                failVerification(connection->userMessage());
            } else {
                failVerification(localized("无法连接：%@", {userMessageOf(error)}));
            }
        });
}

void ServerEditorSheet::finishVerification(const ManagedServer& candidate,
                                           const std::optional<DesktopSSHHostChallenge>& challenge)
{
    isTesting_ = false;
    if (!challenge) {
        if (directory_) {
            directory_->updateServer(candidate);
            // The login test has just reached it.
            directory_->recordReachability(true, candidate.id);
        }
        refresh();
        accept();
        return;
    }
    errorMessage_.reset();
    refresh();
    showHostChallenge(*challenge);
}

void ServerEditorSheet::failVerification(const QString& message)
{
    isTesting_ = false;
    errorMessage_ = message;
    refresh();
}

void ServerEditorSheet::showHostChallenge(const DesktopSSHHostChallenge& challenge)
{
    hostChallenge_ = challenge;
    refresh();
    hostConfirmation_ = DesktopSSHHostConfirmationView::present(
        this, challenge, trust_,
        [this] {
            hostChallenge_.reset();
            refresh();
            // The verification starts over and now finds the key pinned.
            save();
        },
        [this] {
            hostChallenge_.reset();
            refresh();
        });
}

void ServerEditorSheet::verifyAndSavePVE(const ManagedServer& candidate)
{
    PVECredentialEntry entry;
    entry.method = pveAuthentication_ == PVEAuthentication::token ? PVECredentialEntry::Method::token
                                                                  : PVECredentialEntry::Method::password;
    entry.tokenID = tokenIDField_->text();
    entry.tokenSecret = tokenSecretField_->text();
    entry.username = candidate.username;
    entry.password = passwordField_->text();
    entry.realm = realmField_->text();
    PVECertificateTrustStore* pins = pvePins_;
    KeychainManager* keychain = keychain_;
    // A certificate confirmed for this address counts for this attempt; it
    // is pinned only once the credential is verified and the record joins.
    const std::optional<QString> confirmed = certificate_.confirmedFingerprint(candidate);
    work_.start(
        [candidate, entry, pins, keychain, confirmed](std::stop_token stop) {
            return PVECredentialVerification::verifyAndStore(candidate, entry, *pins, *keychain, confirmed, stop);
        },
        [this, candidate](std::optional<PVECertificateChallenge> challenge) {
            isTesting_ = false;
            if (challenge) {
                errorMessage_.reset();
                refresh();
                showCertificateChallenge(*challenge);
                return;
            }
            // The credential is in the keyring: now the record may join.
            if (directory_) {
                directory_->updateServer(candidate);
                directory_->recordReachability(true, candidate.id);
            }
            refresh();
            accept();
        },
        [this](const std::exception& error) { failVerification(userMessageOf(error)); });
}

void ServerEditorSheet::showCertificateChallenge(const PVECertificateChallenge& challenge)
{
    certificate_.present(this, challenge, [this](bool confirmed) {
        if (confirmed)
            confirmCertificate();
        else
            declineCertificate();
    });
    refresh();
}

void ServerEditorSheet::confirmCertificate()
{
    // Nothing is pinned yet: the verification starts over and accepts this
    // certificate; the pin is stored with the record once it is added.
    if (!certificate_.confirm())
        return;
    refresh();
    save();
}

void ServerEditorSheet::declineCertificate()
{
    if (certificate_.decline())
        refresh();
}

void ServerEditorSheet::cancelWork()
{
    work_.cancel();
}

void ServerEditorSheet::cancel()
{
    reject();
}

void ServerEditorSheet::done(int result)
{
    cancelWork();
    isTesting_ = false;
    if (hostConfirmation_)
        hostConfirmation_->close();
    certificate_.dismiss();
    SheetDialog::done(result);
}

ServerEditorSheet* openServerEditor(QWidget* parent, ServerDirectoryStore& directory,
                                    std::optional<ManagedServer> existingServer, ServerEditorServices services)
{
    auto* sheet = new ServerEditorSheet(directory, std::move(existingServer), std::move(services), parent);
    sheet->open();
    return sheet;
}

} // namespace tw
