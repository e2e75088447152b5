#include "terminal/TerminalSession.h"

#include "foundation/AppLanguage.h"

#include <QCoreApplication>
#include <QCoroTimer>
#include <QMetaObject>
#include <QTextBoundaryFinder>

namespace tw {

namespace {

// The number of user-perceived characters in a text, counting up to limit.
int countCharacters(const QString& text, int limit)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (count < limit && finder.toNextBoundary() >= 0)
        ++count;
    return count;
}

// The text of the last bytes of a chunk, enough for the prompt tail: a window
// from the end that holds twice the tail's characters, so that a cut inside
// a character or a long combining sequence at the window's start cannot
// reach the part kept. Text with many bytes per character widens the window;
// at worst the whole chunk is decoded.
QString tailText(const QByteArray& bytes)
{
    constexpr int wanted = 2 * TerminalSession::promptTailLength;
    qsizetype window = qsizetype(TerminalSession::promptTailLength) * 16;
    while (true) {
        if (bytes.size() <= window)
            return QString::fromUtf8(bytes);
        qsizetype start = bytes.size() - window;
        while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xc0) == 0x80)
            ++start;
        QString text = QString::fromUtf8(bytes.constData() + start, bytes.size() - start);
        if (countCharacters(text, wanted + 1) > wanted)
            return text;
        window *= 4;
    }
}

// The text ends in an open password prompt: its last line (not yet ended)
// asks for a password or passphrase and ends in a colon, followed by nothing
// but spaces ("[sudo] password for ops: ", "Password:", "ops@db's password:",
// "[sudo] ops 的密码：", "Enter passphrase for key '...':").
bool endsWithPasswordPrompt(const QString& tail)
{
    qsizetype end = tail.size();
    while (end > 0 && (tail.at(end - 1) == QLatin1Char(' ') || tail.at(end - 1) == QLatin1Char('\t')))
        --end;
    if (end == 0 || (tail.at(end - 1) != QLatin1Char(':') && tail.at(end - 1) != QChar(0xff1a)))
        return false;
    qsizetype start = end;
    while (start > 0 && tail.at(start - 1) != QLatin1Char('\n') && tail.at(start - 1) != QLatin1Char('\r'))
        --start;
    const QStringView line = QStringView(tail).sliced(start, end - start);
    return line.contains(QLatin1String("password"), Qt::CaseInsensitive)
           || line.contains(QLatin1String("passphrase"), Qt::CaseInsensitive) || line.contains(u"密码");
}

// The last count user-perceived characters of a text.
QString lastCharacters(const QString& text, int count)
{
    if (text.size() <= count)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    int seen = 0;
    while (seen < count && finder.toPreviousBoundary() > 0)
        ++seen;
    return text.mid(finder.position() < 0 ? 0 : finder.position());
}

} // namespace

TerminalSession::TerminalSession(QUuid id, QUuid serverID, std::optional<QString> nodeName, QString title,
                                 QString subtitle, TerminalSessionKind kind, std::optional<QString> workingDirectory,
                                 TerminalTransportFactory factory, const SettingsStore& defaults, QObject* parent)
    : QObject(parent),
      id_(id),
      serverID_(serverID),
      nodeName_(std::move(nodeName)),
      title_(std::move(title)),
      subtitle_(std::move(subtitle)),
      kind_(kind),
      controller_(std::make_unique<TerminalSessionController>(title_)),
      openedAt_(Date::now()),
      factory_(std::move(factory)),
      defaults_(defaults),
      workingDirectory_(std::move(workingDirectory))
{
    bindController();
}

TerminalSession::~TerminalSession()
{
    weak_.invalidate();
    pveConnection_.cancel();
    controller_->onStateChange = nullptr;
    controller_->onBytesReceived = nullptr;
    controller_->disconnect();
}

void TerminalSession::bindController()
{
    const WeakRef<TerminalSession> self = weak_.ref();
    controller_->onStateChange = [self](const TerminalConnectionState& state) {
        if (self)
            self->applyConnectionState(state);
    };
    controller_->onBytesReceived = [self](const QByteArray& bytes) {
        if (self)
            self->handleReceivedBytes(bytes);
    };
}

