#pragma once

// A remote file of the verified-replacement engine, opened on the session
// worker's own SFTP channel. Its calls run on the worker; a handle dropped
// without close() is closed there. Reads keep as many bytes again in flight
// past the last one, so a file read chunk by chunk never waits a round trip
// per chunk.

#include "linux/LinuxFileReplacement.h"
#include "linux/files/LinuxSFTPChannel.h"

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace tw {

struct LinuxFileSessionWorker;

class NativeLinuxSafeFileHandle final : public LinuxSafeFileHandle {
public:
    // Touched on the worker only.
    struct State {
        LinuxSFTPFile file;
        int generation = 0;
        bool open = true;
        // Reads left in flight past the last read, in file order: a whole
        // file read chunk by chunk never waits a round trip per chunk.
        struct Ahead {
            std::uint32_t id;
            std::uint64_t offset;
            std::uint32_t length;
        };
        std::deque<Ahead> ahead;
    };

    // Answers and forgets the reads left in flight.
    static void dropReadAhead(State& state, LinuxSFTPChannel& files);

    // Up to `length` bytes from `offset` (fewer at a short answer or the end
    // of the file), then as many bytes again past them left in flight for
    // the next call.
    static QByteArray readAhead(State& state, LinuxSFTPChannel& files, std::uint64_t offset, std::uint32_t length,
                                const std::function<void()>& progress);

    NativeLinuxSafeFileHandle(std::shared_ptr<LinuxFileSessionWorker> worker, std::shared_ptr<State> state,
                              std::chrono::milliseconds limit);
    ~NativeLinuxSafeFileHandle() override;

    QCoro::Task<QByteArray> read(std::uint64_t offset, std::uint32_t length) override;

    QCoro::Task<> write(QByteArray bytes, std::uint64_t offset) override;

    QCoro::Task<> close() override;

    const std::shared_ptr<State>& state() const { return state_; }

    // The channel the handle was opened on, while it is still open.
    static LinuxSFTPChannel& channel(const State& state, LinuxFileSessionWorker& w);

private:
    std::shared_ptr<LinuxFileSessionWorker> worker_;
    std::shared_ptr<State> state_;
    std::chrono::milliseconds limit_;
};

} // namespace tw
