// The AI model settings section over a real settings store (temporary
// settings file, keys in an in-memory keyring): what the form shows for the
// store's states, the provider presets and key drafts, test-and-save with
// its key reuse and failures, deletion, and the official model option. The
// connection test and the tool probe are scripted in the test; the real ones
// run against the fake provider in the settings window's integration test.

#include "ai/models/AIModelConnectionError.h"
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/models/TarnwickOfficialModel.h"
#include "ai/views/AIModelSettingsSection.h"
#include "ai/views/OfficialModelOption.h"
#include "design/views/SheetControls.h"
#include "design/views/TWFormControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace tw;

namespace {

// A plain column of groups and rows: the form the section lays itself into.
class ColumnForm : public AIModelSettingsForm {
public:
    // The layout is created on the page, so the page owns it and every row put into it; the form
    // only borrows the pointer and must not be used once the page is gone.
    explicit ColumnForm(QWidget& page) : layout_(new QVBoxLayout(&page)) {}

    // Groups have no container of their own: the header is a label in the same column and later
    // rows simply follow it. The recorded list lets a test compare the groups and their order
    // without searching for labels.
    void beginGroup(const QString& header) override
    {
        headers.append(header);
        layout_->addWidget(new QLabel(header));
    }
    // Returns the wrapper around label and control, not the control, so that hiding the returned
    // widget takes the label away with it. That is what the visibility checks on rows look at.
    QWidget* addRow(const QString& label, QWidget* control) override
    {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->addWidget(new QLabel(label));
        line->addWidget(control);
        layout_->addWidget(row);
        return row;
    }
    // The same wrapper as for a labelled row, so the caller can show or hide the content through
    // the returned widget.
    QWidget* addWidget(QWidget* content) override
    {
        auto* row = new QWidget;
        (new QHBoxLayout(row))->addWidget(content);
        layout_->addWidget(row);
        return row;
    }

    QStringList headers;

private:
    QVBoxLayout* layout_;
};

// Lets a held connection test run on, from the event loop, when the test
// opens it. A signal of its own: QTimer's timeout is a private signal, whose
// tag argument Qt passes as null, so a coroutine cannot await it as a signal.
class ConnectionGate : public QObject {
    Q_OBJECT
public:
    // The queued call makes open() return first and emits the signal from the event loop, so the
    // waiting coroutine resumes there and not inside the test's own call. A signal is not
    // remembered: the coroutine must already be waiting when it is emitted.
    void open() { QMetaObject::invokeMethod(this, &ConnectionGate::opened, Qt::QueuedConnection); }
Q_SIGNALS:
    void opened();
};

const QString key1 = QStringLiteral("sk-first-0123456789");
const QString key2 = QStringLiteral("sk-second-9876543210");

// Everything one test needs, with the scripted connection test and probe reading its members. The
// order of the members matters: they are destroyed from the bottom up, so the page, and the
// section it owns, goes before the store the section was built on, and the store goes before the
// gate, the records and the secrets.
struct Fixture {
    // What one run of the connection test was given: the configuration and the key that would have
    // been sent.
    struct Tested {
        AIModelConfiguration configuration;
        QString key;
    };

    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    // One entry per run of the connection test. Tests use it both to see what was sent and to tell
    // that a run has begun, or that none was made.
    std::vector<Tested> tested;
    // The connection test fails with this while set.
    std::optional<AIModelConnectionError> connectionFailure;
    // Read when the probe runs, not when the store is made, so a test may change it between two
    // saves.
    AIModelToolCapability probeOutcome = AIModelToolCapability::supported;
    // While held, the connection test waits for the gate to open.
    ConnectionGate gate;
    bool holdConnectionTest = false;
    std::unique_ptr<AIModelSettingsStore> store;
    QWidget page;
    std::unique_ptr<ColumnForm> form;
    // Owned by the page through its parent; null until open().
    AIModelSettingsSection* section = nullptr;
    // Counts the section's actionFinished signals, for successful and failed actions alike, so a
    // test can wait for the next one.
    int finished = 0;

    // Builds the store over the fixture's settings and keyring with the scripted test and probe.
    // Whatever a test plants in the settings goes in before this call, and the call comes before
    // open(), which hands this store to the section. The other helpers call it only when there is
    // no store yet.
    AIModelSettingsStore& makeStore()
    {
        auto credentials = std::make_shared<AIModelCredentialStore>(secrets);
        // The arguments are taken by value so that they live in the coroutine's frame across the
        // wait. The captured pointer does not: a coroutine lambda reaches its captures through the
        // lambda object, which therefore has to outlive a held run.
        AIModelConnectionTest test = [this](AIModelConfiguration configuration, QString apiKey) -> QCoro::Task<> {
            // Recorded before the wait, so a test can see that the run has arrived while it is
            // still held.
            tested.push_back({configuration, apiKey});
            if (holdConnectionTest)
                co_await qCoro(&gate, &ConnectionGate::opened);
            // Looked at after the wait, so a failure may also be set while the run is held. The
            // exception leaves through the task and reaches whoever awaits it; the value stays
            // set, so later runs fail as well.
            if (connectionFailure)
                throw *connectionFailure;
        };
        AIModelToolProbe probe = [this](AIModelConfiguration configuration,
                                        QString) -> QCoro::Task<AIModelToolVerification> {
            // The fingerprint is that of the configuration the probe was given, which ties the
            // outcome to exactly these settings.
            co_return AIModelToolVerification{probeOutcome, configuration.fingerprint(), Date::now()};
        };
        store = std::make_unique<AIModelSettingsStore>(defaults, credentials, probe, test);
        return *store;
    }

