/*
 * Maps the three legal documents to their raw values, titles and file names, and reads their text.
 * Loading joins a folder with the file name for the document and language and decodes the bytes
 * strictly, so a caller gets the whole text or none.
 */
#include "shell/LegalDocument.h"

#include "foundation/AppLanguage.h"

#include <QFile>
#include <QStringDecoder>

namespace tw {

QString rawValue(DesktopLegalDocument document)
{
    switch (document) {
    case DesktopLegalDocument::privacy:
        return QStringLiteral("privacy");
    case DesktopLegalDocument::terms:
        return QStringLiteral("terms");
    case DesktopLegalDocument::notices:
        return QStringLiteral("notices");
    }
    return {};
}

std::optional<DesktopLegalDocument> legalDocument(const QString& raw)
{
    // Inverts rawValue() by trying each document, so the spellings exist only once. A new document
    // must join this list too, or its raw value finds nothing.
    for (const DesktopLegalDocument document :
         {DesktopLegalDocument::privacy, DesktopLegalDocument::terms, DesktopLegalDocument::notices}) {
        if (rawValue(document) == raw)
            return document;
    }
    return std::nullopt;
}

QString legalDocumentTitle(DesktopLegalDocument document)
{
    switch (document) {
    case DesktopLegalDocument::privacy:
        return localized("隐私政策");
    case DesktopLegalDocument::terms:
        return localized("用户协议");
    case DesktopLegalDocument::notices:
        return localized("第三方许可");
    }
    return {};
}

bool legalDocumentHasLanguageChoice(DesktopLegalDocument document)
{
    return document != DesktopLegalDocument::notices;
}

QString legalDocumentFileName(DesktopLegalDocument document, const QString& languageCode)
{
    switch (document) {
    case DesktopLegalDocument::privacy:
        return QStringLiteral("PRIVACY_POLICY_") + languageCode + QStringLiteral(".md");
    case DesktopLegalDocument::terms:
        return QStringLiteral("TERMS_OF_SERVICE_") + languageCode + QStringLiteral(".md");
    case DesktopLegalDocument::notices:
        return QStringLiteral("ThirdPartyNotices.txt");
    }
    return {};
}

std::optional<QString> loadLegalDocumentText(DesktopLegalDocument document, const QString& languageCode,
                                             const QString& root)
{
    QFile file(root + u'/' + legalDocumentFileName(document, languageCode));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = file.readAll();
    // readAll() returns what it got even after a read error, so without this check a cut-off text
    // would pass as complete.
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    // Stateless makes a character cut off at the end of the file an error; otherwise the decoder
    // would hold its bytes back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    // Must come after the assignment above: decode() converts only when its result becomes a
    // QString.
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace tw
