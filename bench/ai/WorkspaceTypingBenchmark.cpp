// Typing in the assistant's composer with a long conversation open: a
// conversation of 2,000 messages (replies of about 600 characters) in the
// history file, the workspace view shown at 1200 × 800 in a real window, the
// history docked. One keystroke is what the composer hands the workspace for
// it: the draft with one more character (written to the conversation store,
// which tells every observer), then the event loop until the window is
// painted again. With the composer built in, the key goes into its editor.
//
// Judged: key to paint, the median over 7 runs of each run's median of 40
// keys, against 16 ms; each run's slowest key is printed beside it. Prints
// "met" or "MISSED" and exits 1 on a miss.

#include "ai/conversations/AIConversationStore.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "design/DesktopAppearance.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace tw;

namespace {

// An even count gives as many questions as answers, here 1,000 of each; main also compares the
// loaded session against this number before it measures.
constexpr int messageCount = 2000;
constexpr int runs = 7;
constexpr int keysPerRun = 40;
constexpr double targetMs = 16;

// Takes its values by copy, so sorting leaves the caller's list in order. It needs at least one
// value. For an even count it returns the upper of the two middle values: 40 keys give index 20,
// the 21st smallest; 7 runs give index 3, the true middle.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Questions sit at even indexes and answers at odd ones, and i / 2 gives both halves of a pair the
// same number: messages 6 and 7 are question 3 and answer 3, and the last pair is number 999.
AIOpsConversationSession longConversation()
{
    AIOpsConversationSession session = AIOpsConversationSession::makeEmpty(makeUuid());
    session.title = QStringLiteral("web-01 的长期排查");
    for (int i = 0; i < messageCount; ++i) {
        const bool user = i % 2 == 0;
        // The number is filled in before the text is repeated, so all six copies within one answer
        // carry the same number.
        const QString text = user ? QStringLiteral("第 %1 个问题：nginx 的 5xx 为什么又升高了？").arg(i / 2)
                                  : QStringLiteral("第 %1 次回答：**nginx** 的错误来自上游超时。\n\n- `upstream timed out`\n- "
                                                   "检查 `proxy_read_timeout` 与后端负载。\n")
                                        .arg(i / 2)
                                        .repeated(6);
        session.messages.push_back(
            LLMMessage{uuidText(makeUuid()), user ? LLMRole::user : LLMRole::assistant, text, QString()});
    }
    return session;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Declared ahead of the stores and the view, so it is destroyed after them and the folder is
    // removed only once they are gone.
    QTemporaryDir dir;
    const auto defaults = std::make_shared<SettingsStore>(dir.filePath(QStringLiteral("settings/tarnwick.ini")));
    setAppLanguageSettings(defaults);
    DesktopAppearance appearance(*defaults);
    DesktopAppearance::setCurrent(&appearance);

    const QString history = dir.filePath(QStringLiteral("ai-operations-v2/history.json"));
    QDir().mkpath(QFileInfo(history).path());
    {
        // The inner block closes the file, and so flushes it, before the repository below is given
        // the same path.
        QFile file(history);
        // Status 2 means the setup failed, which keeps it apart from the 1 of a missed target.
        if (!file.open(QIODevice::WriteOnly))
            return 2;
        file.write(AIOpsConversationRepository::encodeHistory({longConversation()}));
    }

    auto credentials = std::make_shared<AIModelCredentialStore>(std::make_shared<MemorySecretStore>());
    AIModelSettingsStore settings(defaults, credentials, AIModelToolProbe{}, AIModelConnectionTest{});
    AIModelConfiguration profile;
    profile.id = makeUuid();
    profile.provider = QStringLiteral("custom");
    profile.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://models.example.test/v1"));
    profile.model = QStringLiteral("m-1");
    settings.setProfiles({profile});
    settings.setActiveID(profile.id);

    AIDeviceCatalog catalog([] { return QList<AIDeviceCatalogEntry>(); });
    AIReadGrantStore grants;
    AIOpsConversationCoordinator coordinator(grants);
    // The collaborators are raw pointers and a lambda holding a reference to locals of main, so
    // those must stay declared before the store in order to outlive it.
    AIOpsConversationStore::Collaborators c;
    c.repository = std::make_shared<AIOpsConversationRepository>(history);
    c.catalog = &catalog;
    c.grants = &grants;
    c.coordinator = &coordinator;
    c.profile = [&settings] { return settings.activeConfiguration(); };
    c.automaticReads = [] { return false; };
    AIOpsConversationStore store(std::move(c));
    QElapsedTimer loading;
    loading.start();
    while (!store.isLoaded() && loading.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    // Reached on a timeout too, so a conversation that is absent, unselected or incomplete ends
    // the run here instead of giving a figure for a shorter history.
    if (!store.selectedSession() || store.selectedSession()->messages.size() != size_t(messageCount)) {
        std::fprintf(stderr, "the conversation did not load\n");
        return 2;
    }
    AIConversationStore legacy;

    AIAssistantWorkspaceInputs in;
    in.conversation = &legacy;
    in.operations = &store;
    in.catalog = &catalog;
    in.modelSettings = &settings;
    in.defaults = defaults.get();
    AIAssistantWorkspaceView view(std::move(in), AIAssistantWorkspaceView::Services{});
    view.model().setWorkspaceWidth(1200);
    // The call is a toggle: without the check, a history that is already pinned would be unpinned.
    if (!view.model().savedHistoryPinned())
        view.model().toggleHistoryPin();
    view.resize(1200, 800);
    view.show();
    // A fixed 1.5 seconds of event handling lets the work of first showing the window run before
    // the first key is timed.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1500)
        QApplication::processEvents(QEventLoop::AllEvents, 10);

    std::vector<double> runMedians, runWorst;
    QString draft;
    for (int run = 0; run < runs; ++run) {
        std::vector<double> keys;
        for (int k = 0; k < keysPerRun; ++k) {
            // The draft grows from 1 to 40 characters within a run, and the letters wrap after z:
            // k = 25 adds z, k = 26 adds a again.
            draft += QChar(u'a' + (k % 26));
            QElapsedTimer timer;
            timer.start();
            view.model().setDraftText(draft);
            // update() only schedules a repaint, so the event processing after it has to stay
            // inside the timed span or the painting would go uncounted.
            view.composerArea()->update();
            QApplication::processEvents();
            keys.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        runMedians.push_back(median(keys));
        runWorst.push_back(*std::max_element(keys.begin(), keys.end()));
        // Emptying the draft and handling its events happens outside any timer, so the next run
        // starts from an empty composer and its first key doesn't pay for the clearing.
        draft.clear();
        view.model().setDraftText(draft);
        QApplication::processEvents();
    }
    const double figure = median(runMedians);
    // The limit is inclusive, and the slowest keys have no part in the verdict.
    const bool met = figure <= targetMs;
    std::printf("assistant workspace typing with %d messages open (%s platform)\n", messageCount,
                qPrintable(QGuiApplication::platformName()));
    std::printf("  key to paint (median of %d runs of %d keys): %.2f ms (target %.0f ms) %s\n", runs, keysPerRun,
                figure, targetMs, met ? "met" : "MISSED");
    std::printf("  slowest key per run (median): %.2f ms\n", median(runWorst));
    return met ? 0 : 1;
}
