#pragma once

// The sync commands of a computer of the end-to-end tests
// (app/vault-support/VaultComputer.h): what the user keeps on one computer
// (servers with their secrets, model profiles with their keys,
// conversations), the sync section's "立即同步" on the account page, and
// what another computer then finds and can do with it (an SSH login after
// the host-key confirmation, a Proxmox sign-in, a model reply, the
// conversations in the assistant). Everything goes through the stores, the
// keyring and the pages the program made. Names are single words; the last
// argument of "ask" is the rest of the line.
//
//   trust PEM                 trusts the authority (the peers' TLS) in this
//                             process, as the system's store would
//   add-linux NAME HOST PORT USER PASSWORD [pin]
//                             saves a Linux server and its login ("pin":
//                             the host key approved first, as the editor
//                             does); answers the server's ID
//   add-pve-token NAME HOST PORT TOKENID SECRET
//   add-pve-password NAME HOST PORT USER REALM PASSWORD
//   edit-server NAME FIELD VALUE
//                             FIELD: name, host, port, user, password
//                             (the login of a Linux server, the token
//                             secret or password of a Proxmox one)
//   remove-server NAME
//   servers                   JSON array, sorted by name: name, kind, host,
//                             port, user, id
//   secret NAME VALUE         "same", "different" or "missing": the
//                             server's secret in this keyring against VALUE
//                             (compared here; no secret leaves the child)
//   pin NAME                  "<pin of the endpoint>|<host key kept in the
//                             server's SSH item>", "none" for either absent
//   confirm-host NAME         the host-key confirmation of the server's
//                             endpoint ("confirmed", or "pinned" when the
//                             endpoint presents its pin already)
//   ssh-login NAME            a command over SSH with the saved login and
//                             the pin: "ok", or "fail|<error>"
//   pve-check NAME            a Proxmox sign-in with the saved credential
//                             and a read of the cluster: "ok|<nodes>" or
//                             "fail|<error>"
//   add-model NAME BASEURL MODEL KEY
//   select-model NAME         makes the profile the active one
//   models                    JSON array: name, endpoint, model, keyed
//   model-key NAME VALUE      "same", "different" or "missing"
//   ask PROMPT…               a new conversation with the active model and
//                             PROMPT sent; answers the reply's text
//   conversations             JSON array, sorted by title: title, messages
//                             (their texts in order)
//   open-conversation TITLE   selects it in the assistant's page; answers
//                             the number of messages the page shows
//   sync                      "立即同步" on the account page's sync section,
//                             waited for; answers the state
//   sync-state                the state now
//   flush                     the settings written to their file
// A state answer is "<phase>|<status text>|<uploaded>|<downloaded>"
// ("none|-|0|0" while the section shows no coordinator); the phases are
// named as CloudSyncCoordinator names them.

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tw {
class TarnwickApp;
}

namespace tw::test {

// A failed step of a command: its answer is "@@fail <why>".
struct ComputerStepFailed {
    QString why;
};

inline void requireStep(bool condition, const QString& why)
{
    if (!condition)
        throw ComputerStepFailed{why};
}

class SyncComputerCommands {
public:
    explicit SyncComputerCommands(TarnwickApp& app);
    ~SyncComputerCommands();
    SyncComputerCommands(const SyncComputerCommands&) = delete;
    SyncComputerCommands& operator=(const SyncComputerCommands&) = delete;

    // The answer of a sync command; none for a verb it does not know.
    std::optional<QString> perform(const QString& line);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace tw::test
