#pragma once

// The program's legal documents: the privacy policy and the terms of use,
// each written in Chinese and in English, and the third-party licence
// notices. They ship inside the program as Qt resources (":/legal/", UTF-8
// text) and are read from there only, never from the network:
// PRIVACY_POLICY_zh.md, PRIVACY_POLICY_en.md, TERMS_OF_SERVICE_zh.md,
// TERMS_OF_SERVICE_en.md and ThirdPartyNotices.txt.

#include <QString>

#include <optional>

namespace tw {

enum class DesktopLegalDocument { privacy, terms, notices };

// "privacy", "terms", "notices".
QString rawValue(DesktopLegalDocument document);
// The document of exactly one of the three raw values (case-sensitive).
std::optional<DesktopLegalDocument> legalDocument(const QString& rawValue);
// The localised title: "隐私政策", "用户协议", "第三方许可".
QString legalDocumentTitle(DesktopLegalDocument document);
// Whether the document is written in both languages ("zh", "en") and
// offers the choice; the notices are one text.
bool legalDocumentHasLanguageChoice(DesktopLegalDocument document);
// The file name of the document in a language ("PRIVACY_POLICY_en.md");
// the notices ignore the language.
QString legalDocumentFileName(DesktopLegalDocument document, const QString& languageCode);

// Where the documents are read from: the program's resources.
inline constexpr const char* legalDocumentResourceRoot = ":/legal";

// The document's text in a language, read from `root` (a folder; the
// program's resources by default). None when the file is missing, cannot
// be read or is not valid UTF-8; there is no fallback to another language.
std::optional<QString> loadLegalDocumentText(DesktopLegalDocument document, const QString& languageCode,
                                             const QString& root = QString::fromLatin1(legalDocumentResourceRoot));

} // namespace tw
