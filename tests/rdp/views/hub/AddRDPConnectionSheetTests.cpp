// The RDP connection editor over the in-memory secret store: the port rule,
// the order of the keyring and directory steps, the credential read back on
// editing with its one authorisation offer, and the mends (one identifier
// per sheet, no orphaned credential after a cancelled save).
#include "design/SheetRenderSupport.h"
#include "foundation/MemorySecretStore.h"
#include "rdp/views/hub/RDPEditorTestSupport.h"

#include <QComboBox>
#include <QPushButton>
#include <QSemaphore>

#include <gtest/gtest.h>

#include <atomic>

namespace tw {
namespace {

using Operation = MemorySecretStore::Operation;
using test::fillEditor;
using test::sheetField;

// The fixture wires one sheet at a time to a real directory and to a credential store over
// in-memory secrets. The tests keep `secrets` at hand to seed items, script failures and count
// calls, while the sheet sees just the credential store. Records handed to the sheet's callback
// gather in `saved`, so its size tells how many saves went through.
struct EditorFixture : test::DirectoryFixture {
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<RDPCredentialStore> credentials = std::make_shared<RDPCredentialStore>(secrets);
    std::vector<ManagedRDPConnection> saved;
    // QPointer turns null by itself if the sheet is destroyed elsewhere, so the deletes below
    // can't free it twice.
    QPointer<AddRDPConnectionSheet> sheet;

    // A destructor body runs before members and base are destroyed, so the sheet goes while the
    // directory, the stores and the `saved` vector its callback writes to still exist.
    ~EditorFixture() { delete sheet.data(); }

    AddRDPConnectionSheet* open(std::optional<ManagedRDPConnection> existing = std::nullopt,
                                std::optional<PVERDPConnectionBinding> binding = std::nullopt)
    {
        // Opening again destroys the previous sheet, so a pointer returned earlier dangles from
        // here on; tests that open twice assign the new one. On the first call this deletes null,
        // which does nothing.
        delete sheet.data();
        sheet = new AddRDPConnectionSheet(directory, credentials, std::move(existing), std::move(binding), {},
                                          [this](const ManagedRDPConnection& record) { saved.push_back(record); });
        // A successful save closes the sheet. With delete-on-close off it can still be asked for
        // recordID() and isVisible() afterwards.
        sheet->setAttribute(Qt::WA_DeleteOnClose, false);
        sheet->show();
        return sheet;
    }
    // Looks straight into the secret store, under the service and the identifier's text as key, so
    // a check here doesn't depend on RDPCredentialStore's own reading. A missing item gives
    // nullopt, which is how a test sees that a credential was deleted.
    std::optional<RDPSavedCredential> storedCredential(const QUuid& id) const
    {
        const auto item = secrets->item(RDPCredentialStore::service, uuidText(id));
        if (!item)
            return std::nullopt;
        return json::decodeBytes<RDPSavedCredential>(item->data);
    }
    // Seeds a credential under the same service and key that storedCredential() looks up, without
    // going through the sheet.
    void store(const QUuid& id, const RDPSavedCredential& credential)
    {
        secrets->insert(RDPCredentialStore::service, uuidText(id), json::encodeBytes(credential));
    }
    // True means that the save came to an end, not that it succeeded: a refused save leaves
    // isSaving() false with the sheet still open. Callers must look at errorMessage(), the
    // directory or `saved` to tell the two apart.
    bool saveAndWait()
    {
        sheet->save();
        // A successful save closes the sheet (and stays saving).
        return test::waitUntil([this] { return !sheet->isSaving() || !sheet->isVisible(); });
    }
    void failWrites()
    {
        // Reads get nullopt, meaning no scripted answer, while anything else, removals included,
        // reports ioFailure. The responder stays in force until it is replaced, as the retry test
        // does with an empty one.
        secrets->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
            if (call.operation == Operation::read)
                return std::nullopt;
            return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
        });
    }
};

