/*
 * Carries out one-line text commands against a running program and answers each with a short text
 * that a script can compare. The perform method splits a line into a verb and its arguments and
 * hands them to a method of Parts, which works on the program's own stores, keyring and widgets.
 * Asynchronous work passes through value, run or attempt, which wait for its end: the first two
 * turn a failure into a failed step, while attempt hands it back so that it can become part of the
 * answer. The sync commands open the account window, read or press its real controls, follow the
 * coordinator's phase and read the answer before the window is closed.
 */
#include "app/vault-support/SyncComputerCommands.h"

#include "account/DesktopPersonalAccountStore.h"
#include "account/views/DesktopAccountSyncSection.h"
#include "account/views/DesktopPersonalAccountView.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "app/TarnwickApp.h"
#include "cloud/CloudTestAwait.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/Uuid.h"
#include "inventory/KeychainError.h"
#include "inventory/KeychainManager.h"
#include "inventory/ServerDirectoryStore.h"
#include "linux/LinuxCommandExecutor.h"
#include "linux/LinuxCredentialBroker.h"
#include "pve/PVEClusterStore.h"
#include "runtime/ServerRuntimeStore.h"
#include "pve/PVECertificatePinRetention.h"
#include "shell/SettingsRouter.h"
#include "shell/views/MainWindow.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "ssh/DesktopSSHHostKeyStore.h"
#include "ssh/DesktopSSHHostTrust.h"
#include "support/TestSupport.h"
#include "sync/engine/CloudSyncCoordinator.h"
#include "sync/records/CloudSyncServer.h"
#include "sync/source/DesktopCloudSyncSource.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QTest>

#include <algorithm>
#include <exception>

namespace tw::test {

namespace {

// The limit in milliseconds of one wait, not of one command. A command that waits several times
// can take a multiple of it: sync has three such waits after the window shows, so up to 270
// seconds.
constexpr int kStepMs = 90000;

// The first field of the answers built by state, so these words are what scripts compare. The
// switch has no default, which lets the compiler point out a kind added later; the last return
// serves values outside the enumeration.
QString phaseName(const CloudSyncCoordinator::Phase& phase)
{
    using Case = CloudSyncCoordinator::Phase::Kind;
    switch (phase.kind) {
    case Case::synced: return QStringLiteral("synced");
    case Case::waiting: return QStringLiteral("waiting");
    case Case::failed: return QStringLiteral("failed");
    case Case::idle: return QStringLiteral("idle");
    case Case::syncing: return QStringLiteral("syncing");
    }
    return QStringLiteral("unknown");
}

// The text of a failure, for an answer (never a secret: the program's
// errors carry none).
QString failureText(const std::exception_ptr& failure)
{
    // Rethrowing is how the exception behind the pointer is reached. The pointer must not be null,
    // which value checks before calling and attempt guarantees. Error is tried first so that its
    // user message is taken rather than the text of what().
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.userMessage();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

} // namespace

// The state behind the commands and the methods that perform them. It keeps a reference to the
// program, which therefore has to outlive it, and the operations the commands have started.
struct SyncComputerCommands::Parts {
    explicit Parts(TarnwickApp& program) : app(program) {}

    TarnwickApp& app;
    // Every task started by value and attempt goes through this one object, which the destructor
    // of SyncComputerCommands clears.
    Operations operations;

    // Runs a program operation to its end; its failure fails the step.
    template <class T>
    T value(QCoro::Task<T> task, const char* what)
    {
        // The handle outlives the wait and carries one of three outcomes: a value, a failure in
        // error or other, or neither of them when the operation was cancelled. The label in what
        // only names the operation in the failure text.
        auto ended = operations.start(std::move(task));
        requireStep(waitUntilDone(ended, kStepMs), QString::fromLatin1(what) + QStringLiteral(" did not end"));
        // Without a value, other is looked at before error, and a null pointer stands for a
        // cancelled operation. For example, a cancelled login save ends as "the login's save
        // failed: cancelled".
        if (!ended->value) {
            const std::exception_ptr failure =
                ended->other ? ended->other
                             : (ended->error ? std::make_exception_ptr(*ended->error) : std::exception_ptr());
            throw ComputerStepFailed{QString::fromLatin1(what) + QStringLiteral(" failed: ")
                                     + (failure ? failureText(failure) : QStringLiteral("cancelled"))};
        }
        return std::move(*ended->value);
    }
    // A void task has no result to hold in an optional, so asValue wraps it into one that has, and
    // value can then serve both kinds. The wrapped result is dropped.
    void run(QCoro::Task<void> task, const char* what) { value(asValue(std::move(task)), what); }
    // The operation's value, or the failure it ended with.
    template <class T>
    std::pair<std::optional<T>, std::exception_ptr> attempt(QCoro::Task<T> task)
    {
        // Unlike value, a failure is returned here rather than thrown; only running out of time
        // fails the step. When the first half of the pair is empty the second is not null, and
        // failureText and rethrowUnlessMissing depend on that.
        auto ended = operations.start(std::move(task));
        requireStep(waitUntilDone(ended, kStepMs), QStringLiteral("the step did not end"));
        if (ended->value)
            return {std::move(ended->value), nullptr};
        if (ended->other)
            return {std::nullopt, ended->other};
        if (ended->error)
            return {std::nullopt, std::make_exception_ptr(*ended->error)};
        // Cancellation leaves neither value nor failure, so one is made here to keep the returned
        // pointer from being null.
        return {std::nullopt, std::make_exception_ptr(CancellationError())};
    }

