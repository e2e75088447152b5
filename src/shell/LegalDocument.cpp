#include "shell/LegalDocument.h"

#include "foundation/AppLanguage.h"

#include <QFile>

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

QString legalDocumentText(DesktopLegalDocument document, const QString& languageCode)
{
    const QString name = rawValue(document) + QStringLiteral(".md");
    for (const QString& language : {languageCode, QStringLiteral("en")}) {
        QFile file(QStringLiteral(":/legal/") + language + u'/' + name);
        if (file.open(QIODevice::ReadOnly))
            return QString::fromUtf8(file.readAll());
    }
    return {};
}

} // namespace tw
