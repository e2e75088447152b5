// The SFTP browser sheet's store over a fake file service: connecting and
// listing, navigation, folder names, uploads of new files only, and the
// failure texts that stay until dismissed.

#include "WorkspaceFileTestSupport.h"
#include "foundation/AppLanguage.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "linux/LinuxManagementError.h"
#include "linux/files/SFTPBrowserStore.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// The tests script failures with other details, such as "none" and "denied", and still compare
// with this text, so they also require that the user message does not vary with the detail.
QString sftpFailedText()
{
    return userMessageOf(LinuxManagementError::sftpFailed(QStringLiteral("detail")));
}

class SFTPBrowserStoreTest : public ::testing::Test {
protected:
    // Passes the same fake for both roles, file service and upload engine source, so listings and
    // uploads of one store can be checked on a single object.
    std::unique_ptr<SFTPBrowserStore> makeStore(bool withTransfers = true)
    {
        return std::make_unique<SFTPBrowserStore>(service, withTransfers ? service : nullptr);
    }

    // GoogleTest builds a new fixture for each test, so the reply queues and call logs start empty
    // every time. Stores made within one test share this fake, and its counts add up across them.
    std::shared_ptr<FakeReplacingFileService> service = std::make_shared<FakeReplacingFileService>();
    ManagedServer server = linuxServer(makeUuid());
};

TEST_F(SFTPBrowserStoreTest, ConnectListsTheRootAndAFailedConnectListsNothing)
{
    auto store = makeStore();
    service->lists.push_back(succeed(listing({"/etc", "/home"})));
    // No reply is scripted for the connection, so the fake lets it succeed; only the listing needs
    // one.
    waitFor(store->connect(server));
    EXPECT_EQ(service->connected, std::vector<QUuid>{server.id});
    EXPECT_EQ(service->listed, QStringList{QStringLiteral("/")});
    EXPECT_EQ(store->items().size(), 2);
    EXPECT_FALSE(store->isLoading());
    EXPECT_FALSE(store->errorMessage());

    auto failing = makeStore();
    const LinuxManagementError refused = LinuxManagementError::sshDisconnected(QStringLiteral("refused"));
    service->connects.push_back(fail<Done>(refused));
    waitFor(failing->connect(server));
    EXPECT_EQ(failing->errorMessage(), localized("SFTP 连接失败：%@", {userMessageOf(refused)}));
    // Still the single listing of the first store, since both stores use the same fake: a refused
    // connection must not go on to list.
    EXPECT_EQ(service->listed.size(), 1);
    EXPECT_FALSE(failing->isLoading());

    // The refresh then lists without a session: the listing's text replaces
    // the connection's.
    service->lists.push_back(fail<QList<LinuxRemoteFile>>(LinuxManagementError::sftpFailed(QStringLiteral("none"))));
    waitFor(failing->load());
    EXPECT_EQ(failing->errorMessage(), localized("无法读取目录：%@", {sftpFailedText()}));
}

TEST_F(SFTPBrowserStoreTest, NavigationMovesThePathFirstAndKeepsRowsOnAFailedListing)
{
    auto store = makeStore();
    QList<LinuxRemoteFile> root{remoteEntry(QStringLiteral("/srv"), LinuxRemoteFileKind::directory),
                                remoteEntry(QStringLiteral("/link"), LinuxRemoteFileKind::symbolicLink),
                                remoteEntry(QStringLiteral("/notes.txt"))};
    service->lists.push_back(succeed(root));
    waitFor(store->load());

    // A link (even to a folder) and a plain file do nothing.
    waitFor(store->open(root[1]));
    waitFor(store->open(root[2]));
    // The one listing is the initial load. A second entry would mean that opening the link or the
    // file had reached the service.
    EXPECT_EQ(service->listed.size(), 1);
    EXPECT_EQ(store->currentPath(), QStringLiteral("/"));

    service->lists.push_back(fail<QList<LinuxRemoteFile>>(LinuxManagementError::sftpFailed(QStringLiteral("denied"))));
    waitFor(store->open(root[0]));
    EXPECT_EQ(store->currentPath(), QStringLiteral("/srv"));
    // The path is already /srv while the rows are still those of the root, so after a failed
    // listing the two may disagree.
    EXPECT_EQ(store->items(), root);
    EXPECT_EQ(store->errorMessage(), localized("无法读取目录：%@", {sftpFailedText()}));

    // The message stays through a later success until dismissed.
    waitFor(store->goUp());
    // Nothing is scripted for going up, so the fake returns an empty listing, which counts as a
    // success.
    EXPECT_EQ(store->currentPath(), QStringLiteral("/"));
    EXPECT_TRUE(store->errorMessage());
    store->dismissError();
    EXPECT_FALSE(store->errorMessage());
}

