/*
 * Stands in for the process, systemd, file and activity services, so that tests can drive a
 * workspace store without a host. A test pushes replies into a fake's queues, calls the store and
 * then reads the fake's logs. Scripted methods log their arguments before they go through
 * nextReply, so a call held at a gate is already visible in the logs. Queues are emptied from the
 * front, so replies must be pushed in the order in which the calls will come. WorkspaceFixture
 * joins the fakes to one store, and WorkspaceFieldLog listens to the signals of its feature
 * stores.
 */
#pragma once

// Fakes of the services behind the Linux workspace store: each call takes the
// next scripted reply (a value or a failure), optionally held at a gate until
// the test opens it, and remembers what it was asked.

#include "foundation/Date.h"
#include "foundation/SettingsStore.h"
#include "linux/LinuxFileServicing.h"
#include "linux/LinuxFileWriteError.h"
#include "linux/LinuxProcessServicing.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxSystemdServicing.h"
#include "runtime/InfrastructureActivity.h"
#include "support/TestSupport.h"


#include <QDebug>
#include <QMetaEnum>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace tw {

// Readable failures (the error's printer lives with its own tests).
void PrintTo(const LinuxManagementError& error, std::ostream* out);

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the selection type.
inline void PrintTo(const LinuxInspectorSelection& selection, std::ostream* out)
{
    QString text;
    // The QDebug is a temporary on purpose: it flushes into the string when it is destroyed at the
    // end of this statement, before the text is read.
    QDebug(&text) << selection;
    *out << text.toStdString();
}

} // namespace tw

namespace tw::test {

// Holds a service call until the test opens it; opening resumes the held
// calls at once.
class ReplyGate {
public:
    // Holds a plain pointer, so whoever awaits must keep the gate alive; nextReply does so through
    // the shared pointer in its own Reply.
    struct Awaiter {
        ReplyGate* gate;
        // A call that arrives after the opening does not suspend at all.
        bool await_ready() const noexcept { return gate->isOpen; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiting.push_back(handle); }
        void await_resume() const noexcept {}
    };

    // Runs each held coroutine on the caller's stack up to its next suspension or its end, so
    // their effects can be seen when this returns. The gate then stays open for later calls.
    void open()
    {
        // Set before anything is resumed, so that a resumed coroutine which reaches this gate
        // again passes through instead of waiting for a second opening.
        isOpen = true;
        std::vector<std::coroutine_handle<>> held;
        // Moves the handles out first: resumed code may add to the waiting list, which would
        // invalidate the loop's iterators, and a second opening must not resume a handle twice.
        held.swap(waiting);
        for (std::coroutine_handle<> handle : held)
            handle.resume();
    }

