#pragma once

// One live agent session: its journal, the read service the runtime reads
// device facts through, the runtime provider, and while a session is live the
// running runtime with its notifications. The agent workspace holds an
// optional coordinator and awaits stop() when it is reset.
//
// The program creates no coordinator and starts no runtime: what exists is
// the state and the stop path. stop() shuts the runtime down, releases the
// runtime session's read registration and socket connections, and ends the
// journal's open turns as outcomeUnknown; it never fails. Main thread only.

#include "ai/agent/AIOpsAgentRuntime.h"
#include "ai/agent/HarnessJournalValues.h"
#include "ai/agent/HarnessSDKNotificationStream.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

class AIOpsUnixReadToolService;
class HarnessSessionJournal;

class AIOpsAgentSessionCoordinator {
public:
    struct LiveSession {
        QUuid tarnwickSessionID;
        QString runtimeSessionID;
        std::shared_ptr<AIOpsAgentRuntime> runtime;
        HarnessSDKNotificationStream notifications;
        std::optional<QUuid> activeTurnID;
        // The session's background task, stopped by stop().
        std::optional<std::stop_source> idleMonitor;
    };

    // The journal and the read service outlive the coordinator's last stop.
    AIOpsAgentSessionCoordinator(std::shared_ptr<HarnessSessionJournal> journal, AIOpsUnixReadToolService& readService,
                                 std::shared_ptr<AIOpsAgentRuntimeProviding> runtimeProvider,
                                 std::chrono::milliseconds turnTimeout, std::chrono::milliseconds runtimePollInterval,
                                 std::function<void(const HarnessTurnHandle&)> onTurnStarted);
    AIOpsAgentSessionCoordinator(const AIOpsAgentSessionCoordinator&) = delete;
    AIOpsAgentSessionCoordinator& operator=(const AIOpsAgentSessionCoordinator&) = delete;

    // Live: the session is taken out before the first wait; its background
    // task is stopped, its runtime session unregistered, its runtime shut
    // down and the journal's open turns closed (failures of either dropped).
    // Starting: only notes that the start is to be cancelled. Idle: nothing.
    QCoro::Task<void> stop();

    // Releases the read registration and the socket connections of the
    // runtime session, when it is the one registered.
    void unregisterRuntimeSession(const QString& runtimeSessionID);

    const LiveSession* live() const { return live_.get(); }
    const std::optional<QString>& registeredRuntimeSessionID() const { return registeredRuntimeSessionID_; }
    bool isStarting() const { return isStarting_; }
    bool cancelBeforeLive() const { return cancelBeforeLive_; }
    std::chrono::milliseconds turnTimeout() const { return turnTimeout_; }
    std::chrono::milliseconds runtimePollInterval() const { return runtimePollInterval_; }

    // What a session start would set; nothing in the program calls these.
    void adoptLiveSession(std::unique_ptr<LiveSession> session) { live_ = std::move(session); }
    void setRegisteredRuntimeSessionID(std::optional<QString> id) { registeredRuntimeSessionID_ = std::move(id); }
    void setStarting(bool starting) { isStarting_ = starting; }

private:
    std::shared_ptr<HarnessSessionJournal> journal_;
    AIOpsUnixReadToolService& readService_;
    std::shared_ptr<AIOpsAgentRuntimeProviding> runtimeProvider_;
    std::chrono::milliseconds turnTimeout_;
    std::chrono::milliseconds runtimePollInterval_;
    std::function<void(const HarnessTurnHandle&)> onTurnStarted_;
    std::unique_ptr<LiveSession> live_;
    std::optional<QString> registeredRuntimeSessionID_;
    bool isStarting_ = false;
    bool cancelBeforeLive_ = false;
};

} // namespace tw
