/*
 * Encodes SFTP requests as length-prefixed packets, cuts the incoming byte stream back into packet
 * bodies and decodes those into replies. Outgoing packets are built field by field in wire order,
 * all integers big-endian, except writes, whose header is laid directly into memory so the data
 * can follow it. Incoming bytes collect in the inbox, leave it one whole body at a time, and a
 * decoded reply goes to the request book, which pairs it with the id issued for it. Nothing here
 * touches the channel or waits: incomplete input yields an empty optional, and malformed input
 * throws sftpFailed.
 */
#include "linux/files/LinuxSFTPPacket.h"

#include "linux/LinuxManagementError.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>

namespace tw {

namespace {

// Each bit announces a group of fields after the flag word. The groups follow in the order of
// these constants, so Writer and Reader must both keep it.
constexpr std::uint32_t attributeSize = 0x00000001;
constexpr std::uint32_t attributeOwners = 0x00000002;
constexpr std::uint32_t attributePermissions = 0x00000004;
constexpr std::uint32_t attributeTimes = 0x00000008;
constexpr std::uint32_t attributeExtended = 0x80000000;

[[noreturn]] void malformed(const char* what)
{
    throw LinuxManagementError::sftpFailed(QStringLiteral("malformed SFTP reply: ") + QString::fromLatin1(what));
}

// Builds one packet by chained calls, which must come in wire order. The first four bytes stay
// zero until finish() knows the length, so finish() comes last and only once: it gives the buffer
// away.
class Writer {
public:
    explicit Writer(LinuxSFTPType type, qsizetype reserve = 64)
    {
        // The 5 covers the length field and the type byte. The reserve is only a hint; a longer
        // packet still grows the buffer.
        bytes_.reserve(reserve + 5);
        u32(0);
        bytes_.append(char(type));
    }
    Writer& u32(std::uint32_t value)
    {
        char raw[4];
        qToBigEndian(value, raw);
        bytes_.append(raw, 4);
        return *this;
    }
    Writer& u64(std::uint64_t value)
    {
        char raw[8];
        qToBigEndian(value, raw);
        bytes_.append(raw, 8);
        return *this;
    }
    Writer& string(QByteArrayView text)
    {
        u32(std::uint32_t(text.size()));
        bytes_.append(text.data(), text.size());
        return *this;
    }
    Writer& attributes(const LinuxSFTPAttributes& a)
    {
        std::uint32_t flags = 0;
        if (a.size)
            flags |= attributeSize;
        // One bit stands for both ids, so an owner without a group (or the reverse) can't be
        // expressed and is left out. The two times below follow the same rule.
        if (a.ownerID && a.groupID)
            flags |= attributeOwners;
        if (a.permissions)
            flags |= attributePermissions;
        if (a.accessTime && a.modifiedTime)
            flags |= attributeTimes;
        u32(flags);
        if (flags & attributeSize)
            u64(*a.size);
        if (flags & attributeOwners)
            u32(*a.ownerID).u32(*a.groupID);
        if (flags & attributePermissions)
            u32(*a.permissions);
        if (flags & attributeTimes)
            u32(*a.accessTime).u32(*a.modifiedTime);
        return *this;
    }
    QByteArray finish()
    {
        // The length doesn't count its own four bytes: an init packet is 4 + 1 + 4 = 9 bytes long
        // and announces 5.
        qToBigEndian(std::uint32_t(bytes_.size() - 4), bytes_.data());
        return std::move(bytes_);
    }

private:
    QByteArray bytes_;
};

// A cursor over bytes it doesn't own. Each read checks what is left before touching it, and `what`
// names the field in the error when the input is too short.
class Reader {
public:
    explicit Reader(QByteArrayView bytes) : bytes_(bytes) {}
    std::uint8_t u8()
    {
        need(1, "type");
        return std::uint8_t(bytes_[at_++]);
    }
    std::uint32_t u32(const char* what)
    {
        need(4, what);
        const auto value = qFromBigEndian<std::uint32_t>(bytes_.data() + at_);
        at_ += 4;
        return value;
    }
    std::uint64_t u64(const char* what)
    {
        need(8, what);
        const auto value = qFromBigEndian<std::uint64_t>(bytes_.data() + at_);
        at_ += 8;
        return value;
    }
    // Returns a copy, so a decoded reply outlives the buffer it came from. The announced length is
    // checked against the bytes present before anything is allocated for it.
    QByteArray string(const char* what)
    {
        const std::uint32_t length = u32(what);
        need(length, what);
        QByteArray text(bytes_.data() + at_, qsizetype(length));
        at_ += qsizetype(length);
        return text;
    }
    LinuxSFTPAttributes attributes()
    {
        LinuxSFTPAttributes a;
        const std::uint32_t flags = u32("attribute flags");
        if (flags & attributeSize)
            a.size = u64("size");
        if (flags & attributeOwners) {
            a.ownerID = u32("owner");
            a.groupID = u32("group");
        }
        if (flags & attributePermissions)
            a.permissions = u32("permissions");
        if (flags & attributeTimes) {
            a.accessTime = u32("access time");
            a.modifiedTime = u32("modification time");
        }
        // Extensions are read and dropped, to bring the cursor to the end of the attributes;
        // otherwise decodeSFTPReply() would reject them as trailing bytes. An exaggerated count
        // ends in an exception as soon as the bytes run out.
        if (flags & attributeExtended) {
            const std::uint32_t count = u32("extension count");
            for (std::uint32_t i = 0; i < count; ++i) {
                string("extension name");
                string("extension data");
            }
        }
        return a;
    }
    bool atEnd() const { return at_ == bytes_.size(); }

private:
    void need(std::uint64_t count, const char* what) const
    {
        // Compares with what is left instead of adding to `at_`, so a huge count can't overflow.
        // `at_` never passes the end, which keeps the difference from going negative.
        if (std::uint64_t(bytes_.size() - at_) < count)
            malformed(what);
    }

