// The association sheet over a real store in a temporary folder: the
// pickers offer only exact guests and separately configured SSH servers,
// the link button follows both choices, failures stay on the error line,
// rows show whether each link is still valid and offer the SSH server only
// when it is; a catalog that cannot be made shows the placeholder alone.

#include "ai/views/AIResourceAssociationView.h"

#include "ai/scope/CatalogTestSupport.h"
#include "design/views/ContentUnavailableView.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::catalogEntry;
using test::fixedUuid;

// Gives the bare 36-character form in lower case. The entry builders put it after their "pve:" or
// "linux:" prefix, and the label checks rebuild the same text from it.
QString lower(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toLower();
}

// The server is always fixedUuid(1), so VMs differ by vmid alone: vm(101) gets "pve:<uuid
// 1>:qemu/101". The connection is not part of that id, so a test can pass another one and get the
// same asset with a changed identity.
AIDeviceCatalogEntry vm(int vmid, const QString& connection = QStringLiteral("pve"))
{
    return catalogEntry(AIAssetKind::pveVM, QStringLiteral("pve:%1:qemu/%2").arg(lower(fixedUuid(1))).arg(vmid),
                        QStringLiteral("vm-%1").arg(vmid), fixedUuid(1), QStringLiteral("Lab"), connection);
}

// Built from n alone, so host(3) called twice gives equal entries. The tests rely on this when
// they compare a chosen entry with a newly made one.
AIDeviceCatalogEntry host(int n)
{
    return catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:") + lower(fixedUuid(n)),
                        QStringLiteral("host-%1").arg(n), fixedUuid(n), QStringLiteral("Host %1").arg(n));
}

// Holds seven entries, of which two VMs and two hosts can be linked. The cluster itself is neither
// a guest nor an SSH server, so it must not appear in a picker.
AIDeviceCatalogSnapshot fleet(QList<AIDeviceCatalogEntry> extra = {})
{
    AIDeviceCatalogEntry cluster = catalogEntry(AIAssetKind::pveCluster, QStringLiteral("pve:") + lower(fixedUuid(1)),
                                                QStringLiteral("Lab"), fixedUuid(1), QStringLiteral("Lab"),
                                                QStringLiteral("pve"));
    // A Linux host found under another server, and one not reached over SSH:
    // neither is offered.
    AIDeviceCatalogEntry discovered = host(7);
    discovered.parentID = host(2).assetID();
    AIDeviceCatalogEntry unreachable = host(8);
    unreachable.transport = AIDeviceTransport::notConfigured;
    QList<AIDeviceCatalogEntry> entries{cluster, vm(101), vm(102), host(2), host(3), discovered, unreachable};
    entries.append(extra);
    return AIDeviceCatalogSnapshot(entries);
}

// Turns an asset id into its combo box index. The first candidate has index 1, because item 0 is
// the prompt.
int indexOf(const QList<AIDeviceCatalogEntry>& entries, const AIAssetID& id)
{
    for (int i = 0; i < entries.size(); ++i)
        if (entries[i].assetID() == id)
            return i + 1; // after "选择…"
    // QComboBox takes -1 as no selection, so an id that is not offered leaves the picker without a
    // choice and does not select a wrong one.
    return -1;
}

// The member order matters: the store's path needs the folder, and the view uses the store and the
// chosen list. Members are destroyed in reverse, so the view goes first and the folder last.
struct Sheet {
    QTemporaryDir folder;
    AIResourceAssociationStore store{folder.filePath(QStringLiteral("ai-operations-v2/resource-associations.json"))};
    QList<AIDeviceCatalogEntry> chosen;
    std::unique_ptr<AIResourceAssociationView> view;

    explicit Sheet(AIDeviceCatalogSnapshot catalog = fleet())
    {
        // The callback captures this and writes to chosen, so a Sheet must stay where it was built
        // for as long as its view lives.
        view = std::make_unique<AIResourceAssociationView>(
            store, std::move(catalog), [this](const AIDeviceCatalogEntry& entry) { chosen.append(entry); });
        view->setAttribute(Qt::WA_DeleteOnClose, false); // owned here
        view->show();
        // Delivers the pending show and layout events, so that visibility checks see a settled
        // sheet.
        QApplication::processEvents();
    }
    // Goes through the view's own candidate lists, so it needs the pickers to hold them in the
    // same order. Changing the index also emits the combo box signals, as a choice by the user
    // would.
    void pick(const AIAssetID& guest, const AIAssetID& ssh)
    {
        view->guestPicker()->setCurrentIndex(indexOf(view->guestCandidates(), guest));
        view->sshPicker()->setCurrentIndex(indexOf(view->sshCandidates(), ssh));
    }
};