    // Finds a saved server by its exact name; with duplicate names the first in the directory's
    // order is taken. The result is a copy, so a change to it has no effect until it is passed to
    // updateServer.
    ManagedServer server(const QString& name) const
    {
        for (const ManagedServer& each : app.directory().servers())
            if (each.name == name)
                return each;
        throw ComputerStepFailed{QStringLiteral("no server ") + name};
    }

    // A saved server by name, or, for a server this computer does not
    // hold, its keyring items by ID (as a Linux server's first).
    ManagedServer serverOrID(const QString& nameOrID) const
    {
        // A name or an ID in the form uuidText gives is accepted, and the first server that fits
        // either wins. Only when none fits is the text read as an ID of its own.
        for (const ManagedServer& each : app.directory().servers())
            if (each.name == nameOrID || uuidText(each.id) == nameOrID)
                return each;
        const std::optional<QUuid> id = parseUuid(nameOrID);
        requireStep(id.has_value(), QStringLiteral("no server ") + nameOrID);
        // Only the ID and the kind are filled in, so this value serves for keyring lookups and not
        // for connecting. The kind makes secret begin with the SSH login; as the directory does
        // not hold the ID, it then goes on to the token and the password.
        ManagedServer absent;
        absent.id = *id;
        absent.kind = ServerKind::linux;
        return absent;
    }

    // Matches the display name, as the models command lists it, rather than the name field of the
    // profile. The first match wins.
    AIModelConfiguration model(const QString& name) const
    {
        for (const AIModelConfiguration& each : app.services().modelSettings().profiles())
            if (each.displayName() == name)
                return each;
        throw ComputerStepFailed{QStringLiteral("no model profile ") + name};
    }

    // --- servers --------------------------------------------------------

    QString trust(const QString& pem)
    {
        // The argument is the path of a PEM file, not its text. The authorities are added to a
        // copy of the default configuration, which is then set back as the default; TLS sockets
        // that already exist are not affected, so this command belongs before the connections that
        // need it.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        requireStep(configuration.addCaCertificates(pem, QSsl::Pem), QStringLiteral("no authority in ") + pem);
        QSslConfiguration::setDefaultConfiguration(configuration);
        return QStringLiteral("trusted");
    }

    // Answers "pinned" when the check raises no challenge, as nothing is left to approve, and
    // "confirmed" after an approval. For a changed key the fingerprint of the challenge is passed
    // along, in place of the one a user would type.
    QString confirmHost(const QString& host, qint64 port)
    {
        DesktopSSHHostTrust& trust = *app.services().sshHostTrust();
        const std::optional<DesktopSSHHostChallenge> challenge =
            value(trust.evaluateHostKey(host, port), "the host-key check");
        if (!challenge)
            return QStringLiteral("pinned");
        // The confirmation view's approval (a changed key with its typed
        // fingerprint).
        run(trust.approve(*challenge, challenge->isChangedKey(),
                          challenge->isChangedKey() ? std::optional<QString>(challenge->fingerprint) : std::nullopt),
            "the host-key approval");
        return QStringLiteral("confirmed");
    }

    QString addLinux(const QStringList& a)
    {
        // The usage text is the failure message, so the order of the arguments can be read from
        // it. The method checks the count itself because perform passes the whole list on.
        requireStep(a.size() >= 5, QStringLiteral("add-linux NAME HOST PORT USER PASSWORD [pin]"));
        // The host key is confirmed before anything is saved, so a failed check leaves neither a
        // login nor a server behind.
        if (a.size() > 5 && a[5] == u"pin")
            confirmHost(a[1], a[2].toLongLong());
        ManagedServer server;
        server.id = makeUuid();
        server.name = a[0];
        server.kind = ServerKind::linux;
        server.host = a[1];
        server.port = a[2].toLongLong();
        server.username = a[3];
        // The login is stored under the text of the server's ID, the same account name that
        // secret, pin and editServer read later. It is saved before the directory learns of the
        // server, so a failed save adds no server.
        run(app.keychain().saveSSHCredential({server.host, server.port, server.username, a[4], std::nullopt, Date::now()},
                                             uuidText(server.id)),
            "the login's save");
        app.directory().updateServer(server);
        return uuidText(server.id);
    }

    // The certificate review of the Proxmox authentication sheet: the
    // fingerprint the user compared, pinned for the server's address.
    QString confirmCertificate(const QString& name, const QString& fingerprint)
    {
        app.services().pvePins().pin(fingerprint, pveCertificatePinAuthority(server(name)));
        return QStringLiteral("pinned");
    }

    // Puts the new server into the directory and returns it, with its fresh ID, to the caller,
    // which then saves the token or password for it. This is the reverse of the order in addLinux:
    // the server is already listed while its secret is being saved.
    ManagedServer newPVE(const QString& name, const QString& host, const QString& port, const QString& user)
    {
        ManagedServer server;
        server.id = makeUuid();
        server.name = name;
        server.kind = ServerKind::pve;
        server.host = host;
        server.port = port.toLongLong();
        server.username = user;
        app.directory().updateServer(server);
        return server;
    }

    QString addPVEToken(const QStringList& a)
    {
        requireStep(a.size() >= 5, QStringLiteral("add-pve-token NAME HOST PORT TOKENID SECRET"));
        // The editor's user name, as typed beside the token (its user).
        const ManagedServer server = newPVE(a[0], a[1], a[2], a[3].section(u'@', 0, 0));
        run(app.pveClusters().saveToken(a[3], a[4], server), "the token's save");
        return uuidText(server.id);
    }