    QByteArrayView bytes_;
    qsizetype at_ = 0;
};

} // namespace

// This packet carries the version where the other requests carry their id.
QByteArray encodeSFTPInit(std::uint32_t version)
{
    return Writer(LinuxSFTPType::init).u32(version).finish();
}

QByteArray encodeSFTPOpen(std::uint32_t id, QByteArrayView path, std::uint32_t flags,
                          const LinuxSFTPAttributes& attributes)
{
    return Writer(LinuxSFTPType::open, path.size() + 40).u32(id).string(path).u32(flags).attributes(attributes).finish();
}

QByteArray encodeSFTPClose(std::uint32_t id, QByteArrayView handle)
{
    return Writer(LinuxSFTPType::close).u32(id).string(handle).finish();
}

QByteArray encodeSFTPRead(std::uint32_t id, QByteArrayView handle, std::uint64_t offset, std::uint32_t length)
{
    return Writer(LinuxSFTPType::read).u32(id).string(handle).u64(offset).u32(length).finish();
}


// Must match the layout encodeSFTPWriteHeader() writes. A handle of 4 bytes gives 29.
qsizetype linuxSFTPWriteHeaderLength(QByteArrayView handle)
{
    // Length, type, id, the handle as a string, offset, the data's length.
    return 4 + 1 + 4 + 4 + handle.size() + 8 + 4;
}

// `into` needs room for linuxSFTPWriteHeaderLength(handle) bytes; the caller puts the data right
// behind them.
void encodeSFTPWriteHeader(char* into, std::uint32_t id, QByteArrayView handle, std::uint64_t offset,
                           std::uint32_t dataLength)
{
    const qsizetype header = linuxSFTPWriteHeaderLength(handle);
    // Counts the data although it isn't in place yet: with a 4-byte handle and 65536 bytes of
    // data, 29 - 4 + 65536 = 65561.
    qToBigEndian(std::uint32_t(header - 4 + qsizetype(dataLength)), into);
    into[4] = char(LinuxSFTPType::write);
    qToBigEndian(id, into + 5);
    qToBigEndian(std::uint32_t(handle.size()), into + 9);
    // 13 is the length, type, id and handle length before it: 4 + 1 + 4 + 4.
    std::memcpy(into + 13, handle.data(), std::size_t(handle.size()));
    char* at = into + 13 + handle.size();
    qToBigEndian(offset, at);
    qToBigEndian(dataLength, at + 8);
}

QByteArray encodeSFTPWrite(std::uint32_t id, QByteArrayView handle, std::uint64_t offset, QByteArrayView data)
{
    const qsizetype header = linuxSFTPWriteHeaderLength(handle);
    // Left uninitialized because the header and the data together fill every byte.
    QByteArray packet(header + data.size(), Qt::Uninitialized);
    encodeSFTPWriteHeader(packet.data(), id, handle, offset, std::uint32_t(data.size()));
    if (!data.isEmpty())
        std::memcpy(packet.data() + header, data.data(), std::size_t(data.size()));
    return packet;
}

QByteArray encodeSFTPFStat(std::uint32_t id, QByteArrayView handle)
{
    return Writer(LinuxSFTPType::fstat).u32(id).string(handle).finish();
}

QByteArray encodeSFTPExtended(std::uint32_t id, QByteArrayView name)
{
    return Writer(LinuxSFTPType::extended).u32(id).string(name).finish();
}

// Expects four 64-bit numbers in this order, 32 bytes in all. Fewer throw; bytes after them are
// ignored.
LinuxSFTPLimits decodeSFTPLimits(QByteArrayView data)
{
    Reader in(data);
    LinuxSFTPLimits limits;
    limits.packetLength = in.u64("packet limit");
    limits.readLength = in.u64("read limit");
    limits.writeLength = in.u64("write limit");
    limits.openHandles = in.u64("handle limit");
    return limits;
}

QByteArray encodeSFTPFSetStat(std::uint32_t id, QByteArrayView handle, const LinuxSFTPAttributes& attributes)
{
    return Writer(LinuxSFTPType::fsetstat).u32(id).string(handle).attributes(attributes).finish();
}

// Copies what it keeps out of `body`, so a view from takeView() need only last for this call.
// Request types and unknown types are rejected like any malformed reply.
LinuxSFTPReply decodeSFTPReply(QByteArrayView body)
{
    Reader in(body);
    LinuxSFTPReply reply;
    const std::uint8_t type = in.u8();
    // In a version reply this field holds the server's protocol version, so `id` then carries that
    // and matches no request.
    reply.id = in.u32("request id");
    switch (LinuxSFTPType(type)) {
    case LinuxSFTPType::version:
        reply.type = LinuxSFTPType::version;
        while (!in.atEnd()) {
            const QByteArray name = in.string("extension name");
            reply.extensions.insert(name, in.string("extension data"));
        }
        return reply;
    case LinuxSFTPType::extendedReply:
        reply.type = LinuxSFTPType::extendedReply;
        // Skips the type byte and the id and keeps the rest undecoded, since its layout depends on
        // the request that was sent.
        reply.extendedData = QByteArray(body.sliced(5).data(), body.size() - 5);
        return reply;
    case LinuxSFTPType::status:
        reply.type = LinuxSFTPType::status;
        reply.status = in.u32("status code");
        // Servers before version 3 end the packet after the code.
        if (!in.atEnd()) {
            reply.message = in.string("status message");
            in.string("language tag");
        }
        break;
    case LinuxSFTPType::handle:
        reply.type = LinuxSFTPType::handle;
        reply.handle = in.string("handle");
        if (reply.handle.isEmpty() || reply.handle.size() > 256)
            malformed("handle length");
        break;
    case LinuxSFTPType::data:
        reply.type = LinuxSFTPType::data;
        reply.data = in.string("data");
        break;
    case LinuxSFTPType::attrs:
        reply.type = LinuxSFTPType::attrs;
        reply.attributes = in.attributes();
        break;
    default:
        malformed("unexpected type");
    }
    // A body longer than its fields means the two sides disagree about the layout, so it is
    // refused rather than half understood.
    if (!in.atEnd())
        malformed("trailing bytes");
    return reply;
}

void LinuxSFTPInbox::append(QByteArrayView bytes)
{
    // An empty chunk (a read that found nothing) adds nothing; before the
    // first bytes there is no buffer to copy into, and memcpy takes no null
    // pointer even for no bytes.
    if (bytes.isEmpty())
        return;
    std::memcpy(room(bytes.size()), bytes.data(), std::size_t(bytes.size()));
    added(bytes.size());
}

// Returns space for at least `count` bytes; added() must then report how many were really filled.
// Moving or replacing the buffer here invalidates every view takeView() gave out.
char* LinuxSFTPInbox::room(qsizetype count)
{
    // What was read moves to the front (at most one packet not yet whole)
    // once 2 MiB lie consumed before it, or when the end has no room: the
    // part of the buffer in use stays small, the moves rare.
    constexpr qsizetype consumedLimit = 2 * 1024 * 1024;
    // With nothing unread, both positions go back to the front without moving a byte.
    if (start_ == end_)
        start_ = end_ = 0;
    if (start_ > 0 && (start_ >= consumedLimit || capacity_ - end_ < count)) {
        std::memmove(buffer_.get(), buffer_.get() + start_, std::size_t(end_ - start_));
        end_ -= start_;
        start_ = 0;
    }
    if (capacity_ - end_ < count) {
        // By now any consumed bytes are gone from the front, so `end_` counts unread bytes only.
        // The extra 2 MiB keeps later calls from growing again: a first call for 65536 bytes
        // allocates 2097152 + 65536 = 2162688.
        const qsizetype grown = std::max(end_ + count, consumedLimit + count);
        std::unique_ptr<char[]> larger(new char[std::size_t(grown)]);
        if (end_ > 0)
            std::memcpy(larger.get(), buffer_.get(), std::size_t(end_));
        buffer_ = std::move(larger);
        capacity_ = grown;
    }
    return buffer_.get() + end_;
}

// Clamped, so a negative count (a failed read) adds nothing and a too large one stays within the
// buffer.
void LinuxSFTPInbox::added(qsizetype count)
{
    end_ += std::clamp<qsizetype>(count, 0, capacity_ - end_);
}

// Gives the next body without its length field, or nothing until the whole packet is there. The
// view points into the buffer and holds only until the next room() or append().
std::optional<QByteArrayView> LinuxSFTPInbox::takeView()
{
    if (buffered() < 4)
        return std::nullopt;
    const auto length = qFromBigEndian<std::uint32_t>(buffer_.get() + start_);
    // Checked before waiting for the body, so an absurd length fails at once instead of making the
    // inbox collect bytes for it.
    if (length == 0 || length > linuxSFTPMaxPacketLength)
        malformed("packet length");
    if (buffered() - 4 < qsizetype(length))
        return std::nullopt;
    const QByteArrayView body(buffer_.get() + start_ + 4, qsizetype(length));
    // A packet announcing 5 needs 9 buffered bytes and moves `start_` by 9.
    start_ += 4 + qsizetype(length);
    return body;
}

// As takeView(), but copied, for a caller that keeps the body while more bytes arrive.
std::optional<QByteArray> LinuxSFTPInbox::take()
{
    const std::optional<QByteArrayView> body = takeView();
    if (!body)
        return std::nullopt;
    return body->toByteArray();
}

std::uint32_t LinuxSFTPRequestBook::issue()
{
    // Ids never repeat while one is in flight; zero is left out.
    std::uint32_t id = next_++;
    // Ids whose reply has arrived but wasn't taken are skipped too; a second reply under the same
    // id would otherwise displace the first.
    while (id == 0 || waiting_.contains(id) || arrived_.contains(id))
        id = next_++;
    waiting_.insert(id, true);
    return id;
}

void LinuxSFTPRequestBook::deliver(LinuxSFTPReply reply)
{
    // Removing the id makes a second reply to the same request fail just like one nobody asked
    // for.
    if (!waiting_.remove(reply.id))
        throw LinuxManagementError::sftpFailed(QStringLiteral("SFTP reply for request %1, which is not in flight").arg(reply.id));
    arrived_.insert(reply.id, std::move(reply));
}

// Hands a reply out once, after which its id may be issued again. Nothing means it hasn't arrived,
// or was already taken.
std::optional<LinuxSFTPReply> LinuxSFTPRequestBook::take(std::uint32_t id)
{
    const auto found = arrived_.find(id);
    if (found == arrived_.end())
        return std::nullopt;
    LinuxSFTPReply reply = std::move(*found);
    arrived_.erase(found);
    return reply;
}

QString linuxSFTPStatusText(std::uint32_t code)
{
    switch (code) {
    case LinuxSFTPStatus::ok:
        return QStringLiteral("ok");
    case LinuxSFTPStatus::endOfFile:
        return QStringLiteral("end of file");
    case LinuxSFTPStatus::noSuchFile:
        return QStringLiteral("no such file or directory");
    case LinuxSFTPStatus::permissionDenied:
        return QStringLiteral("permission denied");
    case LinuxSFTPStatus::failure:
        return QStringLiteral("failure");
    case LinuxSFTPStatus::badMessage:
        return QStringLiteral("bad message");
    case LinuxSFTPStatus::noConnection:
        return QStringLiteral("no connection");
    case LinuxSFTPStatus::connectionLost:
        return QStringLiteral("connection lost");
    case LinuxSFTPStatus::unsupported:
        return QStringLiteral("operation unsupported");
    case 11:
        return QStringLiteral("file already exists");
    case 12:
        return QStringLiteral("write protected");
    // An unlisted code keeps its number in the message: 31 gives "error 31".
    default:
        return QStringLiteral("error %1").arg(code);
    }
}

} // namespace tw
