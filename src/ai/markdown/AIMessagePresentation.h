#pragma once

// The prepared form of one assistant reply: the text with any tool-protocol
// markup cut away (and a fixed note in its place), split into the Markdown
// blocks the reply view draws. The same value gives the text the reply's
// copy action puts on the clipboard. Building it is a pure function of the
// reply text, so the reply view builds it on a worker each time the text
// changes. User messages have none.

#include "ai/markdown/MarkdownBlocks.h"

#include <QList>
#include <QString>

namespace tw {

struct AIMessagePresentation {
    // The reply text exactly as it was given.
    QString source;
    // What is drawn and copied: `source`, or the part of it before the first
    // tool-protocol marker followed by the note.
    QString visibleText;
    // `visibleText` split into blocks, in text order.
    QList<MarkdownBlock> blocks;
    // Where the parse of `visibleText` may restart (see MarkdownParse).
    QList<MarkdownRestart> restarts;

    // Never fails and touches no shared state but the language setting it
    // reads for the note; any thread.
    static AIMessagePresentation make(const QString& source);
    // The same value as make(source). When `source` continues the text of
    // `previous` (a streaming reply), only the new part is searched for
    // markup and only the blocks from the last restart on are parsed again;
    // `unchangedBlocks` (optional) tells how many leading blocks are those
    // of `previous`, unchanged.
    static AIMessagePresentation make(const QString& source, const AIMessagePresentation& previous,
                                      qsizetype* unchangedBlocks = nullptr);

    // The note that stands for cut markup, in the application's language; it
    // begins with a line break, so it forms a line of its own.
    static QString markupNote();

    friend bool operator==(const AIMessagePresentation&, const AIMessagePresentation&) = default;
};

} // namespace tw
