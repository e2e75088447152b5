// The credential sheet of a saved Proxmox server, driven offscreen against
// the fake Proxmox VE API server: verification before anything is kept, the
// certificate confirmation, reading the saved credential back, a keyring
// write that fails, a record that changes during the check, and pictures of
// the sheet in both appearances.

#include "design/DesignTestSupport.h"
#include "design/SheetRenderSupport.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "pve/PVEClusterStore.h"
#include "pve/PVESavedAuthentication.h"
#include "pve/PVETestSupport.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "pve/views/PVEAuthenticationSheet.h"
#include "pve/integration/PVEFakeServerSuite.h"
#include "support/FakePVEServer.h"
#include "support/TestSupport.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace tw;

namespace {

using Method = PVEAuthenticationSheet::Method;

// Connects the sheet to real stores over a temporary settings object and an in-memory secret
// store, with the fake server as the other end. A test fills fields by object name, calls save()
// and waits until the sheet is idle. It then looks at three places: the sheet's error or
// challenge, savedRecords for the save callback, and savedIsToken() for what the keychain really
// holds. Tests that don't pin the server's certificate first are stopped by the certificate
// question when they save.
class PVEAuthenticationSheetAgainstFake : public test::PVEFakeServerSuite {
protected:
    void SetUp() override
    {
        // Without motion the method picker stands still at once.
        appearance->setReduceMotionOverride(true);
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        server->setControl({{"users", {{"root@pam", "secret"}}},
                            {"tokens", {{"root@pam!lab", "token-secret"}}},
                            {"certificate", "primary"}});
        server->clearRequests();
        // The blank user name makes the sheet fall back to its own default, root. The record also
        // has to be in the directory, because a save whose record is gone by the end of the check
        // ends with targetChanged.
        lab = test::pveServer(server->host(), server->port(), true, QStringLiteral("  "));
        directory.updateServer(lab);
    }
    // open() turns off delete-on-close, so a closed sheet still exists and is deleted here. This
    // runs before the fixture's members are destroyed, so the sheet goes before the stores it
    // points to. Without a sheet the pointer is null and delete does nothing.
    void TearDown() override { delete sheet.data(); }

