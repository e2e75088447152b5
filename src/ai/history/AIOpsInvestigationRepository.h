#pragma once

// The investigation records on disk: one guarded file "<id>.history.json"
// (at most 1 MiB) per investigation, beside the agent session journals
// "<id>.jsonl" (at most 20 MiB) that the agent workspace writes into the
// same folder. <id> is the investigation id in lower case.
//
// The folder is hostile ground. Every file goes through the guarded file
// layer (foundation/GuardedFile.h): opened once without following a link
// and judged on its descriptor (a regular file of this user with one link,
// within its size bound) before a byte is read; records are written
// atomically with mode 0600 into a folder kept at 0700. Every record passes
// AIOpsInvestigationRecord::isValid() on the way in and on the way out, and
// every text taken from a tool result is redacted and bounded to 256
// characters and 256 UTF-8 bytes before it is stored.
//
// No cache, no lock, no thread: every call goes to the disk on the caller's
// thread, so its owner calls it one call at a time and off the UI thread
// when it lists (a listing may load up to 100 records of 1 MiB).

#include "ai/history/AIOpsInvestigationRecord.h"
#include "ai/scope/AIAssetID.h"

#include <QString>
#include <QUuid>

#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tw {

// The errors of the investigation repository. They carry no text of their
// own: the agent workspace words them. File-system failures other than
// these (permission denied, input/output errors) are passed on as the
// FileSecurityError that reports them.
class AIOpsInvestigationStorageError : public std::exception {
public:
    enum class Case {
        // A path is not what it must be: not a regular file, more than one
        // link, not this user's, a folder path that is no folder (or a
        // link), a folder that cannot be listed.
        unsafeFile,
        // Content that must not be used: over its size bound, undecodable,
        // failing the validity rule or carrying another id; a read result
        // that does not belong to its receipt or exceeds a limit; an asset
        // outside the investigation's scope; a record that cannot fit 1 MiB.
        invalidRecord,
        // Evidence offered for an investigation without a record.
        missingRecord,
    };

    explicit AIOpsInvestigationStorageError(Case c) : case_(c) {}
    Case errorCase() const { return case_; }
    const char* what() const noexcept override;

    friend bool operator==(const AIOpsInvestigationStorageError& a, const AIOpsInvestigationStorageError& b)
    {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// The readable investigations of a listing, newest first.
struct AIOpsInvestigationListing {
    std::vector<QUuid> ids; // at most 100
    int unreadableCount = 0; // examined candidates skipped because a file failed a check
    bool isLimited = false; // the folder held more than could be looked at

    friend bool operator==(const AIOpsInvestigationListing&, const AIOpsInvestigationListing&) = default;
};

class AIOpsInvestigationRepository {
public:
    static constexpr qint64 maximumRecordBytes = 1024 * 1024;
    static constexpr qint64 maximumJournalBytes = 20 * 1024 * 1024;
    // Folder entries looked at by one listing, and records loaded by it.
    static constexpr int maximumListedEntries = 1024;
    static constexpr size_t maximumListedInvestigations = 100;
    static constexpr qsizetype maximumStoredTextCharacters = 256;
    static constexpr qsizetype maximumStoredTextBytes = 256;

    using Clock = std::function<Date()>;
    using Redactor = std::function<QString(const QString&)>;
    using AssetNames = std::unordered_map<AIAssetID, QString>;

    // Touches nothing on disk. `directory` is cleaned (dot and dot-dot
    // resolved); `clock` gives the current time (the system's by default).
    explicit AIOpsInvestigationRepository(const QString& directory, Clock clock = {});

    const QString& directory() const { return directory_; }

    // "<data folder>/ai-agent-events-v1", or, when TARNWICK_RC_BASELINE is
    // "1", a new folder "tarnwick-agent-baseline-<UUID>" in the temporary
    // folder. Creates nothing.
    static QString defaultDirectory();

    static QString recordFileName(const QUuid& id); // "<id>.history.json"
    static QString journalFileName(const QUuid& id); // "<id>.jsonl"

    // The stored investigations, newest first by the later modification time
    // of their two files. At most 1,024 folder entries are looked at (hidden
    // ones are skipped and not counted) and at most the 100 newest
    // candidates examined; a candidate whose record or journal fails a check
    // counts as unreadable. A missing folder is an empty listing.
    // Throws unsafeFile when the folder is no folder or cannot be listed.
    AIOpsInvestigationListing summaries() const;

    // The record, or none when it has no record file (or the folder is
    // missing). Throws unsafeFile for a link, a second hard link or no
    // regular file; invalidRecord for a file over 1 MiB, an undecodable or
    // invalid record, or one carrying another id.
    std::optional<AIOpsInvestigationRecord> load(const QUuid& id) const;

    // Checks the journal, if there is one, before the agent workspace reads
    // it: a regular file of this user with one link, at most 20 MiB.
    void validateJournal(const QUuid& id) const;

    // Appends the evidence of one read-tool call to the record of the
    // receipt's session and saves it; answers the new evidence. The texts
    // taken from the result pass through `redact` and the 256 bound; the
    // observation's display name comes from `assetNames` (the kind's name
    // when it has none). Every check comes before the write, so a failure
    // leaves the file as it was. The 65th item drops the oldest.
    // Throws missingRecord without a record; invalidRecord for a result of
    // another session, turn or tool, more than 100 listed assets, or an
    // asset outside the record's scope; anything load() or save() throws.
    AIOpsToolEvidence recordEvidence(const AIOpsHostReadReceipt& receipt, const AssetNames& assetNames,
                                     const Redactor& redact);

    // Writes the record atomically (0600, folder 0700), dropping its oldest
    // evidence (and marking it cut) while the file would exceed 1 MiB; the
    // caller's copy is unchanged. An existing file that fails the checks is
    // never replaced. Throws invalidRecord for an invalid record or one that
    // cannot be made to fit.
    void save(const AIOpsInvestigationRecord& record);

    // The folder check every operation runs first: a path that exists must
    // be a real folder (unsafeFile otherwise); with `create` the folder is
    // made with its missing parents and set to 0700.
    void ensureDirectory(bool create) const;

    // The text bound of stored tool texts: `redact` applied, then at most 256
    // user-perceived characters and 256 UTF-8 bytes, never a split character.
    static QString boundedRedacted(const QString& text, const Redactor& redact);

private:
    QString pathOf(const QString& name) const;
    // The guarded checks of a file that may exist (none is fine), without
    // reading it.
    void requireSafeFile(const QString& path, qint64 maximumBytes) const;

    QString directory_;
    Clock clock_;
};

} // namespace tw
