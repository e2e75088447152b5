#pragma once

// An account service for the coordinator's tests whose every operation can
// wait at a gate the test opens and can fail as the test says, and a pause
// the test ends by hand (it records the seconds asked). Main thread only.

#include "cloud/DesktopCloudSessionServing.h"
#include "foundation/Completion.h"
#include "foundation/Error.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace tw::test {

// One scripted operation: its calls, the gates its held calls wait at (in
// call order) and what its next calls throw once their gate opened.
class ScriptedStep {
public:
    int calls = 0;
    // While true, every new call waits at a gate of its own.
    bool holding = false;
    // Thrown by the next calls, first first; then `failure` by every call.
    std::deque<std::exception_ptr> failures;
    std::exception_ptr failure;
    // Runs when a call begins, before its gate.
    std::function<void()> onCall;

    void hold() { holding = true; }
    template <class E>
    void failWith(E error)
    {
        failure = std::make_exception_ptr(std::move(error));
    }
    template <class E>
    void failNextWith(E error)
    {
        failures.push_back(std::make_exception_ptr(std::move(error)));
    }
    int waiting() const
    {
        int count = 0;
        for (const auto& gate : gates_)
            count += gate->isFinished() ? 0 : 1;
        return count;
    }
    // Opens the gate of the oldest call still waiting.
    void release()
    {
        for (const auto& gate : gates_) {
            if (!gate->isFinished()) {
                gate->finish();
                return;
            }
        }
    }
    void releaseAll()
    {
        holding = false;
        for (const auto& gate : gates_)
            gate->finish();
    }

    QCoro::Task<void> pass()
    {
        ++calls;
        if (onCall)
            onCall();
        if (holding) {
            auto gate = Completion<void>::make();
            gates_.push_back(gate);
            Completion<void>::Awaiter waiting{gate};
            co_await waiting;
        }
        std::exception_ptr thrown = failure;
        if (!failures.empty()) {
            thrown = failures.front();
            failures.pop_front();
        }
        if (thrown)
            std::rethrow_exception(thrown);
    }

private:
    std::vector<std::shared_ptr<Completion<void>>> gates_;
};

class ScriptedAccountService final : public DesktopCloudSessionServing {
public:
    struct DeviceUpdate {
        QString id;
        std::optional<QString> displayName;
        std::optional<QString> platform;
    };

    ScriptedStep signInStep, registerStep, restoreStep, identityStep, signOutStep, devicesStep, revokeStep,
        heartbeatStep, deleteStep, updateStep, tokenStep, vaultStep, dataStep;

    std::optional<TarnwickAccountSession> signInResult;
    std::optional<TarnwickAccountSession> restoreResult;
    std::optional<DesktopCloudIdentitySummary> identityResult;
    QList<CloudDevice> deviceList;
    QString token = QStringLiteral("access-token");
    std::shared_ptr<DesktopVaultSessionServing> vaultResult;
    std::shared_ptr<DesktopCloudDataSessionServing> dataResult;

    int invalidations = 0;
    std::function<void()> onInvalidate;
    std::vector<QString> revoked;
    std::vector<DeviceUpdate> updates;
    std::vector<QUrl> tokenURLs;

    void releaseAll()
    {
        for (ScriptedStep* step : {&signInStep, &registerStep, &restoreStep, &identityStep, &signOutStep,
                                   &devicesStep, &revokeStep, &heartbeatStep, &deleteStep, &updateStep, &tokenStep,
                                   &vaultStep, &dataStep})
            step->releaseAll();
    }