    PVEAuthenticationSheet* open(const ManagedServer& record)
    {
        PVEAuthenticationSheet::Services services{&directory, &store, &keychain, &pins};
        // Runs when the sheet has saved. The refresh is waited for inside the callback, so a test
        // that sees the sheet idle can look at the store's snapshot straight away.
        sheet = new PVEAuthenticationSheet(record, services, [this](const ManagedServer& saved) {
            savedRecords.push_back(saved);
            // What the cluster page does with the saved record.
            waitFor(store.refresh(saved));
        });
        sheet->setAttribute(Qt::WA_DeleteOnClose, false);
        sheet->show();
        return sheet;
    }
    // Finds a control by its object name, or gives nullptr if none has that name and type. QWidget
    // is enough as the type where just visibility or the enabled state matters.
    template <class T>
    T* field(const char* name) const
    {
        return sheet->findChild<T*>(QString::fromLatin1(name));
    }
    void enterPassword(const QString& user, const QString& password)
    {
        sheet->setMethod(Method::password);
        field<QLineEdit>("username")->setText(user);
        field<QLineEdit>("password")->setText(password);
    }
    // Presses the primary button and waits until the sheet is idle again.
    void saveAndWait()
    {
        sheet->save();
        waitUntilIdle();
    }
    void waitUntilIdle()
    {
        // sheet is a QPointer and turns null if the sheet is deleted, which counts as idle. A
        // certificate question also ends the wait, so a return does not mean that something was
        // saved.
        ASSERT_TRUE(test::waitUntil([this] { return !sheet || !sheet->isSaving(); }, 20000));
    }
    // Lets the layout settle (the picker does not move without motion), then
    // draws the sheet.
    void picture(const QString& name)
    {
        test::processPendingEvents();
        test::renderSheet(sheet, QStringLiteral("pve"), name);
        test::renderSheet(sheet, QStringLiteral("pve"), name + QStringLiteral("-dark"), ColorScheme::dark);
        test::expectNoSqueezedLabels(sheet);
    }
    // Has three answers: true for a saved token, false for a saved password, and none when loading
    // throws. Hence a check against false demands a stored password and is not met by an empty
    // keychain. The record passed in matters, since the credential is looked up as bound to it.
    std::optional<bool> savedIsToken(const ManagedServer& record)
    {
        try {
            auto saved = waitFor(PVESavedAuthentication::load(record, keychain, pins, false, false));
            return saved.isToken();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    test::ScopedAppearance appearance{ColorScheme::light};
    // The order of the members from here on is fixed by their initialisers: pins and revisions
    // need settings, keychain needs secrets and revisions, broker needs keychain and pins, and
    // store needs broker, pins and directory. Destruction runs the other way round.
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    PVECredentialRevisionStore revisions{*settings};
    KeychainManager keychain{secrets, revisions};
    ServerDirectoryStore directory{*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    // The broker asks the directory whether a record is still current, so changes a test makes
    // there reach it without further wiring.
    PVECredentialBroker broker{keychain, pins, [this](const ManagedServer& s) { return directory.isCurrent(s); }};
    QTemporaryDir dataFolder;
    PVEClusterStore store{broker, pins, &directory, nullptr,
                          dataFolder.filePath(QStringLiteral("monitoring/pve-rrd-history-v1.json"))};
    ManagedServer lab;
    QPointer<PVEAuthenticationSheet> sheet;
    std::vector<ManagedServer> savedRecords;
};

TEST_F(PVEAuthenticationSheetAgainstFake, OpensWithTheServersValuesAndEnablesSaveOnlyWhenComplete)
{
    ManagedServer plain = lab;
    // The blanks and the line break must be gone in the field. The realm in the name is left as
    // typed, and the realm field still shows pam.
    plain.username = QStringLiteral(" ops@pve \n");
    plain.allowInsecureTLS = false;
    open(plain);
    EXPECT_EQ(sheet->method(), Method::token);
    EXPECT_EQ(field<QLineEdit>("username")->text(), QStringLiteral("ops@pve"));
    EXPECT_EQ(field<QLineEdit>("realm")->text(), QStringLiteral("pam"));
    EXPECT_FALSE(field<QCheckBox>("allowInsecureTLS")->isChecked());
    EXPECT_EQ(field<QWidget>("authority")->property("text").toString(), server->authority());
    EXPECT_EQ(PVEAuthenticationSheet::title(Method::token), QStringLiteral("API Token"));
    EXPECT_EQ(PVEAuthenticationSheet::rawValue(Method::password), QStringLiteral("password"));

    struct Row {
        const char* name;
        Method method;
        const char* tokenID;
        const char* secret;
        const char* password;
        const char* realm;
        bool enabled;
    };
    // Only the fields of the chosen method decide. Row two has a full password and realm but no
    // token secret and stays disabled; row four has a full token but no realm for the password. A
    // single blank is accepted as a realm, while an empty one is not.
    const Row rows[] = {
        {"token complete", Method::token, "a@pam!t", "s", "", "", true},
        {"token without secret", Method::token, "a@pam!t", "", "pw", "pam", false},
        {"password complete, user blank", Method::password, "", "", "pw", "pam", true},
        {"password without realm", Method::password, "a@pam!t", "s", "pw", "", false},
        {"realm of one blank counts", Method::password, "", "", "pw", " ", true},
    };
    auto* primary = field<QAbstractButton>("primary");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sheet->setMethod(row.method);
        field<QLineEdit>("tokenID")->setText(QString::fromUtf8(row.tokenID));
        field<QLineEdit>("tokenSecret")->setText(QString::fromUtf8(row.secret));
        field<QLineEdit>("password")->setText(QString::fromUtf8(row.password));
        field<QLineEdit>("realm")->setText(QString::fromUtf8(row.realm));
        EXPECT_EQ(primary->isEnabled(), row.enabled);
        EXPECT_EQ(primary->text(), QStringLiteral("保存并验证"));
    }
    // Each method keeps what was typed into the other.
    sheet->setMethod(Method::token);
    EXPECT_EQ(field<QLineEdit>("password")->text(), QStringLiteral("pw"));
    EXPECT_TRUE(field<QWidget>("tokenID")->isVisible());
    EXPECT_FALSE(field<QWidget>("password")->isVisible());
}

TEST_F(PVEAuthenticationSheetAgainstFake, AWrongPasswordShowsTheErrorAndTheRightOneIsStoredAndRefreshed)
{
    // Pinned beforehand, so the save goes on to the sign-in instead of stopping at the certificate
    // question.
    pins.pin(server->primaryFingerprint(), server->authority());
    open(lab);
    EXPECT_EQ(field<QLineEdit>("username")->text(), QStringLiteral("root"));
    enterPassword(QStringLiteral("   "), QStringLiteral("wrong"));
    saveAndWait();
    ASSERT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->errorMessage(), PVEError::unauthorized().userMessage());
    EXPECT_TRUE(field<QWidget>("error")->isVisible());
    EXPECT_EQ(savedIsToken(lab), std::nullopt) << "nothing is stored after a refused sign-in";
    EXPECT_TRUE(savedRecords.empty());
    EXPECT_EQ(field<QLineEdit>("password")->text(), QStringLiteral("wrong")) << "the entry stays for correction";
    picture(QStringLiteral("authentication-error"));

    // The password alone is corrected. The user name is still three blanks, which is what the
    // check for root below relies on.
    field<QLineEdit>("password")->setText(QStringLiteral("secret"));
    saveAndWait();
    ASSERT_EQ(savedRecords.size(), 1u);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
    EXPECT_EQ(savedIsToken(lab), false) << "a blank user name signs in and saves as root";
    const auto saved = waitFor(PVESavedAuthentication::load(lab, keychain, pins, false, false));
    // std::get throws if the stored item is not a password, so this line checks the kind as well
    // as the name.
    EXPECT_EQ(std::get<KeychainManager::PasswordInfo>(saved.item).username, QStringLiteral("root"));
    // The page's refresh after the save signs in with the new credential.
    ASSERT_TRUE(store.snapshot(lab.id));
    EXPECT_FALSE(store.snapshot(lab.id)->nodes.empty());
}

TEST_F(PVEAuthenticationSheetAgainstFake, AnUnconfirmedCertificateAsksFirstAndIsPinnedOnConfirmation)
{
    open(lab);
    field<QLineEdit>("tokenID")->setText(QStringLiteral("root@pam!lab"));
    field<QLineEdit>("tokenSecret")->setText(QStringLiteral("token-secret"));
    // Returns as soon as the question is shown, because the sheet is not saving while it waits for
    // the answer.
    saveAndWait();
    ASSERT_TRUE(sheet->certificateChallenge());
    EXPECT_EQ(sheet->certificateChallenge()->fingerprint, server->primaryFingerprint());
    EXPECT_EQ(sheet->errorMessage(), std::nullopt);
    EXPECT_TRUE(server->requests().empty()) << "nothing is sent before the certificate is confirmed";
    auto* alert = sheet->findChild<QMessageBox*>(QStringLiteral("certificateConfirmation"));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), sheet->certificateChallenge()->message());

