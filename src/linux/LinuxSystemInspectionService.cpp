#include "linux/LinuxSystemInspectionService.h"

#include "foundation/AppLanguage.h"
#include "foundation/Async.h"
#include "foundation/Error.h"
#include "linux/LinuxManagementError.h"
#include "linux/LinuxScripts.h"

namespace tw {

LinuxSystemInspectionService::LinuxSystemInspectionService(std::shared_ptr<LinuxCommandExecuting> executor,
                                                           std::function<Date()> clock)
    : executor_(std::move(executor)), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = [] { return Date::now(); };
}

QCoro::Task<LinuxSystemInspection> LinuxSystemInspectionService::inspect(LinuxCommandConnection connection,
                                                                         std::stop_token stop)
{
    const std::shared_ptr<LinuxCommandExecuting> executor = executor_;
    const std::function<Date()> clock = clock_;
    QCoro::Task<Settled<QString>> running =
        settled(executor->run(systemInspectionScript(), std::move(connection), timeout, std::nullopt, stop));
    Settled<QString> outcome = co_await std::move(running);
    if (stop.stop_requested() || isCancellation(outcome.failure))
        throw CancellationError();
    if (outcome.failure)
        throw LinuxManagementError::classify(outcome.failure, localized("读取系统信息"));
    const Date collectedAt = clock();
    co_return LinuxSystemInspectionParser::parse(*outcome.value, collectedAt);
}

} // namespace tw
