/*
 * Reads, writes and lists investigation records in one folder and appends tool evidence to them.
 * Calls to the file layer mostly run inside guarded(), which turns its refusals into storage cases
 * and lets system failures through. load() is the common way in: summaries() uses it to test a
 * candidate, and recordEvidence() loads a record, checks the receipt against it, adds an item and
 * hands the whole record to save(). Between calls the object holds just its folder path and its
 * clock, so two overlapping load-and-save rounds on the same record would lose one of the changes.
 */
#include "ai/history/AIOpsInvestigationRepository.h"

#include "foundation/AppPaths.h"
#include "foundation/GuardedFile.h"
#include "foundation/UnicodeText.h"
#include "foundation/Uuid.h"

#include <QDir>

#include <algorithm>
#include <limits>

namespace tw {

namespace {

using Case = AIOpsInvestigationStorageError::Case;

const QString kRecordSuffix = QStringLiteral(".history.json");
const QString kJournalSuffix = QStringLiteral(".jsonl");
const QString kRedactedIdentifier = QStringLiteral("[REDACTED]");

// Being [[noreturn]], it can close a branch without a return after it: code below a fail() call
// may rely on the condition that was just checked.
[[noreturn]] void fail(Case c)
{
    throw AIOpsInvestigationStorageError(c);
}

// Runs a guarded file call, turning the layer's refusals into this
// repository's cases: a wrong shape is unsafeFile, a file over its bound
// invalidRecord. System failures pass on unchanged.
template <class F>
auto guarded(F&& call)
{
    try {
        return call();
    } catch (const FileSecurityError& error) {
        // The size case is tested ahead of isRefusal(), so an oversized file ends as invalidRecord
        // whatever isRefusal() would answer for it.
        if (error.kind() == FileSecurityError::Kind::tooLarge)
            fail(Case::invalidRecord);
        if (GuardedFile::isRefusal(error))
            fail(Case::unsafeFile);
        // A bare throw passes on the same FileSecurityError object, with its kind intact.
        throw;
    }
}

// Reading and writing must arrive at the same spelling, because on a case-sensitive file system
// two spellings of one id would be two files.
QString lowerUuid(const QUuid& id)
{
    return uuidText(id).toLower();
}

// An investigation id from a folder entry name; none for anything else.
std::optional<QUuid> investigationOf(const QString& name)
{
    // The stem is a view into `name` and copies nothing, so it must not outlive this call.
    QStringView stem;
    if (name.endsWith(kRecordSuffix))
        stem = QStringView(name).chopped(kRecordSuffix.size());
    else if (name.endsWith(kJournalSuffix))
        stem = QStringView(name).chopped(kJournalSuffix.size());
    else
        return std::nullopt;
    return parseUuid(stem);
}

// The redacted text may no longer be acceptable as an id, in which case the placeholder takes its
// place and the kind is kept. The last line dereferences without a test, so it relies on
// AIAssetID::make accepting the placeholder for each kind passed in.
AIAssetID boundedAssetID(AIAssetKind kind, const QString& stableID, const AIOpsInvestigationRepository::Redactor& redact)
{
    if (auto id = AIAssetID::make(kind, AIOpsInvestigationRepository::boundedRedacted(stableID, redact)))
        return *id;
    return *AIAssetID::make(kind, kRedactedIdentifier);
}

// Has no placeholder, unlike boundedAssetID: when make refuses the redacted key, the evidence is
// stored without a source.
std::optional<AIObservationSource> boundedSource(const AIObservationSource& source,
                                                 const AIOpsInvestigationRepository::Redactor& redact)
{
    return AIObservationSource::make(source.kind(), AIOpsInvestigationRepository::boundedRedacted(source.key(), redact));
}

} // namespace

const char* AIOpsInvestigationStorageError::what() const noexcept
{
    switch (case_) {
    case Case::unsafeFile: return "unsafe investigation file";
    case Case::invalidRecord: return "invalid investigation record";
    case Case::missingRecord: return "missing investigation record";
    }
    // Reached only for a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new case is left out.
    return "investigation storage error";
}

// An empty clock is replaced here, so the other methods can call clock_ without testing it first.
AIOpsInvestigationRepository::AIOpsInvestigationRepository(const QString& directory, Clock clock)
    : directory_(QDir::cleanPath(directory)), clock_(clock ? std::move(clock) : Clock([] { return Date::now(); }))
{
}

QString AIOpsInvestigationRepository::defaultDirectory()
{
    // A fresh UUID goes into each answer, so two calls name two different folders; keep the first
    // answer to reach the same records again.
    if (isFixtureRun())
        return QDir::tempPath() + QStringLiteral("/tarnwick-agent-baseline-") + uuidText(makeUuid());
    return AppPaths::dataDirectory() + QStringLiteral("/ai-agent-events-v1");
}

QString AIOpsInvestigationRepository::recordFileName(const QUuid& id)
{
    return lowerUuid(id) + kRecordSuffix;
}

QString AIOpsInvestigationRepository::journalFileName(const QUuid& id)
{
    return lowerUuid(id) + kJournalSuffix;
}

QString AIOpsInvestigationRepository::pathOf(const QString& name) const
{
    return directory_ + u'/' + name;
}

// The answer of folderExists is dropped on purpose: a missing folder is fine for readers, and only
// an exception stops them.
void AIOpsInvestigationRepository::ensureDirectory(bool create) const
{
    guarded([&] {
        if (create)
            GuardedFile::ensurePrivateFolder(directory_);
        else
            GuardedFile::folderExists(directory_);
    });
}

void AIOpsInvestigationRepository::requireSafeFile(const QString& path, qint64 maximumBytes) const
{
    guarded([&] { GuardedFile::inspect(path, maximumBytes); });
}

std::optional<AIOpsInvestigationRecord> AIOpsInvestigationRepository::load(const QUuid& id) const
{
    ensureDirectory(false);
    const auto bytes =
        guarded([&] { return GuardedFile::readBounded(pathOf(recordFileName(id)), maximumRecordBytes); });
    if (!bytes)
        return std::nullopt;
    std::optional<AIOpsInvestigationRecord> record;
    // The try covers decoding alone, so a guarded read failure above keeps its own case.
    try {
        record = json::decode<AIOpsInvestigationRecord>(json::parseStrict(*bytes));
    } catch (const DecodingError&) {
        fail(Case::invalidRecord);
    }
    // The id inside must match the one asked for, so a record file copied under another
    // investigation's name is refused.
    if (!record->isValid() || record->id != id)
        fail(Case::invalidRecord);
    return record;
}

void AIOpsInvestigationRepository::validateJournal(const QUuid& id) const
{
    ensureDirectory(false);
    requireSafeFile(pathOf(journalFileName(id)), maximumJournalBytes);
}

AIOpsInvestigationListing AIOpsInvestigationRepository::summaries() const
{
    ensureDirectory(false);
    AIOpsInvestigationListing listing;
    std::optional<GuardedFile::FolderListing> entries;
    // Not run through guarded(): here any FileSecurityError, a system failure included, becomes
    // unsafeFile.
    try {
        entries = GuardedFile::listFolder(directory_, maximumListedEntries);
    } catch (const FileSecurityError&) {
        fail(Case::unsafeFile);
    }
    if (!entries)
        return listing;

    // The later modification time of an investigation's two files.
    std::unordered_map<QUuid, Date> latest;
    // Entries without a modification time get the lowest finite date, so they sort last but remain
    // candidates.
    const Date distantPast = Date::fromReferenceSeconds(-std::numeric_limits<double>::max());
    for (const GuardedFile::FolderEntry& entry : entries->entries) {
        const auto id = investigationOf(entry.name);
        if (!id)
            continue;
        const Date modified = entry.modified.value_or(distantPast);
        // The first file seen sets the time and the second can only raise it: a record of 10:00
        // and a journal of 10:05 give 10:05 in either order.
        auto [it, inserted] = latest.try_emplace(*id, modified);
        if (!inserted && it->second < modified)
            it->second = modified;
    }
    std::vector<std::pair<QUuid, Date>> candidates(latest.begin(), latest.end());
    // The id text breaks ties, so which candidates fall inside the limit does not depend on the
    // hash map's iteration order.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second)
            return b.second < a.second;
        return uuidText(a.first) < uuidText(b.first);
    });

    // The limit counts candidates examined, not ids returned. With 130 candidates and 3 failures
    // among the first 100, the listing has 97 ids, an unreadableCount of 3 and isLimited set.
    const size_t examined = std::min(candidates.size(), maximumListedInvestigations);
    for (size_t i = 0; i < examined; ++i) {
        const QUuid& id = candidates[i].first;
        try {
            // The result is discarded because only a throw matters: an investigation that has a
            // journal but no record loads as none and is still listed.
            load(id);
            ensureDirectory(false);
            requireSafeFile(pathOf(journalFileName(id)), maximumJournalBytes);
            listing.ids.push_back(id);
        } catch (const std::exception&) {
            ++listing.unreadableCount;
        }
    }
    listing.isLimited = !entries->complete || candidates.size() > maximumListedInvestigations;
    return listing;
}

