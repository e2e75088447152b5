#include "ai/context/AILiveCatalogEntries.h"
#include "ai/context/FakeReadSource.h"
#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/SettingsStore.h"
#include "inventory/AIConnectionFingerprint.h"
#include "inventory/PVECertificateTrustStore.h"
#include "inventory/PVECredentialRevisionStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

using test::FakeReadSource;
using test::lowerID;

PVEInstanceSummary guest(const QString& id, const QString& name, const QString& node, PVEGuestKind kind)
{
    PVEInstanceSummary g;
    g.id = id;
    g.name = name;
    g.node = node;
    g.kind = kind;
    g.status = QStringLiteral("running");
    return g;
}

PVENodeSummary node(const QString& id, const QString& name)
{
    PVENodeSummary n;
    n.id = id;
    n.name = name;
    n.isOnline = true;
    return n;
}

QStringList describe(const QList<AIDeviceCatalogEntry>& entries)
{
    QStringList out;
    for (const AIDeviceCatalogEntry& e : entries)
        out.append(rawValue(e.reference.kind()) + u' ' + e.reference.stableID() + u' ' + e.reference.displayName() +
                   u' ' + rawValue(e.transport) + u' ' + (e.parentID ? e.parentID->stableID() : QStringLiteral("-")));
    return out;
}

TEST(AILiveCatalogEntriesTest, ListsServersByIdentifierWithTheirResourcesAndParents)
{
    FakeReadSource source;
    const ManagedServer linux = test::server(2, ServerKind::linux, QStringLiteral("web"));
    const ManagedServer pve = test::server(1, ServerKind::pve, QStringLiteral("lab"));
    const ManagedServer bare = test::server(3, ServerKind::pve, QStringLiteral("bare"));
    source.serverList = {linux, bare, pve};
    LinuxServiceUnit sshd;
    sshd.name = QStringLiteral("sshd.service");
    LinuxServiceUnit tooLong;
    tooLong.name = QString(250, u'u'); // the stable identifier would pass 256 characters
    source.units.insert(linux.id, {sshd, tooLong});
    DockerServerSnapshot docker;
    DockerContainer container;
    container.id = QString(64, u'a');
    container.name = QStringLiteral("redis");
    docker.containers = {container};
    source.docker.insert(linux.id, docker);
    auto snapshot = std::make_shared<PVEClusterSnapshot>();
    snapshot->nodes = {node(QStringLiteral("node/pve1"), QStringLiteral("pve1"))};
    snapshot->instances = {guest(QStringLiteral("qemu/100"), QStringLiteral("db"), QStringLiteral("pve1"), PVEGuestKind::qemu),
                           guest(QStringLiteral("lxc/101"), QStringLiteral("ct"), QStringLiteral("gone"), PVEGuestKind::lxc)};
    source.pve.insert(pve.id, snapshot);

    const QList<AIDeviceCatalogEntry> entries = makeAIOpsCachedReadBridge(source);
    const QString p = lowerID(pve), l = lowerID(linux), b = lowerID(bare);
    EXPECT_EQ(describe(entries),
              (QStringList{
                  "pveCluster pve:" + p + " lab pveHTTPS -",
                  "pveNode pve:" + p + ":node/pve1 pve1 pveHTTPS -",
                  "pveVM pve:" + p + ":qemu/100 db pveHTTPS pve:" + p + ":node/pve1",
                  "pveContainer pve:" + p + ":lxc/101 ct pveHTTPS -", // its node is not in the snapshot
                  "linuxHost linux:" + l + " web ssh -",
                  "systemdUnit linux:" + l + ":sshd.service sshd.service ssh linux:" + l,
                  "dockerContainer docker:" + l + ":" + QString(64, u'a') + " redis ssh linux:" + l,
                  "pveCluster pve:" + b + " bare pveHTTPS -",
              }));
    for (const AIDeviceCatalogEntry& entry : entries) {
        const ManagedServer& owner = entry.ownerServerID == pve.id ? pve : entry.ownerServerID == linux.id ? linux : bare;
        EXPECT_EQ(entry.ownerName, owner.name);
        EXPECT_EQ(entry.connectionFingerprint, source.connectionFingerprint(owner));
        // The single-pair form gives the same entry.
        EXPECT_EQ(makeCatalogEntry({owner, entry.reference}, source), entry);
    }
}