TEST(AddRDPConnectionSheetTest, PortTextReadsAsAnUnsigned16BitNumberUntrimmed)
{
    struct Case {
        const char* text;
        std::optional<quint16> port;
    };
    // The range ends at 65535, so 65536 is refused. A sign is accepted where the value still fits:
    // "-0" reads as 0 but "-1" fails. Leading zeros are harmless, while spaces, a lone sign and
    // full-width digits are refused. Zero parses here because it is turned down later, when
    // saving.
    const Case cases[] = {{"3389", 3389}, {"+3389", 3389}, {"0", 0},           {"-0", 0},
                          {"65535", 65535}, {"0003389", 3389}, {"65536", std::nullopt}, {"-1", std::nullopt},
                          {" 3389", std::nullopt}, {"3389 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                          {"+-1", std::nullopt}, {"33a9", std::nullopt}, {"99999999999999999999", std::nullopt},
                          {"３３８９", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AddRDPConnectionSheet::parsePort(QString::fromUtf8(c.text)), c.port);
    }
}

TEST(AddRDPConnectionSheetTest, AddingWritesTheCredentialThenTheRecordUnderOneIdentifier)
{
    EditorFixture f;
    auto* sheet = f.open();
    EXPECT_EQ(sheetField<QLineEdit>(sheet, "port")->text(), QStringLiteral("3389"));
    EXPECT_EQ(sheetField<QLineEdit>(sheet, "username")->text(), QStringLiteral("Administrator"));
    // The blank name falls back to the trimmed host, and " ops " and " CORP " lose their spaces.
    // The password keeps its own, since a space can be part of a secret. "+3390" shows that the
    // signed form gets through to the record as 3390.
    fillEditor(sheet, QStringLiteral("  "), QStringLiteral(" win.example.net "), QStringLiteral("+3390"),
               QStringLiteral(" ops "), QStringLiteral(" secret "));
    sheetField<QLineEdit>(sheet, "domain")->setText(QStringLiteral(" CORP "));
    ASSERT_TRUE(sheet->canSave());
    ASSERT_TRUE(f.saveAndWait());

    ASSERT_EQ(f.directory.rdpConnections().size(), 1);
    const ManagedRDPConnection record = f.directory.rdpConnections().front();
    // The sheet holds its identifier itself, so the record and the keyring item can be matched
    // through the same value.
    EXPECT_EQ(record.id, sheet->recordID());
    EXPECT_EQ(record.displayName, QStringLiteral("win.example.net"));
    EXPECT_EQ(record.host, QStringLiteral("win.example.net"));
    EXPECT_EQ(record.port, 3390);
    EXPECT_EQ(record.username, QStringLiteral("ops"));
    // fillEditor() leaves resolution and quality alone, so these two are the sheet's defaults. The
    // extra parentheses stop the preprocessor from splitting the braced pair at its comma into a
    // further macro argument.
    EXPECT_EQ(record.initialResolution, (RDPDesktopSize{1920, 1080}));
    EXPECT_EQ(record.qualityProfile, RemoteDesktopQualityProfile::balanced);
    EXPECT_EQ(record.trustedCertificateFingerprint, std::nullopt);
    EXPECT_EQ(f.storedCredential(record.id),
              RDPSavedCredential::make(QStringLiteral("ops"), QStringLiteral(" secret "), QStringLiteral("CORP")));
    ASSERT_EQ(f.saved.size(), 1u);
    EXPECT_EQ(f.saved.front(), record);
    EXPECT_FALSE(sheet->isVisible());
}

TEST(AddRDPConnectionSheetTest, FailedKeyringWriteKeepsTheSheetAndARetryUsesTheSameIdentifier)
{
    EditorFixture f;
    auto* sheet = f.open();
    fillEditor(sheet, QStringLiteral("Desk"), QStringLiteral("desk"), QStringLiteral("3389"), QStringLiteral("u"),
               QStringLiteral("p"));
    f.failWrites();
    // The wait ends here because isSaving() drops back to false while the sheet stays visible.
    ASSERT_TRUE(f.saveAndWait());
    // The keyring step comes first, so its failure must stop the save before a record without its
    // credential reaches the directory.
    EXPECT_TRUE(f.directory.rdpConnections().isEmpty());
    EXPECT_TRUE(sheet->isVisible());
    ASSERT_TRUE(sheet->errorMessage());
    EXPECT_TRUE(sheet->errorMessage()->startsWith(QStringLiteral("无法保存 RDP 连接：")));
    // After the failure the form is still filled in and can be saved again without typing the
    // password anew.
    EXPECT_TRUE(sheet->canSave());
    EXPECT_EQ(sheetField<QLineEdit>(sheet, "password")->text(), QStringLiteral("p"));

    // An empty responder hands the calls back to the store, so the same save can now succeed.
    f.secrets->setResponder({});
    ASSERT_TRUE(f.saveAndWait());
    ASSERT_EQ(f.directory.rdpConnections().size(), 1);
    EXPECT_EQ(f.directory.rdpConnections().front().id, sheet->recordID());
    // One item after two attempts: the failed write stored nothing and the retry stored once.
    EXPECT_EQ(f.secrets->itemCount(), 1u);
}

TEST(AddRDPConnectionSheetTest, CancelWhileTheCredentialIsWrittenLeavesNothingBehind)
{
    EditorFixture f;
    auto* sheet = f.open();
    fillEditor(sheet, QStringLiteral("Desk"), QStringLiteral("desk"), QStringLiteral("3389"), QStringLiteral("u"),
               QStringLiteral("p"));
    // The responder blocks in acquire() while the test carries on, so the write has to run on
    // another thread. That is why the flag is atomic and the hand-over uses a semaphore.
    std::atomic<bool> writing = false;
    QSemaphore release;
    f.secrets->setResponder([&](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.operation == Operation::write) {
            writing = true;
            release.acquire();
        }
        return std::nullopt;
    });
    sheet->save();
    // Cancelling before the write has begun would test another path, so the test waits until the
    // responder is known to hold it.
    ASSERT_TRUE(test::waitUntil([&] { return writing.load(); }));
    EXPECT_TRUE(sheet->isBusy());
    // Cancel must come before the release. The other way round, the write could finish and the
    // save could go on to the directory before the cancel arrives. Once released, the write does
    // store its item, and the sheet has to take it out again.
    sheet->cancel();
    release.release();
    // Waiting for an empty store alone could pass at once, as nothing is stored while the write is
    // held. The removal is therefore awaited first, then its effect.
    ASSERT_TRUE(test::waitUntil([&] { return f.secrets->callCount(Operation::remove) == 1; }));
    EXPECT_TRUE(test::waitUntil([&] { return f.secrets->itemCount() == 0; }));
    EXPECT_TRUE(f.directory.rdpConnections().isEmpty());
    EXPECT_TRUE(f.saved.empty());
}

