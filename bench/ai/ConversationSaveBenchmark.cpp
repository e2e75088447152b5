// Saving the assistant's conversation history while a reply streams: a
// history of 64 conversations and about 6 MiB (each with 60 messages of
// about 1.6 KB), one of them receiving a growing reply. Every step changes the
// reply's text as a streamed delta does and asks for a save, as the turn's
// checkpoint does; the writer redacts, encodes and writes on its own thread.
//
// Judged: the UI thread's processor time of one save request (persist():
// the copy handed to the writer), median of 60 requests, against 2 ms.
// Printed beside it: the largest request, the UI thread's time over the
// whole streaming (changes, requests, adopting what was written) and the
// wall time of one write. Prints "met" or "MISSED" and exits 1 on a miss.

#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "foundation/AppLanguage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace tw;

namespace {

constexpr int sessionCount = 64;
constexpr int messagesPerSession = 60;
constexpr int requests = 60;
constexpr double targetMs = 2;

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

std::vector<AIOpsConversationSession> history()
{
    std::vector<AIOpsConversationSession> sessions;
    const QString line = QStringLiteral("journal: unit nginx.service entered failed state, restart counter %1; ");
    for (int s = 0; s < sessionCount; ++s) {
        AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(QUuid::createUuid());
        session.title = QStringLiteral("会话 %1").arg(s);
        session.updatedAt = Date::fromReferenceSeconds(780000000 + s);
        for (int m = 0; m < messagesPerSession; ++m) {
            LLMMessage message;
            message.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            message.role = m % 2 ? LLMRole::assistant : LLMRole::user;
            message.text = line.arg(m).repeated(22);
            session.messages.push_back(std::move(message));
        }
        sessions.push_back(std::move(session));
    }
    return sessions;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setAppLanguage(QStringLiteral("zh-Hans"));
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/ai-operations-v2/history.json");
    {
        AIOpsConversationRepository seed(path);
        seed.save(history(), AIDataRedactor());
    }

    AIDeviceCatalog catalog([] { return QList<AIDeviceCatalogEntry>(); });
    AIReadGrantStore grants;
    AIOpsConversationCoordinator coordinator(grants);
    AIOpsConversationStore::Collaborators c;
    c.repository = std::make_shared<AIOpsConversationRepository>(path);
    c.catalog = &catalog;
    c.grants = &grants;
    c.coordinator = &coordinator;
    // The constructor only starts the read; the history arrives on the
    // main thread when the writer's thread has read it.
    QElapsedTimer opening;
    opening.start();
    AIOpsConversationStore store(std::move(c));
    const double constructorMs = double(opening.nsecsElapsed()) / 1e6;
    if (!store.isLoaded()) {
        QEventLoop waiting;
        QObject::connect(&store, &AIOpsConversationStore::loaded, &waiting, &QEventLoop::quit);
        waiting.exec();
    }
    const double loadMs = double(opening.nsecsElapsed()) / 1e6;
    std::printf("history open: constructor %.2f ms on the main thread, read ended after %.2f ms\n", constructorMs,
                loadMs);
    if (store.sessions().size() != size_t(sessionCount)) {
        std::printf("history not loaded: %s\n", qPrintable(store.lastError().value_or(QString())));
        return 1;
    }
    const QUuid streaming = store.sessions().front().id;
    const QString replyID = store.sessions().front().messages.back().id;

    std::vector<double> requestMs;
    double uiMs = 0;
    QString reply;
    QElapsedTimer wall;
    wall.start();
    QObject::connect(&store, &AIOpsConversationStore::changed, [&](AIOpsConversationStore::Field) {});
    for (int i = 0; i < requests; ++i) {
        reply += QStringLiteral("第 %1 段：服务在重启后恢复，错误计数回落。").arg(i);
        const double before = threadCpuMs();
        store.updateSession(streaming, [&](AIOpsConversationSession& s) {
            for (LLMMessage& m : s.messages)
                if (m.id == replyID)
                    m.text = reply;
        });
        const double changed = threadCpuMs();
        store.persist();
        const double after = threadCpuMs();
        requestMs.push_back(after - changed);
        uiMs += after - before;
        // The reply arrives in pieces 50 ms apart; the event loop runs between.
        const double loopBefore = threadCpuMs();
        QEventLoop gap;
        QTimer::singleShot(50, &gap, &QEventLoop::quit);
        gap.exec();
        uiMs += threadCpuMs() - loopBefore;
    }
    while (store.isSaving()) {
        const double loopBefore = threadCpuMs();
        QEventLoop wait;
        QTimer::singleShot(10, &wait, &QEventLoop::quit);
        wait.exec();
        uiMs += threadCpuMs() - loopBefore;
    }
    const double streamingWall = wall.elapsed();

    // One write on its own, for its wall time.
    QElapsedTimer one;
    one.start();
    store.persist();
    store.flush();
    const double writeWallMs = one.nsecsElapsed() / 1e6;

    std::vector<double> sorted = requestMs;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    const double largest = sorted.back();
    const qint64 bytes = QFileInfo(path).size();
    std::printf("conversation history: %d sessions, %.2f MiB on disk\n", sessionCount, bytes / 1048576.0);
    std::printf("save request while streaming (UI thread): median %.3f ms, largest %.3f ms over %d requests\n",
                median, largest, requests);
    std::printf("UI thread during %.0f ms of streaming: %.1f ms in all (changes, requests, adoption)\n",
                streamingWall, uiMs);
    std::printf("one write of the whole history on the writer: %.1f ms wall\n", writeWallMs);
    const bool met = median <= targetMs;
    std::printf("save while streaming: %.3f ms of UI-thread work, target %.1f ms: %s\n", median, targetMs,
                met ? "met" : "MISSED");
    return met ? 0 : 1;
}
