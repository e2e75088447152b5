// The SFTP version 3 packets of our own channel: requests byte for byte,
// replies decoded or refused when truncated, oversized or left over, and
// replies matched to the requests in flight.

#include "linux/LinuxManagementError.h"
#include "linux/files/LinuxSFTPPacket.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tw::test {
namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A WRITE whose header is written in front of data already in place.
QByteArray writtenInPlace(std::uint32_t id, QByteArrayView handle, std::uint64_t offset, QByteArrayView data)
{
    const qsizetype header = linuxSFTPWriteHeaderLength(handle);
    QByteArray packet(header + data.size(), '\xee');
    std::memcpy(packet.data() + header, data.data(), std::size_t(data.size()));
    encodeSFTPWriteHeader(packet.data(), id, handle, offset, std::uint32_t(data.size()));
    return packet;
}

TEST(LinuxSFTPPacket, RequestsAreEncodedByteForByte)
{
    LinuxSFTPAttributes mode;
    mode.permissions = 0664;
    LinuxSFTPAttributes all;
    all.size = 5;
    all.ownerID = 1000;
    all.groupID = 100;
    all.permissions = 0600;
    all.accessTime = 1;
    all.modifiedTime = 2;
    // An owner without a group, or one time without the other, is left out.
    LinuxSFTPAttributes halves;
    halves.ownerID = 7;
    halves.modifiedTime = 9;

    const struct {
        const char* name;
        QByteArray packet;
        const char* expected;
    } cases[] = {
        {"init", encodeSFTPInit(3), "00000005 01 00000003"},
        {"open exclusive with mode",
         encodeSFTPOpen(7, "/a", LinuxSFTPOpenFlag::write | LinuxSFTPOpenFlag::create | LinuxSFTPOpenFlag::exclusive,
                        mode),
         "00000017 03 00000007 00000002 2f61 0000002a 00000004 000001b4"},
        {"open for reading", encodeSFTPOpen(1, "x", LinuxSFTPOpenFlag::read, {}),
         "00000012 03 00000001 00000001 78 00000001 00000000"},
        {"fsetstat with every field", encodeSFTPFSetStat(2, "h", all),
         "0000002a 0a 00000002 00000001 68 0000000f 0000000000000005 000003e8 00000064 00000180 00000001 00000002"},
        {"fsetstat with halves", encodeSFTPFSetStat(2, "h", halves), "0000000e 0a 00000002 00000001 68 00000000"},
        {"write", encodeSFTPWrite(0xfffffffe, "hd", 0x100000000ull, "xyz"),
         "0000001a 06 fffffffe 00000002 6864 0000000100000000 00000003 78797a"},
        {"write made in place", writtenInPlace(0xfffffffe, "hd", 0x100000000ull, "xyz"),
         "0000001a 06 fffffffe 00000002 6864 0000000100000000 00000003 78797a"},
        {"read", encodeSFTPRead(9, "hd", 65536, 32768), "00000017 05 00000009 00000002 6864 0000000000010000 00008000"},
        {"close", encodeSFTPClose(4, "hd"), "0000000b 04 00000004 00000002 6864"},
        {"fstat", encodeSFTPFStat(5, "hd"), "0000000b 08 00000005 00000002 6864"},
        {"extension", encodeSFTPExtended(6, "ab"), "0000000b c8 00000006 00000002 6162"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.packet.toHex(0x20).toStdString(), hex(c.expected).toHex(0x20).toStdString()) << c.name;
}

TEST(LinuxSFTPPacket, RepliesDecode)
{
    const LinuxSFTPReply status = decodeSFTPReply(hex("65 00000003 00000004 00000003 626164 00000000"));
    EXPECT_EQ(status.type, LinuxSFTPType::status);
    EXPECT_EQ(status.id, 3u);
    EXPECT_EQ(status.status, LinuxSFTPStatus::failure);
    EXPECT_EQ(status.message, "bad");

    // Servers before version 3 end a status after its code.
    EXPECT_EQ(decodeSFTPReply(hex("65 00000003 00000001")).status, LinuxSFTPStatus::endOfFile);

    EXPECT_EQ(decodeSFTPReply(hex("66 00000001 00000004 00000000")).handle, hex("00000000"));
    EXPECT_EQ(decodeSFTPReply(hex("67 00000002 00000003 616263")).data, "abc");
    EXPECT_EQ(decodeSFTPReply(hex("67 00000002 00000000")).data, "");

    const LinuxSFTPReply attrs =
        decodeSFTPReply(hex("69 00000005 80000006 000003e8 00000064 000081b4 00000001 00000001 61 00000000"));
    EXPECT_EQ(attrs.attributes.ownerID, 1000u);
    EXPECT_EQ(attrs.attributes.permissions, 0100664u);
    EXPECT_FALSE(attrs.attributes.size);

    const LinuxSFTPReply version = decodeSFTPReply(hex("02 00000003 00000004 6e616d65 00000001 31"));
    EXPECT_EQ(version.type, LinuxSFTPType::version);
    EXPECT_EQ(version.id, 3u);
    EXPECT_EQ(version.extensions.value("name"), "1");

    // A server's limits: packet, read, write, open handles.
    const LinuxSFTPReply limits = decodeSFTPReply(
        hex("c9 00000007 0000000000040000 000000000003fc00 000000000003fc00 0000000000000000"));
    EXPECT_EQ(limits.type, LinuxSFTPType::extendedReply);
    EXPECT_EQ(limits.id, 7u);
    const LinuxSFTPLimits told = decodeSFTPLimits(limits.extendedData);
    EXPECT_EQ(told.packetLength, 262144u);
    EXPECT_EQ(told.readLength, 261120u);
    EXPECT_EQ(told.writeLength, 261120u);
    EXPECT_EQ(told.openHandles, 0u);
    EXPECT_THROW(decodeSFTPLimits(hex("0000000000040000 000000000003fc00")), LinuxManagementError);
}

TEST(LinuxSFTPPacket, MalformedRepliesAreRefused)
{
    const struct {
        const char* name;
        const char* body;
    } cases[] = {
        {"empty", ""},
        {"type only", "65"},
        {"truncated id", "65 0000"},
        {"status without its code", "65 00000001"},
        {"message longer than the packet", "65 00000001 00000004 00000010 6162"},
        {"data longer than the packet", "67 00000001 ffffffff 6162"},
        {"empty handle", "66 00000001 00000000"},
        {"handle beyond 256 bytes", "66 00000001 00000101"},
        {"attributes cut short", "69 00000001 00000001 0000"},
        {"trailing bytes", "67 00000001 00000001 61 ff"},
        {"a request type", "03 00000001"},
        {"unknown type", "c8 00000001"},
    };
    for (const auto& c : cases) {
        try {
            decodeSFTPReply(hex(c.body));
            ADD_FAILURE() << c.name << " decoded";
        } catch (const LinuxManagementError& error) {
            EXPECT_EQ(error.value(), LinuxManagementError::Case::sftpFailed) << c.name;
        }
    }
}

TEST(LinuxSFTPPacket, InboxCutsPacketsAsTheyArrive)
{
    LinuxSFTPInbox inbox;
    const QByteArray two = hex("00000005 65 00000001") + hex("00000009 67 00000002 00000000");
    // An empty chunk (a read that found nothing), before any bytes and
    // between them, adds nothing.
    inbox.append(QByteArrayView());
    EXPECT_EQ(inbox.buffered(), 0);
    EXPECT_FALSE(inbox.take());
    // Byte by byte: nothing until a packet is whole.
    QList<QByteArray> bodies;
    for (char byte : two) {
        inbox.append(QByteArrayView(&byte, 1));
        inbox.append(QByteArrayView(two.constData(), 0));
        while (std::optional<QByteArray> body = inbox.take())
            bodies << *body;
    }
    ASSERT_EQ(bodies.size(), 2);
    EXPECT_EQ(bodies[0], hex("65 00000001"));
    EXPECT_EQ(bodies[1], hex("67 00000002 00000000"));
    EXPECT_EQ(inbox.buffered(), 0);

    // A length of zero or beyond the largest accepted packet breaks the stream.
    for (const char* length : {"00000000", "00040401", "ffffffff"}) {
        LinuxSFTPInbox broken;
        broken.append(hex(length));
        EXPECT_THROW(broken.take(), LinuxManagementError) << length;
    }
    LinuxSFTPInbox largest;
    largest.append(hex("00040400"));
    EXPECT_FALSE(largest.take());
}

TEST(LinuxSFTPPacket, RepliesAreMatchedToRequestsInFlight)
{
    LinuxSFTPRequestBook book;
    const std::uint32_t first = book.issue();
    const std::uint32_t second = book.issue();
    EXPECT_NE(first, second);
    EXPECT_EQ(book.inFlight(), 2);

    // Out of order: the later answer waits for its turn.
    LinuxSFTPReply late;
    late.id = second;
    book.deliver(late);
    EXPECT_FALSE(book.take(first));
    LinuxSFTPReply early;
    early.id = first;
    book.deliver(early);
    EXPECT_EQ(book.take(first)->id, first);
    EXPECT_EQ(book.take(second)->id, second);
    EXPECT_FALSE(book.take(second));
    EXPECT_EQ(book.inFlight(), 0);

    // A status for an id never issued, or answered twice, is refused.
    LinuxSFTPReply stray;
    stray.id = 999;
    EXPECT_THROW(book.deliver(stray), LinuxManagementError);
    EXPECT_THROW(book.deliver(early), LinuxManagementError);
}

} // namespace
} // namespace tw::test
