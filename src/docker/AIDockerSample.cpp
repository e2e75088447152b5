#include "docker/AIDockerSample.h"

#include "foundation/AppLanguage.h"
#include "foundation/SecretRedaction.h"
#include "foundation/UnicodeText.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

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

QString DockerAISampleOutput::redacted(const QString& text, const QStringList& secrets)
{
    QStringList known;
    for (const QString& secret : secrets)
        if (!secret.isEmpty() && !known.contains(secret))
            known.append(secret);
    std::stable_sort(known.begin(), known.end(),
                     [](const QString& a, const QString& b) { return graphemeCount(a) > graphemeCount(b); });
    QString result = text;
    for (const QString& secret : known)
        result.replace(secret, redactionMarker(), Qt::CaseSensitive);
    return redactSecretValues(result);
}

} // namespace tw