    bool isOpen = false;
    // Handles are borrowed from suspended coroutines. Destroying one of those before the gate
    // opens would leave a dangling handle here.
    std::vector<std::coroutine_handle<>> waiting;
};

// One scripted answer. succeed fills the value and fail fills the failure, never both; a null gate
// means the answer comes without waiting.
template <class T>
struct Reply {
    std::optional<T> value;
    std::exception_ptr failure;
    std::shared_ptr<ReplyGate> gate;
};

template <class T>
Reply<T> succeed(T value, std::shared_ptr<ReplyGate> gate = nullptr)
{
    return Reply<T>{std::move(value), nullptr, std::move(gate)};
}

// T appears only in the return type and cannot be deduced, so callers name it, as in
// fail<Done>(error), while E follows from the argument.
template <class T, class E>
Reply<T> fail(E error, std::shared_ptr<ReplyGate> gate = nullptr)
{
    return Reply<T>{std::nullopt, std::make_exception_ptr(std::move(error)), std::move(gate)};
}

// Takes the next reply (a default value when none is scripted), waits at its
// gate and answers.
template <class T>
QCoro::Task<T> nextReply(std::deque<Reply<T>>& replies)
{
    // The reply is moved into the coroutine's own frame and popped before any wait. A second call
    // made while this one is held therefore gets the next reply, and the queue is not touched
    // after resumption.
    Reply<T> reply;
    if (!replies.empty()) {
        reply = std::move(replies.front());
        replies.pop_front();
    } else {
        // Needs T to be default constructible: a list comes back empty, a record with its default
        // fields.
        reply.value = T{};
    }
    if (reply.gate) {
        // The local reply shares ownership of the gate, so the plain pointer stays valid for the
        // whole wait even if the test drops its own.
        ReplyGate::Awaiter held{reply.gate.get()};
        co_await held;
    }
    // Checked after the gate, so a held failure surfaces only on opening, and before the value,
    // which is empty in a failed reply.
    if (reply.failure)
        std::rethrow_exception(reply.failure);
    co_return std::move(*reply.value);
}

// Empty value type for calls that return nothing, since std::optional<void> is not allowed and
// Reply needs something to hold.
struct Done {};

// Each method has its own queue, so the order of replies matters only among calls of the same
// method, not between, say, a listing and a detail.
class FakeProcessService final : public LinuxProcessServicing {
public:
    QCoro::Task<QList<LinuxProcess>> listProcesses(LinuxCommandConnection, std::stop_token) override
    {
        ++listCalls;
        // The task starts when it is created and so takes its reply at this point; awaiting it
        // passes on the value or rethrows the scripted failure.
        QCoro::Task<QList<LinuxProcess>> reply = nextReply(lists);
        co_return co_await std::move(reply);
    }
    QCoro::Task<LinuxProcessDetail> processDetail(std::int32_t pid, LinuxCommandConnection, std::stop_token) override
    {
        detailPIDs.push_back(pid);
        QCoro::Task<LinuxProcessDetail> reply = nextReply(details);
        co_return co_await std::move(reply);
    }
    // One call adds an entry to two logs, so index i of signalStartTimes belongs to index i of
    // signalled. Both are written before the wait, and a signal that is scripted to fail is logged
    // too.
    QCoro::Task<> signal(std::int32_t pid, bool force, std::optional<QString> startTime, LinuxCommandConnection,
                         std::stop_token) override
    {
        signalled.push_back({pid, force});
        signalStartTimes.push_back(std::move(startTime));
        QCoro::Task<Done> reply = nextReply(signals);
        co_await std::move(reply);
    }

    std::deque<Reply<QList<LinuxProcess>>> lists;
    std::deque<Reply<LinuxProcessDetail>> details;
    std::deque<Reply<Done>> signals;
    int listCalls = 0;
    std::vector<std::int32_t> detailPIDs;
    std::vector<std::pair<std::int32_t, bool>> signalled;
    std::vector<std::optional<QString>> signalStartTimes;
};

// Works like the process fake, with a queue for each method. Connections and stop tokens are
// ignored, so a stop request does not end a held call; only its gate does.
class FakeSystemdService final : public LinuxSystemdServicing {
public:
    QCoro::Task<QList<LinuxServiceUnit>> listServices(LinuxCommandConnection, std::stop_token) override
    {
        ++listCalls;
        QCoro::Task<QList<LinuxServiceUnit>> reply = nextReply(lists);
        co_return co_await std::move(reply);
    }
    QCoro::Task<LinuxServiceUnit> serviceDetail(QString unit, LinuxCommandConnection, std::stop_token) override
    {
        detailUnits.push_back(unit);
        QCoro::Task<LinuxServiceUnit> reply = nextReply(details);
        co_return co_await std::move(reply);
    }
    // The action is logged with its unit as a pair, so a test can check both what was asked and in
    // which order, even when the reply is a failure.
    QCoro::Task<> perform(LinuxServiceAction action, QString unit, LinuxCommandConnection, std::stop_token) override
    {
        performed.push_back({action, unit});
        QCoro::Task<Done> reply = nextReply(actions);
        co_await std::move(reply);
    }
    QCoro::Task<LinuxServiceJournal> journal(QString unit, int lines, LinuxCommandConnection, std::stop_token) override
    {
        // Keeps the requested line count for checking; the count does not shorten the scripted
        // journal.
        journalRequests.push_back({unit, lines});
        QCoro::Task<LinuxServiceJournal> reply = nextReply(journals);
        co_return co_await std::move(reply);
    }

