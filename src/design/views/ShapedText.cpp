#include "design/views/ShapedText.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVariant>

namespace tw {

namespace {

constexpr char kKept[] = "tw_keepsShapedGlyphs";

void keepBlocks(QTextDocument* document, int from, int to)
{
    for (QTextBlock block = document->findBlock(from); block.isValid() && block.position() <= to;
         block = block.next())
        if (QTextLayout* layout = block.layout(); layout && !layout->cacheEnabled())
            layout->setCacheEnabled(true);
}

} // namespace

void keepShapedGlyphs(QTextDocument* document)
{
    if (!document || document->property(kKept).toBool())
        return;
    document->setProperty(kKept, true);
    keepBlocks(document, 0, document->characterCount());
    // The signal below is sent only to a document with a layout.
    document->documentLayout();
    // Sent after an edit and before the document's layout hears of it, so a
    // new paragraph keeps its glyphs from its first layout on.
    QObject::connect(document, &QTextDocument::contentsChange, document,
                     [document](int position, int, int added) { keepBlocks(document, position, position + added); });
}

} // namespace tw