TEST_F(SFTPBrowserStoreTest, FolderNamesAreCheckedBeforeAnyRemoteCall)
{
    auto store = makeStore();
    // The blank name and " .. " show that the check looks at the trimmed name, not only at the
    // exact text.
    for (const char* name : {"", "   ", ".", "..", "a/b", " .. "}) {
        // Clears the previous round's message, which is the same text and would otherwise let a
        // name that was wrongly accepted pass.
        store->dismissError();
        waitFor(store->createFolder(QString::fromUtf8(name)));
        EXPECT_EQ(store->errorMessage(), localized("文件夹名称无效")) << name;
    }
    EXPECT_TRUE(service->created.isEmpty());
    EXPECT_TRUE(service->listed.isEmpty());

    store->dismissError();
    // Trimming is for the check only: the name is sent as typed, so " logs" in the root becomes "/
    // logs" with its space kept.
    waitFor(store->createFolder(QStringLiteral(" logs")));
    EXPECT_EQ(service->created, QStringList{QStringLiteral("/ logs")});
    EXPECT_EQ(service->listed.size(), 1);

    // Directory creation takes its replies from the changes queue. The failure must not trigger a
    // refresh, so the listing count stays at the one made by the successful creation.
    service->changes.push_back(fail<Done>(LinuxManagementError::sftpFailed(QStringLiteral("exists"))));
    waitFor(store->createFolder(QStringLiteral("logs")));
    EXPECT_EQ(store->errorMessage(), localized("创建文件夹失败：%@", {sftpFailedText()}));
    EXPECT_EQ(service->listed.size(), 1);
}

TEST_F(SFTPBrowserStoreTest, UploadsWriteNewFilesOnly)
{
    auto store = makeStore();
    service->lists.push_back(succeed(listing({"/srv"})));
    waitFor(store->open(remoteEntry(QStringLiteral("/srv"), LinuxRemoteFileKind::directory)));
    // Baseline for the counts below: the successful upload adds one refresh, and each failed one
    // must leave the total at listings + 1.
    const int listings = int(service->listed.size());

    waitFor(store->upload(QStringLiteral("/home/me/site.conf")));
    // Asserted rather than expected because the next line indexes the first element.
    ASSERT_EQ(service->engine->uploaded.size(), 1u);
    EXPECT_EQ(service->engine->uploaded[0].second, QStringLiteral("/srv/site.conf"));
    EXPECT_EQ(int(service->listed.size()), listings + 1);
    EXPECT_FALSE(store->errorMessage());

    // The cases run in order on one store and one service, and what an arrange step sets stays set
    // for the following ones. Reordering them changes what they test.
    const struct {
        const char* name;
        std::function<void()> arrange;
        QString expected;
    } failures[] = {
        {"target exists", [&] { service->engine->existingTargets.insert(QStringLiteral("/srv/site.conf")); },
         localized("上传失败：%@", {userMessageOf(LinuxFileWriteError::conflict())})},
        {"write not saved",
         [&] {
             // The fake checks for an existing target before it takes a scripted reply, so a
             // leftover entry would give the conflict again and leave the failure below in the
             // queue.
             service->engine->existingTargets.clear();
             service->engine->uploads.push_back(fail<Done>(LinuxManagementError::sftpFailed(QStringLiteral("unknown"))));
         },
         localized("上传失败：%@", {sftpFailedText()})},
        {"no live session",
         [&] { service->clientFailure = std::make_exception_ptr(LinuxManagementError::sftpFailed(QStringLiteral("closed"))); },
         localized("上传失败：%@", {sftpFailedText()})},
    };
    for (const auto& c : failures) {
        store->dismissError();
        c.arrange();
        waitFor(store->upload(QStringLiteral("/home/me/site.conf")));
        EXPECT_EQ(store->errorMessage(), c.expected) << c.name;
        EXPECT_EQ(int(service->listed.size()), listings + 1) << c.name;
        EXPECT_FALSE(store->isLoading()) << c.name;
    }

    // The last case's failure has to go first, because the fake throws it before handing out an
    // engine. With it cleared and the engine reset, the service returns a null engine, which the
    // store must report as unsupported.
    service->clientFailure = nullptr;
    service->engine.reset();
    store->dismissError();
    waitFor(store->upload(QStringLiteral("/home/me/site.conf")));
    EXPECT_EQ(store->errorMessage(), localized("上传失败：%@", {userMessageOf(LinuxFileWriteError::unsupported())}));
}

TEST_F(SFTPBrowserStoreTest, ClosingDisconnectsAndLateResultsChangeNothing)
{
    auto store = makeStore();
    auto gate = std::make_shared<ReplyGate>();
    // The gate keeps the connection pending, so the store can be destroyed in the middle of it.
    service->connects.push_back(succeed(Done{}, gate));
    // A QCoro task starts running when it is created, so by the next line the call has reached the
    // gate. The task is kept to be awaited after the store is gone.
    QCoro::Task<> connecting = store->connect(server);
    EXPECT_TRUE(store->isLoading());
    store.reset();
    EXPECT_EQ(service->disconnected, std::vector<std::optional<QUuid>>{std::nullopt});
    // Resumes the held call inside this statement, with the store already destroyed. The rest of
    // the connection must notice that and stop before it lists or touches the store's members.
    gate->open();
    waitFor(std::move(connecting));
    EXPECT_TRUE(service->listed.isEmpty());
}

} // namespace
} // namespace tw::test
