#pragma once

// Before a turn reads devices: does its model really call tools, and is the
// turn's read grant valid? A model that fails the check still answers, only
// without tools; the session's notice says why. The answer is one flag,
// whether reads are enabled for the turn.

#include "ai/conversations/turn/AIOpsTurnLaunch.h"
#include "ai/models/AIModelConfiguration.h"
#include "ai/scope/AIReadGrant.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace tw {

// A verification present, made for the profile's current fingerprint, and
// `supported`.
bool hasValidToolVerification(const AIModelConfiguration& profile);

// What the check needs of the store (main thread).
struct AIOpsToolCheckHost {
    // The tool probe of the profile with the key (the model service is bound
    // by the store).
    std::function<QCoro::Task<AIModelToolVerification>(AIModelConfiguration profile, QString key)> verifyTools;
    // Stores the verification on the profile in the model settings; may throw.
    std::function<void(const QUuid& profileID, const AIModelToolVerification& verification)> recordVerification;
    // The turn is still the store's current one and its session exists.
    std::function<bool()> isCurrent;
    // The task running the turn was cancelled.
    std::function<bool()> isCancelled;
    // The session's entry of the tool notices: set, or removed.
    std::function<void(const QString& text)> setNotice;
    std::function<void()> removeNotice;
    // Makes the grant the automatic grant: stored as the session's current
    // grant, the store's grant and its automatic grant id.
    std::function<void(const AIReadGrant& grant)> activateGrant;
    AIReadGrantStore* grants = nullptr;
    // The clock for a failed check's verification.
    std::function<Date()> now;
};

// Runs the check for `launch` (whose profile copy may receive the
// verification). Returns whether reads are enabled, or none when the turn
// stopped being current during the probe (the run then ends without any
// effect). Throws CancellationError when cancelled and the grant store's
// error when the grant does not validate.
QCoro::Task<std::optional<bool>> checkToolConnection(AIOpsTurnLaunch& launch, QString key,
                                                     const AIOpsToolCheckHost& host);

} // namespace tw