void TerminalSession::setState(TerminalSessionState state)
{
    if (state == state_)
        return;
    state_ = state;
    Q_EMIT stateChanged(state);
}

void TerminalSession::setAttentionState(SessionAttentionState state)
{
    if (state == attentionState_)
        return;
    attentionState_ = state;
    Q_EMIT attentionStateChanged(state);
}

void TerminalSession::setErrorMessage(std::optional<QString> message)
{
    if (message == errorMessage_)
        return;
    errorMessage_ = std::move(message);
    Q_EMIT errorMessageChanged();
}

void TerminalSession::setAwaitingPassword(bool awaiting)
{
    if (awaiting == awaitingPassword_)
        return;
    awaitingPassword_ = awaiting;
    Q_EMIT awaitingPasswordChanged(awaiting);
}

void TerminalSession::beginConnecting()
{
    exitStatus_.reset();
    setState(TerminalSessionState::connecting);
    setAttentionState(SessionAttentionState::normal);
    setErrorMessage(std::nullopt);
}

std::shared_ptr<TerminalTransport> TerminalSession::makeSSHTransport(const ManagedServer& server,
                                                                     const KeychainManager::SSHCredentialInfo& credential)
{
    if (!factory_.makeSSH)
        return std::make_shared<UnavailableTerminalTransport>();
    const ServerEndpoint endpoint = server.endpoint();
    const NativeSSHClient::Credentials credentials{credential.username, credential.password, credential.hostPublicKey};
    return factory_.makeSSH(endpoint, credentials, loadTerminalEraseMode(defaults_));
}

QCoro::Task<void> TerminalSession::connectSSH(const ManagedServer& server,
                                              const KeychainManager::SSHCredentialInfo& credential,
                                              std::stop_token stop)
{
    if (stop.stop_requested())
        co_return;
    resetConnection();
    beginConnecting();
    auto transport = makeSSHTransport(server, credential);
    const WeakRef<TerminalSession> self = weak_.ref();
    // A stop ends this attempt, never a later one. The request may come from
    // any thread: the ending is posted to the main thread (the tab's).
    std::stop_callback onStop(stop, [self, generation = connectionGeneration_] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation] {
                if (self && self->connectionGeneration_ == generation && self->state_ == TerminalSessionState::connecting)
                    self->resetConnection();
            },
            Qt::QueuedConnection);
    });
    co_await controller_->connect(std::move(transport));
    if (self)
        self->applyConnectionState(self->controller_->state());
}

QCoro::Task<void> TerminalSession::connectDockerExec(const ManagedServer& server,
                                                     const KeychainManager::SSHCredentialInfo& credential,
                                                     const QString& containerID, bool throughSudo)
{
    resetConnection();
    beginConnecting();
    std::shared_ptr<TerminalTransport> transport;
    if (!isValidContainerID(containerID)) {
        // Never typed into a shell: fail the tab instead.
        applyConnectionState(TerminalConnectionState::failed(localized("容器标识无效。")));
        co_return;
    }
    if (factory_.makeDockerExec)
        transport = factory_.makeDockerExec(makeSSHTransport(server, credential), containerID,
                                            throughSudo ? std::optional(credential.password) : std::nullopt);
    else
        transport = std::make_shared<UnavailableTerminalTransport>();
    const WeakRef<TerminalSession> self = weak_.ref();
    co_await controller_->connect(std::move(transport));
    if (self)
        self->applyConnectionState(self->controller_->state());
}

void TerminalSession::connectPVEShell(const PVEShellConnectionInfo& info)
{
    resetConnection();
    beginConnecting();

    PVEWebSocketTerminalConfiguration configuration;
    configuration.url = info.url;
    configuration.headers = info.headers;
    configuration.allowInsecureTLS = info.allowInsecureTLS;
    configuration.signInLine = (info.user + QLatin1Char(':') + info.ticket + QLatin1Char('\n')).toUtf8();
    configuration.resizePayload = &pveResizePayload;
    std::shared_ptr<TerminalTransport> transport = factory_.makePVEShell
                                                       ? factory_.makePVEShell(configuration)
                                                       : std::make_shared<UnavailableTerminalTransport>();

    TerminalSessionController* const controller = controller_.get();
    pveConnection_.start(
        [controller, transport](std::stop_token stop) -> QCoro::Task<void> {
            // The connection starts on a later turn of the event loop, as a
            // task of its own.
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
            throwIfCancelled(stop);
            co_await controller->connect(transport);
        },
        [this] { applyConnectionState(controller_->state()); });
}

