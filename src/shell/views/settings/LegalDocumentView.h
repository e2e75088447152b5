#pragma once

// The sheet that shows one of the program's legal documents (the text
// shipped with the program, in the application language) with a button that
// closes it. Links in the text are not followed: nothing is fetched.

#include "design/views/SheetControls.h"
#include "shell/LegalDocument.h"

class QTextBrowser;

namespace tw {

class TWPillButton;

class DesktopLegalDocumentView : public SheetDialog {
    Q_OBJECT
public:
    explicit DesktopLegalDocumentView(DesktopLegalDocument document, QWidget* parent = nullptr);

    DesktopLegalDocument document() const { return document_; }
    QTextBrowser* textView() const { return text_; }
    TWPillButton* closeButton() const { return close_; }

private:
    DesktopLegalDocument document_;
    QTextBrowser* text_ = nullptr;
    TWPillButton* close_ = nullptr;
};

} // namespace tw
