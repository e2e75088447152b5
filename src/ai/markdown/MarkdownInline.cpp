#include "ai/markdown/MarkdownInline.h"

namespace tw {

namespace {

bool isAsciiPunctuation(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= '!' && u <= '/') || (u >= ':' && u <= '@') || (u >= '[' && u <= '`') || (u >= '{' && u <= '~');
}

class InlineParser {
public:
    explicit InlineParser(QStringView source) : s_(source) {}

    MarkdownInlineText run()
    {
        parseRange(0, s_.size(), 0, {});
        flush();
        return std::move(out_);
    }

private:
    // Appends one character with the styles in force.
    void emit(QChar c, unsigned styles, const QString& target)
    {
        if (styles != currentStyles_ || target != currentTarget_) {
            flush();
            currentStyles_ = styles;
            currentTarget_ = target;
            runStart_ = out_.text.size();
        }
        out_.text.append(c);
    }
    void emitText(QStringView text, unsigned styles, const QString& target)
    {
        for (QChar c : text)
            emit(c, styles, target);
    }
    void flush()
    {
        const qsizetype length = out_.text.size() - runStart_;
        if (currentStyles_ != 0 && length > 0)
            out_.spans.push_back({runStart_, length, currentStyles_, currentTarget_});
        runStart_ = out_.text.size();
    }

    qsizetype backtickRun(qsizetype at, qsizetype end) const
    {
        qsizetype n = 0;
        while (at + n < end && s_[at + n] == u'`')
            ++n;
        return n;
    }

    // The end of the code span opened by `n` backticks at `at` (the index of
    // its closing run), or -1.
    qsizetype codeSpanClose(qsizetype at, qsizetype n, qsizetype end) const
    {
        qsizetype i = at + n;
        while (i < end) {
            if (s_[i] == u'`') {
                const qsizetype run = backtickRun(i, end);
                if (run == n)
                    return i;
                i += run;
            } else {
                ++i;
            }
        }
        return -1;
    }

    // A closing delimiter `delim` after `from`, before `end`: not preceded by
    // white space, and for "_" not followed by a letter or digit. Skips code
    // spans and escapes. -1 when there is none.
    qsizetype findCloser(QStringView delim, qsizetype from, qsizetype end) const
    {
        qsizetype i = from;
        while (i + delim.size() <= end) {
            const QChar c = s_[i];
            if (c == u'\\' && i + 1 < end) {
                i += 2;
                continue;
            }
            if (c == u'`') {
                const qsizetype n = backtickRun(i, end);
                const qsizetype close = codeSpanClose(i, n, end);
                i = close < 0 ? i + n : close + n;
                continue;
            }
            if (c == delim[0]) {
                qsizetype run = 1;
                while (i + run < end && s_[i + run] == c)
                    ++run;
                // A run of the delimiter's length closes it; so does a run of
                // three, whose last characters close this one and whose first
                // close the one inside ("**a *b***").
                const bool fits = run == delim.size() || run == 3;
                const qsizetype after = i + run;
                const bool intraword = c == u'_' && after < end && s_[after].isLetterOrNumber();
                if (fits && i > from && !s_[i - 1].isSpace() && !intraword)
                    return i + run - delim.size();
                i += run;
                continue;
            }
            ++i;
        }
        return -1;
    }

    // "[text](target)" at `at`: the end of the text (the "]"), the target's
    // range and the end of the whole link, or false.
    bool matchLink(qsizetype at, qsizetype end, qsizetype& textEnd, qsizetype& targetStart, qsizetype& targetEnd,
                   qsizetype& linkEnd) const
    {
        int depth = 0;
        qsizetype i = at + 1;
        for (; i < end; ++i) {
            const QChar c = s_[i];
            if (c == u'\\') {
                ++i;
                continue;
            }
            if (c == u'`') {
                const qsizetype n = backtickRun(i, end);
                const qsizetype close = codeSpanClose(i, n, end);
                i = (close < 0 ? i + n : close + n) - 1;
                continue;
            }
            if (c == u'[')
                ++depth;
            else if (c == u']') {
                if (depth == 0)
                    break;
                --depth;
            }
        }
        if (i >= end || i + 1 >= end || s_[i + 1] != u'(')
            return false;
        textEnd = i;
        qsizetype j = i + 2;
        while (j < end && s_[j] == u' ')
            ++j;
        const qsizetype start = j;
        int parens = 0;
        bool angled = j < end && s_[j] == u'<';
        if (angled) {
            ++j;
            while (j < end && s_[j] != u'>' && s_[j] != u'\n')
                ++j;
            if (j >= end || s_[j] != u'>')
                return false;
            targetStart = start + 1;
            targetEnd = j;
            ++j;
        } else {
            while (j < end) {
                const QChar c = s_[j];
                if (c.isSpace())
                    break;
                if (c == u'(')
                    ++parens;
                else if (c == u')') {
                    if (parens == 0)
                        break;
                    --parens;
                }
                ++j;
            }
            targetStart = start;
            targetEnd = j;
        }
        // An optional title in quotes.
        while (j < end && s_[j] == u' ')
            ++j;
        if (j < end && (s_[j] == u'"' || s_[j] == u'\'')) {
            const QChar quote = s_[j];
            ++j;
            while (j < end && s_[j] != quote)
                ++j;
            if (j >= end)
                return false;
            ++j;
            while (j < end && s_[j] == u' ')
                ++j;
        }
        if (j >= end || s_[j] != u')')
            return false;
        linkEnd = j + 1;
        return true;
    }

