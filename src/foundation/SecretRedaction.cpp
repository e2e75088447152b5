#include "foundation/SecretRedaction.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <bitset>
#include <string>
#include <utility>
#include <vector>

namespace tw {

namespace {

// The names whose value is a credential. A name may end in one of them
// (DB_PASSWORD, client_secret, aws_secret_access_key, 数据库密码).
#define TW_CREDENTIAL_NAMES                                                                                            \
    "password|passwd|passphrase|pwd|secret(?:[_-]?(?:access[_-]?)?key|[_-]?id)?|api[_-]?key|access[_-]?key(?:[_-]?id)?" \
    "|private[_-]?key|access[_-]?token|ticket|token|cookie"                                                            \
    "|密码|密碼|口令|密钥|密鑰|秘钥|私钥|令牌|授权码"

// After the name: the quote that may close it ("password": or, inside an
// escaped JSON text, \"password\":), then the separator.
#define TW_CREDENTIAL_SEPARATOR "(?:\\\\?[\"'])?\\h*[=:：＝]\\h*"

#define TW_CREDENTIAL_PAIR "(?i)((?:" TW_CREDENTIAL_NAMES ")" TW_CREDENTIAL_SEPARATOR

// What every match of a credential pair holds: a word of a name above
// (password, passwd and passphrase share "pass"; the keys end in "key",
// access token in "token").
QStringList credentialNameLiterals()
{
    return {QStringLiteral("pass"), QStringLiteral("pwd"),    QStringLiteral("secret"), QStringLiteral("key"),
            QStringLiteral("token"), QStringLiteral("ticket"), QStringLiteral("cookie"), QStringLiteral("密码"),
            QStringLiteral("密碼"), QStringLiteral("口令"),    QStringLiteral("密钥"),   QStringLiteral("密鑰"),
            QStringLiteral("秘钥"), QStringLiteral("私钥"),    QStringLiteral("令牌"),   QStringLiteral("授权码")};
}

// A client's password argument as the shell sees it: one word of quoted
// parts and the characters glued to them ('pw'x is "pwx"), a quote that the
// line ends before it closes running to the end. Possessive, so that a
// word is never tried again in shorter pieces.
#define TW_ARGUMENT_VALUE "(?:'[^'\\r\\n]*'?|\"[^\"\\r\\n]*\"?|[^\\s'\"])++"

QList<SecretRedactionRule> makeRules()
{
    const QString marker = redactionMarker();
    const QString keep1 = QStringLiteral("$1") + marker;
    const QStringList names = credentialNameLiterals();
    return {
        // Private-key blocks, across lines.
        {QString::fromUtf8(
             R"((?i)(?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----.*?-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)"),
         marker,
         {QStringLiteral("-----BEGIN ")},
         true,
         true},
        {QString::fromUtf8(R"((?s)PuTTY-User-Key-File-[0-9]+:.*?\bPrivate-(?:MAC|Hash):[^\r\n]*)"),
         marker,
         {QStringLiteral("PuTTY-User-Key-File-")},
         false,
         true},
        // Line by line from here.
        {QString::fromUtf8(R"((?i)(Bearer\h+)[A-Za-z0-9._~+/=\-]+)"), keep1, {QStringLiteral("bearer")}, true},
        // The scheme word stays; a value without one goes whole.
        {QString::fromUtf8(R"((?i)(authorization(?:\\?["'])?\h*[=:]\h*(?:\\?["'])?(?:[A-Za-z][A-Za-z0-9._-]*\h+)?))"
                        R"([^\s"'`,;\\]+)"),
         keep1,
         {QStringLiteral("authorization")},
         true},
        // Every cookie of the header, up to the end of the line or a quote.
        {QString::fromUtf8(R"((?i)(\b(?:set-)?cookie2?(?:\\?["'])?\h*:\h*(?:\\?["'])?)[^\r\n"'`\\]*[^\s"'`\\])"),
         keep1,
         {QStringLiteral("cookie")},
         true},
        // The user information of a URL, up to its last "@" before the path.
        {QString::fromUtf8(R"((?<![A-Za-z0-9+.-])([A-Za-z][A-Za-z0-9+.-]{0,31}://)[^\s/?#"'<>`]+@)"),
         QStringLiteral("$1") + marker + QLatin1Char('@'),
         {QStringLiteral("://")},
         false},
        // Credential pairs: a quoted value (double, single, escaped double
        // or Chinese quotes) goes whole, escaped quotes included, and its
        // quotes stay; a bare value ends at white space, a comma, a
        // semicolon or a quote. One branch-reset group: $2 is the opening
        // quote, $3 the closing one, in every branch.
        {QString::fromUtf8(TW_CREDENTIAL_PAIR ")(?|"
                           R"((")(?:[^"\\\r\n]|\\[^\r\n])*("?))"
                           R"(|(')[^'\r\n]*('?))"
                           R"(|(\\")(?:[^"\\\r\n]|\\[^"\r\n])*((?:\\")?))"
                           R"(|([“「])[^”」\r\n]*([”」]?))"
                           R"(|()(?!\\["'])[^\s,;"'，；、。“”「」]+()))"),
         QStringLiteral("$1$2") + marker + QStringLiteral("$3"),
         names,
         true},
        // Clients' password arguments: mysql -p<password> (a "-p" alone
        // asks at the terminal), sshpass -p, redis-cli -a, curl -u.
        {QString::fromUtf8(R"((\b(?:mysql(?:dump|admin|import|show|check|pump|sh|binlog|slap)?)"
                        R"(|mariadb(?:-?(?:dump|admin|import|show|check|binlog|slap))?)\b[^\r\n|;&]*?\h-p))"
                        TW_ARGUMENT_VALUE),
         keep1,
         {QStringLiteral("mysql"), QStringLiteral("mariadb")},
         false},
        {QString::fromUtf8(R"((\bsshpass(?:\h+-[^p\s]\S*)*\h+-p\h*))" TW_ARGUMENT_VALUE),
         keep1,
         {QStringLiteral("sshpass")},
         false},
        {QString::fromUtf8(R"((\bredis-cli\b[^\r\n|;&]*?\h(?:-a|--pass)\h+))" TW_ARGUMENT_VALUE),
         keep1,
         {QStringLiteral("redis-cli")},
         false},
        {QString::fromUtf8(R"((\bcurl\b[^\r\n|;&]*?\h(?:-u\h*|--user(?:\h+|=))))" TW_ARGUMENT_VALUE),
         keep1,
         {QStringLiteral("curl")},
         false},
        // Cloud access key IDs (their secrets are credential pairs above).
        {QString::fromUtf8(R"(\b(?:(?:AKIA|ASIA)[A-Z0-9]{16}|LTAI[A-Za-z0-9]{12,30}|AKID[A-Za-z0-9]{13,40})\b)"),
         marker,
         {QStringLiteral("AKIA"), QStringLiteral("ASIA"), QStringLiteral("LTAI"), QStringLiteral("AKID")},
         false},
        // Model-provider keys.
        {QString::fromUtf8(R"(\bsk-[A-Za-z0-9_-]{12,}\b)"), marker, {QStringLiteral("sk-")}, false},
    };
}

