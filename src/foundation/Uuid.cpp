#include "foundation/Uuid.h"

namespace tw {

QString uuidText(const QUuid& uuid)
{
    // The text holds hexadecimal digits and hyphens only: upper-case the
    // letters in place instead of through the general case mapping.
    QString text = uuid.toString(QUuid::WithoutBraces);
    for (QChar& c : text) {
        if (c >= u'a' && c <= u'f')
            c = QChar(c.unicode() - (u'a' - u'A'));
    }
    return text;
}

bool isUuidText(QStringView text)
{
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

std::optional<QUuid> parseUuid(QStringView text)
{
    if (!isUuidText(text))
        return std::nullopt;
    // Every text of that form is a UUID: the parser only converts it.
    return QUuid::fromString(text);
}

QUuid makeUuid()
{
    return QUuid::createUuid();
}

} // namespace tw
