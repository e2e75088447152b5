#pragma once

// The inline markup of a Markdown block's text, for display: emphasis,
// strong emphasis, strike-through, code spans, links and autolinks, and
// backslash escapes. The result is the text as shown with the styled
// stretches over it; the views turn the stretches into text formats. What
// is not one of these (images, inline HTML) stays as written. Pure and
// thread-safe; never fails.

#include <QList>
#include <QString>
#include <QStringView>

namespace tw {

struct MarkdownInlineSpan {
    enum Style : unsigned {
        emphasis = 1u << 0,
        strong = 1u << 1,
        strikethrough = 1u << 2,
        code = 1u << 3,
        link = 1u << 4,
    };
    qsizetype start = 0;
    qsizetype length = 0;
    unsigned styles = 0;
    QString target; // link: the address as written between the parentheses

    friend bool operator==(const MarkdownInlineSpan&, const MarkdownInlineSpan&) = default;
};

struct MarkdownInlineText {
    QString text;
    // Stretches of `text` with at least one style, in text order, not
    // overlapping; unstyled text has none.
    QList<MarkdownInlineSpan> spans;

    static MarkdownInlineText parse(QStringView markdown);

    friend bool operator==(const MarkdownInlineText&, const MarkdownInlineText&) = default;
};

} // namespace tw