TEST(AddRDPConnectionSheetTest, SaveRulesByToggleAndPassword)
{
    // Adding with the toggle off: a password is still needed, and it is kept nowhere.
    {
        EditorFixture f;
        auto* sheet = f.open();
        fillEditor(sheet, QStringLiteral("Desk"), QStringLiteral("desk"), QStringLiteral("3389"), QStringLiteral("u"),
                   QString());
        sheetField<QCheckBox>(sheet, "rememberCredential")->setChecked(false);
        // With nothing stored and nothing typed there would be no password at all, so Save stays
        // off until one is entered.
        EXPECT_FALSE(sheet->canSave());
        sheetField<QLineEdit>(sheet, "password")->setText(QStringLiteral("p"));
        ASSERT_TRUE(f.saveAndWait());
        EXPECT_EQ(f.directory.rdpConnections().size(), 1);
        EXPECT_EQ(f.secrets->itemCount(), 0u);
    }
    // Port 0 and -0 enable Save; the save says what is wrong.
    for (const char* port : {"0", "-0"}) {
        SCOPED_TRACE(port);
        EditorFixture f;
        auto* sheet = f.open();
        fillEditor(sheet, QStringLiteral("Desk"), QStringLiteral("desk"), QString::fromLatin1(port), QStringLiteral("u"),
                   QStringLiteral("p"));
        EXPECT_TRUE(sheet->canSave());
        // The wait returns true although the save is refused, as the sheet is no longer saving.
        ASSERT_TRUE(f.saveAndWait());
        EXPECT_EQ(sheet->errorMessage(), QStringLiteral("无法保存 RDP 连接：端口无效"));
        // No write was counted, so the port is checked before the keyring step and a bad port
        // can't leave a credential behind.
        EXPECT_EQ(f.secrets->callCount(Operation::write), 0u);
        EXPECT_TRUE(f.directory.rdpConnections().isEmpty());
    }
}

