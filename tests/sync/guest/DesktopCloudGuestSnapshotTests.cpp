// The guest data snapshot over settings values and history files: what
// becomes a payload, what becomes an issue, the guarded reads of the history
// files, the list limits, the identity rules and cancellation.

#include "sync/guest/DesktopCloudRepositoryAdapter.h"

#include "sync/guest/GuestSnapshotFixtures.h"
#include "foundation/Async.h"
#include "foundation/SettingsStore.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {
namespace {

using namespace test;
using Adapter = DesktopCloudRepositoryAdapter::SavedData;
using Issue = DesktopCloudMigrationIssue;
using Source = DesktopCloudMigrationIssue::Source;
using Reason = DesktopCloudMigrationIssue::Reason;
using DesktopCloudRepositoryAdapter::Input;
using DesktopCloudRepositoryAdapter::makeSnapshot;
using DesktopCloudRepositoryAdapter::SavedData;

// Writes each payload as kind/identifier in snapshot order, such as connection/ followed by the
// lower-case UUID. Tests compare the whole list, so a changed order fails as well as a missing
// record.
std::vector<std::string> identities(const DesktopCloudGuestSnapshot& snapshot)
{
    std::vector<std::string> out;
    for (const VaultPayload& payload : snapshot.payloads)
        out.push_back(std::string(rawValue(payload.kind())) + "/" + payload.id().toStdString());
    return out;
}

// Returns which migration error ended the snapshot. A snapshot that succeeds throws logic_error
// here, and any other exception passes through, so neither can be taken for the expected case.
DesktopCloudMigrationError::Case migrationFailure(const Input& input)
{
    try {
        makeSnapshot(input);
    } catch (const DesktopCloudMigrationError& error) {
        return error.value();
    }
    throw std::logic_error("the snapshot did not fail");
}

// The history files do not exist and no settings are given. Missing sources must add no issue, or
// every new user would see some.
TEST(GuestSnapshot, NothingSavedGivesAnEmptySnapshot)
{
    const GuestFolder folder;
    const DesktopCloudGuestSnapshot snapshot = makeSnapshot(folder.input());
    EXPECT_TRUE(snapshot.payloads.empty());
    EXPECT_TRUE(snapshot.issues.empty());
    EXPECT_EQ(snapshot.excludedEvidenceCount, 0);
    EXPECT_EQ(snapshot.description(), QStringLiteral("DesktopCloudGuestSnapshot(<redacted>, records: 0, issues: 0)"));
}

// A text where a data value belongs is invalid, not absent: the settings
// keep the two apart, and so does the snapshot.
TEST(GuestSnapshot, SettingsValuesOfAnotherTypeAreInvalid)
{
    // The first two entries hold the same model as bytes and as text, so the stored type alone
    // decides between data and invalid.
    const auto settings = makeTemporarySettings();
    settings->setData(QStringLiteral("bytes"), modelJson(guestUuid(1)));
    settings->setString(QStringLiteral("text"), QString::fromUtf8(modelJson(guestUuid(1))));
    settings->setNumber(QStringLiteral("number"), 2);

    EXPECT_EQ(DesktopCloudRepositoryAdapter::savedData(QStringLiteral("bytes"), *settings),
              SavedData::data(modelJson(guestUuid(1))));
    EXPECT_EQ(DesktopCloudRepositoryAdapter::savedData(QStringLiteral("text"), *settings), SavedData::invalidValue());
    EXPECT_EQ(DesktopCloudRepositoryAdapter::savedData(QStringLiteral("number"), *settings), SavedData::invalidValue());
    EXPECT_EQ(DesktopCloudRepositoryAdapter::savedData(QStringLiteral("missing"), *settings), SavedData::absentValue());

    // The profile list stored as a text: one issue, and the earlier single
    // configuration is not read in its place.
    const GuestFolder folder;
    Input input = folder.input();
    // The earlier configuration beside it is valid and would give a payload if it were read, so
    // the empty payload list proves that an invalid list does not count as absent.
    settings->setString(DesktopCloudRepositoryAdapter::profilesKey, QStringLiteral("{\"version\":2}"));
    settings->setData(DesktopCloudRepositoryAdapter::legacyModelKey, modelJson(guestUuid(2)));
    input.profiles = DesktopCloudRepositoryAdapter::savedData(DesktopCloudRepositoryAdapter::profilesKey, *settings);
    input.legacyModel =
        DesktopCloudRepositoryAdapter::savedData(DesktopCloudRepositoryAdapter::legacyModelKey, *settings);
    const auto snapshot = makeSnapshot(input);
    EXPECT_TRUE(snapshot.payloads.empty());
    EXPECT_EQ(snapshot.issues, (std::vector<Issue>{{Source::models, std::nullopt, Reason::invalidContainer}}));
}

TEST(GuestSnapshot, ModelProfiles)
{
    // Three configurations for the list case: the first and third become payloads, and the custom
    // one with a plain http address is refused at index 1.
    const QByteArray good = modelJson(guestUuid(1));
    const QByteArray plainHttp = modelJson(guestUuid(2), QStringLiteral("custom"), QStringLiteral("http://10.0.0.7/v1"));
    const QByteArray gemini = modelJson(guestUuid(3), QStringLiteral("gemini"),
                                        QStringLiteral("https://generativelanguage.example.com/v1"));
    // One pair of settings values and everything the snapshot must make of it. The name appears in
    // failure messages through the trace.
    struct Case {
        const char* name;
        SavedData profiles;
        SavedData legacy;
        std::vector<std::string> payloads;
        std::vector<Issue> issues;
    };
    // The earlier configuration counts only when the list is absent. A list that cannot be read as
    // a whole gives one issue without an index; a bad element gives an issue with its index and
    // leaves the others to move. Version 2.5 must be refused, so it may not be cut down to 2.
    const std::vector<Case> cases{
        {"the earlier configuration alone", SavedData::absentValue(), SavedData::data(good),
         {"modelProfile/" + lowerText(guestUuid(1))}, {}},
        {"the earlier configuration, unreadable", SavedData::absentValue(), SavedData::data("{"), {},
         {{Source::models, std::nullopt, Reason::invalidContainer}}},
        {"the earlier configuration of another type", SavedData::absentValue(), SavedData::invalidValue(), {},
         {{Source::models, std::nullopt, Reason::invalidContainer}}},
        {"a list, read instead of the earlier one", SavedData::data(profilesDocument({good, plainHttp, gemini})),
         SavedData::data(modelJson(guestUuid(9))),
         {"modelProfile/" + lowerText(guestUuid(1)), "modelProfile/" + lowerText(guestUuid(3))},
         {{Source::models, 1, Reason::invalidRecord}}},
        {"a list of version 1", SavedData::data(profilesDocument({good}, 1)), SavedData::absentValue(), {},
         {{Source::models, std::nullopt, Reason::invalidContainer}}},
        {"a list element that is no object", SavedData::data(R"({"version":2,"profiles":[7,)" + good + "]}"),
         SavedData::absentValue(), {"modelProfile/" + lowerText(guestUuid(1))},
         {{Source::models, 0, Reason::invalidRecord}}},
        {"a bare array", SavedData::data("[" + good + "]"), SavedData::absentValue(), {},
         {{Source::models, std::nullopt, Reason::invalidContainer}}},
        {"a version written as a fraction", SavedData::data(R"({"version":2.5,"profiles":[]})"),
         SavedData::absentValue(), {}, {{Source::models, std::nullopt, Reason::invalidContainer}}},
    };
    // Nothing is written into this folder, so the histories stay silent and each issue comes from
    // the settings values.
    const GuestFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Input input = folder.input();
        input.profiles = c.profiles;
        input.legacyModel = c.legacy;
        const auto snapshot = makeSnapshot(input);
        EXPECT_EQ(identities(snapshot), c.payloads);
        EXPECT_EQ(snapshot.issues, c.issues);
    }

