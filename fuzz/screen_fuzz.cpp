// The terminal screen (scanner, libvterm, screen model) on any bytes, with
// resizes between them. The input is a list of records: a length byte and
// that many bytes to feed, or a zero length byte followed by the new row and
// column counts. After every record the cursor must be on the screen.

#include "terminal/TerminalScreen.h"

#include <cstdint>
#include <cstdlib>

using namespace tw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TerminalScreen screen(24, 80, 200);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = data[at++];
        if (length == 0) {
            if (size - at < 2)
                break;
            screen.resize(1 + data[at] % 60, 1 + data[at + 1] % 160);
            at += 2;
        } else {
            const std::size_t n = std::min(length, size - at);
            screen.feed(reinterpret_cast<const char*>(data + at), n);
            at += n;
        }
        const TerminalCursor cursor = screen.cursor();
        if (cursor.line < screen.screenTopLine() || cursor.line >= screen.endLine() || cursor.column < 0
            || cursor.column >= screen.columns())
            std::abort();
    }
    // Read everything back, as drawing and copying do.
    (void)screen.takeDamage();
    for (qint64 line = screen.firstLine(); line < screen.endLine(); ++line)
        (void)screen.lineText(line);
    (void)screen.styledBufferBytes();
    return 0;
}
