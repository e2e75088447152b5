// The investigation repository over temporary folders: the listing's bounds
// and order, the guarded checks of records and journals (links, hard links,
// sizes, foreign ids), recording evidence from read results (redaction and
// bounds, scope, the 64-item and 1 MiB trims, nothing written on a refusal)
// and the permissions it leaves.

#include "ai/history/AIOpsInvestigationRepository.h"
#include "foundation/SecureFile.h"
#include "foundation/UnicodeText.h"
#include "ai/history/HistoryTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

using namespace tw;
using namespace tw::test;

namespace {

using Case = AIOpsInvestigationStorageError::Case;

// Fails the test without ending it when the statement does not throw or throws with another case.
// An exception of another type is not caught here and leaves the test body. Commas in the
// statement must stand inside parentheses, as in a call's arguments, because the preprocessor does
// not treat braces as grouping. The do/while(0) makes the macro a single statement, so it can be
// used in an if branch.
#define EXPECT_STORAGE_ERROR(statement, expected)                                                                      \
    do {                                                                                                               \
        try {                                                                                                          \
            statement;                                                                                                 \
            ADD_FAILURE() << #statement " did not throw";                                                              \
        } catch (const AIOpsInvestigationStorageError& error) {                                                        \
            EXPECT_EQ(error.errorCase(), expected) << #statement;                                                      \
        }                                                                                                              \
    } while (0)

// Gives each test its own temporary root and a repository with a clock the test controls. The
// order of the members matters: folder is built from root, and repository from folder. The clock
// lambda reads "now" through this, so a test moves time forward by assigning to it. The folder
// itself is not created here, which lets tests see what happens while it is missing.
class InvestigationRepositoryTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    QString folder = root.path() + QStringLiteral("/ai-agent-events-v1");
    Date now = Date::fromReferenceSeconds(5000);
    AIOpsInvestigationRepository repository{folder, [this] { return now; }};

    // Paths use the repository's own naming functions, so a file planted by a test lies exactly
    // where load and validateJournal look for it.
    QString recordPath(const QUuid& id) const { return folder + u'/' + AIOpsInvestigationRepository::recordFileName(id); }
    QString journalPath(const QUuid& id) const
    {
        return folder + u'/' + AIOpsInvestigationRepository::journalFileName(id);
    }

    // Sets a file's modification time (seconds since 1970).
    static void touch(const QString& path, qint64 unixSeconds)
    {
        // The first entry is the access time and the second the modification time. A failed ASSERT
        // returns only from this helper; the calling test is marked as failed but runs on.
        const struct timeval times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
        ASSERT_EQ(::utimes(QFile::encodeName(path).constData(), times), 0);
    }

    // Saves a default record under a new id and returns the id. A modifiedAt of 0 means "leave the
    // time of saving", so tests that depend on order pass explicit times.
    QUuid storedRecord(qint64 modifiedAt = 0)
    {
        const QUuid id = makeUuid();
        repository.save(makeRecord(id));
        if (modifiedAt)
            touch(recordPath(id), modifiedAt);
        return id;
    }

    // Without a result the receipt stands for a rejected call. With one, the result's session,
    // turn and tool are overwritten to match the receipt, because recordEvidence refuses a
    // mismatch; a test that wants a mismatch changes the receipt afterwards.
    AIOpsHostReadReceipt receiptFor(const QUuid& session, std::optional<AIOpsReadToolResult> result = std::nullopt)
    {
        const QUuid turn = makeUuid();
        if (result) {
            result->sessionID = session;
            result->turnID = turn;
            result->tool = AIReadToolName::listAssets;
        }
        return AIOpsHostReadReceipt{session, turn, AIReadToolName::listAssets, std::move(result)};
    }

