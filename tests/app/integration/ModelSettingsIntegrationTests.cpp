// The settings window's AI model page through the program's composition
// root: "测试连接并保存" runs the real connection test and tool probe against
// the fake model provider on loopback (HTTPS, its test authority trusted),
// and only then files the key in a private GNOME keyring and the profile in
// the settings; a refused key stores nothing. The program started again
// shows the stored profile, never its key.
#include "ai/models/AIModelConfiguration.h"
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelProvider.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/views/AIModelSettingsSection.h"
#include "app/AppServices.h"
#include "app/TarnwickApp.h"
#include "design/views/SheetControls.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/Async.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/SettingsStore.h"
#include "shell/SettingsRouter.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "support/FakeModelProvider.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

[[maybe_unused]] auto* const keyringEnvironment = addKeyringEnvironment();

const QString rightKey = QStringLiteral("sk-fake-right-4f2a9c");
const QString model = QStringLiteral("fake-chat-large");

class ModelSettingsApp : public FakeModelProviderSuite {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(keyring().isRunning()) << "the private keyring is not running";
        if (keyring().isDefaultCollectionLocked().value_or(false)) {
            ASSERT_EQ(keyring().unlockDefaultCollection(), std::nullopt);
        }
        if (!providerReady()) {
            TW_SKIP_MISSING_PEER("fake model provider: " + providerStartFailure.toStdString());
        }
        // The provider takes only the right key and lists the model; a
        // streamed request (the tool probe's) gets a plain reply without the
        // probe's tool call.
        provider->setControl(Json{{"apiKey", rightKey.toStdString()},
                                  {"models", {model.toStdString()}},
                                  {"turns", {FakeModelProvider::textTurn(QStringLiteral("我不调用工具。"))}}});
    }

    static TarnwickApp::Options offline()
    {
        TarnwickApp::Options options;
        options.refreshAtLaunch = false;
        options.monitorLinuxServers = false;
        return options;
    }

    // The model page as the settings window shows it.
    static AIModelSettingsSection* openModelsPage(TarnwickApp& app)
    {
        TarnwickSettingsView& window = app.showSettingsWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        app.settingsRouter().select(DesktopSettingsDestination::models);
        AIModelSettingsSection* section = nullptr;
        waitUntil([&] {
            QWidget* layer = window.modelsLayer();
            section = layer && layer->isVisible() ? layer->findChild<AIModelSettingsSection*>() : nullptr;
            return section && section->isLoaded();
        });
        return section;
    }

    // Types into a field as the user would.
    static void type(QLineEdit* field, const QString& text)
    {
        field->selectAll();
        QTest::keyClicks(field, text);
    }

    static void fillCustomProfile(AIModelSettingsSection& section, const QString& key)
    {
        for (QAction* row : section.providerPicker()->rows())
            if (row->text() == title(AIModelProvider::custom))
                row->trigger();
        type(section.nameField(), QStringLiteral("Local test"));
        type(section.endpointField(), provider->baseURL());
        type(section.modelField(), model);
        type(section.keyField(), key);
    }

    // Presses the test button and waits for its outcome, which comes back
    // without the UI thread ever waiting on the network or the keyring.
    static void pressTestAndSave(AIModelSettingsSection& section)
    {
        int finished = 0;
        QObject::connect(&section, &AIModelSettingsSection::actionFinished, &section, [&] { ++finished; });
        ASSERT_TRUE(section.testButton()->isEnabled());
        section.testButton()->click();
        EXPECT_TRUE(section.isBusy());
        EXPECT_EQ(section.testButton()->text(), QStringLiteral("正在验证…"));
        ASSERT_TRUE(waitUntil([&] { return finished == 1; }, 60000));
    }

    // Opens the page, fills a custom profile with the key and presses the
    // test button until its outcome is shown.
    static AIModelSettingsSection* saveCustomProfile(TarnwickApp& app, const QString& key)
    {
        AIModelSettingsSection* section = openModelsPage(app);
        if (!section)
            return nullptr;
        fillCustomProfile(*section, key);
        pressTestAndSave(*section);
        return section;
    }
};

