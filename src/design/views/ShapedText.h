#pragma once

// Keeps the shaped glyphs of a text document's paragraphs after each layout.
// By default Qt throws a paragraph's glyphs away as soon as its layout ends,
// so drawing the paragraph shapes every line of it once more (font fallback
// per script run included) right after the layout shaped it. With the glyphs
// kept, a paint draws what the last layout shaped. (A new layout, at another
// width, still shapes anew; Qt drops the glyphs of a paragraph whose text or
// formats change.) For documents that are drawn: a document only measured
// gains nothing and keeps memory.

class QTextDocument;

namespace tw {

// Every paragraph of `document`, now and later ones (each before its first
// layout), keeps its glyphs. Calling it again for the same document does
// nothing more.
void keepShapedGlyphs(QTextDocument* document);

} // namespace tw