    // The same text serves as stable identifier and as source key, so a redactor that blanks one
    // blanks the other too. With "linux:host-0" or "linux:host-1" the asset falls within the scope
    // of a default record.
    static AIOpsReadToolResult::ListedAsset listed(const QString& stableID, const QString& name = QStringLiteral("web-01"))
    {
        // The listed identity is built by the gateway; a blank one cannot be
        // made, so tests that need odd identifiers build the nearest valid one.
        return AIOpsReadToolResult::ListedAsset{*AIAssetID::make(AIAssetKind::linuxHost, stableID), name,
                                                *AIObservationSource::make(AIObservationSourceKind::linux, stableID),
                                                QStringLiteral("2025-03-01T08:15:30Z")};
    }
};

// Reading before anything was saved is a normal state and not an error: the listing is empty, load
// returns nothing and validateJournal returns without throwing.
TEST_F(InvestigationRepositoryTest, MissingOrEmptyFolderListsNothing)
{
    EXPECT_EQ(repository.summaries(), AIOpsInvestigationListing{});
    EXPECT_FALSE(repository.load(makeUuid()).has_value());
    repository.validateJournal(makeUuid());
    EXPECT_FALSE(QFileInfo::exists(folder)) << "reading must create nothing";
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_EQ(repository.summaries(), AIOpsInvestigationListing{});
}