TEST(AIResourceAssociationViewTest, PickersOfferOnlyLinkableEntriesAndTheButtonNeedsBoth)
{
    Sheet sheet;
    AIResourceAssociationView& view = *sheet.view;
    // The prompt, vm-101 and vm-102. Checked with ASSERT because item texts are read by index
    // next.
    ASSERT_EQ(view.guestPicker()->count(), 3);
    EXPECT_EQ(view.guestPicker()->itemText(0), QStringLiteral("选择实例"));
    EXPECT_EQ(view.guestPicker()->itemText(1),
              QStringLiteral("Lab / vm-101  \u00B7  pve:") + lower(fixedUuid(1)) + QStringLiteral(":qemu/101"));
    // The prompt, host 2 and host 3; the discovered host 7 and the unconfigured host 8 are left
    // out.
    ASSERT_EQ(view.sshPicker()->count(), 3);
    EXPECT_EQ(view.sshPicker()->itemText(1), QStringLiteral("Host 2  \u00B7  linux:") + lower(fixedUuid(2)));
    EXPECT_TRUE(view.emptyState()->isVisible());
    EXPECT_TRUE(view.rows().isEmpty());

    EXPECT_FALSE(view.linkButton()->isEnabled());
    view.guestPicker()->setCurrentIndex(1);
    EXPECT_FALSE(view.linkButton()->isEnabled());
    view.sshPicker()->setCurrentIndex(1);
    EXPECT_TRUE(view.linkButton()->isEnabled());
    view.sshPicker()->setCurrentIndex(0); // "选择连接" again
    EXPECT_FALSE(view.linkButton()->isEnabled());

    // A catalog without guests: only the first item.
    Sheet bare(AIDeviceCatalogSnapshot({host(2)}));
    EXPECT_EQ(bare.view->guestPicker()->count(), 1);
}

TEST(AIResourceAssociationViewTest, LinkingShowsRowsAndFailuresStayOnTheErrorLine)
{
    Sheet sheet;
    AIResourceAssociationView& view = *sheet.view;
    sheet.pick(vm(101).assetID(), host(2).assetID());
    view.linkButton()->click();
    ASSERT_EQ(sheet.store.links().size(), 1);
    // Stops the test here if the row is missing, since rows()[0] would then read past the end of
    // the list.
    ASSERT_EQ(view.rows().size(), 1);
    EXPECT_EQ(view.rows()[0].state, QStringLiteral("身份一致 · 仅导航关联"));
    // The guest's id comes first, then the server's, joined by the two-way arrow.
    EXPECT_EQ(view.rows()[0].identities, vm(101).assetID().stableID() + QStringLiteral("  \u2194  ") +
                                             host(2).assetID().stableID());
    EXPECT_TRUE(view.rows()[0].chooseSSH);
    EXPECT_FALSE(view.emptyState()->isVisible());
    EXPECT_TRUE(view.errorLine().isEmpty());

    // The guest already has a server: the message stays, the choices too.
    sheet.pick(vm(101).assetID(), host(3).assetID());
    view.linkButton()->click();
    // Taken from the error type itself, so the check still holds when the wording of the message
    // changes.
    const QString bound = AIResourceAssociationError(AIResourceAssociationError::Case::alreadyBound).userMessage();
    EXPECT_EQ(view.errorLine(), bound);
    // Both choices survive the refusal, so the user can change just one of them and try again.
    EXPECT_EQ(view.guestID(), vm(101).assetID());
    EXPECT_EQ(view.sshID(), host(3).assetID());

    // Another link made and removed: the message is still there.
    sheet.pick(vm(102).assetID(), host(3).assetID());
    view.linkButton()->click();
    EXPECT_TRUE(view.errorLine().isEmpty());
    // The successful link before this cleared the line. The refused pair is tried again to have a
    // message standing when the row is removed.
    sheet.pick(vm(101).assetID(), host(3).assetID());
    view.linkButton()->click();
    EXPECT_EQ(view.errorLine(), bound);
    ASSERT_EQ(view.rows().size(), 2);
    // Row 1 is the vm-102 link, which was added second. Removing it leaves the vm-101 link that
    // the last step needs.
    view.rows()[1].unlink->click();
    QApplication::processEvents();
    EXPECT_EQ(sheet.store.links().size(), 1);
    EXPECT_EQ(view.errorLine(), bound);

    // The stored pair again: silent success, the line cleared.
    sheet.pick(vm(101).assetID(), host(2).assetID());
    view.linkButton()->click();
    EXPECT_TRUE(view.errorLine().isEmpty());
    // Linking a stored pair again adds no duplicate.
    EXPECT_EQ(sheet.store.links().size(), 1);
}

