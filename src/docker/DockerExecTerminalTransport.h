#pragma once

// A terminal inside a container: an SSH terminal to the host in which one
// `docker exec` line is typed for the user once the host's shell is there.
// From then on bytes, sizes and the end of the session pass straight through.

#include "ssh/TerminalTransport.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace tw {

// "docker exec -it <quoted id> sh -lc 'exec "${SHELL:-/bin/sh}"'" and a
// carriage return.
QByteArray dockerExecCommandLine(const QString& containerID);

class DockerExecTerminalTransport final : public TerminalTransport {
public:
    DockerExecTerminalTransport(std::shared_ptr<TerminalTransport> base, QString containerID);
    ~DockerExecTerminalTransport() override;

    QCoro::Task<void> connect(TerminalGridSize initialSize) override;
    void send(const QByteArray& bytes) override;
    void resize(TerminalGridSize size) override;

    const std::shared_ptr<TerminalTransport>& base() const { return base_; }
    const QString& containerID() const { return containerID_; }

protected:
    void closeTransport() override;

private:
    std::shared_ptr<TerminalTransport> base_;
    QString containerID_;
    // Expires with the transport: output the base delivers later is dropped.
    std::shared_ptr<DockerExecTerminalTransport*> self_;
};

} // namespace tw
