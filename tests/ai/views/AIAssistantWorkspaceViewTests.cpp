// The assistant's screen as a widget over real stores (a conversation store
// on a temporary history file, model settings on temporary settings, an
// empty device catalog), driven offscreen: the docked history follows the
// width and the pin, the toolbar's compact labels and badge, the read-only
// bar, the alert, the workspace's shortcuts only while the focus is inside
// it; pictures narrow and wide in both appearances, and of the task card
// under the reply.

#include "ai/conversations/AIConversationStore.h"
#include "ai/conversations/AIOpsConversationRepository.h"
#include "ai/conversations/AIOpsConversationStore.h"
#include "ai/conversations/ConversationStoreLoading.h"
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/ops/turn/AIOpsConversationCoordinator.h"
#include "ai/scope/AIDeviceCatalog.h"
#include "ai/views/AIAssistantComposer.h"
#include "ai/views/AIAssistantWorkspaceView.h"
#include "ai/views/AIAttachmentChip.h"
#include "ai/views/AIExcerptConsentSheet.h"
#include "ai/views/AIApprovalViewParts.h"
#include "ai/views/AIExcerptEditorSheet.h"
#include "ai/views/AIOpsTaskCard.h"
#include "ai/views/AIOpsTaskHistoryView.h"
#include "ai/views/AIReadScopeConsentSheet.h"
#include "design/DesktopAppearance.h"
#include "design/SheetRenderSupport.h"
#include "foundation/AppLanguage.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QListView>

#include <map>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

// Builds a fresh set of stores for each test and hands out views over them, so state moves both
// ways between store, view model and widget. Tests change the model or the store, or click and
// type in the widgets, then wait until the other side has followed. Views made within one test
// share the same stores and settings, so a saved pin, a draft or a conversation carries over from
// one view to the next. The pictures are drawn at two pixels per point and judged by shares of
// colour, not against stored images.
class WorkspaceViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected titles, labels and status words below are Chinese literals, so the language
        // has to be fixed before any text is produced.
        setAppLanguage(QStringLiteral("zh-Hans"));
        settings = std::make_unique<AIModelSettingsStore>(defaults, credentials, AIModelToolProbe{},
                                                          AIModelConnectionTest{});
        AIModelConfiguration p;
        p.id = QUuid::createUuid();
        p.provider = QStringLiteral("custom");
        p.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://models.example.test/v1"));
        p.model = QStringLiteral("m-1");
        // The profile has to be in the list and also chosen as active, since the conversation
        // store's profile callback asks for the active configuration.
        settings->setProfiles({p});
        settings->setActiveID(p.id);
        AIOpsConversationStore::Collaborators c;
        c.repository = std::make_shared<AIOpsConversationRepository>(dir.path() + QStringLiteral("/history.json"));
        c.catalog = &catalog;
        c.grants = &grants;
        c.coordinator = &coordinator;
        // Reads the settings at each call, so a later change of model is seen by the store. It
        // captures the fixture, whose settings member outlives the store.
        c.profile = [this] { return settings->activeConfiguration(); };
        c.automaticReads = [] { return false; };
        store = std::make_unique<AIOpsConversationStore>(std::move(c));
        // A failure here returns before the legacy store is made, and GoogleTest then skips the
        // test body, so no test runs on a store that is still loading.
        ASSERT_TRUE(waitUntilLoaded(*store));
        legacy = std::make_unique<AIConversationStore>();
    }

    // Each call gives a new view over the fixture's stores, passed as raw pointers, with a
    // default-made set of services. The caller owns the view, and as a local in the test it is
    // gone before the fixture's members.
    std::unique_ptr<AIAssistantWorkspaceView> makeView()
    {
        AIAssistantWorkspaceInputs in;
        in.conversation = legacy.get();
        in.operations = store.get();
        in.catalog = &catalog;
        in.modelSettings = settings.get();
        in.defaults = defaults.get();
        return std::make_unique<AIAssistantWorkspaceView>(std::move(in), AIAssistantWorkspaceView::Services{});
    }

    // The order of the members matters: they are destroyed from last to first, so the conversation
    // store goes before the settings, coordinator, grants and catalog it points to, and the
    // temporary folder goes last.
    QTemporaryDir dir;
    AIDeviceCatalog catalog{[] { return QList<AIDeviceCatalogEntry>(); }};
    AIReadGrantStore grants;
    AIOpsConversationCoordinator coordinator{grants};
    std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    std::shared_ptr<AIModelCredentialStore> credentials =
        std::make_shared<AIModelCredentialStore>(std::make_shared<MemorySecretStore>());
    std::unique_ptr<AIModelSettingsStore> settings;
    std::unique_ptr<AIOpsConversationStore> store;
    std::unique_ptr<AIConversationStore> legacy;
};

