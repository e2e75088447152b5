// The remote-desktop hub: the texts of cards and rows, the sections by what
// is saved, opening through the window opener, editing and deleting.
#include "design/SheetRenderSupport.h"
#include "foundation/MemorySecretStore.h"
#include "rdp/views/RDPGuestEditorPresenter.h"
#include "rdp/views/RemoteDesktopHubView.h"
#include "rdp/views/hub/RDPEditorTestSupport.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

using Operation = MemorySecretStore::Operation;

// Stands in for the window controller: it notes the routes in the order they are asked for and
// opens no window.
struct RecordingOpener : RemoteDesktopWindowOpening {
    std::vector<RemoteDesktopWindowRoute> routes;
    void openRemoteDesktopWindow(const RemoteDesktopWindowRoute& route) override { routes.push_back(route); }
};

struct HubFixture : test::DirectoryFixture {
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<RDPCredentialStore> credentials = std::make_shared<RDPCredentialStore>(secrets);
    RecordingOpener opener;
    // Declared last so that it is destroyed first, while the opener and the directory, to which it
    // was given plain pointers, still exist.
    std::unique_ptr<RemoteDesktopHubView> hub;

    // Without the opener the hub gets a null pointer, the case in which it has to show an alert
    // instead. Desktops can be saved before or after this call; the tests do both.
    RemoteDesktopHubView& open(bool withOpener = true)
    {
        hub = std::make_unique<RemoteDesktopHubView>(
            RemoteDesktopHubServices{&directory, credentials, nullptr, withOpener ? &opener : nullptr});
        // The fixed size matters to the layout checks: at this width two cards fit side by side in
        // one row.
        hub->resize(1100, 760);
        hub->show();
        return *hub;
    }
    // A saved server of the PVE kind is what makes the console section appear, even before its
    // guests are known.
    ManagedServer addPVEServer()
    {
        ManagedServer server;
        server.id = makeUuid();
        server.name = QStringLiteral("pve-lab");
        server.kind = ServerKind::pve;
        server.host = QStringLiteral("10.0.0.2");
        server.port = 8006;
        server.username = QStringLiteral("root@pam");
        directory.updateServer(server);
        return server;
    }
};

TEST(RemoteDesktopHubTest, CardAndRowTexts)
{
    auto desktop = test::savedDesktop(QStringLiteral("Win"), QStringLiteral("win.lan"));
    auto texts = RemoteDesktopCardTexts::of(desktop);
    EXPECT_EQ(texts.symbol, QStringLiteral("desktopcomputer"));
    EXPECT_EQ(texts.badge, QStringLiteral("RDP"));
    EXPECT_EQ(texts.endpoint, QStringLiteral("Administrator@win.lan:3389"));
    EXPECT_EQ(texts.resolution, QStringLiteral("1920×1080"));
    // The binding alone switches the symbol and the badge; nothing else in the record has changed.
    desktop.pveBinding = PVERDPConnectionBinding{makeUuid(), QStringLiteral("pve1"), 101};
    texts = RemoteDesktopCardTexts::of(desktop);
    EXPECT_EQ(texts.symbol, QStringLiteral("display"));
    EXPECT_EQ(texts.badge, QStringLiteral("PVE · RDP"));

    struct Case {
        PVEGuestKind kind;
        const char* status;
        const char* symbol;
        const char* detail;
        const char* state;
        const char* action;
        const char* help;
    };
    // The kind decides the symbol, the VM or CT prefix and the action, while the status decides
    // state and help. The third case differs from the first just in its capital letter and counts
    // as stopped, so the status is compared exactly, case included.
    const Case cases[] = {
        {PVEGuestKind::qemu, "running", "display", "A · n1 · VM 101", "运行中", "控制台", "在新窗口打开 PVE 控制台"},
        {PVEGuestKind::lxc, "stopped", "shippingbox", "A · n1 · CT 101", "已停止", "终端", "实例未运行"},
        {PVEGuestKind::qemu, "Running", "display", "A · n1 · VM 101", "已停止", "控制台", "实例未运行"},
    };
    for (const Case& c : cases) {
        RemoteDesktopConsoleTarget target;
        target.server.name = QStringLiteral("A");
        target.instance.kind = c.kind;
        target.instance.vmid = 101;
        target.instance.node = QStringLiteral("n1");
        target.instance.status = QString::fromUtf8(c.status);
        const auto row = RemoteDesktopConsoleRowTexts::of(target);
        EXPECT_EQ(row.symbol, QString::fromUtf8(c.symbol));
        EXPECT_EQ(row.detail, QString::fromUtf8(c.detail));
        EXPECT_EQ(row.state, QString::fromUtf8(c.state));
        EXPECT_EQ(row.action, QString::fromUtf8(c.action));
        EXPECT_EQ(row.help, QString::fromUtf8(c.help));
    }
}

