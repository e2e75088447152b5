#pragma once

// Our own SFTP version 3 client on one channel of an SSH connection (the
// "sftp" subsystem), for what libssh's SFTP client lacks: setting
// attributes on an open handle (so a new file gets its mode whatever the
// server's umask) and writes with several requests in flight. It runs on
// the connection's worker thread like every libssh call; its calls block.
// A deadline ends a call the way it ends every other call of the
// connection: the socket is shut down, and the call fails.
//
// Requests carry ids; replies are matched by id, and a reply for an id not
// in flight breaks the channel. After a failed status the channel stays
// usable: the requests still in flight are answered and forgotten before
// the failure is reported. After a broken stream it is not (isBroken()).

#include "linux/files/LinuxSFTPPacket.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace tw {

// How far a file that one thread writes is written and answered, for a
// thread that reads it back at the same time over another connection.
// Either side may fail it; the other then stops, and the first failure is
// the one the transfer reports.
class LinuxSFTPWriteFront {
public:
    struct View {
        // Everything below is written and answered.
        std::uint64_t confirmed = 0;
        // The writes are over: `confirmed` is the end.
        bool finished = false;
        bool failed = false;
    };

    void advance(std::uint64_t confirmed);
    void finish();
    // Keeps the first failure.
    void fail(std::exception_ptr failure);
    std::exception_ptr failure() const;
    View view() const;
    // Waits until more than `from` is confirmed, the writes are over or the
    // transfer failed, at most `limit`.
    View waitBeyond(std::uint64_t from, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    View view_;
    std::exception_ptr failure_;
};

// Bytes of one file read on several threads at once (each over its own
// connection), handed to one sink in file order by whichever thread holds
// the next bytes. A thread whose bytes lie more than `window` beyond what
// the sink has taken waits; the thread that holds the next bytes never
// does. A short answer ends the file where it stopped: what lies beyond is
// dropped, and taken() stays there.
class LinuxSFTPInOrder {
public:
    using Sink = std::function<void(const char* bytes, qsizetype count)>;
    // A sink that keeps the bytes it is given (a queue of blocks): it is
    // handed the very blocks delivered with deliverBytes(), not copies.
    using KeepingSink = std::function<void(QByteArray bytes)>;
    LinuxSFTPInOrder(std::uint64_t offset, Sink sink, std::uint64_t window);
    LinuxSFTPInOrder(std::uint64_t offset, KeepingSink sink, std::uint64_t window);

    // May throw: the sink's failure, or another thread's. While it waits,
    // `waiting` runs now and then (the other threads are making progress).
    void deliver(std::uint64_t offset, const char* bytes, qsizetype count, const std::function<void()>& waiting = {});
    // The same with a block the caller gives up: bytes that must wait for
    // earlier ones wait in it, and a keeping sink takes it as it is.
    void deliverBytes(std::uint64_t offset, QByteArray bytes, const std::function<void()>& waiting = {});
    void endAt(std::uint64_t end);
    void fail(std::exception_ptr failure);
    std::exception_ptr failure() const;
    // Everything the sink has taken ends here.
    std::uint64_t taken() const;
    // Waits until the sink has taken everything before `end` (or before
    // where a short answer ended the file) and no call of it runs; throws
    // the failure when there is one. `waiting` runs now and then meanwhile.
    void waitTaken(std::uint64_t end, const std::function<void()>& waiting = {});
    // No call of the sink after this returns: it keeps `failure` (when
    // given and the first), waits for a call that runs, and drops whatever
    // is delivered later. For the owner of what the sink writes into,
    // before that goes.
    void stop(std::exception_ptr failure);

private:
    // With the lock held: hands over what is next while no other thread
    // does.
    void drain(std::unique_lock<std::mutex>& lock);
    // With the lock held: waits until bytes at `offset` may be taken or
    // dropped; throws a failure. False when they are to be dropped.
    bool admit(std::unique_lock<std::mutex>& lock, std::uint64_t offset, const std::function<void()>& waiting);
    // With the lock held and the next bytes in hand (in `owned` when the
    // caller gave them up, else at `bytes`): gives them to the sink with
    // the lock released, then moves past them; a failure of the sink is
    // kept as the transfer's and thrown.
    void handOver(std::unique_lock<std::mutex>& lock, QByteArray* owned, const char* bytes, qsizetype count);
    // With the lock held: waits until `ready` holds, running `waiting` now
    // and then with the lock released.
    template <class Ready>
    void waitUntil(std::unique_lock<std::mutex>& lock, Ready ready, const std::function<void()>& waiting);