void TerminalSession::beginPreparing()
{
    if (isLive(state_))
        return;
    preparing_ = true;
    beginConnecting();
}

void TerminalSession::endPreparing(const std::optional<QString>& failure)
{
    if (!preparing_)
        return;
    preparing_ = false;
    if (!failure) {
        setState(TerminalSessionState::disconnected);
        return;
    }
    setState(TerminalSessionState::failed);
    setAttentionState(SessionAttentionState::needsAttention);
    setErrorMessage(localized("终端连接失败：%@", {*failure}));
}

void TerminalSession::resetConnection()
{
    preparing_ = false;
    connectionGeneration_ = QUuid::createUuid();
    pveConnection_.cancel();
    setAwaitingPassword(false);
    promptTail_.clear();
    controller_->disconnect();
    if (state_ != TerminalSessionState::disconnected && state_ != TerminalSessionState::failed)
        setState(TerminalSessionState::disconnected);
}

void TerminalSession::applyConnectionState(const TerminalConnectionState& state)
{
    using Kind = TerminalConnectionState::Kind;
    switch (state.kind()) {
    case Kind::reconnecting:
    case Kind::connecting:
        setState(TerminalSessionState::connecting);
        break;
    case Kind::idle:
        setState(TerminalSessionState::disconnected);
        break;
    case Kind::connected:
        setState(TerminalSessionState::connected);
        setAttentionState(SessionAttentionState::normal);
        setErrorMessage(std::nullopt);
        break;
    case Kind::failed:
        setState(TerminalSessionState::failed);
        setAttentionState(SessionAttentionState::needsAttention);
        setErrorMessage(localized("终端连接失败：%@", {state.message()}));
        break;
    case Kind::disconnected: {
        // The exit status of the remote shell, when its end reported one.
        if (const auto& termination = controller_->lastTermination(); termination && termination->exitCode)
            exitStatus_ = termination->exitCode;
        const std::optional<QString> reason = state.reason();
        if (!reason && isLive(state_)) {
            setState(TerminalSessionState::completed);
            setAttentionState(SessionAttentionState::completed);
        } else {
            setState(TerminalSessionState::disconnected);
            if (reason && !reason->isEmpty())
                setErrorMessage(*reason);
        }
        break;
    }
    }
}

void TerminalSession::handleReceivedBytes(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    detectPasswordPrompt(tailText(bytes));
}

void TerminalSession::detectPasswordPrompt(const QString& text)
{
    if (state_ == TerminalSessionState::connected || state_ == TerminalSessionState::waiting)
        setState(TerminalSessionState::running);
    setAttentionState(SessionAttentionState::normal);
    setErrorMessage(std::nullopt);
    promptTail_ = lastCharacters(promptTail_ + text, promptTailLength);
    const QString check = promptTail_.toLower().trimmed();
    if (check.contains(QLatin1String("sorry, try again")) || check.contains(QLatin1String("authentication failure")))
        setAwaitingPassword(true);
    // While the output ends in a password prompt (sudo, su, ssh, passwd),
    // what the user types is secret: it stays out of the
    // command tracker and so out of anything that reports the last command.
    // The prompt is never answered for the user.
    // An open prompt stays open while the output adds no new line: a prompt
    // that echoes a star per typed character ("Password: ***") or erases
    // them again is still asking for the same secret.
    const bool lineEnded = text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
    controller_->secureInputActive =
        endsWithPasswordPrompt(promptTail_) || (controller_->secureInputActive && !lineEnded);
}

void TerminalSession::sendInput(const QString& text, bool secret)
{
    if (controller_->state().kind() == TerminalConnectionState::Kind::connected) {
        controller_->send(text.toUtf8(), secret);
        applyConnectionState(controller_->state());
        if (controller_->state().kind() == TerminalConnectionState::Kind::connected)
            setErrorMessage(std::nullopt);
        return;
    }
    setErrorMessage(localized("终端连接尚未建立，输入未发送。"));
}

} // namespace tw