// Redaction comes before the cut, since cutting first could leave part of a sensitive text that
// the redactor no longer recognises. An empty redactor leaves the text as it is.
QString AIOpsInvestigationRepository::boundedRedacted(const QString& text, const Redactor& redact)
{
    QString bounded = firstGraphemes(redact ? redact(text) : text, maximumStoredTextCharacters);
    if (bounded.toUtf8().size() <= maximumStoredTextBytes)
        return bounded;
    // Drops one character per turn until the bytes fit: 200 characters of 2 bytes each are 400
    // bytes and shrink to 128 characters. A single character longer than 256 bytes leaves an empty
    // text.
    qsizetype count = graphemeCount(bounded);
    while (count > 0 && bounded.toUtf8().size() > maximumStoredTextBytes)
        bounded = firstGraphemes(bounded, --count);
    return bounded;
}

AIOpsToolEvidence AIOpsInvestigationRepository::recordEvidence(const AIOpsHostReadReceipt& receipt,
                                                               const AssetNames& assetNames, const Redactor& redact)
{
    std::optional<AIOpsInvestigationRecord> record = load(receipt.sessionID);
    if (!record)
        fail(Case::missingRecord);

    std::vector<AIOpsEvidenceAsset> assets;
    // A receipt without a result skips this block and is recorded as rejected, with no assets.
    if (const auto& result = receipt.result) {
        if (result->sessionID != receipt.sessionID || result->turnID != receipt.turnID || result->tool != receipt.tool)
            fail(Case::invalidRecord);
        if (result->assets) {
            if (result->assets->size() > AIOpsToolEvidence::maximumAssets)
                fail(Case::invalidRecord);
            for (const AIOpsReadToolResult::ListedAsset& listed : *result->assets) {
                assets.push_back(AIOpsEvidenceAsset{
                    boundedAssetID(listed.assetID.kind(), listed.assetID.stableID(), redact),
                    boundedRedacted(listed.displayName, redact),
                    boundedSource(listed.source, redact),
                    listed.sampledAt ? parseInternetDateTime(*listed.sampledAt) : std::nullopt,
                    std::nullopt,
                    result->collection,
                });
            }
        }
        if (const auto& observation = result->observation) {
            if (observation->sessionID() != receipt.sessionID || observation->turnID() != receipt.turnID)
                fail(Case::invalidRecord);
            const auto named = assetNames.find(observation->assetID());
            const QString name = named != assetNames.end() ? named->second : rawValue(observation->assetID().kind());
            // assign replaces whatever the listing above collected, so a result with an
            // observation yields exactly one asset.
            assets.assign(1, AIOpsEvidenceAsset{
                                 boundedAssetID(observation->assetID().kind(), observation->assetID().stableID(), redact),
                                 boundedRedacted(name, redact),
                                 boundedSource(observation->source(), redact),
                                 observation->observedAt(),
                                 observation->status(),
                                 observation->collection(),
                             });
        }
    }

    for (const AIOpsEvidenceAsset& asset : assets) {
        // The comparison uses the id after redaction and bounding, so an asset whose id was
        // altered passes only if the record's scope holds the altered form.
        const bool inScope = std::any_of(record->assets.begin(), record->assets.end(),
                                         [&](const AIOpsEvidenceAsset& scoped) { return scoped.assetID == asset.assetID; });
        if (!inScope)
            fail(Case::invalidRecord);
    }

    // Guards the later uses of receipt.result: for a rejected call the collection stays empty and
    // truncated is false without touching the missing result.
    const bool returned = receipt.result.has_value();
    AIOpsToolEvidence evidence{
        .id = makeUuid(),
        .sessionID = receipt.sessionID,
        .turnID = receipt.turnID,
        .tool = receipt.tool,
        .recordedAt = clock_(),
        .outcome = returned ? AIOpsToolEvidence::Outcome::returned : AIOpsToolEvidence::Outcome::rejected,
        .collection = returned ? std::optional(receipt.result->collection) : std::nullopt,
        .assets = std::move(assets),
        .truncated = returned && receipt.result->truncated,
    };

    record->evidence.push_back(evidence);
    if (record->evidence.size() > AIOpsInvestigationRecord::maximumEvidence) {
        // Normally 1, but a larger surplus is also cut in one go; the front holds the oldest items
        // because new ones are added at the back.
        const auto excess = ptrdiff_t(record->evidence.size() - AIOpsInvestigationRecord::maximumEvidence);
        record->evidence.erase(record->evidence.begin(), record->evidence.begin() + excess);
        record->evidenceTruncated = true;
    }
    // The clock is read a second time, so updatedAt can be slightly later than the recordedAt of
    // the new evidence.
    record->updatedAt = clock_();
    save(*record);
    return evidence;
}

void AIOpsInvestigationRepository::save(const AIOpsInvestigationRecord& record)
{
    ensureDirectory(true);
    const QString path = pathOf(recordFileName(record.id));
    // Looks at the file already in place before anything is encoded or written, so a refusal here
    // leaves it untouched.
    requireSafeFile(path, maximumRecordBytes);
    if (!record.isValid())
        fail(Case::invalidRecord);

    QByteArray bytes = json::encodeBytes(record);
    if (bytes.size() > maximumRecordBytes && !record.evidence.empty()) {
        // Trims a copy and encodes it again after each removal, since the size of an item is known
        // only once encoded. Items go from the front, so the newest evidence survives longest.
        AIOpsInvestigationRecord trimmed = record;
        while (bytes.size() > maximumRecordBytes && !trimmed.evidence.empty()) {
            trimmed.evidence.erase(trimmed.evidence.begin());
            trimmed.evidenceTruncated = true;
            bytes = json::encodeBytes(trimmed);
        }
    }
    // Still too large here means that the record exceeds the bound even with no evidence left.
    if (bytes.size() > maximumRecordBytes)
        fail(Case::invalidRecord);
    guarded([&] { GuardedFile::writeAtomically(path, bytes, maximumRecordBytes); });
}

} // namespace tw