TEST(RemoteDesktopHubTest, SectionsFollowTheDirectory)
{
    HubFixture f;
    auto& hub = f.open();
    auto* empty = hub.findChild<QWidget*>(QStringLiteral("emptyCard"));
    auto* consoles = hub.findChild<QWidget*>(QStringLiteral("consoleSection"));
    EXPECT_TRUE(empty->isVisible());
    EXPECT_FALSE(hub.desktopList()->isVisible());
    EXPECT_FALSE(consoles->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    test::renderSheet(&hub, QStringLiteral("rdp"), QStringLiteral("rdp-hub-empty-light"), ColorScheme::light);

    // Desktops come in the directory's order (sorted by name); a saved
    // Proxmox server without a snapshot shows the loading text.
    f.directory.upsertRDPConnection(test::savedDesktop(QStringLiteral("b-desk"), QStringLiteral("b.lan")));
    f.directory.upsertRDPConnection(test::savedDesktop(QStringLiteral("A-desk"), QStringLiteral("a.lan")));
    f.addPVEServer();
    // The hub follows the directory with a delay, so both effects are awaited together before the
    // sections are checked.
    ASSERT_TRUE(test::waitUntil([&] { return hub.desktopModel()->rowCount() == 2 && consoles->isVisible(); }));
    // This desktop was saved second but comes first, so the row order is not the order of saving.
    EXPECT_EQ(hub.desktopModel()->rowAt(0).displayName, QStringLiteral("A-desk"));
    EXPECT_FALSE(empty->isVisible());
    EXPECT_TRUE(hub.findChild<QWidget*>(QStringLiteral("consoleLoading"))->isVisible());
    EXPECT_TRUE(hub.consoleTargets().empty());
    // Laid out: the grid's height follows its rows, the console section sits below it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Two cards in a single row take one card height plus one spacing. If the width let just one
    // card into a row, the list would be taller and this would fail.
    EXPECT_EQ(hub.desktopList()->height(), RemoteDesktopHubView::cardHeight + RemoteDesktopHubView::gridSpacing);
    // Both positions are mapped into the hub's coordinates, since widgets with different parents
    // can't be compared by their own y. The section's top must not lie above the list's bottom
    // edge.
    EXPECT_GE(consoles->mapTo(&hub, QPoint()).y(), hub.desktopList()->mapTo(&hub, QPoint(0, hub.desktopList()->height())).y());
    test::renderSheet(&hub, QStringLiteral("rdp"), QStringLiteral("rdp-hub-light"), ColorScheme::light);
    test::renderSheet(&hub, QStringLiteral("rdp"), QStringLiteral("rdp-hub-dark"), ColorScheme::dark);
}

TEST(RemoteDesktopHubTest, OpeningGoesThroughTheWindowRoute)
{
    HubFixture f;
    const auto desktop = test::savedDesktop(QStringLiteral("Desk"), QStringLiteral("desk"));
    f.directory.upsertRDPConnection(desktop);
    auto& hub = f.open();
    // Applies the waiting model changes at once; otherwise row 0 might not exist yet and its
    // rectangle would be empty.
    hub.desktopModel()->flushPendingChanges();
    const QRect card = hub.desktopList()->visualRect(hub.desktopModel()->index(0));
    // visualRect() gives viewport coordinates, so the click goes to the viewport and not to the
    // list itself.
    QTest::mouseClick(hub.desktopList()->viewport(), Qt::LeftButton, {}, card.center());
    ASSERT_EQ(f.opener.routes.size(), 1u);
    EXPECT_EQ(f.opener.routes[0], RemoteDesktopWindowRoute::rdp(desktop.id));

    RemoteDesktopConsoleTarget target;
    // A console route is made of the server's identifier and the guest's, so the other fields can
    // stay at their defaults.
    target.server.id = makeUuid();
    target.instance.id = QStringLiteral("qemu/101");
    hub.openConsole(target);
    EXPECT_EQ(f.opener.routes.back(), RemoteDesktopWindowRoute::pveConsole(target.server.id, QStringLiteral("qemu/101")));

    // Without the window controller the page says so instead of doing nothing.
    HubFixture bare;
    // A second fixture, because the opener is given to the hub when it is built.
    auto& unwired = bare.open(false);
    unwired.openDesktop(desktop);
    ASSERT_TRUE(unwired.errorAlert());
    EXPECT_EQ(unwired.errorAlert()->text(), QStringLiteral("远程桌面窗口尚未提供。"));
}

TEST(RemoteDesktopHubTest, SavingFromTheEditorOpensTheDesktopCancellingOpensNothing)
{
    HubFixture f;
    auto& hub = f.open();
    hub.addDesktop();
    ASSERT_TRUE(hub.editor());
    hub.editor()->cancel();
    // A window opened by mistake could come a little later, so the absence has to hold for 100 ms.
    EXPECT_TRUE(test::holdsFor([&] { return f.opener.routes.empty(); }, 100));

    hub.addDesktop();
    auto* sheet = hub.editor();
    test::fillEditor(sheet, QStringLiteral("Desk"), QStringLiteral("desk"), QStringLiteral("3389"), QStringLiteral("u"),
                     QStringLiteral("p"));
    // Read before saving, because a successful save closes the sheet and nothing here keeps it
    // alive after that, unlike the editor's own fixture. The route must then carry this same
    // identifier.
    const QUuid id = sheet->recordID();
    sheet->save();
    ASSERT_TRUE(test::waitUntil([&] { return f.opener.routes.size() == 1; }));
    EXPECT_EQ(f.opener.routes[0], RemoteDesktopWindowRoute::rdp(id));
    EXPECT_EQ(f.directory.rdpConnections().size(), 1);
}

TEST(RemoteDesktopHubTest, DeletingRemovesTheCredentialThenTheEntryEvenWhenTheKeyringRefuses)
{
    HubFixture f;
    const auto kept = test::savedDesktop(QStringLiteral("Kept"), QStringLiteral("k"));
    const auto plain = test::savedDesktop(QStringLiteral("Plain"), QStringLiteral("p"));
    const auto guarded = test::savedDesktop(QStringLiteral("Guarded"), QStringLiteral("g"));
    for (const auto& desktop : {kept, plain, guarded})
        f.directory.upsertRDPConnection(desktop);
    // The content doesn't matter, since the item just has to be there to be removed. The other two
    // desktops have no stored credential.
    f.secrets->insert(RDPCredentialStore::service, uuidText(plain.id), "{}");
    auto& hub = f.open();

    // Dismissing the confirmation changes nothing.
    hub.confirmDeletion(plain);
    ASSERT_TRUE(hub.deleteConfirmation());
    EXPECT_EQ(hub.deleteConfirmation()->text(), QStringLiteral("删除「Plain」？"));
    hub.deleteConfirmation()->reject();
    EXPECT_TRUE(test::holdsFor([&] { return f.directory.rdpConnections().size() == 3; }, 100));

    // The dismissed dialog is of no more use, so the deletion is asked for again before its button
    // is pressed.
    hub.confirmDeletion(plain);
    hub.deleteConfirmation()->findChild<QPushButton*>(QStringLiteral("delete"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return f.directory.rdpConnections().size() == 2; }));
    // Checked without waiting: once the entry has gone from the directory, the credential must
    // already be gone, which pins the order of the two steps.
    EXPECT_EQ(f.secrets->itemCount(), 0u);
    EXPECT_FALSE(hub.errorAlert());

    // Only removals fail, so the alert below comes from the deletion and not from some other
    // keyring call.
    f.secrets->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.operation == Operation::remove)
            return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
        return std::nullopt;
    });
    // Called directly, which skips the confirmation tested above.
    hub.deleteDesktop(guarded);
    ASSERT_TRUE(test::waitUntil([&] { return f.directory.rdpConnections().size() == 1; }));
    // Waited for on its own, because the alert may come after the entry has gone. The refusal is
    // reported, yet it doesn't keep the desktop in the list.
    ASSERT_TRUE(test::waitUntil([&] { return hub.errorAlert() != nullptr; }));
    EXPECT_TRUE(hub.errorAlert()->text().startsWith(QStringLiteral("钥匙串凭据未能删除：")));
    // The one entry left is the desktop that was never deleted, so neither deletion took the wrong
    // record.
    EXPECT_EQ(f.directory.rdpConnections().front().id, kept.id);
}

} // namespace
} // namespace tw