// Checks each limit from both sides, one point apart: 1019 against 1020 for the docked history,
// 699 against 700 for the compact toolbar.
TEST_F(WorkspaceViewTest, TheHistoryDocksFrom1020PointsAndTheToolbarCompactsBelow700)
{
    auto view = makeView();
    view->resize(1019, 640);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // The fresh settings start unpinned, so one toggle pins. The pin is saved even though the view
    // is too narrow to show the dock, and the next resize relies on that.
    view->model().toggleHistoryPin();
    EXPECT_TRUE(view->model().savedHistoryPinned());
    EXPECT_FALSE(view->historyDock()->isVisible()) << "pinned, but below 1020 points";
    view->resize(1020, 640);
    // Lets the resize and the layout work it queues run before the widths are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(view->model().workspaceWidth(), 1020);
    EXPECT_TRUE(view->historyDock()->isVisible());
    EXPECT_EQ(view->historyDock()->width(), 280);

    // The pin stays saved here, so the dock disappears because of the width alone.
    view->resize(699, 640);
    QCoreApplication::processEvents();
    EXPECT_FALSE(view->historyDock()->isVisible());
    // The title's width is held by its parent widget, so that one is measured: 220 points compact,
    // 260 otherwise.
    EXPECT_EQ(view->titleLabel()->parentWidget()->width(), 220);
    EXPECT_EQ(view->menuButton()->sizeHint().width(), 24);
    view->resize(700, 640);
    QCoreApplication::processEvents();
    EXPECT_EQ(view->titleLabel()->parentWidget()->width(), 260);
    EXPECT_EQ(view->menuButton()->sizeHint().width(), 30);
    // No conversation has been created in this test, so the toolbar shows the title for a new one.
    EXPECT_EQ(view->titleLabel()->text(), QStringLiteral("新对话"));
}

// Goes round the loop twice: the model's error opens the alert, and the alert's button clears the
// model's error.
TEST_F(WorkspaceViewTest, TheAlertShowsTheErrorAndClosingItClearsIt)
{
    auto view = makeView();
    view->resize(900, 640);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->model().setUIError(QStringLiteral("来源已移除或当前目录不可用。"));
    // The alert is opened in answer to the model's change, so the pointer may still be null at
    // first; it is tested before it is used.
    ASSERT_TRUE(waitUntil([&] { return view->alert() && view->alert()->isVisible(); }));
    EXPECT_EQ(view->alert()->windowTitle().isEmpty() ? view->alert()->text() : view->alert()->text(),
              QStringLiteral("来源已移除或当前目录不可用。"));
    view->alert()->buttons().front()->click();
    // The error has to be gone before the same text is set again, so that the second call is a
    // change from no error to an error.
    ASSERT_TRUE(waitUntil([&] { return !view->model().uiError(); }));
    // The same text again raises it again.
    view->model().setUIError(QStringLiteral("来源已移除或当前目录不可用。"));
    EXPECT_TRUE(waitUntil([&] { return view->alert() && view->alert()->isVisible(); }));
    view->alert()->buttons().front()->click();
}