// The outcome of "测试连接并保存" stands under the buttons; in a window too low
// for the whole page it is scrolled into view, not left below the fold.
TEST_F(ModelSettingsApp, TheTestsOutcomeIsScrolledIntoViewInALowWindow)
{
    TarnwickApp app(makeTemporarySettings(), std::make_shared<SecretServiceStore>(), offline());
    AIModelSettingsSection* section = openModelsPage(app);
    ASSERT_NE(section, nullptr);
    QWidget* window = section->statusLabel()->window();
    window->resize(window->width(), 420);
    QScrollArea* area = nullptr;
    for (QWidget* parent = section->statusLabel()->parentWidget(); parent && !area; parent = parent->parentWidget())
        area = qobject_cast<QScrollArea*>(parent);
    ASSERT_NE(area, nullptr);
    fillCustomProfile(*section, rightKey);
    area->verticalScrollBar()->setValue(0);
    QCoreApplication::processEvents();
    pressTestAndSave(*section);
    QLabel* status = section->statusLabel();
    EXPECT_TRUE(status->text().startsWith(QStringLiteral("文字连接已验证，配置已保存。"))) << status->text().toStdString();
    // The line is inside the page's visible part.
    EXPECT_TRUE(waitUntil([&] {
        const QRect shown(status->mapTo(area->viewport(), QPoint(0, 0)), status->size());
        return status->isVisible() && area->viewport()->rect().contains(shown);
    })) << "status at " << status->mapTo(area->viewport(), QPoint(0, 0)).y() << " of " << area->viewport()->height();
}

TEST_F(ModelSettingsApp, TestAndSaveChecksTheProviderThenFilesTheKeyAndTheProfile)
{
    const std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    QUuid saved;
    {
        TarnwickApp app(defaults, std::make_shared<SecretServiceStore>(), offline());
        AIModelSettingsSection* section = saveCustomProfile(app, rightKey);
        ASSERT_NE(section, nullptr);

        AIModelSettingsStore& store = app.services().modelSettings();
        ASSERT_TRUE(store.activeConfiguration());
        const AIModelConfiguration active = *store.activeConfiguration();
        ASSERT_EQ(section->profileID(), active.id) << section->statusLabel()->text().toStdString();
        saved = active.id;
        EXPECT_EQ(active.provider, QStringLiteral("custom"));
        EXPECT_EQ(active.endpoint.text(), provider->baseURL());
        EXPECT_EQ(active.model, model);
        EXPECT_EQ(active.name, QStringLiteral("Local test"));
        // The model did not call the probe's tool: the profile is stored,
        // its tool calling recorded as not passed.
        EXPECT_EQ(active.effectiveToolCapability(), AIModelToolCapability::unsupported);
        EXPECT_EQ(section->statusLabel()->text(), QStringLiteral("文字连接已验证，配置已保存。工具能力：未通过。"));
        EXPECT_TRUE(section->keyField()->text().isEmpty());
        EXPECT_TRUE(section->deleteButton()->isVisible());

        // What reached the provider: the model list and the probe's
        // streamed request, each with the key, and nothing before the list.
        const std::vector<Json> requests = provider->requests();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ(requests.front()["method"], "GET");
        EXPECT_EQ(requests.front()["path"], "/v1/models");
        bool probed = false;
        for (const Json& request : requests) {
            EXPECT_EQ(request["headers"]["authorization"], "Bearer " + rightKey.toStdString());
            probed = probed || (request["method"] == "POST" && request["path"] == "/v1/chat/completions" &&
                                QString::fromStdString(request["body"].get<std::string>()).contains(QStringLiteral("connection_probe")));
        }
        EXPECT_TRUE(probed) << "the tool probe ran";

        // The key is in the keyring under the profile, not in the settings.
        EXPECT_EQ(waitFor(store.apiKey(active)), rightKey);
        defaults->sync();
        QFile file(defaults->filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(rightKey.toUtf8()));

        // "添加模型…": the empty form, without what the status line said
        // about the saved profile; choosing the profile again shows its own.
        const auto choose = [&](const QString& text) {
            for (QAction* row : section->profilePicker()->rows())
                if (row->text() == text)
                    row->trigger();
        };
        choose(QStringLiteral("添加模型…"));
        EXPECT_FALSE(section->profileID());
        EXPECT_TRUE(section->modelField()->text().isEmpty());
        EXPECT_TRUE(section->statusLabel()->text().isEmpty()) << section->statusLabel()->text().toStdString();
        EXPECT_FALSE(section->statusLabel()->isVisible());
        choose(QStringLiteral("Local test"));
        EXPECT_EQ(section->profileID(), active.id);
        EXPECT_EQ(section->statusLabel()->text(), QStringLiteral("文字连接已验证；工具能力：未通过"));
    }

    // The program started again shows the stored profile, with an empty key
    // field.
    TarnwickApp again(defaults, std::make_shared<SecretServiceStore>(), offline());
    AIModelSettingsSection* section = openModelsPage(again);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->profileID(), saved);
    EXPECT_EQ(section->modelField()->text(), model);
    EXPECT_EQ(section->endpointField()->text(), provider->baseURL());
    EXPECT_TRUE(section->keyField()->text().isEmpty());
    EXPECT_EQ(section->statusLabel()->text(), QStringLiteral("文字连接已验证；工具能力：未通过"));
}

