#include "docker/DockerExecTerminalTransport.h"

#include "docker/DockerService.h"

#include <QRandomGenerator>

namespace tw {

namespace {

const QString kExecTail = QStringLiteral(R"( sh -lc 'exec "${SHELL:-/bin/sh}"')");

// Output looked at for sudo's prompt after the line was typed; beyond it
// sudo did not ask (its ticket was still valid) and the container's own
// output is never searched.
constexpr qint64 kPromptWatchBytes = 16384;

QString newPromptMark()
{
    return QString::number(QRandomGenerator::system()->generate64(), 16);
}

} // namespace

QByteArray dockerExecCommandLine(const QString& containerID)
{
    return (QStringLiteral("docker exec -it ") + shellQuoted(containerID) + kExecTail + QLatin1Char('\r')).toUtf8();
}

QByteArray dockerSudoExecPrompt(const QString& promptMark)
{
    return (QStringLiteral("[sudo] password (Tarnwick %") + promptMark + QStringLiteral("): ")).toUtf8();
}

QByteArray dockerSudoExecCommandLine(const QString& containerID, const QString& promptMark)
{
    // sudo writes "%%" as "%": the typed line holds "%%<mark>", the prompt
    // sudo prints "%<mark>".
    const QString typedPrompt = QString::fromUtf8(dockerSudoExecPrompt(promptMark)).replace(
        QStringLiteral("%"), QStringLiteral("%%"));
    return (QStringLiteral("sudo -p ") + shellQuoted(typedPrompt) + QStringLiteral(" -- docker exec -it ")
            + shellQuoted(containerID) + kExecTail + QLatin1Char('\r'))
        .toUtf8();
}

DockerExecTerminalTransport::DockerExecTerminalTransport(std::shared_ptr<TerminalTransport> base,
                                                         QString containerID, std::optional<QString> sudoPassword)
    : base_(std::move(base)),
      containerID_(std::move(containerID)),
      self_(std::make_shared<DockerExecTerminalTransport*>(this))
{
    if (sudoPassword) {
        sudo_ = std::make_unique<SudoAnswer>();
        // A line feed ends the line for sudo's canonical read whatever the
        // terminal's carriage-return mapping.
        sudo_->passwordLine = sudoPassword->toUtf8() + '\n';
    }
}

DockerExecTerminalTransport::~DockerExecTerminalTransport()
{
    self_.reset();
    if (sudo_)
        sudo_->passwordLine.fill('\0');
    if (base_)
        base_->disconnect();
}

QCoro::Task<void> DockerExecTerminalTransport::connect(TerminalGridSize initialSize)
{
    const std::weak_ptr<DockerExecTerminalTransport*> weak = self_;
    base_->setOnBytes([weak](const QByteArray& bytes) {
        if (const auto self = weak.lock()) {
            (*self)->watchForPrompt(bytes);
            (*self)->reportBytes(bytes);
        }
    });
    base_->setOnTermination([weak](const TerminalTermination& termination) {
        if (const auto self = weak.lock())
            (*self)->reportTermination(termination);
    });
    const std::shared_ptr<TerminalTransport> base = base_;
    const QString containerID = containerID_;
    QCoro::Task<void> connecting = base->connect(initialSize);
    co_await std::move(connecting);
    const auto self = weak.lock();
    if (!self)
        co_return;
    // Typed once the host's shell is there; the container's own SHELL decides.
    SudoAnswer* sudo = (*self)->sudo_.get();
    if (!sudo) {
        base->send(dockerExecCommandLine(containerID));
        co_return;
    }
    const QString mark = newPromptMark();
    sudo->prompt = dockerSudoExecPrompt(mark);
    sudo->seen.clear();
    sudo->watched = 0;
    base->send(dockerSudoExecCommandLine(containerID, mark));
}

void DockerExecTerminalTransport::watchForPrompt(const QByteArray& bytes)
{
    SudoAnswer* sudo = sudo_.get();
    if (!sudo || sudo->done || sudo->prompt.isEmpty())
        return;
    sudo->watched += bytes.size();
    sudo->seen += bytes;
    if (sudo->seen.contains(sudo->prompt)) {
        sudo->done = true;
        base_->send(sudo->passwordLine);
    } else if (sudo->watched > kPromptWatchBytes) {
        sudo->done = true;
    } else if (sudo->seen.size() > sudo->prompt.size()) {
        // Only a prompt's length is needed to find one cut between chunks.
        sudo->seen = sudo->seen.right(sudo->prompt.size());
    }
    if (sudo->done) {
        sudo->seen.clear();
        sudo->passwordLine.fill('\0');
        sudo->passwordLine.clear();
    }
}

void DockerExecTerminalTransport::send(const QByteArray& bytes) { base_->send(bytes); }

void DockerExecTerminalTransport::resize(TerminalGridSize size) { base_->resize(size); }

void DockerExecTerminalTransport::closeTransport() { base_->disconnect(); }

} // namespace tw
