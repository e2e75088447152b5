#include "ai/markdown/AIMessagePresentation.h"

#include "ai/ops/model/AIOpsModelValues.h"
#include "foundation/AppLanguage.h"

#include <algorithm>

namespace tw {

QString AIMessagePresentation::markupNote()
{
    return localized("\n旧回复包含工具协议标记；检查是否完成请以实际工具记录为准。");
}

AIMessagePresentation AIMessagePresentation::make(const QString& source)
{
    AIMessagePresentation presentation;
    presentation.source = source;
    // The text is complete: only a whole marker counts, a cut-off beginning of
    // one at the very end stays as written.
    const AIModelProtocolText::Stripped stripped = AIModelProtocolText::strippingToolMarkup(source, true);
    presentation.visibleText = stripped.foundMarker ? stripped.text + markupNote() : source;
    MarkdownParse parsed = MarkdownBlocks::parseWithRestarts(presentation.visibleText);
    presentation.blocks = std::move(parsed.blocks);
    presentation.restarts = std::move(parsed.restarts);
    return presentation;
}

AIMessagePresentation AIMessagePresentation::make(const QString& source, const AIMessagePresentation& previous,
                                                  qsizetype* unchangedBlocks)
{
    if (unchangedBlocks)
        *unchangedBlocks = 0;
    // Only a continuation of a text without markup: a marker can then begin
    // no earlier than the longest marker's length before the old end.
    if (previous.visibleText != previous.source || !source.startsWith(previous.source))
        return make(source);
    qsizetype longest = 0;
    for (const QString& marker : AIModelProtocolText::markers())
        longest = std::max(longest, marker.size());
    const qsizetype from = std::max<qsizetype>(0, previous.source.size() - longest);
    for (const QString& marker : AIModelProtocolText::markers())
        if (source.indexOf(marker, from, Qt::CaseInsensitive) >= 0)
            return make(source);
    AIMessagePresentation presentation;
    presentation.source = source;
    presentation.visibleText = source;
    MarkdownParse parsed = MarkdownBlocks::parseExtending(
        source, previous.visibleText, MarkdownParse{previous.blocks, previous.restarts}, unchangedBlocks);
    presentation.blocks = std::move(parsed.blocks);
    presentation.restarts = std::move(parsed.restarts);
    return presentation;
}

} // namespace tw
