#pragma once

// The catalogue of Proxmox VE requests: each value names its method, its path
// below "/api2/json" and whether the CSRF header goes with it. Every text
// that comes from a server answer or the user (node, storage, snapshot, task
// and volume names) is placed into the path as exactly one percent-encoded
// segment, so a name can add no segment, query or fragment.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <utility>
#include <vector>

#include <optional>

namespace tw {

// The time range of a performance series; its raw value is its name.
enum class RRDTimeframe { hour, day, week, month, year };
QString rrdTimeframeRawValue(RRDTimeframe timeframe);
// Exactly one of the five names; anything else gives none.
std::optional<RRDTimeframe> rrdTimeframeFromRawValue(QStringView text);

// A guest's kind; its raw value is the path segment of the guest's requests.
enum class PVEGuestKind { qemu, lxc };
QString pveGuestKindRawValue(PVEGuestKind kind);
std::optional<PVEGuestKind> pveGuestKindFromRawValue(QStringView text);

// The text as one path segment: every byte but ASCII letters, digits and
// "-._~" percent-encoded (UTF-8), so "/", "?", "#" and "%" never keep their
// meaning. A segment of only dots ("." or "..") would still move the path and
// cannot be sent; the client refuses such a path.
QString percentEncodedPathSegment(const QString& text);

// A URL query of the pairs in their order, names and values percent-encoded
// except RFC 3986's unreserved characters: no value can add, end or cut an
// item ("&", "=", "#", "+" and "%" are all escaped).
QString encodedQuery(const std::vector<std::pair<QString, QString>>& items);

// The body of an application/x-www-form-urlencoded request: the pairs sorted
// by key, name=value joined by "&", names and values percent-encoded as URL
// query items are ("+" stays), then every "+" replaced by "%2B".
QByteArray formURLEncodedBody(const QMap<QString, QString>& pairs);

class PVEEndpoint {
public:
    enum class Case {
        login,
        permissions,
        clusterStatus,
        clusterResources,
        clusterTasks,
        nodes,
        taskStatus,
        nodeStatus,
        nodeCommand,
        nodeRRDData,
        listVMs,
        createVM,
        listContainers,
        nodeTermProxy,
        nodeStorage,
        vzdump,
        nodeNetwork,
        nodeNetstat,
        nodeAptVersions,
        storageContent,
        deleteStorageContent,
        // Guest requests, for either kind.
        guestStatus,
        guestConfig,
        updateGuestConfig,
        guestRRDData,
        guestSnapshots,
        createGuestSnapshot,
        deleteGuestSnapshot,
        rollbackGuestSnapshot,
        startGuest,
        stopGuest,
        shutdownGuest,
        rebootGuest,
        deleteGuest,
        guestTermProxy,
        // Virtual machines only.
        vmAgentNetworkInterfaces,
        resetVM,
        suspendVM,
        resumeVM,
        vmVNCProxy,
        resizeVMDisk,
    };

    static PVEEndpoint login() { return PVEEndpoint(Case::login); }
    static PVEEndpoint permissions() { return PVEEndpoint(Case::permissions); }
    static PVEEndpoint clusterStatus() { return PVEEndpoint(Case::clusterStatus); }
    static PVEEndpoint clusterResources() { return PVEEndpoint(Case::clusterResources); }
    static PVEEndpoint clusterTasks() { return PVEEndpoint(Case::clusterTasks); }
    static PVEEndpoint nodes() { return PVEEndpoint(Case::nodes); }
    static PVEEndpoint taskStatus(QString node, QString upid);
    static PVEEndpoint nodeStatus(QString node) { return onNode(Case::nodeStatus, std::move(node)); }
    static PVEEndpoint nodeCommand(QString node) { return onNode(Case::nodeCommand, std::move(node)); }
    static PVEEndpoint nodeRRDData(QString node, RRDTimeframe timeframe);
    static PVEEndpoint listVMs(QString node) { return onNode(Case::listVMs, std::move(node)); }
    static PVEEndpoint createVM(QString node) { return onNode(Case::createVM, std::move(node)); }
    static PVEEndpoint listContainers(QString node) { return onNode(Case::listContainers, std::move(node)); }
    static PVEEndpoint nodeTermProxy(QString node) { return onNode(Case::nodeTermProxy, std::move(node)); }
    static PVEEndpoint nodeStorage(QString node) { return onNode(Case::nodeStorage, std::move(node)); }
    static PVEEndpoint vzdump(QString node) { return onNode(Case::vzdump, std::move(node)); }
    static PVEEndpoint nodeNetwork(QString node) { return onNode(Case::nodeNetwork, std::move(node)); }
    static PVEEndpoint nodeNetstat(QString node) { return onNode(Case::nodeNetstat, std::move(node)); }
    static PVEEndpoint nodeAptVersions(QString node) { return onNode(Case::nodeAptVersions, std::move(node)); }
    static PVEEndpoint storageContent(QString node, QString storage);
    static PVEEndpoint deleteStorageContent(QString node, QString storage, QString volume);

    // A guest request (guestStatus ... guestTermProxy, and the VM-only cases
    // with kind qemu).
    static PVEEndpoint guest(Case value, PVEGuestKind kind, QString node, qint64 vmid);
    static PVEEndpoint guestRRDData(PVEGuestKind kind, QString node, qint64 vmid, RRDTimeframe timeframe);
    // deleteGuestSnapshot and rollbackGuestSnapshot.
    static PVEEndpoint guestSnapshot(Case value, PVEGuestKind kind, QString node, qint64 vmid, QString name);

    Case value() const { return case_; }
    const QString& node() const { return node_; }
    qint64 vmid() const { return vmid_; }
    PVEGuestKind kind() const { return kind_; }

    // The path below "/api2/json", always starting with "/"; the rrddata
    // requests end in "?timeframe=<name>".
    QString path() const;
    // "GET", "POST", "PUT" or "DELETE".
    QByteArray method() const;
    // Every request but a GET carries the CSRF header (when the session has one).
    bool sendsCSRFToken() const { return method() != "GET"; }

    friend bool operator==(const PVEEndpoint&, const PVEEndpoint&) = default;

private:
    explicit PVEEndpoint(Case value) : case_(value) {}
    static PVEEndpoint onNode(Case value, QString node);

    Case case_;
    PVEGuestKind kind_ = PVEGuestKind::qemu;
    QString node_;
    qint64 vmid_ = 0;
    QString name_;
    QString upid_;
    QString storage_;
    QString volume_;
    RRDTimeframe timeframe_ = RRDTimeframe::hour;
};

} // namespace tw
