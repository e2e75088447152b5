// The guest data snapshot over 32 MiB of conversation history: the
// assistant's history file (600 conversations) and the earlier chat history
// (300), 40 messages each, in the stores' own forms, beside reading the same
// two files through the guarded file layer and parsing them with the
// project's JSON reader (json::parse) alone, in the same run.
//
// Each turn measures both, in alternating order. Target: 1.3x the read and
// parse. Prints both figures with met or MISSED; exits with status 1 when
// the target is missed.

#include "ai/conversations/AIConversationLegacyFile.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "foundation/GuardedFile.h"
#include "foundation/Json.h"
#include "sync/guest/DesktopCloudRepositoryAdapter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <vector>

#include "../support/BenchFigures.h"

namespace {

using namespace tw;

// An odd count: the raw side goes first in turns 0, 2, 4 and 6, the snapshot in 1, 3 and 5.
constexpr int turns = 7;
constexpr int operationsConversations = 600;
constexpr int legacyConversations = 300;
// Keep this at 100 or less: makeFixture() spaces the message ids of neighbouring conversations 100
// apart, and more messages would run into the next conversation's ids.
constexpr int messagesPerConversation = 40;

// Volatile, so that the write in the raw side has to happen and the parsed document counts as
// used.
volatile std::size_t sink = 0;

// A fixed id for each number, so that every run writes the same ids. The number fills the last
// group as 12 decimal digits, which are valid hex digits too: 10,000 gives a group of
// 000000010000. It must not be negative, as a minus sign would spoil the UUID.
QUuid benchUuid(int n)
{
    return QUuid(QStringLiteral("0000000b-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

// About 880 bytes of UTF-8: a prompt or reply of mixed Chinese and English
// with a command and a little output, as the assistant's conversations hold.
QString messageText(int conversation, int index)
{
    QString text = QStringLiteral("第 %1 轮：检查 web-%2 的磁盘与内存。").arg(index).arg(conversation);
    // The percent sign after 44 is followed by a blank, so arg() does not take it for a place
    // marker.
    for (int line = 0; line < 9; ++line)
        text += QStringLiteral("\n/dev/sda%1  50G  21G  27G  44% /srv/data-%2 运行正常，负载 0.%3")
                    .arg(line)
                    .arg(conversation)
                    .arg(line + index);
    return text;
}

// Messages alternate from the user's, at even positions, to the assistant's, 20 of each. Their ids
// run from `base` to `base` + 39, so callers must pass bases whose ranges do not meet. The text
// depends on the conversation number and position alone.
std::vector<LLMMessage> messages(int conversation, int base)
{
    std::vector<LLMMessage> out;
    for (int i = 0; i < messagesPerConversation; ++i)
        out.push_back(LLMMessage{uuidText(benchUuid(base + i)), i % 2 ? LLMRole::assistant : LLMRole::user,
                                 messageText(conversation, i), QString()});
    return out;
}

// Owns the temporary folder, which is removed with it: it has to outlive every read of the two
// paths.
struct Fixture {
    QTemporaryDir folder;
    QString operations;
    QString legacy;
    qint64 bytes = 0;
};

// Builds both histories in memory, encodes them with the stores' own encoders and writes them.
// Returns false when the folder or a file cannot be made.
bool makeFixture(Fixture& fixture)
{
    if (!fixture.folder.isValid() || !QDir(fixture.folder.path()).mkpath(QStringLiteral("ai-operations-v2")))
        return false;
    fixture.operations = fixture.folder.filePath(QStringLiteral("ai-operations-v2/history.json"));
    fixture.legacy = fixture.folder.filePath(QStringLiteral("ai-conversations-v1.json"));

    std::vector<AIOpsConversationSession> current;
    for (int n = 0; n < operationsConversations; ++n) {
        AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(benchUuid(n));
        session.title = QStringLiteral("巡检 %1").arg(n);
        // Conversation 599 ends at id 1,059,939, clear of the conversation ids (0 to 599, and from
        // 10,000) and of the earlier history's messages (from 5,000,000).
        session.messages = messages(n, 1'000'000 + n * 100);
        // Both maps are keyed by message id, so they are filled after the messages are set. Every
        // message gets metadata; only the assistant's replies get a model.
        std::map<QString, AIOpsMessageMetadata> metadata;
        std::map<QString, AIReplyModelBinding> bindings;
        for (const LLMMessage& message : session.messages) {
            metadata.emplace(message.id, AIOpsMessageMetadata{Date::fromUnixSeconds(1767000000.5), false, false, {}});
            if (message.role == LLMRole::assistant)
                bindings.emplace(message.id, AIReplyModelBinding{benchUuid(99), QStringLiteral("deepseek"),
                                                                 QStringLiteral("deepseek-chat"),
                                                                 QStringLiteral("api.deepseek.com"), false});
        }
        session.messageMetadata = std::move(metadata);
        session.replyModels = std::move(bindings);
        current.push_back(std::move(session));
    }
    std::vector<AIConversationSession> earlier;
    for (int n = 0; n < legacyConversations; ++n) {
        AIConversationSession session;
        session.id = benchUuid(10'000 + n);
        session.title = QStringLiteral("旧对话 %1").arg(n);
        // The texts repeat those of the first 300 assistant conversations, as the same numbers go
        // in; the ids differ.
        session.messages = messages(n, 5'000'000 + n * 100);
        earlier.push_back(std::move(session));
    }
    try {
        const QByteArray operations = AIOpsConversationRepository::encodeHistory(current);
        const QByteArray legacy = FileAIConversationPersistence::encode(earlier);
        // Written under the same size limit that the raw side reads with.
        GuardedFile::writeAtomically(fixture.operations, operations, DesktopCloudRepositoryAdapter::maximumSourceBytes);
        GuardedFile::writeAtomically(fixture.legacy, legacy, DesktopCloudRepositoryAdapter::maximumSourceBytes);
        fixture.bytes = operations.size() + legacy.size();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot write the fixture: %s\n", error.what());
        return false;
    }
    return true;
}

// Wall time of one call in milliseconds, including the release of whatever the work holds locally.
double timed(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Fixture fixture;
    // Status 2 means that nothing was measured, apart from status 1 for a missed target.
    if (!makeFixture(fixture))
        return 2;
    std::printf("%d + %d conversations, %.1f MiB of history\n", operationsConversations, legacyConversations,
                double(fixture.bytes) / 1048576.0);

    DesktopCloudRepositoryAdapter::Input input;
    input.operations = fixture.operations;
    input.legacy = fixture.legacy;

    // Each document is released before the next file is read, inside the timed work.
    const auto raw = [&] {
        for (const QString& path : {fixture.operations, fixture.legacy}) {
            const auto bytes = GuardedFile::readBounded(path, DesktopCloudRepositoryAdapter::maximumSourceBytes);
            const Json document = json::parse(*bytes);
            sink = sink + document.size();
        }
    };
    // Overwritten by each snapshot, not summed; read once, after the warm-up.
    std::size_t payloads = 0;
    std::size_t issues = 0;
    const auto ours = [&] {
        const DesktopCloudGuestSnapshot snapshot = DesktopCloudRepositoryAdapter::makeSnapshot(input);
        payloads = snapshot.payloads.size();
        issues = snapshot.issues.size();
    };

    // One of each first: the page cache and the pools are warm for both.
    raw();
    ours();
    // Expects 600 + 300 = 900 payloads and no issues: a snapshot that left conversations out would
    // do less work and make the ratio meaningless.
    if (payloads != std::size_t(operationsConversations + legacyConversations) || issues != 0) {
        std::fprintf(stderr, "the snapshot made %zu payloads and %zu issues\n", payloads, issues);
        return 2;
    }
    bench::Figures rawFigures;
    bench::Figures ourFigures;
    for (int turn = 0; turn < turns; ++turn) {
        // Swapping the order keeps a steady drift of the machine from always favouring the same
        // side.
        if (turn % 2 == 0) {
            rawFigures.add(timed(raw));
            ourFigures.add(timed(ours));
        } else {
            ourFigures.add(timed(ours));
            rawFigures.add(timed(raw));
        }
    }
    const double ratio = rawFigures.median() > 0 ? ourFigures.median() / rawFigures.median() : 0;
    // Judged on the unrounded ratio: medians of 130.4 and 100 ms print as 1.30x and still miss.
    const bool met = ratio <= 1.3;
    std::printf("%-44s %9.1f ms  raw %9.1f ms  %.2fx (target <= 1.3x) %s\n", "guest snapshot, 32 MiB of history",
                ourFigures.median(), rawFigures.median(), ratio, met ? "met" : "MISSED");
    std::printf("  ours %.1f to %.1f ms, read and parse %.1f to %.1f ms over %d turns\n", ourFigures.min(),
                ourFigures.max(), rawFigures.min(), rawFigures.max(), turns);
    return met ? 0 : 1;
}