    QString addPVEPassword(const QStringList& a)
    {
        requireStep(a.size() >= 6, QStringLiteral("add-pve-password NAME HOST PORT USER REALM PASSWORD"));
        const ManagedServer server = newPVE(a[0], a[1], a[2], a[3]);
        // The command takes the realm before the password, while savePassword takes the password
        // before the realm, hence a[5] ahead of a[4].
        run(app.pveClusters().savePassword(a[3], a[5], a[4], server), "the password's save");
        return uuidText(server.id);
    }

    // Changes one field of a saved server. The field "password" is written to the keyring and
    // leaves the directory record alone; the other four go to the directory record through
    // updateServer.
    QString editServer(const QStringList& a)
    {
        requireStep(a.size() >= 3, QStringLiteral("edit-server NAME FIELD VALUE"));
        ManagedServer server = this->server(a[0]);
        const QString& field = a[1];
        const QString& text = a[2];
        if (field == u"password") {
            if (server.kind == ServerKind::linux) {
                // The saved login is read first and only its password replaced, so that the rest
                // of it, such as the host key kept in hostPublicKey, is written back unchanged.
                KeychainManager::SSHCredentialInfo login =
                    value(app.keychain().loadSSHCredential(uuidText(server.id), false), "the login's read");
                login.password = text;
                run(app.keychain().saveSSHCredential(login, uuidText(server.id)), "the login's save");
            } else {
                // The server's record does not say here whether it signs in with a token or a
                // password, so the token is tried first. If it cannot be read, the password is
                // read through value, and a failure there fails the step.
                const auto [token, tokenFailure] =
                    attempt(app.keychain().loadToken(uuidText(server.id), false));
                if (token) {
                    // The token keeps its ID; the new text replaces only its secret.
                    run(app.pveClusters().saveToken(token->tokenId, text, server), "the token's save");
                } else {
                    const auto password =
                        value(app.keychain().loadPassword(uuidText(server.id), false), "the password's read");
                    // User name and realm come from the saved item, not from the server's record,
                    // so an earlier edit of the field "user" does not change them here.
                    run(app.pveClusters().savePassword(password.username, text, password.realm, server),
                        "the password's save");
                }
            }
            return QStringLiteral("edited");
        }
        // The value is a single word, since perform has split the line at spaces. An unknown field
        // throws before updateServer is reached, so nothing is changed.
        if (field == u"name")
            server.name = text;
        else if (field == u"host")
            server.host = text;
        else if (field == u"port")
            server.port = text.toLongLong();
        else if (field == u"user")
            server.username = text;
        else
            throw ComputerStepFailed{QStringLiteral("no field ") + field};
        app.directory().updateServer(server);
        return QStringLiteral("edited");
    }

    QString removeServer(const QString& name)
    {
        // An unknown name fails the step before anything is removed. The pending writes are
        // flushed before the answer, so a script may go on to look at what was stored.
        app.directory().removeServer(server(name).id);
        app.directory().flushWrites();
        return QStringLiteral("removed");
    }

    QString servers() const
    {
        QList<ManagedServer> listed = app.directory().servers();
        // Names may repeat, so equal names are ordered by ID. This gives the same text for the
        // same servers whatever the directory's order is, and two computers' answers can be
        // compared directly.
        std::sort(listed.begin(), listed.end(), [](const ManagedServer& a, const ManagedServer& b) {
            return a.name == b.name ? uuidText(a.id) < uuidText(b.id) : a.name < b.name;
        });
        QJsonArray array;
        for (const ManagedServer& each : listed)
            array.append(QJsonObject{{QStringLiteral("name"), each.name},
                                     {QStringLiteral("kind"), each.kind == ServerKind::linux ? QStringLiteral("linux")
                                                                                              : QStringLiteral("proxmox")},
                                     {QStringLiteral("host"), each.host},
                                     {QStringLiteral("port"), double(each.port)},
                                     {QStringLiteral("user"), each.username},
                                     {QStringLiteral("id"), uuidText(each.id)}});
        return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
    }

    // The secret of a server in this keyring: the SSH password, the token
    // secret or the Proxmox password.
    std::optional<QString> secret(const ManagedServer& server)
    {
        // An empty result means that no matching item was found. A keyring that could not be read
        // fails the step instead, so the two cases cannot be confused in the answer.
        const QString account = uuidText(server.id);
        // For a Linux server held by the directory a missing login settles the matter. For one it
        // does not hold, the kind is only the assumption made by serverOrID, so the lookup goes on
        // to the other kinds of item.
        if (server.kind == ServerKind::linux) {
            const auto [login, failure] = attempt(app.keychain().loadSSHCredential(account, false));
            if (login)
                return login->password;
            rethrowUnlessMissing(failure);
            if (app.directory().server(server.id))
                return std::nullopt;
            // Not saved here: no item of any kind may exist either.
        }
        // The token comes before the password, so if both exist under this ID the token's secret
        // is the one returned.
        const auto [token, tokenFailure] = attempt(app.keychain().loadToken(account, false));
        if (token)
            return token->secret;
        rethrowUnlessMissing(tokenFailure);
        const auto [password, passwordFailure] = attempt(app.keychain().loadPassword(account, false));
        if (password)
            return password->password;
        rethrowUnlessMissing(passwordFailure);
        return std::nullopt;
    }

