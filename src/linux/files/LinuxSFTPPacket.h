#pragma once

// SFTP protocol version 3 packets as bytes: the requests our own SFTP
// channel sends (LinuxSFTPChannel) and the replies it reads, with no I/O.
// Every packet on the wire is a 32-bit length followed by that many bytes:
// a type byte and the type's fields (big-endian integers, strings with a
// 32-bit length).

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace tw {

enum class LinuxSFTPType : std::uint8_t {
    init = 1,
    version = 2,
    open = 3,
    close = 4,
    read = 5,
    write = 6,
    fstat = 8,
    fsetstat = 10,
    status = 101,
    handle = 102,
    data = 103,
    name = 104,
    attrs = 105,
    extended = 200,
    extendedReply = 201,
};

// Open flags of version 3.
namespace LinuxSFTPOpenFlag {
inline constexpr std::uint32_t read = 0x01;
inline constexpr std::uint32_t write = 0x02;
inline constexpr std::uint32_t append = 0x04;
inline constexpr std::uint32_t create = 0x08;
inline constexpr std::uint32_t truncate = 0x10;
inline constexpr std::uint32_t exclusive = 0x20;
} // namespace LinuxSFTPOpenFlag

// Status codes of version 3.
namespace LinuxSFTPStatus {
inline constexpr std::uint32_t ok = 0;
inline constexpr std::uint32_t endOfFile = 1;
inline constexpr std::uint32_t noSuchFile = 2;
inline constexpr std::uint32_t permissionDenied = 3;
inline constexpr std::uint32_t failure = 4;
inline constexpr std::uint32_t badMessage = 5;
inline constexpr std::uint32_t noConnection = 6;
inline constexpr std::uint32_t connectionLost = 7;
inline constexpr std::uint32_t unsupported = 8;
} // namespace LinuxSFTPStatus

// The attributes a packet carries; absent fields are left out of the flags.
struct LinuxSFTPAttributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> ownerID;
    std::optional<std::uint32_t> groupID;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> accessTime;
    std::optional<std::uint32_t> modifiedTime;

    friend bool operator==(const LinuxSFTPAttributes&, const LinuxSFTPAttributes&) = default;
};

// The largest packet the channel accepts from the server: a data reply of
// the largest read it asks for, with room for its header. A length beyond
// it is a broken or hostile stream, never a reason to allocate.
inline constexpr std::uint32_t linuxSFTPMaxPacketLength = 256 * 1024 + 1024;

// Requests, each a whole packet with its length in front.
QByteArray encodeSFTPInit(std::uint32_t version);
QByteArray encodeSFTPOpen(std::uint32_t id, QByteArrayView path, std::uint32_t flags,
                          const LinuxSFTPAttributes& attributes);
QByteArray encodeSFTPClose(std::uint32_t id, QByteArrayView handle);
QByteArray encodeSFTPRead(std::uint32_t id, QByteArrayView handle, std::uint64_t offset, std::uint32_t length);
QByteArray encodeSFTPWrite(std::uint32_t id, QByteArrayView handle, std::uint64_t offset, QByteArrayView data);
// A WRITE request in place: its first linuxSFTPWriteHeaderLength(handle)
// bytes, written at `into`, to be followed directly by the `dataLength`
// bytes of data, make the same packet as encodeSFTPWrite().
qsizetype linuxSFTPWriteHeaderLength(QByteArrayView handle);
void encodeSFTPWriteHeader(char* into, std::uint32_t id, QByteArrayView handle, std::uint64_t offset,
                           std::uint32_t dataLength);
QByteArray encodeSFTPFStat(std::uint32_t id, QByteArrayView handle);
// An extension request with no fields of its own (such as
// "limits@openssh.com").
QByteArray encodeSFTPExtended(std::uint32_t id, QByteArrayView name);
QByteArray encodeSFTPFSetStat(std::uint32_t id, QByteArrayView handle, const LinuxSFTPAttributes& attributes);

// One reply from the server. `id` is the request it answers (for VERSION,
// the protocol version); which other fields are set follows `type`.
struct LinuxSFTPReply {
    LinuxSFTPType type = LinuxSFTPType::status;
    std::uint32_t id = 0;
    std::uint32_t status = LinuxSFTPStatus::ok;
    QByteArray message;
    QByteArray handle;
    QByteArray data;
    LinuxSFTPAttributes attributes;
    // VERSION: the extensions the server names, with their data.
    QHash<QByteArray, QByteArray> extensions;
    // EXTENDED_REPLY: its fields, undecoded.
    QByteArray extendedData;
};

// What a server answers to "limits@openssh.com": the largest packet, read
// and write it takes (0: no limit told). Throws LinuxManagementError::
// sftpFailed for a truncated answer.
struct LinuxSFTPLimits {
    std::uint64_t packetLength = 0;
    std::uint64_t readLength = 0;
    std::uint64_t writeLength = 0;
    std::uint64_t openHandles = 0;
};
LinuxSFTPLimits decodeSFTPLimits(QByteArrayView data);

// Decodes the body of one packet (the bytes after its length). Throws
// LinuxManagementError::sftpFailed for a truncated body, an unknown type,
// or bytes left over.
LinuxSFTPReply decodeSFTPReply(QByteArrayView body);

// Bytes read from the channel, cut into packet bodies. The channel reads
// straight into its end (room() and added()), and bodies are handed out
// as views of it, so the bytes are not copied on their way through.
class LinuxSFTPInbox {
public:
    void append(QByteArrayView bytes);
    // Space for up to `count` more bytes at the end, valid until the next
    // call; added() keeps the first `count` of them.
    char* room(qsizetype count);
    void added(qsizetype count);
    // The next whole packet's body; none while it has not fully arrived.
    // Throws LinuxManagementError::sftpFailed for a length of zero or above
    // linuxSFTPMaxPacketLength.
    std::optional<QByteArray> take();
    // The same as a view of the buffer, valid until bytes are added again.
    std::optional<QByteArrayView> takeView();
    qsizetype buffered() const { return end_ - start_; }

private:
    // Left uninitialised: only the front that reads reach is ever touched.
    std::unique_ptr<char[]> buffer_;
    qsizetype capacity_ = 0;
    qsizetype start_ = 0;
    qsizetype end_ = 0;
};

// The requests in flight and replies that arrived before their turn. A
// reply for an id that is not in flight is a protocol failure.
class LinuxSFTPRequestBook {
public:
    std::uint32_t issue();
    // Files a reply; throws LinuxManagementError::sftpFailed when its id is
    // not in flight.
    void deliver(LinuxSFTPReply reply);
    // The reply of `id`, once delivered; it is no longer in flight then.
    std::optional<LinuxSFTPReply> take(std::uint32_t id);
    int inFlight() const { return int(waiting_.size()); }
    bool isWaiting(std::uint32_t id) const { return waiting_.contains(id); }

private:
    std::uint32_t next_ = 1;
    QHash<std::uint32_t, bool> waiting_;
    QHash<std::uint32_t, LinuxSFTPReply> arrived_;
};

// The text of a status code for an error message.
QString linuxSFTPStatusText(std::uint32_t code);

} // namespace tw
