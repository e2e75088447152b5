#pragma once

// The program's legal documents: the privacy policy, the terms of use and
// the third-party licences. Their texts ship inside the program (Qt
// resources under :/legal/<language>/<name>.md, Markdown), one set per
// language they are written in; any other application language reads the
// English set.

#include <QString>

namespace tw {

enum class DesktopLegalDocument { privacy, terms, notices };

// "privacy", "terms", "notices".
QString rawValue(DesktopLegalDocument document);
// The localised title: "隐私政策", "用户协议", "第三方许可".
QString legalDocumentTitle(DesktopLegalDocument document);
// The document's Markdown text in the given language (a supported language
// code), else in English. Never empty for a document the program ships.
QString legalDocumentText(DesktopLegalDocument document, const QString& languageCode);

} // namespace tw
