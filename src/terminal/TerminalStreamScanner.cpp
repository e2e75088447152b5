#include "terminal/TerminalStreamScanner.h"

#include <QUrl>

#include <cstring>

namespace tw {

namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;
constexpr char kSub = 0x1a;

constexpr char kDel = 0x7f;

// After ESC (with no intermediate), these start a string: OSC, SOS, PM, APC.
// ESC P (DCS) starts one too, but that is passed through.
bool startsString(char c) { return c == ']' || c == 'X' || c == '^' || c == '_'; }

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20; }
bool isHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool isIntermediate(char c) { return c >= 0x20 && c <= 0x2f; }
bool isFinal(char c) { return c >= 0x40 && c <= 0x7e; }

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
    escapeHeld_ = false;
    oscPayload_.clear();
    csiLength_ = 0;
    csiTooLong_ = false;
    csiDropped_ = false;
    printedCharacter_ = false;
    scrollingRegionSet_ = false;
}

void TerminalStreamScanner::startCSI()
{
    state_ = State::csiLeader;
    csiLength_ = 0;
    csiTooLong_ = false;
    csiArguments_ = 1;
    csiDigits_ = 0;
    csiLeadingZero_ = false;
    csiLeader_ = false;
    csiIntermediate_ = false;
    csiDropped_ = false;
}