    // The record is the export's: the provider's interface, no key.
    Input input = folder.input();
    // The provider is stored under its own name, but the record names the interface it speaks. No
    // credential identifier is attached to it.
    input.profiles = SavedData::data(profilesDocument({gemini}));
    const auto snapshot = makeSnapshot(input);
    ASSERT_EQ(snapshot.payloads.size(), 1u);
    const auto* profile = snapshot.payloads[0].get<VaultModelProfilePayload>();
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->protocolName, "openAIChatCompletions");
    EXPECT_EQ(profile->name, "办公室模型");
    EXPECT_FALSE(profile->credentialID.has_value());
}

TEST(GuestSnapshot, ServersAndRemoteDesktops)
{
    const GuestFolder folder;
    Input input = folder.input();
    // Five entries, of which 0 and 4 move. Entry 1 is well formed but needs credential metadata, 2
    // is no object and 3 has a type that is not accepted. The first address carries spaces, a
    // scheme, brackets and its own port.
    input.servers = SavedData::data(arrayBytes({
        serverJson(guestUuid(1), QStringLiteral("linux"), QStringLiteral("web Bearer abcdefghijklmnop"),
                   QStringLiteral(" ssh://[fe80::1]:2222/ "), 22),
        serverJson(guestUuid(2), QStringLiteral("pve")),
        Json(42),
        serverJson(guestUuid(3), QStringLiteral("solaris")),
        serverJson(guestUuid(4), QStringLiteral("linux"), QStringLiteral("db"), QStringLiteral("db.internal"), 2200),
    }));
    // Well-formed remote desktops are issues too: entries 0 and 2 need credential metadata, while
    // the empty object between them is simply invalid.
    input.rdp = SavedData::data(arrayBytes({rdpJson(guestUuid(5)), Json::object(), rdpJson(guestUuid(6))}));

    const auto snapshot = makeSnapshot(input);
    EXPECT_EQ(identities(snapshot),
              (std::vector<std::string>{"connection/" + lowerText(guestUuid(1)), "connection/" + lowerText(guestUuid(4))}));
    // Servers are reported before remote desktops, and the index restarts at 0 for each source.
    EXPECT_EQ(snapshot.issues, (std::vector<Issue>{
                                   {Source::servers, 1, Reason::credentialMetadataRequired},
                                   {Source::servers, 2, Reason::invalidRecord},
                                   {Source::servers, 3, Reason::invalidRecord},
                                   {Source::rdp, 0, Reason::credentialMetadataRequired},
                                   {Source::rdp, 1, Reason::invalidRecord},
                                   {Source::rdp, 2, Reason::credentialMetadataRequired},
                               }));

    const auto* first = snapshot.payloads[0].get<VaultConnectionPayload>();
    ASSERT_NE(first, nullptr);
    // Connection identifiers are written in lower case, unlike those of conversations, which keep
    // the upper case of the store.
    EXPECT_EQ(first->id, "0000000a-0000-4000-8000-000000000001");
    EXPECT_EQ(first->type, VaultConnectionType::ssh);
    EXPECT_EQ(first->displayName, "web Bearer [REDACTED]");
    // The address is trimmed and loses its scheme, brackets, port and final slash. The port it
    // names, 2222, wins over the separate port field, which says 22.
    EXPECT_EQ(first->host, "fe80::1");
    EXPECT_EQ(first->port, 2222);
    EXPECT_EQ(first->username, "ops");
    // The record says that a password is used but refers to none, as the lists of credentials and
    // relations stay empty.
    EXPECT_EQ(first->authMethod, VaultConnectionAuthMethod::password);
    EXPECT_TRUE(first->credentialIDs.empty());
    EXPECT_TRUE(first->relations.empty());
    const auto* second = snapshot.payloads[1].get<VaultConnectionPayload>();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->host, "db.internal");
    // This address names no port, so the port field's 2200 is used.
    EXPECT_EQ(second->port, 2200);
}

