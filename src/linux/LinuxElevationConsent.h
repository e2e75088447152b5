#pragma once

// Whether the login password of a server may be handed to sudo. The process
// and systemd services retry a refused action through `sudo -S` only after
// this says yes; the password is never sent without asking. The question is
// asked before the first elevation on a server in a run; a yes is kept for
// that server until the program ends, a no (or no one to ask) only refuses
// the action at hand.

#include "linux/LinuxCommandConnection.h"

#include <QCoroTask>
#include <QSet>
#include <QString>

#include <functional>

namespace tw {

// "需要管理员权限。是否使用当前 SSH 登录密码通过 sudo 重试？", "重试" and "取消",
// in the application language.
QString linuxElevationQuestion();
QString linuxElevationConfirmTitle();
QString linuxElevationCancelTitle();

class LinuxElevationConsenting {
public:
    virtual ~LinuxElevationConsenting() = default;

    // True when the connection's password may go to sudo for the action at
    // hand. Never throws; a cancelled question answers false.
    virtual QCoro::Task<bool> mayElevate(LinuxCommandConnection connection) = 0;
};

// The consent of the run: asks through the installed prompt (the views show
// it as a sheet with the question and its two buttons) once per server, the
// server being the connection's host, port and user name.
class LinuxElevationConsent final : public LinuxElevationConsenting {
public:
    // Shows the question for the connection's server; true for "重试".
    using Prompt = std::function<QCoro::Task<bool>(LinuxCommandConnection connection)>;

    // Without a prompt every question answers no.
    void setPrompt(Prompt prompt);
    QCoro::Task<bool> mayElevate(LinuxCommandConnection connection) override;
    bool hasConsent(const LinuxCommandConnection& connection) const;

private:
    static QString serverKey(const LinuxCommandConnection& connection);

    Prompt prompt_;
    QSet<QString> consented_;
};

} // namespace tw