    // Returns normally in one case, a KeychainError that says notFound. Other keyring errors
    // become a failed step with their message, and exceptions of other types pass through
    // unchanged. The pointer must not be null.
    static void rethrowUnlessMissing(const std::exception_ptr& failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (const KeychainError& error) {
            if (error.value() == KeychainError::Case::notFound)
                return;
            throw ComputerStepFailed{QStringLiteral("the keyring read failed: ") + error.userMessage()};
        }
    }

    // Lets a script check a secret without the answer containing it. An item that exists but holds
    // an empty text counts as held, so it gives "same" or "different" and not "missing".
    static QString compared(const std::optional<QString>& held, const QString& expected)
    {
        if (!held)
            return QStringLiteral("missing");
        return *held == expected ? QStringLiteral("same") : QStringLiteral("different");
    }

    // Reads the host key from both places that keep one and answers them as "approved|kept": first
    // the trust store's key for the endpoint, then the key inside the saved login. With neither
    // present the answer is "none|none".
    QString pin(const QString& name)
    {
        const ManagedServer server = this->server(name);
        const ServerEndpoint endpoint = server.endpoint();
        const std::optional<QString> pinned = value(
            app.services().sshHostTrust()->storage().lookupApprovedHostKey(endpoint.host, endpoint.port), "the pin's read");
        // A missing login is an ordinary case and counts as no kept key; another failure to read
        // it ends the step.
        const auto [login, failure] = attempt(app.keychain().loadSSHCredential(uuidText(server.id), false));
        if (!login)
            rethrowUnlessMissing(failure);
        const std::optional<QString> kept = login ? login->hostPublicKey : std::nullopt;
        return pinned.value_or(QStringLiteral("none")) + u'|' + kept.value_or(QStringLiteral("none"));
    }

    QString sshLogin(const QString& name)
    {
        const ManagedServer server = this->server(name);
        app.services().linuxBroker().userDidAct(server.id);
        // From here on a failure becomes an answer beginning with "fail|" rather than a failed
        // step, so a script can also expect a login to be refused.
        const auto [connection, failure] = attempt(app.services().linuxBroker().connection(server));
        if (!connection)
            return QStringLiteral("fail|") + failureText(failure);
        const auto [output, runFailure] = attempt(app.services().linuxExecutor()->run(
            QStringLiteral("printf tarnwick-sync-ok"), *connection, 20));
        if (!output)
            return QStringLiteral("fail|") + failureText(runFailure);
        // The marker may stand anywhere in the output, so other text printed by the server does
        // not spoil the check. A command that ran but did not print it gives "fail|no marker".
        return output->contains(QStringLiteral("tarnwick-sync-ok")) ? QStringLiteral("ok")
                                                                    : QStringLiteral("fail|no marker");
    }

    QString pveCheck(const QString& name)
    {
        const ManagedServer server = this->server(name);
        // The refresh returns nothing, so asValue gives attempt something to hold. An exception
        // from it is answered at once; a refresh that ends normally may still have failed, which
        // the snapshot shows.
        const auto [done, failure] = attempt(asValue(app.pveClusters().refresh(server, true)));
        if (!done)
            return QStringLiteral("fail|") + failureText(failure);
        const std::optional<PVEClusterSnapshot> snapshot = app.pveClusters().snapshot(server.id);
        if (!snapshot) {
            // What the cluster's page would show.
            std::optional<QString> shown = app.pveClusters().errorMessage(server.id);
            // The cluster's own message comes first, then the issue recorded in the server's
            // runtime status, and "no snapshot" when neither has a text.
            if (!shown)
                if (const std::optional<ServerRuntimeIssue>& issue = app.directory().runtime().status(server.id).issue)
                    shown = issue->message;
            return QStringLiteral("fail|") + shown.value_or(QStringLiteral("no snapshot"));
        }
        // The number after the bar is the count of nodes in the snapshot, so a cluster of three
        // gives "ok|3".
        return QStringLiteral("ok|") + QString::number(snapshot->nodes.size());
    }

    // --- models and conversations -----------------------------------------

    QString addModel(const QStringList& a)
    {
        requireStep(a.size() >= 4, QStringLiteral("add-model NAME BASEURL MODEL KEY"));
        AIModelConfiguration profile;
        // A fresh ID makes this a new profile even if one of the same name exists; model would
        // then still find whichever comes first in the list.
        profile.id = makeUuid();
        profile.provider = QStringLiteral("custom");
        const std::optional<AIModelEndpoint> endpoint = AIModelEndpoint::fromText(a[1]);
        // The address is parsed before anything is saved, so text that is no endpoint leaves the
        // settings as they were.
        requireStep(endpoint.has_value(), QStringLiteral("no endpoint ") + a[1]);
        profile.endpoint = *endpoint;
        profile.model = a[2];
        profile.name = a[0];
        profile.apiProtocol = LLMProtocol::chatCompletions;
        // The key is handed over beside the profile, not as a field of it.
        run(app.services().modelSettings().save(profile, a[3]), "the model profile's save");
        return uuidText(profile.id);
    }

    QString selectModel(const QString& name)
    {
        AIModelSettingsStore& models = app.services().modelSettings();
        // Unknown names fail here, before the selection changes. The verification below is
        // recorded with this profile's fingerprint and under its ID, so it belongs to the
        // configuration as it was read here.
        const AIModelConfiguration profile = model(name);
        models.selectProfile(profile.id);
        // The tool check of the settings window, taken as passed: the reply
        // below is plain text either way.
        models.recordToolVerification(
            AIModelToolVerification{AIModelToolCapability::supported, profile.fingerprint(), Date::now()}, profile.id);
        return QStringLiteral("selected");
    }

