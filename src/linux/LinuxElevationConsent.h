#pragma once

// Whether the login password of a server may be handed to sudo. The process,
// systemd and Docker services retry a refused action through `sudo -S` only
// after this says yes; the password is never sent without asking. Only an
// action the user took asks: the question names the server and the action,
// and is asked once per server in a run, before its first elevation; the
// answer, yes or no, is kept for that server until the program ends.
// Background work (a refresh nobody asked for) never asks: it uses a yes
// already given and otherwise stays unelevated. With no one to ask the
// answer is no and nothing is kept, so a prompt installed later still asks.

#include "linux/LinuxCommandConnection.h"

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tw {

// The server as the question names it: "user@host:port" ("[::1]" for an
// IPv6 address).
QString linuxElevationServerName(const LinuxCommandConnection& connection);
// The question for the action on the server, its title ("需要管理员权限"),
// "重试" and "取消", in the application language.
QString linuxElevationQuestion(const QString& serverName, const QString& action);
QString linuxElevationTitle();
QString linuxElevationConfirmTitle();
QString linuxElevationCancelTitle();

// The server a question is about: the connection's host (in lower case),
// port and user name. One answer serves every action on it.
QString linuxElevationServerKey(const LinuxCommandConnection& connection);

class LinuxElevationConsenting {
public:
    virtual ~LinuxElevationConsenting() = default;

    // True when the connection's password may go to sudo for the user's
    // action (in words, for the question). Never throws; a cancelled
    // question answers false.
    virtual QCoro::Task<bool> mayElevate(LinuxCommandConnection connection, QString action) = 0;
    // The answer kept for the connection's server, without asking anyone.
    virtual std::optional<bool> keptAnswer(const LinuxCommandConnection& connection) const
    {
        (void)connection;
        return std::nullopt;
    }
};

// What every elevating path asks before its sudo retry: for the user's
// action the consent's answer, for background work (no action) only a yes
// kept from before; no consent means no. A stop requested while the
// question was up throws CancellationError, so a cancelled action never
// runs sudo afterwards.
QCoro::Task<bool> mayRetryThroughSudo(std::shared_ptr<LinuxElevationConsenting> consent,
                                      LinuxCommandConnection connection, std::optional<QString> action,
                                      std::stop_token stop);

// The consent of the run: asks through the installed prompt (the views show
// it as an alert with the question and its two buttons) once per server and
// keeps the answer.
class LinuxElevationConsent final : public LinuxElevationConsenting {
public:
    // Shows the question for the connection's server and the action; true
    // for "重试".
    using Prompt = std::function<QCoro::Task<bool>(LinuxCommandConnection connection, QString action)>;

    // Without a prompt every question answers no.
    void setPrompt(Prompt prompt);
    QCoro::Task<bool> mayElevate(LinuxCommandConnection connection, QString action) override;
    std::optional<bool> keptAnswer(const LinuxCommandConnection& connection) const override;
    // True once the connection's server was answered yes.
    bool hasConsent(const LinuxCommandConnection& connection) const;

private:
    Prompt prompt_;
    // Shared with the questions in flight, which may end after the consent.
    std::shared_ptr<QHash<QString, bool>> answers_ = std::make_shared<QHash<QString, bool>>();
};

} // namespace tw
