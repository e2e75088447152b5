/*
 * Speaks SFTP version 3 over one libssh channel and moves file bytes with many requests in flight.
 * Each request takes an id from the channel's book, is sent at once, and is answered through
 * await, which feeds arriving packets from the inbox to the book until that id turns up. The bulk
 * loops spread blocks over lanes (a channel with an open file), wait for answers in sending order,
 * and after a failed answer or a failing source or sink still collect what is in flight before
 * they rethrow. Two lock-protected helpers join transfers on different threads:
 * LinuxSFTPWriteFront tells a reader how far a writer's bytes are confirmed, and LinuxSFTPInOrder
 * puts pieces from several readers back in order for one sink. The channel has no lock of its own,
 * so one thread at a time may drive it.
 */
#include "linux/files/LinuxSFTPChannel.h"

#include "linux/LinuxManagementError.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <deque>
#include <exception>

namespace tw {

// Reads ask for much on purpose: libssh widens the channel's window to what
// a read asks for, and the window bounds the data in flight.
LinuxSFTPChannel::LinuxSFTPChannel(ssh_session_struct* session) : session_(session)
{
    channel_ = ssh_channel_new(session_);
    if (!channel_)
        broke(QStringLiteral("cannot open an SSH channel"));
    if (ssh_channel_open_session(channel_) != SSH_OK)
        broke(QStringLiteral("cannot open an SSH channel"));
    if (ssh_channel_request_subsystem(channel_, "sftp") != SSH_OK)
        broke(QStringLiteral("the SFTP subsystem did not start"));
    // The answer to this packet carries a version instead of a request id, so it is taken straight
    // from the inbox and not through the book.
    send(encodeSFTPInit(3));
    std::optional<QByteArray> body;
    // One read may bring only part of the packet, so reading goes on until the inbox can give a
    // whole one. A read of zero bytes is an error only at the end of the stream.
    while (!(body = inbox_.take())) {
        const int count = readChannel();
        if (count < 0 || (count == 0 && ssh_channel_is_eof(channel_)))
            broke(QStringLiteral("the SFTP subsystem did not answer"));
    }
    bool toldLimits = false;
    try {
        const LinuxSFTPReply version = decodeSFTPReply(*body);
        // For a version reply the decoder puts the protocol version in the id field.
        if (version.type != LinuxSFTPType::version || version.id < 3)
            broke(QStringLiteral("the server does not speak SFTP version 3"));
        toldLimits = version.extensions.contains(QByteArrayLiteral("limits@openssh.com"));
    } catch (const LinuxManagementError&) {
        // broke has set this already when the version was too low; here it also covers a reply
        // that could not be decoded.
        broken_ = true;
        throw;
    }
    if (toldLimits)
        askLimits();
}

// Raises readLength_ and writeLength_ above their defaults when the server's limits allow it. It
// sends an ordinary request and awaits it, so it can run only after the version exchange. Whatever
// the answer, the lengths are never lowered.
void LinuxSFTPChannel::askLimits()
{
    const std::uint32_t id = book_.issue();
    send(encodeSFTPExtended(id, "limits@openssh.com"));
    const LinuxSFTPReply reply = await(id);
    // A refused or garbled answer leaves reads at blockSize.
    if (reply.type != LinuxSFTPType::extendedReply)
        return;
    try {
        const LinuxSFTPLimits limits = decodeSFTPLimits(reply.extendedData);
        // The whole answer (its length, type, id and data length before
        // the data) must fit the server's packets and our own.
        const std::uint64_t header = 4 + 1 + 4 + 4;
        // Example: a server telling 261120 for reads and 262144 for packets leaves min(261120,
        // 262144 - 13) = 261120, before our own two caps. The inner min keeps the subtraction from
        // wrapping: a packet length of 5 gives 5 - 5 = 0, which is not above blockSize, so the
        // default stays. A packet length of 0 counts as not told.
        std::uint64_t length = std::min<std::uint64_t>(limits.readLength, largeReadSize);
        if (limits.packetLength > 0)
            length = std::min(length, limits.packetLength - std::min(limits.packetLength, header));
        length = std::min<std::uint64_t>(length, linuxSFTPMaxPacketLength - header);
        if (length > blockSize)
            readLength_ = std::uint32_t(length);
        // A write request carries its handle and offset besides the data:
        // a kilobyte is left for them within the server's packet.
        constexpr std::uint64_t writeHeader = 1024;
        // The same steps as for reads, with the larger allowance: a packet length of 262144 leaves
        // at most 262144 - 1024 = 261120 bytes of data for each write.
        std::uint64_t writing = std::min<std::uint64_t>(limits.writeLength, largeReadSize);
        if (limits.packetLength > 0)
            writing = std::min(writing, limits.packetLength - std::min(limits.packetLength, writeHeader));
        writing = std::min<std::uint64_t>(writing, linuxSFTPMaxPacketLength - writeHeader);
        if (writing > blockSize)
            writeLength_ = std::uint32_t(writing);
    } catch (const LinuxManagementError&) {
    }
}

bool LinuxSFTPChannel::hasWindowFor(std::uint32_t bytes) const
{
    // This is what the server still lets us send, not the window we grant it for its answers,
    // which readChannel looks after.
    return ssh_channel_window_size(channel_) >= bytes;
}

LinuxSFTPChannel::~LinuxSFTPChannel()
{
    if (channel_)
        ssh_channel_free(channel_);
}

// Never returns: marks the channel unusable, then throws with libssh's own error text added when
// the session has one. Callers rely on the throw and have no return after it.
void LinuxSFTPChannel::broke(const QString& why)
{
    broken_ = true;
    QString text = why;
    if (session_ && ssh_get_error_code(session_) != SSH_NO_ERROR)
        text += QStringLiteral(": ") + QString::fromUtf8(ssh_get_error(session_));
    throw LinuxManagementError::sftpFailed(text);
}

void LinuxSFTPChannel::send(const QByteArray& packet)
{
    send(packet.constData(), packet.size());
}

void LinuxSFTPChannel::send(const char* packet, qsizetype size)
{
    // After a failure the packet stream may have stopped in the middle of a packet, so nothing
    // more may be sent on it.
    if (broken_)
        throw LinuxManagementError::sftpFailed(QStringLiteral("the SFTP channel is closed"));
    // A short write leaves part of a packet on the wire, and whatever followed would be read as
    // the rest of it. It therefore ends the channel and does not count as a failure of this one
    // request.
    if (ssh_channel_write(channel_, packet, std::uint32_t(size)) != int(size))
        broke(QStringLiteral("the SFTP request was not sent"));
}

// Reads once from the channel into the inbox and returns libssh's count: negative for an error,
// zero when nothing came. Both windowEnd_ and received_ count from the channel's start. Example
// with a window of 100: the first read finds 0 granted, asks for 100 and sets windowEnd_ to 100;
// after 40 bytes 60 are granted and 60 are asked for; after 60 bytes only 40 are left, so 100 are
// asked for and windowEnd_ becomes 160.
int LinuxSFTPChannel::readChannel()
{
    // libssh widens the window whenever a read asks for more than it holds
    // plus what the server may still send, and each widening is a packet
    // of its own: asking for the whole window every time would send one per
    // packet received. So the whole window is asked for only once less than
    // half of it is left granted; other reads stay within the grant. The
    // bytes go straight into the inbox.
    const auto size = std::uint64_t(receiveWindow);
    // Both are unsigned, so the comparison keeps the difference from wrapping to a huge grant.
    const std::uint64_t granted = windowEnd_ > received_ ? windowEnd_ - received_ : 0;
    std::uint64_t ask = std::min(granted, size);
    if (granted < size / 2) {
        ask = size;
        windowEnd_ = received_ + size;
    }
    // The inbox makes room for the full request first, and added then counts only the bytes that
    // arrived.
    const int count = ssh_channel_read(channel_, inbox_.room(qsizetype(ask)), std::uint32_t(ask), 0);
    if (count > 0) {
        inbox_.added(count);
        received_ += std::uint64_t(count);
    }
    return count;
}

// Takes in at least one reply, reading from the channel as often as that needs, and files every
// complete packet under its id. It does not care whose reply it is; await looks for its own
// afterwards.
void LinuxSFTPChannel::receive()
{
    try {
        for (;;) {
            bool delivered = false;
            // Packets already in the inbox are used up before the channel is read: a read could
            // otherwise wait for bytes that are already here.
            while (std::optional<QByteArrayView> body = inbox_.takeView()) {
                book_.deliver(decodeSFTPReply(*body));
                delivered = true;
            }
            if (delivered)
                return;
            const int count = readChannel();
            // Zero bytes on an open channel only means that nothing came yet, so the loop goes
            // round again.
            if (count < 0 || (count == 0 && (ssh_channel_is_eof(channel_) || !ssh_channel_is_open(channel_))))
                broke(QStringLiteral("the SFTP channel closed"));
        }
    } catch (const LinuxManagementError&) {
        // A reply that cannot be decoded or filed leaves no way to match later packets to their
        // requests, so the whole channel is given up.
        broken_ = true;
        throw;
    }
}

// Waits for the reply to one request. Replies to others that arrive meanwhile stay in the book, so
// requests may be awaited in another order than the server answers them.
LinuxSFTPReply LinuxSFTPChannel::await(std::uint32_t id)
{
    for (;;) {
        // Looked up before broken_ is tested: a reply that was filed before the channel broke can
        // still be collected.
        if (std::optional<LinuxSFTPReply> reply = book_.take(id))
            return std::move(*reply);
        if (broken_)
            throw LinuxManagementError::sftpFailed(QStringLiteral("the SFTP channel is closed"));
        receive();
    }
}

// Returns only for a status reply that says ok. Callers that wanted data, a handle or attributes
// call it for the error text and then throw themselves, since an ok status is no answer to such a
// request.
void LinuxSFTPChannel::expectOk(const LinuxSFTPReply& reply, const QString& path)
{
    if (reply.type != LinuxSFTPType::status)
        throw LinuxManagementError::sftpFailed(path + QStringLiteral(": unexpected SFTP reply"));
    if (reply.status != LinuxSFTPStatus::ok)
        throw LinuxManagementError::sftpFailed(path + QStringLiteral(": ") + linuxSFTPStatusText(reply.status));
}

// One round trip. Callers that open several files or channels can send each requestOpen first and
// collect with opened later, so that the waits overlap.
LinuxSFTPFile LinuxSFTPChannel::open(const QString& path, std::uint32_t flags, const LinuxSFTPAttributes& attributes)
{
    return opened(requestOpen(path, flags, attributes), path);
}

std::uint32_t LinuxSFTPChannel::requestOpen(const QString& path, std::uint32_t flags,
                                            const LinuxSFTPAttributes& attributes)
{
    const std::uint32_t id = book_.issue();
    send(encodeSFTPOpen(id, path.toUtf8(), flags, attributes));
    return id;
}

LinuxSFTPFile LinuxSFTPChannel::opened(std::uint32_t id, const QString& path)
{
    const LinuxSFTPReply reply = await(id);
    if (reply.type == LinuxSFTPType::handle)
        return {reply.handle, path};
    expectOk(reply, path);
    // Reached only for an ok status, which brings no handle to work with.
    throw LinuxManagementError::sftpFailed(path + QStringLiteral(": unexpected SFTP reply"));
}

// Works on the open handle, so it reaches the opened file even if its name leads elsewhere by now.
void LinuxSFTPChannel::setAttributes(const LinuxSFTPFile& file, const LinuxSFTPAttributes& attributes)
{
    const std::uint32_t id = book_.issue();
    send(encodeSFTPFSetStat(id, file.handle, attributes));
    expectOk(await(id), file.path);
}

// Asks for each lane's attributes in turn and returns the common ones, or nothing when any lane
// differs from the first. No lanes also gives nothing. Lanes that agree were opened on what looks
// like the same, unchanged file.
std::optional<LinuxSFTPAttributes> LinuxSFTPChannel::sameVersion(const std::vector<LinuxSFTPLane>& lanes)
{
    std::optional<LinuxSFTPAttributes> first;
    for (const LinuxSFTPLane& lane : lanes) {
        LinuxSFTPAttributes found = lane.channel->attributes(lane.file);
        // Reading a file may move its access time, so that would make equal lanes look different.
        found.accessTime.reset();
        if (!first)
            first = found;
        else if (!(found == *first))
            return std::nullopt;
    }
    return first;
}

LinuxSFTPAttributes LinuxSFTPChannel::attributes(const LinuxSFTPFile& file)
{
    const std::uint32_t id = book_.issue();
    send(encodeSFTPFStat(id, file.handle));
    const LinuxSFTPReply reply = await(id);
    if (reply.type == LinuxSFTPType::attrs)
        return reply.attributes;
    expectOk(reply, file.path);
    throw LinuxManagementError::sftpFailed(file.path + QStringLiteral(": unexpected SFTP reply"));
}

// Waits for the server's answer, because a server may report a failed write only when the handle
// is closed.
void LinuxSFTPChannel::close(const LinuxSFTPFile& file)
{
    const std::uint32_t id = book_.issue();
    send(encodeSFTPClose(id, file.handle));
    expectOk(await(id), file.path);
}

std::uint64_t LinuxSFTPChannel::write(const LinuxSFTPFile& file, std::uint64_t offset, const Source& source,
                                      const Progress& progress)
{
    return write(std::vector<LinuxSFTPLane>{{this, file}}, offset, source, progress);
}

namespace {

// The lane that takes the next request: the one with the fewest in flight,
// below `limit` (and `ready`, when given); none when every lane is full.
int freeLane(const std::vector<int>& inFlight, int limit, const std::function<bool(int)>& ready = {})
{
    // Example with a limit of 4: counts 3, 1, 1 choose lane 1, as an equal count does not replace
    // the earlier lane. If `ready` refuses lane 1, lane 2 is chosen. `ready` is asked only about
    // lanes that would otherwise become the best so far.
    int best = -1;
    for (int lane = 0; lane < int(inFlight.size()); ++lane) {
        if (inFlight[std::size_t(lane)] < limit && (best < 0 || inFlight[std::size_t(lane)] < inFlight[std::size_t(best)])
            && (!ready || ready(lane)))
            best = lane;
    }
    return best;
}

} // namespace

std::uint64_t LinuxSFTPChannel::write(const std::vector<LinuxSFTPLane>& lanes, std::uint64_t offset,
                                      const Source& source, const Progress& progress)
{
    // Without readers the read-back part finds no free lane and sends nothing, so the empty sink
    // is never called.
    return writeAndReadBack(lanes, {}, offset, source, {}, progress);
}

void LinuxSFTPChannel::write(const LinuxSFTPFile& file, std::uint64_t offset, QByteArrayView bytes,
                             const Progress& progress)
{
    // The source is asked by file offset and subtracts the start. Example: 10 bytes written at
    // 1000 give from 0 and count 10; the next call at 1010 gives from 10 and count 0, which ends
    // the transfer. The view must stay valid until write returns.
    const Source source = [bytes, offset](char* into, qsizetype room, std::uint64_t at) {
        const qsizetype from = qsizetype(at - offset);
        const qsizetype count = std::min(room, bytes.size() - from);
        std::copy_n(bytes.data() + from, count, into);
        return count;
    };
    write(file, offset, source, progress);
}

// Sends without waiting. The caller must await the returned id on this same channel, since ids
// belong to the channel's own book.
std::uint32_t LinuxSFTPChannel::requestRead(const LinuxSFTPFile& file, std::uint64_t offset, std::uint32_t length)
{
    const std::uint32_t id = book_.issue();
    send(encodeSFTPRead(id, file.handle, offset, length));
    return id;
}

QByteArray LinuxSFTPChannel::read(const LinuxSFTPFile& file, std::uint64_t offset, std::uint64_t length,
                                  const Progress& progress)
{
    QByteArray bytes;
    // The reservation is capped because `length` may be far beyond the file's end; longer files
    // just grow the array.
    bytes.reserve(qsizetype(std::min<std::uint64_t>(length, 16u * 1024 * 1024)));
    read(file, offset, length, [&bytes](const char* data, qsizetype count) { bytes.append(data, count); }, progress);
    return bytes;
}

std::uint64_t LinuxSFTPChannel::read(const LinuxSFTPFile& file, std::uint64_t offset, std::uint64_t length,
                                     const Sink& sink, const Progress& progress)
{
    return read(std::vector<LinuxSFTPLane>{{this, file}}, offset, length, sink, progress);
}

// Reads up to `length` bytes in file order and returns how many the sink got. Fewer than asked
// means the end of the file or a short answer; the caller tells them apart by reading on from
// offset plus the returned count.
std::uint64_t LinuxSFTPChannel::read(const std::vector<LinuxSFTPLane>& lanes, std::uint64_t offset,
                                     std::uint64_t length, const Sink& sink, const Progress& progress)
{
    struct Request {
        int lane;
        std::uint32_t id;
        std::uint32_t length;
    };
    std::deque<Request> inFlight;
    std::vector<int> perLane(lanes.size(), 0);
    std::exception_ptr failure;
    // A sum past the largest offset is held at that offset. Example: at offset 10 a length of all
    // ones is greater than ~10, so end becomes the maximum and does not wrap to 9.
    const std::uint64_t end = length > ~offset ? ~std::uint64_t(0) : offset + length;
    std::uint64_t next = offset;
    std::uint64_t delivered = 0;
    bool stopped = false;
    // The server's own read length where it told one: fewer, larger
    // answers cost both ends less per byte, with as many bytes in flight.
    std::uint32_t readSize = lanes.empty() ? blockSize : ~std::uint32_t(0);
    // Any lane may take any block, so the size must suit the lane with the smallest limit.
    for (const LinuxSFTPLane& lane : lanes)
        readSize = std::min(readSize, lane.channel->readLength());
    // Keeps the bytes in flight about the same for larger reads: with a readSize of four blocks a
    // lane holds a quarter of readsInFlight requests, and never less than one.
    const int perLaneLimit = std::max(1, int(std::uint64_t(readsInFlight) * blockSize / readSize));
    for (;;) {
        int lane = -1;
        while (!stopped && !failure && next < end && (lane = freeLane(perLane, perLaneLimit)) >= 0) {
            const auto count = std::uint32_t(std::min<std::uint64_t>(readSize, end - next));
            LinuxSFTPChannel& channel = *lanes[std::size_t(lane)].channel;
            const std::uint32_t id = channel.book_.issue();
            channel.send(encodeSFTPRead(id, lanes[std::size_t(lane)].file.handle, next, count));
            inFlight.push_back({lane, id, count});
            ++perLane[std::size_t(lane)];
            next += count;
        }
        if (inFlight.empty())
            break;
        // The oldest request has the lowest offset, so waiting for it first gives the sink its
        // bytes in order, even when the server answers a later one sooner.
        const Request request = inFlight.front();
        inFlight.pop_front();
        --perLane[std::size_t(request.lane)];
        const LinuxSFTPLane& answered = lanes[std::size_t(request.lane)];
        const LinuxSFTPReply reply = answered.channel->await(request.id);
        // After a stop or a failure the remaining answers are still awaited but dropped, so none
        // is left in the book of a channel that goes on being used.
        if (!stopped && !failure) {
            try {
                // More data than was asked for is not accepted: the surplus would overlap the next
                // request's range.
                if (reply.type == LinuxSFTPType::data && std::uint64_t(reply.data.size()) <= request.length) {
                    sink(reply.data.constData(), reply.data.size());
                    delivered += std::uint64_t(reply.data.size());
                    // What follows a short answer is read again by the caller.
                    stopped = std::uint64_t(reply.data.size()) < request.length;
                } else if (reply.type == LinuxSFTPType::status && reply.status == LinuxSFTPStatus::endOfFile) {
                    stopped = true;
                } else {
                    answered.channel->expectOk(reply, answered.file.path);
                    throw LinuxManagementError::sftpFailed(answered.file.path + QStringLiteral(": unexpected SFTP reply"));
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (progress)
            progress();
    }
    if (failure)
        std::rethrow_exception(failure);
    return delivered;
}

std::uint64_t LinuxSFTPChannel::writeAndReadBack(const std::vector<LinuxSFTPLane>& writers,
                                                 const std::vector<LinuxSFTPLane>& readers, std::uint64_t offset,
                                                 const Source& source, const Sink& sink, const Progress& progress)
{
    return transfer(writers, readers, offset, source, sink, progress, {});
}

// The writer's half of a pair with readBehind, which runs on another thread with the same front.
// Each confirmed block moves the front on, and the outcome is always told to it, so the reader
// does not wait for a writer that is gone.
std::uint64_t LinuxSFTPChannel::write(const std::vector<LinuxSFTPLane>& lanes, std::uint64_t offset,
                                      const Source& source, LinuxSFTPWriteFront& front, const Progress& progress)
{
    // Looking at the front before each block lets a failure on the reading side stop the writing.
    // It comes out of the source, so transfer still collects the answers in flight before it
    // rethrows.
    const Source stoppable = [&](char* into, qsizetype room, std::uint64_t at) {
        if (front.view().failed)
            std::rethrow_exception(front.failure());
        return source(into, room, at);
    };
    try {
        const std::uint64_t count = transfer(lanes, {}, offset, stoppable, {}, progress,
                                             [&front](std::uint64_t end) { front.advance(end); });
        // Only after transfer has returned, when every write is confirmed: the reader takes the
        // front's position as the end of the data from here on.
        front.finish();
        return count;
    } catch (...) {
        // When the failure came from the front itself this changes nothing, as the front keeps its
        // first one.
        front.fail(std::current_exception());
        throw;
    }
}

// Writes what the source gives and, if there are readers, reads each confirmed range back into the
// sink. One queue holds both kinds of request, and readNext <= confirmed <= written holds
// throughout. Returns the number of bytes taken from the source.
std::uint64_t LinuxSFTPChannel::transfer(const std::vector<LinuxSFTPLane>& writers,
                                         const std::vector<LinuxSFTPLane>& readers, std::uint64_t offset,
                                         const Source& source, const Sink& sink, const Progress& progress,
                                         const Confirmed& confirmedTo)
{
    struct Request {
        bool isRead;
        int lane;
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t length;
    };
    // Answered in the order they were sent: a write's answer always comes
    // before the reads of its range are sent.
    std::deque<Request> inFlight;
    std::vector<int> writing(writers.size(), 0);
    std::vector<int> reading(readers.size(), 0);
    std::exception_ptr failure;
    // The writers' smallest write length, with as many bytes in flight on
    // each as requestsInFlight blocks.
    std::uint32_t writeSize = writers.empty() ? blockSize : ~std::uint32_t(0);
    for (const LinuxSFTPLane& lane : writers)
        writeSize = std::min(writeSize, lane.channel->writeLength());
    const int writesPerLane = std::max(1, int(std::uint64_t(requestsInFlight) * blockSize / writeSize));
    // One packet buffer for every write: the source fills its data part,
    // and the request's header goes right before it (its length depends
    // on the lane's handle), so no block is copied into a packet of its own.
    qsizetype headerRoom = 0;
    // The longest header decides where the data part starts. Example: with headers of 29 and 33
    // bytes the data starts at 33, and a request for the first lane starts at byte 4 of the
    // buffer.
    for (const LinuxSFTPLane& lane : writers)
        headerRoom = std::max(headerRoom, linuxSFTPWriteHeaderLength(lane.file.handle));
    std::vector<char> packet(std::size_t(headerRoom) + writeSize);
    char* const data = packet.data() + headerRoom;
    std::uint64_t written = offset;
    // Everything below `confirmed` was written and answered.
    std::uint64_t confirmed = offset;
    std::uint64_t readNext = offset;
    bool ended = false;
    for (;;) {
        int lane = -1;
        // Reads go first in each turn, and only below `confirmed`, since the server may not have
        // carried out an unanswered write yet.
        while (!failure && readNext < confirmed && (lane = freeLane(reading, readsInFlight)) >= 0) {
            const auto count = std::uint32_t(std::min<std::uint64_t>(blockSize, confirmed - readNext));
            LinuxSFTPChannel& channel = *readers[std::size_t(lane)].channel;
            const std::uint32_t id = channel.book_.issue();
            channel.send(encodeSFTPRead(id, readers[std::size_t(lane)].file.handle, readNext, count));
            inFlight.push_back({true, lane, id, readNext, count});
            ++reading[std::size_t(lane)];
            readNext += count;
        }
        // A write goes to a lane whose channel the server lets send a whole
        // block now: a channel out of window would hold the whole
        // connection until the server widens it. Only with nothing in
        // flight does a write wait for a window.
        const auto hasWindow = [&writers, writeSize](int candidate) {
            // The extra kilobyte covers the request's header, which uses up window as well.
            return writers[std::size_t(candidate)].channel->hasWindowFor(writeSize + 1024);
        };
        // The queue is tested anew for each write, so at most the first one of a turn goes out
        // without a look at the window. If no lane has window while requests are in flight, the
        // loop moves on to await an answer.
        while (!ended && !failure
               && (lane = freeLane(writing, writesPerLane, inFlight.empty() ? std::function<bool(int)>() : hasWindow))
                      >= 0) {
            qsizetype count = 0;
            try {
                // A source that throws ends the writing like a failed answer does: what was sent
                // before is still awaited.
                count = source(data, qsizetype(writeSize), written);
            } catch (...) {
                failure = std::current_exception();
                break;
            }
            // Only zero or less ends the data. A short block does not: 1000 bytes are sent as
            // 1000, and the next call asks for the offset 1000 further on.
            if (count <= 0) {
                ended = true;
                break;
            }
            LinuxSFTPChannel& channel = *writers[std::size_t(lane)].channel;
            const std::uint32_t id = channel.book_.issue();
            const QByteArray& handle = writers[std::size_t(lane)].file.handle;
            char* const request = data - linuxSFTPWriteHeaderLength(handle);
            encodeSFTPWriteHeader(request, id, handle, written, std::uint32_t(count));
            // The header lies directly before the data, so both go out as one run of bytes. The
            // buffer is filled again for the next block once send has returned.
            channel.send(request, qsizetype(data - request) + count);
            inFlight.push_back({false, lane, id, written, std::uint32_t(count)});
            ++writing[std::size_t(lane)];
            written += std::uint64_t(count);
        }
        if (inFlight.empty())
            break;
        const Request request = inFlight.front();
        inFlight.pop_front();
        const LinuxSFTPLane& answered = (request.isRead ? readers : writers)[std::size_t(request.lane)];
        --(request.isRead ? reading : writing)[std::size_t(request.lane)];
        const LinuxSFTPReply reply = answered.channel->await(request.id);
        if (!failure) {
            try {
                if (!request.isRead) {
                    answered.channel->expectOk(reply, answered.file.path);
                    // Correct only because writes are queued and awaited in offset order. If
                    // blocks at 0, 100 and 200 are answered last one first, the book holds that
                    // answer back, and `confirmed` still goes 100, 200, 300 without a gap.
                    confirmed = request.offset + request.length;
                    if (confirmedTo)
                        confirmedTo(confirmed);
                } else if (reply.type == LinuxSFTPType::data && std::uint64_t(reply.data.size()) == request.length) {
                    sink(reply.data.constData(), reply.data.size());
                } else {
                    // A status is turned into its own error text first. An ok status or a data
                    // block of the wrong length goes on to the throw below, because the range is
                    // known to be written and must come back whole.
                    if (reply.type == LinuxSFTPType::status)
                        answered.channel->expectOk(reply, answered.file.path);
                    throw LinuxManagementError::sftpFailed(answered.file.path
                                                           + QStringLiteral(": read back fewer bytes than were written"));
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (progress)
            progress();
    }
    if (failure)
        std::rethrow_exception(failure);
    return written - offset;
}

// Reads back what another thread is writing, never past the front's confirmed position. It needs
// channels other than the writer's, as both threads wait on theirs at the same time. Returns the
// bytes handed to the sink, in file order.
std::uint64_t LinuxSFTPChannel::readBehind(const std::vector<LinuxSFTPLane>& readers, LinuxSFTPWriteFront& front,
                                           std::uint64_t offset, const Sink& sink, const Progress& progress)
{
    struct Request {
        int lane;
        std::uint32_t id;
        std::uint32_t length;
    };
    std::deque<Request> inFlight;
    std::vector<int> perLane(readers.size(), 0);
    std::exception_ptr failure;
    std::uint64_t next = offset;
    std::uint64_t delivered = 0;
    std::uint32_t length = readers.empty() ? blockSize : ~std::uint32_t(0);
    for (const LinuxSFTPLane& lane : readers)
        length = std::min(length, lane.channel->readLength());
    const int perLaneLimit = std::max(1, int(std::uint64_t(readsInFlight) * blockSize / length));
    // How long one wait for the writer lasts before `progress` runs.
    constexpr auto pause = std::chrono::milliseconds(100);
    try {
        for (;;) {
            // One snapshot serves the whole turn, so position and finished flag belong together.
            LinuxSFTPWriteFront::View seen = front.view();
            // A failed writer stops new reads; those in flight are still collected before the
            // failure is rethrown.
            if (seen.failed && !failure)
                failure = front.failure();
            int lane = -1;
            // A whole read's worth confirmed, or the writes are over.
            while (!failure && next < seen.confirmed && (seen.finished || seen.confirmed - next >= length)
                   && (lane = freeLane(perLane, perLaneLimit)) >= 0) {
                const auto count = std::uint32_t(std::min<std::uint64_t>(length, seen.confirmed - next));
                LinuxSFTPChannel& channel = *readers[std::size_t(lane)].channel;
                const std::uint32_t id = channel.book_.issue();
                channel.send(encodeSFTPRead(id, readers[std::size_t(lane)].file.handle, next, count));
                inFlight.push_back({lane, id, count});
                ++perLane[std::size_t(lane)];
                next += count;
            }
            if (inFlight.empty()) {
                if (failure || (seen.finished && next >= seen.confirmed))
                    break;
                // Waits for one whole read: with next at 200 and a length of 100 it waits for a
                // position beyond 299, that is, at least 300. It also returns when the pause is
                // over, so the loop looks at the front again. It is reached only with nothing in
                // flight; otherwise the thread waits for an answer.
                front.waitBeyond(next + length - 1, pause);
                if (progress)
                    progress();
                continue;
            }
            const Request request = inFlight.front();
            inFlight.pop_front();
            --perLane[std::size_t(request.lane)];
            const LinuxSFTPLane& answered = readers[std::size_t(request.lane)];
            const LinuxSFTPReply reply = answered.channel->await(request.id);
            if (!failure) {
                try {
                    if (reply.type == LinuxSFTPType::data && std::uint64_t(reply.data.size()) == request.length) {
                        sink(reply.data.constData(), reply.data.size());
                        delivered += request.length;
                    } else {
                        if (reply.type == LinuxSFTPType::status)
                            answered.channel->expectOk(reply, answered.file.path);
                        throw LinuxManagementError::sftpFailed(
                            answered.file.path + QStringLiteral(": read back fewer bytes than were written"));
                    }
                } catch (...) {
                    failure = std::current_exception();
                    // Told at once, before the remaining answers are collected, so that the writer
                    // stops at its next block.
                    front.fail(failure);
                }
            }
            if (progress)
                progress();
        }
    } catch (...) {
        // A broken channel or a caller that gave up: the writer stops too.
        front.fail(std::current_exception());
        throw;
    }
    if (failure)
        std::rethrow_exception(failure);
    return delivered;
}

void LinuxSFTPWriteFront::advance(std::uint64_t confirmed)
{
    {
        std::lock_guard guard(mutex_);
        // The position only moves forward; a smaller value changes nothing.
        view_.confirmed = std::max(view_.confirmed, confirmed);
    }
    changed_.notify_all();
}

void LinuxSFTPWriteFront::finish()
{
    {
        std::lock_guard guard(mutex_);
        view_.finished = true;
    }
    changed_.notify_all();
}

// The first failure is kept and is never cleared, so view and failure can be asked one after the
// other and still agree.
void LinuxSFTPWriteFront::fail(std::exception_ptr failure)
{
    {
        std::lock_guard guard(mutex_);
        if (!view_.failed) {
            view_.failed = true;
            failure_ = std::move(failure);
        }
    }
    changed_.notify_all();
}

std::exception_ptr LinuxSFTPWriteFront::failure() const
{
    std::lock_guard guard(mutex_);
    return failure_;
}

LinuxSFTPWriteFront::View LinuxSFTPWriteFront::view() const
{
    std::lock_guard guard(mutex_);
    return view_;
}

// Also returns when the time is up, so the caller must look at the view and not take the position
// as reached.
LinuxSFTPWriteFront::View LinuxSFTPWriteFront::waitBeyond(std::uint64_t from, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return view_.failed || view_.finished || view_.confirmed > from; });
    return view_;
}

// Reads every `sides`-th stripe, starting with number `side`, and hands the pieces to the shared
// `into`; other calls with the other sides fill the gaps. Example with offset 0, a stripe of 100
// and 2 sides: side 1 reads 100 to 200, then 300 to 400. `side` must lie in 0 to sides - 1, and
// all calls need the same offset, end, stripe and sides.
void LinuxSFTPChannel::readStripes(const std::vector<LinuxSFTPLane>& lanes, std::uint64_t offset, std::uint64_t end,
                                   std::uint64_t stripe, int side, int sides, LinuxSFTPInOrder& into,
                                   const Progress& progress)
{
    struct Request {
        int lane;
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t length;
    };
    std::deque<Request> inFlight;
    std::vector<int> perLane(lanes.size(), 0);
    std::exception_ptr failure;
    std::uint32_t length = lanes.empty() ? blockSize : ~std::uint32_t(0);
    for (const LinuxSFTPLane& lane : lanes)
        length = std::min(length, lane.channel->readLength());
    const int perLaneLimit = std::max(1, int(std::uint64_t(readsInFlight) * blockSize / length));
    // The next block of this side: within stripe number `index`.
    std::uint64_t index = std::uint64_t(side);
    std::uint64_t next = offset + index * stripe;
    bool stopped = false;
    try {
        for (;;) {
            int lane = -1;
            while (!stopped && !failure && next < end && (lane = freeLane(perLane, perLaneLimit)) >= 0) {
                // No read crosses a stripe's end, where another side's bytes begin. With a length
                // of 64 and a stripe of 100 the reads are 64 and 36 bytes.
                const std::uint64_t stripeEnd = std::min(end, offset + (index + 1) * stripe);
                const auto count = std::uint32_t(std::min<std::uint64_t>(length, stripeEnd - next));
                LinuxSFTPChannel& channel = *lanes[std::size_t(lane)].channel;
                const std::uint32_t id = channel.book_.issue();
                channel.send(encodeSFTPRead(id, lanes[std::size_t(lane)].file.handle, next, count));
                inFlight.push_back({lane, id, next, count});
                ++perLane[std::size_t(lane)];
                next += count;
                // Jumps over the other sides' stripes. With 2 sides and an end of 350, side 1
                // finishes its stripe at 350, goes on to 500 and has no more to read.
                if (next >= stripeEnd) {
                    index += std::uint64_t(sides);
                    next = offset + index * stripe;
                }
            }
            if (inFlight.empty())
                break;
            const Request request = inFlight.front();
            inFlight.pop_front();
            --perLane[std::size_t(request.lane)];
            const LinuxSFTPLane& answered = lanes[std::size_t(request.lane)];
            LinuxSFTPReply reply = answered.channel->await(request.id);
            if (!stopped && !failure) {
                try {
                    if (reply.type == LinuxSFTPType::data && std::uint64_t(reply.data.size()) <= request.length) {
                        // Kept before the data is moved away, because the short-answer test below
                        // needs it.
                        const auto got = std::uint64_t(reply.data.size());
                        if (got > 0)
                            into.deliverBytes(request.offset, std::move(reply.data), progress);
                        if (got < request.length) {
                            // A short answer marks the end for all sides: pieces that start at or
                            // beyond it are dropped. The end of file below does the same at the
                            // request's own offset.
                            into.endAt(request.offset + got);
                            stopped = true;
                        }
                    } else if (reply.type == LinuxSFTPType::status && reply.status == LinuxSFTPStatus::endOfFile) {
                        into.endAt(request.offset);
                        stopped = true;
                    } else {
                        answered.channel->expectOk(reply, answered.file.path);
                        throw LinuxManagementError::sftpFailed(answered.file.path
                                                               + QStringLiteral(": unexpected SFTP reply"));
                    }
                } catch (...) {
                    failure = std::current_exception();
                    // Wakes sides that wait for room: the piece they wait for may now never come.
                    into.fail(failure);
                }
            }
            if (progress)
                progress();
        }
    } catch (...) {
        into.fail(std::current_exception());
        throw;
    }
    if (failure)
        std::rethrow_exception(failure);
}

LinuxSFTPInOrder::LinuxSFTPInOrder(std::uint64_t offset, Sink sink, std::uint64_t window)
    : sink_(std::move(sink)), window_(window), next_(offset)
{
}

LinuxSFTPInOrder::LinuxSFTPInOrder(std::uint64_t offset, KeepingSink sink, std::uint64_t window)
    : keepingSink_(std::move(sink)), window_(window), next_(offset)
{
}

// Waits in turns of 100 milliseconds and calls `waiting` between them. The lock is let go for that
// call, so other threads can deliver and move things on, and `waiting` may itself use this object.
// The condition is tested again under the lock.
template <class Ready>
void LinuxSFTPInOrder::waitUntil(std::unique_lock<std::mutex>& lock, Ready ready, const std::function<void()>& waiting)
{
    while (!changed_.wait_for(lock, std::chrono::milliseconds(100), ready)) {
        if (waiting) {
            lock.unlock();
            waiting();
            lock.lock();
        }
    }
}

// Holds a thread back while its piece starts too far ahead, which bounds the bytes kept in
// waiting_. Example with next_ at 1000 and a window of 500: offset 1400 goes in, 1500 waits until
// next_ has moved. The piece at next_ itself is always within a window above zero. Returns false
// for a piece to be dropped, past the end or after a stop, and throws the stored failure.
bool LinuxSFTPInOrder::admit(std::unique_lock<std::mutex>& lock, std::uint64_t offset,
                             const std::function<void()>& waiting)
{
    waitUntil(lock, [&] { return failure_ || stopped_ || offset >= end_ || offset < next_ + window_; }, waiting);
    if (failure_)
        std::rethrow_exception(failure_);
    return offset < end_ && !stopped_;
}

void LinuxSFTPInOrder::deliver(std::uint64_t offset, const char* bytes, qsizetype count,
                               const std::function<void()>& waiting)
{
    std::unique_lock lock(mutex_);
    if (!admit(lock, offset, waiting))
        return;
    // A piece that crosses the known end is cut there; admit has made sure that it starts before
    // the end.
    const auto kept = qsizetype(std::min<std::uint64_t>(std::uint64_t(count), end_ - offset));
    if (offset == next_ && !sinking_) {
        // The next bytes, and no other thread hands any over: straight to
        // the sink, without a copy.
        handOver(lock, nullptr, bytes, kept);
    } else {
        // The caller's buffer is its own again after the return, so a piece that must wait is
        // copied.
        waiting_.emplace(offset, QByteArray(bytes, kept));
    }
    // Pieces that waited for this one can go now. If another thread is in the sink, drain does
    // nothing here, and that thread picks the piece up in its own drain.
    drain(lock);
}

void LinuxSFTPInOrder::deliverBytes(std::uint64_t offset, QByteArray bytes, const std::function<void()>& waiting)
{
    std::unique_lock lock(mutex_);
    if (!admit(lock, offset, waiting))
        return;
    if (std::uint64_t(bytes.size()) > end_ - offset)
        bytes.truncate(qsizetype(end_ - offset));
    // The array is moved either way, so its bytes are not copied on the way to a keeping sink or
    // into the queue.
    if (offset == next_ && !sinking_)
        handOver(lock, &bytes, bytes.constData(), bytes.size());
    else
        waiting_.emplace(offset, std::move(bytes));
    drain(lock);
}

// Hands over waiting pieces as long as the first one starts exactly at next_. Everything is tested
// again each time round, since handOver lets the lock go and other threads may add pieces, fail or
// stop meanwhile.
void LinuxSFTPInOrder::drain(std::unique_lock<std::mutex>& lock)
{
    while (!sinking_ && !failure_ && !stopped_ && !waiting_.empty() && waiting_.begin()->first == next_) {
        // Taken out of the map before the sink runs, because the map may change while the lock is
        // open.
        QByteArray bytes = std::move(waiting_.begin()->second);
        waiting_.erase(waiting_.begin());
        handOver(lock, &bytes, bytes.constData(), bytes.size());
    }
}

// Calls the sink without the lock, so that a slow sink does not stop other threads from queueing.
// sinking_ keeps them out of the sink meanwhile, and next_ moves only after it returns. Enter with
// the lock held and sinking_ false; the lock is held again afterwards, also when the sink throws.
void LinuxSFTPInOrder::handOver(std::unique_lock<std::mutex>& lock, QByteArray* owned, const char* bytes,
                                qsizetype count)
{
    sinking_ = true;
    lock.unlock();
    try {
        if (keepingSink_)
            keepingSink_(owned ? std::move(*owned) : QByteArray(bytes, count));
        else
            sink_(bytes, count);
    } catch (...) {
        // next_ stays where it was, so the failed piece does not count as taken. The stored
        // failure reaches the other threads, while this one gets the exception itself.
        lock.lock();
        sinking_ = false;
        if (!failure_)
            failure_ = std::current_exception();
        changed_.notify_all();
        throw;
    }
    lock.lock();
    sinking_ = false;
    next_ += std::uint64_t(count);
    changed_.notify_all();
}

// The end can only come nearer: of several ends reported by different sides the lowest one holds.
// With an end of 500 a waiting piece at 600 is dropped and one at 400 stays.
void LinuxSFTPInOrder::endAt(std::uint64_t end)
{
    std::lock_guard guard(mutex_);
    if (end < end_) {
        end_ = end;
        waiting_.erase(waiting_.lower_bound(end), waiting_.end());
    }
    changed_.notify_all();
}

void LinuxSFTPInOrder::fail(std::exception_ptr failure)
{
    std::lock_guard guard(mutex_);
    if (!failure_)
        failure_ = std::move(failure);
    changed_.notify_all();
}

std::exception_ptr LinuxSFTPInOrder::failure() const
{
    std::lock_guard guard(mutex_);
    return failure_;
}

std::uint64_t LinuxSFTPInOrder::taken() const
{
    std::lock_guard guard(mutex_);
    // Everything from the start offset up to here has been through the sink; bytes still inside a
    // sink call are not counted.
    return next_;
}

void LinuxSFTPInOrder::waitTaken(std::uint64_t end, const std::function<void()>& waiting)
{
    std::unique_lock lock(mutex_);
    // The target is held to the known end, which may move down during the wait: a file that turns
    // out shorter must not keep the caller waiting for bytes that do not exist.
    waitUntil(lock, [&] { return failure_ || (!sinking_ && next_ >= std::min(end, end_)); }, waiting);
    if (failure_)
        std::rethrow_exception(failure_);
}

// Drops what waits and returns only when no sink call is running, so the caller may then destroy
// what the sink uses. It must not be called from inside the sink, as it would wait for itself.
// Later pieces are dropped, or meet the stored failure if there is one.
void LinuxSFTPInOrder::stop(std::exception_ptr failure)
{
    std::unique_lock lock(mutex_);
    if (failure && !failure_)
        failure_ = std::move(failure);
    stopped_ = true;
    waiting_.clear();
    changed_.notify_all();
    changed_.wait(lock, [&] { return !sinking_; });
}

} // namespace tw