    void parseRange(qsizetype begin, qsizetype end, unsigned styles, const QString& target)
    {
        // Delimiters found to have no closer in this range: later openers of
        // the same kind have none either, so they are not searched again.
        bool noCloser[5] = {false, false, false, false, false};
        static const QString delims[5] = {QStringLiteral("**"), QStringLiteral("__"), QStringLiteral("~~"),
                                          QStringLiteral("*"), QStringLiteral("_")};
        static const unsigned delimStyles[5] = {MarkdownInlineSpan::strong, MarkdownInlineSpan::strong,
                                                MarkdownInlineSpan::strikethrough, MarkdownInlineSpan::emphasis,
                                                MarkdownInlineSpan::emphasis};
        qsizetype i = begin;
        while (i < end) {
            const QChar c = s_[i];
            if (c == u'\\' && i + 1 < end && isAsciiPunctuation(s_[i + 1])) {
                emit(s_[i + 1], styles, target);
                i += 2;
                continue;
            }
            if (c == u'`') {
                const qsizetype n = backtickRun(i, end);
                const qsizetype close = codeSpanClose(i, n, end);
                if (close < 0) {
                    emitText(s_.mid(i, n), styles, target);
                    i += n;
                    continue;
                }
                QStringView code = s_.mid(i + n, close - i - n);
                if (code.size() >= 2 && code.front() == u' ' && code.back() == u' ' && !code.trimmed().isEmpty())
                    code = code.mid(1, code.size() - 2);
                for (QChar k : code)
                    emit(k == u'\n' ? QChar(u' ') : k, styles | MarkdownInlineSpan::code, target);
                i = close + n;
                continue;
            }
            if (c == u'[' && !(styles & MarkdownInlineSpan::link)) {
                qsizetype textEnd = 0, targetStart = 0, targetEnd = 0, linkEnd = 0;
                if (matchLink(i, end, textEnd, targetStart, targetEnd, linkEnd)) {
                    const QString address = s_.mid(targetStart, targetEnd - targetStart).toString();
                    parseRange(i + 1, textEnd, styles | MarkdownInlineSpan::link, address);
                    i = linkEnd;
                    continue;
                }
            }
            if (c == u'<' && !(styles & MarkdownInlineSpan::link)) {
                qsizetype j = i + 1;
                while (j < end && s_[j] != u'>' && !s_[j].isSpace() && s_[j] != u'<')
                    ++j;
                if (j < end && s_[j] == u'>') {
                    const QStringView inner = s_.mid(i + 1, j - i - 1);
                    const qsizetype colon = inner.indexOf(u':');
                    if (colon >= 2 && inner.first(colon).front().isLetter()) {
                        const QString address = inner.toString();
                        emitText(inner, styles | MarkdownInlineSpan::link, address);
                        i = j + 1;
                        continue;
                    }
                }
            }
            if (c == u'*' || c == u'_' || c == u'~') {
                bool matched = false;
                for (int d = 0; d < 5 && !matched; ++d) {
                    const QString& delim = delims[d];
                    if (noCloser[d] || s_.mid(i, delim.size()) != delim)
                        continue;
                    const qsizetype after = i + delim.size();
                    if (after >= end || s_[after].isSpace())
                        continue;
                    // "_" inside a word is a character, not emphasis.
                    if (delim[0] == u'_' && i > begin && s_[i - 1].isLetterOrNumber())
                        continue;
                    // A single delimiter directly followed by the same character belongs to a longer run.
                    if (delim.size() == 1 && s_[after] == delim[0])
                        continue;
                    const qsizetype close = findCloser(delim, after, end);
                    if (close < 0) {
                        noCloser[d] = true;
                        continue;
                    }
                    parseRange(after, close, styles | delimStyles[d], target);
                    i = close + delim.size();
                    matched = true;
                }
                if (matched)
                    continue;
                // A run that opens nothing is shown as written.
                qsizetype run = 1;
                while (i + run < end && s_[i + run] == c)
                    ++run;
                emitText(s_.mid(i, run), styles, target);
                i += run;
                continue;
            }
            emit(c, styles, target);
            ++i;
        }
    }

    QStringView s_;
    MarkdownInlineText out_;
    unsigned currentStyles_ = 0;
    QString currentTarget_;
    qsizetype runStart_ = 0;
};

} // namespace

MarkdownInlineText MarkdownInlineText::parse(QStringView markdown)
{
    return InlineParser(markdown).run();
}

} // namespace tw
