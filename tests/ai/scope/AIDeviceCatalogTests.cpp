#include "ai/scope/AIDeviceCatalog.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "ai/scope/AIDeviceSelection.h"
#include "ai/scope/CatalogTestSupport.h"
#include "ai/scope/ScopeTestSupport.h"
#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <QSet>

#include <functional>
#include <memory>

namespace tw {
namespace {

using test::catalogEntry;
using test::fixedUuid;

AIDeviceScopeError::Case scopeErrorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const AIDeviceScopeError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no device-scope error";
    return AIDeviceScopeError::Case::revoked;
}

QList<AIDeviceCatalogEntry> hosts(int count)
{
    QList<AIDeviceCatalogEntry> entries;
    for (int i = 0; i < count; ++i)
        entries.append(catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:%1").arg(i, 3, 10, QLatin1Char('0')),
                                    QStringLiteral("host %1").arg(i), fixedUuid(i)));
    return entries;
}

TEST(AIDeviceCatalogTest, FingerprintIsTheLowerCaseHexSHA256OfTheUTF8Text)
{
    EXPECT_EQ(AIDeviceCatalog::connectionFingerprint(QString()),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(AIDeviceCatalog::connectionFingerprint(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // UTF-8 bytes, not UTF-16: "é" is c3 a9.
    EXPECT_EQ(AIDeviceCatalog::connectionFingerprint(QStringLiteral("é")),
              sha256Hex(Sha256Hash::hash(QByteArray("\xc3\xa9"))));
}

TEST(AIDeviceCatalogTest, EmptyCatalogHasTheEmptyDigestAsRevisionAndOneEmptyPage)
{
    const AIDeviceCatalog catalog([] { return QList<AIDeviceCatalogEntry>{}; });
    const AIDeviceCatalogSnapshot snapshot = catalog.snapshot();
    EXPECT_EQ(snapshot.revision(), AIDeviceCatalog::connectionFingerprint(QString()));
    ASSERT_EQ(snapshot.cursors().size(), 1);
    const AIDeviceCatalogPage page = snapshot.page();
    EXPECT_TRUE(page.entries.isEmpty());
    EXPECT_FALSE(page.nextCursor);
    EXPECT_EQ(page.total, 0);
}

TEST(AIDeviceCatalogTest, CursorsAndPagesFollowTheEntryCount)
{
    struct Case {
        int entries;
        qsizetype cursors;
        QList<qsizetype> pageSizes;
    };
    const Case cases[] = {
        {1, 1, {1}}, {25, 1, {25}}, {26, 2, {25, 1}}, {50, 2, {25, 25}}, {51, 3, {25, 25, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        const AIDeviceCatalogSnapshot snapshot(hosts(c.entries));
        ASSERT_EQ(snapshot.cursors().size(), c.cursors);
        QList<qsizetype> sizes;
        QList<AIDeviceCatalogEntry> walked;
        std::optional<QString> cursor;
        do {
            const AIDeviceCatalogPage page = snapshot.page(cursor);
            EXPECT_EQ(page.total, c.entries);
            sizes.append(page.entries.size());
            walked += page.entries;
            cursor = page.nextCursor;
        } while (cursor && sizes.size() <= c.cursors);
        EXPECT_EQ(sizes, c.pageSizes);
        EXPECT_EQ(walked, snapshot.entries());
    }
}

TEST(AIDeviceCatalogTest, CursorsBelongToTheirSnapshotOnly)
{
    const QList<AIDeviceCatalogEntry> entries = hosts(26);
    const AIDeviceCatalogSnapshot one(entries);
    const AIDeviceCatalogSnapshot two(entries);
    EXPECT_EQ(one.revision(), two.revision());
    EXPECT_NE(one.cursors(), two.cursors());
    for (const QString& cursor : one.cursors())
        EXPECT_TRUE(parseUuid(cursor) && uuidText(*parseUuid(cursor)) == cursor) << cursor.toStdString();

    // The first cursor gives the first page; nextCursor never yields it.
    EXPECT_EQ(one.page(one.cursors().first()), one.page());
    EXPECT_EQ(one.page().nextCursor, one.cursors().at(1));
    EXPECT_EQ(scopeErrorOf([&] { one.page(two.cursors().at(1)); }), AIDeviceScopeError::Case::invalidCursor);
    EXPECT_EQ(scopeErrorOf([&] { one.page(one.cursors().at(1).toLower()); }), AIDeviceScopeError::Case::invalidCursor);
}

TEST(AIDeviceCatalogTest, RevisionFollowsIdentityOwnerAndConnectionOnly)
{
    const QList<AIDeviceCatalogEntry> base = hosts(3);
    const QString revision = AIDeviceCatalogSnapshot(base).revision();
    struct Case {
        const char* change;
        std::function<void(QList<AIDeviceCatalogEntry>&)> apply;
        bool changesRevision;
    };
    const Case cases[] = {
        {"display name", [](auto& e) { e[0].reference = test::assetReference(AIAssetKind::linuxHost, e[0].reference.stableID(), QStringLiteral("renamed")); }, false},
        {"owner name", [](auto& e) { e[1].ownerName = QStringLiteral("renamed owner"); }, false},
        {"transport", [](auto& e) { e[1].transport = AIDeviceTransport::notConfigured; }, false},
        {"parent", [](auto& e) { e[2].parentID = test::assetID(AIAssetKind::pveNode, QStringLiteral("pve:x:node/a")); }, false},
        {"input order", [](auto& e) { std::swap(e[0], e[2]); }, false},
        {"owner server", [](auto& e) { e[0].ownerServerID = fixedUuid(99); }, true},
        {"fingerprint", [](auto& e) { e[2].connectionFingerprint = sha256HexOfText(QStringLiteral("c2")); }, true},
        {"added entry", [](auto& e) { e.append(catalogEntry(AIAssetKind::pveCluster, QStringLiteral("pve:1"), QStringLiteral("c"), fixedUuid(7))); }, true},
        {"removed entry", [](auto& e) { e.removeLast(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        QList<AIDeviceCatalogEntry> changed = base;
        c.apply(changed);
        EXPECT_EQ(AIDeviceCatalogSnapshot(changed).revision() != revision, c.changesRevision);
    }
}

TEST(AIDeviceCatalogTest, RevisionIsTheDigestOfTheSortedEntryLines)
{
    const auto unit = catalogEntry(AIAssetKind::systemdUnit, QStringLiteral("linux:a:sshd.service"),
                                   QStringLiteral("sshd.service"), fixedUuid(1));
    const auto host = catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("a"), fixedUuid(1));
    const QString fingerprint = sha256HexOfText(QStringLiteral("c1"));
    const QString text = QStringLiteral("linuxHost|linux:a|00000000-0000-4000-8000-000000000001|") + fingerprint +
                         QStringLiteral("\nsystemdUnit|linux:a:sshd.service|00000000-0000-4000-8000-000000000001|") +
                         fingerprint;
    EXPECT_EQ(AIDeviceCatalogSnapshot({unit, host}).revision(), sha256HexOfText(text));
}

// Owners alternating in sorted order and identifiers outside ASCII: each
// line carries its own entry's owner, and the digest is that of the UTF-8
// bytes of the joined text.
TEST(AIDeviceCatalogTest, RevisionLinesFollowEachEntrysOwnerAndUTF8Text)
{
    const QList<AIDeviceCatalogEntry> entries{
        catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:c"), QStringLiteral("c"), fixedUuid(1)),
        catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:b"), QStringLiteral("b"), fixedUuid(2),
                     QStringLiteral("server"), QStringLiteral("c2")),
        catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("a"), fixedUuid(1)),
        catalogEntry(AIAssetKind::pveVM, QStringLiteral("pve:x:qemu/\u00e9\U0001F600"), QStringLiteral("vm"),
                     fixedUuid(2), QStringLiteral("server"), QStringLiteral("c2")),
    };
    const AIDeviceCatalogSnapshot snapshot(entries);
    QStringList lines;
    for (const AIDeviceCatalogEntry& entry : snapshot.entries())
        lines.append(rawValue(entry.reference.kind()) + u'|' + entry.reference.stableID() + u'|' +
                     uuidText(entry.ownerServerID) + u'|' + entry.connectionFingerprint);
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines.at(1).contains(uuidText(fixedUuid(2))));
    EXPECT_TRUE(lines.at(2).contains(uuidText(fixedUuid(1))));
    EXPECT_EQ(snapshot.revision(), sha256HexOfText(lines.join(u'\n')));
}

TEST(AIDeviceCatalogTest, SnapshotOrdersByKindThenIdentifierInScalarOrderAfterNFC)
{
    const QUuid owner = fixedUuid(1);
    const auto entry = [&](AIAssetKind kind, const QString& id) { return catalogEntry(kind, id, QStringLiteral("n"), owner); };
    const QList<AIDeviceCatalogEntry> input{
        entry(AIAssetKind::systemdUnit, QStringLiteral("u")),
        entry(AIAssetKind::pveVM, QString::fromUtf8("a\xf0\x9f\x98\x80")), // U+1F600: after U+FF5E by scalar value
        entry(AIAssetKind::pveVM, QString::fromUtf8("a\xef\xbd\x9e")),     // U+FF5E
        entry(AIAssetKind::pveVM, QString::fromUtf8("e\xcc\x81")),         // e + combining acute: NFC é, after f
        entry(AIAssetKind::pveVM, QStringLiteral("f")),
        entry(AIAssetKind::pveNode, QStringLiteral("n")),
        entry(AIAssetKind::pveContainer, QStringLiteral("c")),
        entry(AIAssetKind::pveCluster, QStringLiteral("k")),
        entry(AIAssetKind::linuxHost, QStringLiteral("h")),
        entry(AIAssetKind::dockerContainer, QStringLiteral("d")),
        entry(AIAssetKind::configuredEndpoint, QStringLiteral("e")),
    };
    QStringList order;
    const AIDeviceCatalogSnapshot snapshot(input);
    for (const AIDeviceCatalogEntry& e : snapshot.entries())
        order.append(rawValue(e.reference.kind()) + u':' + e.reference.stableID());
    EXPECT_EQ(order, (QStringList{
                         QStringLiteral("configuredEndpoint:e"), QStringLiteral("dockerContainer:d"),
                         QStringLiteral("linuxHost:h"), QStringLiteral("pveCluster:k"), QStringLiteral("pveContainer:c"),
                         QStringLiteral("pveNode:n"), QString::fromUtf8("pveVM:a\xef\xbd\x9e"),
                         QString::fromUtf8("pveVM:a\xf0\x9f\x98\x80"), QStringLiteral("pveVM:f"),
                         QString::fromUtf8("pveVM:e\xcc\x81"), QStringLiteral("systemdUnit:u")}));
}

// A catalog over a list the test changes between calls, counting loads.
struct LiveCatalog {
    std::shared_ptr<QList<AIDeviceCatalogEntry>> loaded = std::make_shared<QList<AIDeviceCatalogEntry>>();
    std::shared_ptr<int> loads = std::make_shared<int>(0);
    std::shared_ptr<bool> failing = std::make_shared<bool>(false);
    AIDeviceCatalog catalog{[l = loaded, n = loads, f = failing] {
        ++*n;
        if (*f)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::directoryUnavailable);
        return *l;
    }};

    QStringList identifiers() const
    {
        QStringList out;
        const AIDeviceCatalogSnapshot snapshot = catalog.snapshot();
        for (const AIDeviceCatalogEntry& entry : snapshot.entries())
            out.append(entry.reference.stableID());
        return out;
    }
};

TEST(AIDeviceCatalogTest, LoaderFailureAndDuplicatesPassThroughTheSnapshot)
{
    LiveCatalog live;
    const QUuid owner = fixedUuid(1);
    *live.loaded = {catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("first"), owner),
                    catalogEntry(AIAssetKind::linuxHost, QStringLiteral(" linux:a "), QStringLiteral("second"), owner)};
    const QList<AIDeviceCatalogEntry> entries = live.catalog.snapshot().entries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first().reference.displayName(), QStringLiteral("second"));

    *live.failing = true;
    EXPECT_EQ(scopeErrorOf([&] { live.catalog.snapshot(); }), AIDeviceScopeError::Case::directoryUnavailable);
}

class AIDeviceCatalogDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        *live.loaded = {host, loaderUnit, loaderContainer};
    }

    AIDeviceCatalogEntry unit(const QString& name, const QString& connection = QStringLiteral("c1")) const
    {
        return catalogEntry(AIAssetKind::systemdUnit, QStringLiteral("linux:a:") + name, name, owner,
                            QStringLiteral("server"), connection, hostID);
    }
    AIDeviceCatalogEntry container(const QString& name) const
    {
        return catalogEntry(AIAssetKind::dockerContainer, QStringLiteral("docker:a:") + name, name, owner,
                            QStringLiteral("server"), QStringLiteral("c1"), hostID);
    }
    void moveHost(const QString& connection)
    {
        (*live.loaded)[0].connectionFingerprint = sha256HexOfText(connection);
    }

    const QUuid owner = fixedUuid(1);
    const AIAssetID hostID = test::assetID(AIAssetKind::linuxHost, QStringLiteral("linux:a"));
    const AIDeviceCatalogEntry host =
        catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("server"), owner);
    const AIDeviceCatalogEntry loaderUnit = unit(QStringLiteral("cron.service"));
    const AIDeviceCatalogEntry loaderContainer = container(QStringLiteral("web"));
    LiveCatalog live;
};