TEST(GuestSnapshot, AServerThatBreaksTheConnectionRulesIsOneIssue)
{
    const GuestFolder folder;
    Input input = folder.input();
    // Port 0 decodes as a number and fails only against the rules for a connection. The failure
    // stays with that record, and the server after it still moves.
    input.servers = SavedData::data(arrayBytes({
        serverJson(guestUuid(1), QStringLiteral("linux"), QStringLiteral("no port"), QStringLiteral("10.0.0.1"), 0),
        serverJson(guestUuid(2), QStringLiteral("linux")),
    }));
    const auto snapshot = makeSnapshot(input);
    EXPECT_EQ(identities(snapshot), (std::vector<std::string>{"connection/" + lowerText(guestUuid(2))}));
    EXPECT_EQ(snapshot.issues, (std::vector<Issue>{{Source::servers, 0, Reason::invalidRecord}}));
}

TEST(GuestSnapshot, TwoPayloadsOfOneIdentityEndTheSnapshot)
{
    const GuestFolder folder;
    Input input = folder.input();
    // The names differ and the identifiers do not. The snapshot must neither keep the first nor
    // merge the two; it ends with an error and returns nothing.
    input.servers = SavedData::data(arrayBytes({serverJson(guestUuid(1), QStringLiteral("linux")),
                                                serverJson(guestUuid(1), QStringLiteral("linux"), QStringLiteral("b"))}));
    EXPECT_EQ(migrationFailure(input), DesktopCloudMigrationError::Case::duplicateIdentity);

    // A model profile and a connection of one identifier are two identities.
    input.servers = SavedData::data(arrayBytes({serverJson(guestUuid(1), QStringLiteral("linux"))}));
    // The kind is part of the identity, so modelProfile and connection records with identifier 1
    // stand side by side.
    input.profiles = SavedData::data(profilesDocument({modelJson(guestUuid(1))}));
    EXPECT_EQ(makeSnapshot(input).payloads.size(), 2u);
}