    QString models()
    {
        QJsonArray array;
        for (const AIModelConfiguration& each : app.services().modelSettings().profiles()) {
            // Official profiles are left out, so the list shows the ones added by the user or
            // received from elsewhere, in the store's order.
            if (TarnwickOfficialModel::isOfficialEndpoint(each))
                continue;
            // The key is read only to fill the field "keyed" and does not appear in the answer. An
            // empty key counts as none.
            const std::optional<QString> key = value(app.services().modelSettings().apiKey(each), "the key's read");
            array.append(QJsonObject{{QStringLiteral("name"), each.displayName()},
                                     {QStringLiteral("endpoint"), each.endpoint.text()},
                                     {QStringLiteral("model"), each.model},
                                     {QStringLiteral("keyed"), key.has_value() && !key->isEmpty()}});
        }
        return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
    }

    QString modelKey(const QString& name, const QString& expected)
    {
        const std::optional<QString> key = value(app.services().modelSettings().apiKey(model(name)), "the key's read");
        return compared(key, expected);
    }

    AIOpsConversationStore& conversations() const { return app.aiConversations(); }

    QString ask(const QString& prompt, const std::optional<QString>& title = std::nullopt)
    {
        // Sessions can be looked up or added only once the store has loaded, which may still be
        // under way when the first command arrives.
        requireStep(waitUntil([&] { return conversations().isLoaded(); }, kStepMs),
                    QStringLiteral("the conversations did not load"));
        if (title)
            openConversation(*title);
        else
            requireStep(conversations().newSession().has_value(), QStringLiteral("no new conversation"));
        // The wait below begins as soon as send returns, so it relies on send having raised one of
        // the two flags by then. Waiting for the saving as well as the reply means the
        // conversation is stored when the answer is given.
        conversations().send(prompt);
        requireStep(waitUntil([&] { return !conversations().isWorking() && !conversations().isSaving(); }, kStepMs),
                    QStringLiteral("the reply did not end"));
        // The session is fetched after the wait rather than held across it, since the store may
        // change its sessions while events are processed.
        const AIOpsConversationSession* session = conversations().selectedSession();
        requireStep(session != nullptr && !session->messages.empty(), QStringLiteral("no conversation"));
        if (conversations().lastError())
            return QStringLiteral("fail|") + *conversations().lastError();
        // The last message of the conversation is taken as the reply.
        return session->messages.back().text;
    }

    // Conversations without messages are skipped, so a new, unused one does not show up. The list
    // sorts pointers by title and leaves the store's own order alone; conversations with equal
    // titles may come in either order.
    QString listConversations() const
    {
        std::vector<const AIOpsConversationSession*> listed;
        for (const AIOpsConversationSession& each : conversations().sessions())
            if (!each.messages.empty())
                listed.push_back(&each);
        std::sort(listed.begin(), listed.end(),
                  [](const AIOpsConversationSession* a, const AIOpsConversationSession* b) { return a->title < b->title; });
        QJsonArray array;
        for (const AIOpsConversationSession* each : listed) {
            QJsonArray texts;
            for (const LLMMessage& message : each->messages)
                texts.append(message.text);
            array.append(QJsonObject{{QStringLiteral("title"), each->title}, {QStringLiteral("messages"), texts}});
        }
        return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
    }

    // Selects the first conversation with exactly this title and answers the number of its
    // messages. Reading the selection back makes sure that the store accepted it; ask uses this to
    // continue an existing conversation.
    QString openConversation(const QString& title)
    {
        for (const AIOpsConversationSession& each : conversations().sessions())
            if (each.title == title) {
                conversations().select(each.id);
                const AIOpsConversationSession* shown = conversations().selectedSession();
                requireStep(shown != nullptr && shown->id == each.id, QStringLiteral("not selected"));
                return QString::number(shown->messages.size());
            }
        throw ComputerStepFailed{QStringLiteral("no conversation ") + title};
    }

    // --- the sync section -----------------------------------------------

    DesktopAccountSyncSection* section()
    {
        // The destination is chosen before the window is shown, so that the current page looked at
        // below is the account page. The window stays open for the caller, which closes it after
        // reading the section.
        app.settingsRouter().select(DesktopSettingsDestination::account);
        TarnwickSettingsView& settings = app.showPersonalAccountWindow();
        // A widget counts as visible only while its window is shown, and the commands test rows
        // and buttons with isVisible, so they must not look before the window is exposed.
        requireStep(QTest::qWaitForWindowExposed(&settings), QStringLiteral("the account window did not show"));
        auto* page = settings.currentPage() ? settings.currentPage()->findChild<DesktopPersonalAccountView*>() : nullptr;
        requireStep(page != nullptr, QStringLiteral("no account page"));
        return page->sync();
    }

    // Answers four fields, "phase|label|uploaded|downloaded"; two records sent and none received
    // would end in "|2|0". A null section, a section without a coordinator or a hidden status row
    // gives the fixed "none|-|0|0". The window must still be open, or the row counts as hidden.
    QString state(DesktopAccountSyncSection* shown)
    {
        CloudSyncCoordinator* coordinator = shown ? shown->shownCoordinator() : nullptr;
        if (!coordinator || !shown->statusRow()->isVisible())
            return QStringLiteral("none|-|0|0");
        return phaseName(coordinator->phase()) + u'|' + shown->statusLabel()->text() + u'|'
            + QString::number(coordinator->lastUploaded()) + u'|' + QString::number(coordinator->lastDownloaded());
    }