TEST_F(ModelSettingsApp, AModelThatFollowsTheProbeIsStoredAsVerifiedForTools)
{
    // The provider now answers like a model that calls the offered tool
    // with the fixed nonce and then repeats it.
    provider->setControl(Json{{"apiKey", rightKey.toStdString()},
                              {"models", {model.toStdString()}},
                              {"turns", {Json{{"echoProbe", true}}}}});
    const std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    TarnwickApp app(defaults, std::make_shared<SecretServiceStore>(), offline());
    AIModelSettingsSection* section = saveCustomProfile(app, rightKey);
    ASSERT_NE(section, nullptr);

    AIModelSettingsStore& store = app.services().modelSettings();
    ASSERT_TRUE(store.activeConfiguration()) << section->statusLabel()->text().toStdString();
    const AIModelConfiguration active = *store.activeConfiguration();
    EXPECT_EQ(active.effectiveToolCapability(), AIModelToolCapability::supported);
    EXPECT_EQ(section->statusLabel()->text(),
              QStringLiteral("文字连接已验证，配置已保存。工具能力：%1。").arg(title(AIModelToolCapability::supported)));

    // Two probe rounds reached the provider: the first offered the tool, the
    // second carried the tool's result back and offered none.
    std::vector<Json> probes;
    for (const Json& request : provider->requests())
        if (request["method"] == "POST")
            probes.push_back(Json::parse(request["body"].get<std::string>()));
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_TRUE(probes[0].contains("tools"));
    EXPECT_FALSE(probes[1].contains("tools") && !probes[1]["tools"].empty());
    bool answered = false;
    for (const Json& message : probes[1]["messages"])
        answered = answered || message.value("role", "") == "tool";
    EXPECT_TRUE(answered) << "the second round returns the tool result";
    EXPECT_EQ(waitFor(store.apiKey(active)), rightKey);
}

TEST_F(ModelSettingsApp, ARefusedKeyStoresNothing)
{
    const std::shared_ptr<SettingsStore> defaults = makeTemporarySettings();
    TarnwickApp app(defaults, std::make_shared<SecretServiceStore>(), offline());
    AIModelSettingsStore& store = app.services().modelSettings();
    const size_t profilesBefore = store.profiles().size();
    const QStringList keysBefore = SecretServiceStore().accounts(AIModelCredentialStore::service).accounts;
    AIModelSettingsSection* section = saveCustomProfile(app, QStringLiteral("sk-fake-wrong"));
    ASSERT_NE(section, nullptr);

    EXPECT_TRUE(section->statusLabel()->text().startsWith(QStringLiteral("未保存："))) << section->statusLabel()->text().toStdString();
    EXPECT_FALSE(section->profileID());
    EXPECT_FALSE(section->isBusy());
    EXPECT_EQ(store.profiles().size(), profilesBefore);
    EXPECT_EQ(section->keyField()->text(), QStringLiteral("sk-fake-wrong")) << "kept for another try";
    // Only the model list was asked for, and the key went nowhere else.
    for (const Json& request : provider->requests())
        EXPECT_EQ(request["path"], "/v1/models");
    EXPECT_EQ(SecretServiceStore().accounts(AIModelCredentialStore::service).accounts, keysBefore) << "a key was filed";
}

} // namespace
} // namespace tw::test