    QCoro::Task<TarnwickAccountSession> signIn() override
    {
        co_await signInStep.pass();
        TarnwickAccountSession result = *signInResult;
        co_return result;
    }
    QCoro::Task<TarnwickAccountSession> registerAccount() override
    {
        co_await registerStep.pass();
        TarnwickAccountSession result = *signInResult;
        co_return result;
    }
    QCoro::Task<std::optional<TarnwickAccountSession>> restore() override
    {
        co_await restoreStep.pass();
        std::optional<TarnwickAccountSession> result = restoreResult;
        co_return result;
    }
    QCoro::Task<DesktopCloudIdentitySummary> loadIdentitySummary() override
    {
        co_await identityStep.pass();
        DesktopCloudIdentitySummary result = *identityResult;
        co_return result;
    }
    void invalidate() override
    {
        ++invalidations;
        if (onInvalidate)
            onInvalidate();
    }
    QCoro::Task<void> signOut() override { co_await signOutStep.pass(); }
    QCoro::Task<QList<CloudDevice>> devices() override
    {
        co_await devicesStep.pass();
        QList<CloudDevice> result = deviceList;
        co_return result;
    }
    QCoro::Task<void> revokeDevice(QString id) override
    {
        revoked.push_back(id);
        co_await revokeStep.pass();
    }
    QCoro::Task<void> sendHeartbeat() override { co_await heartbeatStep.pass(); }
    QCoro::Task<void> deleteAccount() override { co_await deleteStep.pass(); }
    QCoro::Task<CloudDevice> updateDevice(QString id, std::optional<QString> displayName,
                                          std::optional<QString> platform) override
    {
        updates.push_back({id, displayName, platform});
        co_await updateStep.pass();
        co_return CloudDevice{id, {}, displayName.value_or(QString()), platform.value_or(QString()), {}, false};
    }
    QCoro::Task<QString> officialAIAccessToken(QUrl url) override
    {
        tokenURLs.push_back(url);
        co_await tokenStep.pass();
        QString result = token;
        co_return result;
    }
    QCoro::Task<std::shared_ptr<DesktopVaultSessionServing>> vaultSession() override
    {
        co_await vaultStep.pass();
        std::shared_ptr<DesktopVaultSessionServing> result = vaultResult;
        co_return result;
    }
    QCoro::Task<std::shared_ptr<DesktopCloudDataSessionServing>> dataSession() override
    {
        co_await dataStep.pass();
        std::shared_ptr<DesktopCloudDataSessionServing> result = dataResult;
        co_return result;
    }
};

// A pause that records the seconds asked and ends when the test says (or on
// the next turn of the event loop with `endAtOnce`); a stop ends it with a
// cancellation.
class ManualSleep {
public:
    struct State {
        std::vector<double> asked;
        std::vector<std::shared_ptr<Completion<void>>> pauses;
        bool endAtOnce = false;
        // Runs at each pause, with its number (from 1).
        std::function<void(int)> onPause;
        int cancelled = 0;
    };

    std::shared_ptr<State> state = std::make_shared<State>();

    std::function<QCoro::Task<void>(double, std::stop_token)> function() const
    {
        return [state = state](double seconds, std::stop_token stop) { return pause(state, seconds, stop); };
    }

    int waiting() const
    {
        int count = 0;
        for (const auto& pause : state->pauses)
            count += pause->isFinished() ? 0 : 1;
        return count;
    }
    // Ends the oldest pause still running.
    void end()
    {
        for (const auto& pause : state->pauses) {
            if (!pause->isFinished()) {
                pause->finish();
                return;
            }
        }
    }
    void endAll()
    {
        state->endAtOnce = true;
        for (const auto& pause : state->pauses)
            pause->finish();
    }

private:
    static QCoro::Task<void> pause(std::shared_ptr<State> state, double seconds, std::stop_token stop)
    {
        state->asked.push_back(seconds);
        if (stop.stop_requested()) {
            ++state->cancelled;
            throw CancellationError();
        }
        auto done = Completion<void>::make();
        state->pauses.push_back(done);
        if (state->onPause)
            state->onPause(int(state->asked.size()));
        // Ended from the event loop, as a timer would: what the pause lets
        // run meanwhile runs.
        auto endLater = [done] {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [done] { done->finish(); }, Qt::QueuedConnection);
        };
        if (state->endAtOnce)
            endLater();
        std::stop_callback onStop(stop, endLater);
        Completion<void>::Awaiter waiting{done};
        co_await waiting;
        if (stop.stop_requested()) {
            ++state->cancelled;
            throw CancellationError();
        }
    }
};

} // namespace tw::test
