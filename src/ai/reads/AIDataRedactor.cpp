#include "ai/reads/AIDataRedactor.h"

#include "ai/reads/AIRemoteReadCommand.h"
#include "foundation/UnicodeText.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace tw {

namespace {

QString expandTemplate(const QString& replacement, const QRegularExpressionMatch& match)
{
    QString result;
    for (qsizetype i = 0; i < replacement.size(); ++i) {
        const QChar c = replacement.at(i);
        if (c == QLatin1Char('$') && i + 1 < replacement.size() && replacement.at(i + 1).isDigit()) {
            result += match.captured(replacement.at(i + 1).digitValue());
            ++i;
            continue;
        }
        result += c;
    }
    return result;
}

struct CompiledRule {
    QRegularExpression expression;
    QString replacement;
};

const QList<CompiledRule>& compiledRules()
{
    static const QList<CompiledRule> rules = [] {
        QList<CompiledRule> compiled;
        for (const AIDataRedactor::PatternRule& rule : AIDataRedactor::patternRules()) {
            QRegularExpression expression(rule.pattern, QRegularExpression::UseUnicodePropertiesOption);
            compiled.append({expression, rule.replacement});
        }
        return compiled;
    }();
    return rules;
}

// The rules' literals by their first character, so that one pass over a
// text tells which rules can match it (running an expression over a long
// text costs far more than looking for the few texts its matches contain).
class LiteralScan {
public:
    using Mask = quint32;

    LiteralScan()
    {
        const QList<AIDataRedactor::PatternRule>& rules = AIDataRedactor::patternRules();
        Q_ASSERT(rules.size() <= 32);
        for (qsizetype i = 0; i < rules.size(); ++i) {
            const Mask bit = Mask(1) << i;
            all_ |= bit;
            if (rules[i].caseless)
                caseless_ |= bit;
            if (rules[i].literals.isEmpty())
                always_ |= bit;
            for (const QString& literal : rules[i].literals) {
                const QString text = rules[i].caseless ? fold(literal) : literal;
                if (text.isEmpty() || text.front().unicode() >= 0x80) {
                    always_ |= bit; // not a literal this scan can look for
                    continue;
                }
                const char16_t first = text.front().unicode();
                starts_[first] = true;
                if (rules[i].caseless && first >= u'a' && first <= u'z')
                    starts_[first - 32] = true;
                // A literal several rules share is looked for once.
                std::vector<Candidate>& candidates = byFirst_[fold(first)];
                const std::u16string units(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size()));
                const auto same = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
                    return c.text == units && c.caseless == rules[i].caseless;
                });
                if (same != candidates.end())
                    same->rules |= bit;
                else
                    candidates.push_back(Candidate{units, bit, rules[i].caseless});
            }
        }
    }

    Mask all() const { return all_; }

    // The rules among `wanted` that may match `text`.
    Mask mayMatch(QStringView text, Mask wanted) const
    {
        Mask found = always_ & wanted;
        const char16_t* data = text.utf16();
        const qsizetype size = text.size();
        for (qsizetype i = 0; i < size && (found & wanted) != wanted; ++i) {
            const char16_t c = data[i];
            if (c >= 0x80) {
                if (AIDataRedactor::foldsOntoASCII(c))
                    found |= caseless_ & wanted;
                continue;
            }
            if (!starts_[c])
                continue;
            for (const Candidate& candidate : byFirst_[fold(c)])
                if ((candidate.rules & wanted & ~found) && candidate.at(data + i, size - i))
                    found |= candidate.rules;
        }
        return found & wanted;
    }

private:
    struct Candidate {
        std::u16string text;
        Mask rules = 0;
        bool caseless = false;

        bool at(const char16_t* data, qsizetype room) const
        {
            if (qsizetype(text.size()) > room)
                return false;
            for (std::size_t j = 0; j < text.size(); ++j) {
                const char16_t c = caseless ? fold(data[j]) : data[j];
                if (c != text[j])
                    return false;
            }
            return true;
        }
    };

    static char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }
    static QString fold(const QString& text)
    {
        QString out = text;
        for (QChar& c : out)
            c = QChar(fold(c.unicode()));
        return out;
    }

    // Whether a literal begins with the character (in either case for a
    // caseless one); the candidates by their first character, folded.
    std::array<bool, 128> starts_{};
    std::array<std::vector<Candidate>, 128> byFirst_;
    Mask all_ = 0;
    Mask caseless_ = 0;
    Mask always_ = 0;
};