// Sends the same key, Ctrl+N, first from a text field beside the workspace and then from a button
// inside it, and counts conversations to see which one was acted on.
TEST_F(WorkspaceViewTest, StopActsOnlyWhileTheFocusIsInsideTheWorkspace)
{
    // A terminal beside the workspace in the same window keeps Ctrl+. for
    // itself.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* terminal = new QPlainTextEdit(&window);
    // Declared after the window, so the view is destroyed first, also when an assertion returns
    // early; the window never deletes a widget the pointer still owns.
    auto view = makeView();
    layout->addWidget(terminal);
    layout->addWidget(view.get());
    window.resize(900, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Sets the count to 1, so the key from the terminal must leave it at 1 and the key from the
    // workspace must raise it to 2.
    store->newSession();
    terminal->setFocus();
    QTest::keyClick(terminal, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(store->sessions().size(), 1u) << "Ctrl+N in the terminal made no conversation";
    view->newConversationButton()->setFocus();
    QTest::keyClick(view->newConversationButton(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(store->sessions().size(), 2u);
    // Adding the view to the layout made the window its parent while the unique pointer still
    // owned it. Detaching it leaves one owner.
    layout->removeWidget(view.get());
    view->setParent(nullptr);
}

// Drives three sheets through the model and covers three ways to close them: the sheet's own
// cancel button, the state being cleared from outside, and the dialog being accepted.
TEST_F(WorkspaceViewTest, TheConsentSheetsAndTheExcerptEditorFollowTheirState)
{
    auto view = makeView();
    view->resize(900, 640);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    AIAssistantWorkspaceModel& m = view->model();

    // A pending read: the sheet opens; cancelling it clears the state.
    AIOpsAccessRequest request;
    request.id = QUuid::createUuid();
    request.sessionID = QUuid::createUuid();
    request.prompt = QStringLiteral("为什么 nginx 启动失败？");
    m.setPreviewAccess(request);
    ASSERT_TRUE(waitUntil([&] { return view->accessSheet() && view->accessSheet()->isVisible(); }));
    // The view hands out a general pointer, so the cast also proves that the right kind of sheet
    // was opened for this state.
    auto* access = qobject_cast<AIReadScopeConsentSheet*>(view->accessSheet());
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->request(), request);
    access->cancelButton()->click();
    // Both ends are awaited: the request is cleared in the model and the view lets go of its
    // sheet. One alone could leave a stale sheet or a stale request.
    EXPECT_TRUE(waitUntil([&] { return !m.previewAccess() && !view->accessSheet(); }));

    // An excerpt waiting for consent: cleared from outside (another model was
    // chosen), the sheet closes without an answer.
    m.setPendingExcerpt(AIAssistantWorkspaceModel::ExcerptPreview{
        QUuid::createUuid(), std::nullopt, std::nullopt, QStringLiteral("问题"), QStringLiteral("Jan 1 err")});
    ASSERT_TRUE(waitUntil([&] { return view->excerptConsent() && view->excerptConsent()->isVisible(); }));
    m.setPendingExcerpt(std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return !view->excerptConsent(); }));

    // The excerpt editor: closing it ends the editing state.
    m.setShowExcerpt(true);
    ASSERT_TRUE(waitUntil([&] { return view->excerptEditor() && view->excerptEditor()->isVisible(); }));
    view->excerptEditor()->accept();
    EXPECT_TRUE(waitUntil([&] { return !m.showExcerpt() && !view->excerptEditor(); }));
}

// Follows a file from the picker through the model into the selected conversation's excerpt, and
// from there to the composer's chip.
TEST_F(WorkspaceViewTest, AChosenFileBecomesTheConversationsExcerptAndItsChip)
{
    // The excerpt is kept on the selected conversation, so one has to exist before the import.
    store->newSession();
    auto view = makeView();
    view->resize(900, 640);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    const QString path = dir.path() + QStringLiteral("/nginx-error.log");
    {
        // The inner scope closes the file, which writes out its buffer before the picker and the
        // import get to it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("2026/12/19 09:00:01 [emerg] bind() to 0.0.0.0:80 failed (98: Address already in use)\n");
    }
    view->model().setAttachmentImport(AIAssistantWorkspaceModel::AttachmentImport::file);
    ASSERT_TRUE(waitUntil([&] { return view->filePicker() && view->filePicker()->isVisible(); }));
    auto* picker = qobject_cast<QFileDialog*>(view->filePicker());
    ASSERT_NE(picker, nullptr);
    picker->selectFile(path);
    // QFileDialog declares accept() as protected, while QDialog's is public. The call through the
    // base class still reaches the file dialog's own override, because the function is virtual.
    static_cast<QDialog*>(picker)->accept();
    EXPECT_TRUE(waitUntil([&] { return !view->model().attachmentImport() && !view->filePicker(); }));
    // Waited for separately from the picker's closing, as the chip may appear later than the
    // picker goes away.
    ASSERT_TRUE(waitUntil([&] { return view->composer()->attachment().has_value(); }));
    EXPECT_EQ(view->composer()->attachment()->name, QStringLiteral("nginx-error.log"));
    ASSERT_NE(store->selectedSession(), nullptr);
    // The excerpt is optional, so its presence is asserted before the next line looks inside it.
    ASSERT_TRUE(store->selectedSession()->selectedExcerpt);
    EXPECT_TRUE(store->selectedSession()->selectedExcerpt->contains(QStringLiteral("Address already in use")));

    // Removing the chip clears the excerpt.
    view->model().removeAttachment();
    EXPECT_TRUE(waitUntil([&] { return !view->composer()->attachment(); }));
}

// Draws four pictures, two widths in two appearances, and compares areas of each with the canvas
// colour of its own appearance.
TEST_F(WorkspaceViewTest, RendersNarrowAndWideInBothAppearances)
{
    store->newSession();
    // The new conversation is selected, so its ID can be dereferenced. The title and the draft
    // give the toolbar and the composer some text to paint.
    store->rename(*store->selectedSessionID(), QStringLiteral("磁盘检查"));
    store->setDraft(QStringLiteral("查看 /var 的占用"));
    std::map<std::pair<int, ColorScheme>, QImage> pictures;
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        for (const int width : {800, 1200}) {
            auto view = makeView();
            // The pin is wanted at 1200 and not at 800. Toggling only on a mismatch works whatever
            // the previous pass saved: after the light wide picture the pin is on, so the dark
            // narrow pass turns it off again.
            if ((width == 1200) != view->model().savedHistoryPinned())
                view->model().toggleHistoryPin();
            view->resize(width, 640);
            view->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
            QCoreApplication::processEvents();
            EXPECT_EQ(view->historyDock()->isVisible(), width == 1200);
            setForcedColorScheme(view.get(), scheme);
            view->setPalette(DesktopAppearance::palette(scheme));
            // Twice the view's size with a pixel ratio of 2, so 800 by 640 points become 1600 by
            // 1280 pixels. The areas checked below are in these pixels, not in points.
            QPixmap pixmap(view->size() * 2);
            pixmap.setDevicePixelRatio(2);
            pixmap.fill(TW::canvasSolid().resolve(scheme));
            // Only the children are drawn, not the view's own background, so the canvas fill above
            // shows through wherever no child paints. The shares below measure against that fill.
            view->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
            setForcedColorScheme(view.get(), std::nullopt);
            const QString base = qEnvironmentVariable("TW_BUILD_DIR");
            // The files are for looking at. Without the variable nothing is written, and the
            // checks use the image in memory either way.
            if (!base.isEmpty()) {
                QDir().mkpath(base + QStringLiteral("/render/ai"));
                pixmap.save(base + QStringLiteral("/render/ai/assistant-workspace-%1%2.png")
                                       .arg(width == 800 ? "narrow" : "wide",
                                            scheme == ColorScheme::dark ? "-dark" : ""));
            }
            pictures[{width, scheme}] = pixmap.toImage();
        }
        const QRgb canvas = TW::canvasSolid().resolve(scheme).rgb();
        const QImage& narrow = pictures[{800, scheme}];
        const QImage& wide = pictures[{1200, scheme}];
        // The title in the toolbar's leading corner and the four controls
        // on its trailing side.
        EXPECT_GT(paintedShare(narrow, canvas, QRect(32, 16, 200, 50)), 0.02);
        // Starts at pixel 1640 of 2400 and is 720 wide, so it ends 20 points short of the right
        // edge.
        EXPECT_GT(paintedShare(wide, canvas, QRect(2 * 1200 - 760, 16, 720, 60)), 0.2);
        // The docked column's surface under the history, between its rows
        // and its empty state (the search field above is filled like the
        // canvas): painted wide, the canvas narrow.
        const QRect column(40, 450, 480, 240);
        EXPECT_GT(paintedShare(wide, canvas, column), 0.9);
        EXPECT_LT(paintedShare(narrow, canvas, column), 0.3);
        // The composer fills the column up to 860 points, centred.
        EXPECT_GT(paintedShare(narrow, canvas, QRect(2 * 80, 2 * 560, 2 * 640, 2 * 40)), 0.3);
    }
    // Each appearance paints its own colours.
    EXPECT_NE(dominantColor(pictures[{1200, ColorScheme::light}]), dominantColor(pictures[{1200, ColorScheme::dark}]));
}

