#pragma once

// Shared steps of the tests that drive the program's composition root
// against real peers: a saved Linux server whose host key the user approved
// and whose login is in the keychain, as the server editor leaves them, a
// model profile on the fake model provider as the model settings leave it,
// and the alerts a test answers as the user would.

#include "ai/models/AIModelSettingsStore.h"
#include "app/TarnwickApp.h"
#include "foundation/Async.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "support/SshdFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

namespace tw::test {

// The name of the user's primary group on this machine (the Docker peer's
// socket is opened to a login by its group); empty when unknown.
inline QString primaryGroupOf(const QString& user)
{
    const passwd* entry = ::getpwnam(user.toLocal8Bit().constData());
    if (!entry)
        return {};
    const group* g = ::getgrgid(entry->pw_gid);
    return g ? QString::fromLocal8Bit(g->gr_name) : QString();
}

// Approves the endpoint's host key, saves the login and the server record.
inline ManagedServer saveTrustedLinuxServer(TarnwickApp& app, const QString& name, const QString& host, int port,
                                            const QString& username, const QString& password)
{
    const auto challenge = waitFor(app.services().sshHostTrust()->evaluateHostKey(host, port));
    EXPECT_TRUE(challenge.has_value());
    if (challenge)
        waitFor(app.services().sshHostTrust()->approve(
            *challenge, challenge->isChangedKey(),
            challenge->isChangedKey() ? std::optional<QString>(challenge->fingerprint) : std::nullopt));
    ManagedServer server;
    server.id = makeUuid();
    server.name = name;
    server.kind = ServerKind::linux;
    server.host = host;
    server.port = port;
    server.username = username;
    waitFor(app.keychain().saveSSHCredential({host, port, username, password, std::nullopt, Date::now()},
                                             uuidText(server.id)));
    app.directory().updateServer(server);
    return server;
}

// The same for the loopback sshd's login user.
inline ManagedServer saveLoopbackLinuxServer(TarnwickApp& app, const SshdFixture& sshd,
                                             const QString& name = QStringLiteral("loopback"))
{
    return saveTrustedLinuxServer(app, name, sshd.host(), sshd.port(), sshd.username(), sshd.password());
}

// A custom profile on the fake model provider at `baseURL` (Chat
// Completions, "fake-chat-large"), its key saved in the keyring, chosen, and
// its tool calling verified. Returns the profile.
inline AIModelConfiguration saveVerifiedFakeModel(TarnwickApp& app, const QString& baseURL, const QString& key)
{
    AIModelSettingsStore& models = app.services().modelSettings();
    AIModelConfiguration profile;
    profile.id = QUuid::createUuid();
    profile.provider = QStringLiteral("custom");
    profile.endpoint = *AIModelEndpoint::fromText(baseURL);
    profile.model = QStringLiteral("fake-chat-large");
    profile.apiProtocol = LLMProtocol::chatCompletions;
    waitFor(models.save(profile, key));
    models.selectProfile(profile.id);
    models.recordToolVerification(
        AIModelToolVerification{AIModelToolCapability::supported, profile.fingerprint(), Date::now()}, profile.id);
    return profile;
}

// The visible alert showing `text`, if one is up.
inline QMessageBox* visibleAlert(const QString& text)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible() && box->text() == text)
            return box;
    return nullptr;
}

// Presses the alert's button with that title, as a click would.
inline bool pressAlertButton(QMessageBox* box, const QString& title)
{
    for (QAbstractButton* button : box->buttons())
        if (button->text() == title) {
            button->click();
            return true;
        }
    return false;
}

// Counts how often an alert with the given text is shown, whoever shows it.
class AlertCounter : public QObject {
public:
    explicit AlertCounter(QString text) : text_(std::move(text)) { qApp->installEventFilter(this); }
    ~AlertCounter() override { qApp->removeEventFilter(this); }
    int shown() const { return shown_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            if (auto* box = qobject_cast<QMessageBox*>(watched); box && box->text() == text_)
                ++shown_;
        return false;
    }

private:
    QString text_;
    int shown_ = 0;
};

} // namespace tw::test