    std::deque<Reply<QList<LinuxServiceUnit>>> lists;
    std::deque<Reply<LinuxServiceUnit>> details;
    std::deque<Reply<Done>> actions;
    std::deque<Reply<LinuxServiceJournal>> journals;
    int listCalls = 0;
    QStringList detailUnits;
    std::vector<std::pair<LinuxServiceAction, QString>> performed;
    std::vector<std::pair<QString, int>> journalRequests;
};

// The SFTP file service without verified replacement. Unscripted calls
// succeed (a listing with no entries).
class FakeFileService : public LinuxFileServicing {
public:
    // Only the server's id is kept. The fake holds no connection state, so a listing succeeds
    // without a connect or after a failed one unless the test scripts otherwise.
    QCoro::Task<> connect(ManagedServer server) override
    {
        connected.push_back(server.id);
        QCoro::Task<Done> reply = nextReply(connects);
        co_await std::move(reply);
    }
    // Has no queue and cannot fail or be held. An absent id is logged as such, which lets a test
    // tell a disconnect without a server from one that names a server.
    QCoro::Task<> disconnect(std::optional<QUuid> serverID) override
    {
        disconnected.push_back(serverID);
        co_return;
    }
    QCoro::Task<QList<LinuxRemoteFile>> listDirectory(QString path) override
    {
        listed << path;
        QCoro::Task<QList<LinuxRemoteFile>> reply = nextReply(lists);
        co_return co_await std::move(reply);
    }
    // Takes from the queue it shares with the other changing calls: to fail a removal that follows
    // a rename, push a success for the rename first. Nothing is really moved, so later listings
    // show only what is scripted.
    QCoro::Task<> rename(QString from, QString to) override
    {
        renamed.push_back({from, to});
        QCoro::Task<Done> reply = nextReply(changes);
        co_await std::move(reply);
    }
    QCoro::Task<> remove(QString path, bool isDirectory) override
    {
        removed.push_back({path, isDirectory});
        QCoro::Task<Done> reply = nextReply(changes);
        co_await std::move(reply);
    }
    QCoro::Task<> createDirectory(QString path) override
    {
        created << path;
        QCoro::Task<Done> reply = nextReply(changes);
        co_await std::move(reply);
    }
    // Logs the two paths but writes no local file, so a test cannot look for content at the local
    // path.
    QCoro::Task<> download(QString remotePath, QString localPath) override
    {
        downloaded.push_back({remotePath, localPath});
        QCoro::Task<Done> reply = nextReply(changes);
        co_await std::move(reply);
    }

    std::deque<Reply<Done>> connects;
    std::deque<Reply<QList<LinuxRemoteFile>>> lists;
    // Replies of rename, remove, createDirectory and download, in call order.
    std::deque<Reply<Done>> changes;
    std::vector<QUuid> connected;
    std::vector<std::optional<QUuid>> disconnected;
    QStringList listed;
    std::vector<std::pair<QString, QString>> renamed;
    std::vector<std::pair<QString, bool>> removed;
    QStringList created;
    std::vector<std::pair<QString, QString>> downloaded;
};

// The replacement engine of one session and the session itself. Unscripted
// previews are made for the target with the session's identity (with an
// original when the target is in `existingTargets`); unscripted applies and
// restores succeed with a receipt of the session.
class FakeFileReplacement final : public LinuxFileReplacement, public LinuxSafeFileSession {
public:
    // One object plays both the engine and its session, so the identity in previews and receipts
    // matches the session's unless a test scripts something else.
    LinuxSafeFileSession& session() override { return *this; }
    QString identity() const override { return sessionIdentity; }
    // Counts the check even when it fails. An unscripted check succeeds, so a test of a lost
    // session pushes a failure into checks.
    QCoro::Task<> ensureCurrent() override
    {
        ++ensureCalls;
        QCoro::Task<Done> reply = nextReply(checks);
        co_await std::move(reply);
    }
    // The store never reaches the host primitives; the engine's own tests
    // drive them.
    QCoro::Task<std::optional<LinuxRemoteFile>> metadata(QString) override { co_return std::nullopt; }
    // The co_return after the throw is never reached but makes this a coroutine, so the error
    // arrives when the task is awaited instead of escaping from the call itself. The next two
    // methods rely on the same.
    QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> openForReading(QString path) override
    {
        throw LinuxManagementError::sftpFailed(path);
        co_return std::shared_ptr<LinuxSafeFileHandle>();
    }
    QCoro::Task<std::shared_ptr<LinuxSafeFileHandle>> createExclusive(QString path, std::uint32_t) override
    {
        throw LinuxManagementError::sftpFailed(path);
        co_return std::shared_ptr<LinuxSafeFileHandle>();
    }
    QCoro::Task<> rename(QString from, QString) override
    {
        throw LinuxManagementError::sftpFailed(from);
        co_return;
    }
    // With an empty queue, builds a preview and pushes it so that both cases leave through
    // nextReply. A scripted preview is returned as it stands, without regard to the requested
    // target or to existingTargets.
    QCoro::Task<LinuxFileUploadPreview> preparePreview(QString localPath, QString targetPath) override
    {
        prepared.push_back({localPath, targetPath});
        if (previews.empty()) {
            LinuxFileUploadPreview preview;
            preview.id = QUuid::createUuid();
            preview.identity = sessionIdentity;
            preview.targetPath = targetPath;
            // An original marks a replacement: with "/etc/a" in the set, a preview for "/etc/a"
            // carries an empty snapshot, while one for "/etc/b" has none.
            if (existingTargets.contains(targetPath))
                preview.original = LinuxFileContentSnapshot{};
            previews.push_back(succeed(preview));
        }
        QCoro::Task<LinuxFileUploadPreview> reply = nextReply(previews);
        co_return co_await std::move(reply);
    }
    // Logs only the preview's id, enough to match it with the preview that was prepared. The
    // default receipt is for the preview's own target, in the saved state.
    QCoro::Task<LinuxFileWriteReceipt> applyPreview(LinuxFileUploadPreview preview) override
    {
        applied.push_back(preview.id);
        if (applies.empty())
            applies.push_back(succeed(receipt(preview.targetPath, LinuxFileWriteReceipt::State::saved)));
        QCoro::Task<LinuxFileWriteReceipt> reply = nextReply(applies);
        co_return co_await std::move(reply);
    }
    // Always succeeds, so the discarded log is the only trace of a preview that was given up.
    QCoro::Task<> discardPreview(LinuxFileUploadPreview preview) override
    {
        discarded.push_back(preview.id);
        co_return;
    }
    // The log holds the id of the receipt being restored. The default answer is a new receipt with
    // an id of its own, so the two must not be expected to be equal.
    QCoro::Task<LinuxFileWriteReceipt> restore(LinuxFileWriteReceipt restoring) override
    {
        restored.push_back(restoring.id);
        if (restores.empty())
            restores.push_back(succeed(receipt(restoring.targetPath, LinuxFileWriteReceipt::State::restored)));
        QCoro::Task<LinuxFileWriteReceipt> reply = nextReply(restores);
        co_return co_await std::move(reply);
    }