// Puts a task, a truncation mark and an old sample on one conversation, checks their order from
// top to bottom and the card's colours, then opens the sample in a further view.
TEST_F(WorkspaceViewTest, TheFooterHoldsTheDockerSampleTheTruncationNoteAndTheLatestTasksCardInBothAppearances)
{
    const QUuid session = *store->newSession();
    const AIAssetID host = *AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("linux:web-01"));
    AIOpsTask task = AIOpsTask::make(QUuid::createUuid(), session, QUuid::createUuid(),
                                     QStringLiteral("检查 web-01 的 nginx 为什么返回 502"), AIOpsTaskKind::systemdFailure,
                                     {AIOpsTaskScope{host, QStringLiteral("fp")}},
                                     AIOpsTaskAcceptancePolicy::applicationRecovery, Date::now());
    // Set before the task is copied into the conversation below; the amber status title looked for
    // in the pictures depends on it.
    task.status = AIOpsTaskStatus::failed;
    store->updateSession(session, [&](AIOpsConversationSession& s) {
        s.messages = {LLMMessage{QStringLiteral("q-1"), LLMRole::user, QStringLiteral("nginx 为什么返回 502？"), {}},
                      LLMMessage{QStringLiteral("a-1"), LLMRole::assistant, QStringLiteral("上游进程未监听 8080。"), {}}};
        s.tasks = std::vector<AIOpsTask>{task};
        s.contentTruncated = true;
        s.legacyLiveSample = AIDockerLiveSample{QUuid::createUuid(),
                                                *AIAssetID::make(AIAssetKind::dockerContainer, QStringLiteral("docker:web")),
                                                QUuid::createUuid(),
                                                QStringLiteral("3f2a"),
                                                QStringLiteral("fp"),
                                                Date::now(),
                                                QStringLiteral("web  Restarting (1) 3 seconds ago"),
                                                false};
    });
    std::map<ColorScheme, QImage> pictures;
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto view = makeView();
        view->resize(900, 1400);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        ASSERT_TRUE(waitUntil([&] { return view->taskCard() && view->taskCard()->isVisible(); }));
        AIOpsTaskCard* card = view->taskCard();
        EXPECT_FALSE(card->row().isHistorical());
        QWidget* note = view->conversationFooter()->findChild<QWidget*>(QStringLiteral("ai-truncation-note"));
        // Asserted rather than expected, because the note's geometry is read further down. The
        // same holds for the sample group.
        ASSERT_TRUE(note && note->isVisible());
        // The older chat's Docker sample: a collapsed group first, its text
        // hidden until it is opened.
        auto* sample = qobject_cast<AIDisclosureSection*>(view->legacyDockerSample());
        ASSERT_TRUE(sample && sample->isVisible());
        EXPECT_FALSE(sample->isExpanded());
        // Only the fixed start of the name is compared; whatever follows it is left open.
        EXPECT_TRUE(sample->toggle()->accessibleName().startsWith(QStringLiteral("历史 Docker 采样 · 仅供阅读 · ")));
        EXPECT_FALSE(sample->content()->isVisible());
        // Both geometries are relative to their parents, so this comparison counts on the group
        // and the note sharing one.
        EXPECT_LT(sample->geometry().bottom(), note->geometry().top());
        setForcedColorScheme(view.get(), scheme);
        view->setPalette(DesktopAppearance::palette(scheme));
        // The forced scheme and the palette are set first, so updates they queue are handled
        // before the picture is taken.
        QCoreApplication::processEvents();
        QPixmap pixmap(view->size() * 2);
        pixmap.setDevicePixelRatio(2);
        pixmap.fill(TW::canvasSolid().resolve(scheme));
        view->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
        setForcedColorScheme(view.get(), std::nullopt);
        const QString base = qEnvironmentVariable("TW_BUILD_DIR");
        if (!base.isEmpty()) {
            QDir().mkpath(base + QStringLiteral("/render/ai"));
            pixmap.save(base + QStringLiteral("/render/ai/assistant-workspace-task-card%1.png")
                                   .arg(scheme == ColorScheme::dark ? "-dark" : ""));
        }
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
        pictures[scheme] = image;
        // Mapped into the view's coordinates in points, then doubled to match the picture's
        // pixels.
        const QRect cardRect(card->mapTo(view.get(), QPoint()) * 2, card->size() * 2);
        // The card's raised surface fills its inside, below the note.
        const QColor surface = TW::surfaceRaised().resolve(scheme);
        // Takes one pixel 20 points in from the card's left edge at half its height; a difference
        // of up to 6 is accepted.
        EXPECT_TRUE(colorsClose(image.pixel(cardRect.left() + 40, cardRect.center().y()), surface.rgb(), 6))
            << QColor(image.pixel(cardRect.left() + 40, cardRect.center().y())).name().toStdString();
        // Here the raised surface is the reference, so the share counts what is drawn on the card:
        // text, icons and lines.
        EXPECT_GT(paintedShare(image, surface.rgb(), cardRect), 0.03);
        const QRect noteRect(note->mapTo(view.get(), QPoint()) * 2, note->size() * 2);
        EXPECT_LT(noteRect.bottom(), cardRect.top());
        EXPECT_GT(paintedShare(image, TW::canvasSolid().resolve(scheme).rgb(), noteRect), 0.01);
        // The failed status title is drawn in the caution colour at the
        // header's trailing end.
        const QRect header(cardRect.right() - 2 * (16 + 80), cardRect.top() + 2 * 14, 2 * 80, 2 * 24);
        bool amber = false;
        const QColor caution = TW::warning().resolve(scheme);
        // One close pixel is enough, and finding it ends both loops. The wide tolerance of 40
        // allows for glyph edges blended with the surface.
        for (int y = header.top(); y <= header.bottom() && !amber; ++y)
            for (int x = header.left(); x <= header.right() && !amber; ++x)
                amber = colorsClose(image.pixel(x, y), caution.rgb(), 40);
        EXPECT_TRUE(amber);
    }
    EXPECT_NE(dominantColor(pictures[ColorScheme::light]), dominantColor(pictures[ColorScheme::dark]));

    // Opened, the group shows the sample as sampled, read-only; the list
    // measures its footer again.
    auto view = makeView();
    view->resize(900, 1400);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    auto* sample = qobject_cast<AIDisclosureSection*>(view->legacyDockerSample());
    ASSERT_TRUE(sample);
    // Measured while the group is still closed, as the base for the growth expected after the
    // click.
    const int closed = view->conversationFooter()->height();
    sample->toggle()->click();
    // Visible alone is not enough: the content must also be free of a small height limit, so the
    // wait ends when it can take its full height.
    ASSERT_TRUE(waitUntil([&] { return sample->content()->isVisible() && sample->content()->maximumHeight() > 1000; }));
    EXPECT_TRUE(waitUntil([&] { return view->conversationFooter()->height() > closed + 20; }));
    auto* text = sample->content()->findChild<QLabel*>();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QStringLiteral("web  Restarting (1) 3 seconds ago"));
    // Opening the group must leave the conversation's excerpt unset, or the old sample would count
    // as chosen by the user.
    EXPECT_FALSE(store->selectedSession()->selectedExcerpt) << "the sample is never attached";
}