TEST_F(AIDeviceCatalogDiscoveryTest, DiscoveredUnitsFollowTheirHostsConnection)
{
    live.catalog.recordDiscovered({unit(QStringLiteral("sshd.service"))}, host, AIAssetKind::systemdUnit, false);
    const QStringList withUnit{QStringLiteral("docker:a:web"), QStringLiteral("linux:a"),
                               QStringLiteral("linux:a:cron.service"), QStringLiteral("linux:a:sshd.service")};
    EXPECT_EQ(live.identifiers(), withUnit);

    // The host leaves the list: its discovered unit is hidden, not dropped.
    live.loaded->removeFirst();
    EXPECT_FALSE(live.identifiers().contains(QStringLiteral("linux:a:sshd.service")));
    live.loaded->prepend(host);
    EXPECT_EQ(live.identifiers(), withUnit);

    // The host's connection changes: hidden until it comes back.
    moveHost(QStringLiteral("c2"));
    EXPECT_FALSE(live.identifiers().contains(QStringLiteral("linux:a:sshd.service")));
    moveHost(QStringLiteral("c1"));
    EXPECT_EQ(live.identifiers(), withUnit);
}

TEST_F(AIDeviceCatalogDiscoveryTest, CompleteListingSupersedesTheLoadersUnitsWhileTheConnectionHolds)
{
    const AIDeviceCatalogEntry sshd = unit(QStringLiteral("sshd.service"));
    live.catalog.recordDiscovered({sshd}, host, AIAssetKind::systemdUnit, true);
    EXPECT_EQ(live.identifiers(), (QStringList{QStringLiteral("docker:a:web"), QStringLiteral("linux:a"),
                                               QStringLiteral("linux:a:sshd.service")}));

    // A new connection: the loader's units return, the discovered one hides.
    moveHost(QStringLiteral("c2"));
    (*live.loaded)[1].connectionFingerprint = sha256HexOfText(QStringLiteral("c2"));
    EXPECT_EQ(live.identifiers(), (QStringList{QStringLiteral("docker:a:web"), QStringLiteral("linux:a"),
                                               QStringLiteral("linux:a:cron.service")}));
}

