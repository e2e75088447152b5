#pragma once

// Installs, reads and removes the background collector
// (LinuxBackgroundMonitorScript) on saved Linux servers, and keeps what the
// program knows of it per server: the state, the records read back, the
// message of the last failed install or removal, the servers with an install
// or removal in flight and the time of the last successful read. The records
// read back are kept as history samples. Nothing of it is stored on disk.
//
// Scripts run over the server's command connection from the credential broker
// (stored credential, approved host key, confirmed against the live host; a
// server without a pinned key gets none) through the command executor.
//
// Confined to the main thread; every field changes there, each change
// signalled once. The broker must outlive the collector; destroying the
// collector stops its remote work, and an operation that resumes afterwards
// changes nothing.

#include "foundation/WeakFactory.h"
#include "inventory/ManagedServer.h"
#include "linux/LinuxBackgroundMonitorScript.h"
#include "linux/LinuxBackgroundMonitorState.h"
#include "linux/LinuxMetricSample.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <functional>
#include <memory>
#include <stop_token>

namespace tw {

class LinuxCommandExecuting;
class LinuxCredentialBroker;

struct LinuxBackgroundCollectorOptions {
    // A run against fixture data: reads change nothing.
    bool fixtureRun = false;
    // The wall clock (Date::now when empty).
    std::function<Date()> now;
};

class LinuxBackgroundCollector : public QObject {
    Q_OBJECT

public:
    using Record = LinuxBackgroundMonitorScript::Record;

    using Options = LinuxBackgroundCollectorOptions;

    static constexpr double readTimeoutSeconds = 20;
    static constexpr double installTimeoutSeconds = 30;
    static constexpr double removeTimeoutSeconds = 20;
    // An unforced read waits this long after the last successful one.
    static constexpr double reloadIntervalSeconds = 120;

    LinuxBackgroundCollector(LinuxCredentialBroker& broker, std::shared_ptr<LinuxCommandExecuting> executor,
                             Options options = {}, QObject* parent = nullptr);
    ~LinuxBackgroundCollector() override;

    // `unknown` for a server without an entry.
    LinuxBackgroundMonitorState backgroundState(const QUuid& serverID) const;
    const QHash<QUuid, LinuxBackgroundMonitorState>& backgroundStates() const { return states_; }
    const QSet<QUuid>& backgroundBusy() const { return busy_; }
    const QHash<QUuid, QString>& backgroundErrors() const { return errors_; }
    // The records of the last successful read as history samples, oldest
    // first.
    const QHash<QUuid, QList<LinuxMetricSample>>& backgroundSamples() const { return samples_; }
    const QHash<QUuid, Date>& backgroundLoadedAt() const { return loadedAt_; }

    // Runs a script on the server and returns its standard output. Failures
    // of the broker (endpoint, host-key trust, credential) and of the run are
    // thrown unchanged.
    QCoro::Task<QString> runBackgroundScript(QString script, ManagedServer server, double timeoutSeconds);

    // Reads the collector's state and records from the host. Does nothing in
    // a fixture run, or without `force` within 120 s after the last
    // successful read (a read time in the future counts as recent). A failed
    // read is dropped: state, records and read time stay. Never fails.
    QCoro::Task<> loadBackgroundMonitor(ManagedServer server, bool force);

    // Installs (`enable`) or removes the collector, then reads the host again.
    // Marks the server busy for the whole change and clears its error at the
    // start. A host without crontab becomes `unsupported`; any other failure
    // leaves the state and puts its message into backgroundErrors. A
    // successful removal drops the records before the read. Throws
    // LinuxBackgroundMonitorError::busy, changing nothing, while an install or
    // removal for the same server runs; never fails otherwise.
    QCoro::Task<> setBackgroundMonitoring(bool enable, ManagedServer server);

    // Takes the server out of backgroundBusy.
    void endBackgroundChange(const QUuid& serverID);

Q_SIGNALS:
    // One or more collector fields of the server changed.
    void backgroundChanged(const QUuid& serverID);

private:
    void applyRead(const QUuid& serverID, const LinuxBackgroundMonitorScript::ReadResult& result);
    void applyChangeFailure(const QUuid& serverID, const std::exception_ptr& failure);

    LinuxCredentialBroker* broker_;
    std::shared_ptr<LinuxCommandExecuting> executor_;
    Options options_;
    std::stop_source stop_;

    QHash<QUuid, LinuxBackgroundMonitorState> states_;
    QSet<QUuid> busy_;
    QHash<QUuid, QString> errors_;
    QHash<QUuid, QList<LinuxMetricSample>> samples_;
    QHash<QUuid, Date> loadedAt_;
    // Last: empty once the destruction begins, before any other member goes.
    WeakFactory<LinuxBackgroundCollector> weak_{this};
};

} // namespace tw
