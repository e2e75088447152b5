#include "shell/views/settings/LegalDocumentView.h"

#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"

#include <QHBoxLayout>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace tw {

DesktopLegalDocumentView::DesktopLegalDocumentView(DesktopLegalDocument document, QWidget* parent)
    : SheetDialog(parent), document_(document)
{
    setObjectName(QStringLiteral("legalDocument.") + rawValue(document));
    setWindowTitle(legalDocumentTitle(document));
    setFixedWidth(560);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    text_ = new QTextBrowser(this);
    text_->setObjectName(QStringLiteral("legalText"));
    text_->setOpenLinks(false);
    text_->setOpenExternalLinks(false);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setFont(TWFont::style(TextStyle::body));
    text_->setMarkdown(legalDocumentText(document, currentAppLanguageCode()));
    text_->document()->setDocumentMargin(20);
    text_->setMinimumHeight(440);
    outer->addWidget(text_, 1);

    outer->addWidget(new SheetDivider(this));
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(20, 12, 20, 16);
    footer->addStretch(1);
    close_ = new TWPillButton(localized("完成"), {.role = TWPillRole::primary}, this);
    close_->setObjectName(QStringLiteral("legalClose"));
    connect(close_, &QAbstractButton::clicked, this, &QDialog::accept);
    footer->addWidget(close_);
    outer->addLayout(footer);
    setPrimaryButton(close_);
}

} // namespace tw
