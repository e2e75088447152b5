// The SFTP browser sheet over a fake file service: what its content shows
// while connecting, listing and failing, the up button at the root, the
// failure alert over kept rows, the new-folder name across openings, drops
// of local files, and pictures light and dark in render/linux/.

#include "design/SheetRenderSupport.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "linux/LinuxManagementError.h"
#include "linux/WorkspaceFileTestSupport.h"
#include "linux/files/SFTPBrowserStore.h"
#include "linux/views/SFTPBrowserView.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QListView>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// Handling an event can post further ones, so a few passes are made. It does not wait for results
// that arrive later; tests use waitUntil for those.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Tests open rows by index and rely on this order: 0 is /etc, 1 is /srv and 2 is the plain file.
QList<LinuxRemoteFile> rootListing()
{
    return {remoteEntry(QStringLiteral("/etc"), LinuxRemoteFileKind::directory),
            remoteEntry(QStringLiteral("/srv"), LinuxRemoteFileKind::directory),
            remoteEntry(QStringLiteral("/notes.txt"))};
}

// A state page over the canvas: mostly backdrop, so the check is that the
// page drew its symbol and texts at all; written beside the other pictures.
QImage renderStatePage(QWidget* sheet, const QString& name)
{
    const QImage picture = sheet->grab().toImage();
    // The most frequent color is taken as the backdrop, and more than 0.5% of the picture must
    // differ from it. A symbol and a few lines of text cover little, so the limit is far below the
    // one for full pages.
    EXPECT_GT(paintedShare(picture, dominantColor(picture)), 0.005) << name.toStdString();
    const QString base = qEnvironmentVariable("TW_BUILD_DIR");
    if (!base.isEmpty()) {
        QDir().mkpath(base + QStringLiteral("/render/linux"));
        EXPECT_TRUE(picture.save(base + QStringLiteral("/render/linux/") + name + QStringLiteral(".png")));
    }
    return picture;
}

// One fake service fills both service arguments of the sheet, so connecting, listing, creating and
// uploading are all recorded in one place. Replies must be queued on it before the step that uses
// them.
class SFTPBrowserSheet : public ::testing::Test {
protected:
    std::unique_ptr<SFTPBrowserView> makeSheet()
    {
        ManagedServer server = linuxServer(makeUuid());
        server.name = QStringLiteral("web-01");
        auto sheet = std::make_unique<SFTPBrowserView>(server, service, service);
        return sheet;
    }

    std::shared_ptr<FakeReplacingFileService> service = std::make_shared<FakeReplacingFileService>();
};

TEST_F(SFTPBrowserSheet, ShowsLoadingThenTheListingAndOpensFolders)
{
    auto gate = std::make_shared<ReplyGate>();
    // The connection is held by the gate while the listing is ready, so the sheet stays in its
    // loading state until the gate opens.
    service->connects.push_back(succeed(Done{}, gate));
    service->lists.push_back(succeed(rootListing()));
    auto sheet = makeSheet();
    sheet->show();
    settle();
    EXPECT_GE(sheet->width(), SFTPBrowserView::minimumSheetWidth);
    EXPECT_GE(sheet->height(), SFTPBrowserView::minimumSheetHeight);
    EXPECT_EQ(sheet->contentKind(), QStringLiteral("loading"));
    EXPECT_EQ(service->connected.size(), 1u);
    // Kept for the comparison below, which proves that the sheet was repainted once the listing
    // arrived.
    const QImage loading = renderStatePage(sheet.get(), QStringLiteral("sftp-browser-loading"));

    gate->open();
    ASSERT_TRUE(waitUntil([&] { return sheet->contentKind() == QStringLiteral("list"); }));
    settle();
    EXPECT_EQ(sheet->list()->model()->rowCount(), 3);
    EXPECT_NE(sheet->grab().toImage(), loading);
    // The listing is that of the root, which has no parent to go up to.
    EXPECT_FALSE(sheet->upButton()->isEnabled());
    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        renderSheet(sheet.get(), QStringLiteral("linux"),
                    scheme == ColorScheme::dark ? QStringLiteral("sftp-browser-dark") : QStringLiteral("sftp-browser-light"),
                    scheme);

    // A plain file's row does nothing; a folder's row opens it.
    sheet->openRow(2);
    // Still just the first listing: opening /notes.txt asked the service for nothing.
    EXPECT_EQ(service->listed.size(), 1);
    service->lists.push_back(succeed(listing({"/srv/www"})));
    sheet->openRow(1);
    // The root had three rows and /srv has one, so a count of 1 shows that the new listing has
    // replaced the old.
    ASSERT_TRUE(waitUntil([&] { return sheet->list()->model()->rowCount() == 1; }));
    EXPECT_EQ(service->listed.last(), QStringLiteral("/srv"));
    EXPECT_TRUE(sheet->upButton()->isEnabled());
}

