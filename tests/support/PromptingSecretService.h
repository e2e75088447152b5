#pragma once

// The tests' own Secret Service that prompts (tests/support/
// prompting_secret_service.py, Debian's python3-dbus): one in-memory
// collection that can be locked, whose unlock goes through a prompt object
// as the freedesktop Secret Service API describes, answered the way the test
// says: the password typed, the prompt dismissed, or the prompt held open
// until the test answers it. It runs under a bus name of its own on a
// session bus, and while it runs SECRET_SERVICE_BUS_NAME names it, so the
// program's SecretServiceStore (libsecret) talks to it instead of any other
// keyring on that bus.
//
// The bus: the one given to start() (a KeyringFixture's, in a test program
// that runs one), else a private dbus-daemon the service starts for itself.
// GLib keeps one session-bus connection per process, so a test program uses
// one bus throughout: either one fixture for all its tests (the
// environment below, reset between tests) or the keyring fixture's bus.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tw::test {

class PromptingSecretService {
public:
    enum class Answer { unlock, dismiss, hold };

    PromptingSecretService();
    ~PromptingSecretService();
    PromptingSecretService(const PromptingSecretService&) = delete;
    PromptingSecretService& operator=(const PromptingSecretService&) = delete;

    // Starts the service (on the given bus, else on a private one) and
    // waits until it answers; on failure everything started is stopped and
    // the reason is returned.
    std::optional<QString> start(std::optional<QString> busAddress = std::nullopt);
    // Stops it and restores SECRET_SERVICE_BUS_NAME (and the bus address
    // when the bus was its own).
    void stop();
    bool isRunning() const;
    QString busName() const { return busName_; }

    // The answers of the next prompts, in order; once used up, a prompt is
    // dismissed (as when no one is there to answer it).
    void setAnswers(const QList<Answer>& answers);
    // Answers every held prompt.
    void release(Answer answer);
    int heldPrompts();
    // What was prompted, in order: "unlock <object paths>".
    QStringList prompts();
    // "<service> <account>" of every item whose secret was handed out.
    QStringList reads();
    // Locks or unlocks the collection without a prompt (the desktop's
    // screen lock, the user's login).
    void lock();
    void unlock();
    bool isLocked();
    // Every item deleted, unlocked, answers and logs forgotten.
    void reset();

private:
    QVariantList call(const char* method, const QVariantList& arguments = {});

    std::unique_ptr<QTemporaryDir> root_;
    QProcess bus_;
    QProcess service_;
    QString busAddress_;
    QString busName_;
    QString connectionName_;
    std::optional<QByteArray> previousBusAddress_;
    std::optional<QByteArray> previousServiceName_;
};

// One service on a private bus for all tests of a test program; each test
// of a PromptingSecretServiceTest starts with it reset. A start failure
// fails the run.
class PromptingSecretServiceEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

::testing::Environment* addPromptingSecretServiceEnvironment();
PromptingSecretService& promptingSecretService();

class PromptingSecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
};

} // namespace tw::test