#undef TW_CREDENTIAL_NAMES
#undef TW_CREDENTIAL_SEPARATOR
#undef TW_CREDENTIAL_PAIR
#undef TW_ARGUMENT_VALUE

QString expandTemplate(const QString& replacement, const QRegularExpressionMatch& match)
{
    QString result;
    for (qsizetype i = 0; i < replacement.size(); ++i) {
        const QChar c = replacement.at(i);
        if (c == QLatin1Char('$') && i + 1 < replacement.size() && replacement.at(i + 1).isDigit()) {
            result += match.capturedView(replacement.at(i + 1).digitValue());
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
    QStringList literals;
    bool caseless = false;
    bool spansLines = false;
    // A block rule, "<flags><begin>.*?<end>", as its two ends (each with the
    // flags); invalid when the pattern has another form.
    QRegularExpression begin;
    QRegularExpression end;
};

QRegularExpression compiled(const QString& pattern)
{
    QRegularExpression expression(pattern, QRegularExpression::UseUnicodePropertiesOption);
    expression.optimize();
    return expression;
}

const QList<CompiledRule>& compiledRules()
{
    static const QList<CompiledRule> rules = [] {
        static const QRegularExpression flags(QStringLiteral("^(?:\\(\\?[a-z]+\\))*"));
        QList<CompiledRule> all;
        for (const SecretRedactionRule& rule : secretRedactionRules()) {
            CompiledRule entry{compiled(rule.pattern), rule.replacement, rule.literals, rule.caseless, rule.spansLines,
                               QRegularExpression(QStringLiteral("(")), QRegularExpression(QStringLiteral("("))};
            const qsizetype lazy = rule.pattern.indexOf(QLatin1String(".*?"));
            if (rule.spansLines && lazy > 0 && rule.pattern.indexOf(QLatin1String(".*?"), lazy + 1) < 0) {
                const QString prefix = flags.match(rule.pattern).captured(0);
                entry.begin = compiled(rule.pattern.left(lazy));
                entry.end = compiled(prefix + rule.pattern.mid(lazy + 3));
            }
            all.append(entry);
        }
        return all;
    }();
    return rules;
}

// A block rule without rescanning: the first begin, then the first end after
// it; when no end follows a begin, none follows any later begin either, so
// the search stops there (the one expression would try every later begin
// to the end of the text). The same matches as the whole expression.
bool applyBlockRule(const CompiledRule& rule, const QString& text, QString& out)
{
    qsizetype from = 0;
    qsizetype copied = 0;
    bool any = false;
    while (from <= text.size()) {
        const QRegularExpressionMatch begin = rule.begin.match(text, from);
        if (!begin.hasMatch())
            break;
        const QRegularExpressionMatch end = rule.end.match(text, begin.capturedEnd());
        if (!end.hasMatch())
            break;
        if (!any) {
            out.clear();
            out.reserve(text.size());
        }
        any = true;
        out += QStringView(text).mid(copied, begin.capturedStart() - copied);
        out += rule.replacement; // block rules take no groups
        copied = end.capturedEnd();
        from = copied;
    }
    if (any)
        out += QStringView(text).mid(copied);
    return any;
}

// The rules' literals by their first character, so that one pass over a
// line tells which rules can match it (running an expression costs far
// more than looking for the few texts its matches contain).
class LiteralScan {
public:
    using Mask = quint32;

    LiteralScan()
    {
        const QList<SecretRedactionRule>& rules = secretRedactionRules();
        Q_ASSERT(rules.size() <= 32);
        for (qsizetype i = 0; i < rules.size(); ++i) {
            const Mask bit = Mask(1) << i;
            if (rules[i].spansLines)
                continue;
            lineRules_ |= bit;
            if (rules[i].caseless)
                caseless_ |= bit;
            if (rules[i].literals.isEmpty())
                always_ |= bit;
            for (const QString& literal : rules[i].literals) {
                const QString text = rules[i].caseless ? fold(literal) : literal;
                if (text.isEmpty()) {
                    always_ |= bit;
                    continue;
                }
                const char16_t first = text.front().unicode();
                starts_.set(first);
                if (first < 0x80) {
                    // Every literal is longer than one character.
                    Q_ASSERT(text.size() > 1 && text.at(1).unicode() < 0x80);
                    pairs_.set(pairIndex(fold(first), fold(text.at(1).unicode())));
                }
                if (rules[i].caseless && first >= u'a' && first <= u'z')
                    starts_.set(first - 32);
                // A literal several rules share is looked for once.
                std::vector<Candidate>& candidates = candidatesFor(first);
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

    Mask lineRules() const { return lineRules_; }

    // The rules among `wanted` that may match `text`.
    Mask mayMatch(QStringView text, Mask wanted) const
    {
        Mask found = always_ & wanted;
        const char16_t* data = text.utf16();
        const qsizetype size = text.size();
        for (qsizetype i = 0; i < size && found != wanted; ++i) {
            const char16_t c = data[i];
            if (!starts_.test(c)) {
                if (c >= 0x80 && redactionFoldsOntoASCII(c))
                    found |= caseless_ & wanted;
                continue;
            }
            const std::vector<Candidate>* candidates = nullptr;
            if (c < 0x80) {
                // The first two characters rule out most places at once.
                if (i + 1 == size || data[i + 1] >= 0x80 || !pairs_.test(pairIndex(fold(c), fold(data[i + 1]))))
                    continue;
                candidates = &ascii_[fold(c)];
            } else if (!(candidates = wideCandidates(c))) {
                continue;
            }
            for (const Candidate& candidate : *candidates)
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
    static std::size_t pairIndex(char16_t first, char16_t second) { return std::size_t(first) * 128 + second; }
    static QString fold(const QString& text)
    {
        QString out = text;
        for (QChar& c : out)
            c = QChar(fold(c.unicode()));
        return out;
    }

    std::vector<Candidate>& candidatesFor(char16_t first)
    {
        if (first < 0x80)
            return ascii_[fold(first)];
        for (auto& [c, candidates] : wide_)
            if (c == first)
                return candidates;
        wide_.emplace_back(first, std::vector<Candidate>{});
        return wide_.back().second;
    }
    const std::vector<Candidate>* wideCandidates(char16_t c) const
    {
        for (const auto& [first, candidates] : wide_)
            if (first == c)
                return &candidates;
        return nullptr;
    }

    // Whether a literal begins with the character (in either case for a
    // caseless one); the candidates by their first character, folded.
    std::bitset<65536> starts_;
    // The first two characters of the ASCII literals, folded.
    std::bitset<128 * 128> pairs_;
    std::array<std::vector<Candidate>, 128> ascii_;
    std::vector<std::pair<char16_t, std::vector<Candidate>>> wide_;
    Mask lineRules_ = 0;
    Mask caseless_ = 0;
    Mask always_ = 0;
};

const LiteralScan& literalScan()
{
    static const LiteralScan scan;
    return scan;
}

// Every match of the rule in the text replaced; false when there was none.
bool applyRule(const CompiledRule& rule, QStringView text, QString& out)
{
    QRegularExpressionMatchIterator matches = rule.expression.globalMatch(text);
    if (!matches.hasNext())
        return false;
    out.clear();
    out.reserve(text.size() + 16);
    qsizetype last = 0;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        out += text.mid(last, match.capturedStart() - last);
        out += expandTemplate(rule.replacement, match);
        last = match.capturedEnd();
    }
    out += text.mid(last);
    return true;
}

// Qt's case folding takes U+212A and U+017F for k and s as the engine does.
bool holdsLiteral(QStringView text, const QStringList& literals, bool caseless)
{
    const Qt::CaseSensitivity sensitivity = caseless ? Qt::CaseInsensitive : Qt::CaseSensitive;
    return std::any_of(literals.begin(), literals.end(),
                       [text, sensitivity](const QString& literal) { return text.contains(literal, sensitivity); });
}

} // namespace

const QList<SecretRedactionRule>& secretRedactionRules()
{
    static const QList<SecretRedactionRule> rules = makeRules();
    return rules;
}

QString redactSecretValues(const QString& text)
{
    const QList<CompiledRule>& rules = compiledRules();
    QString result = text;
    QString replaced;

    // The blocks across lines, on the whole text (they come first).
    qsizetype first = 0;
    for (; first < rules.size() && rules[first].spansLines; ++first) {
        const CompiledRule& rule = rules[first];
        if (!rule.expression.isValid() || !holdsLiteral(result, rule.literals, rule.caseless))
            continue;
        const bool split = rule.begin.isValid() && rule.end.isValid();
        if (split ? applyBlockRule(rule, result, replaced) : applyRule(rule, result, replaced))
            result = std::move(replaced);
    }

    // The rest line by line: no match of theirs holds a line feed, so a line
    // is redacted as the whole text would be. Lines no rule can match are
    // copied as they are, and only when another line changed.
    const LiteralScan& scan = literalScan();
    const LiteralScan::Mask lineRules = scan.lineRules();
    const QStringView whole(result);
    QString out;
    qsizetype copied = 0;
    QString line;
    bool anyChanged = false;
    for (qsizetype start = 0; start <= whole.size();) {
        qsizetype end = whole.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = whole.size();
        const QStringView view = whole.mid(start, end - start);
        LiteralScan::Mask candidates = view.isEmpty() ? 0 : scan.mayMatch(view, lineRules);
        bool changed = false;
        for (qsizetype index = first; candidates && index < rules.size(); ++index) {
            const LiteralScan::Mask bit = LiteralScan::Mask(1) << index;
            if (!(candidates & bit) || !rules[index].expression.isValid())
                continue;
            if (applyRule(rules[index], changed ? QStringView(line) : view, replaced)) {
                line = std::move(replaced);
                changed = true;
                // The later rules look at the line as this one left it.
                candidates = scan.mayMatch(line, lineRules & ~((bit << 1) - 1));
            }
        }
        if (changed) {
            out += whole.mid(copied, start - copied);
            out += line;
            copied = end;
            anyChanged = true;
        }
        start = end + 1;
    }
    if (!anyChanged)
        return result;
    out += whole.mid(copied);
    return out;
}

QString withoutUnterminatedPrivateKey(const QString& text)
{
    QString result = text;
    const qsizetype begin = result.lastIndexOf(QLatin1String("-----BEGIN"));
    if (begin >= 0) {
        const QStringView tail = QStringView(result).mid(begin);
        if (tail.contains(QLatin1String("PRIVATE")) && !tail.contains(QLatin1String("-----END")))
            result = result.left(begin) + redactionMarker();
    }
    const qsizetype putty = result.lastIndexOf(QLatin1String("PuTTY-User-Key-File-"));
    if (putty >= 0) {
        const QStringView tail = QStringView(result).mid(putty);
        if (!tail.contains(QLatin1String("Private-MAC:")) && !tail.contains(QLatin1String("Private-Hash:")))
            result = result.left(putty) + redactionMarker();
    }
    return result;
}

} // namespace tw