TEST_F(AIDeviceCatalogDiscoveryTest, EmptyListingsClearOnlyWhenComplete)
{
    live.catalog.recordDiscovered({unit(QStringLiteral("sshd.service"))}, host, AIAssetKind::systemdUnit, false);
    live.catalog.recordDiscovered({}, host, AIAssetKind::systemdUnit, false);
    EXPECT_TRUE(live.identifiers().contains(QStringLiteral("linux:a:sshd.service")));
    EXPECT_TRUE(live.identifiers().contains(QStringLiteral("linux:a:cron.service")));

    live.catalog.recordDiscovered({}, host, AIAssetKind::systemdUnit, true);
    EXPECT_EQ(live.identifiers(), (QStringList{QStringLiteral("docker:a:web"), QStringLiteral("linux:a")}));
}

TEST_F(AIDeviceCatalogDiscoveryTest, MixedListingWithoutKindAddsAndRemovesNothing)
{
    live.catalog.recordDiscovered({unit(QStringLiteral("sshd.service")), container(QStringLiteral("db"))}, host,
                                  std::nullopt, true);
    EXPECT_EQ(live.identifiers(),
              (QStringList{QStringLiteral("docker:a:db"), QStringLiteral("docker:a:web"), QStringLiteral("linux:a"),
                           QStringLiteral("linux:a:cron.service"), QStringLiteral("linux:a:sshd.service")}));
}