    // A stored own profile with its key, made active.
    AIModelConfiguration storeProfile(const QString& model, const QString& key,
                                      AIModelProvider provider = AIModelProvider::openai)
    {
        // Lets a test store profiles without making the store first, while a store it made itself
        // is kept.
        if (!store)
            makeStore();
        AIModelConfiguration configuration;
        configuration.id = QUuid::createUuid();
        configuration.provider = rawValue(provider);
        // The provider's default address has to parse, as the result is dereferenced directly. The
        // custom provider, whose preset address is empty, is therefore not one to pass here.
        configuration.endpoint = *AIModelEndpoint::fromText(defaultEndpoint(provider));
        configuration.model = model;
        waitFor(store->saveVerified(configuration, key));
        // Forgets what the set-up itself recorded, so that tests count only the runs started
        // through the section.
        tested.clear();
        // The store's own copy is returned, not the local one, so a test can later compare it with
        // the active profile for equality.
        return *store->activeConfiguration();
    }

    // Lays the section into the page and shows it. The form is filled on its first appearance, so
    // profiles and settings that should be there from the start have to be stored before this
    // call.
    AIModelSettingsSection& open()
    {
        if (!store)
            makeStore();
        form = std::make_unique<ColumnForm>(page);
        section = new AIModelSettingsSection(*store, *form, &page);
        QObject::connect(section, &AIModelSettingsSection::actionFinished, [this] { ++finished; });
        page.resize(760, 900);
        page.show();
        // An EXPECT, because the fatal ASSERT macros return without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&page));
        return *section;
    }

    // Replaces the field's text with key presses, as a user would. QLineEdit emits textEdited for
    // these but not for setText, so code that reacts to edits runs, once per character typed.
    void type(QLineEdit* field, const QString& text)
    {
        field->selectAll();
        // Typing an empty string would send no key at all and leave the old text standing; with
        // everything selected, one Backspace clears the field.
        if (text.isEmpty())
            QTest::keyClick(field, Qt::Key_Backspace);
        else
            QTest::keyClicks(field, text);
    }

    // Chooses by the visible title and takes the first row that matches. A title that is not there
    // fails the test instead of passing without a choice.
    void choose(TWPicker* picker, const QString& title)
    {
        for (QAction* row : picker->rows())
            if (row->text() == title) {
                row->trigger();
                // Leaves at once, since the choice may change the picker's rows and the loop must
                // not go on over them.
                return;
            }
        ADD_FAILURE() << "no row " << title.toStdString();
    }

    // Presses the test button and waits for the outcome.
    void testAndSave()
    {
        // Read before the click, because an action that is refused early may finish inside the
        // click itself. With one action already done, for example, the wait is for a count above
        // 1.
        const int before = finished;
        // A click on a disabled button does nothing, and the wait below would then run until it
        // gives up; this check names the cause.
        EXPECT_TRUE(section->testButton()->isEnabled());
        section->testButton()->click();
        EXPECT_TRUE(test::waitUntil([&] { return finished > before; }));
    }

    QStringList pickerTitles(TWPicker* picker) const
    {
        QStringList titles;
        for (QAction* row : picker->rows())
            titles.append(row->text());
        return titles;
    }

    // Looks into the keyring directly, past the store. The result is the item's whole data as
    // text, or nothing when no item is filed for the profile.
    std::optional<QString> storedKey(const QUuid& id) const
    {
        // Items are filed under the profile's UUID in capitals and without braces, whereas
        // QUuid::toString gives small letters, hence the conversion.
        const auto item = secrets->item(AIModelCredentialStore::service, id.toString(QUuid::WithoutBraces).toUpper());
        if (!item)
            return std::nullopt;
        return QString::fromUtf8(item->data);
    }
};

// The expected messages come from the error type itself, so the tests check which error is shown
// and not its wording.
QString missingKeyText()
{
    return AIModelConnectionError::missingKey().errorDescription();
}

QString invalidText()
{
    return AIModelConnectionError::invalidConfiguration().errorDescription();
}

} // namespace

