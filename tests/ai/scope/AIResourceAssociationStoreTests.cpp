// The association store over files in a temporary folder: the first link
// creates the file, every file it cannot trust at load blocks it with the
// file left byte for byte, an edit by another writer stops the next change,
// the invariants of links (one per guest, one per server, 256 at most) and
// which links are still active against a catalog.

#include "ai/scope/AIResourceAssociationStore.h"

#include "ai/scope/CatalogTestSupport.h"
#include "ai/scope/ScopeTestSupport.h"
#include "foundation/Json.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {
namespace {

using Case = AIResourceAssociationError::Case;
using test::catalogEntry;
using test::fixedUuid;

QString ownerText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toLower();
}

// Cluster `cluster` with node "pve1" and guest VM `vmid`; Linux server `host`.
AIDeviceCatalogEntry guestEntry(int cluster, int vmid, const QString& connection = QStringLiteral("pve"))
{
    const QString prefix = QStringLiteral("pve:") + ownerText(fixedUuid(cluster));
    return catalogEntry(AIAssetKind::pveVM, prefix + QStringLiteral(":qemu/%1").arg(vmid),
                        QStringLiteral("vm-%1").arg(vmid), fixedUuid(cluster), QStringLiteral("lab"), connection,
                        test::assetID(AIAssetKind::pveNode, prefix + QStringLiteral(":node/pve1")));
}

AIDeviceCatalogEntry nodeEntry(int cluster, const QString& connection = QStringLiteral("pve"))
{
    const QString prefix = QStringLiteral("pve:") + ownerText(fixedUuid(cluster));
    return catalogEntry(AIAssetKind::pveNode, prefix + QStringLiteral(":node/pve1"), QStringLiteral("pve1"),
                        fixedUuid(cluster), QStringLiteral("lab"), connection);
}

AIDeviceCatalogEntry hostEntry(int host, const QString& connection = QStringLiteral("ssh"))
{
    return catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:") + ownerText(fixedUuid(host)),
                        QStringLiteral("host-%1").arg(host), fixedUuid(host), QStringLiteral("host"), connection);
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A well-formed envelope of `count` links (guest VM 100+i of cluster 1,
// Linux server 1000+i), with `edit` applied to the JSON first.
QByteArray envelope(int count, const std::function<void(Json&)>& edit = {})
{
    Json links = Json::array();
    const QString prefix = QStringLiteral("pve:") + ownerText(fixedUuid(1));
    for (int i = 0; i < count; ++i) {
        const AIResourceAssociation link(
            fixedUuid(5000 + i), test::assetID(AIAssetKind::pveVM, prefix + QStringLiteral(":qemu/%1").arg(100 + i)),
            test::assetID(AIAssetKind::linuxHost, QStringLiteral("linux:") + ownerText(fixedUuid(1000 + i))),
            fixedUuid(1), fixedUuid(1000 + i), std::nullopt, QStringLiteral("g"), QStringLiteral("s"),
            Date::fromReferenceSeconds(10 + i));
        links.push_back(json::encode(link));
    }
    Json document = {{"version", 1}, {"links", links}};
    if (edit)
        edit(document);
    return json::serialize(document);
}

class AssociationStore : public testing::Test {
protected:
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("ai-operations-v2/resource-associations.json"));
    Date clock = Date::fromReferenceSeconds(800000000.5);

    std::unique_ptr<AIResourceAssociationStore> open()
    {
        return std::make_unique<AIResourceAssociationStore>(path, [this] { return clock; });
    }
};

TEST_F(AssociationStore, FirstLinkCreatesTheFileAndAReloadReadsItBack)
{
    auto store = open();
    EXPECT_FALSE(store->isBlocked());
    EXPECT_TRUE(store->links().isEmpty());
    EXPECT_FALSE(QFile::exists(path));

    QSignalSpy changes(store.get(), &AIResourceAssociationStore::changed);
    const AIResourceAssociation link = store->link(guestEntry(1, 101), hostEntry(2));
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(link.guestAssetID(), guestEntry(1, 101).assetID());
    EXPECT_EQ(link.guestParentID(), guestEntry(1, 101).parentID);
    EXPECT_EQ(link.createdAt(), clock);
    struct stat folderStat {};
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).path()).constData(), &folderStat), 0);
    EXPECT_EQ(folderStat.st_mode & 0777, 0700u);
    struct stat fileStat {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &fileStat), 0);
    EXPECT_EQ(fileStat.st_mode & 0777, 0600u);

    const Json document = json::parse(readAll(path));
    EXPECT_EQ(document["version"], 1);
    ASSERT_EQ(document["links"].size(), 1u);
    const Json& stored = document["links"][0];
    EXPECT_EQ(stored["id"], link.id().toString(QUuid::WithoutBraces).toUpper().toStdString());
    EXPECT_EQ(stored["guestAssetID"]["kind"], "pveVM");
    EXPECT_EQ(stored["guestParentID"]["kind"], "pveNode");
    EXPECT_DOUBLE_EQ(stored["createdAt"].get<double>(), 800000000.5);

    auto reloaded = open();
    EXPECT_FALSE(reloaded->isBlocked());
    EXPECT_EQ(reloaded->links(), QList<AIResourceAssociation>{link});
}

