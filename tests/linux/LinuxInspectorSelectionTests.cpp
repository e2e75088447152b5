/*
 * Checks the inspector's selection value and the per-server state the workspace store builds on
 * it. The first two tests need no store: they cover equality and hashing of selections, and which
 * modules map to a kind. The others act through inspectorStore() and read back three pieces of
 * state: a server's current selection, its history with one remembered selection per kind, and the
 * set of servers whose pane is presented. Selecting updates all three, hiding touches only the
 * presented set, and toggling or restoring looks up the history by the module's kind.
 */
#include "linux/LinuxInspectorSelection.h"

#include "linux/WorkspaceStoreTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tw {
namespace {

using Selection = LinuxInspectorSelection;
using Kind = LinuxInspectorSelection::Kind;
using Module = LinuxServerModule;

// The ids differ only in the last digit. serverB never gets a selection in the store tests, so
// state appearing under it would mean that one server's changes reach another.
const QUuid serverA = QUuid::fromString(QStringLiteral("{0b0a5e4c-2f6e-4d61-9a55-1f2d6f0e7a01}"));
const QUuid serverB = QUuid::fromString(QStringLiteral("{0b0a5e4c-2f6e-4d61-9a55-1f2d6f0e7a02}"));

TEST(LinuxInspectorSelection, KeysAreEqualExactlyWhenCaseServerAndPayloadAre)
{
    // "café.service" precomposed and decomposed are one unit name.
    const QString composed = QStringLiteral("caf\u00e9.service");
    // Here the accent is a separate combining character, so this string has 13 code units against
    // 12 above. A plain QString comparison calls them different, so the selection's own equality
    // has to treat them as the same.
    const QString decomposed = QStringLiteral("cafe\u0301.service");
    struct Case {
        const char* name;
        Selection a;
        Selection b;
        bool equal;
    };
    const Case cases[] = {
        {"same process", Selection::process(serverA, 42), Selection::process(serverA, 42), true},
        {"same PID on another server", Selection::process(serverA, 42), Selection::process(serverB, 42), false},
        {"another PID", Selection::process(serverA, 42), Selection::process(serverA, 43), false},
        {"canonically equal unit", Selection::service(serverA, composed), Selection::service(serverA, decomposed), true},
        {"unit and file of one text", Selection::service(serverA, QStringLiteral("/x")),
         Selection::file(serverA, QStringLiteral("/x")), false},
        {"file paths differ", Selection::file(serverA, QStringLiteral("/a")), Selection::file(serverA, QStringLiteral("/b")),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        // Only equal pairs must share a hash, since unequal ones may collide. Both calls use the
        // same seed because hashes made with different seeds can't be compared.
        if (c.equal) {
            EXPECT_EQ(qHash(c.a, 7), qHash(c.b, 7));
        }
    }
    // As keys: the decomposed name finds what the composed one stored.
    QHash<Selection, int> map;
    map.insert(Selection::service(serverA, composed), 1);
    EXPECT_EQ(map.value(Selection::service(serverA, decomposed)), 1);
}

TEST(LinuxInspectorSelection, OnlyProcessesServicesAndFilesHaveAKind)
{
    for (Module module : allLinuxServerModules) {
        SCOPED_TRACE(rawValue(module).toStdString());
        const std::optional<Kind> kind = inspectorKind(module);
        switch (module) {
        case Module::processes:
            EXPECT_EQ(kind, Kind::process);
            break;
        case Module::services:
            EXPECT_EQ(kind, Kind::service);
            break;
        case Module::files:
            EXPECT_EQ(kind, Kind::file);
            break;
        // A module that gains a kind fails here until it has its own case above.
        default:
            EXPECT_EQ(kind, std::nullopt);
        }
    }
}

// GoogleTest builds a new fixture object for each test, so no selection or pane state carries over
// from one test to the next.
class InspectorSelection : public ::testing::Test {
protected:
    bool presented() const { return fixture.store.inspectorStore().presentedInspectorServerIDs().contains(serverA); }
    std::optional<Selection> current() const { return fixture.store.inspectorStore().inspectorSelection(serverA); }

    test::WorkspaceFixture fixture;
    // Refers into fixture, which therefore has to stay declared before it: members are initialised
    // in declaration order.
    LinuxServerWorkspaceStore& store = fixture.store;
    const Selection process = Selection::process(serverA, 100);
    const Selection service = Selection::service(serverA, QStringLiteral("nginx.service"));
    const Selection file = Selection::file(serverA, QStringLiteral("/etc/hosts"));
};

TEST_F(InspectorSelection, SelectingPresentsAndRemembersPerKind)
{
    store.inspectorStore().setInspectorPresented(true, serverA);
    EXPECT_FALSE(presented()) << "no selection, nothing to present";

    store.inspectorStore().setInspectorSelection(process, serverA);
    store.inspectorStore().setInspectorSelection(service, serverA);
    EXPECT_EQ(current(), service);
    EXPECT_TRUE(presented());
    // The service became current without displacing the process, as each kind has its own slot.
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(store.inspectorStore().inspectorSelectionHistory().value(serverA),
              (QHash<Kind, Selection>{{Kind::process, process}, {Kind::service, service}}));
    EXPECT_FALSE(store.inspectorStore().inspectorSelections().contains(serverB));

    store.inspectorStore().setInspectorPresented(false, serverA);
    EXPECT_FALSE(presented());
    EXPECT_EQ(current(), service) << "hiding keeps the selection";
}

TEST_F(InspectorSelection, ToggleHidesTheModulesKindOrRestoresAndPresentsIt)
{
    // Service current and presented: toggling in processes brings back the
    // remembered process and keeps the pane.
    store.inspectorStore().setInspectorSelection(process, serverA);
    store.inspectorStore().setInspectorSelection(service, serverA);
    store.inspectorStore().toggleInspector(Module::processes, serverA);
    EXPECT_EQ(current(), process);
    EXPECT_TRUE(presented());

    // The same module twice: hide, then restore the same process and present.
    store.inspectorStore().toggleInspector(Module::processes, serverA);
    EXPECT_FALSE(presented());
    EXPECT_EQ(current(), process);
    // Selecting presents the pane again, so it is hidden explicitly. The toggle then starts from a
    // hidden pane with a service current, and has to both switch back to process 100 and present.
    store.inspectorStore().setInspectorSelection(service, serverA);
    store.inspectorStore().setInspectorPresented(false, serverA);
    store.inspectorStore().toggleInspector(Module::processes, serverA);
    EXPECT_EQ(current(), process);
    EXPECT_TRUE(presented());

    // A module without a kind: with a selection nothing changes.
    store.inspectorStore().toggleInspector(Module::overview, serverA);
    EXPECT_TRUE(presented());
    EXPECT_EQ(current(), process);
}

TEST_F(InspectorSelection, ToggleInAModuleWithoutKindHidesAPaneWithoutSelection)
{
    // Writes the set directly, because setInspectorPresented refuses a server without a selection
    // and could not produce this state.
    store.inspectorStore().setPresentedInspectorServerIDs({serverA});
    store.inspectorStore().toggleInspector(Module::overview, serverA);
    EXPECT_FALSE(presented());

    // Hidden and without anything to show: presenting is refused.
    store.inspectorStore().toggleInspector(Module::cpu, serverA);
    EXPECT_FALSE(presented());
}

TEST_F(InspectorSelection, CanToggleNeedsAKindAndASelectionOfIt)
{
    for (Module module : allLinuxServerModules)
        EXPECT_FALSE(store.inspectorStore().canToggleInspector(module, serverA)) << rawValue(module).toStdString();

    // The file is selected first so that the process replaces it as current. The file then exists
    // only in the history, which shows that the check reads remembered selections and not just the
    // current one.
    store.inspectorStore().setInspectorSelection(file, serverA);
    store.inspectorStore().setInspectorSelection(process, serverA);
    EXPECT_TRUE(store.inspectorStore().canToggleInspector(Module::files, serverA)) << "a file was selected earlier";
    EXPECT_TRUE(store.inspectorStore().canToggleInspector(Module::processes, serverA));
    EXPECT_FALSE(store.inspectorStore().canToggleInspector(Module::services, serverA));
    for (Module module : {Module::overview, Module::terminal, Module::docker, Module::system})
        EXPECT_FALSE(store.inspectorStore().canToggleInspector(module, serverA)) << rawValue(module).toStdString();
    EXPECT_FALSE(store.inspectorStore().canToggleInspector(Module::processes, serverB));
}

TEST_F(InspectorSelection, RestoreMakesTheRememberedSelectionCurrentWithoutPresenting)
{
    // With an empty history, restoring leaves the server without a selection.
    store.inspectorStore().restoreInspectorSelection(Module::processes, serverA);
    EXPECT_EQ(current(), std::nullopt);

    store.inspectorStore().setInspectorSelection(process, serverA);
    store.inspectorStore().setInspectorSelection(service, serverA);
    // Hidden beforehand because selecting presents the pane; otherwise the last check could not
    // tell whether restoring had presented it.
    store.inspectorStore().setInspectorPresented(false, serverA);
    store.inspectorStore().restoreInspectorSelection(Module::files, serverA);
    EXPECT_EQ(current(), service) << "no file remembered: the service stays";
    store.inspectorStore().restoreInspectorSelection(Module::overview, serverA);
    EXPECT_EQ(current(), service);
    store.inspectorStore().restoreInspectorSelection(Module::processes, serverA);
    EXPECT_EQ(current(), process);
    EXPECT_FALSE(presented());
}

TEST_F(InspectorSelection, ClearingForgetsOneKindAndTheCurrentSelectionOnlyWhenOfThatKind)
{
    store.inspectorStore().setInspectorSelection(process, serverA);
    store.inspectorStore().setInspectorSelection(service, serverA);

    // The process is only remembered while the service is current, so clearing it removes the
    // history entry and leaves selection and pane alone.
    store.inspectorStore().clearProcessSelection(serverA);
    EXPECT_EQ(current(), service);
    EXPECT_TRUE(presented());
    EXPECT_FALSE(store.inspectorStore().inspectorSelectionHistory().value(serverA).contains(Kind::process));

    // Now the cleared kind is the current one, so the selection goes too and the pane closes with
    // nothing left to show.
    store.inspectorStore().clearServiceSelection(serverA);
    EXPECT_EQ(current(), std::nullopt);
    EXPECT_FALSE(presented());
    // value() returns an empty map for an absent key, so the isEmpty check below would also pass
    // without an entry. This assertion tells the two cases apart.
    ASSERT_TRUE(store.inspectorStore().inspectorSelectionHistory().contains(serverA))
        << "the server's history map stays";
    EXPECT_TRUE(store.inspectorStore().inspectorSelectionHistory().value(serverA).isEmpty());

    // A server without any history gets no map.
    store.inspectorStore().clearFileSelection(serverB);
    EXPECT_FALSE(store.inspectorStore().inspectorSelectionHistory().contains(serverB));
}

} // namespace
} // namespace tw
