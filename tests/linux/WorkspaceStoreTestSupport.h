#pragma once

// Fakes of the services behind the Linux workspace store: each call takes the
// next scripted reply (a value or a failure), optionally held at a gate until
// the test opens it, and remembers what it was asked.

#include "foundation/Date.h"
#include "linux/LinuxFileServicing.h"
#include "linux/LinuxProcessServicing.h"
#include "linux/LinuxServerWorkspaceStore.h"
#include "linux/LinuxSystemdServicing.h"
#include "shell/base/InfrastructureActivity.h"
#include "support/TestSupport.h"


#include <QDebug>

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

inline void PrintTo(const LinuxInspectorSelection& selection, std::ostream* out)
{
    QString text;
    QDebug(&text) << selection;
    *out << text.toStdString();
}

} // namespace tw

namespace tw::test {

// Holds a service call until the test opens it; opening resumes the held
// calls at once.
class ReplyGate {
public:
    struct Awaiter {
        ReplyGate* gate;
        bool await_ready() const noexcept { return gate->isOpen; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiting.push_back(handle); }
        void await_resume() const noexcept {}
    };

    void open()
    {
        isOpen = true;
        std::vector<std::coroutine_handle<>> held;
        held.swap(waiting);
        for (std::coroutine_handle<> handle : held)
            handle.resume();
    }

    bool isOpen = false;
    std::vector<std::coroutine_handle<>> waiting;
};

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
    Reply<T> reply;
    if (!replies.empty()) {
        reply = std::move(replies.front());
        replies.pop_front();
    } else {
        reply.value = T{};
    }
    if (reply.gate) {
        ReplyGate::Awaiter held{reply.gate.get()};
        co_await held;
    }
    if (reply.failure)
        std::rethrow_exception(reply.failure);
    co_return std::move(*reply.value);
}

struct Done {};

class FakeProcessService final : public LinuxProcessServicing {
public:
    QCoro::Task<QList<LinuxProcess>> listProcesses(LinuxCommandConnection, std::stop_token) override
    {
        ++listCalls;
        QCoro::Task<QList<LinuxProcess>> reply = nextReply(lists);
        co_return co_await std::move(reply);
    }
    QCoro::Task<LinuxProcessDetail> processDetail(std::int32_t pid, LinuxCommandConnection, std::stop_token) override
    {
        detailPIDs.push_back(pid);
        QCoro::Task<LinuxProcessDetail> reply = nextReply(details);
        co_return co_await std::move(reply);
    }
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
    QCoro::Task<> perform(LinuxServiceAction action, QString unit, LinuxCommandConnection, std::stop_token) override
    {
        performed.push_back({action, unit});
        QCoro::Task<Done> reply = nextReply(actions);
        co_await std::move(reply);
    }
    QCoro::Task<LinuxServiceJournal> journal(QString unit, int lines, LinuxCommandConnection, std::stop_token) override
    {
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

class FakeFileService final : public LinuxFileServicing {
public:
    QCoro::Task<> connect(ManagedServer) override { co_return; }
    QCoro::Task<> disconnect(std::optional<QUuid> serverID) override
    {
        disconnected.push_back(serverID);
        co_return;
    }
    QCoro::Task<QList<LinuxRemoteFile>> listDirectory(QString) override { co_return QList<LinuxRemoteFile>(); }
    QCoro::Task<> rename(QString, QString) override { co_return; }
    QCoro::Task<> remove(QString, bool) override { co_return; }
    QCoro::Task<> createDirectory(QString) override { co_return; }
    QCoro::Task<> download(QString, QString) override { co_return; }

    std::vector<std::optional<QUuid>> disconnected;
};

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

// A store over fresh fakes, with a fixed clock.
struct WorkspaceFixture {
    WorkspaceFixture()
        : processes(std::make_shared<FakeProcessService>()),
          systemd(std::make_shared<FakeSystemdService>()),
          files(std::make_shared<FakeFileService>()),
          store(LinuxServerWorkspaceCollaborators{
              .monitoring = nullptr,
              .processService = processes,
              .systemdService = systemd,
              .fileService = files,
              .fileDefaults = makeTemporarySettings(),
              .activityRecorder = &activity,
              .now = [this] { return now; },
          })
    {
    }

    Date now = Date::fromUnixSeconds(1700000000);
    std::shared_ptr<FakeProcessService> processes;
    std::shared_ptr<FakeSystemdService> systemd;
    std::shared_ptr<FakeFileService> files;
    FakeActivityRecorder activity;
    LinuxServerWorkspaceStore store;
};

} // namespace tw::test