namespace tw {
namespace {

TEST(RDPGuestEditorPresenterTest, GuestPageEditsItsBoundDesktop)
{
    HubFixture f;
    RDPGuestEditorPresenter launcher(f.directory, f.credentials);
    const QUuid server = makeUuid();

    const PVERDPConnectionBinding binding{server, QStringLiteral("pve1"), 101};
    // The callbacks below capture these locals by reference, so they are declared before the
    // editor is opened and outlive the handle.
    std::optional<ManagedRDPConnection> saved;
    bool closed = false;
    QWidget parent;
    auto handle = launcher.editRDPConnection(
        &parent, {std::nullopt, binding, {}, [&](const ManagedRDPConnection& record) { saved = record; },
                  [&] { closed = true; }});
    ASSERT_TRUE(handle);
    // The handle doesn't give out the sheet here, so the test finds it as a child of the parent
    // widget it passed in.
    auto* sheet = parent.findChild<AddRDPConnectionSheet*>();
    ASSERT_TRUE(sheet);
    // Suggestions that arrive later reach the open sheet.
    handle->setAddressCandidates({{QStringLiteral("10.0.0.9"), QStringLiteral("eth0"),
                                   PVEGuestAddressCandidate::Family::ipv4}});
    ASSERT_TRUE(sheet->findChild<QWidget*>(QStringLiteral("candidate:eth0:10.0.0.9")));
    // Takes the address as a click on the suggestion would and fills the host. With the password
    // below the form is complete, as name, port and user name have usable defaults.
    sheet->useAddress(QStringLiteral("10.0.0.9"));
    test::sheetField<QLineEdit>(sheet, "password")->setText(QStringLiteral("p"));
    sheet->save();
    // Waits for the closing callback; the next line then requires that the save callback has run
    // by that time.
    ASSERT_TRUE(test::waitUntil([&] { return closed; }));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->pveBinding, binding);
    EXPECT_EQ(saved->host, QStringLiteral("10.0.0.9"));
    // Looking up the directory by the binding finds the very record the callback received, so the
    // guest page can find its desktop again without knowing the identifier.
    EXPECT_EQ(f.directory.rdpConnection(binding), saved);
}

} // namespace
} // namespace tw