TEST_F(AIDeviceCatalogDiscoveryTest, RefusedListingsChangeNothing)
{
    AIDeviceCatalogEntry renamedHost = host;
    renamedHost.ownerName = QStringLiteral("old name");
    AIDeviceCatalogEntry otherOwner = unit(QStringLiteral("x.service"));
    otherOwner.ownerServerID = fixedUuid(2);
    AIDeviceCatalogEntry orphan = unit(QStringLiteral("y.service"));
    orphan.parentID.reset();
    const AIDeviceCatalogEntry cluster =
        catalogEntry(AIAssetKind::pveCluster, QStringLiteral("pve:b"), QStringLiteral("c"), fixedUuid(2));
    AIDeviceCatalogEntry guestUnderHost =
        catalogEntry(AIAssetKind::pveVM, QStringLiteral("pve:b:qemu/1"), QStringLiteral("vm"), owner,
                     QStringLiteral("server"), QStringLiteral("c1"), hostID);
    *live.loaded << cluster;

    struct Case {
        const char* what;
        QList<AIDeviceCatalogEntry> entries;
        AIDeviceCatalogEntry host;
        std::optional<AIAssetKind> kind;
        AIDeviceScopeError::Case error;
    };
    const Case cases[] = {
        {"host is no Linux host", {}, cluster, AIAssetKind::systemdUnit, AIDeviceScopeError::Case::unavailableTarget},
        {"host entry out of date", {}, renamedHost, AIAssetKind::systemdUnit, AIDeviceScopeError::Case::unavailableTarget},
        {"another owner", {otherOwner}, host, AIAssetKind::systemdUnit, AIDeviceScopeError::Case::unavailableTarget},
        {"another connection", {unit(QStringLiteral("z.service"), QStringLiteral("c9"))}, host, AIAssetKind::systemdUnit, AIDeviceScopeError::Case::unavailableTarget},
        {"no parent", {orphan}, host, AIAssetKind::systemdUnit, AIDeviceScopeError::Case::unavailableTarget},
        {"not a resource kind", {guestUnderHost}, host, std::nullopt, AIDeviceScopeError::Case::unavailableTarget},
        {"kind is no resource kind", {}, host, AIAssetKind::pveVM, AIDeviceScopeError::Case::invalidSelection},
        {"entry of the other kind", {container(QStringLiteral("db"))}, host, AIAssetKind::systemdUnit, AIDeviceScopeError::Case::invalidSelection},
    };
    const QStringList before = live.identifiers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(scopeErrorOf([&] { live.catalog.recordDiscovered(c.entries, c.host, c.kind, true); }), c.error);
        EXPECT_EQ(live.identifiers(), before);
    }
}