    QString sync()
    {
        DesktopAccountSyncSection* shown = section();
        // The window may show before the section has its coordinator, so both the coordinator and
        // the status row are waited for.
        requireStep(waitUntil([&] { return shown->shownCoordinator() && shown->statusRow()->isVisible(); }, kStepMs),
                    QStringLiteral("the sync section shows no state: ") + state(shown));
        CloudSyncCoordinator* coordinator = shown->shownCoordinator();
        using Case = CloudSyncCoordinator::Phase::Kind;
        // A pass of the loop may be running: it ends first, then the press
        // runs one of its own.
        requireStep(waitUntil([&] { return shown->syncNowButton()->isEnabled(); }, kStepMs),
                    QStringLiteral("a pass did not end: ") + state(shown));
        shown->syncNowButton()->click();
        // Checked directly after the click, with no events processed in between, so the button's
        // handler must change the phase before it returns. The phase waiting is accepted too: the
        // press was taken, but no pass is under way yet.
        requireStep(coordinator->phase().kind == Case::syncing || coordinator->phase().kind == Case::waiting,
                    QStringLiteral("the press started no pass: ") + state(shown));
        // The wait ends as soon as the phase is anything other than syncing, so a failed or
        // waiting pass also ends it and is reported in the answer.
        requireStep(waitUntil([&] { return coordinator->phase().kind != Case::syncing; }, kStepMs),
                    QStringLiteral("the pass did not end"));
        // Lets updates still queued for the widgets arrive, so that the label read by state
        // belongs to the phase just reached.
        turnEventLoop();
        const QString answer = state(shown);
        if (QWidget* window = shown->section()->window())
            window->close();
        return answer;
    }

    // What an unkeyed ledger would hold of this computer's servers: the
    // SHA-256 of each connection record's canonical JSON, and of that
    // JSON, a zero byte and the server's secret, as lower-case hex, with
    // the records made as the program's source makes them. Space
    // separated.
    QString plainDigests()
    {
        // A source of its own, built over the program's live stores, so the records come out as a
        // sync would make them without a pass being run.
        DesktopCloudSyncSource source(app.directory(), app.services().sharedKeychain(), app.services().pvePins(),
                                      app.services().modelSettings(), app.aiConversations(), AIDataRedactor());
        const std::vector<CloudSyncLocalServer> servers = value(source.servers(), "the source's servers");
        QStringList digests;
        for (const CloudSyncLocalServer& each : servers) {
            const CloudSyncConnectionRecords records = each.server.syncRecords(each.secret);
            const QByteArray json = VaultPayload(records.connection).canonicalJSON();
            digests.append(QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex()));
            // A server with a secret adds a second digest directly after its first; one without
            // adds none. Three servers, one of them without a secret, give five digests. The zero
            // byte is built by count because a literal "\0" would be read as an empty string.
            if (each.secret)
                digests.append(QString::fromLatin1(
                    QCryptographicHash::hash(QByteArray(json + QByteArray(1, '\0') + each.secret->toUtf8()),
                                             QCryptographicHash::Sha256)
                        .toHex()));
        }
        return digests.join(u' ');
    }

    // Ends the program's sync loop for this run, so that only the presses
    // of "立即同步" run passes. The program starts a loop again at the
    // account's next change whenever none runs, and that loop's first pass
    // runs at once; so the loop is replaced by one whose next pass is a week
    // away, and the pass it starts with is waited for here.
    QString stopLoop()
    {
        // The coordinator is taken from the account rather than from the sync section, so this
        // command opens no window.
        CloudSyncCoordinator* coordinator = app.personalAccount().cloudSync();
        requireStep(coordinator != nullptr, QStringLiteral("no sync coordinator"));
        coordinator->stop();
        // The old loop's pass has to end before the new loop starts; otherwise the second wait
        // could take that pass for the new loop's first one.
        requireStep(waitUntil([&] { return !coordinator->isRunning(); }, kStepMs),
                    QStringLiteral("the loop's pass did not end"));
        coordinator->start(std::chrono::hours(24 * 7));
        // isRunning tells of a pass, not of the loop: it turns false here while the loop goes on
        // waiting for its next turn.
        requireStep(waitUntil([&] { return !coordinator->isRunning(); }, kStepMs),
                    QStringLiteral("the quiet loop's first pass did not end"));
        return QStringLiteral("stopped");
    }

    // Waits, pressing nothing, for a pass of the loop to start and end
    // within the limit; answers the state.
    QString waitPass(int seconds)
    {
        CloudSyncCoordinator* coordinator = app.personalAccount().cloudSync();
        requireStep(coordinator != nullptr, QStringLiteral("no sync coordinator"));
        // A pass already running when the command arrives counts as started, so its end satisfies
        // the wait.
        bool started = coordinator->isRunning();
        // The flag is kept up by the signal, so a pass that starts and ends between two looks of
        // the wait is still noticed. Once true it stays true.
        const QMetaObject::Connection watching = QObject::connect(
            coordinator, &CloudSyncCoordinator::phaseChanged, [&] { started = started || coordinator->isRunning(); });
        const bool ended = waitUntil([&] { return started && !coordinator->isRunning(); }, seconds * 1000);
        // The handler refers to local variables, so it is disconnected before requireStep can
        // leave the method.
        QObject::disconnect(watching);
        requireStep(ended, QStringLiteral("no pass ran"));
        turnEventLoop();
        return syncState();
    }