    // Declining returns to editing with nothing kept.
    sheet->declineCertificate();
    EXPECT_FALSE(sheet->certificateChallenge());
    EXPECT_EQ(pins.pinnedFingerprint(server->authority()), std::nullopt);
    EXPECT_EQ(savedIsToken(lab), std::nullopt);
    EXPECT_TRUE(field<QAbstractButton>("primary")->isEnabled());

    // Declining pinned nothing, so the same entry leads to the same question again.
    saveAndWait();
    ASSERT_TRUE(sheet->certificateChallenge());
    // Confirming carries on with the interrupted save by itself; no second press of the button is
    // needed, just the wait.
    sheet->confirmCertificate();
    waitUntilIdle();
    EXPECT_EQ(pins.pinnedFingerprint(server->authority()), server->primaryFingerprint());
    ASSERT_EQ(savedRecords.size(), 1u);
    EXPECT_EQ(savedIsToken(lab), true);
}

TEST_F(PVEAuthenticationSheetAgainstFake, LoadingTheSavedCredentialFillsTheFormWithoutConnecting)
{
    open(lab);
    sheet->loadSavedCredential();
    waitUntilIdle();
    EXPECT_EQ(sheet->errorMessage(), QStringLiteral("此服务器没有已保存的 PVE 凭据，请填写账号密码或 Token。"));
    EXPECT_FALSE(sheet->savedCredentialLoaded());

    waitFor(store.saveToken(QStringLiteral("root@pam!lab"), QStringLiteral("token-secret"), lab));
    // The sheet is put on the other method with a typed password, to show that loading a token
    // switches the method and fills the token fields but leaves the password entry alone.
    sheet->setMethod(Method::password);
    field<QLineEdit>("password")->setText(QStringLiteral("typed"));
    sheet->loadSavedCredential();
    waitUntilIdle();
    EXPECT_EQ(sheet->errorMessage(), std::nullopt);
    EXPECT_TRUE(sheet->savedCredentialLoaded());
    EXPECT_EQ(sheet->method(), Method::token);
    EXPECT_EQ(field<QLineEdit>("tokenID")->text(), QStringLiteral("root@pam!lab"));
    EXPECT_EQ(field<QLineEdit>("tokenSecret")->text(), QStringLiteral("token-secret"));
    EXPECT_EQ(field<QLineEdit>("password")->text(), QStringLiteral("typed"));
    EXPECT_TRUE(field<QLabel>("loadCaption")->text().startsWith(QStringLiteral("已读取本机凭据")));
    EXPECT_TRUE(server->requests().empty());
    picture(QStringLiteral("authentication-loaded"));
}