    // The attempt is logged before the conflict check, so refused uploads count as well. A
    // conflict throws before a reply is taken, which leaves a scripted one queued for the next
    // upload. A successful upload does not add its target to existingTargets, so repeating it
    // succeeds again.
    QCoro::Task<> uploadNew(QString localPath, QString targetPath) override
    {
        uploaded.push_back({localPath, targetPath});
        if (existingTargets.contains(targetPath))
            throw LinuxFileWriteError::conflict();
        QCoro::Task<Done> reply = nextReply(uploads);
        co_await std::move(reply);
    }

    // A receipt of this session.
    LinuxFileWriteReceipt receipt(const QString& target, LinuxFileWriteReceipt::State state,
                                  std::optional<QString> backup = QStringLiteral("/backup")) const
    {
        LinuxFileWriteReceipt made;
        // A fresh id on each call keeps two receipts for the same target apart.
        made.id = QUuid::createUuid();
        made.identity = sessionIdentity;
        made.targetPath = target;
        made.backupPath = std::move(backup);
        made.state = state;
        made.detail = QStringLiteral("done");
        return made;
    }

    // Read anew for each default preview and receipt. Changing it during a test affects only those
    // made afterwards; earlier ones keep the old identity.
    QString sessionIdentity = QStringLiteral("session-1");
    QSet<QString> existingTargets;
    std::deque<Reply<Done>> checks;
    std::deque<Reply<LinuxFileUploadPreview>> previews;
    std::deque<Reply<LinuxFileWriteReceipt>> applies;
    std::deque<Reply<LinuxFileWriteReceipt>> restores;
    std::deque<Reply<Done>> uploads;
    std::vector<std::pair<QString, QString>> uploaded;
    int ensureCalls = 0;
    std::vector<std::pair<QString, QString>> prepared;
    std::vector<QUuid> applied;
    std::vector<QUuid> discarded;
    std::vector<QUuid> restored;
};

// The file service with verified replacement: its engine (none when the
// host cannot do it), and a failure of the open-client check to script.
class FakeReplacingFileService final : public FakeFileService, public LinuxFileReplacementServicing {
public:
    // Unlike the queued replies, clientFailure is not used up: each call throws it until the test
    // clears it. It is also tested before the engine, so it wins over a missing one.
    QCoro::Task<std::shared_ptr<LinuxFileReplacement>> requireSafeTransfer() override
    {
        if (clientFailure)
            std::rethrow_exception(clientFailure);
        co_return std::shared_ptr<LinuxFileReplacement>(engine);
    }
    // Ignores clientFailure, so the same setup can fail the demanding call above while this one
    // still hands out the engine.
    QCoro::Task<std::shared_ptr<LinuxFileReplacement>> safeTransfer() override
    {
        co_return std::shared_ptr<LinuxFileReplacement>(engine);
    }

