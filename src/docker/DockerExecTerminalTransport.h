#pragma once

// A terminal inside a container: an SSH terminal to the host in which one
// `docker exec` line is typed for the user once the host's shell is there.
// From then on bytes, sizes and the end of the session pass straight through.
//
// For a login that reaches the daemon only through sudo (the Docker page
// found so, under the run's elevation consent for the server), the line
// runs `sudo` with a prompt of its own, and the login password is typed
// once, only in answer to that prompt: sudo has turned the terminal's echo
// off before it prints it, so the password goes to sudo's standard input
// and nowhere else. Without the prompt (sudo did not ask) nothing is
// typed; a second prompt (a refused password) is the user's to answer.

#include "ssh/TerminalTransport.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace tw {

// "docker exec -it <quoted id> sh -lc 'exec "${SHELL:-/bin/sh}"'" and a
// carriage return.
QByteArray dockerExecCommandLine(const QString& containerID);
// The same through sudo: "sudo -p '<typed prompt>' -- docker exec ..." and a
// carriage return. The typed prompt writes every "%" twice, so the line's
// echo never holds the prompt sudo prints.
QByteArray dockerSudoExecCommandLine(const QString& containerID, const QString& promptMark);
// What sudo prints for that prompt: "[sudo] password (Tarnwick %<mark>): ",
// the mark new for each terminal.
QByteArray dockerSudoExecPrompt(const QString& promptMark);

class DockerExecTerminalTransport final : public TerminalTransport {
public:
    // With a sudo password, the exec runs through sudo as described above.
    DockerExecTerminalTransport(std::shared_ptr<TerminalTransport> base, QString containerID,
                                std::optional<QString> sudoPassword = std::nullopt);
    ~DockerExecTerminalTransport() override;

    QCoro::Task<void> connect(TerminalGridSize initialSize) override;
    void send(const QByteArray& bytes) override;
    void resize(TerminalGridSize size) override;

    const std::shared_ptr<TerminalTransport>& base() const { return base_; }
    const QString& containerID() const { return containerID_; }
    bool runsThroughSudo() const { return sudo_ != nullptr; }

protected:
    void closeTransport() override;

private:
    // The answer to sudo's prompt, given at most once.
    struct SudoAnswer {
        QByteArray prompt;
        QByteArray passwordLine;
        // The output seen since the line was typed, as far as needed to find
        // the prompt across chunks.
        QByteArray seen;
        qint64 watched = 0;
        bool done = false;
    };
    // Looks for the prompt in a chunk of output; answers it once.
    void watchForPrompt(const QByteArray& bytes);

    std::shared_ptr<TerminalTransport> base_;
    QString containerID_;
    std::unique_ptr<SudoAnswer> sudo_;
    // Expires with the transport: output the base delivers later is dropped.
    std::shared_ptr<DockerExecTerminalTransport*> self_;
};

} // namespace tw
