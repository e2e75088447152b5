#include "docker/DockerError.h"

#include "foundation/AppLanguage.h"
#include "ssh/NativeSSHClient.h"

namespace tw {

namespace {

bool containsAny(const QString& low, std::initializer_list<const char*> needles)
{
    for (const char* needle : needles) {
        if (low.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}

// The text rules: the first group that matches decides.
DockerError classifyText(const QString& text, bool fromFailedCommand)
{
    const QString low = text.toLower();
    if (containsAny(low, {"command not found", "docker: not found", "__tarnwick_docker_not_installed__"}))
        return DockerError::dockerNotInstalled();
    if (containsAny(low, {"permission denied", "not in the sudoers", "incorrect password", "authentication failure",
                          "a password is required"}))
        return DockerError::permissionDenied();
    if (containsAny(low, {"cannot connect to the docker daemon", "is the docker daemon running"}))
        return DockerError::daemonUnavailable();
    if (low.contains(QLatin1String("no such container")))
        return DockerError::containerNotFound();
    if (fromFailedCommand)
        return DockerError::commandFailed(text);
    if (low.contains(QLatin1String("ssh")) || low.contains(QStringLiteral("连接")) ||
        low.contains(QLatin1String("timeout")))
        return DockerError::sshDisconnected(text);
    return DockerError::commandFailed(text);
}

} // namespace

DockerError DockerError::classify(const std::exception& error)
{
    if (const auto* docker = dynamic_cast<const DockerError*>(&error))
        return *docker;
    if (const auto* ssh = dynamic_cast<const NativeSSHClient::Error*>(&error)) {
        switch (ssh->value()) {
        case NativeSSHClient::Error::Case::timeout:
            return commandFailed(localized("SSH 连接或命令执行超时，请重试。"));
        case NativeSSHClient::Error::Case::commandFailed:
            return classifyText(ssh->message(), true);
        case NativeSSHClient::Error::Case::launchFailed:
        case NativeSSHClient::Error::Case::invalidEndpoint:
        case NativeSSHClient::Error::Case::notConnected:
            return sshDisconnected(ssh->userMessage());
        }
    }
    return classifyText(userMessageOf(error), false);
}

DockerError DockerError::classify(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return classify(caught);
    } catch (...) {
        return commandFailed({});
    }
}

QString DockerError::errorDescription() const
{
    switch (case_) {
    case Case::credentialsUnavailable:
        return localized("需要配置 SSH 凭据。");
    case Case::sshDisconnected:
        return localized("SSH 连接不可用。");
    case Case::commandFailed:
        return localized("Docker 命令执行失败。");
    case Case::parseFailed:
        return localized("Docker 返回了无法识别的数据。");
    case Case::dockerNotInstalled:
        return localized("Docker Engine 未检测到。");
    case Case::permissionDenied:
        return localized("Docker 权限不足，当前 SSH 用户无法直接访问 Docker daemon，sudo 授权也未通过。");
    case Case::permissionDeniedWithoutSudo:
        return localized("Docker 权限不足，当前 SSH 用户无法直接访问 Docker daemon；未同意使用 SSH 登录密码，因此没有通过 sudo 重试。可在 Docker 页点「重新检测」授权 sudo。");
    case Case::daemonUnavailable:
        return localized("Docker Engine 离线，请确认 Docker 服务正在运行。");
    case Case::containerNotFound:
        return localized("找不到该 Docker 容器。");
    case Case::unsupportedVersion:
        return localized("Docker Engine 版本不受支持。");
    }
    return {};
}

QString DockerError::displayMessage() const
{
    const bool carriesText = case_ == Case::credentialsUnavailable || case_ == Case::sshDisconnected ||
                             case_ == Case::commandFailed || case_ == Case::parseFailed;
    if (carriesText && !text_.isEmpty())
        return errorDescription() + QLatin1Char(' ') + text_;
    return errorDescription();
}

} // namespace tw
