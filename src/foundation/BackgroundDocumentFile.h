#pragma once

// One JSON document file that a main-thread store keeps in memory and that
// is read and written only on a worker thread of its own.
//
// - Loading: start() reads at most readLimit bytes of the file (a regular
//   file, no link followed) on the worker and decodes them there with the
//   owner's decoder; the decoded document is handed to the owner's
//   installer on the owner's thread. Until then the owner answers from
//   memory. Changes made before the load ended go through change(): they
//   are applied at once and applied again on top of the installed document.
// - Unreadable file (not a regular file, too large, empty, the decoder
//   throws): it is kept exactly as it is and never written during this run;
//   the owner goes on in memory. loaded(false) tells it.
// - Saving: requestSave() marks the document changed. The first save after
//   a quiet period starts at once, later changes are written together when
//   saveInterval has passed since the last save began. The owner's snapshot
//   callback runs on its thread and returns an encoder that runs on the
//   worker (so the copy it captures must be a value, not a reference into
//   the owner); an encoder returning none writes nothing and counts as a
//   failed save. The file goes through SecureFile (folder 0700, file 0600,
//   atomic replacement). A failed save is tried again with the next change
//   or interval; saved(bool) reports each save's outcome.
// - flush() waits for the worker and writes a pending change on the calling
//   thread; it runs when the application is about to quit and when the file
//   is destroyed. Declare the file after the members its callbacks use.
//
// Main thread only (the owner's thread).

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

class BackgroundDocumentFile : public QObject {
    Q_OBJECT
public:
    // Runs the action after the delay on the calling thread; releasing the
    // returned handle first cancels it.
    using Scheduler = std::function<std::shared_ptr<void>(std::chrono::milliseconds, std::function<void()>)>;
    // Worker thread: the file's bytes to a document; throws when they are
    // not one.
    using Decoder = std::function<std::any(const QByteArray& bytes)>;
    // Owner thread: takes the decoded document (null: there was no file).
    // Returns whether memory now differs from the file, so a save is due
    // (pruning on load, for instance).
    using Installer = std::function<bool(std::any* document)>;
    // Worker thread: the bytes to write, or none when they may not be written.
    using Encoder = std::function<std::optional<QByteArray>()>;
    // Owner thread: captures what to write.
    using Snapshotter = std::function<Encoder()>;

    struct Callbacks {
        Decoder decode;
        Installer install;
        Snapshotter snapshot;
    };

    // Qt timers on the calling thread.
    static Scheduler timerScheduler();

    BackgroundDocumentFile(QString path, std::int64_t readLimit, std::chrono::milliseconds saveInterval,
                           Callbacks callbacks, Scheduler scheduler = timerScheduler(), QObject* parent = nullptr);
    ~BackgroundDocumentFile() override;

    // Starts reading the file on the worker; returns at once.
    void start();

    const QString& path() const { return path_; }
    bool isLoaded() const { return loaded_; }
    bool preservesUnreadableFile() const { return preservesUnreadableFile_; }
    // Whether a change waits for its save or a save is running.
    bool hasPendingSave() const;

    // Applies a change to the owner's memory now and, when the file has not
    // been read yet, once more after the read document is installed. Then
    // asks for a save.
    void change(std::function<void()> apply);
    void requestSave();
    // Reports reads and saves as an owner's storage text: `loadFailure()`
    // after an unreadable file, `saveFailure()` after a failed save, none
    // after a save that succeeded; `afterLoad` runs once each read has ended.
    void reportStorageTexts(QObject* owner, std::function<void(std::optional<QString>)> setText,
                            QString (*loadFailure)(), QString (*saveFailure)(), std::function<void()> afterLoad);
    // The user chose to start again after an unreadable file: the kept file
    // is renamed to `backupPath` (never replacing a file there; it stays
    // byte for byte), and from then on the document in memory is saved as
    // usual, starting with a save now. False, with the file still kept and
    // not written, when there is no kept file or the rename fails.
    bool setAsideUnreadableFile(const QString& backupPath);
    // Waits for the read and any running save, then writes what is pending,
    // on this thread. Blocks: for the application's quit and the end.
    void flush();

Q_SIGNALS:
    // The read has ended: the document (or none) is installed, or the file
    // was unreadable and is kept (`readable` false).
    void loaded(bool readable);
    void saved(bool succeeded);

private:
    struct LoadJob;
    struct SaveJob;

    void applyLoad(const std::shared_ptr<LoadJob>& job);
    void startSaveIfAllowed();
    void startSave(bool now);
    void completeSave(const std::shared_ptr<SaveJob>& job);

    QString path_;
    std::int64_t readLimit_;
    std::chrono::milliseconds saveInterval_;
    Callbacks callbacks_;
    Scheduler scheduler_;

    bool started_ = false;
    bool loaded_ = false;
    bool preservesUnreadableFile_ = false;
    std::vector<std::function<void()>> pendingChanges_;
    bool dirty_ = false;
    bool flushing_ = false;
    std::shared_ptr<void> cooldown_;
    std::shared_ptr<LoadJob> loadJob_;
    std::shared_ptr<SaveJob> saveJob_;
    // One thread, so that the read and the writes land in order.
    QThreadPool worker_;
};

} // namespace tw