TEST_F(AssociationStore, LinkingRulesAndTheirErrors)
{
    auto store = open();
    const AIResourceAssociation first = store->link(guestEntry(1, 101), hostEntry(2));
    const QByteArray bytes = readAll(path);

    // The same pair again: the stored link, nothing written.
    clock = Date::fromReferenceSeconds(900000000);
    const AIResourceAssociation again = store->link(guestEntry(1, 101), hostEntry(2));
    EXPECT_EQ(again, first);
    EXPECT_EQ(readAll(path), bytes);

    AIDeviceCatalogEntry hostWithParent = hostEntry(4);
    hostWithParent.parentID = guestEntry(1, 101).assetID();
    AIDeviceCatalogEntry guestOverSSH = guestEntry(1, 103);
    guestOverSSH.transport = AIDeviceTransport::ssh;
    const struct {
        const char* name;
        AIDeviceCatalogEntry guest;
        AIDeviceCatalogEntry ssh;
        Case expected;
    } cases[] = {
        {"guestToAnotherHost", guestEntry(1, 101), hostEntry(3), Case::alreadyBound},
        {"hostToAnotherGuest", guestEntry(1, 102), hostEntry(2), Case::alreadyBound},
        {"samePairNewFingerprint", guestEntry(1, 101, QStringLiteral("re-added")), hostEntry(2), Case::alreadyBound},
        {"nodeAsGuest", nodeEntry(1), hostEntry(3), Case::invalidResources},
        {"hostWithParent", guestEntry(1, 102), hostWithParent, Case::invalidResources},
        {"guestNotOverTheAPI", guestOverSSH, hostEntry(3), Case::invalidResources},
        {"swapped", hostEntry(3), guestEntry(1, 102), Case::invalidResources},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            store->link(c.guest, c.ssh);
            ADD_FAILURE() << "linked";
        } catch (const AIResourceAssociationError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
        }
        EXPECT_EQ(store->links().size(), 1);
        EXPECT_EQ(readAll(path), bytes);
        EXPECT_FALSE(store->isBlocked());
        EXPECT_FALSE(store->lastError());
    }
}

TEST_F(AssociationStore, CapacityIs256LinksAndAStoredPairStillAnswers)
{
    writeAll(path, envelope(256));
    auto store = open();
    ASSERT_FALSE(store->isBlocked()) << store->lastError().value_or(QString()).toStdString();
    ASSERT_EQ(store->links().size(), 256);
    try {
        store->link(guestEntry(1, 999), hostEntry(9999));
        ADD_FAILURE() << "linked a 257th pair";
    } catch (const AIResourceAssociationError& error) {
        EXPECT_EQ(error.errorCase(), Case::capacity);
    }
    EXPECT_EQ(readAll(path), envelope(256));

    // Stored pair 7: cluster 1's VM 107 and server 1007, no parent.
    AIDeviceCatalogEntry guest = guestEntry(1, 107, QStringLiteral("x"));
    guest.parentID.reset();
    guest.connectionFingerprint = QStringLiteral("g");
    AIDeviceCatalogEntry host = hostEntry(1007);
    host.connectionFingerprint = QStringLiteral("s");
    EXPECT_EQ(store->link(guest, host), store->links().at(7));

    // One removed: a new pair fits again.
    store->unlink(fixedUuid(5000));
    EXPECT_NO_THROW(store->link(guestEntry(1, 999), hostEntry(9999)));
    EXPECT_EQ(store->links().size(), 256);
    EXPECT_EQ(store->links().back().guestAssetID(), guestEntry(1, 999).assetID());
}