    Sink sink_;
    KeepingSink keepingSink_;
    std::uint64_t window_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_;
    std::uint64_t end_ = ~std::uint64_t(0);
    bool sinking_ = false;
    bool stopped_ = false;
    std::map<std::uint64_t, QByteArray> waiting_;
    std::exception_ptr failure_;
};

// An open remote file of the channel.
struct LinuxSFTPFile {
    QByteArray handle;
    // For error messages.
    QString path;
};

// One open file on one channel; several lanes of one file on channels of
// the same connection carry a transfer together.
class LinuxSFTPChannel;
struct LinuxSFTPLane {
    LinuxSFTPChannel* channel = nullptr;
    LinuxSFTPFile file;
};

class LinuxSFTPChannel {
public:
    static constexpr std::uint32_t blockSize = 64 * 1024;
    static constexpr int requestsInFlight = 32;
    // Reads ask for little, so more of them fit the same flight.
    static constexpr int readsInFlight = 64;

    // Opens the channel and agrees on version 3; throws
    // LinuxManagementError::sftpFailed.
    explicit LinuxSFTPChannel(ssh_session_struct* session);
    ~LinuxSFTPChannel();
    LinuxSFTPChannel(const LinuxSFTPChannel&) = delete;
    LinuxSFTPChannel& operator=(const LinuxSFTPChannel&) = delete;

    bool isBroken() const { return broken_; }
    // The length a striped read asks for at once: blockSize, or more when
    // the server told its read limit ("limits@openssh.com") and that limit
    // is larger (at most largeReadSize), so no answer comes short of what
    // was asked where the file goes on.
    std::uint32_t readLength() const { return readLength_; }
    static constexpr std::uint32_t largeReadSize = 256 * 1024;
    // The length a write carries at once: blockSize, or more (at most
    // largeReadSize) when the server told a larger write limit. Fewer,
    // larger writes cost the server fewer requests, answers and file
    // writes per byte, with as many bytes in flight.
    std::uint32_t writeLength() const { return writeLength_; }
    // How far the channel lets the server send ahead of what it has read.
    static constexpr std::uint32_t receiveWindow = 4 * 1024 * 1024;
    // Whether the server's window lets the channel send that many bytes
    // without waiting.
    bool hasWindowFor(std::uint32_t bytes) const;

    LinuxSFTPFile open(const QString& path, std::uint32_t flags, const LinuxSFTPAttributes& attributes = {});
    // An open left in flight and the wait for its handle: for callers that
    // open a file on several channels at once.
    std::uint32_t requestOpen(const QString& path, std::uint32_t flags, const LinuxSFTPAttributes& attributes = {});
    LinuxSFTPFile opened(std::uint32_t id, const QString& path);
    void setAttributes(const LinuxSFTPFile& file, const LinuxSFTPAttributes& attributes);
    LinuxSFTPAttributes attributes(const LinuxSFTPFile& file);
    void close(const LinuxSFTPFile& file);

    // Called after each answered request; a caller re-arms its stall
    // deadline there.
    using Progress = std::function<void()>;
    // Fills `into` with up to `room` bytes that belong at `offset`; 0 at
    // the end. May throw: the writes in flight are answered, then the
    // failure goes on.
    using Source = std::function<qsizetype(char* into, qsizetype room, std::uint64_t offset)>;

    // Writes everything `source` yields from `offset` on, keeping as many
    // bytes in flight as requestsInFlight writes of blockSize (each write of
    // writeLength()). Returns the byte count.
    std::uint64_t write(const LinuxSFTPFile& file, std::uint64_t offset, const Source& source,
                        const Progress& progress = {});
    void write(const LinuxSFTPFile& file, std::uint64_t offset, QByteArrayView bytes, const Progress& progress = {});
    // Takes the bytes read, in order. May throw: the reads in flight are
    // answered, then the failure goes on.
    using Sink = std::function<void(const char* bytes, qsizetype count)>;

    // Up to `length` bytes from `offset`, several reads in flight (each of
    // readLength(), as many bytes in flight as readsInFlight blocks); stops
    // at the first short answer or the end of the file. Returns the count.
    std::uint64_t read(const LinuxSFTPFile& file, std::uint64_t offset, std::uint64_t length, const Sink& sink,
                       const Progress& progress = {});
    QByteArray read(const LinuxSFTPFile& file, std::uint64_t offset, std::uint64_t length,
                    const Progress& progress = {});

    // The same over several lanes of one file: block after block in file
    // order, each on the lane with the fewest requests in flight (up to
    // writes worth requestsInFlight blocks, or reads worth readsInFlight
    // blocks, on each), so a server's window per channel no longer bounds
    // the bytes in flight.
    // Replies are taken in file order, so the sink sees the bytes in order.
    // A failure on any lane fails the whole transfer once every request in
    // flight on every lane has been answered.
    static std::uint64_t write(const std::vector<LinuxSFTPLane>& lanes, std::uint64_t offset, const Source& source,
                               const Progress& progress = {});
    static std::uint64_t read(const std::vector<LinuxSFTPLane>& lanes, std::uint64_t offset, std::uint64_t length,
                              const Sink& sink, const Progress& progress = {});

