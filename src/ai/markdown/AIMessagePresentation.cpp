#include "ai/markdown/AIMessagePresentation.h"

#include "ai/ops/model/AIOpsModelValues.h"
#include "foundation/AppLanguage.h"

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
    presentation.blocks = MarkdownBlocks::parse(presentation.visibleText);
    return presentation;
}

} // namespace tw
