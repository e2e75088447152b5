// The stream scanner on any bytes, cut into chunks at places the input
// chooses. It must give the same result whatever the cutting, and what it
// passes on must never make libvterm's parser start a string the scanner
// did not see (OSC, SOS, PM, APC) nor a CSI with more arguments than the
// scanner allows.

#include "terminal/TerminalStreamScanner.h"

#include <vterm.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tw;

namespace {

struct Recorder : TerminalStreamScanner::Sink {
    std::string passed;
    std::vector<TerminalStreamEvent> events;
    void passthrough(const char* data, std::size_t length) override { passed.append(data, length); }
    void event(const TerminalStreamEvent& event) override { events.push_back(event); }
};

// libvterm's parser alone, with callbacks that fail on what must not reach it.
int onText(const char* bytes, std::size_t length, void*)
{
    std::size_t eaten = 0;
    while (eaten < length && static_cast<unsigned char>(bytes[eaten]) >= 0x20 && bytes[eaten] != 0x7f)
        ++eaten;
    return int(eaten);
}
int onControl(unsigned char, void*) { return 1; }
int onEscape(const char*, std::size_t, void*) { return 1; }
int onCsi(const char*, const long[], int argcount, const char*, char, void*)
{
    if (argcount > TerminalStreamScanner::maximumCSIArguments)
        std::abort();
    return 1;
}
int onString(VTermStringFragment, void*) { std::abort(); }
int onOsc(int, VTermStringFragment, void*) { std::abort(); }
int onDcs(const char*, std::size_t, VTermStringFragment, void*) { return 1; }

const VTermParserCallbacks parserCallbacks = {
    onText, onControl, onEscape, onCsi, onOsc, onDcs, onString, onString, onString, nullptr,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the chunk length pattern.
    const unsigned step = 1u + data[0] % 17u;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    TerminalStreamScanner whole;
    Recorder wholeResult;
    whole.feed(bytes, length, wholeResult);

    TerminalStreamScanner chunked;
    Recorder chunkedResult;
    for (std::size_t at = 0, n = 0; at < length; at += n) {
        n = std::min<std::size_t>(length - at, step + (at % 3));
        chunked.feed(bytes + at, n, chunkedResult);
    }
    if (wholeResult.passed != chunkedResult.passed || wholeResult.events != chunkedResult.events)
        std::abort();

    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    vterm_parser_set_callbacks(vt, &parserCallbacks, nullptr);
    vterm_input_write(vt, wholeResult.passed.data(), wholeResult.passed.size());
    vterm_free(vt);
    return 0;
}