    // The conflict copies the sync section lists, as the lines read:
    // "kind · title", joined with " ;; ", in the section's order.
    QString conflicts()
    {
        DesktopAccountSyncSection* shown = section();
        QStringList lines;
        // The row is visible only when there are copies to settle, so otherwise the list stays
        // empty and so does the answer.
        if (shown->keptRow()->isVisible())
            for (StyledLabel* title : shown->keptList()->findChildren<StyledLabel*>(
                     QStringLiteral("account.syncConflictTitle")))
                lines.append(title->text());
        if (QWidget* window = shown->section()->window())
            window->close();
        // The titles are joined with a line break, one copy to a line.
        return lines.join(u'\n');
    }

    // Presses "恢复" (or "丢弃") on the line of the conflict copy whose title
    // ends with `title`, and waits for the pass it starts; answers as sync.
    QString settleConflict(const QString& title, bool restore)
    {
        DesktopAccountSyncSection* shown = section();
        CloudSyncCoordinator* coordinator = shown->shownCoordinator();
        requireStep(coordinator && shown->keptRow()->isVisible(), QStringLiteral("no conflict copies are shown"));
        using Case = CloudSyncCoordinator::Phase::Kind;
        // A running pass could change the list of copies, so the line is looked up only after the
        // pass has ended and the button is enabled again.
        requireStep(waitUntil([&] { return shown->syncNowButton()->isEnabled(); }, kStepMs),
                    QStringLiteral("a pass did not end: ") + state(shown));
        QAbstractButton* press = nullptr;
        // Each direct child of the list is one copy's line. Label and button are searched for
        // within the same line, so the button found belongs to the title that matched. If several
        // lines match, the last one is pressed.
        for (QWidget* line : shown->keptList()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            auto* label = line->findChild<StyledLabel*>(QStringLiteral("account.syncConflictTitle"));
            // The separator is part of the comparison, so "web" fits "server · web" but not
            // "server · my web".
            if (label && label->text().endsWith(QStringLiteral(" · ") + title))
                press = line->findChild<QAbstractButton*>(restore ? QStringLiteral("account.syncConflictRestore")
                                                                  : QStringLiteral("account.syncConflictDiscard"));
        }
        requireStep(press != nullptr, QStringLiteral("no conflict copy ") + title);
        requireStep(press->isVisible() && press->isEnabled(), QStringLiteral("the button cannot be pressed"));
        press->click();
        // Stricter than sync: the phase waiting is not accepted here, as settling a copy has to
        // lead to a pass at once.
        requireStep(coordinator->phase().kind == Case::syncing, QStringLiteral("the press started no pass"));
        requireStep(waitUntil([&] { return coordinator->phase().kind != Case::syncing; }, kStepMs),
                    QStringLiteral("the pass did not end"));
        turnEventLoop();
        const QString answer = state(shown);
        if (QWidget* window = shown->section()->window())
            window->close();
        return answer;
    }

    // Whether the sync section offers "解锁密钥环".
    QString unlockOffered()
    {
        DesktopAccountSyncSection* shown = section();
        // Both tests are made before the window closes, since closing it would hide the button.
        // Nothing is waited for: the answer tells how the section looks right after it is shown.
        const bool offered = shown->unlockKeyringButton()->isVisible() && shown->unlockKeyringButton()->isEnabled();
        if (QWidget* window = shown->section()->window())
            window->close();
        return offered ? QStringLiteral("offered") : QStringLiteral("none");
    }

    // Presses "解锁密钥环" and waits for the pass that follows the keyring's
    // answer; answers as sync, then "|" and whether the main window still
    // finds saved server credentials it cannot read ("needed" or "clear").
    QString unlockKeyring()
    {
        DesktopAccountSyncSection* shown = section();
        CloudSyncCoordinator* coordinator = shown->shownCoordinator();
        requireStep(coordinator && shown->unlockKeyringButton()->isVisible(), QStringLiteral("no unlock is offered"));
        using Case = CloudSyncCoordinator::Phase::Kind;
        // The pass starts after the keyring has answered, which may be well after the click, so
        // the phase cannot be checked straight away as in sync. The signal notes the start
        // instead, and it is connected before the click so that an immediate start is not missed.
        bool started = false;
        const QMetaObject::Connection watch =
            QObject::connect(coordinator, &CloudSyncCoordinator::phaseChanged, [&] {
                if (coordinator->phase().kind == Case::syncing)
                    started = true;
            });
        shown->unlockKeyringButton()->click();
        const bool ended = waitUntil([&] { return started && coordinator->phase().kind != Case::syncing; }, kStepMs);
        // Disconnected before the check that may throw, because the handler refers to the local
        // flag.
        QObject::disconnect(watch);
        requireStep(ended, QStringLiteral("no pass followed the unlock: ") + state(shown));
        // The main window's check of the saved credentials runs after the
        // unlock too; it ends on its own.
        turnEventLoop();
        // No signal is awaited for the main window's check, so it gets half a second in which
        // events go on being processed.
        QTest::qWait(500);
        const QString answer = state(shown) + u'|'
            + (app.mainWindow().credentialAuthorizationNeeded() ? QStringLiteral("needed") : QStringLiteral("clear"));
        if (QWidget* window = shown->section()->window())
            window->close();
        return answer;
    }

