#pragma once

// The read-tool service of the agent workspace: it holds the bounded
// read-tool gateway, the registrations of runtime sessions, the state of a
// local socket listener and the set of open socket connections, and the
// workspace's receipt handler for host reads. The program starts no agent
// runtime, so the service never listens and no session is registered; what
// exists is its state and the release of one runtime session: its
// registration removed and every socket connection of it shut down.

#include "ai/gateway/AIOpsReadToolGateway.h"
#include "ai/scope/AIReadRequest.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace tw {

struct AIOpsHostReadReceipt;

// The open socket connections, each with the runtime session it belongs to.
// Safe from any thread.
class AIOpsSocketConnections {
public:
    void add(int descriptor, const QString& runtimeSessionID);
    std::size_t count() const;
    std::optional<QString> sessionOf(int descriptor) const;

    // Shuts every connection of the session down in both directions
    // (shutdown(2) with SHUT_RDWR, results ignored), under the lock. The
    // entries stay and the descriptors are not closed: their owner closes
    // them when its reads end.
    void shutdown(const QString& runtimeSessionID);

private:
    mutable std::mutex lock_;
    std::map<int, QString> sessions_;
};

class AIOpsUnixReadToolService {
public:
    struct Registration {
        AIReadScope scope;
        QUuid turnID;
        QString capability;
        std::set<QString> usedCallIDs;
        bool turnCompleted = false;
    };

    // Opens, creates or listens on nothing.
    explicit AIOpsUnixReadToolService(const AIOpsReadToolGateway& gateway);
    AIOpsUnixReadToolService(const AIOpsUnixReadToolService&) = delete;
    AIOpsUnixReadToolService& operator=(const AIOpsUnixReadToolService&) = delete;

    const AIOpsReadToolGateway& gateway() const { return gateway_; }
    bool isRunning() const { return isRunning_; }
    int listenerFD() const { return listenerFD_; }
    const std::optional<QString>& socketDirectory() const { return socketDirectory_; }
    const std::optional<QString>& socketPath() const { return socketPath_; }

    std::map<QString, Registration>& registrations() { return registrations_; }
    const std::map<QString, Registration>& registrations() const { return registrations_; }
    AIOpsSocketConnections& active() { return active_; }

    // Set once by the agent workspace; records one host read as evidence and
    // fails when it cannot.
    std::function<void(const AIOpsHostReadReceipt&)> receiptHandler;

private:
    const AIOpsReadToolGateway& gateway_;
    std::map<QString, Registration> registrations_;
    int listenerFD_ = -1;
    bool isRunning_ = false;
    std::optional<QString> socketDirectory_;
    std::optional<QString> socketPath_;
    AIOpsSocketConnections active_;
};

} // namespace tw
