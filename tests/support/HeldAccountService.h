#pragma once

// An account service for view tests: every operation is counted under its
// name and answers at once with the scripted value, unless the test holds
// it; a held operation waits until the test releases it (with a failure to
// throw, or none). Header only; UI thread.

#include "cloud/DesktopCloudSessionServing.h"
#include "foundation/Completion.h"

#include <QHash>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

namespace tw::test {

class HeldAccountService : public DesktopCloudSessionServing {
public:
    TarnwickAccountSession session{QUrl(QStringLiteral("https://issuer.invalid/realm")), QStringLiteral("subject-1"),
                                   QStringLiteral("0123456789abcdef"), QStringLiteral("device-1")};
    std::optional<TarnwickAccountSession> remembered;
    // The identity's display name; none answers with the fallback.
    std::optional<QString> displayName;
    int invalidations = 0;

    int calls(const QString& operation) const { return calls_.value(operation); }
    void hold(const QString& operation) { held_[operation] = Completion<std::exception_ptr>::make(); }
    bool isWaiting(const QString& operation) const
    {
        const auto found = held_.find(operation);
        return found != held_.end() && found.value()->waiterCount() > 0;
    }
    void release(const QString& operation, std::exception_ptr failure = nullptr)
    {
        if (const auto found = held_.find(operation); found != held_.end()) {
            const auto done = found.value();
            held_.erase(found);
            done->finish(std::move(failure));
        }
    }
    // Lets every held operation go (the end of a test).
    void releaseAll()
    {
        for (const QString& operation : held_.keys())
            release(operation);
    }

    QCoro::Task<TarnwickAccountSession> signIn() override
    {
        co_await step(QStringLiteral("signIn"));
        co_return TarnwickAccountSession(session);
    }
    QCoro::Task<TarnwickAccountSession> registerAccount() override
    {
        co_await step(QStringLiteral("registerAccount"));
        co_return TarnwickAccountSession(session);
    }
    QCoro::Task<std::optional<TarnwickAccountSession>> restore() override
    {
        co_await step(QStringLiteral("restore"));
        co_return std::optional<TarnwickAccountSession>(remembered);
    }
    QCoro::Task<DesktopCloudIdentitySummary> loadIdentitySummary() override
    {
        co_await step(QStringLiteral("loadIdentitySummary"));
        if (displayName)
            co_return DesktopCloudIdentitySummary(*displayName, false, session);
        co_return DesktopCloudIdentitySummary::fallback(session);
    }
    void invalidate() override
    {
        ++invalidations;
        ++calls_[QStringLiteral("invalidate")];
    }
    QCoro::Task<void> signOut() override { co_await step(QStringLiteral("signOut")); }
    QCoro::Task<QList<CloudDevice>> devices() override
    {
        co_await step(QStringLiteral("devices"));
        co_return QList<CloudDevice>{};
    }
    QCoro::Task<void> revokeDevice(QString) override { co_await step(QStringLiteral("revokeDevice")); }
    QCoro::Task<void> sendHeartbeat() override { co_await step(QStringLiteral("sendHeartbeat")); }
    QCoro::Task<void> deleteAccount() override { co_await step(QStringLiteral("deleteAccount")); }
    QCoro::Task<CloudDevice> updateDevice(QString, std::optional<QString>, std::optional<QString>) override
    {
        co_await step(QStringLiteral("updateDevice"));
        throw std::runtime_error("no device changes in view tests");
    }
    QCoro::Task<QString> officialAIAccessToken(QUrl) override
    {
        co_await step(QStringLiteral("officialAIAccessToken"));
        co_return QStringLiteral("token");
    }

private:
    QCoro::Task<void> step(QString operation)
    {
        ++calls_[operation];
        const auto found = held_.find(operation);
        if (found == held_.end())
            co_return;
        const auto done = found.value();
        Completion<std::exception_ptr>::Awaiter waiting{done};
        const std::exception_ptr failure = co_await waiting;
        if (failure)
            std::rethrow_exception(failure);
    }

    QHash<QString, int> calls_;
    QHash<QString, std::shared_ptr<Completion<std::exception_ptr>>> held_;
};

// The service as a store's factory hands it over (a function, so no
// coroutine keeps a lambda's captures).
inline QCoro::Task<std::shared_ptr<DesktopCloudSessionServing>> handOver(std::shared_ptr<HeldAccountService> service)
{
    co_return std::shared_ptr<DesktopCloudSessionServing>(std::move(service));
}

} // namespace tw::test