TEST(AIModelSettingsSection, AStoreWithoutOwnProfilesShowsANewDeepSeekProfile)
{
    // An official profile does not count as an own one: the form has to look the same whether the
    // store is empty or the official profile is active. Only the official row differs.
    for (const bool withOfficial : {false, true}) {
        Fixture fixture;
        AIModelSettingsStore& store = fixture.makeStore();
        if (withOfficial) {
            store.ensureOfficialProfile();
            store.activateOfficialProfile();
            ASSERT_TRUE(store.officialProfile());
        }
        AIModelSettingsSection& section = fixture.open();
        SCOPED_TRACE(withOfficial ? "official active" : "empty store");

        EXPECT_EQ(fixture.form->headers,
                  (QStringList{QStringLiteral("Tarnwick 官方 AI"), QStringLiteral("设备访问"), QStringLiteral("自带 API Key")}));
        EXPECT_EQ(fixture.pickerTitles(section.profilePicker()), QStringList{QStringLiteral("添加模型…")});
        EXPECT_EQ(section.profilePicker()->currentTitle(), QStringLiteral("添加模型…"));
        EXPECT_FALSE(section.profileID());
        EXPECT_EQ(section.providerPicker()->currentTitle(), title(AIModelProvider::deepseek));
        EXPECT_EQ(section.endpointField()->text(), defaultEndpoint(AIModelProvider::deepseek));
        EXPECT_EQ(section.protocolPicker()->currentTitle(), QStringLiteral("Chat Completions"));
        EXPECT_EQ(section.routePicker()->currentTitle(), title(AIModelNetworkRoute::system));
        EXPECT_TRUE(section.nameField()->text().isEmpty());
        EXPECT_TRUE(section.modelField()->text().isEmpty());
        EXPECT_TRUE(section.keyField()->text().isEmpty());
        EXPECT_EQ(section.keyField()->echoMode(), QLineEdit::Password);
        // isVisibleTo asks whether the widget would show when the page does, so the answer depends
        // on what the section has hidden and not on the window system.
        EXPECT_FALSE(section.deleteButton()->isVisibleTo(&fixture.page));
        EXPECT_FALSE(section.loadErrorRow()->isVisibleTo(&fixture.page));
        EXPECT_FALSE(section.statusRow()->isVisibleTo(&fixture.page));
        EXPECT_FALSE(section.protocolRow()->isVisibleTo(&fixture.page)) << "the advanced group starts collapsed";
        EXPECT_EQ(section.officialOption()->row()->isActiveProfile(), withOfficial);

        EXPECT_FALSE(section.testButton()->isEnabled()) << "no model yet";
        // The key field is still empty here, yet the button becomes enabled: only model and
        // address are needed for that. A missing key is reported after the press.
        fixture.type(section.modelField(), QStringLiteral("deepseek-chat"));
        EXPECT_TRUE(section.testButton()->isEnabled());
        fixture.type(section.endpointField(), QString());
        EXPECT_FALSE(section.testButton()->isEnabled()) << "no address";
    }
}

TEST(AIModelSettingsSection, FillsTheFormFromTheActiveProfileOnceOnFirstAppearance)
{
    Fixture fixture;
    // Stored before the section exists, so this is the profile that is active when the form first
    // appears.
    const AIModelConfiguration first = fixture.storeProfile(QStringLiteral("gpt-4.1"), key1);
    AIModelSettingsSection& section = fixture.open();
    EXPECT_EQ(section.profileID(), first.id);
    EXPECT_EQ(section.providerPicker()->currentTitle(), title(AIModelProvider::openai));
    EXPECT_EQ(section.endpointField()->text(), first.endpoint.text());
    EXPECT_EQ(section.protocolPicker()->currentTitle(), QStringLiteral("Responses"));
    EXPECT_EQ(section.modelField()->text(), QStringLiteral("gpt-4.1"));
    EXPECT_EQ(section.nameField()->text(), QStringLiteral("gpt-4.1")) << "the display name: the model without a name";
    EXPECT_TRUE(section.keyField()->text().isEmpty()) << "a stored key is never read back into the form";
    EXPECT_TRUE(section.deleteButton()->isVisibleTo(&fixture.page));
    EXPECT_EQ(section.statusLabel()->text(), QStringLiteral("文字连接已验证；工具能力：已验证"));

    // A profile made active elsewhere joins the picker, and the capability
    // follows the store, but the form keeps what it shows.
    AIModelConfiguration second;
    // This profile goes straight into the store, without the section, to stand for a change made
    // elsewhere.
    second.id = QUuid::createUuid();
    second.provider = QStringLiteral("kimi");
    second.endpoint = *AIModelEndpoint::fromText(defaultEndpoint(AIModelProvider::kimi));
    second.model = QStringLiteral("kimi-k2");
    // Differs from the first profile's outcome, so the status line shows whose capability it
    // follows.
    fixture.probeOutcome = AIModelToolCapability::unsupported;
    waitFor(fixture.store->saveVerified(second, key2));
    EXPECT_EQ(fixture.pickerTitles(section.profilePicker()),
              (QStringList{QStringLiteral("添加模型…"), QStringLiteral("gpt-4.1"), QStringLiteral("kimi-k2")}));
    EXPECT_EQ(section.modelField()->text(), QStringLiteral("gpt-4.1"));
    EXPECT_EQ(section.profileID(), first.id);
    // The line speaks of the store's active profile, which is now the second one, although the
    // fields still show the first.
    EXPECT_EQ(section.statusLabel()->text(), QStringLiteral("文字连接已验证；工具能力：未通过"));

    // Hiding and showing the page again does not reload it either.
    fixture.page.hide();
    fixture.page.show();
    EXPECT_EQ(section.modelField()->text(), QStringLiteral("gpt-4.1"));

    // Choosing in the picker makes that profile active and loads it.
    fixture.choose(section.profilePicker(), QStringLiteral("gpt-4.1"));
    // The form was already showing this profile, but the store had the other one active, so
    // choosing it again must still have an effect.
    EXPECT_EQ(fixture.store->activeID(), first.id);
    fixture.choose(section.profilePicker(), QStringLiteral("kimi-k2"));
    EXPECT_EQ(fixture.store->activeID(), second.id);
    EXPECT_EQ(section.modelField()->text(), QStringLiteral("kimi-k2"));
    EXPECT_EQ(section.providerPicker()->currentTitle(), title(AIModelProvider::kimi));

    // "添加模型…" keeps the connection and clears the rest; the store's
    // active profile stays.
    fixture.type(section.keyField(), key1);
    fixture.choose(section.profilePicker(), QStringLiteral("添加模型…"));
    EXPECT_FALSE(section.profileID());
    EXPECT_EQ(fixture.store->activeID(), second.id);
    EXPECT_TRUE(section.modelField()->text().isEmpty());
    EXPECT_TRUE(section.nameField()->text().isEmpty());
    EXPECT_TRUE(section.keyField()->text().isEmpty());
    EXPECT_EQ(section.endpointField()->text(), defaultEndpoint(AIModelProvider::kimi));
    EXPECT_FALSE(section.deleteButton()->isVisibleTo(&fixture.page));
}