const LiteralScan& literalScan()
{
    static const LiteralScan scan;
    return scan;
}

} // namespace

const QList<AIDataRedactor::PatternRule>& AIDataRedactor::patternRules()
{
    // The literals are what every match must contain: the words of the
    // credential names (password and passwd share "pass", api key ends in
    // "key", access token in "token").
    static const QList<PatternRule> rules{
        {QStringLiteral("(?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----"),
         QStringLiteral("[REDACTED]"),
         {QStringLiteral("-----BEGIN ")},
         false},
        {QStringLiteral("(?i)(Bearer\\s+)[A-Za-z0-9._~+/=\\-]+"), QStringLiteral("$1[REDACTED]"), {QStringLiteral("bearer")}, true},
        {QStringLiteral("(?i)(\"(?:password|passwd|secret|api[_-]?key|access[_-]?token|authorization|ticket|token)"
                        "\"\\s*:\\s*\")[^\"]*(\")"),
         QStringLiteral("$1[REDACTED]$2"),
         {QStringLiteral("pass"), QStringLiteral("secret"), QStringLiteral("key"), QStringLiteral("token"),
          QStringLiteral("authorization"), QStringLiteral("ticket")},
         true},
        {QStringLiteral("(?i)((?:password|passwd|secret|api[_-]?key|access[_-]?token|ticket|token)\\s*[=:]\\s*)"
                        "[^\\s,;\"']+"),
         QStringLiteral("$1[REDACTED]"),
         {QStringLiteral("pass"), QStringLiteral("secret"), QStringLiteral("key"), QStringLiteral("token"),
          QStringLiteral("ticket")},
         true},
        {QStringLiteral("\\bsk-[A-Za-z0-9_-]{12,}\\b"), QStringLiteral("[REDACTED]"), {QStringLiteral("sk-")}, false},
    };
    return rules;
}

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

QString AIDataRedactor::applyPatternRules(const QString& text)
{
    QString result = text;
    const LiteralScan& scan = literalScan();
    LiteralScan::Mask candidates = scan.mayMatch(result, scan.all());
    qsizetype index = 0;
    for (const CompiledRule& rule : compiledRules()) {
        const LiteralScan::Mask bit = LiteralScan::Mask(1) << index++;
        if (!(candidates & bit) || !rule.expression.isValid())
            continue;
        QString replaced;
        qsizetype last = 0;
        auto matches = rule.expression.globalMatch(result);
        bool any = false;
        while (matches.hasNext()) {
            const QRegularExpressionMatch match = matches.next();
            replaced += QStringView(result).mid(last, match.capturedStart() - last);
            replaced += expandTemplate(rule.replacement, match);
            last = match.capturedEnd();
            any = true;
        }
        if (any) {
            replaced += QStringView(result).mid(last);
            result = replaced;
            // The later rules look at the text as this one left it.
            candidates = scan.mayMatch(result, scan.all() & ~((bit << 1) - 1));
        }
    }
    return result;
}

QString AIDataRedactor::replaceKnownSecrets(const QString& text) const
{
    QString result = text;
    for (const QString& secret : secrets_)
        result.replace(secret, marker(), Qt::CaseSensitive);
    return result;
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
        const qsizetype longest = std::min(graphemeCount(result), graphemeCount(secret) - 1);
        for (qsizetype k = longest; k >= 1; --k) {
            const bool cut = unitPerCharacter ? QStringView(result).endsWith(QStringView(secret).first(k))
                                              : result.endsWith(firstGraphemes(secret, k));
            if (cut) {
                result = prefixCharacters(k, result) + marker();
                break;
            }
        }
    }
    // A private key block whose END line is missing.
    const qsizetype begin = result.lastIndexOf(QLatin1String("-----BEGIN"));
    if (begin >= 0) {
        const QStringView tail = QStringView(result).mid(begin);
        if (tail.contains(QLatin1String("PRIVATE")) && !tail.contains(QLatin1String("-----END")))
            result = result.left(begin) + marker();
    }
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
    QString folded = name.toLower();
    folded.remove(QLatin1Char('_'));
    folded.remove(QLatin1Char('-'));
    folded.remove(QLatin1Char(' '));
    static const QStringList words{QStringLiteral("password"), QStringLiteral("passwd"), QStringLiteral("secret"),
                                   QStringLiteral("token"), QStringLiteral("ticket"), QStringLiteral("authorization")};
    for (const QString& word : words)
        if (folded.contains(word))
            return true;
    return folded.endsWith(QLatin1String("key"));
}

} // namespace tw