TEST(AddRDPConnectionSheetTest, EditingKeepsOrDeletesTheStoredCredentialAsAsked)
{
    EditorFixture f;
    auto desktop = test::savedDesktop(QStringLiteral("Desk"), QStringLiteral("desk"));
    // 1600 by 1000 matches no entry of the resolution box, which therefore shows index -1 below.
    // The save must then keep the record's own value instead of taking one from the box.
    desktop.initialResolution = {1600, 1000};
    desktop.pveBinding = PVERDPConnectionBinding{makeUuid(), QStringLiteral("pve1"), 101};
    // The padded fingerprint comes back from the save as "AB:CD", trimmed.
    desktop.trustedCertificateFingerprint = QStringLiteral(" AB:CD ");
    f.directory.upsertRDPConnection(desktop);
    const auto stored = RDPSavedCredential::make(QStringLiteral("CORP\\ops"), QStringLiteral("pw"), QStringLiteral("CORP"));
    f.store(desktop.id, stored);

    // The stored credential comes back into the form; a resolution that is
    // none of the choices is kept as it is.
    auto* sheet = f.open(desktop);
    // The credential is read asynchronously, so the password appearing in its field is the sign
    // that the form is complete.
    ASSERT_TRUE(test::waitUntil([&] { return sheetField<QLineEdit>(sheet, "password")->text() == QStringLiteral("pw"); }));
    // The record's own user name is Administrator, so this shows that the stored credential's name
    // takes its place. The "CORP\ops" form is not split, even though the domain is also held
    // separately.
    EXPECT_EQ(sheetField<QLineEdit>(sheet, "username")->text(), QStringLiteral("CORP\\ops"));
    EXPECT_EQ(sheetField<QLineEdit>(sheet, "domain")->text(), QStringLiteral("CORP"));
    EXPECT_EQ(sheetField<QComboBox>(sheet, "resolution")->currentIndex(), -1);
    sheetField<QLineEdit>(sheet, "host")->setText(QStringLiteral("desk2"));
    ASSERT_TRUE(f.saveAndWait());
    auto record = f.directory.rdpConnections().front();
    EXPECT_EQ(record.id, desktop.id);
    EXPECT_EQ(record.host, QStringLiteral("desk2"));
    EXPECT_EQ(record.initialResolution, (RDPDesktopSize{1600, 1000}));
    // The test changes just the host; the binding has to pass through the save untouched, or the
    // desktop would lose its link to the guest.
    EXPECT_EQ(record.pveBinding, desktop.pveBinding);
    EXPECT_EQ(record.trustedCertificateFingerprint, QStringLiteral("AB:CD"));
    EXPECT_EQ(f.storedCredential(desktop.id), stored);

    // Toggle off: the credential goes before the record is written.
    sheet = f.open(record);
    // The toggle is changed after the stored password has arrived, so the late read can't
    // interfere with the form during the save.
    ASSERT_TRUE(test::waitUntil([&] { return !sheetField<QLineEdit>(sheet, "password")->text().isEmpty(); }));
    sheetField<QCheckBox>(sheet, "rememberCredential")->setChecked(false);
    ASSERT_TRUE(f.saveAndWait());
    EXPECT_EQ(f.storedCredential(desktop.id), std::nullopt);
    EXPECT_EQ(f.saved.size(), 2u);
}

TEST(AddRDPConnectionSheetTest, UnreadableCredentialIsLeftAloneByASaveWithoutPassword)
{
    EditorFixture f;
    const auto desktop = test::savedDesktop(QStringLiteral("Desk"), QStringLiteral("desk"));
    f.directory.upsertRDPConnection(desktop);
    // The item exists but can't be decoded, which is a different case from having no credential at
    // all.
    f.secrets->insert(RDPCredentialStore::service, uuidText(desktop.id), QByteArray("not json"));
    auto* sheet = f.open(desktop);
    ASSERT_TRUE(test::waitUntil([&] { return sheet->errorMessage().has_value(); }));
    EXPECT_EQ(sheet->errorMessage(), QStringLiteral("无法读取已保存的 RDP 凭据，可输入新密码覆盖。"));
    // An edit with an empty password can be saved here, unlike an add, and the shown error doesn't
    // block it.
    EXPECT_TRUE(sheet->canSave());
    ASSERT_TRUE(f.saveAndWait());
    // The toggle is still on and no password was typed, so the save neither overwrites nor deletes
    // the item: the same bytes are found afterwards.
    EXPECT_EQ(f.secrets->item(RDPCredentialStore::service, uuidText(desktop.id))->data, QByteArray("not json"));
    EXPECT_EQ(f.saved.size(), 1u);
}

