// The SFTP reply side on any bytes from the server: the inbox cuts the
// stream into packet bodies, each body is decoded, replies are filed against
// the requests in flight. The first byte picks how the stream is cut; the
// bodies taken (and where the stream is refused) must not depend on it. The
// only failure any step may report is LinuxManagementError.

#include "linux/LinuxManagementError.h"
#include "linux/files/LinuxSFTPPacket.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tw;

namespace {

struct Cut {
    std::vector<QByteArray> bodies;
    bool refused = false;
};

// Feeds the stream in pieces of `step` bytes (all at once for 0) and takes
// every whole body after each piece.
Cut cut(const char* bytes, std::size_t length, std::size_t step)
{
    Cut result;
    LinuxSFTPInbox inbox;
    const std::size_t piece = step == 0 ? length : step;
    try {
        for (std::size_t at = 0; at < length || (length == 0 && at == 0); at += piece) {
            const std::size_t n = std::min(piece, length - at);
            inbox.append(QByteArrayView(bytes + at, qsizetype(n)));
            while (auto body = inbox.take()) {
                if (body->isEmpty() || std::uint32_t(body->size()) > linuxSFTPMaxPacketLength)
                    std::abort();
                result.bodies.push_back(std::move(*body));
            }
            if (inbox.buffered() < 0)
                std::abort();
            if (length == 0)
                break;
        }
    } catch (const LinuxManagementError&) {
        result.refused = true;
    }
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t step = data[0] % 9u; // 0: the whole stream at once
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    const Cut whole = cut(bytes, length, 0);
    const Cut pieces = cut(bytes, length, step);
    if (whole.bodies != pieces.bodies || whole.refused != pieces.refused)
        std::abort();

    LinuxSFTPRequestBook book;
    std::vector<std::uint32_t> issued;
    for (int i = 0; i < 4; ++i)
        issued.push_back(book.issue());
    for (const QByteArray& body : whole.bodies) {
        try {
            LinuxSFTPReply reply = decodeSFTPReply(body);
            switch (reply.type) {
            case LinuxSFTPType::handle:
                if (reply.handle.isEmpty() || reply.handle.size() > 256)
                    std::abort();
                break;
            case LinuxSFTPType::extendedReply:
                (void)decodeSFTPLimits(reply.extendedData);
                break;
            case LinuxSFTPType::status:
                (void)linuxSFTPStatusText(reply.status);
                break;
            default:
                break;
            }
            const std::uint32_t id = reply.id;
            const bool inFlight = book.isWaiting(id);
            try {
                book.deliver(std::move(reply));
                if (!inFlight)
                    std::abort();
                if (!book.take(id))
                    std::abort();
            } catch (const LinuxManagementError&) {
                if (inFlight)
                    std::abort();
            }
        } catch (const LinuxManagementError&) {
        }
    }
    return 0;
}
