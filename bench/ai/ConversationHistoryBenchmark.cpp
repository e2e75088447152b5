// Opening the conversation history at its limits: 64 conversations in a
// file of nearly 8 MiB (replies, device reads of about 6 KB each, message
// metadata, reply bindings and a few tasks per conversation).
//
// Judged: the repository's load() on a fresh repository (the guarded read,
// decoding, the version, count, id and task checks, the task archive check),
// median of 9 runs, against 100 ms. Printed beside it: one save of the same
// list (the read check, sanitising with redaction, encoding and the atomic
// write), which the store runs on a worker. Prints "met" or "MISSED" and
// exits 1 on a miss.

#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/storage/AIOpsFiles.h"
#include "foundation/Uuid.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <vector>

using namespace tw;

namespace {

constexpr int sessionCount = 64;
constexpr int runs = 9;
constexpr double targetMs = 100;

AIDeviceReadResult read(int n)
{
    AIDeviceReadResult result;
    result.assetID = *AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("linux:%1").arg(n % 40));
    result.source = AIReadSource::ssh;
    result.sampledAt = Date::fromReferenceSeconds(787654321.25 + n);
    result.collection = AIReadCollection::observed;
    result.payload = AIJSONValue::string(
        QStringLiteral("Dec 18 10:%1:02 web-%2 systemd[1]: Started Daily apt upgrade and clean activities.\n")
            .arg(n % 60, 2, 10, QLatin1Char('0'))
            .arg(n % 40)
            .repeated(70));
    return result;
}

AIOpsConversationSession conversation(int s, int turns)
{
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(makeUuid());
    session.title = QStringLiteral("检查 web-%1 的磁盘与服务").arg(s);
    session.updatedAt = Date::fromReferenceSeconds(790000000 + s);
    session.resources = {*AIAssetReference::make(AIAssetKind::linuxHost, QStringLiteral("linux:%1").arg(s % 40),
                                                 QStringLiteral("web-%1").arg(s % 40))};
    session.replyModels.emplace();
    session.messageMetadata.emplace();
    session.tasks.emplace();
    for (int t = 0; t < turns; ++t) {
        const QString user = uuidText(makeUuid());
        const QString reply = uuidText(makeUuid());
        const QUuid turn = makeUuid();
        session.messages.push_back(
            LLMMessage{user, LLMRole::user, QStringLiteral("为什么 /var 在增长？请检查日志和服务。"), QString()});
        session.messages.push_back(LLMMessage{
            reply, LLMRole::assistant,
            QStringLiteral("根据 journal 输出，apt 的日常任务在 10 点运行，/var/log 占用 1.2G。建议轮转日志。").repeated(12),
            QString()});
        (*session.replyModels)[reply] = AIReplyModelBinding{makeUuid(), QStringLiteral("deepseek"),
                                                            QStringLiteral("deepseek-chat"),
                                                            QStringLiteral("api.deepseek.com"), false};
        (*session.messageMetadata)[user] =
            AIOpsMessageMetadata{Date::fromReferenceSeconds(790000000 + t), false, false, false};
        (*session.messageMetadata)[reply] =
            AIOpsMessageMetadata{Date::fromReferenceSeconds(790000001 + t), false, false, std::nullopt};
        for (int r = 0; r < 2; ++r)
            session.evidence.push_back(
                AIOpsReadEvidence{makeUuid(), turn, QStringLiteral("get_system_journal"), read(s * 100 + t * 2 + r), reply});
        if (t < 4) {
            AIOpsTask task = AIOpsTask::make(
                makeUuid(), session.id, turn, QStringLiteral("找出 /var 增长的原因"), AIOpsTaskKind::investigation,
                {AIOpsTaskScope{session.resources.front().assetID(), QStringLiteral("fp")}},
                AIOpsTaskAcceptancePolicy::applicationRecovery, Date::fromReferenceSeconds(790000000 + t));
            task.status = AIOpsTaskStatus::verified;
            session.tasks->push_back(std::move(task));
        }
    }
    return session;
}

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double processCpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    if (!root.isValid())
        return 2;
    const QString file = root.path() + QStringLiteral("/ai-operations-v2/history.json");

    // As many turns per conversation as keep the file under the bound.
    std::vector<AIOpsConversationSession> sessions;
    int turns = 1;
    for (;; ++turns) {
        std::vector<AIOpsConversationSession> candidate;
        for (int s = 0; s < sessionCount; ++s)
            candidate.push_back(conversation(s, turns));
        if (AIOpsConversationRepository::encodeHistory(candidate).size() > kAIOpsFileLimit - 64 * 1024)
            break;
        sessions = std::move(candidate);
    }
    if (sessions.empty())
        return 2;

    AIOpsConversationRepository writer(file);
    QElapsedTimer saveTimer;
    saveTimer.start();
    const auto written = writer.save(sessions, AIDataRedactor({QStringLiteral("sk-benchmark-secret-0123456789")}));
    const double saveMs = double(saveTimer.nsecsElapsed()) / 1e6;
    const qint64 bytes = QFile(file).size();

    std::vector<double> loads;
    std::vector<double> loadCpu;
    std::vector<double> loadAllCpu;
    for (int run = 0; run < runs; ++run) {
        AIOpsConversationRepository repository(file);
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadCpuMs();
        const double allStart = processCpuMs();
        const auto loaded = repository.load();
        loadCpu.push_back(threadCpuMs() - cpuStart);
        loadAllCpu.push_back(processCpuMs() - allStart);
        loads.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (loaded.size() != written.size())
            return 2;
    }
    const double loadMs = median(loads);
    const bool met = loadMs <= targetMs;
    std::printf("conversation history: %zu conversations, %lld bytes on disk\n", written.size(),
                static_cast<long long>(bytes));
    std::printf("  open (load, median of %d): %.1f ms (target %.0f ms) %s\n", runs, loadMs, targetMs,
                met ? "met" : "MISSED");
    std::printf("  open, processor time (median): %.1f ms on the opening thread, %.1f ms on all threads\n",
                median(loadCpu), median(loadAllCpu));
    std::printf("  save (sanitise, encode, write; on a worker): %.1f ms\n", saveMs);
    return met ? 0 : 1;
}