AIDeviceSelection selectionOf(const AIDeviceCatalogSnapshot& snapshot, const QList<AIAssetID>& assets)
{
    return AIDeviceSelection::make(AIDeviceSelection::Kind::multiple, QSet<AIAssetID>(assets.begin(), assets.end()),
                                   snapshot.revision(), snapshot.entries());
}

TEST(AIDeviceCatalogResolveTest, ResolvesCurrentEntriesInSelectionOrder)
{
    LiveCatalog live;
    const QUuid owner = fixedUuid(1);
    *live.loaded = {catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("a"), owner),
                    catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:b"), QStringLiteral("b"), owner)};
    const AIDeviceSelection selection =
        selectionOf(live.catalog.snapshot(), {live.loaded->at(0).assetID(), live.loaded->at(1).assetID()});

    // Renamed since: the current entries come back, under the same owner.
    (*live.loaded)[0].ownerName = QStringLiteral("renamed");
    const auto resolved = live.catalog.resolve(selection);
    ASSERT_EQ(resolved.size(), 2);
    EXPECT_EQ(resolved.at(0), live.loaded->at(0));
    EXPECT_EQ(resolved.at(1), live.loaded->at(1));

    // Moved to another server, or gone: refused.
    (*live.loaded)[1].ownerServerID = fixedUuid(2);
    EXPECT_EQ(scopeErrorOf([&] { live.catalog.resolve(selection); }), AIDeviceScopeError::Case::unavailableTarget);
    live.loaded->removeLast();
    EXPECT_EQ(scopeErrorOf([&] { live.catalog.resolve(selection); }), AIDeviceScopeError::Case::unavailableTarget);
}

