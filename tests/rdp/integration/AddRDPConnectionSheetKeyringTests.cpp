// The RDP connection editor over the private GNOME keyring: a saved desktop's
// credential is in the keyring before the record is in the directory, and a
// later run's editor reads it back; a locked keyring offers authorisation
// once; cancelling or a refused write leaves neither an item nor a record.
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/views/AddRDPConnectionSheet.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <QLineEdit>

#include <gtest/gtest.h>

namespace tw {
namespace {

[[maybe_unused]] auto* const keyringEnvironment = test::addKeyringEnvironment();

using Access = RDPCredentialAccess;

class RDPEditorKeyringTest : public test::KeyringTest {
protected:
    void TearDown() override
    {
        delete sheet.data();
        // What a test left in the keyring goes with it.
        for (const auto& desktop : directory.rdpConnections())
            waitFor(RDPCredentialStore(keyringStore).deleteCredential(desktop.id));
    }
    AddRDPConnectionSheet* open(std::optional<ManagedRDPConnection> existing = std::nullopt)
    {
        delete sheet.data();
        sheet = new AddRDPConnectionSheet(directory, credentials, std::move(existing), std::nullopt, {}, {});
        sheet->setAttribute(Qt::WA_DeleteOnClose, false);
        sheet->show();
        return sheet;
    }
    QLineEdit* field(const char* name) const { return sheet->findChild<QLineEdit*>(QString::fromLatin1(name)); }
    void fill(const QString& password)
    {
        field("name")->setText(QStringLiteral("Lab desktop"));
        field("host")->setText(QStringLiteral("desk.lab"));
        field("username")->setText(QStringLiteral("Administrator"));
        field("password")->setText(password);
    }
    bool saveAndWait()
    {
        sheet->save();
        return test::waitUntil([this] { return !sheet->isSaving() || !sheet->isVisible(); });
    }

    std::shared_ptr<SecretStore> keyringStore = std::make_shared<SecretServiceStore>();
    std::shared_ptr<RDPCredentialStore> credentials = std::make_shared<RDPCredentialStore>(keyringStore);
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    ServerDirectoryStore directory{*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
    QPointer<AddRDPConnectionSheet> sheet;
};

TEST_F(RDPEditorKeyringTest, SavedCredentialIsReadBackByTheNextRunsEditor)
{
    open();
    fill(QStringLiteral("Pa55 word"));
    ASSERT_TRUE(saveAndWait());
    ASSERT_EQ(directory.rdpConnections().size(), 1);
    const ManagedRDPConnection saved = directory.rdpConnections().front();
    EXPECT_EQ(waitFor(RDPCredentialStore(keyringStore).loadCredential(saved.id, false)),
              Access::available(RDPSavedCredential::make("Administrator", "Pa55 word", std::nullopt)));

    // A new run: an empty cache, the item from the keyring.
    credentials = std::make_shared<RDPCredentialStore>(keyringStore);
    open(saved);
    ASSERT_TRUE(test::waitUntil([&] { return field("password")->text() == QStringLiteral("Pa55 word"); }));
    EXPECT_FALSE(sheet->errorMessage());
}

TEST_F(RDPEditorKeyringTest, LockedKeyringOffersAuthorisationOnceAndWritesNothingWhenRefused)
{
    open();
    fill(QStringLiteral("first"));
    ASSERT_TRUE(saveAndWait());
    const ManagedRDPConnection saved = directory.rdpConnections().front();
    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);

    credentials = std::make_shared<RDPCredentialStore>(keyringStore);
    open(saved);
    ASSERT_TRUE(test::waitUntil([&] { return sheet->isAuthorizationAvailable(); }));
    EXPECT_TRUE(field("password")->text().isEmpty());
    // No prompt can be shown here: the read the user asked for is refused.
    sheet->authorizeCredentialRead();
    ASSERT_TRUE(test::waitUntil([&] { return !sheet->isReadingCredential(); }));
    EXPECT_EQ(sheet->errorMessage(), QStringLiteral("钥匙串授权未完成。本次会话不会再次自动提示。"));

    // A new password cannot be written into the locked keyring: the record
    // stays as it was and the sheet stays open.
    field("password")->setText(QStringLiteral("second"));
    field("host")->setText(QStringLiteral("moved.lab"));
    ASSERT_TRUE(saveAndWait());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(directory.rdpConnections().front().host, QStringLiteral("desk.lab"));
    ASSERT_TRUE(sheet->errorMessage());
    EXPECT_TRUE(sheet->errorMessage()->startsWith(QStringLiteral("无法保存 RDP 连接：")));

    // The next sheet for the desktop offers nothing more.
    open(saved);
    EXPECT_TRUE(test::holdsFor([&] { return !sheet->isAuthorizationAvailable(); }, 300));
    ASSERT_EQ(test::keyring().unlockDefaultCollection(), std::nullopt);
}

TEST_F(RDPEditorKeyringTest, CancelledAddLeavesNoItemBehind)
{
    auto* editor = open();
    fill(QStringLiteral("secret"));
    const QUuid id = editor->recordID();
    editor->save();
    editor->cancel();
    // Whether the cancel came before or after the keyring write, nothing
    // stays: the item is missing and stays missing.
    const auto missing = [&] {
        return waitFor(RDPCredentialStore(keyringStore).loadCredential(id, false)) == Access::missing();
    };
    EXPECT_TRUE(test::waitUntil([&] { return missing() && test::holdsFor(missing, 500); }, 10000));
    EXPECT_TRUE(directory.rdpConnections().isEmpty());
}

} // namespace
} // namespace tw