    // The attributes every lane's handle reports, when they all report the
    // same: size, modification time, owner, group and mode (the access
    // time, which reading moves, aside). SFTP names no inode, so this is how
    // handles opened one after another by a path are told to be of one
    // file, not of a file and the one that replaced it in between (within
    // the time's resolution of a second). Nothing when they differ.
    static std::optional<LinuxSFTPAttributes> sameVersion(const std::vector<LinuxSFTPLane>& lanes);

    // Writes like write() over `writers` and meanwhile reads every range
    // back through `readers` (the same file opened for reading, possibly on
    // the same channels; none: nothing is read back) as soon as its write is
    // answered, while later writes are still in flight; the sink takes the
    // bytes in file order. A read answered short of what was written fails
    // the transfer, like any failed request, once everything in flight is
    // answered. Returns the byte count written (and read back).
    static std::uint64_t writeAndReadBack(const std::vector<LinuxSFTPLane>& writers,
                                          const std::vector<LinuxSFTPLane>& readers, std::uint64_t offset,
                                          const Source& source, const Sink& sink, const Progress& progress = {});

    // Writes like write() and moves `front` on after each answer (finished
    // at the end, failed on a failure); stops early when the front failed.
    static std::uint64_t write(const std::vector<LinuxSFTPLane>& lanes, std::uint64_t offset, const Source& source,
                               LinuxSFTPWriteFront& front, const Progress& progress = {});

    // Reads back, through `readers`, what another thread writes and
    // confirms in `front`, from `offset` until the writes are over: reads go
    // out as soon as their range is confirmed, several in flight, and the
    // sink takes the bytes in file order; each read asks for the readers'
    // smallest readLength() (less only at the end). A read answered short
    // of what was confirmed fails the transfer once everything in flight is
    // answered.
    // While it waits for the writer, `progress` runs now and then (a caller
    // throws there to give up). A failure fails `front` too. Returns the
    // byte count read back.
    static std::uint64_t readBehind(const std::vector<LinuxSFTPLane>& readers, LinuxSFTPWriteFront& front,
                                    std::uint64_t offset, const Sink& sink, const Progress& progress = {});

    // Reads this side's share of [offset, end) into `into`: the stripes of
    // `stripe` bytes whose number counted from `offset` is `side` modulo
    // `sides`, several reads in flight over `lanes` (of the lanes' smallest
    // readLength(), as many bytes in flight as with blockSize). A short
    // answer ends the file there (endAt). A failure fails `into` too.
    static void readStripes(const std::vector<LinuxSFTPLane>& lanes, std::uint64_t offset, std::uint64_t end,
                            std::uint64_t stripe, int side, int sides, LinuxSFTPInOrder& into,
                            const Progress& progress = {});

    // One read request left in flight, and the wait for any request's
    // reply: for callers that keep reads in flight between calls.
    std::uint32_t requestRead(const LinuxSFTPFile& file, std::uint64_t offset, std::uint32_t length);
    LinuxSFTPReply reply(std::uint32_t id) { return await(id); }

private:
    using Confirmed = std::function<void(std::uint64_t end)>;
    static std::uint64_t transfer(const std::vector<LinuxSFTPLane>& writers, const std::vector<LinuxSFTPLane>& readers,
                                  std::uint64_t offset, const Source& source, const Sink& sink,
                                  const Progress& progress, const Confirmed& confirmed);
    // Asks the server's limits and widens readLength_ to them.
    void askLimits();
    void send(const QByteArray& packet);
    void send(const char* packet, qsizetype size);
    // One read of the channel into the inbox; ssh_channel_read's result.
    int readChannel();
    LinuxSFTPReply await(std::uint32_t id);
    void receive();
    void expectOk(const LinuxSFTPReply& reply, const QString& path);
    [[noreturn]] void broke(const QString& why);

    ssh_session_struct* session_ = nullptr;
    ssh_channel_struct* channel_ = nullptr;
    LinuxSFTPInbox inbox_;
    LinuxSFTPRequestBook book_;
    bool broken_ = false;
    std::uint32_t readLength_ = blockSize;
    std::uint32_t writeLength_ = blockSize;
    // Bytes read from the channel so far, and how far (in the same count)
    // the window granted to the server reaches, as far as our reads grew it.
    std::uint64_t received_ = 0;
    std::uint64_t windowEnd_ = 0;
};

} // namespace tw
