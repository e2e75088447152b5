#include "pve/views/PVEAuthenticationSheet.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVEError.h"
#include "pve/PVESavedAuthentication.h"
#include "inventory/PVECertificateTrustStore.h"
#include "pve/views/PVESheetControls.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

namespace {

QLineEdit* lineEdit(const char* name, bool secure = false)
{
    auto* field = new QLineEdit;
    field->setObjectName(QString::fromLatin1(name));
    if (secure)
        field->setEchoMode(QLineEdit::Password);
    return field;
}

QString loadedCaption()
{
    return localized("已读取本机凭据。请核对地址和账号，再点击“保存并验证”；验证成功后才会更新绑定。");
}

QString initialCaption()
{
    return localized("升级前保存的凭据可以在此读取，无需再次输入。不会自动连接或信任新证书。");
}

[[noreturn]] void throwTargetChanged()
{
    throw PVEConnectionValidationError(PVEConnectionValidationError::Case::targetChanged);
}

// Updates the record, then has the store bind and write the credential. A
// failed write puts the record back as it was (unless it changed meanwhile),
// so the credential saved before stays bound to it.
QCoro::Task<> storeCredential(ManagedServer original, ManagedServer updated, PVECredentialEntry entry,
                              QPointer<ServerDirectoryStore> directory, QPointer<PVEClusterStore> clusters)
{
    if (!directory || !clusters || !directory->isCurrent(original))
        throwTargetChanged();
    const std::optional<ManagedServer> previous = directory->server(original.id);
    directory->updateServer(updated);
    std::exception_ptr failure;
    try {
        if (entry.method == PVECredentialEntry::Method::token)
            co_await clusters->saveToken(entry.tokenID, entry.tokenSecret, updated);
        else
            co_await clusters->savePassword(entry.effectiveUsername(), entry.password, entry.realm, updated);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (previous && directory && directory->isCurrent(updated) && !(*previous == updated))
        directory->updateServer(*previous);
    std::rethrow_exception(failure);
}

} // namespace

QString PVEAuthenticationSheet::rawValue(Method method)
{
    return method == Method::token ? QStringLiteral("token") : QStringLiteral("password");
}

QString PVEAuthenticationSheet::title(Method method)
{
    return method == Method::token ? QStringLiteral("API Token") : localized("账号密码");
}

PVEAuthenticationSheet::PVEAuthenticationSheet(ManagedServer server, Services services, SavedHandler onSaved,
                                               QWidget* parent)
    : SheetDialog(parent), server_(std::move(server)), services_(services), onSaved_(std::move(onSaved))
{
    setWindowTitle(localized("PVE 认证"));
    // 540 × 600, taller when an error or the wrapped captions need it.
    setFixedWidth(540);
    setMinimumHeight(600);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    form_ = new QWidget;
    auto* form = new QVBoxLayout(form_);
    form->setContentsMargins(20, 20, 20, 12);
    form->setSpacing(12);

    // The server.
    auto* current = sheetSection(localized("当前服务器"));
    auto* authority = new StyledLabel(services_.pins ? server_.connectionIdentity(*services_.pins).authority()
                                                     : server_.connectionIdentityWithoutPin().authority(),
                                      TW::monoCaptionFont(), TW::ink());
    authority->setObjectName(QStringLiteral("authority"));
    authority->makeSelectable();
    sheetForm(current)->addRow(authority);
    auto* loadButton = new TWPillButton(localized("读取本机已保存凭据"), {.role = TWPillRole::secondary, .compact = true});
    loadButton->setObjectName(QStringLiteral("loadSaved"));
    connect(loadButton, &QAbstractButton::clicked, this, [this] { loadSavedCredential(); });
    sheetForm(current)->addRow(loadButton);
    loadCaption_ = sheetCaption(initialCaption());
    loadCaption_->setObjectName(QStringLiteral("loadCaption"));
    sheetForm(current)->addRow(loadCaption_);
    form->addWidget(current);

    // Method.
    auto* methodSection = sheetSection(localized("认证方式"));
    methodPicker_ = new TWSegmented(QVariantList{QVariant::fromValue(int(Method::token)),
                                                 QVariant::fromValue(int(Method::password))},
                                    [](const QVariant& option) { return title(Method(option.toInt())); },
                                    {.compact = true});
    methodPicker_->setObjectName(QStringLiteral("method"));
    sheetForm(methodSection)->addRow(localized("方式"), methodPicker_);
    connect(methodPicker_, &TWSegmented::selectionChosen, this,
            [this](const QVariant& option) { setMethod(Method(option.toInt())); });
    form->addWidget(methodSection);

    // Credentials: each method keeps its own fields.
    passwordSection_ = sheetSection(localized("账号密码"));
    usernameField_ = lineEdit("username");
    usernameField_->setPlaceholderText(localized("root（默认）"));
    const QString username = server_.username.trimmed();
    usernameField_->setText(username.isEmpty() ? QStringLiteral("root") : username);
    sheetForm(passwordSection_)->addRow(localized("用户名"), usernameField_);
    passwordField_ = lineEdit("password", true);
    sheetForm(passwordSection_)->addRow(localized("密码"), passwordField_);
    realmField_ = lineEdit("realm");
    realmField_->setText(QStringLiteral("pam"));
    sheetForm(passwordSection_)->addRow(QStringLiteral("Realm"), realmField_);
    form->addWidget(passwordSection_);

    tokenSection_ = sheetSection(QStringLiteral("API Token"));
    tokenIDField_ = lineEdit("tokenID");
    tokenIDField_->setPlaceholderText(QStringLiteral("user@realm!token"));
    sheetForm(tokenSection_)->addRow(QStringLiteral("Token ID"), tokenIDField_);
    tokenSecretField_ = lineEdit("tokenSecret", true);
    sheetForm(tokenSection_)->addRow(QStringLiteral("Token Secret"), tokenSecretField_);
    form->addWidget(tokenSection_);
    for (QLineEdit* field : {usernameField_, passwordField_, realmField_, tokenIDField_, tokenSecretField_})
        connect(field, &QLineEdit::textChanged, this, [this] { refresh(); });

    // TLS.
    auto* tls = sheetSection(QStringLiteral("TLS"));
    insecureTLSToggle_ = new QCheckBox(localized("允许自签名证书"));
    insecureTLSToggle_->setObjectName(QStringLiteral("allowInsecureTLS"));
    insecureTLSToggle_->setChecked(server_.allowInsecureTLS);
    sheetForm(tls)->addRow(insecureTLSToggle_);
    sheetForm(tls)->addRow(
        sheetCaption(localized("系统验证默认开启。使用自签名证书时，先核对并确认此地址的 SHA-256 指纹。旧凭据需要重新输入绑定。")));
    form->addWidget(tls);

    auto* security = sheetSection(localized("安全"));
    sheetForm(security)->addRow(sheetCaption(localized("认证信息只写入此电脑的系统钥匙串，不会保存到服务器目录、偏好设置或日志。")));
    form->addWidget(security);

    errorSection_ = sheetErrorSection(this, errorLabel_);
    form->addWidget(errorSection_);
    form->addStretch(1);
    outer->addWidget(form_, 1);

    // Divider and buttons.
    primaryButton_ = addSheetFooter(this, outer, [this] { cancel(); }, [this] { save(); });

    connect(this, &QDialog::rejected, this, [this] {
        work_.cancel();
        savedMethodWork_.cancel();
    });
    refresh();
    showSavedMethod();
}

void PVEAuthenticationSheet::showSavedMethod()
{
    // A cluster that signs in with a password opens on the password method:
    // the keyring says which items exist without handing out a secret or
    // asking the user.
    if (!services_.keychain)
        return;
    KeychainManager* keychain = services_.keychain;
    const QString account = uuidText(server_.id);
    savedMethodWork_.start(
        [keychain, account](std::stop_token stop) -> QCoro::Task<bool> {
            using Access = KeychainManager::ItemAccess;
            const Access token = co_await keychain->itemAccess(KeychainManager::service, account, stop);
            if (token != Access::missing)
                co_return false;
            const Access password = co_await keychain->itemAccess(KeychainManager::passwordService, account, stop);
            co_return password != Access::missing && password != Access::unknown;
        },
        [this](bool password) {
            if (password && !methodChosen_ && !savedCredentialLoaded_ && !isSaving_) {
                method_ = Method::password;
                refresh();
            }
        },
        [](const std::exception&) {});
}

PVEAuthenticationSheet::~PVEAuthenticationSheet() = default;

void PVEAuthenticationSheet::setMethod(Method method)
{
    methodChosen_ = true;
    method_ = method;
    refresh();
}

PVECredentialEntry PVEAuthenticationSheet::entry() const
{
    PVECredentialEntry entry;
    entry.method = method_;
    entry.tokenID = tokenIDField_->text();
    entry.tokenSecret = tokenSecretField_->text();
    entry.username = usernameField_->text();
    entry.password = passwordField_->text();
    entry.realm = realmField_->text();
    return entry;
}

bool PVEAuthenticationSheet::canSave() const
{
    return entry().isComplete();
}

void PVEAuthenticationSheet::refresh()
{
    methodPicker_->setSelection(QVariant::fromValue(int(method_)));
    tokenSection_->setVisible(method_ == Method::token);
    passwordSection_->setVisible(method_ == Method::password);
    loadCaption_->setText(savedCredentialLoaded_ ? loadedCaption() : initialCaption());
    errorSection_->setVisible(errorMessage_.has_value());
    errorLabel_->setText(errorMessage_.value_or(QString()));
    form_->setEnabled(!isSaving_);
    primaryButton_->setText(isSaving_ ? localized("正在验证…") : localized("保存并验证"));
    primaryButton_->setEnabled(canSave() && !isSaving_);
    primaryButton_->updateGeometry();
    Q_EMIT stateChanged();
}

void PVEAuthenticationSheet::loadSavedCredential()
{
    if (isSaving_ || !services_.keychain || !services_.pins)
        return;
    isSaving_ = true;
    errorMessage_.reset();
    refresh();
    const ManagedServer server = server_;
    KeychainManager* keychain = services_.keychain;
    const PVECertificateTrustStore* pins = services_.pins;
    QPointer<ServerDirectoryStore> directory = services_.directory;
    work_.start(
        [server, keychain, pins, directory](std::stop_token stop) -> QCoro::Task<PVESavedAuthentication> {
            PVESavedAuthentication saved = co_await PVESavedAuthentication::load(server, *keychain, *pins, true, true, stop);
            throwIfCancelled(stop);
            if (!directory || !directory->isCurrent(server))
                throwTargetChanged();
            co_return saved;
        },
        [this](const PVESavedAuthentication& saved) {
            if (const auto* token = std::get_if<KeychainManager::TokenInfo>(&saved.item)) {
                method_ = Method::token;
                tokenIDField_->setText(token->tokenId);
                tokenSecretField_->setText(token->secret);
            } else if (const auto* password = std::get_if<KeychainManager::PasswordInfo>(&saved.item)) {
                method_ = Method::password;
                usernameField_->setText(password->username);
                passwordField_->setText(password->password);
                realmField_->setText(password->realm);
            }
            savedCredentialLoaded_ = true;
            isSaving_ = false;
            refresh();
        },
        [this](const std::exception& error) { fail(error); });
}

void PVEAuthenticationSheet::save()
{
    if (!canSave() || isSaving_ || certificate_.pending() || !services_.pins)
        return;
    const PVECredentialEntry entered = entry();
    isSaving_ = true;
    errorMessage_.reset();
    refresh();
    const ManagedServer original = server_;
    ManagedServer updated = server_;
    updated.allowInsecureTLS = insecureTLSToggle_->isChecked();
    PVECertificateTrustStore* pins = services_.pins;
    QPointer<ServerDirectoryStore> directory = services_.directory;
    QPointer<PVEClusterStore> clusters = services_.clusters;
    const std::optional<QString> confirmed = certificate_.confirmedFingerprint(updated);
    work_.start(
        [original, updated, entered, pins, directory, clusters,
         confirmed](std::stop_token stop) -> QCoro::Task<std::optional<PVECertificateChallenge>> {
            std::optional<PVECertificateChallenge> challenge =
                co_await PVECredentialVerification::verify(updated, entered, *pins, confirmed, stop);
            if (challenge)
                co_return challenge;
            throwIfCancelled(stop);
            // A newly confirmed certificate is pinned with the credential
            // (whose binding names it) and goes back when the save fails.
            co_await PVECredentialVerification::pinWhile(*pins, updated, confirmed, [&]() -> QCoro::Task<> {
                co_await storeCredential(original, updated, entered, directory, clusters);
            });
            throwIfCancelled(stop);
            co_return std::nullopt;
        },
        [this, updated](const std::optional<PVECertificateChallenge>& challenge) { finishSave(updated, challenge); },
        [this](const std::exception& error) { fail(error); });
}

void PVEAuthenticationSheet::finishSave(const ManagedServer& saved,
                                        const std::optional<PVECertificateChallenge>& challenge)
{
    isSaving_ = false;
    refresh();
    if (challenge) {
        showCertificateChallenge(*challenge);
        return;
    }
    if (onSaved_)
        onSaved_(saved);
    accept();
}

void PVEAuthenticationSheet::fail(const std::exception& error)
{
    isSaving_ = false;
    const auto* keychain = dynamic_cast<const KeychainError*>(&error);
    if (keychain && keychain->value() == KeychainError::Case::notFound)
        errorMessage_ = localized("此服务器没有已保存的 PVE 凭据，请填写账号密码或 Token。");
    else
        errorMessage_ = userMessageOf(error);
    refresh();
}

void PVEAuthenticationSheet::showCertificateChallenge(const PVECertificateChallenge& challenge)
{
    certificate_.present(this, challenge, [this](bool confirmed) {
        if (confirmed)
            confirmCertificate();
        else
            declineCertificate();
    });
    refresh();
}

void PVEAuthenticationSheet::confirmCertificate()
{
    // Verification starts over and accepts this certificate; it is pinned
    // once the credential is verified and saved.
    if (!certificate_.confirm())
        return;
    refresh();
    save();
}

void PVEAuthenticationSheet::declineCertificate()
{
    if (certificate_.decline())
        refresh();
}

void PVEAuthenticationSheet::cancel()
{
    reject();
}

void PVEAuthenticationSheet::done(int result)
{
    work_.cancel();
    isSaving_ = false;
    certificate_.dismiss();
    SheetDialog::done(result);
}

} // namespace tw
