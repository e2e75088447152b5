#pragma once

// The guest data snapshot: reads the guest model profiles, the server and
// remote-desktop directories (settings values) and the assistant's two
// conversation histories (files) and says what they would become as synced
// records (DesktopCloudGuestSnapshot). Writes nothing, touches no store: the
// caller gathers the input on the UI thread and the snapshot runs on a
// worker over that copy.
//
// Sources are bounded: at most 32 MiB per settings value or file (a file is
// read through the guarded file layer: no link followed, a regular file of
// this user with one link, at most 32 MiB, read with a one-byte probe past
// the limit), at most 20,000 records per list, at most 1,000 conversation
// payloads in all. One bad record costs one issue, not its source.
//
// Cancellation is observed between the sources and at the end (the stop
// token) and before every record (the input's check, which may throw from
// any thread); either ends the snapshot with its error and nothing else.

#include "ai/reads/AIDataRedactor.h"
#include "ai/scope/AIAssetID.h"
#include "foundation/Json.h"
#include "sync/guest/DesktopCloudGuestSnapshot.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw {

class SettingsStore;

namespace DesktopCloudRepositoryAdapter {

inline constexpr qint64 maximumSourceBytes = 32 * 1024 * 1024;
inline constexpr qsizetype maximumRecords = 20'000;
inline constexpr qsizetype maximumConversations = 1'000;
inline constexpr qsizetype maximumMessages = 20'000;

// The settings keys and the history files' names under the assistant's data
// folder that the snapshot reads.
inline const QString profilesKey = QStringLiteral("com.tarnwick.macos.ai.model-profiles.v2");
inline const QString legacyModelKey = QStringLiteral("com.tarnwick.macos.ai.model-configuration.v1");
inline const QString serversKey = QStringLiteral("com.tarnwick.macos.server-directory.v1");
inline const QString rdpKey = QStringLiteral("com.tarnwick.macos.rdp-directory.v1");

// The raw state of one settings value.
struct SavedData {
    enum class State {
        bytes, // a data value
        absent, // nothing under the key
        invalid, // a value of another type (a text, a number, ...)
    };
    State state = State::absent;
    QByteArray bytes; // the data value's bytes (State::bytes only)

    static SavedData data(QByteArray bytes) { return {State::bytes, std::move(bytes)}; }
    static SavedData absentValue() { return {State::absent, {}}; }
    static SavedData invalidValue() { return {State::invalid, {}}; }
    friend bool operator==(const SavedData&, const SavedData&) = default;
};

struct Input {
    // "com.tarnwick.macos.ai.model-profiles.v2": the model-profile document.
    SavedData profiles;
    // "com.tarnwick.macos.ai.model-configuration.v1": the single earlier
    // configuration, read only when the profile list is absent.
    SavedData legacyModel;
    // "com.tarnwick.macos.server-directory.v1": a JSON array of servers.
    SavedData servers;
    // "com.tarnwick.macos.rdp-directory.v1": a JSON array of remote desktops.
    SavedData rdp;
    // The assistant's history file ("ai-operations-v2/history.json").
    QString operations;
    // The earlier chat history file ("ai-conversations-v1.json").
    QString legacy;
    // For each asset of the assistant's device catalog, its owning server.
    QHash<AIAssetID, QUuid> resourceConnections;
    // The conversations running a turn at this moment.
    QSet<QUuid> activeSessionIDs;
    // Applied to names and texts that go into payloads (the program's has no
    // literal secrets, so only its fixed rules act).
    AIDataRedactor redactor;
    // Called before every record and message, on the snapshot's workers,
    // possibly on several at once; throws to end the snapshot (the caller's
    // cancellation). Empty: never stops.
    std::function<void()> cancellationCheck;
};

// absent when the store holds nothing under the key, invalid when it holds a
// value of another type, bytes otherwise.
SavedData savedData(const QString& key, const SettingsStore& store);

// The snapshot on the worker pool (never on the calling thread). Throws
// CancellationError once `stop` is requested, the cancellation check's own
// error, or DesktopCloudMigrationError; every other problem is an issue.
QCoro::Task<DesktopCloudGuestSnapshot> snapshot(Input input, std::stop_token stop = {});

// The same computation on the calling thread (a worker's).
DesktopCloudGuestSnapshot makeSnapshot(const Input& input, const std::stop_token& stop = {});

// Why a history file or a record list cannot be read. No user text: the
// snapshot turns it into an issue.
class FileReadError : public std::exception {
public:
    enum class Case {
        noPermission, // the file exists but the system refused to open or read it
        corruptFile, // refused for its shape (a link, no regular file, two links,
                     // another user's, over the limit), or a record list of
                     // the wrong shape or with more than 20,000 records
        tooLarge, // more than 32 MiB (the file grew while read, or the data given)
    };
    explicit FileReadError(Case value) : case_(value) {}
    Case value() const { return case_; }
    const char* what() const noexcept override;

private:
    Case case_;
};

// The file's bytes through the guarded file layer; none when it (or its
// folder) does not exist. Throws FileReadError.
std::optional<QByteArray> readLocalFile(const QString& path);

// The elements of a record list, in order: without a key the document must
// be an array; with one, an object whose "version" is the integer 2 and
// whose member `key` is an array. FileReadError for data over 32 MiB, another
// shape or more than 20,000 elements; DecodingError for data that is no JSON.
std::vector<Json> records(const QByteArray& data, const std::optional<QString>& key);

} // namespace DesktopCloudRepositoryAdapter
} // namespace tw
