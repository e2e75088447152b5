#pragma once

// What the approval views ask of the assistant's remote actions: the
// records to show with the archive behind them, whether a record may still
// be approved or rechecked, and the user's decisions on a record. The views
// decide nothing themselves; the composition root implements this over the
// action repository and the executor. Main thread only.

#include "ai/actions/AIActionRecord.h"
#include "foundation/WipeableSecret.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <optional>

namespace tw {

class AIApprovalDecisions : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The live records and the newest archived ones.
    virtual QList<AIActionRecord> records() const = 0;
    // How many archived records exist, counted from the newest.
    virtual int historyCount() const = 0;
    // Older archived records from an offset; throws when the page cannot be
    // read.
    virtual QList<AIActionRecord> historyPage(int offset) = 0;
    // The title of a conversation.
    virtual QString sessionTitle(const QUuid& sessionID) const = 0;

    // The proposal may still be approved or elevated from its card.
    virtual bool approvalEnabled(const AIActionRecord& record) const = 0;
    // A read-only recheck may be offered for its unknown outcome.
    virtual bool reconciliationEnabled(const AIActionRecord& record) const = 0;
    // The executor remembers a sudo authentication for the proposal's
    // conversation and device.
    virtual bool hasRememberedAuthentication(const AIActionProposal& proposal) const = 0;

    virtual void approve(const QUuid& proposalID) = 0;
    virtual void reject(const QUuid& proposalID) = 0;
    // The elevation sheet confirmed: no password means the remembered one.
    virtual void approveElevation(const QUuid& proposalID, std::optional<WipeableSecret> password,
                                  bool remember) = 0;
    virtual void reconcile(const QUuid& proposalID) = 0;

Q_SIGNALS:
    // Records, flags or the archive changed.
    void changed();
    // A decision was refused, with the reason ("无法完成操作" is the title).
    void failed(const QString& message);
};

} // namespace tw