// The record lists hold at most 20,000 records: the 20,001st makes the whole
// list unreadable, 20,000 are each read.
TEST(GuestSnapshot, RecordListLimits)
{
    const GuestFolder folder;
    for (const qsizetype count : {qsizetype(20'000), qsizetype(20'001)}) {
        SCOPED_TRACE(count);
        // Zeros are the cheapest elements that cannot be records: each one that is read leaves an
        // issue, so the number of issues tells how many were reached.
        QByteArray list = "[";
        for (qsizetype i = 0; i < count; ++i)
            list += i == 0 ? "0" : ",0";
        list += "]";
        // The same bytes serve as the earlier history file and as a settings value, which puts
        // both ways of reading under the same limit.
        GuestFolder::write(folder.legacyPath(), list);
        Input input = folder.input();
        input.rdp = SavedData::data(list);
        const auto snapshot = makeSnapshot(input);
        if (count == 20'000) {
            // 20,000 from each of two sources. The size is asserted first because the lines below
            // index into the list; rdp fills places 0 to 19,999 and legacy the rest.
            ASSERT_EQ(snapshot.issues.size(), 40'000u);
            EXPECT_EQ(snapshot.issues.front(), (Issue{Source::rdp, 0, Reason::invalidRecord}));
            EXPECT_EQ(snapshot.issues[19'999], (Issue{Source::rdp, 19'999, Reason::invalidRecord}));
            EXPECT_EQ(snapshot.issues.back(), (Issue{Source::legacy, 19'999, Reason::invalidRecord}));
        } else {
            // One element more and no record is reported at all, only one issue without an index
            // for each source.
            EXPECT_EQ(snapshot.issues, (std::vector<Issue>{{Source::rdp, std::nullopt, Reason::invalidContainer},
                                                           {Source::legacy, std::nullopt, Reason::invalidContainer}}));
        }
    }
}

// A record list reads exactly when the JSON reader reads the whole
// document and it has the list's shape; records that do not decode are
// issues of their own.
TEST(GuestSnapshot, ContainersThatDoNotRead)
{
    // Each text is broken in a different place, and a reader that splits the list itself could
    // miss several of them: the fault inside an element, the extra bracket, the byte 0xff, which
    // never occurs in UTF-8, or the raw tab, which JSON allows in a string only as an escape.
    // 1e400 is beyond the largest double, about 1.8e308.
    const std::vector<std::pair<const char*, QByteArray>> bareLists{
        {"no JSON", "[{\"id\":"},
        {"an object", "{\"0\":{}}"},
        {"text after the array", "[] []"},
        {"a closing bracket too many", "[[0]]]"},
        {"a trailing comma", "[0,]"},
        {"a leading comma", "[,0]"},
        {"two values without a comma", "[0 0]"},
        {"an element broken inside", "[{\"a\":[1,,2]}]"},
        {"an unterminated string", "[\"abc]"},
        {"a number too large for a double", "[1e400]"},
        {"invalid UTF-8", "[\"\xff\"]"},
        {"a control character in a string", "[\"a\tb\"]"},
        {"nothing", ""},
    };
    const GuestFolder folder;
    for (const auto& [name, bytes] : bareLists) {
        SCOPED_TRACE(name);
        GuestFolder::write(folder.legacyPath(), bytes);
        Input input = folder.input();
        // The bytes go in as a setting and as a file, so one pass expects the same verdict from
        // both.
        input.servers = SavedData::data(bytes);
        const auto snapshot = makeSnapshot(input);
        EXPECT_EQ(snapshot.issues, (std::vector<Issue>{{Source::servers, std::nullopt, Reason::invalidContainer},
                                                       {Source::legacy, std::nullopt, Reason::invalidContainer}}));
    }
    // The last broken text is still in the history file and would add a legacy issue to each of
    // the following cases.
    QFile::remove(folder.legacyPath());

    const QByteArray model = modelJson(guestUuid(1));
    // The document is judged as a whole: a fault in an unrelated member such as note spoils it
    // too. Of two members with one name the last counts, so the good list followed by 7 is not a
    // list.
    const std::vector<std::pair<const char*, QByteArray>> versionedLists{
        {"no version", "{\"profiles\":[]}"},
        {"no list", "{\"version\":2}"},
        {"a list that is no array", "{\"version\":2,\"profiles\":{}}"},
        {"the version as a text", "{\"version\":\"2\",\"profiles\":[]}"},
        {"another member broken", "{\"version\":2,\"note\":[1,,2],\"profiles\":[]}"},
        {"a trailing comma", "{\"version\":2,\"profiles\":[],}"},
        {"a member name that is no text", "{\"version\":2,1:[],\"profiles\":[]}"},
        {"the last of two lists is no array", "{\"version\":2,\"profiles\":[" + model + "],\"profiles\":7}"},
        {"text after the object", "{\"version\":2,\"profiles\":[]}x"},
    };
    for (const auto& [name, bytes] : versionedLists) {
        SCOPED_TRACE(name);
        Input input = folder.input();
        input.profiles = SavedData::data(bytes);
        EXPECT_EQ(makeSnapshot(input).issues,
                  (std::vector<Issue>{{Source::models, std::nullopt, Reason::invalidContainer}}));
    }
    // Read as the JSON reader reads them: a name written with escapes, the
    // last of two lists.
    const std::vector<QByteArray> readable{
        QByteArray("{\"\\u0070rofiles\":[" + model + "],\"version\":2}"),
        QByteArray("{\"version\":1,\"profiles\":7,\"profiles\":[" + model + "],\"version\":2}")};
    for (const QByteArray& bytes : readable) {
        SCOPED_TRACE(bytes.left(40).toStdString());
        Input input = folder.input();
        input.profiles = SavedData::data(bytes);
        const auto snapshot = makeSnapshot(input);
        EXPECT_TRUE(snapshot.issues.empty());
        EXPECT_EQ(identities(snapshot), (std::vector<std::string>{"modelProfile/" + lowerText(guestUuid(1))}));
    }

    // A settings value over 32 MiB is refused before it is parsed.
    Input input = folder.input();
    // The brackets bring this to two bytes over 32 MiB. It is a valid empty list otherwise, so the
    // size is the one thing that can raise the issue.
    input.servers = SavedData::data(QByteArray("[") + QByteArray(32 * 1024 * 1024, ' ') + "]");
    EXPECT_EQ(makeSnapshot(input).issues,
              (std::vector<Issue>{{Source::servers, std::nullopt, Reason::invalidContainer}}));
}

// Checks the list reader on its own. A name asks for that member of an object, no name asks for a
// bare array, and elements come back in order without being judged.
TEST(GuestSnapshot, RecordsOfAList)
{
    using DesktopCloudRepositoryAdapter::records;
    EXPECT_EQ(records(R"( {"sessions":[{"a":1}, 2 ,"x"],"version":2} )", QStringLiteral("sessions")),
              (std::vector<Json>{Json{{"a", 1}}, Json(2), Json("x")}));
    EXPECT_EQ(records("[]", std::nullopt), std::vector<Json>{});
    // Two kinds of failure: text that is not JSON throws DecodingError, while sound JSON of the
    // wrong shape throws FileReadError, whichever of the two shapes was asked for.
    EXPECT_THROW(records("[1,]", std::nullopt), DecodingError);
    EXPECT_THROW(records(R"({"version":2,"sessions":[]})", std::nullopt),
                 DesktopCloudRepositoryAdapter::FileReadError);
    EXPECT_THROW(records("[]", QStringLiteral("sessions")), DesktopCloudRepositoryAdapter::FileReadError);
}

// The snapshot changes nothing it reads: the settings file and the history
// folder hold the same bytes and names afterwards.
TEST(GuestSnapshot, WritesNothing)
{
    const GuestFolder folder;
    folder.writeOperations({opsConversation(1)});
    folder.writeLegacy({legacyConversation(2)});
    const auto settings = makeTemporarySettings();
    settings->setData(DesktopCloudRepositoryAdapter::serversKey,
                      arrayBytes({serverJson(guestUuid(3), QStringLiteral("linux"))}));
    // Comes before the first look at the file, so that a write still pending does not land between
    // the two readings and pass for a change.
    settings->sync();
    // Reads everything afresh at each call. The folder listings include hidden names, so a lock or
    // temporary file left behind shows up even when the files themselves are unchanged.
    const auto contents = [&] {
        std::vector<QByteArray> out;
        for (const QString& path : {folder.operationsPath(), folder.legacyPath(), settings->filePath()}) {
            QFile file(path);
            out.push_back(file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("unreadable"));
        }
        out.push_back(QDir(folder.path(QString())).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                          .join(u',')
                          .toUtf8());
        out.push_back(QDir(folder.path(QStringLiteral("ai-operations-v2")))
                          .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                          .join(u',')
                          .toUtf8());
        return out;
    };
    const auto before = contents();
    Input input = folder.input();
    input.servers = DesktopCloudRepositoryAdapter::savedData(DesktopCloudRepositoryAdapter::serversKey, *settings);
    // One conversation from each history and one server. Without this the comparison below would
    // also hold for a snapshot that read nothing.
    EXPECT_EQ(makeSnapshot(input).payloads.size(), 3u);
    EXPECT_EQ(contents(), before);
}

// History files are read through the guarded file layer: anything but a
// regular file of this user with one link and at most 32 MiB is refused and
// said so; a missing file is nothing.
TEST(GuestSnapshot, HistoryFilesThatCannotBeReadSafely)
{
    // Each source's empty document padded to exactly 32 MiB.
    const auto atTheLimit = [](Source source) {
        // Spaces after the value are legal JSON, so the padded document still reads as an empty
        // list. For the earlier history that is 2 bytes and 33,554,430 spaces. The assistant's
        // history needs its versioned object instead.
        QByteArray document("[]");
        if (source == Source::operations)
            document = R"({"version":2,"sessions":[]})";
        document.append(QByteArray(DesktopCloudRepositoryAdapter::maximumSourceBytes - document.size(), ' '));
        return document;
    };
    using Make = std::function<void(const GuestFolder&, const QString& path, const QByteArray& full)>;
    // How to put something at the history path, and whether it must be refused. An ASSERT inside
    // make leaves only that function, not the whole test.
    struct Case {
        const char* name;
        Make make;
        bool refused;
    };
    const std::vector<Case> cases{
        {"missing", [](const GuestFolder&, const QString&, const QByteArray&) {}, false},
        {"a symbolic link to a good file",
         [](const GuestFolder& folder, const QString& path, const QByteArray&) {
             GuestFolder::write(folder.path(QStringLiteral("elsewhere.json")), "[]");
             // The target is a good, empty history, so the refusal can come only from the link.
             ASSERT_EQ(::symlink(QFile::encodeName(folder.path(QStringLiteral("elsewhere.json"))).constData(),
                                 QFile::encodeName(path).constData()),
                       0);
         },
         true},
        {"a second hard link",
         [](const GuestFolder& folder, const QString& path, const QByteArray&) {
             GuestFolder::write(path, "[]");
             // The second name raises the link count to 2, which is enough for a refusal although
             // the path itself is a regular file.
             ASSERT_EQ(::link(QFile::encodeName(path).constData(),
                              QFile::encodeName(folder.path(QStringLiteral("copy.json"))).constData()),
                       0);
         },
         true},
        {"a folder", [](const GuestFolder&, const QString& path, const QByteArray&) { ASSERT_TRUE(QDir().mkpath(path)); },
         true},
        {"a pipe",
         [](const GuestFolder&, const QString& path, const QByteArray&) {
             // A plain open of a pipe for reading waits until someone writes. A reader that lets
             // this happen hangs the test here instead of failing it.
             ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
         },
         true},
        {"one byte over 32 MiB",
         [](const GuestFolder&, const QString& path, const QByteArray& full) { GuestFolder::write(path, full + " "); },
         true},
        {"exactly 32 MiB",
         [](const GuestFolder&, const QString& path, const QByteArray& full) { GuestFolder::write(path, full); },
         false},
    };
    for (const Source source : {Source::operations, Source::legacy}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " as " + rawValue(source).toStdString());
            // A new folder for each case, since the links, pipes and folders of one case would be
            // in the way of the next.
            const GuestFolder folder;
            const QString path = source == Source::operations ? folder.operationsPath() : folder.legacyPath();
            c.make(folder, path, atTheLimit(source));
            const auto snapshot = makeSnapshot(folder.input());
            if (c.refused) {
                // Exactly one issue: the other history is missing, which adds none. The reason is
                // unreadableSource, apart from invalidContainer for files that were read but made
                // no sense.
                EXPECT_EQ(snapshot.issues, (std::vector<Issue>{{source, std::nullopt, Reason::unreadableSource}}));
            } else {
                EXPECT_TRUE(snapshot.issues.empty());
            }
        }
    }
}

// A history file of another user is refused. As root the fixture gives its
// file away; otherwise a file of root's stands in.
TEST(GuestSnapshot, AHistoryFileOfAnotherUserIsRefused)
{
    const GuestFolder folder;
    Input input = folder.input();
    // Only root may give a file away, and root could read the file afterwards, so a refusal here
    // must come from checking the owner and not from a failed open.
    if (::geteuid() == 0) {
        folder.writeLegacy({legacyConversation(1)});
        ASSERT_EQ(::chown(QFile::encodeName(folder.legacyPath()).constData(), 65534, 65534), 0);
    } else {
        struct stat info {};
        ASSERT_EQ(::stat("/etc/passwd", &info), 0);
        ASSERT_NE(info.st_uid, ::geteuid());
        ASSERT_EQ(info.st_nlink, 1u);
        input.legacy = QStringLiteral("/etc/passwd");
    }
    // The reason tells the two outcomes apart: had the file been read, its text would have been an
    // invalid container.
    EXPECT_EQ(makeSnapshot(input).issues,
              (std::vector<Issue>{{Source::legacy, std::nullopt, Reason::unreadableSource}}));
}

TEST(GuestSnapshot, ReadsLocalFilesThroughTheGuardedLayer)
{
    const GuestFolder folder;
    // A missing file and a missing folder on the way to it are both no value, not an error. A file
    // that exists gives a value even when it has no bytes, so callers can tell the two apart.
    EXPECT_EQ(DesktopCloudRepositoryAdapter::readLocalFile(folder.legacyPath()), std::nullopt);
    EXPECT_EQ(DesktopCloudRepositoryAdapter::readLocalFile(folder.path(QStringLiteral("no/such/folder/file"))),
              std::nullopt);
    GuestFolder::write(folder.legacyPath(), "");
    EXPECT_EQ(DesktopCloudRepositoryAdapter::readLocalFile(folder.legacyPath()), QByteArray(""));
    // The target is relative and resolves from the folder that holds the link. Its file was just
    // read without trouble, so the link is what gets refused.
    ASSERT_EQ(::symlink("ai-conversations-v1.json", QFile::encodeName(folder.path(QStringLiteral("link"))).constData()), 0);
    try {
        DesktopCloudRepositoryAdapter::readLocalFile(folder.path(QStringLiteral("link")));
        ADD_FAILURE() << "a link was followed";
    } catch (const DesktopCloudRepositoryAdapter::FileReadError& error) {
        EXPECT_EQ(error.value(), DesktopCloudRepositoryAdapter::FileReadError::Case::corruptFile);
    }
}

// The check before every record ends the snapshot with its own error, and
// nothing is returned; so does the task's stop, at once and between the
// sources.
TEST(GuestSnapshot, CancellationLeavesNoPartialResult)
{
    // A type of the test's own: catching exactly this one shows that the check's exception comes
    // through unchanged and is not turned into a record issue.
    struct Stop : std::exception {};
    const GuestFolder folder;
    std::vector<AIConversationSession> sessions;
    for (int n = 0; n < 50; ++n)
        sessions.push_back(legacyConversation(n));
    folder.writeLegacy(sessions);
    Input input = folder.input();
    input.servers = SavedData::data(arrayBytes({serverJson(guestUuid(900), QStringLiteral("linux"))}));

    // The check fails at its 20th call, with the legacy records under way.
    for (const int failingCall : {1, 20, 60}) {
        SCOPED_TRACE(failingCall);
        // The counter is shared because the callback is copied along with the input; each copy
        // must count on the same number.
        auto calls = std::make_shared<std::atomic<int>>(0);
        input.cancellationCheck = [calls, failingCall] {
            // Fails at the given call and at each later one. Only 51 records are saved here, so
            // the case of 60 also requires more checks than one for each record.
            if (++*calls >= failingCall)
                throw Stop();
        };
        EXPECT_THROW(makeSnapshot(input), Stop);
    }

    // The task's own stop: before anything is read.
    input.cancellationCheck = [] { throw std::logic_error("a record was read after the stop"); };
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(waitFor(DesktopCloudRepositoryAdapter::snapshot(input, stopped.get_token())), CancellationError);

    // Requested while the records are processed (from the worker, at the
    // tenth record): the snapshot fails with the cancellation error.
    std::stop_source running;
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The callback returns normally and merely requests the stop, so the snapshot has to notice
    // the token itself. running is captured by reference, which holds because waitFor does not
    // return before the work has ended.
    input.cancellationCheck = [calls, &running] {
        if (++*calls == 10)
            running.request_stop();
    };
    // The request comes at call 10 of a run over 51 records, so work is left, and the error must
    // replace the records already taken.
    EXPECT_THROW(waitFor(DesktopCloudRepositoryAdapter::snapshot(input, running.get_token())), CancellationError);
}

// Uses the cancellation check as a probe: it records the thread on which the records are
// processed.
TEST(GuestSnapshot, RunsOnAWorker)
{
    const GuestFolder folder;
    folder.writeLegacy({legacyConversation(1)});
    Input input = folder.input();
    auto threads = std::make_shared<std::vector<QThread*>>();
    auto mutex = std::make_shared<std::mutex>();
    // The list and its mutex are shared with the callback's copies, and the lock is needed because
    // the calls come from a thread other than the test's.
    input.cancellationCheck = [threads, mutex] {
        const std::lock_guard lock(*mutex);
        threads->push_back(QThread::currentThread());
    };
    const auto snapshot = waitFor(DesktopCloudRepositoryAdapter::snapshot(input));
    EXPECT_EQ(snapshot.payloads.size(), 1u);
    // An empty list would let the loop below pass without having compared anything.
    ASSERT_FALSE(threads->empty());
    // The pointers are compared and never dereferenced, since a worker may be gone by now.
    for (QThread* thread : *threads)
        EXPECT_NE(thread, QThread::currentThread());
}

} // namespace
} // namespace tw