// An identity the loader lists twice, or that a discovered entry also
// holds, resolves to the entry a snapshot keeps: the later one.
TEST(AIDeviceCatalogResolveTest, ResolvesToTheEntryTheSnapshotKeeps)
{
    LiveCatalog live;
    const QUuid owner = fixedUuid(1);
    const AIDeviceCatalogEntry host =
        catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("a"), owner);
    const AIDeviceCatalogEntry unit =
        catalogEntry(AIAssetKind::systemdUnit, QStringLiteral("linux:a:sshd.service"), QStringLiteral("sshd"), owner,
                     QStringLiteral("server"), QStringLiteral("c1"), host.assetID());
    AIDeviceCatalogEntry renamedHost = host;
    renamedHost.reference = test::assetReference(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("later"));
    *live.loaded = {host, unit, renamedHost};
    AIDeviceCatalogEntry foundUnit = unit;
    foundUnit.reference =
        test::assetReference(AIAssetKind::systemdUnit, QStringLiteral("linux:a:sshd.service"), QStringLiteral("found"));
    live.catalog.recordDiscovered({foundUnit}, renamedHost, AIAssetKind::systemdUnit, false);

    const AIDeviceCatalogSnapshot snapshot = live.catalog.snapshot();
    const auto resolved = live.catalog.resolve(selectionOf(snapshot, {unit.assetID(), host.assetID()}));
    ASSERT_EQ(resolved.size(), 2);
    QStringList names;
    for (const AIDeviceCatalogEntry& entry : resolved) {
        EXPECT_TRUE(snapshot.entries().contains(entry));
        names.append(entry.reference.displayName());
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("found"), QStringLiteral("later")}));
}

TEST(AIDeviceCatalogResolveTest, EmptySelectionNeverLoadsAndMissingOwnersAreRefused)
{
    LiveCatalog live;
    *live.failing = true;
    EXPECT_TRUE(live.catalog.resolve(AIDeviceSelection()).isEmpty());
    EXPECT_EQ(*live.loads, 0);

    *live.failing = false;
    *live.loaded = {catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("a"), fixedUuid(1))};
    // A stored selection whose owner map lacks the asset's identifier.
    const auto stored = json::decode<AIDeviceSelection>(json::parse(QByteArray(
        R"({"kind":"single","assets":[{"kind":"linuxHost","stableID":"linux:a"}],"ownerServerIDs":{},"catalogRevision":""})")));
    EXPECT_EQ(scopeErrorOf([&] { live.catalog.resolve(stored); }), AIDeviceScopeError::Case::unavailableTarget);
}

TEST(AIDeviceCatalogResolveTest, GrantsHoldTheResolvedEntriesAndRefuseEmptySelections)
{
    LiveCatalog live;
    *live.loaded = {catalogEntry(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("a"), fixedUuid(1))};
    const AIDeviceCatalogSnapshot snapshot = live.catalog.snapshot();
    const AIDeviceSelection selection = selectionOf(snapshot, {live.loaded->at(0).assetID()});
    const QUuid session = fixedUuid(50);
    const std::set<AIReadCategory> categories{AIReadCategory::context, AIReadCategory::logs};
    const AIReadGrant one = live.catalog.issueGrant(session, selection, QStringLiteral("model"), categories);
    const AIReadGrant two = live.catalog.issueGrant(session, selection, QStringLiteral("model"), categories);
    EXPECT_NE(one.id, two.id);
    EXPECT_EQ(one.sessionID, session);
    EXPECT_EQ(one.revision, snapshot.revision());
    EXPECT_EQ(one.entries, std::vector<AIDeviceCatalogEntry>{live.loaded->at(0)});
    EXPECT_EQ(one.modelFingerprint, QStringLiteral("model"));
    EXPECT_EQ(one.categories, categories);

    const AIDeviceSelection none =
        AIDeviceSelection::make(AIDeviceSelection::Kind::none, {}, snapshot.revision(), snapshot.entries());
    EXPECT_EQ(scopeErrorOf([&] { live.catalog.issueGrant(session, none, QStringLiteral("model"), categories); }),
              AIDeviceScopeError::Case::invalidSelection);
}

} // namespace
} // namespace tw