    // Resetting this makes both calls return a null pointer, the form in which callers learn that
    // replacement is not available.
    std::shared_ptr<FakeFileReplacement> engine = std::make_shared<FakeFileReplacement>();
    std::exception_ptr clientFailure;
};

// Plain and synchronous, with no replies to script: an entry is in the list as soon as the
// recording call returns.
class FakeActivityRecorder final : public InfrastructureActivityRecording {
public:
    struct Entry {
        InfrastructureActivityKind kind;
        QUuid sourceID;
        InfrastructureActivityRoute route;
        Date at;
    };
    void record(InfrastructureActivityKind kind, const QUuid& sourceID, const InfrastructureActivityRoute& route,
                Date at) override
    {
        entries.push_back({kind, sourceID, route, at});
    }
    std::vector<Entry> entries;
};

// A store over fresh fakes, with a fixed clock. Its file service offers
// verified replacement unless asked not to.
struct WorkspaceFixture {
    // The initialisers follow the order of the members, which matters: files looks at replacing,
    // and the store needs everything before it. With replacement on, files and replacing are the
    // same object, so its logs can be read through either; with it off, replacing is null and must
    // not be dereferenced.
    explicit WorkspaceFixture(bool verifiedReplacement = true)
        : processes(std::make_shared<FakeProcessService>()),
          systemd(std::make_shared<FakeSystemdService>()),
          replacing(verifiedReplacement ? std::make_shared<FakeReplacingFileService>() : nullptr),
          files(replacing ? std::shared_ptr<FakeFileService>(replacing) : std::make_shared<FakeFileService>()),
          defaults(makeTemporarySettings()),
          store(LinuxServerWorkspaceCollaborators{
              .monitoring = nullptr,
              .processService = processes,
              .systemdService = systemd,
              .fileService = files,
              .fileDefaults = defaults,
              .activityRecorder = &activity,
              .now = [this] { return now; },
          })
    {
    }

    // The store's clock reads this member through the fixture's address on each call, so assigning
    // to it moves the time. For the same reason a fixture must stay where it was built and not be
    // copied or moved.
    Date now = Date::fromUnixSeconds(1700000000);
    std::shared_ptr<FakeProcessService> processes;
    std::shared_ptr<FakeSystemdService> systemd;
    std::shared_ptr<FakeReplacingFileService> replacing;
    std::shared_ptr<FakeFileService> files;
    std::shared_ptr<SettingsStore> defaults;
    FakeActivityRecorder activity;
    // Declared last so that it is destroyed first, while the recorder it points to and the clock
    // member are still alive.
    LinuxServerWorkspaceStore store;
};

// The fields every feature store of a workspace store signals, by name, in
// the order they were signalled, and the stores that signalled them.
class WorkspaceFieldLog {
public:
    // Records only what is signalled from now on; changes made before the log was built are not in
    // it.
    explicit WorkspaceFieldLog(LinuxServerWorkspaceStore& store)
    {
        watch(store.processStore(), QStringLiteral("processes"));
        watch(store.serviceStore(), QStringLiteral("services"));
        watch(store.inspectorStore(), QStringLiteral("inspector"));
        watch(store.fileStore(), QStringLiteral("files"));
    }

    // Keeps repeats, so a field signalled twice appears twice, whereas the set of stores holds
    // each name once.
    QStringList fields;
    QSet<QString> stores;

private:
    // Works for a store whose Field enum is registered with Qt's meta-object system, which is what
    // turns the value into its name.
    template <class Store>
    void watch(Store& store, const QString& name)
    {
        // receiver_ is the context of the connection: Qt drops the connection when it is
        // destroyed, so a store that outlives the log does not call into a dead one.
        QObject::connect(&store, &Store::fieldChanged, &receiver_, [this, name](typename Store::Field field) {
            fields << QString::fromLatin1(QMetaEnum::fromType<typename Store::Field>().valueToKey(int(field)));
            stores.insert(name);
        });
    }

    QObject receiver_;
};

} // namespace tw::test