// A typed key belongs to the provider and address it was typed for. Once either is touched the key
// has to go, so that it cannot be sent to another service; name and model carry no such risk and
// stay.
TEST(AIModelSettingsSection, ProviderPresetsAndAddressEditsDropTheTypedKey)
{
    struct Case {
        const char* name;
        std::function<void(Fixture&, AIModelSettingsSection&)> change;
    };
    // Choosing the provider that is already selected counts as applying its preset again, so it
    // drops the key too.
    const Case cases[] = {
        {"another provider",
         [](Fixture& f, AIModelSettingsSection& s) { f.choose(s.providerPicker(), title(AIModelProvider::anthropic)); }},
        {"the same provider again",
         [](Fixture& f, AIModelSettingsSection& s) { f.choose(s.providerPicker(), title(AIModelProvider::deepseek)); }},
        {"an edited address",
         [](Fixture& f, AIModelSettingsSection& s) {
             // With the cursor at the end the keys extend the address instead of replacing it: a
             // partial edit is enough to drop the key.
             s.endpointField()->setCursorPosition(s.endpointField()->text().size());
             QTest::keyClicks(s.endpointField(), QStringLiteral("/v2"));
             (void)f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        AIModelSettingsSection& section = fixture.open();
        fixture.type(section.nameField(), QStringLiteral("Mine"));
        fixture.type(section.modelField(), QStringLiteral("some-model"));
        fixture.type(section.keyField(), key1);
        // Makes sure there is a draft to lose, and that it remembers the provider it was typed
        // for; otherwise the checks after the change would prove nothing.
        ASSERT_EQ(section.keyDraft().text, key1);
        ASSERT_EQ(section.keyDraft().provider, QStringLiteral("deepseek"));
        c.change(fixture, section);
        EXPECT_TRUE(section.keyField()->text().isEmpty());
        EXPECT_EQ(section.keyDraft(), AIModelKeyDraft{});
        EXPECT_EQ(section.nameField()->text(), QStringLiteral("Mine"));
        EXPECT_EQ(section.modelField()->text(), QStringLiteral("some-model"));
    }

    // The preset: address and interface, custom with an empty address.
    struct Preset {
        AIModelProvider provider;
        const char* protocol;
    };
    // One form goes through all the presets in turn, so each of them has to replace what the one
    // before left behind.
    Fixture fixture;
    AIModelSettingsSection& section = fixture.open();
    section.advancedToggle()->click();
    EXPECT_TRUE(section.protocolRow()->isVisibleTo(&fixture.page));
    // Moved away from the default route, system, so that a preset which reset the route would be
    // noticed.
    fixture.choose(section.routePicker(), title(AIModelNetworkRoute::direct));
    for (const Preset& p : {Preset{AIModelProvider::openai, "Responses"},
                            Preset{AIModelProvider::anthropic, "Messages"},
                            Preset{AIModelProvider::gemini, "Chat Completions"},
                            Preset{AIModelProvider::custom, "Chat Completions"}}) {
        fixture.choose(section.providerPicker(), title(p.provider));
        EXPECT_EQ(section.endpointField()->text(), defaultEndpoint(p.provider));
        EXPECT_EQ(section.protocolPicker()->currentTitle(), QString::fromLatin1(p.protocol));
        EXPECT_EQ(section.routePicker()->currentTitle(), title(AIModelNetworkRoute::direct)) << "the route stays";
    }
    // Custom comes last in the loop, so this is its state: the address of the provider before it
    // has been removed and not kept.
    EXPECT_TRUE(section.endpointField()->text().isEmpty());
}

TEST(AIModelSettingsSection, SavesANewProfileWithTheTypedKeyAfterTheTests)
{
    // The tool probe's outcome is only reported. A model that does not support tools is saved and
    // made active just like one that does.
    for (const auto& [probe, capability] : {std::pair{AIModelToolCapability::supported, "已验证"},
                                           std::pair{AIModelToolCapability::unsupported, "未通过"}}) {
        SCOPED_TRACE(capability);
        Fixture fixture;
        fixture.probeOutcome = probe;
        AIModelSettingsSection& section = fixture.open();
        // The spaces around name, model and key are there to be trimmed on the way to the
        // configuration; the fields themselves are left as typed.
        fixture.type(section.nameField(), QStringLiteral("  Work  "));
        fixture.type(section.modelField(), QStringLiteral(" deepseek-chat "));
        fixture.type(section.keyField(), QStringLiteral("  ") + key1 + QStringLiteral("\t"));
        // Set before the click, as the run may reach the check during the click itself.
        fixture.holdConnectionTest = true;
        section.testButton()->click();

        // While it runs the form is busy.
        ASSERT_TRUE(test::waitUntil([&] { return !fixture.tested.empty(); }));
        EXPECT_TRUE(section.isBusy());
        EXPECT_EQ(section.testButton()->text(), QStringLiteral("正在验证…"));
        EXPECT_FALSE(section.testButton()->isEnabled());
        EXPECT_FALSE(section.profilePicker()->isEnabled());
        fixture.gate.open();
        ASSERT_TRUE(test::waitUntil([&] { return fixture.finished == 1; }));

        // One press leads to exactly one connection test.
        ASSERT_EQ(fixture.tested.size(), 1u);
        const AIModelConfiguration& sent = fixture.tested[0].configuration;
        EXPECT_EQ(fixture.tested[0].key, key1) << "the trimmed key";
        EXPECT_EQ(sent.model, QStringLiteral("deepseek-chat"));
        EXPECT_EQ(sent.name, QStringLiteral("Work"));
        EXPECT_EQ(sent.provider, QStringLiteral("deepseek"));
        EXPECT_EQ(sent.apiProtocol, LLMProtocol::chatCompletions);
        EXPECT_EQ(sent.networkRoute, AIModelNetworkRoute::system);

        EXPECT_FALSE(section.isBusy());
        EXPECT_EQ(section.testButton()->text(), QStringLiteral("测试连接并保存"));
        EXPECT_EQ(section.statusLabel()->text(),
                  QStringLiteral("文字连接已验证，配置已保存。工具能力：%1。").arg(QString::fromUtf8(capability)));
        ASSERT_TRUE(section.profileID());
        EXPECT_EQ(fixture.store->activeID(), section.profileID());
        EXPECT_EQ(fixture.storedKey(*section.profileID()).has_value(), true);
        // The item's data is only searched for the key, so this does not depend on how the data
        // around it is laid out.
        EXPECT_TRUE(fixture.storedKey(*section.profileID())->contains(key1));
        EXPECT_TRUE(section.keyField()->text().isEmpty());
        EXPECT_TRUE(section.deleteButton()->isVisibleTo(&fixture.page));
        EXPECT_EQ(section.profilePicker()->currentTitle(), QStringLiteral("Work"));
        EXPECT_EQ(section.modelField()->text(), QStringLiteral(" deepseek-chat ")) << "fields keep the text as typed";
    }
}

// A stored key may be used again without typing it only while profile, provider and address are
// all unchanged. Each of the refused cases breaks one of these conditions; the first case edits
// just the name and model.
TEST(AIModelSettingsSection, ReusesTheStoredKeyOnlyForTheSameProfileProviderAndAddress)
{
    struct Case {
        const char* name;
        std::function<void(Fixture&, AIModelSettingsSection&)> edit;
        bool reuses;
    };
    const Case cases[] = {
        {"name and model edited",
         [](Fixture& f, AIModelSettingsSection& s) {
             f.type(s.nameField(), QStringLiteral("Renamed"));
             f.type(s.modelField(), QStringLiteral("gpt-4.1-mini"));
         },
         true},
        {"address edited",
         [](Fixture& f, AIModelSettingsSection& s) {
             f.type(s.endpointField(), QStringLiteral("https://api.openai.com/v2"));
         },
         false},
        {"new profile",
         [](Fixture& f, AIModelSettingsSection& s) {
             // A new profile keeps the provider and address of the one shown, so here the profile
             // alone differs, and that is enough to refuse the stored key.
             f.choose(s.profilePicker(), QStringLiteral("添加模型…"));
             f.type(s.modelField(), QStringLiteral("gpt-4.1"));
         },
         false},
        {"other provider, same address typed back",
         [](Fixture& f, AIModelSettingsSection& s) {
             f.choose(s.providerPicker(), title(AIModelProvider::custom));
             // The address ends up identical to the stored one, so that only the provider is
             // different.
             f.type(s.endpointField(), defaultEndpoint(AIModelProvider::openai));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        const AIModelConfiguration stored = fixture.storeProfile(QStringLiteral("gpt-4.1"), key1);
        AIModelSettingsSection& section = fixture.open();
        c.edit(fixture, section);
        fixture.testAndSave();
        if (c.reuses) {
            ASSERT_EQ(fixture.tested.size(), 1u);
            EXPECT_EQ(fixture.tested[0].key, key1);
            EXPECT_EQ(fixture.store->activeConfiguration()->model, QStringLiteral("gpt-4.1-mini"));
            EXPECT_EQ(fixture.store->activeConfiguration()->name, QStringLiteral("Renamed"));
            // The same id: the edited profile was updated in place and no second one was added.
            EXPECT_EQ(section.profileID(), stored.id);
        } else {
            EXPECT_TRUE(fixture.tested.empty()) << "nothing is sent without a key";
            EXPECT_EQ(section.statusLabel()->text(), QStringLiteral("未保存：") + missingKeyText());
            EXPECT_EQ(fixture.store->profiles().size(), 1u);
            // Compared as a whole, so a refused save must not have changed any part of the stored
            // profile.
            EXPECT_EQ(fixture.store->activeConfiguration(), stored);
        }
        EXPECT_FALSE(section.isBusy());
    }
}

TEST(AIModelSettingsSection, FailuresKeepTheFormAndSayWhy)
{
    // One way for a save to fail: what is typed, the error the connection test is to raise, if
    // any, the exact status text, and whether the connection test was reached at all.
    struct Case {
        const char* name;
        QString endpoint;
        QString model;
        std::optional<AIModelConnectionError> connection;
        QString shown;
        bool tested;
    };
    // The first three are turned down before anything is sent. Spaces are enough to enable the
    // button, which only asks for text, so these values do get as far as the check after the
    // press. The address of spaces is reported without the "未保存：" prefix that the other cases
    // carry.
    const Case cases[] = {
        {"address of spaces", QStringLiteral("   "), QStringLiteral("m"), std::nullopt, invalidText(), false},
        {"plain http", QStringLiteral("http://api.example.com/v1"), QStringLiteral("m"), std::nullopt,
         QStringLiteral("未保存：") + invalidText(), false},
        {"model of spaces", QStringLiteral("https://api.example.com/v1"), QStringLiteral("   "), std::nullopt,
         QStringLiteral("未保存：") + invalidText(), false},
        {"connection test fails", QStringLiteral("https://api.example.com/v1"), QStringLiteral("m"),
         AIModelConnectionError::modelUnavailable(),
         QStringLiteral("未保存：") + AIModelConnectionError::modelUnavailable().errorDescription(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture;
        fixture.connectionFailure = c.connection;
        AIModelSettingsSection& section = fixture.open();
        // The order matters: choosing a provider overwrites the address, and both that and editing
        // the address drop the typed key. The key therefore comes last.
        fixture.choose(section.providerPicker(), title(AIModelProvider::custom));
        fixture.type(section.endpointField(), c.endpoint);
        fixture.type(section.modelField(), c.model);
        fixture.type(section.keyField(), key1);
        fixture.testAndSave();
        EXPECT_EQ(section.statusLabel()->text(), c.shown);
        EXPECT_EQ(!fixture.tested.empty(), c.tested);
        EXPECT_FALSE(section.profileID()) << "a new profile stays new";
        EXPECT_FALSE(section.isBusy());
        EXPECT_TRUE(fixture.store->profiles().empty());
        // The key is filed only with a successful save, so a failure leaves nothing behind in the
        // keyring.
        EXPECT_EQ(fixture.secrets->itemCount(), 0u) << "no key filed";
        EXPECT_EQ(section.endpointField()->text(), c.endpoint);
        EXPECT_EQ(section.keyField()->text(), key1) << "the typed key stays for another try";
    }
}

TEST(AIModelSettingsSection, DeletingShowsTheProfileTheStoreMadeActive)
{
    Fixture fixture;
    const AIModelConfiguration first = fixture.storeProfile(QStringLiteral("gpt-4.1"), key1);
    // Each save makes its profile active, so the second one is active when the form opens.
    const AIModelConfiguration second = fixture.storeProfile(QStringLiteral("o4-mini"), key2);
    AIModelSettingsSection& section = fixture.open();
    ASSERT_EQ(section.profileID(), second.id);

    // Cancelling the confirmation changes nothing.
    section.deleteButton()->click();
    ASSERT_TRUE(section.deleteConfirmation());
    EXPECT_EQ(section.deleteConfirmation()->text(), QStringLiteral("删除 AI 模型配置？"));
    for (QAbstractButton* button : section.deleteConfirmation()->buttons())
        if (button->text() == QStringLiteral("取消"))
            button->click();
    // The confirmation goes away through the event loop and not within the click, so its end has
    // to be waited for before the next one is opened.
    EXPECT_TRUE(test::waitUntil([&] { return !section.deleteConfirmation(); }));
    EXPECT_EQ(fixture.store->profiles().size(), 2u);

    section.deleteButton()->click();
    ASSERT_TRUE(section.deleteConfirmation());
    // Found by object name, so the button's wording can be checked separately below.
    auto* remove = section.deleteConfirmation()->findChild<QPushButton*>(QStringLiteral("delete"));
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->text(), QStringLiteral("删除配置和 Key"));
    remove->click();
    ASSERT_TRUE(test::waitUntil([&] { return fixture.finished == 1; }));
    EXPECT_EQ(section.statusLabel()->text(), QStringLiteral("模型配置已删除。"));
    // Deleting a profile takes its key out of the keyring as well.
    EXPECT_FALSE(fixture.storedKey(second.id));
    ASSERT_EQ(fixture.store->profiles().size(), 1u);
    ASSERT_EQ(fixture.store->activeID(), first.id);
    EXPECT_EQ(section.profileID(), first.id);
    EXPECT_EQ(section.modelField()->text(), QStringLiteral("gpt-4.1"));

    // A failed removal of the key keeps the profile and says so.
    fixture.secrets->setResponder([](const MemorySecretStore::Call& call) -> std::optional<SecretReadResult> {
        if (call.operation == MemorySecretStore::Operation::remove)
            return SecretReadResult{SecretStatus::ioFailure, std::nullopt};
        return std::nullopt;
    });
    // Called directly, which skips the confirmation already covered above.
    section.deleteSelectedProfile();
    ASSERT_TRUE(test::waitUntil([&] { return fixture.finished == 2; }));
    EXPECT_TRUE(section.statusLabel()->text().startsWith(QStringLiteral("删除失败：")))
        << section.statusLabel()->text().toStdString();
    // The profile has to outlive a failed removal: if it went first, its key would stay in the
    // keyring with nothing left that refers to it.
    EXPECT_EQ(fixture.store->profiles().size(), 1u);
    EXPECT_EQ(section.profileID(), first.id);
    // Without this the last deletion would fail in the same way.
    fixture.secrets->setResponder({});

    // The last own profile gone, the form is a new profile again.
    section.deleteSelectedProfile();
    ASSERT_TRUE(test::waitUntil([&] { return fixture.finished == 3; }));
    EXPECT_FALSE(section.profileID());
    EXPECT_TRUE(section.modelField()->text().isEmpty());
    EXPECT_EQ(section.statusLabel()->text(), QStringLiteral("模型配置已删除。"));
    EXPECT_FALSE(section.deleteButton()->isVisibleTo(&fixture.page));
}

TEST(AIModelSettingsSection, ALoadErrorShowsInAmberUntilASaveClearsIt)
{
    Fixture fixture;
    // Planted before the store is made, which reports the error right after it is built.
    fixture.defaults->setData(AIModelSettingsStore::profilesKey, QByteArray("{\"version\": 7}"));
    AIModelSettingsStore& store = fixture.makeStore();
    ASSERT_TRUE(store.loadError());
    AIModelSettingsSection& section = fixture.open();
    EXPECT_TRUE(section.loadErrorRow()->isVisibleTo(&fixture.page));
    EXPECT_EQ(section.loadErrorLabel()->text(), *store.loadError());
    // The warning colour is resolved for the scheme the label is shown in, so the check holds in a
    // light and in a dark one.
    EXPECT_EQ(section.loadErrorLabel()->palette().color(QPalette::WindowText),
              TW::warning().resolve(colorSchemeOf(section.loadErrorLabel())));
    EXPECT_EQ(fixture.pickerTitles(section.profilePicker()), QStringList{QStringLiteral("添加模型…")});

    fixture.type(section.modelField(), QStringLiteral("deepseek-chat"));
    fixture.type(section.keyField(), key1);
    fixture.testAndSave();
    // The reference is still good, because open() kept the store made above instead of building
    // another.
    EXPECT_FALSE(store.loadError());
    EXPECT_FALSE(section.loadErrorRow()->isVisibleTo(&fixture.page));
}

TEST(AIModelSettingsSection, TheDeviceReadSwitchWritesThroughTheStore)
{
    Fixture fixture;
    AIModelSettingsSection& section = fixture.open();
    EXPECT_TRUE(section.deviceReadsSwitch()->isOn()) << "on when never set";
    section.deviceReadsSwitch()->click();
    EXPECT_FALSE(fixture.store->automaticDeviceReads());
    EXPECT_EQ(fixture.defaults->boolean(AIModelSettingsStore::automaticDeviceReadsKey), false);
    // The other direction: a change made in the store reaches the switch without a click.
    fixture.store->setAutomaticDeviceReads(true);
    EXPECT_TRUE(section.deviceReadsSwitch()->isOn());
}

TEST(OfficialModelOption, SelectsTheOfficialProfileWithoutLookingAtTheAccount)
{
    Fixture fixture;
    const AIModelConfiguration own = fixture.storeProfile(QStringLiteral("gpt-4.1"), key1);
    AIModelSettingsSection& section = fixture.open();
    ASSERT_EQ(fixture.store->activeID(), own.id);
    OfficialModelOption& option = *section.officialOption();

    // The row is the option's button, found by its identifier.
    EXPECT_EQ(fixture.page.findChild<QAbstractButton*>(QStringLiteral("ai.official.select")), option.row());

    // No official profile yet: flash's summary and "使用", no picker.
    EXPECT_TRUE(option.row()->isEnabled());
    EXPECT_EQ(option.row()->detail(), QStringLiteral("响应快，适合日常排障"));
    EXPECT_FALSE(option.row()->isActiveProfile());
    EXPECT_FALSE(option.tierRow()->isVisibleTo(&fixture.page));

    // The row adds the official profile on flash and makes it active; the
    // form below shows a new profile.
    option.row()->click();
    // Checked before the lines below dereference the active configuration.
    ASSERT_TRUE(fixture.store->activeConfiguration());
    EXPECT_TRUE(TarnwickOfficialModel::isOfficialEndpoint(*fixture.store->activeConfiguration()));
    EXPECT_EQ(fixture.store->officialProfile()->model, TarnwickOfficialModel::rawValue(TarnwickOfficialModel::Tier::flash));
    EXPECT_TRUE(option.row()->isActiveProfile());
    ASSERT_TRUE(option.tierRow()->isVisibleTo(&fixture.page));
    EXPECT_EQ(option.tierPicker()->currentTitle(), QStringLiteral("标准"));
    // The official profile is active but is not one the form can edit, so the own profile shown
    // before gives way to a new one.
    EXPECT_FALSE(section.profileID());
    EXPECT_TRUE(section.modelField()->text().isEmpty());
    EXPECT_EQ(fixture.pickerTitles(section.profilePicker()),
              (QStringList{QStringLiteral("添加模型…"), QStringLiteral("gpt-4.1")}))
        << "the official profile is not among the own profiles";

    // Another profile active: "使用"; choosing the deeper tier rebuilds the
    // official profile and makes it active.
    fixture.choose(section.profilePicker(), QStringLiteral("gpt-4.1"));
    // The official profile still exists, only inactive, which is why the tier picker keeps its
    // choice on the next line.
    EXPECT_FALSE(option.row()->isActiveProfile());
    EXPECT_EQ(option.tierPicker()->currentTitle(), QStringLiteral("标准"));
    fixture.choose(option.tierPicker(), TarnwickOfficialModel::displayName(TarnwickOfficialModel::Tier::reasoner));
    ASSERT_TRUE(fixture.store->officialProfile());
    EXPECT_EQ(fixture.store->officialProfile()->model, TarnwickOfficialModel::rawValue(TarnwickOfficialModel::Tier::reasoner));
    // Choosing a tier is enough to make the official profile active again; no further click on the
    // row is needed.
    EXPECT_EQ(fixture.store->activeID(), fixture.store->officialProfile()->id);
    EXPECT_EQ(option.row()->detail(), QStringLiteral("复杂故障的完整分析链路"));
    EXPECT_TRUE(option.errorText().isEmpty());
}

TEST(OfficialModelOption, AnOfficialProfileOfAnotherModelReadsAsFlash)
{
    Fixture fixture;
    AIModelSettingsSection& section = fixture.open();
    // Built on the deeper tier and then given a model that is neither tier's, so reading as flash
    // can only come from the fallback and not from the tier it was made with.
    AIModelConfiguration official = TarnwickOfficialModel::configuration(QUuid::createUuid(),
                                                                         TarnwickOfficialModel::Tier::reasoner);
    official.model = QStringLiteral("tarnwick-something-else");
    // Set after the section is open, so the option has to follow the store's change as well.
    fixture.store->setProfiles({official});
    OfficialModelOption& option = *section.officialOption();
    EXPECT_EQ(option.tierPicker()->currentTitle(), QStringLiteral("标准"));
    EXPECT_EQ(option.row()->detail(), QStringLiteral("响应快，适合日常排障"));
}

TEST(OfficialModelOption, AFailedChangeShowsItsMessageAndCallsNothing)
{
    Fixture fixture;
    // The data cannot be read as profiles, which leaves the store with a load error; in that state
    // the official profile cannot be added.
    fixture.defaults->setData(AIModelSettingsStore::profilesKey, QByteArray("not json"));
    fixture.makeStore();
    ASSERT_TRUE(fixture.store->loadError());
    int selected = 0;
    // The option stands alone here, without a section, so that the callback can be counted. It is
    // declared after the fixture and the counter and is therefore destroyed before both.
    OfficialModelOption option(*fixture.store, [&] { ++selected; });
    option.resize(600, 160);
    option.show();
    option.row()->click();
    // The callback reports a completed change only, so a failed one must leave the count at 0 and
    // show its message in the option instead.
    EXPECT_EQ(selected, 0);
    EXPECT_FALSE(option.errorText().isEmpty());
    EXPECT_FALSE(fixture.store->activeConfiguration());
}

#include "AIModelSettingsSectionTests.moc"
