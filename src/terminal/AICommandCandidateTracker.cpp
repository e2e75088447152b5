#include "terminal/AICommandCandidateTracker.h"

namespace tw {

void AICommandCandidateTracker::consume(const QByteArray& bytes, bool secure)
{
    if (bytes.isEmpty())
        return;
    if (secure) {
        pendingBytes.clear();
        escapeState = EscapeState::normal;
        return;
    }
    for (const char raw : bytes) {
        const auto c = static_cast<unsigned char>(raw);
        switch (escapeState) {
        case EscapeState::normal:
            if (c == 0x08 || c == 0x7f) {
                // Remove the last character, with all its UTF-8 bytes.
                while (!pendingBytes.isEmpty()) {
                    const auto last = static_cast<unsigned char>(pendingBytes.back());
                    pendingBytes.chop(1);
                    if ((last & 0xc0) != 0x80)
                        break;
                }
            } else if (c == 0x0a || c == 0x0d) {
                const QString line = QString::fromUtf8(pendingBytes).trimmed();
                if (!line.isEmpty())
                    lastSubmittedCommand = line;
                pendingBytes.clear();
            } else if (c == 0x1b) {
                escapeState = EscapeState::escape;
            } else if (c == 0x09 || c >= 0x20) {
                pendingBytes.append(char(c));
            }
            break;
        case EscapeState::escape:
            escapeState = c == '[' ? EscapeState::controlSequence
                        : c == ']' ? EscapeState::operatingSystemCommand
                                   : EscapeState::normal;
            break;
        case EscapeState::controlSequence:
            if (c >= 0x40 && c <= 0x7e)
                escapeState = EscapeState::normal;
            break;
        case EscapeState::operatingSystemCommand:
            if (c == 0x07)
                escapeState = EscapeState::normal;
            else if (c == 0x1b)
                escapeState = EscapeState::operatingSystemCommandEscape;
            break;
        case EscapeState::operatingSystemCommandEscape:
            escapeState = c == '\\' ? EscapeState::normal : EscapeState::operatingSystemCommand;
            break;
        }
    }
}

void AICommandCandidateTracker::reset()
{
    pendingBytes.clear();
    escapeState = EscapeState::normal;
}

} // namespace tw