TEST_F(AssociationStore, AFileItCannotTrustBlocksItAndStaysByteForByte)
{
    const QString prefix = QStringLiteral("资源关联读取或保存失败，原文件已保留：");
    const QString invalid = prefix + AIResourceAssociationError(Case::invalidResources).userMessage();
    const struct {
        const char* name;
        std::function<void(const QString&)> plant;
        std::optional<QString> message; // the whole lastError, when fixed
    } cases[] = {
        {"version2", [](const QString& p) { writeAll(p, envelope(1, [](Json& j) { j["version"] = 2; })); }, invalid},
        {"links257", [](const QString& p) { writeAll(p, envelope(257)); }, invalid},
        {"sameGuestTwice",
         [](const QString& p) {
             writeAll(p, envelope(2, [](Json& j) { j["links"][1]["guestAssetID"] = j["links"][0]["guestAssetID"]; }));
         },
         invalid},
        {"sameHostTwice",
         [](const QString& p) {
             writeAll(p, envelope(2, [](Json& j) {
                          j["links"][1]["sshAssetID"] = j["links"][0]["sshAssetID"];
                          j["links"][1]["sshOwnerServerID"] = j["links"][0]["sshOwnerServerID"];
                      }));
         },
         invalid},
        {"sameIdTwice",
         [](const QString& p) { writeAll(p, envelope(2, [](Json& j) { j["links"][1]["id"] = j["links"][0]["id"]; })); },
         invalid},
        {"guestOfAnotherOwner",
         [](const QString& p) {
             writeAll(p, envelope(1, [](Json& j) { j["links"][0]["guestOwnerServerID"] = "00000000-0000-4000-8000-000000000077"; }));
         },
         invalid},
        {"notJSON", [](const QString& p) { writeAll(p, "{\"version\":1,"); }, std::nullopt},
        {"missingLinks", [](const QString& p) { writeAll(p, "{\"version\":1}"); }, std::nullopt},
        {"larger than 8 MiB",
         [](const QString& p) { writeAll(p, envelope(0) + QByteArray(8 * 1024 * 1024, ' ')); }, std::nullopt},
        {"symbolicLink",
         [](const QString& p) {
             writeAll(p + QStringLiteral(".real"), envelope(1));
             ASSERT_TRUE(QFile::link(p + QStringLiteral(".real"), p));
         },
         std::nullopt},
        {"secondHardLink",
         [](const QString& p) {
             writeAll(p, envelope(1));
             ASSERT_EQ(::link(QFile::encodeName(p).constData(), QFile::encodeName(p + QStringLiteral(".2")).constData()),
                       0);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseFolder;
        const QString file = caseFolder.filePath(QStringLiteral("ai-operations-v2/resource-associations.json"));
        c.plant(file);
        const QByteArray before = readAll(file);
        AIResourceAssociationStore store(file);
        EXPECT_TRUE(store.isBlocked());
        EXPECT_TRUE(store.links().isEmpty());
        ASSERT_TRUE(store.lastError());
        EXPECT_TRUE(store.lastError()->startsWith(prefix)) << store.lastError()->toStdString();
        EXPECT_GT(store.lastError()->size(), prefix.size());
        if (c.message) {
            EXPECT_EQ(*store.lastError(), *c.message);
        }

        // Blocked: nothing is written, nothing is active.
        try {
            store.link(guestEntry(1, 101), hostEntry(2));
            ADD_FAILURE() << "linked while blocked";
        } catch (const AIResourceAssociationError& error) {
            EXPECT_EQ(error.errorCase(), Case::storageUnavailable);
        }
        EXPECT_THROW(store.unlink(fixedUuid(5000)), AIResourceAssociationError);
        EXPECT_EQ(readAll(file), before);
        EXPECT_TRUE(QFileInfo(file).isSymLink() == (std::string(c.name) == "symbolicLink"));
    }
}

TEST_F(AssociationStore, AnEditByAnotherWriterStopsTheNextChangeAndIsKept)
{
    const struct {
        const char* name;
        bool existsAtLoad;
        std::function<void(const QString&)> edit; // after the load
        bool unlink; // the change tried: unlink of the stored link, else a new link
    } cases[] = {
        {"changed", true, [](const QString& p) { writeAll(p, readAll(p) + " "); }, false},
        {"changedThenUnlink", true, [](const QString& p) { writeAll(p, envelope(2)); }, true},
        {"removed", true, [](const QString& p) { QFile::remove(p); }, false},
        {"createdAfterAnEmptyLoad", false, [](const QString& p) { writeAll(p, envelope(1)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseFolder;
        const QString file = caseFolder.filePath(QStringLiteral("ai-operations-v2/resource-associations.json"));
        if (c.existsAtLoad)
            writeAll(file, envelope(1));
        AIResourceAssociationStore store(file);
        ASSERT_FALSE(store.isBlocked());
        c.edit(file);
        const bool existed = QFile::exists(file);
        const QByteArray edited = readAll(file);

        try {
            if (c.unlink)
                store.unlink(fixedUuid(5000));
            else
                store.link(guestEntry(1, 301), hostEntry(302));
            ADD_FAILURE() << "changed over another writer's file";
        } catch (const AIResourceAssociationError& error) {
            EXPECT_EQ(error.errorCase(), Case::storageUnavailable);
        }
        EXPECT_TRUE(store.isBlocked());
        EXPECT_EQ(store.lastError(), QStringLiteral("资源关联读取或保存失败，原文件已保留：") +
                                         AIResourceAssociationError(Case::storageUnavailable).userMessage());
        EXPECT_EQ(QFile::exists(file), existed);
        EXPECT_EQ(readAll(file), edited);
        EXPECT_TRUE(store.activeLinks({guestEntry(1, 100), hostEntry(1000)}).isEmpty());
    }
}

TEST_F(AssociationStore, UnlinkKeepsOrderAndTheLastRemovalLeavesAnEmptyList)
{
    auto store = open();
    const auto a = store->link(guestEntry(1, 101), hostEntry(2));
    const auto b = store->link(guestEntry(1, 102), hostEntry(3));
    const auto c = store->link(guestEntry(1, 103), hostEntry(4));
    const QByteArray bytes = readAll(path);
    store->unlink(fixedUuid(424242));
    EXPECT_EQ(readAll(path), bytes);

    store->unlink(b.id());
    EXPECT_EQ(store->links(), (QList<AIResourceAssociation>{a, c}));
    store->unlink(a.id());
    store->unlink(c.id());
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_EQ(json::parse(readAll(path)), Json({{"version", 1}, {"links", Json::array()}}));
    EXPECT_FALSE(store->isBlocked());
}

TEST_F(AssociationStore, ALinkIsActiveOnlyWhileTheCatalogStillDescribesIt)
{
    auto store = open();
    const AIResourceAssociation link = store->link(guestEntry(1, 101), hostEntry(2));
    const QList<AIDeviceCatalogEntry> catalog{nodeEntry(1), guestEntry(1, 101), hostEntry(2)};

    const auto without = [&](int index) {
        QList<AIDeviceCatalogEntry> entries = catalog;
        entries.removeAt(index);
        return entries;
    };
    const auto with = [&](int index, const std::function<void(AIDeviceCatalogEntry&)>& change) {
        QList<AIDeviceCatalogEntry> entries = catalog;
        change(entries[index]);
        return entries;
    };
    const struct {
        const char* name;
        QList<AIDeviceCatalogEntry> entries;
        bool active;
    } cases[] = {
        {"unchanged", catalog, true},
        {"guestGone", without(1), false},
        {"sshServerRemoved", without(2), false},
        {"parentNodeGone", without(0), false},
        {"clusterReAdded", with(1, [](auto& e) { e.connectionFingerprint = QStringLiteral("new"); }), false},
        {"sshFingerprintChanged", with(2, [](auto& e) { e.connectionFingerprint = QStringLiteral("new"); }), false},
        {"guestOwnerChanged", with(1, [](auto& e) { e.ownerServerID = fixedUuid(77); }), false},
        {"guestMovedNode", with(1, [](auto& e) { e.parentID.reset(); }), false},
        {"nodeOverSSH", with(0, [](auto& e) { e.transport = AIDeviceTransport::ssh; }), false},
        {"nodeOtherFingerprint", with(0, [](auto& e) { e.connectionFingerprint = QStringLiteral("n"); }), false},
        {"sshGainedParent", with(2, [](auto& e) { e.parentID = nodeEntry(1).assetID(); }), false},
        {"sshNotConfigured", with(2, [](auto& e) { e.transport = AIDeviceTransport::notConfigured; }), false},
        {"firstEntryDecides", QList<AIDeviceCatalogEntry>{nodeEntry(1), guestEntry(1, 101, QStringLiteral("x")),
                                                          guestEntry(1, 101), hostEntry(2)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(store->isActive(link, c.entries), c.active);
        EXPECT_EQ(store->activeLinks(c.entries).size(), c.active ? 1 : 0);
        const auto ssh = store->linkedSSHEntry(link.guestAssetID(), c.entries);
        EXPECT_EQ(ssh.has_value(), c.active);
        if (ssh) {
            EXPECT_EQ(*ssh, hostEntry(2));
        }
    }
    // A link equal in all but one field is not the stored one.
    const AIResourceAssociation copy(QUuid::createUuid(), link.guestAssetID(), link.sshAssetID(),
                                     link.guestOwnerServerID(), link.sshOwnerServerID(), link.guestParentID(),
                                     link.guestConnectionFingerprint(), link.sshConnectionFingerprint(),
                                     link.createdAt());
    EXPECT_FALSE(store->isActive(copy, catalog));
    // The stored link stays stored while inactive, and can be removed.
    EXPECT_EQ(store->links().size(), 1);
    store->unlink(link.id());
    EXPECT_TRUE(store->links().isEmpty());
}

} // namespace
} // namespace tw