TEST(AddRDPConnectionSheetTest, BlockedReadOffersAuthorisationOncePerDesktopAndRun)
{
    EditorFixture f;
    const auto desktop = test::savedDesktop(QStringLiteral("Desk"), QStringLiteral("desk"));
    f.directory.upsertRDPConnection(desktop);
    f.store(desktop.id, RDPSavedCredential::make("u", "p", std::nullopt));
    // Locked makes the first read stop short, which brings up the offer. Refusing the unlock then
    // makes the authorised read fail as well, so the offer is used up without a credential.
    f.secrets->setLocked(true);
    f.secrets->setRefusesUnlock(true);

    auto* sheet = f.open(desktop);
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isAuthorizationAvailable(); }));
    EXPECT_TRUE(sheetField<QWidget>(sheet, "authorizationRow")->isVisible());
    sheet->authorizeCredentialRead();
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isReadingCredential(); }));
    EXPECT_FALSE(sheet->isAuthorizationAvailable());
    EXPECT_EQ(sheet->errorMessage(), QStringLiteral("钥匙串授权未完成。本次会话不会再次自动提示。"));

    // The second sheet for the same desktop offers nothing.
    sheet = f.open(desktop);
    // An offer would appear some time after opening, so a single check could pass too early; the
    // condition must hold for 200 ms. The first sheet has been deleted by now, so the used offer
    // has to be remembered somewhere outside the sheet.
    EXPECT_TRUE(test::holdsFor([&] { return !sheet->isAuthorizationAvailable(); }, 200));
    EXPECT_FALSE(sheetField<QWidget>(sheet, "authorizationRow")->isVisible());
}

TEST(AddRDPConnectionSheetTest, SuggestedAddressFillsOnlyTheHost)
{
    EditorFixture f;
    auto* sheet = f.open(std::nullopt, PVERDPConnectionBinding{makeUuid(), QStringLiteral("pve1"), 100});
    fillEditor(sheet, QStringLiteral("Guest"), QStringLiteral("old"), QStringLiteral("3390"), QStringLiteral("u"),
               QStringLiteral("p"));
    // Candidate rows are named by interface and address, and none exists until candidates are set.
    EXPECT_FALSE(sheet->findChild<QWidget*>(QStringLiteral("candidate:eth0:10.0.0.7")));
    sheet->setAddressCandidates({{QStringLiteral("10.0.0.7"), QStringLiteral("eth0"), PVEGuestAddressCandidate::Family::ipv4},
                                 {QStringLiteral("fd00::7"), QStringLiteral("eth0"), PVEGuestAddressCandidate::Family::ipv6}});
    auto* row = sheet->findChild<QWidget*>(QStringLiteral("candidate:eth0:fd00::7"));
    ASSERT_TRUE(row);
    // The row's button replaces the host "old" with the IPv6 address as written, without brackets.
    // The checks below show that port and name stay and that choosing an address saves nothing.
    row->findChild<QPushButton*>()->click();
    EXPECT_EQ(sheetField<QLineEdit>(sheet, "host")->text(), QStringLiteral("fd00::7"));
    EXPECT_EQ(sheetField<QLineEdit>(sheet, "port")->text(), QStringLiteral("3390"));
    EXPECT_EQ(sheetField<QLineEdit>(sheet, "name")->text(), QStringLiteral("Guest"));
    EXPECT_EQ(f.secrets->callCount(Operation::write), 0u);
    EXPECT_TRUE(f.directory.rdpConnections().isEmpty());
    // Delivers the pending layout requests of all widgets now, without running the event loop.
    // Until then the new row may not have its final height, and both the check and the rendering
    // would depend on timing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_GE(row->height(), row->sizeHint().height());
    test::renderSheet(sheet, QStringLiteral("rdp"), QStringLiteral("rdp-editor-candidates-dark"), ColorScheme::dark);
}

TEST(AddRDPConnectionSheetTest, RendersInBothAppearances)
{
    EditorFixture f;
    auto* sheet = f.open();
    EXPECT_EQ(sheet->width(), 540);
    test::renderSheet(sheet, QStringLiteral("rdp"), QStringLiteral("rdp-editor-add-light"), ColorScheme::light);
    // Port 0 is the simplest way to an error on show: the form accepts it and the save refuses it,
    // with no need for a failing keyring.
    fillEditor(sheet, QString(), QStringLiteral("desk"), QStringLiteral("0"), QStringLiteral("u"), QStringLiteral("p"));
    ASSERT_TRUE(f.saveAndWait());
    test::renderSheet(sheet, QStringLiteral("rdp"), QStringLiteral("rdp-editor-error-dark"), ColorScheme::dark);
}

} // namespace
} // namespace tw
