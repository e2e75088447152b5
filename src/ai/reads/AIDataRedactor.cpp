#include "ai/reads/AIDataRedactor.h"

#include "ai/reads/AIRemoteReadCommand.h"
#include "foundation/UnicodeText.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace tw {

QStringList AIDataRedactor::nonEmptySorted(const QStringList& texts)
{
    QList<std::pair<qsizetype, QString>> counted;
    for (const QString& text : texts)
        if (!text.isEmpty())
            counted.append({graphemeCount(text), text});
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    QStringList result;
    for (const auto& entry : counted)
        result.append(entry.second);
    return result;
}

AIDataRedactor::AIDataRedactor(const QStringList& secrets) : secrets_(nonEmptySorted(secrets)) {}

QString AIDataRedactor::replaceKnownSecrets(const QString& text) const
{
    return withSecretsMasked(text, secrets_);
}

QString AIDataRedactor::redact(const QString& text) const
{
    return applyPatternRules(replaceKnownSecrets(text));
}

QString AIDataRedactor::redactPrivateKeys(const QString& text) const
{
    QString result = text;
    // A secret whose beginning stands at the very end (the rest not yet
    // arrived or cut off).
    for (const QString& secret : secrets_) {
        // In ASCII without CR every character is one code unit, so the first
        // k characters of such a secret are its first k code units.
        const bool unitPerCharacter = isAscii(secret) && !secret.contains(QLatin1Char('\r'));
        // A text that ends with k characters of a secret holds at least k
        // characters, so its length in code units bounds k as well as its
        // count of characters would, without reading the whole text.
        const qsizetype longest = std::min(result.size(), graphemeCount(secret) - 1);
        for (qsizetype k = longest; k >= 1; --k) {
            const bool cut = unitPerCharacter ? QStringView(result).endsWith(QStringView(secret).first(k))
                                              : result.endsWith(firstGraphemes(secret, k));
            if (cut) {
                result = prefixCharacters(k, result) + marker();
                break;
            }
        }
    }
    // A private key block whose end has not arrived.
    result = withoutUnterminatedPrivateKey(result);
    return redact(result);
}

AIJSONValue AIDataRedactor::redactJSON(const AIJSONValue& value) const
{
    switch (value.kind()) {
    case AIJSONValue::Kind::object: {
        AIJSONValue::Object members;
        for (const auto& [name, member] : *value.asObject()) {
            if (isCredentialMemberName(name) && !member.isNull())
                members.emplace(name, AIJSONValue::string(marker()));
            else
                members.emplace(name, redactJSON(member));
        }
        return AIJSONValue::object(std::move(members));
    }
    case AIJSONValue::Kind::array: {
        AIJSONValue::Array items;
        items.reserve(value.asArray()->size());
        for (const AIJSONValue& item : *value.asArray())
            items.push_back(redactJSON(item));
        return AIJSONValue::array(std::move(items));
    }
    case AIJSONValue::Kind::string: return AIJSONValue::string(redact(*value.asString()));
    case AIJSONValue::Kind::number:
    case AIJSONValue::Kind::boolean:
    case AIJSONValue::Kind::null: return value;
    }
    return value;
}

bool isCredentialMemberName(const QString& name)
{
    return isCredentialName(name);
}

} // namespace tw