    // Opens the section, reads its state and closes the window, pressing nothing. The answer has
    // the same form as that of sync, so the two can be compared.
    QString syncState()
    {
        DesktopAccountSyncSection* shown = section();
        const QString answer = state(shown);
        if (QWidget* window = shown->section()->window())
            window->close();
        return answer;
    }
};

SyncComputerCommands::SyncComputerCommands(TarnwickApp& app) : parts_(std::make_unique<Parts>(app)) {}

// Defined here, where Parts is a complete type, as the unique pointer needs that to delete it. The
// operations are cleared first, while the rest of Parts still exists.
SyncComputerCommands::~SyncComputerCommands()
{
    parts_->operations.clear();
}

// Runs one command line and answers its text. A failed step leaves as an exception, while an empty
// optional means that the verb is not one of these, so the caller can tell it from a command whose
// answer is empty.
std::optional<QString> SyncComputerCommands::perform(const QString& line)
{
    const QString verb = line.section(u' ', 0, 0);
    // For "edit-server web port 2222" the verb is "edit-server" and the arguments are "web",
    // "port" and "2222". Repeated spaces add no empty arguments. Arguments hold no spaces, so
    // verbs that take free text cut it from the line itself.
    const QStringList a = line.section(u' ', 1).split(u' ', Qt::SkipEmptyParts);
    // Must come before an argument is read by index. Verbs that pass the whole list on leave the
    // check to the method, which fails with its usage text.
    auto need = [&](qsizetype count) {
        requireStep(a.size() >= count, verb + QStringLiteral(": too few arguments"));
    };
    Parts& p = *parts_;
    if (verb == u"trust") {
        need(1);
        return p.trust(a[0]);
    }
    if (verb == u"add-linux")
        return p.addLinux(a);
    if (verb == u"add-pve-token")
        return p.addPVEToken(a);
    if (verb == u"add-pve-password")
        return p.addPVEPassword(a);
    if (verb == u"edit-server")
        return p.editServer(a);
    if (verb == u"remove-server") {
        need(1);
        return p.removeServer(a[0]);
    }
    if (verb == u"servers")
        return p.servers();
    if (verb == u"secret") {
        need(2);
        // The server is looked up by name or ID, so the keyring can still be checked after the
        // server is gone from the directory: "missing" then shows that no item was left under that
        // ID.
        return Parts::compared(p.secret(p.serverOrID(a[0])), a[1]);
    }
    if (verb == u"pin") {
        need(1);
        return p.pin(a[0]);
    }
    if (verb == u"confirm-host") {
        need(1);
        // The endpoint comes from the saved server, so this confirms the key for the address the
        // server has now, including one changed by edit-server.
        const ServerEndpoint endpoint = p.server(a[0]).endpoint();
        return p.confirmHost(endpoint.host, endpoint.port);
    }
    if (verb == u"confirm-certificate") {
        need(2);
        // Two forms share this verb: NAME FINGERPRINT for a saved server, and HOST PORT
        // FINGERPRINT when there are three arguments or more. Only kind, host and port are filled
        // in, to derive the authority under which the fingerprint is pinned.
        if (a.size() >= 3) {
            // An address this computer used before, without a record now.
            ManagedServer address;
            address.kind = ServerKind::pve;
            address.host = a[0];
            address.port = a[1].toLongLong();
            p.app.services().pvePins().pin(a[2], pveCertificatePinAuthority(address));
            return QStringLiteral("pinned");
        }
        return p.confirmCertificate(a[0], a[1]);
    }
    if (verb == u"ssh-login") {
        need(1);
        return p.sshLogin(a[0]);
    }
    if (verb == u"pve-check") {
        need(1);
        return p.pveCheck(a[0]);
    }
    if (verb == u"add-model")
        return p.addModel(a);
    if (verb == u"select-model") {
        need(1);
        return p.selectModel(a[0]);
    }
    if (verb == u"models")
        return p.models();
    if (verb == u"model-key") {
        need(2);
        return p.modelKey(a[0], a[1]);
    }
    if (verb == u"ask") {
        need(1);
        // The prompt is the rest of the line as written, spaces included.
        return p.ask(line.section(u' ', 1));
    }
    if (verb == u"ask-in") {
        need(2);
        // The title is the first argument and so a single word; the prompt begins at the third
        // field. "ask-in Disks what is full" asks "what is full" in the conversation "Disks".
        return p.ask(line.section(u' ', 2), a[0]);
    }
    if (verb == u"conversations")
        return p.listConversations();
    if (verb == u"open-conversation") {
        need(1);
        return p.openConversation(line.section(u' ', 1));
    }
    if (verb == u"sync")
        return p.sync();
    if (verb == u"conflicts")
        return p.conflicts();
    if (verb == u"restore-conflict" || verb == u"discard-conflict") {
        need(1);
        // One method serves both verbs; the flag picks the button to press. The title is the rest
        // of the line and may contain spaces.
        return p.settleConflict(line.section(u' ', 1), verb == u"restore-conflict");
    }
    if (verb == u"unlock-offered")
        return p.unlockOffered();
    if (verb == u"unlock-keyring")
        return p.unlockKeyring();
    if (verb == u"sync-state")
        return p.syncState();
    if (verb == u"plain-digests")
        return p.plainDigests();
    if (verb == u"stop-loop")
        return p.stopLoop();
    if (verb == u"wait-pass") {
        need(1);
        // The limit is in seconds. Text that is not a number gives 0, which leaves no time for a
        // pass to run.
        return p.waitPass(a[0].toInt());
    }
    if (verb == u"flush") {
        // Writes out the directory's pending changes and then the settings, so that what earlier
        // commands changed there is stored before the program is ended or its files are read.
        p.app.directory().flushWrites();
        p.app.defaults().sync();
        return QStringLiteral("flushed");
    }
    return std::nullopt;
}

} // namespace tw::test