TEST_F(PVEAuthenticationSheetAgainstFake, AFailedKeyringWritePutsTheRecordBackSoTheOldCredentialStaysBound)
{
    // A record that did not allow self-signed certificates, with a token
    // bound to it; the operator switches them on and enters a password.
    ManagedServer strict = lab;
    strict.allowInsecureTLS = false;
    directory.updateServer(strict);
    waitFor(store.saveToken(QStringLiteral("root@pam!lab"), QStringLiteral("token-secret"), strict));
    pins.pin(server->primaryFingerprint(), server->authority());
    // Set after saveToken(), whose own write would fail otherwise. From here each write reports
    // ioFailure, while other operations get no prepared answer.
    secrets->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.operation == MemorySecretStore::Operation::write)
            return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
        return std::nullopt;
    });

    open(strict);
    // Changes the record and the credential in one save. If the record kept the new TLS setting
    // after the failed write, it would no longer be the one the old token was saved for.
    field<QCheckBox>("allowInsecureTLS")->setChecked(true);
    enterPassword(QStringLiteral("root"), QStringLiteral("secret"));
    saveAndWait();
    ASSERT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->errorMessage());
    EXPECT_TRUE(savedRecords.empty());
    ASSERT_TRUE(directory.server(lab.id));
    EXPECT_FALSE(directory.server(lab.id)->allowInsecureTLS) << "the record is put back";
    // Removed before the keychain is read again, so the next line sees what is stored and not a
    // prepared answer.
    secrets->setResponder({});
    EXPECT_EQ(savedIsToken(strict), true) << "the old credential is still bound to the record";
}

