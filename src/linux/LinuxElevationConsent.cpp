#include "linux/LinuxElevationConsent.h"

#include "foundation/AppLanguage.h"
#include "foundation/Error.h"


namespace tw {

QString linuxElevationServerName(const LinuxCommandConnection& connection)
{
    const QString host = connection.endpoint.host.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + connection.endpoint.host + QLatin1Char(']')
                             : connection.endpoint.host;
    return connection.username + QLatin1Char('@') + host + QLatin1Char(':') + QString::number(connection.endpoint.port);
}

QString linuxElevationQuestion(const QString& serverName, const QString& action)
{
    return localized("在 %@ 上%@需要管理员权限。是否使用该服务器的 SSH 登录密码通过 sudo 重试？本次运行中这台服务器只询问一次。",
                     {serverName, action});
}

QString linuxElevationTitle()
{
    return localized("需要管理员权限");
}

QString linuxElevationConfirmTitle()
{
    return localized("重试");
}

QString linuxElevationCancelTitle()
{
    return localized("取消");
}

QCoro::Task<bool> mayRetryThroughSudo(std::shared_ptr<LinuxElevationConsenting> consent,
                                      LinuxCommandConnection connection, std::optional<QString> action,
                                      std::stop_token stop)
{
    if (!consent)
        co_return false;
    if (!action)
        co_return consent->keptAnswer(connection).value_or(false);
    QCoro::Task<bool> asking = consent->mayElevate(std::move(connection), std::move(*action));
    const bool allowed = co_await std::move(asking);
    throwIfCancelled(stop);
    co_return allowed;
}

void LinuxElevationConsent::setPrompt(Prompt prompt)
{
    prompt_ = std::move(prompt);
}

QString linuxElevationServerKey(const LinuxCommandConnection& connection)
{
    return connection.endpoint.host.toLower() + QLatin1Char('\n') + QString::number(connection.endpoint.port)
        + QLatin1Char('\n') + connection.username;
}

bool LinuxElevationConsent::hasConsent(const LinuxCommandConnection& connection) const
{
    return answers_->value(linuxElevationServerKey(connection), false);
}

std::optional<bool> LinuxElevationConsent::keptAnswer(const LinuxCommandConnection& connection) const
{
    if (const auto kept = answers_->constFind(linuxElevationServerKey(connection)); kept != answers_->constEnd())
        return kept.value();
    return std::nullopt;
}

QCoro::Task<bool> LinuxElevationConsent::mayElevate(LinuxCommandConnection connection, QString action)
{
    const QString key = linuxElevationServerKey(connection);
    const std::shared_ptr<QHash<QString, bool>> answers = answers_;
    if (const auto kept = answers->constFind(key); kept != answers->constEnd())
        co_return kept.value();
    if (!prompt_)
        co_return false;
    const Prompt prompt = prompt_;
    bool answer = false;
    try {
        QCoro::Task<bool> asking = prompt(std::move(connection), std::move(action));
        answer = co_await std::move(asking);
    } catch (...) {
        answer = false;
    }
    // Questions for one server that overlapped were answered by the same
    // alert; the first answer kept stands.
    if (!answers->contains(key))
        answers->insert(key, answer);
    co_return answers->value(key);
}

} // namespace tw
