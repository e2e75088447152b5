#pragma once

// How an operations task is judged from what this device itself read, never
// from what the model says. Each read result of a turn that belongs to the
// task is recorded as a fact (redacted, capped), resets the criterion that
// kind of read speaks to, and, when the read is an observed, complete SSH or
// Proxmox read, may prove the kind's criterion:
//
// - applicationRecovery (or no policy): the new read itself must satisfy the
//   kind's rule (an investigation: every asset in scope has a qualifying
//   latest fact per tool; systemd: the line "ActiveState=active"; Docker:
//   running, healthy and the same RestartCount as a run of earlier samples
//   spanning at least 20 s; disk: root usage below 0.9 of a non-empty root);
// - technicalStateOnly: the whole record is re-judged on exactly the assets
//   the task was made with (originalScope), SSH reads only, and Docker
//   samples taken before the latest executed command do not count.
//
// The criterion passes only through AIOpsTask::passCriterion, whose rules
// (fresh within 60 s, provenance, the 20 s window) have the last word; its
// failures are discarded here. Synchronous, main thread, reads the clock
// only through `now`.

#include "ai/scope/AIOpsTask.h"
#include "foundation/Date.h"

#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace tw {

struct AIOpsReadEvidence;

// What a container's inspect output says of it.
struct AIDockerInspectState {
    bool running = false;
    bool healthy = false; // false only for a health status other than "healthy"
    qint64 restartCount = 0;

    friend bool operator==(const AIDockerInspectState&, const AIDockerInspectState&) = default;
};

// The one-line object of the Docker read tool or the inspect command's
// array (its first object): "State" with a Boolean "Running" and an integer
// "RestartCount" beside it; anything else gives none.
std::optional<AIDockerInspectState> parseDockerInspectState(const QString& text);

// Records the read on the task and judges it (see above). Changes nothing
// for another turn's read, a read without an asset or one outside the scope.
void evaluateAcceptance(AIOpsTask& task, const AIOpsReadEvidence& evidence, const Date& now);

// The facts that prove the kind's criterion on every asset of the task on
// the technical path, in asset order; none when any asset falls short.
std::optional<std::vector<QUuid>> technicalAcceptanceEvidence(const AIOpsTask& task, const Date& now);

} // namespace tw
