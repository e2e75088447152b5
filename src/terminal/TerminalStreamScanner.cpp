#include "terminal/TerminalStreamScanner.h"

#include <QUrl>

#include <cstring>

namespace tw {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1a;

bool startsString(char c) { return c == ']' || c == 'X' || c == '^' || c == '_'; }

std::optional<int> parseDecimal(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

void TerminalStreamScanner::reset()
{
    state_ = State::ground;
    heldEscape_ = false;
    oscPayload_.clear();
    csiLength_ = 0;
    csiTooLong_ = false;
}

void TerminalStreamScanner::feed(const char* data, std::size_t length, Sink& sink)
{
    const char* p = data;
    const char* const end = data + length;
    const char* run = nullptr;

    auto beginRun = [&](const char* at) {
        if (!run)
            run = at;
    };
    auto flushRun = [&](const char* upTo) {
        if (run && upTo > run)
            sink.passthrough(run, std::size_t(upTo - run));
        run = nullptr;
    };
    auto emitHeldEscape = [&] {
        static const char esc = kEsc;
        sink.passthrough(&esc, 1);
    };
    auto startOSC = [&] {
        oscPayload_.clear();
        state_ = State::osc;
    };
    auto endString = [&](bool isOSC) {
        if (isOSC) {
            if (auto event = parseOSC(oscPayload_))
                sink.event(*event);
        }
        oscPayload_.clear();
        if (oscPayload_.capacity() > 4096)
            oscPayload_.squeeze();
        state_ = State::ground;
    };

    while (p < end) {
        switch (state_) {
        case State::ground: {
            beginRun(p);
            const auto* esc = static_cast<const char*>(std::memchr(p, kEsc, std::size_t(end - p)));
            if (!esc) {
                p = end;
                break;
            }
            p = esc;
            if (p + 1 == end) {
                // The next byte decides whether this ESC reaches the engine.
                flushRun(p);
                state_ = State::escape;
                heldEscape_ = true;
                p = end;
                break;
            }
            const char next = p[1];
            if (next == kEsc) {
                // ESC ESC: the second one starts over, the first is void.
                flushRun(p);
                ++p;
                break;
            }
            if (startsString(next)) {
                flushRun(p);
                p += 2;
                if (next == ']')
                    startOSC();
                else
                    state_ = State::ignoredString;
                break;
            }
            ++p;
            state_ = State::escape;
            break;
        }
        case State::escape: {
            const char c = *p;
            if (heldEscape_) {
                heldEscape_ = false;
                if (c == kEsc) {
                    state_ = State::ground;
                    break;
                }
                if (startsString(c)) {
                    ++p;
                    if (c == ']')
                        startOSC();
                    else
                        state_ = State::ignoredString;
                    break;
                }
                emitHeldEscape();
            }
            beginRun(p);
            if (c == kEsc) {
                state_ = State::ground; // a new escape; ground looks at it again
                break;
            }
            ++p;
            if (c == '[') {
                state_ = State::csi;
                csiLength_ = 0;
                csiTooLong_ = false;
            } else if (c == 'P') {
                state_ = State::dcs;
            } else if (c >= 0x20 && c <= 0x2f) {
                state_ = State::escapeIntermediate;
            } else if (c == 'c') {
                // A full reset: the engine resets itself; what it does not
                // know of ends here too.
                state_ = State::ground;
                flushRun(p);
                sink.event(TerminalSynchronizedOutputEvent{false});
                sink.event(TerminalHyperlinkEvent{});
            } else if (c == kCan || c == kSub) {
                state_ = State::ground;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                // executed in place; the escape goes on
            } else {
                state_ = State::ground;
            }
            break;
        }
        case State::escapeIntermediate: {
            beginRun(p);
            const char c = *p;
            if (c == kEsc) {
                state_ = State::ground;
                break;
            }
            ++p;
            if ((c >= 0x30 && c <= 0x7e) || c == kCan || c == kSub)
                state_ = State::ground;
            break;
        }
        case State::csi: {
            beginRun(p);
            while (p < end) {
                const char c = *p;
                if (c == kEsc) {
                    state_ = State::ground; // aborted by a new escape
                    break;
                }
                ++p;
                if (c == kCan || c == kSub) {
                    state_ = State::ground;
                    break;
                }
                if (c >= 0x20 && c <= 0x3f) {
                    if (csiLength_ < int(sizeof csiParams_))
                        csiParams_[csiLength_++] = c;
                    else
                        csiTooLong_ = true;
                } else if (c >= 0x40 && c <= 0x7e) {
                    state_ = State::ground;
                    if (auto event = csiEvent(c)) {
                        flushRun(p);
                        sink.event(*event);
                    }
                    break;
                }
            }
            break;
        }
        case State::dcs: {
            beginRun(p);
            const auto* esc = static_cast<const char*>(std::memchr(p, kEsc, std::size_t(end - p)));
            if (!esc) {
                p = end;
                break;
            }
            p = esc;
            if (p + 1 == end) {
                flushRun(p);
                state_ = State::dcsEscape;
                p = end;
                break;
            }
            if (p[1] == '\\') {
                p += 2;
                state_ = State::ground;
            } else {
                // The string is aborted; the ESC starts a new sequence.
                ++p;
                state_ = State::escape;
            }
            break;
        }
        case State::dcsEscape: {
            emitHeldEscape();
            if (*p == '\\') {
                beginRun(p);
                ++p;
                state_ = State::ground;
            } else {
                state_ = State::escape;
            }
            break;
        }
        case State::osc:
        case State::oscOverflow:
        case State::ignoredString: {
            const bool collecting = state_ == State::osc;
            const char* chunk = p;
            while (p < end && static_cast<unsigned char>(*p) >= 0x20)
                ++p;
            if (collecting && p > chunk) {
                const auto n = qsizetype(p - chunk);
                if (std::size_t(oscPayload_.size() + n) > maximumOSCBytes) {
                    oscPayload_.clear();
                    oscPayload_.squeeze();
                    state_ = State::oscOverflow;
                } else {
                    oscPayload_.append(chunk, n);
                }
            }
            if (p == end)
                break;
            const char c = *p++;
            if (c == kBel) {
                endString(state_ == State::osc);
            } else if (c == kEsc) {
                state_ = state_ == State::osc ? State::oscEscape
                       : state_ == State::oscOverflow ? State::oscOverflowEscape
                                                       : State::ignoredStringEscape;
            } else if (c == kCan || c == kSub) {
                endString(false);
            }
            // other control bytes inside a string are ignored
            break;
        }
        case State::oscEscape:
        case State::oscOverflowEscape:
        case State::ignoredStringEscape: {
            const bool complete = state_ == State::oscEscape;
            if (*p == '\\') {
                ++p;
                endString(complete);
            } else {
                // An ESC that is not ST ends the string unfinished and starts
                // a new sequence of its own.
                endString(false);
                state_ = State::escape;
                heldEscape_ = true;
            }
            break;
        }
        }
    }
    flushRun(end);
}

std::optional<TerminalStreamEvent> TerminalStreamScanner::csiEvent(char final) const
{
    if (csiTooLong_)
        return std::nullopt;
    const QByteArrayView params(csiParams_, csiLength_);
    if ((final == 'h' || final == 'l') && params.startsWith('?')) {
        QByteArrayView list = params.sliced(1);
        while (true) {
            const qsizetype split = list.indexOf(';');
            if (parseDecimal(split < 0 ? list : list.first(split)) == 2026)
                return TerminalSynchronizedOutputEvent{final == 'h'};
            if (split < 0)
                break;
            list = list.sliced(split + 1);
        }
    } else if (final == 'J' && params == "3") {
        return TerminalEraseScrollbackEvent{};
    }
    return std::nullopt;
}

std::optional<TerminalStreamEvent> TerminalStreamScanner::parseOSC(const QByteArray& payload)
{
    const qsizetype semicolon = payload.indexOf(';');
    const QByteArrayView command = semicolon < 0 ? QByteArrayView(payload) : QByteArrayView(payload).first(semicolon);
    const QByteArrayView rest = semicolon < 0 ? QByteArrayView() : QByteArrayView(payload).sliced(semicolon + 1);
    const auto number = parseDecimal(command);
    if (!number)
        return std::nullopt;

    switch (*number) {
    case 0:
    case 2:
        if (semicolon < 0)
            return std::nullopt;
        return TerminalTitleEvent{QString::fromUtf8(rest)};
    case 7: {
        if (rest.isEmpty())
            return TerminalWorkingDirectoryEvent{std::nullopt};
        const QString text = QString::fromUtf8(rest);
        if (text.startsWith(QLatin1String("file://"), Qt::CaseInsensitive)) {
            const QUrl url(text);
            if (!url.isValid())
                return std::nullopt;
            const QString path = url.path(QUrl::FullyDecoded);
            if (path.isEmpty())
                return TerminalWorkingDirectoryEvent{std::nullopt};
            return TerminalWorkingDirectoryEvent{path};
        }
        return TerminalWorkingDirectoryEvent{text};
    }
    case 8: {
        if (semicolon < 0)
            return std::nullopt;
        const qsizetype split = rest.indexOf(';');
        if (split < 0)
            return std::nullopt;
        TerminalHyperlinkEvent link;
        link.uri = QString::fromUtf8(rest.sliced(split + 1));
        QByteArrayView params = rest.first(split);
        while (!params.isEmpty()) {
            const qsizetype colon = params.indexOf(':');
            const QByteArrayView param = colon < 0 ? params : params.first(colon);
            if (param.startsWith("id="))
                link.id = QString::fromUtf8(param.sliced(3));
            if (colon < 0)
                break;
            params = params.sliced(colon + 1);
        }
        return link;
    }
    case 52: {
        const qsizetype split = rest.indexOf(';');
        if (split < 0)
            return std::nullopt;
        const QByteArrayView data = rest.sliced(split + 1);
        if (data.isEmpty() || data == "?")
            return std::nullopt;
        auto decoded = QByteArray::fromBase64Encoding(data.toByteArray(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return std::nullopt;
        return TerminalClipboardWriteEvent{*decoded};
    }
    case 133: {
        if (rest.isEmpty())
            return std::nullopt;
        const char mark = rest.front();
        if (mark < 'A' || mark > 'D')
            return std::nullopt;
        TerminalPromptMarkEvent event{mark, std::nullopt};
        if (mark == 'D' && rest.size() > 2 && rest[1] == ';') {
            QByteArrayView code = rest.sliced(2);
            const qsizetype more = code.indexOf(';');
            if (more >= 0)
                code = code.first(more);
            const bool negative = code.startsWith('-');
            if (auto value = parseDecimal(negative ? code.sliced(1) : code))
                event.exitCode = negative ? -*value : *value;
        }
        return event;
    }
    default:
        return std::nullopt;
    }
}

} // namespace tw
