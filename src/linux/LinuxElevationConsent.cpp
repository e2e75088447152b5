#include "linux/LinuxElevationConsent.h"

#include "foundation/AppLanguage.h"


namespace tw {

QString linuxElevationQuestion()
{
    return localized("需要管理员权限。是否使用当前 SSH 登录密码通过 sudo 重试？");
}

QString linuxElevationConfirmTitle()
{
    return localized("重试");
}

QString linuxElevationCancelTitle()
{
    return localized("取消");
}

void LinuxElevationConsent::setPrompt(Prompt prompt)
{
    prompt_ = std::move(prompt);
}

QString LinuxElevationConsent::serverKey(const LinuxCommandConnection& connection)
{
    return connection.endpoint.host.toLower() + QLatin1Char('\n') + QString::number(connection.endpoint.port)
        + QLatin1Char('\n') + connection.username;
}

bool LinuxElevationConsent::hasConsent(const LinuxCommandConnection& connection) const
{
    return consented_.contains(serverKey(connection));
}

QCoro::Task<bool> LinuxElevationConsent::mayElevate(LinuxCommandConnection connection)
{
    const QString key = serverKey(connection);
    if (consented_.contains(key))
        co_return true;
    if (!prompt_)
        co_return false;
    const Prompt prompt = prompt_;
    bool answer = false;
    try {
        QCoro::Task<bool> asking = prompt(std::move(connection));
        answer = co_await std::move(asking);
    } catch (...) {
        answer = false;
    }
    if (answer)
        consented_.insert(key);
    co_return answer;
}

} // namespace tw
