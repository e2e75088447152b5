#pragma once

// The assistant's older chat history: one AIConversationSession per
// conversation, all of them in "ai-conversations-v1.json" in the data folder
// (one compact JSON array). It is read at start-up so that its conversations
// can be shown and moved into the current history one by one; it is written
// only when one of them is renamed or deleted.
//
// The file goes through the guarded file layer like every assistant file: at
// most 8 MiB, no link followed, one link only, 0600 in a 0700 folder,
// replaced atomically.

#include "ai/llm/LLMMessage.h"
#include "ai/reads/AIDockerLiveSample.h"
#include "ai/scope/AIAssetID.h"
#include "ai/scope/AIDeviceSelection.h"
#include "foundation/Date.h"
#include "foundation/Json.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace tw {

struct AIConversationSession {
    QUuid id;
    std::optional<AIDeviceSelection> deviceSelection;
    std::vector<AIAssetReference> resources;
    QString title;
    Date createdAt;
    Date updatedAt;
    std::vector<LLMMessage> messages;
    QString draft;
    QString selectedExcerpt;
    std::optional<AIDockerLiveSample> lastLiveSample;
    bool liveSamplePending = false; // kept as stored; nothing acts on it
    bool isTitleManuallyEdited = false;

    friend bool operator==(const AIConversationSession&, const AIConversationSession&) = default;
};

// How the older conversations are read and written: the whole list at once.
class AIConversationPersisting {
public:
    virtual ~AIConversationPersisting() = default;
    // The stored list in file order; throws on any failure.
    virtual std::vector<AIConversationSession> load() = 0;
    // Replaces the stored list; throws on any failure.
    virtual void save(const std::vector<AIConversationSession>& sessions) = 0;
};

class FileAIConversationPersistence : public AIConversationPersisting {
public:
    // "ai-conversations-v1.json" in the data folder ("Tarnwick" under
    // XDG_DATA_HOME); when TARNWICK_RC_BASELINE is exactly "1", "history.json"
    // in a new "tarnwick-ai-baseline-<UUID>" folder of the temporary folder.
    static QString defaultFilePath();

    // The file's bytes for a list, and the list of such bytes (DecodingError).
    static QByteArray encode(const std::vector<AIConversationSession>& sessions);
    static std::vector<AIConversationSession> decode(const QByteArray& bytes);

    explicit FileAIConversationPersistence(std::optional<QString> filePath = std::nullopt);

    const QString& filePath() const { return filePath_; }

    // No file: an empty list. Otherwise the guarded read (a link, a second
    // hard link or more than 8 MiB is AIDeviceScopeError::invalidSelection),
    // then the whole array decoded; the first bad record fails the load.
    std::vector<AIConversationSession> load() override;
    // The guarded atomic write (folder 0700, file 0600).
    void save(const std::vector<AIConversationSession>& sessions) override;

private:
    QString filePath_;
};

namespace json {
// Writes "asset" (the first resource) only when there are resources; reads
// "resources", else "asset" as a one-element list, else an empty list;
// "draft" and "selectedExcerpt" default to "", the two flags to false.
template <>
struct Codec<AIConversationSession> {
    static AIConversationSession decode(const Json& j, const std::string& path);
    static Json encode(const AIConversationSession& session);
};
} // namespace json

} // namespace tw
