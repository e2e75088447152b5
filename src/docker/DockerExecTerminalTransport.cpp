#include "docker/DockerExecTerminalTransport.h"

#include "docker/DockerService.h"

namespace tw {

QByteArray dockerExecCommandLine(const QString& containerID)
{
    return (QStringLiteral("docker exec -it ") + shellQuoted(containerID) +
            QStringLiteral(R"( sh -lc 'exec "${SHELL:-/bin/sh}"')") + QLatin1Char('\r'))
        .toUtf8();
}

DockerExecTerminalTransport::DockerExecTerminalTransport(std::shared_ptr<TerminalTransport> base,
                                                         QString containerID)
    : base_(std::move(base)),
      containerID_(std::move(containerID)),
      self_(std::make_shared<DockerExecTerminalTransport*>(this))
{
}

DockerExecTerminalTransport::~DockerExecTerminalTransport()
{
    self_.reset();
    if (base_)
        base_->disconnect();
}

QCoro::Task<void> DockerExecTerminalTransport::connect(TerminalGridSize initialSize)
{
    const std::weak_ptr<DockerExecTerminalTransport*> weak = self_;
    base_->setOnBytes([weak](const QByteArray& bytes) {
        if (const auto self = weak.lock())
            (*self)->reportBytes(bytes);
    });
    base_->setOnTermination([weak](const TerminalTermination& termination) {
        if (const auto self = weak.lock())
            (*self)->reportTermination(termination);
    });
    const std::shared_ptr<TerminalTransport> base = base_;
    const QString containerID = containerID_;
    QCoro::Task<void> connecting = base->connect(initialSize);
    co_await std::move(connecting);
    // Typed once the host's shell is there; the container's own SHELL decides.
    base->send(dockerExecCommandLine(containerID));
}

void DockerExecTerminalTransport::send(const QByteArray& bytes) { base_->send(bytes); }

void DockerExecTerminalTransport::resize(TerminalGridSize size) { base_->resize(size); }

void DockerExecTerminalTransport::closeTransport() { base_->disconnect(); }

} // namespace tw