TEST(AIResourceAssociationViewTest, AnInvalidLinkIsListedWithoutItsServerAndCanBeRemoved)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("ai-operations-v2/resource-associations.json"));
    {
        // The inner block ends this store before a second one reads the same file, so the links
        // below come from disk and not from shared memory.
        AIResourceAssociationStore store(file);
        store.link(vm(101), host(2));
        store.link(vm(102), host(3));
    }
    // The cluster was added again: VM 101 carries a new fingerprint now.
    AIDeviceCatalogSnapshot changed({vm(101, QStringLiteral("re-added")), vm(102), host(2), host(3)});
    AIResourceAssociationStore store(file);
    QList<AIDeviceCatalogEntry> chosen;
    AIResourceAssociationView view(store, changed, [&](const AIDeviceCatalogEntry& e) { chosen.append(e); });
    view.setAttribute(Qt::WA_DeleteOnClose, false); // on the stack
    view.show();
    // Links stay listed when the catalog no longer confirms them; otherwise the user could not
    // remove them.
    ASSERT_EQ(view.rows().size(), 2);
    EXPECT_EQ(view.rows()[0].state, QStringLiteral("身份变化或资源缺失 · 关联已失效"));
    EXPECT_FALSE(view.rows()[0].chooseSSH);
    EXPECT_EQ(view.rows()[1].state, QStringLiteral("身份一致 · 仅导航关联"));

    // Choosing the valid link's server hands it over and closes the sheet.
    ASSERT_TRUE(view.rows()[1].chooseSSH);
    view.rows()[1].chooseSSH->click();
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen[0], host(3));
    EXPECT_FALSE(view.isVisible());

    // The sheet was closed, not destroyed, because delete-on-close is off. It can be shown again
    // with the same rows.
    view.show();
    view.rows()[0].unlink->click();
    EXPECT_EQ(store.links().size(), 1);
    EXPECT_TRUE(view.errorLine().isEmpty());
}

TEST(AIResourceAssociationViewTest, ABlockedStoreShowsItsErrorAndEveryLinkAsInvalid)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("ai-operations-v2/resource-associations.json"));
    AIResourceAssociationStore writer(file);
    writer.link(vm(101), host(2));
    // Has the first link in memory when the writer adds a second. The file then holds two links
    // while this store still knows one, which is why the view lists a single row.
    AIResourceAssociationStore store(file);
    writer.link(vm(102), host(3)); // another writer changed the file
    AIResourceAssociationView view(store, fleet(), {});
    view.setAttribute(Qt::WA_DeleteOnClose, false);
    view.show();
    ASSERT_EQ(view.rows().size(), 1);
    view.rows()[0].unlink->click(); // fails: the file changed underneath
    EXPECT_TRUE(store.isBlocked());
    const QString unavailable =
        AIResourceAssociationError(AIResourceAssociationError::Case::storageUnavailable).userMessage();
    EXPECT_EQ(view.errorLine(), unavailable);
    // The failed removal leaves the row in place.
    ASSERT_EQ(view.rows().size(), 1);
    // The catalog still has both vm-101 and host 2 unchanged, so the invalid state comes from the
    // blocked store and not from a mismatch.
    EXPECT_EQ(view.rows()[0].state, QStringLiteral("身份变化或资源缺失 · 关联已失效"));
    EXPECT_FALSE(view.rows()[0].chooseSSH);

    // A new sheet over the blocked store shows the store's own error.
    AIResourceAssociationView again(store, fleet(), {});
    again.setAttribute(Qt::WA_DeleteOnClose, false);
    // This sheet is never shown or clicked, so the error must be set while it is constructed.
    EXPECT_EQ(again.errorLine(), *store.lastError());
    // Only the fixed beginning is compared, because the detail after the colon depends on the
    // failure.
    EXPECT_TRUE(again.errorLine().startsWith(QStringLiteral("资源关联读取或保存失败，原文件已保留：")));
}

TEST(AIResourceAssociationViewTest, ACatalogThatCannotBeMadeShowsOnlyThePlaceholder)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("ai-operations-v2/resource-associations.json"));
    AIResourceAssociationStore store(file);
    QWidget host;
    host.show();
    // The factory throws inside openResourceAssociationSheet, which must catch it and still return
    // a dialog. QPointer turns null once that dialog is deleted, so the test can watch its end.
    QPointer<SheetDialog> sheet = openResourceAssociationSheet(
        store, []() -> AIDeviceCatalogSnapshot { throw std::runtime_error("directory unavailable"); }, {}, &host);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(qobject_cast<AIResourceAssociationView*>(sheet.data()), nullptr);
    auto* placeholder = sheet->findChild<ContentUnavailableView*>();
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->title(), QStringLiteral("资源目录不可用"));
    EXPECT_EQ(placeholder->description(), QStringLiteral("请先恢复目录；已有关系不会自动改投其他连接。"));
    // Showing the placeholder writes nothing to disk.
    EXPECT_FALSE(QFile::exists(file));
    sheet->reject();
    // Deletion happens later in the event loop, so the test keeps events running until the pointer
    // is null.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }));

    // The same store with a working factory gives the real view, so the earlier failure left
    // nothing behind.
    QPointer<SheetDialog> editor = openResourceAssociationSheet(store, [] { return fleet(); }, {}, &host);
    EXPECT_NE(qobject_cast<AIResourceAssociationView*>(editor.data()), nullptr);
    editor->reject();
}

} // namespace
} // namespace tw