void TerminalStreamScanner::feed(const char* data, std::size_t length, Sink& sink)
{
    static const char escByte = kEsc;
    static const char canByte = kCan;

    const char* p = data;
    const char* const end = data + length;
    // The start of the bytes passed through and not yet handed to the sink.
    const char* run = nullptr;
    // A held ESC of this chunk that ends the run: it is passed with the run
    // when the next byte shows that it may be, else the run is cut before it.
    const char* heldAt = nullptr;

    auto releaseHeld = [&] {
        if (!heldAt)
            return;
        if (run && heldAt > run)
            sink.passthrough(run, std::size_t(heldAt - run));
        run = nullptr;
        heldAt = nullptr;
    };
    auto flushRun = [&] {
        releaseHeld();
        if (run && p > run)
            sink.passthrough(run, std::size_t(p - run));
        run = nullptr;
    };
    // The byte at p goes through; the caller steps past it.
    auto pass = [&] {
        if (!run)
            run = p;
    };
    // The byte at p is kept from the engine; the caller steps past it.
    auto drop = [&] { flushRun(); };
    // A byte of our own, before the one at p.
    auto insert = [&](const char& byte) {
        flushRun();
        sink.passthrough(&byte, 1);
    };
    auto recordCSI = [&](char c) {
        if (csiLength_ < int(sizeof csiParams_))
            csiParams_[csiLength_++] = c;
        else
            csiTooLong_ = true;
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
    auto fullReset = [&] {
        // The engine resets itself; what it does not know of ends here too.
        state_ = State::ground;
        printedCharacter_ = false;
        scrollingRegionSet_ = false;
        flushRun();
        sink.event(TerminalSynchronizedOutputEvent{false});
        sink.event(TerminalHyperlinkEvent{});
    };
    // The final byte of an escape (ESC and any intermediates already with the
    // engine), at p and passed through; p is past it.
    auto escapeDispatched = [&](char c, bool intermediates) {
        state_ = State::ground;
        if (c == 'c' && !intermediates)
            fullReset();
    };

    while (p < end) {
        const char c = *p;
        switch (state_) {
        case State::ground: {
            const char* const start = p;
            const auto* esc = static_cast<const char*>(std::memchr(p, kEsc, std::size_t(end - p)));
            const char* const stop = esc ? esc : end;
            // The engine repeats (REP) the last character it printed, ASCII
            // or not; it judges the character's width itself.
            for (const char* q = stop; q > start; --q) {
                const char t = q[-1];
                if (isControl(t) || t == kDel)
                    continue;
                printedCharacter_ = true;
                break;
            }
            if (!run)
                run = start;
            p = stop;
            if (esc) {
                // Held back until the next byte shows what it starts.
                heldAt = p;
                ++p;
                state_ = State::escape;
                escapeHeld_ = true;
            }
            break;
        }
        case State::escape: {
            // The engine stays in its escape state over controls (executed in
            // place), NUL, DEL and bytes of 0x80 or more (skipped).
            if (c == kEsc) {
                if (escapeHeld_) {
                    flushRun(); // the held one is void; this one is held
                    run = p;
                    heldAt = p;
                } else {
                    pass();
                }
                ++p;
            } else if (c == kCan || c == kSub) {
                releaseHeld();
                pass();
                ++p;
                state_ = State::ground;
            } else if (c == 0 || c == kDel || isHigh(c)) {
                drop();
                ++p;
            } else if (isControl(c)) {
                releaseHeld();
                pass();
                ++p;
            } else if (startsString(c)) {
                if (!escapeHeld_)
                    insert(canByte); // the engine has the ESC: cancel it
                drop();
                ++p;
                if (c == ']')
                    startOSC();
                else
                    state_ = State::ignoredString;
            } else {
                if (heldAt)
                    heldAt = nullptr; // the run goes on over the ESC
                else if (escapeHeld_)
                    insert(escByte);
                pass();
                ++p;
                if (c == '[')
                    startCSI();
                else if (c == 'P')
                    state_ = State::dcsCommand;
                else if (isIntermediate(c))
                    state_ = State::escapeIntermediate;
                else
                    escapeDispatched(c, false);
            }
            break;
        }
        case State::escapeIntermediate: {
            if (c == 0 || c == kDel) {
                drop(); // skipped by the engine
                ++p;
                break;
            }
            pass();
            ++p;
            if (c == kEsc) {
                state_ = State::escape;
                escapeHeld_ = false;
            } else if (c == kCan || c == kSub) {
                state_ = State::ground;
            } else if (c >= 0x30 && c <= 0x7e) {
                escapeDispatched(c, true);
            }
            break;
        }
        case State::csiLeader:
        case State::csiArguments:
        case State::csiIntermediate: {
            if (c == kEsc) {
                pass();
                ++p;
                state_ = State::escape;
                escapeHeld_ = false;
                break;
            }
            if (c == kCan || c == kSub) {
                pass();
                ++p;
                state_ = State::ground;
                break;
            }
            if (c == 0 || c == kDel) {
                drop(); // skipped by the engine
                ++p;
                break;
            }
            if (isControl(c)) {
                pass(); // executed inside the sequence
                ++p;
                break;
            }
            if (state_ == State::csiLeader) {
                if (c >= 0x3c && c <= 0x3f) {
                    csiLeader_ = true;
                    recordCSI(c);
                    pass();
                    ++p;
                    break;
                }
                state_ = State::csiArguments;
            }
            if (state_ == State::csiArguments) {
                if (c >= '0' && c <= '9') {
                    if (csiDropped_) {
                        drop();
                    } else if (c == '0' && csiDigits_ == 0) {
                        // Leading zeros change no value and count for
                        // nothing: one goes on (so that "0" stays an
                        // argument), the others are left out.
                        if (csiLeadingZero_) {
                            drop();
                        } else {
                            csiLeadingZero_ = true;
                            recordCSI(c);
                            pass();
                        }
                    } else if (++csiDigits_ > maximumCSIDigits) {
                        csiDropped_ = true;
                        drop();
                    } else {
                        recordCSI(c);
                        pass();
                    }
                    ++p;
                    break;
                }
                if (c == ';' || c == ':') {
                    if (csiDropped_ || csiArguments_ >= maximumCSIArguments) {
                        csiDropped_ = true;
                        drop();
                    } else {
                        ++csiArguments_;
                        csiDigits_ = 0;
                        csiLeadingZero_ = false;
                        recordCSI(c);
                        pass();
                    }
                    ++p;
                    break;
                }
                state_ = State::csiIntermediate;
            }
            if (isIntermediate(c)) {
                csiIntermediate_ = true;
                recordCSI(c);
                pass();
                ++p;
                break;
            }
            state_ = State::ground;
            if (!isFinal(c)) {
                pass(); // not a CSI after all: the engine drops it here too
                ++p;
                break;
            }
            const bool repeatWithoutCharacter = c == 'b' && !csiLeader_ && !csiIntermediate_ && !printedCharacter_;
            if (csiDropped_ || repeatWithoutCharacter) {
                insert(canByte);
                drop();
                ++p;
                break;
            }
            pass();
            ++p;
            if (c == 'r' && !csiLeader_ && !csiIntermediate_)
                scrollingRegionSet_ = csiLength_ > 0;
            // DECCOLM resets the margins as it clears the screen.
            if ((c == 'h' || c == 'l') && !csiIntermediate_ && decPrivateModeListed(3))
                scrollingRegionSet_ = false;
            if (auto event = csiEvent(c)) {
                flushRun();
                sink.event(*event);
            }
            break;
        }
        case State::dcsCommand: {
            if (c == 0 || c == kDel) {
                drop(); // skipped by the engine
                ++p;
                break;
            }
            pass();
            ++p;
            if (c == kEsc) {
                state_ = State::escape;
                escapeHeld_ = false;
            } else if (c == kCan || c == kSub) {
                state_ = State::ground;
            } else if (isFinal(c)) {
                state_ = State::dcs;
            }
            break;
        }
        case State::dcs: {
            while (p < end) {
                const char d = *p;
                if (d == 0 || d == kDel) {
                    drop(); // skipped by the engine
                    ++p;
                    continue;
                }
                pass();
                ++p;
                if (d == kEsc) {
                    state_ = State::dcsEscape;
                    break;
                }
                if (d == kBel || d == kCan || d == kSub) {
                    state_ = State::ground;
                    break;
                }
            }
            break;
        }
        case State::dcsEscape: {
            // As the engine: only ST ends the string from here; controls,
            // NUL and DEL leave it waiting; anything else leaves the string
            // for the escape state, where it is an escape of its own (no
            // string or CSI starts), while BEL and high bytes leave the
            // engine in the escape state.
            if (c == 0 || c == kDel) {
                drop(); // skipped by the engine
                ++p;
                break;
            }
            pass();
            ++p;
            if (c == '\\' || c == kCan || c == kSub) {
                state_ = State::ground;
            } else if (c == kEsc || (isControl(c) && c != kBel)) {
                // still waiting
            } else if (c == kBel || isHigh(c)) {
                state_ = State::escape;
                escapeHeld_ = false;
            } else if (isIntermediate(c)) {
                state_ = State::escapeIntermediate;
            } else {
                escapeDispatched(c, false);
            }
            break;
        }
        case State::osc:
        case State::oscOverflow:
        case State::ignoredString: {
            drop();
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
            const char d = *p++;
            if (d == kBel) {
                endString(state_ == State::osc);
            } else if (d == kEsc) {
                state_ = state_ == State::osc ? State::oscEscape
                       : state_ == State::oscOverflow ? State::oscOverflowEscape
                                                       : State::ignoredStringEscape;
            } else if (d == kCan || d == kSub) {
                endString(false);
            }
            // other control bytes inside a string are ignored
            break;
        }
        case State::oscEscape:
        case State::oscOverflowEscape:
        case State::ignoredStringEscape: {
            const bool complete = state_ == State::oscEscape;
            if (c == '\\') {
                drop();
                ++p;
                endString(complete);
            } else {
                // An ESC that is not ST ends the string unfinished and starts
                // a new sequence of its own (the engine never saw the string).
                endString(false);
                state_ = State::escape;
                escapeHeld_ = true;
            }
            break;
        }
        }
    }
    flushRun();
}

bool TerminalStreamScanner::decPrivateModeListed(int mode) const
{
    if (csiTooLong_)
        return false;
    const QByteArrayView params(csiParams_, csiLength_);
    if (!params.startsWith('?'))
        return false;
    QByteArrayView list = params.sliced(1);
    while (true) {
        const qsizetype split = list.indexOf(';');
        if (parseDecimal(split < 0 ? list : list.first(split)) == mode)
            return true;
        if (split < 0)
            return false;
        list = list.sliced(split + 1);
    }
}

std::optional<TerminalStreamEvent> TerminalStreamScanner::csiEvent(char final) const
{
    if (csiTooLong_)
        return std::nullopt;
    const QByteArrayView params(csiParams_, csiLength_);
    if ((final == 'h' || final == 'l') && decPrivateModeListed(2026)) {
        return TerminalSynchronizedOutputEvent{final == 'h'};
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