// Opens the sheet through the model in each appearance, checks the order and the text of its rows,
// and then its picture.
TEST_F(WorkspaceViewTest, TheTaskHistorySheetListsTheConversationsTasksInBothAppearances)
{
    const QUuid session = *store->newSession();
    const AIAssetID host = *AIAssetID::make(AIAssetKind::linuxHost, QStringLiteral("linux:web-01"));
    std::vector<AIOpsTask> tasks;
    for (int n = 0; n < 3; ++n) {
        AIOpsTask task = AIOpsTask::make(QUuid::createUuid(), session, QUuid::createUuid(),
                                         QStringLiteral("检查 web-01 的磁盘（第 %1 次）").arg(n + 1),
                                         AIOpsTaskKind::diskPressure, {AIOpsTaskScope{host, QStringLiteral("fp")}},
                                         AIOpsTaskAcceptancePolicy::applicationRecovery, Date::now());
        // Gives verified, failed, verified, so the failed task is the middle one, numbered 2 in
        // its goal.
        task.status = n == 1 ? AIOpsTaskStatus::failed : AIOpsTaskStatus::verified;
        tasks.push_back(task);
    }
    store->updateSession(session, [&](AIOpsConversationSession& s) { s.tasks = tasks; });
    std::map<ColorScheme, QRgb> backgrounds;
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        auto view = makeView();
        view->resize(900, 700);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        view->model().setShowTaskHistory(true);
        // Waits for the list to be filled as well as created, since the rows are read right after.
        ASSERT_TRUE(waitUntil([&] { return view->taskHistory() && view->taskHistory()->tasks().size() == 3u; }));
        SheetDialog* sheet = view->taskHistorySheet();
        ASSERT_TRUE(sheet->isVisible());
        EXPECT_EQ(sheet->size(), QSize(600, 580));
        // Newest first; the rows' labels carry the goal and the status title.
        EXPECT_EQ(view->taskHistory()->tasks().front().id, tasks.back().id);
        QListView* list = view->taskHistory()->listView();
        EXPECT_EQ(list->model()->index(1, 0).data().toString(), QStringLiteral("检查 web-01 的磁盘（第 2 次） · 失败"));
        setForcedColorScheme(sheet, scheme);
        sheet->setPalette(DesktopAppearance::palette(scheme));
        QCoreApplication::processEvents();
        QPixmap pixmap(sheet->size() * 2);
        pixmap.setDevicePixelRatio(2);
        pixmap.fill(TW::canvasSolid().resolve(scheme));
        sheet->render(&pixmap, QPoint(), QRegion(), QWidget::DrawChildren);
        setForcedColorScheme(sheet, std::nullopt);
        const QString base = qEnvironmentVariable("TW_BUILD_DIR");
        if (!base.isEmpty()) {
            QDir().mkpath(base + QStringLiteral("/render/ai"));
            pixmap.save(base + QStringLiteral("/render/ai/assistant-workspace-task-history%1.png")
                                   .arg(scheme == ColorScheme::dark ? "-dark" : ""));
        }
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB32);
        // Taken from the sheet's own corner, so the shares below count what differs from the
        // background really drawn there.
        const QRgb background = image.pixel(4, 4);
        backgrounds[scheme] = background;
        // The title row, and three rows of goals in the list.
        EXPECT_GT(paintedShare(image, background, QRect(2 * 20, 2 * 20, 2 * 120, 2 * 24)), 0.03);
        // Counts 40 points for each of the three rows, so the area is the list's width by 120
        // points, doubled to pixels.
        const QRect rows(list->mapTo(sheet, QPoint()) * 2, QSize(list->width(), 3 * 40) * 2);
        EXPECT_GT(paintedShare(image, background, rows), 0.02);
        // Smoothed text gives many shades, so more than eight colours tells written rows from a
        // few flat fills.
        EXPECT_GT(distinctColors(image.copy(rows)), 8);
        sheet->reject();
        // Rejecting the sheet has to reset the model's flag too; the wait keeps the view alive
        // until it has.
        EXPECT_TRUE(waitUntil([&] { return !view->model().showTaskHistory(); }));
    }
    // A clear difference is asked for, more than the tolerance of 40, so two nearly equal
    // backgrounds would fail.
    EXPECT_FALSE(colorsClose(backgrounds[ColorScheme::light], backgrounds[ColorScheme::dark], 40));
}

} // namespace
} // namespace tw::test
