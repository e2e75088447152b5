#include "docker/AIDockerSample.h"

#include "foundation/AppLanguage.h"
#include "foundation/SecretRedaction.h"
#include "foundation/UnicodeText.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <QUrl>

#include <algorithm>
#include <array>

namespace tw {

QString DockerAISampleError::userMessage() const
{
    switch (case_) {
    case Case::targetUnavailable: return localized("当前目录找不到这个完整容器 ID，请重新选择资源。");
    case Case::targetChanged: return localized("服务器或容器范围已变化，请重新采样。");
    case Case::invalidState: return localized("Docker 返回的容器状态无效，本次未附加采样。");
    case Case::permissionDenied: return localized("当前 SSH 用户没有 Docker 读取权限；不会自动使用 sudo。");
    case Case::timeout: return localized("Docker 采样超过约 5 秒，请稍后重试。");
    case Case::readFailed: return localized("Docker 读取失败，本次未附加采样。");
    }
    return {};
}

DockerAISampleOutput::State DockerAISampleOutput::parse(const QByteArray& standardOutput)
{
    const DockerAISampleError invalid(DockerAISampleError::Case::invalidState);
    // Invalid sequences become U+FFFD, which no field rule lets through.
    const QString text = QString::fromUtf8(standardOutput).trimmed();
    const QStringList fields = text.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    if (fields.size() != 4)
        throw invalid;
    for (const QString& field : fields)
        if (field.size() > 64 || field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r')))
            throw invalid;
    static const QStringList states{QStringLiteral("running"), QStringLiteral("exited"),  QStringLiteral("paused"),
                                    QStringLiteral("restarting"), QStringLiteral("created"), QStringLiteral("dead"),
                                    QStringLiteral("unknown")};
    if (!states.contains(fields.at(0)))
        throw invalid;
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = false;
    const qint64 exitCode = fields.at(1).toLongLong(&ok);
    if (!ok || !wholeNumber.match(fields.at(1)).hasMatch())
        throw invalid;
    static const QRegularExpression time(
        QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{1,9})?(Z|[+-][0-9]{2}:[0-9]{2})$"));
    if (!time.match(fields.at(2)).hasMatch() || !time.match(fields.at(3)).hasMatch())
        throw invalid;
    return State{fields.at(0), exitCode, fields.at(2), fields.at(3)};
}

namespace {

const QString kRedacted = QStringLiteral("[REDACTED]");

// The sample's own credential rules: the key (and its separator) stays,
// the value goes.
const std::array<QRegularExpression, 3>& credentialValues()
{
    static const std::array<QRegularExpression, 3> patterns{
        QRegularExpression(QStringLiteral(
            "(?i)(\\b(?:password|passwd|token|api[_-]?key|secret|cookie)\\s*[:=]\\s*)[^\\s,;]+")),
        QRegularExpression(QStringLiteral(
            "(?i)(\"(?:password|passwd|token|api[_-]?key|secret|cookie)\"\\s*:\\s*)\"(?:\\\\.|[^\"\\\\])*\"")),
        QRegularExpression(QStringLiteral("(?i)(\\bAuthorization\\s*:\\s*Bearer\\s+)[^\\s,;]+")),
    };
    return patterns;
}

// Links with a scheme, as a link detector finds them in running text.
const QRegularExpression& links()
{
    static const QRegularExpression pattern(
        QStringLiteral("\\b[A-Za-z][A-Za-z0-9+.-]*://[^\\s<>\"'`]+"));
    return pattern;
}

// Every link whose URL carries a user name or a password, rewritten
// without both; links handled from the last to the first.
QString withoutURLCredentials(QString text)
{
    QList<QRegularExpressionMatch> found;
    for (QRegularExpressionMatchIterator it = links().globalMatch(text); it.hasNext();)
        found.append(it.next());
    for (auto match = found.crbegin(); match != found.crend(); ++match) {
        QUrl url(match->captured(0), QUrl::TolerantMode);
        if (!url.isValid() || (url.userName().isEmpty() && url.password().isEmpty()))
            continue;
        url.setUserInfo(QString());
        // Encoded as it came: decoding could spell out what the rest of the
        // link hid.
        const QString rewritten = url.toString(QUrl::FullyEncoded);
        if (rewritten.isEmpty() || !url.isValid())
            continue;
        text.replace(match->capturedStart(0), match->capturedLength(0), rewritten);
    }
    return text;
}

} // namespace

QString DockerAISampleOutput::redacted(const QString& text, const QStringList& secrets)
{
    QStringList known;
    for (const QString& secret : secrets)
        if (!secret.isEmpty() && !known.contains(secret))
            known.append(secret);
    std::stable_sort(known.begin(), known.end(),
                     [](const QString& a, const QString& b) { return graphemeCount(a) > graphemeCount(b); });
    const auto withoutSecrets = [&known](QString result) {
        for (const QString& secret : known)
            result.replace(secret, kRedacted, Qt::CaseSensitive);
        return result;
    };
    QString result = withoutSecrets(text);

    static const QRegularExpression privateKey(
        QStringLiteral("-----BEGIN(?: [A-Z0-9]+)* PRIVATE KEY-----.*?-----END(?: [A-Z0-9]+)* PRIVATE KEY-----"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    if (privateKey.isValid())
        result.replace(privateKey, kRedacted);
    for (const QRegularExpression& pattern : credentialValues())
        if (pattern.isValid())
            result.replace(pattern, QStringLiteral("\\1") + kRedacted);
    result = withoutURLCredentials(std::move(result));
    // The foundation's rules on top: whatever else looks like a credential
    // (provider keys, other authorization schemes) goes as well. A link
    // without its user information may spell a secret anew: the secrets
    // once more, last.
    return withoutSecrets(redactSecretValues(result));
}

} // namespace tw
