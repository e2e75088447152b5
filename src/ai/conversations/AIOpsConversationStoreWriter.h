#pragma once

// The conversation store's one background writer. The store hands it a copy
// of its sessions and its redactor; the repository sanitises, encodes and
// writes them on the writer's own thread, one write at a time. A request
// that arrives while a write runs waits; a newer one replaces it (its
// callbacks then learn the newer write's outcome), so a burst of requests
// costs at most two writes. Callbacks run on the thread that made the
// request (the main thread), in request order, and never after the writer
// is gone.

#include "ai/conversations/AIOpsConversationRecords.h"
#include "ai/reads/AIDataRedactor.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThreadPool;

namespace tw {

class AIOpsConversationRepository;

class AIOpsConversationWriter {
public:
    struct Outcome {
        // The sessions as written, only when they differ from those handed
        // in; none after a failure or when nothing changed.
        std::optional<std::vector<AIOpsConversationSession>> rewritten;
        // The failure of the write, none on success.
        std::exception_ptr failure;
    };
    using Done = std::function<void(const Outcome&)>;

    explicit AIOpsConversationWriter(std::shared_ptr<AIOpsConversationRepository> repository);
    // Waits for a write that runs; drops one that waits.
    ~AIOpsConversationWriter();
    AIOpsConversationWriter(const AIOpsConversationWriter&) = delete;
    AIOpsConversationWriter& operator=(const AIOpsConversationWriter&) = delete;

    void submit(std::vector<AIOpsConversationSession> sessions, AIDataRedactor redactor, Done done);
    // Runs `job` on the writer's thread after the writes asked for before.
    QCoro::Task<void> run(std::function<void(AIOpsConversationRepository&)> job);

    // A write runs or waits.
    bool isBusy() const;
    // Processes events until nothing runs or waits.
    void flush();

    const std::shared_ptr<AIOpsConversationRepository>& repository() const { return repository_; }

private:
    struct State;
    static QCoro::Task<void> drain(std::shared_ptr<State> state);

    std::shared_ptr<AIOpsConversationRepository> repository_;
    std::shared_ptr<State> state_;
};

} // namespace tw
