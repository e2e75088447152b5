#pragma once

// The attachment behind each conversation's log excerpt, as the assistant's
// workspace keeps it while it is shown: what goes to the model is never the
// file, only the conversation's stored excerpt (at most 4000 characters,
// kept by the conversation store), and importing a file or an image stores
// its prompt text as that excerpt. The workspace remembers the attachment
// per conversation, at most one each, so that the composer can show the
// attachment's own name and kind for as long as the excerpt is still that
// attachment's text; an excerpt the user edited shows as the "日志片段" chip.
// View state only: it is lost when the workspace is rebuilt, the excerpt
// stays with its conversation. Main thread only.

#include "ai/attachments/AIAttachment.h"

#include <QString>
#include <QUuid>

#include <exception>
#include <map>
#include <optional>

namespace tw {

struct AIOpsConversationSession;

class AIExcerptAttachments {
public:
    // The chip the composer shows for the conversation on screen: none
    // without a conversation on screen or a selected one, or while the
    // selected conversation's excerpt is absent or empty; the conversation's
    // own attachment while its prompt text, cut as the store cuts an excerpt,
    // equals the stored excerpt exactly; otherwise a chip of the excerpt (a
    // new id, kind file, name "日志片段", the excerpt as its text).
    std::optional<AIAttachment> excerptAttachment(const std::optional<QUuid>& onScreen,
                                                  const AIOpsConversationSession* selected) const;

    // What the end of an import means for the workspace.
    struct ImportOutcome {
        // The failure's text, for the workspace's alert; nothing else changed.
        std::optional<QString> error;
        // The text to store as the excerpt of the conversation the import
        // was for (its attachment is kept, replacing an earlier one).
        std::optional<QString> excerpt;
    };
    // An import for `startedFor` ended with `attachment` or `failure`: a
    // failure is reported; an attachment that arrives after the user moved
    // to another conversation (`onScreen`) is dropped and changes neither
    // conversation; otherwise it is kept. Of two imports for one
    // conversation, the one that ends last wins.
    ImportOutcome importEnded(const QUuid& startedFor, const std::optional<QUuid>& onScreen,
                              std::optional<AIAttachment> attachment, std::exception_ptr failure);

    // The composer removed the chip: the conversation's attachment goes (the
    // workspace clears the excerpt).
    void remove(const QUuid& sessionID);
    const AIAttachment* attachment(const QUuid& sessionID) const;

private:
    std::map<QUuid, AIAttachment> byConversation_;
};

} // namespace tw