TEST_F(PVEAuthenticationSheetAgainstFake, ARecordChangedDuringTheCheckStoresNothing)
{
    pins.pin(server->primaryFingerprint(), server->authority());
    struct Row {
        const char* name;
        std::function<void(ServerDirectoryStore&, const ManagedServer&)> change;
        bool stored;
    };
    // A rename leaves the server's address as it was, so the save goes through. Another port or a
    // removed record means that the checked target is no longer the saved one. The two lambdas
    // that edit the record take it by value and so change a copy.
    const Row rows[] = {
        {"removed", [](ServerDirectoryStore& d, const ManagedServer& s) { d.removeServer(s.id); }, false},
        {"port changed",
         [](ServerDirectoryStore& d, ManagedServer s) {
             s.port += 1;
             d.updateServer(s);
         },
         false},
        {"renamed only",
         [](ServerDirectoryStore& d, ManagedServer s) {
             s.name = QStringLiteral("renamed");
             d.updateServer(s);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each round gets a record with a new id, so a credential saved in one round cannot be
        // found in another.
        lab = test::pveServer(server->host(), server->port());
        directory.updateServer(lab);
        server->setControl({{"users", {{"root@pam", "secret"}}},
                            {"tokens", {{"root@pam!lab", "token-secret"}}},
                            {"certificate", "primary"},
                            {"responses", {{"GET /api2/json/cluster/resources", {{"stallSeconds", 0.6}}}}}});
        savedRecords.clear();
        open(lab);
        field<QLineEdit>("tokenID")->setText(QStringLiteral("root@pam!lab"));
        field<QLineEdit>("tokenSecret")->setText(QStringLiteral("token-secret"));
        sheet->save();
        // The change comes after 300 ms, inside the 600 ms for which the server holds back its
        // answer, so it falls in the middle of the check. With frame as context the timer is
        // dropped when the round ends.
        const QObject frame; // the timer ends with this round, whenever the save ends
        QTimer::singleShot(300, &frame, [&] { row.change(directory, lab); });
        waitUntilIdle();
        if (row.stored) {
            EXPECT_EQ(savedRecords.size(), 1u);
        } else {
            EXPECT_EQ(sheet->errorMessage(),
                      PVEConnectionValidationError(PVEConnectionValidationError::Case::targetChanged).userMessage());
            EXPECT_TRUE(savedRecords.empty());
            EXPECT_EQ(savedIsToken(lab), std::nullopt);
        }
        // The next open() overwrites the pointer, and TearDown deletes just the sheet it holds at
        // the end.
        delete sheet.data();
    }
}

TEST_F(PVEAuthenticationSheetAgainstFake, CancelDuringVerificationClosesAtOnceWithoutSaving)
{
    pins.pin(server->primaryFingerprint(), server->authority());
    // The half-second stall keeps the check running while the busy state is examined and the sheet
    // is cancelled.
    server->setControl({{"tokens", {{"root@pam!lab", "token-secret"}}},
                        {"certificate", "primary"},
                        {"responses", {{"GET /api2/json/cluster/resources", {{"stallSeconds", 0.5}}}}}});
    open(lab);
    field<QLineEdit>("tokenID")->setText(QStringLiteral("root@pam!lab"));
    field<QLineEdit>("tokenSecret")->setText(QStringLiteral("token-secret"));
    sheet->save();
    EXPECT_TRUE(sheet->isSaving());
    EXPECT_EQ(field<QAbstractButton>("primary")->text(), QStringLiteral("正在验证…"));
    EXPECT_FALSE(field<QWidget>("tokenID")->isEnabled());
    test::renderSheet(sheet, QStringLiteral("pve"), QStringLiteral("authentication-verifying"));
    sheet->cancel();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->errorMessage(), std::nullopt);
    // The condition is never met, so this simply runs the event loop for 900 ms. The answer held
    // back for 500 ms arrives in that time, and a save that went on after the cancel would show up
    // in the checks below.
    test::waitUntil([] { return false; }, 900);
    EXPECT_TRUE(savedRecords.empty());
    EXPECT_EQ(savedIsToken(lab), std::nullopt);
}

} // namespace