TEST(AILiveCatalogEntriesTest, UnitsGetTheirHostWithoutAHostEntryAndGuestsMissingFromTheSnapshotNone)
{
    FakeReadSource source;
    const ManagedServer linux = test::server(1, ServerKind::linux, QStringLiteral("web"));
    const ManagedServer pve = test::server(2, ServerKind::pve, QStringLiteral("lab"));
    const auto unit = *AIAssetReference::make(AIAssetKind::systemdUnit, QString("linux:" + lowerID(linux) + ":a.service"),
                                               QStringLiteral("a.service"));
    EXPECT_EQ(makeCatalogEntry({linux, unit}, source).parentID,
              AIAssetID::make(AIAssetKind::linuxHost, QString("linux:" + lowerID(linux))));
    const auto vm = *AIAssetReference::make(AIAssetKind::pveVM, QString("pve:" + lowerID(pve) + ":qemu/7"), QStringLiteral("vm"));
    EXPECT_FALSE(makeCatalogEntry({pve, vm}, source).parentID); // no snapshot
    source.pve.insert(pve.id, std::make_shared<PVEClusterSnapshot>());
    EXPECT_FALSE(makeCatalogEntry({pve, vm}, source).parentID); // not among the instances
    const auto endpoint = *AIAssetReference::make(AIAssetKind::configuredEndpoint, QStringLiteral("e"), QStringLiteral("e"));
    EXPECT_FALSE(makeCatalogEntry({linux, endpoint}, source).parentID);
}

TEST(AILiveCatalogEntriesTest, DirectoryThatIsNotAuthoritativeFailsTheLoad)
{
    FakeReadSource source;
    EXPECT_TRUE(makeAIOpsCachedReadBridge(source).isEmpty());
    source.serverList = {test::server(1, ServerKind::linux, QStringLiteral("web"))};
    source.authoritative = false;
    EXPECT_TRUE(AIOpsCachedReadBridge(source).catalogReferences().isEmpty());
    try {
        makeAIOpsCachedReadBridge(source);
        ADD_FAILURE() << "loaded";
    } catch (const AIDeviceScopeError& error) {
        EXPECT_EQ(error.errorCase(), AIDeviceScopeError::Case::directoryUnavailable);
    }
}

class AIConnectionFingerprintTest : public ::testing::Test {
protected:
    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    PVECredentialRevisionStore revisions{*settings};

    QString text(const ManagedServer& s) const { return aiConnectionFingerprintText(s, pins, revisions); }
    QString fingerprint(const ManagedServer& s) const { return aiConnectionFingerprint(s, pins, revisions); }
};

TEST_F(AIConnectionFingerprintTest, TextsOfBothKinds)
{
    ManagedServer linux = test::server(1, ServerKind::linux, QStringLiteral("web"));
    linux.host = QStringLiteral("Web.Example:2222");
    EXPECT_EQ(text(linux), QStringLiteral("A0000000-0000-4000-8000-000000000001|linux|web.example|2222|root|false|ssh|system|ssh"));
    EXPECT_EQ(fingerprint(linux), sha256HexOfText(text(linux)));

    ManagedServer pve = test::server(2, ServerKind::pve, QStringLiteral("lab"));
    pve.allowInsecureTLS = true;
    EXPECT_EQ(text(pve), QStringLiteral("A0000000-0000-4000-8000-000000000002|pve|pve2.example|8006|root|true|https|system|unbound"));
    pins.pin(QStringLiteral("AB:CD"), pve.connectionIdentity(pins).authority());
    const QUuid revision = *revisions.issueRevision(uuidText(pve.id));
    EXPECT_EQ(text(pve), "A0000000-0000-4000-8000-000000000002|pve|pve2.example|8006|root|true|https|AB:CD|" + uuidText(revision));
}

TEST_F(AIConnectionFingerprintTest, ChangesWithTheConnectionNotTheName)
{
    ManagedServer linux = test::server(1, ServerKind::linux, QStringLiteral("web"));
    ManagedServer pve = test::server(2, ServerKind::pve, QStringLiteral("lab"));
    struct Case {
        const char* change;
        ManagedServer* server;
        std::function<void(ManagedServer&)> apply;
        bool changes;
    };
    const Case cases[] = {
        {"rename", &linux, [](ManagedServer& s) { s.name = QStringLiteral("other"); }, false},
        {"host letter case", &linux, [](ManagedServer& s) { s.host = s.host.toUpper(); }, false},
        {"user letter case", &linux, [](ManagedServer& s) { s.username = QStringLiteral("Root"); }, true},
        {"port", &linux, [](ManagedServer& s) { s.port = 2200; }, true},
        {"insecure TLS", &pve, [](ManagedServer& s) { s.allowInsecureTLS = true; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        ManagedServer changed = *c.server;
        c.apply(changed);
        EXPECT_EQ(fingerprint(changed) != fingerprint(*c.server), c.changes);
    }
    const QString before = fingerprint(pve);
    revisions.issueRevision(uuidText(pve.id));
    EXPECT_NE(fingerprint(pve), before);
}

} // namespace
} // namespace tw