TEST_F(SFTPBrowserSheet, FailuresShowAsAPageWithoutRowsAndAsAnAlertOverThem)
{
    const LinuxManagementError refused = LinuxManagementError::sshDisconnected(QStringLiteral("refused"));
    service->connects.push_back(fail<Done>(refused));
    auto sheet = makeSheet();
    sheet->show();
    ASSERT_TRUE(waitUntil([&] { return sheet->contentKind() == QStringLiteral("unavailable"); }));
    // The message is the localized frame with the user text of the queued error in place of %@.
    EXPECT_EQ(sheet->store().errorMessage(), localized("SFTP 连接失败：%@", {userMessageOf(refused)}));
    renderStatePage(sheet.get(), QStringLiteral("sftp-browser-unavailable"));

    // The refresh brings rows: the message moves into the alert, and its
    // button forgets it.
    service->lists.push_back(succeed(rootListing()));
    sheet->refresh();
    // Declared outside the lambda so the found box can be used after the wait. Each poll searches
    // again, because the alert appears while the refresh is running.
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        alert = sheet->findChild<QMessageBox*>();
        return alert && alert->isVisible();
    }));
    EXPECT_EQ(sheet->contentKind(), QStringLiteral("list"));
    EXPECT_EQ(alert->text(), *sheet->store().errorMessage());
    // A single button makes first() certain to be the one that dismisses the alert.
    ASSERT_EQ(alert->buttons().size(), 1);
    alert->buttons().first()->click();
    settle();
    EXPECT_FALSE(sheet->store().errorMessage());
}

TEST_F(SFTPBrowserSheet, NewFolderNameAndDroppedFiles)
{
    service->lists.push_back(succeed(rootListing()));
    auto sheet = makeSheet();
    sheet->show();
    ASSERT_TRUE(waitUntil([&] { return sheet->contentKind() == QStringLiteral("list"); }));

    // Cancelling keeps the typed name for the next opening, while creating the folder clears it.
    sheet->cancelNewFolder(QStringLiteral("logs"));
    EXPECT_EQ(sheet->folderName(), QStringLiteral("logs"));
    sheet->createFolder(QStringLiteral("logs"));
    EXPECT_TRUE(sheet->folderName().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return service->created.size() == 1; }));
    // The name is joined to the current folder, here the root, so "logs" becomes "/logs".
    EXPECT_EQ(service->created.first(), QStringLiteral("/logs"));

    // A drag of local files lights the sheet; the drop uploads each file.
    QMimeData mime;
    // The events below just point to this data, so it has to stay alive until both have been
    // delivered.
    mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.conf")), QUrl::fromLocalFile(QStringLiteral("/tmp/b.conf"))});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers at once, so the highlight and the acceptance can be checked without
    // running the event loop.
    QApplication::sendEvent(sheet.get(), &enter);
    EXPECT_TRUE(sheet->isDropTarget());
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(sheet.get(), &drop);
    // The highlight goes out with the drop itself; the uploads finish later and are waited for.
    EXPECT_FALSE(sheet->isDropTarget());
    ASSERT_TRUE(waitUntil([&] { return service->engine->uploaded.size() == 2; }));
    // The local folder is dropped and the file name is joined to the open remote folder:
    // /tmp/a.conf goes to /a.conf.
    EXPECT_EQ(service->engine->uploaded[0].second, QStringLiteral("/a.conf"));
    EXPECT_EQ(service->engine->uploaded[1].second, QStringLiteral("/b.conf"));
}

TEST_F(SFTPBrowserSheet, ClosingTheSheetClosesItsSession)
{
    auto sheet = makeSheet();
    sheet->show();
    settle();
    // Destroys the sheet, which is the step that has to end the session.
    sheet.reset();
    // Comparing the whole list demands exactly one disconnect, recorded without an id.
    EXPECT_EQ(service->disconnected, std::vector<std::optional<QUuid>>{std::nullopt});
}

} // namespace
} // namespace tw::test