// Two separate bounds set isLimited: more than 100 records, of which the newest 100 are kept, and
// more than 1,024 folder entries. Entries of any kind count towards the second, so 1,030 notes
// limit the listing although it holds no record.
TEST_F(InvestigationRepositoryTest, ListingBoundsAt1024EntriesAnd100Records)
{
    struct Case {
        const char* name;
        int records;
        int otherEntries;
        size_t expectedIDs;
        bool limited;
    };
    const Case cases[] = {
        {"exactly 100 records", 100, 0, 100, false},
        {"101 records", 101, 0, 100, true},
        {"1,024 entries", 0, 1024, 0, false},
        {"1,030 entries of other kinds", 0, 1030, 0, true},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        // Each row uses a repository over its own folder, since a file left by another row would
        // shift the exact counts.
        AIOpsInvestigationRepository repo(dir.path());
        std::vector<QUuid> newestFirst;
        for (int i = 0; i < c.records; ++i) {
            const QUuid id = makeUuid();
            repo.save(makeRecord(id));
            // Times rise by one second per record, so the last one saved is the newest. Inserting
            // at the front keeps the expected list newest first without relying on how fast the
            // files are written.
            touch(dir.path() + u'/' + AIOpsInvestigationRepository::recordFileName(id), 1'700'000'000 + i);
            newestFirst.insert(newestFirst.begin(), id);
        }
        for (int i = 0; i < c.otherEntries; ++i)
            ASSERT_TRUE(writeBytes(dir.path() + QStringLiteral("/note-%1.txt").arg(i), "x"));
        const AIOpsInvestigationListing listing = repo.summaries();
        EXPECT_EQ(listing.ids.size(), c.expectedIDs) << c.name;
        EXPECT_EQ(listing.isLimited, c.limited) << c.name;
        EXPECT_EQ(listing.unreadableCount, 0) << c.name;
        // For 101 records this cuts the last entry, the one saved first with time 1,700,000,000,
        // so the comparison also proves that the oldest is the one left out. In the other rows the
        // size does not change.
        newestFirst.resize(c.expectedIDs);
        EXPECT_EQ(listing.ids, newestFirst) << c.name << ": the newest, newest first";
    }
}

// An id is placed by the later modification time of its record and its journal, and either file
// alone is enough to list it.
TEST_F(InvestigationRepositoryTest, ListingOrdersByTheNewerFileAndIgnoresOtherNames)
{
    const QUuid older = storedRecord(1'700'000'000);
    // By its record alone this id would come after "older" (1,699,990,000 against 1,700,000,000).
    // Its journal at 1,700,000,600 moves it to the front.
    const QUuid journalled = storedRecord(1'699'990'000);
    ASSERT_TRUE(writeBytes(journalPath(journalled), "{}\n"));
    touch(journalPath(journalled), 1'700'000'600); // journal at 10:00, record at 09:00
    const QUuid journalOnly = makeUuid();
    // The listing does not need a record beside a journal, so this id appears although load would
    // find nothing for it.
    ASSERT_TRUE(writeBytes(journalPath(journalOnly), "{}\n"));
    touch(journalPath(journalOnly), 1'600'000'000);
    // Ignored, not unreadable: another ending, a stem that is no UUID, a
    // hidden record.
    ASSERT_TRUE(writeBytes(folder + QStringLiteral("/readme.md"), "x"));
    ASSERT_TRUE(writeBytes(folder + QStringLiteral("/not-a-uuid.history.json"), "x"));
    ASSERT_TRUE(writeBytes(folder + QStringLiteral("/.") + AIOpsInvestigationRepository::recordFileName(makeUuid()), "x"));
    // An upper-case name reads as the same kind of id.
    const QUuid upper = makeUuid();
    repository.save(makeRecord(upper));
    // The repository writes names in lower case, so the file is saved first and then renamed to
    // get an upper-case stem.
    ASSERT_TRUE(QFile::rename(recordPath(upper), folder + u'/' + uuidText(upper) + QStringLiteral(".history.json")));
    touch(folder + u'/' + uuidText(upper) + QStringLiteral(".history.json"), 1'500'000'000);

    // Expected from newest to oldest: 1,700,000,600 for the journal, then 1,700,000,000,
    // 1,600,000,000 and 1,500,000,000.
    const AIOpsInvestigationListing listing = repository.summaries();
    // The upper-case file is listed but its record is not where load looks.
    EXPECT_EQ(listing.ids, (std::vector<QUuid>{journalled, older, journalOnly, upper}));
    EXPECT_EQ(listing.unreadableCount, 0);
    EXPECT_FALSE(listing.isLimited);
}

// Each row plants one bad file and then checks three things: the listing counts it as unreadable
// and leaves out its id, the matching read throws the expected case, and a refused record is not
// overwritten by new evidence.
TEST_F(InvestigationRepositoryTest, UnsafeOrOversizedFilesAreUnreadableAndRefused)
{
    using E = AIOpsInvestigationStorageError::Case;
    // The link leads to a valid record, but of another id. Expecting unsafeFile and not
    // invalidRecord shows that the link is refused as such, before the content is judged.
    const auto linked = [this] {
        const QUuid target = storedRecord();
        const QUuid id = makeUuid();
        EXPECT_TRUE(QFile::link(recordPath(target), recordPath(id)));
        // The target itself stays readable.
        return id;
    };
    // The second name is not a record name, so the listing ignores it and the unreadable count
    // stays at one. The record itself is refused because its file can be reached under another
    // name.
    const auto hardLinked = [this] {
        const QUuid id = storedRecord();
        EXPECT_EQ(::link(QFile::encodeName(recordPath(id)).constData(),
                         QFile::encodeName(folder + QStringLiteral("/second")).constData()),
                  0);
        return id;
    };
    const auto oversized = [this] {
        const QUuid id = makeUuid();
        QFile file(recordPath(id));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Growing the file with resize gives it the needed size, one byte over 1 MiB, without
        // building that much content.
        file.resize(AIOpsInvestigationRepository::maximumRecordBytes + 1);
        return id;
    };
    // The content is a well-formed record whose id differs from the one in the file name, so load
    // has to compare the two.
    const auto foreignID = [this] {
        const QUuid id = makeUuid();
        EXPECT_TRUE(writeBytes(recordPath(id), json::encodeBytes(makeRecord(makeUuid()))));
        return id;
    };
    const auto version2 = [this] {
        const QUuid id = makeUuid();
        AIOpsInvestigationRecord record = makeRecord(id);
        record.version = 2;
        // Written directly to disk because save refuses a record of version 2.
        EXPECT_TRUE(writeBytes(recordPath(id), json::encodeBytes(record)));
        return id;
    };
    const auto folderRecord = [this] {
        const QUuid id = makeUuid();
        EXPECT_TRUE(QDir().mkpath(recordPath(id)));
        return id;
    };
    // The record beside the journal is valid, so the size of the journal, one byte over 20 MiB, is
    // the only thing wrong.
    const auto bigJournal = [this] {
        const QUuid id = storedRecord();
        QFile file(journalPath(id));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.resize(AIOpsInvestigationRepository::maximumJournalBytes + 1);
        return id;
    };
    const auto linkedJournal = [this] {
        const QUuid id = storedRecord();
        // The link points to the existing record, so it is not a dangling one; the journal is
        // refused for being a link.
        EXPECT_TRUE(QFile::link(recordPath(id), journalPath(id)));
        return id;
    };
    // Each row sets exactly one of the two expected errors: the first for load, the second for
    // validateJournal. The loop relies on this, since it dereferences the second whenever the
    // first is empty.
    const std::tuple<const char*, std::function<QUuid()>, std::optional<E>, std::optional<E>> cases[] = {
        {"record is a symbolic link", linked, E::unsafeFile, std::nullopt},
        {"record has a second hard link", hardLinked, E::unsafeFile, std::nullopt},
        {"record of 1,048,577 bytes", oversized, E::invalidRecord, std::nullopt},
        {"record of another id", foreignID, E::invalidRecord, std::nullopt},
        {"record of version 2", version2, E::invalidRecord, std::nullopt},
        {"record is a folder", folderRecord, E::unsafeFile, std::nullopt},
        {"journal of 20,971,521 bytes", bigJournal, std::nullopt, E::invalidRecord},
        {"journal is a symbolic link", linkedJournal, std::nullopt, E::unsafeFile},
    };
    for (const auto& [name, plant, loadError, journalError] : cases) {
        // The folder is emptied for each row because the unreadable count must be exactly one. It
        // is created again here since several planters write straight into it without calling
        // save.
        ASSERT_TRUE(QDir(folder).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(folder));
        const QUuid id = plant();
        const QByteArray before = fileBytes(recordPath(id));
        const AIOpsInvestigationListing listing = repository.summaries();
        // A bad journal also keeps its id out of the listing, even though load still returns the
        // record, as the else branch below checks.
        EXPECT_EQ(std::count(listing.ids.begin(), listing.ids.end(), id), 0) << name;
        EXPECT_EQ(listing.unreadableCount, 1) << name;
        if (loadError) {
            // The record is checked again when evidence is added, so recordEvidence fails on the
            // same file as load does, and the bytes read beforehand must still be there.
            EXPECT_STORAGE_ERROR(repository.load(id), *loadError);
            // Evidence is never written over a refused file.
            EXPECT_THROW(repository.recordEvidence(receiptFor(id), {}, {}), AIOpsInvestigationStorageError) << name;
            EXPECT_EQ(fileBytes(recordPath(id)), before) << name;
        } else {
            EXPECT_TRUE(repository.load(id).has_value()) << name;
            EXPECT_STORAGE_ERROR(repository.validateJournal(id), *journalError);
        }
    }
}

// Two obstacles stand in for the folder: a plain file, then a symbolic link to a real directory.
// Both are refused as unsafeFile, unlike a missing folder, which counts as empty.
TEST_F(InvestigationRepositoryTest, FolderThatIsNoFolderIsUnsafeEverywhere)
{
    ASSERT_TRUE(writeBytes(folder, "not a folder"));
    EXPECT_STORAGE_ERROR(repository.summaries(), Case::unsafeFile);
    EXPECT_STORAGE_ERROR(repository.load(makeUuid()), Case::unsafeFile);
    EXPECT_STORAGE_ERROR(repository.save(makeRecord(makeUuid())), Case::unsafeFile);
    // The plain file has to go first, as the link takes the same name.
    ASSERT_TRUE(QFile::remove(folder));
    const QString elsewhere = root.path() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, folder));
    EXPECT_STORAGE_ERROR(repository.summaries(), Case::unsafeFile);
    EXPECT_STORAGE_ERROR(repository.save(makeRecord(makeUuid())), Case::unsafeFile);
    // The refused save must not have written through the link into the directory behind it.
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

TEST_F(InvestigationRepositoryTest, SaveKeepsTheFolderAndFilePrivate)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    // The folder starts out readable by others, so the test shows that save tightens an existing
    // folder and not just one it creates itself.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    const QUuid id = storedRecord();
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    // The mask 07777 keeps the set-id and sticky bits along with the permissions, so the mode must
    // be exactly owner-only with no extra bit.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(recordPath(id)).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_TRUE(repository.load(id).has_value());
    // Written compactly, ids upper case, in the file named in lower case.
    EXPECT_FALSE(fileBytes(recordPath(id)).contains('\n'));
    EXPECT_TRUE(fileBytes(recordPath(id)).contains(uuidText(id).toUtf8()));
}

// Evidence is only appended to a record that exists, and all checks come before the write: after
// each refusal the file is either still absent or unchanged byte for byte.
TEST_F(InvestigationRepositoryTest, EvidenceNeedsARecordAndRefusalsLeaveTheFile)
{
    const QUuid missing = makeUuid();
    EXPECT_STORAGE_ERROR(repository.recordEvidence(receiptFor(missing), {}, {}), Case::missingRecord);
    EXPECT_FALSE(QFileInfo::exists(recordPath(missing)));

    const QUuid id = storedRecord();
    const QByteArray before = fileBytes(recordPath(id));
    // All 101 entries name an asset that is in scope, so this result is not refused for leaving
    // the scope as the next one is.
    AIOpsReadToolResult tooMany;
    tooMany.assets = std::vector<AIOpsReadToolResult::ListedAsset>(101, listed(QStringLiteral("linux:host-0")));
    AIOpsReadToolResult outside;
    outside.assets = {listed(QStringLiteral("linux:host-9"))};

    EXPECT_STORAGE_ERROR(repository.recordEvidence(receiptFor(id, tooMany), {}, {}), Case::invalidRecord);
    EXPECT_STORAGE_ERROR(repository.recordEvidence(receiptFor(id, outside), {}, {}), Case::invalidRecord);
    // Starts from a receipt whose ids agree and swaps in an asset within scope, leaving the
    // differing turn as the only reason for refusal.
    AIOpsHostReadReceipt otherTurn = receiptFor(id, outside);
    otherTurn.result->turnID = makeUuid();
    otherTurn.result->assets = {listed(QStringLiteral("linux:host-0"))};
    EXPECT_STORAGE_ERROR(repository.recordEvidence(otherTurn, {}, {}), Case::invalidRecord);
    // The receipt names listAssets while its result claims getDockerLogs. The asset is again
    // within scope, so the tool alone is at odds.
    AIOpsHostReadReceipt otherTool = receiptFor(id, outside);
    otherTool.result->tool = AIReadToolName::getDockerLogs;
    otherTool.result->assets = {listed(QStringLiteral("linux:host-0"))};
    EXPECT_STORAGE_ERROR(repository.recordEvidence(otherTool, {}, {}), Case::invalidRecord);
    // One comparison at the end covers all four refused calls, because a write by any of them
    // would have changed the file.
    EXPECT_EQ(fileBytes(recordPath(id)), before);
}

// The same call stores both kinds of outcome: a receipt without a result becomes a rejected item
// with no collection and no assets, and one with a result becomes an item holding the listed
// assets. An empty redactor is accepted.
TEST_F(InvestigationRepositoryTest, RejectedCallAndListedAssets)
{
    const QUuid id = storedRecord();
    const AIOpsToolEvidence rejected = repository.recordEvidence(receiptFor(id), {}, {});
    EXPECT_EQ(rejected.outcome, AIOpsToolEvidence::Outcome::rejected);
    EXPECT_TRUE(rejected.assets.empty());
    EXPECT_FALSE(rejected.collection.has_value());
    EXPECT_FALSE(rejected.truncated);
    EXPECT_EQ(rejected.recordedAt, now);

    AIOpsReadToolResult result;
    result.collection = AICollectionResult::permissionDenied;
    result.truncated = true;
    AIOpsReadToolResult::ListedAsset secret = listed(QStringLiteral("linux:host-1"), QStringLiteral("web password=hunter2"));
    // A time that cannot be parsed does not refuse the evidence; the asset is stored without a
    // sample time.
    secret.sampledAt = QStringLiteral("yesterday");
    result.assets = {listed(QStringLiteral("linux:host-0")), secret};
    const auto redact = [](const QString& text) {
        // replace edits the string in place and the argument is const, so the work is done on a
        // copy.
        return QString(text).replace(QStringLiteral("hunter2"), QStringLiteral("[REDACTED]"));
    };
    // Moving the clock on by a second lets the later check of updatedAt tell this write from the
    // first one.
    now = now.addingSeconds(1);
    const AIOpsToolEvidence returned = repository.recordEvidence(receiptFor(id, result), {}, redact);
    ASSERT_EQ(returned.assets.size(), 2u);
    EXPECT_EQ(returned.collection, AICollectionResult::permissionDenied);
    EXPECT_TRUE(returned.truncated);
    EXPECT_EQ(returned.assets[0].sampledAt, parseInternetDateTime(u"2025-03-01T08:15:30Z"));
    // A listing carries no status per asset, so listed assets take the collection of the whole
    // result and have no status.
    EXPECT_EQ(returned.assets[0].collection, AICollectionResult::permissionDenied);
    EXPECT_FALSE(returned.assets[0].status.has_value());
    EXPECT_EQ(returned.assets[1].displayName, QStringLiteral("web password=[REDACTED]"));
    EXPECT_FALSE(returned.assets[1].sampledAt.has_value());

    const auto stored = repository.load(id);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->evidence.size(), 2u);
    // Items are kept in the order they were recorded, and the returned value equals what was
    // stored, so a caller can use it without loading the record again.
    EXPECT_EQ(stored->evidence[0], rejected);
    EXPECT_EQ(stored->evidence[1], returned);
    EXPECT_EQ(stored->updatedAt, now);
    EXPECT_FALSE(fileBytes(recordPath(id)).contains("hunter2"));
}

// When a result carries an observation, the evidence holds the observed asset alone: host 0 is
// listed in the result, yet only host 1 is stored. Its status and time come from the observation,
// and its name from the map passed by the caller.
TEST_F(InvestigationRepositoryTest, ObservationReplacesListedAssetsAndIsNamedFromTheWorkspace)
{
    const QUuid id = storedRecord();
    AIOpsReadToolResult result;
    result.assets = {listed(QStringLiteral("linux:host-0"))};
    AIOpsHostReadReceipt receipt = receiptFor(id, result);
    receipt.result->observation =
        *AIObservation::make(id, receipt.turnID, hostID(1), *AIObservationSource::make(AIObservationSourceKind::linux, u"k"),
                             Date::fromReferenceSeconds(4990), AIObservationStatus::degraded, AICollectionResult::observed,
                             std::nullopt);
    const AIOpsToolEvidence named = repository.recordEvidence(receipt, {{hostID(1), QStringLiteral("db-01")}}, {});
    ASSERT_EQ(named.assets.size(), 1u);
    EXPECT_EQ(named.assets[0].assetID, hostID(1));
    EXPECT_EQ(named.assets[0].displayName, QStringLiteral("db-01"));
    EXPECT_EQ(named.assets[0].status, AIObservationStatus::degraded);
    EXPECT_EQ(named.assets[0].sampledAt, Date::fromReferenceSeconds(4990));
    // The sample was taken at 4990 and the clock stands at 5000, an age of 10 seconds and well
    // within the 60-second edge.
    EXPECT_EQ(named.assets[0].freshness(now), AIFreshness::fresh);

    const AIOpsToolEvidence unnamed = repository.recordEvidence(receipt, {}, {});
    // An asset missing from the name map gets the text of its kind as display name, so it is never
    // stored without one.
    EXPECT_EQ(unnamed.assets[0].displayName, QStringLiteral("linuxHost"));

    // The result still matches the receipt; only the observation inside it names another session,
    // so the observation's own ids have to be checked as well.
    AIOpsHostReadReceipt foreign = receipt;
    foreign.result->observation =
        *AIObservation::make(makeUuid(), receipt.turnID, hostID(1), *AIObservationSource::make(AIObservationSourceKind::linux, u"k"),
                             std::nullopt, AIObservationStatus::unknown, AICollectionResult::unreachable, std::nullopt);
    EXPECT_STORAGE_ERROR(repository.recordEvidence(foreign, {}, {}), Case::invalidRecord);
}

// Stored texts are cut to 256 bytes of UTF-8 at a character boundary, and the scope check works on
// identifiers after redaction, not on those the result brought in.
TEST_F(InvestigationRepositoryTest, StoredTextsAreBoundedAndARefusedIdentifierIsRedacted)
{
    const auto identity = AIOpsInvestigationRepository::Redactor();
    struct Bound {
        const char* name;
        QString text;
        qsizetype characters;
    };
    // At four bytes each, 64 of these fill the 256 bytes exactly.
    const QString fourByte = QString::fromUcs4(U"\U0001F600");
    // Three emoji of four bytes and two joiners of three make 18 bytes. Fourteen of these
    // characters take 252 bytes; the four bytes left would hold the first emoji of a fifteenth,
    // but that would split it, so the result ends at 14.
    const QString family = QString::fromUcs4(U"\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one character, 18 bytes
    const Bound cases[] = {
        {"300 ASCII characters", QString(300, u'a'), 256},
        {"200 four-byte characters", fourByte.repeated(200), 64},
        {"never splits a character", family.repeated(15), 14},
        {"short text unchanged", QStringLiteral("web-01"), 6},
    };
    for (const Bound& c : cases) {
        const QString bounded = AIOpsInvestigationRepository::boundedRedacted(c.text, identity);
        EXPECT_EQ(graphemeCount(bounded), c.characters) << c.name;
        EXPECT_LE(bounded.toUtf8().size(), 256) << c.name;
        // The bounded text is a plain prefix: the end is cut off and no ellipsis or other mark is
        // added.
        EXPECT_TRUE(c.text.startsWith(bounded)) << c.name;
    }

    // A listed identifier that redaction leaves blank is stored as
    // "[REDACTED]" and then fails the scope check unless scoped that way.
    AIOpsInvestigationRecord record = makeRecord(makeUuid());
    // Puts an asset with the replacement text itself into the scope, the only way evidence with a
    // fully redacted identifier can be accepted.
    record.assets.push_back(observedAsset(*AIAssetID::make(AIAssetKind::linuxHost, u"[REDACTED]")));
    repository.save(record);
    AIOpsReadToolResult result;
    result.assets = {listed(QStringLiteral("token-abc"), QString(300, u'n'))};
    // Blanks the identifier and the source key, which share the text "token-abc", but leaves the
    // long display name alone, so redaction and the length bound can be checked separately.
    const auto blank = [](const QString& text) { return text.contains(u"token") ? QStringLiteral("   ") : text; };
    const AIOpsToolEvidence evidence = repository.recordEvidence(receiptFor(record.id, result), {}, blank);
    EXPECT_EQ(evidence.assets[0].assetID.stableID(), QStringLiteral("[REDACTED]"));
    EXPECT_EQ(evidence.assets[0].displayName, QString(256, u'n'));
    EXPECT_FALSE(evidence.assets[0].source.has_value()) << "a source key redacted blank is left out";
    // The same result against a default scope, which lacks the "[REDACTED]" asset, is refused.
    const QUuid unscoped = storedRecord();
    EXPECT_STORAGE_ERROR(repository.recordEvidence(receiptFor(unscoped, result), {}, blank), Case::invalidRecord);
}

// Two limits trim evidence from the oldest end and set evidenceTruncated: the count of 64 items
// and the encoded size of 1 MiB. Prompts and assets are not cut to make room, so a record too
// large without any evidence is refused.
TEST_F(InvestigationRepositoryTest, EvidenceTrimmedTo64ItemsAndTo1MiB)
{
    const QUuid id = storedRecord();
    // Ids are kept in the order of recording, so after 65 appends recorded[0] is the one that must
    // be gone.
    std::vector<QUuid> recorded;
    for (int i = 0; i < 65; ++i)
        recorded.push_back(repository.recordEvidence(receiptFor(id), {}, {}).id);
    auto stored = repository.load(id);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->evidence.size(), 64u);
    EXPECT_EQ(stored->evidence.front().id, recorded[1]) << "the oldest goes";
    EXPECT_EQ(stored->evidence.back().id, recorded[64]);
    EXPECT_TRUE(stored->evidenceTruncated);

    // 64 items of 100 assets with 256-byte names: far over 1 MiB encoded.
    AIOpsInvestigationRecord big = makeRecord(makeUuid(), 100);
    // The names alone come to 100 × 256 × 64 = 1,638,400 bytes across the evidence, against a
    // limit of 1,048,576.
    for (AIOpsEvidenceAsset& asset : big.assets)
        asset.displayName = QString(256, u'd');
    for (int i = 0; i < 64; ++i)
        big.evidence.push_back(makeEvidence(big, big.assets));
    // Both premises are asserted: isValid does not look at the encoded size, so the record is
    // valid and yet too large, and only save can bring it down.
    ASSERT_TRUE(big.isValid());
    ASSERT_GT(json::encodeBytes(big).size(), AIOpsInvestigationRepository::maximumRecordBytes);
    // save takes out evidence to fit the file, and the copy shows that this happens on its own
    // data and not on the caller's record.
    const AIOpsInvestigationRecord copy = big;
    repository.save(big);
    EXPECT_EQ(big, copy) << "the caller's record is unchanged";
    EXPECT_LE(QFileInfo(recordPath(big.id)).size(), AIOpsInvestigationRepository::maximumRecordBytes);
    const auto trimmed = repository.load(big.id);
    ASSERT_TRUE(trimmed);
    EXPECT_TRUE(trimmed->evidenceTruncated);
    ASSERT_FALSE(trimmed->evidence.empty());
    EXPECT_LT(trimmed->evidence.size(), 64u);
    EXPECT_EQ(trimmed->evidence.back().id, big.evidence.back().id) << "the newest stay";
    // One more item fits: the next append trims again and keeps working.
    EXPECT_NO_THROW(repository.recordEvidence(receiptFor(big.id), {}, {}));

    // A record that cannot fit without evidence is refused, nothing written.
    AIOpsInvestigationRecord hopeless = makeRecord(makeUuid());
    for (int i = 0; i < 64; ++i)
        hopeless.prompts.push_back(AIOpsHistoryPrompt{makeUuid(), std::nullopt, QString(4096, QChar(1)), now});
    // The record had a prompt before the loop added 64, so it is cut back to the limit to remain
    // valid.
    hopeless.prompts.resize(64);
    ASSERT_TRUE(hopeless.isValid());
    // There is no evidence here that could be dropped to make the record fit, so save throws and
    // leaves no file behind.
    EXPECT_STORAGE_ERROR(repository.save(hopeless), Case::invalidRecord);
    EXPECT_FALSE(QFileInfo::exists(recordPath(hopeless.id)));

    AIOpsInvestigationRecord invalid = makeRecord(makeUuid());
    invalid.version = 2;
    // save checks validity as well as size, so a record that load would refuse is not written in
    // the first place.
    EXPECT_STORAGE_ERROR(repository.save(invalid), Case::invalidRecord);
}

} // namespace
