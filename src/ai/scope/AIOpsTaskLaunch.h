#pragma once

// The request with which another screen asks the assistant workspace to
// start an operations task: the task kind, the goal it starts with and,
// optionally, the asset of the server it is about (absent: the server's own
// host or cluster asset). Every request gets a fresh id, so two requests with
// the same content stay two requests.

#include "ai/scope/AIOpsTask.h"

#include <QString>
#include <QUuid>

#include <optional>

namespace tw {

struct AIOpsTaskLaunch {
    QUuid id;
    AIOpsTaskKind kind = AIOpsTaskKind::investigation;
    QString goal;
    std::optional<QString> targetStableID;

    // A request with a new id.
    static AIOpsTaskLaunch make(AIOpsTaskKind kind, QString goal, std::optional<QString> targetStableID = std::nullopt)
    {
        return AIOpsTaskLaunch{QUuid::createUuid(), kind, std::move(goal), std::move(targetStableID)};
    }

    friend bool operator==(const AIOpsTaskLaunch&, const AIOpsTaskLaunch&) = default;
};

} // namespace tw
