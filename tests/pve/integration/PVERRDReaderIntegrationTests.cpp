#include "foundation/Error.h"
#include "foundation/SettingsStore.h"
#include "pve/PVEClient.h"
#include "pve/PVEClusterSnapshot.h"
#include "pve/PVERRDReadPlan.h"
#include "pve/PVERRDReader.h"
#include "pve/PVETestSupport.h"
#include "pve/integration/PVEFakeServerSuite.h"
#include "support/FakePVEServer.h"
#include "support/TestSupport.h"

#include <QThread>

#include <gtest/gtest.h>

using namespace tw;
using test::describe;
using test::failureOf;
using Validation = PVEConnectionValidationError::Case;

namespace {

const char* const tokenID = "root@pam!ci";
const char* const tokenSecret = "5f0c3a5e-1b6b-4b7e-9d1e-000000000001";
constexpr int limit = 4;

// The reader against the fake server, over a client signed in with a token
// and the plan of the whole cluster's hour series.
class PVERRDReaderAgainstFake : public test::PVEFakeServerSuite {
protected:
    void SetUp() override
    {
        if (!server)
            TW_SKIP_MISSING_PEER(startFailure.toStdString());
        server->setControl({{"tokens", {{tokenID, tokenSecret}}},
                            {"certificate", "primary"},
                            {"cluster", {{"nodes", 3}, {"guests", 200}}}});
        pins.pin(server->primaryFingerprint(), server->authority());
        client = std::make_shared<PVEClient>(pins);
        client->configure(server->host(), server->port(), true);
        waitFor(client->authenticateToken(tokenID, tokenSecret));
        const PVEClusterSnapshot snapshot = PVEClusterSnapshot::make(
            waitFor(client->request<std::vector<ClusterResource>>(PVEEndpoint::clusterResources())));
        plan = PVERRDReadPlan::make(snapshot, PVERRDReadPlan::nodesInScope(snapshot, PVEResourceScope::aggregate()),
                                    RRDTimeframe::hour);
        server->clearRequests();
    }

    size_t rrdRequests() const
    {
        size_t count = 0;
        for (const auto& request : server->requests())
            count += std::string(request["path"]).ends_with("/rrddata") ? 1 : 0;
        return count;
    }

    // The client's own checks, counted, with the thread they ran on.
    PVERRDReader::Check countedCheck()
    {
        return [this](std::stop_token stop) -> QCoro::Task<> {
            ++checks;
            checkedOff |= QThread::currentThread() != qApp->thread();
            co_await client->ensureActive(stop);
        };
    }

    void stallEachRead(double seconds)
    {
        Json control = server->control();
        control["rrdStallSeconds"] = seconds;
        server->setControl(control);
    }

    std::shared_ptr<SettingsStore> settings = test::makeTemporarySettings();
    PVECertificateTrustStore pins{*settings};
    std::shared_ptr<PVEClient> client;
    PVERRDReadPlan plan;
    int checks = 0;
    bool checkedOff = false;
};

} // namespace

// Every answer arrives decoded; the client's checks run on the caller's
// thread before the first request and after every batch, and the cluster's
// bound holds on the reader's thread.
TEST_F(PVERRDReaderAgainstFake, ReadsEveryAnswerWithinTheBoundAndChecksEachBatch)
{
    ASSERT_GT(plan.reads.size(), PVERRDReader::batchSize) << "the plan spans more than one batch";
    PVERRDReader reader(limit);
    const QUuid cluster = QUuid::createUuid();
    const PVERRDReader::Answers answers =
        waitFor(reader.read(cluster, *client->transferTarget(), plan.reads, countedCheck()));

    ASSERT_EQ(answers.size(), plan.reads.size());
    EXPECT_TRUE(std::all_of(answers.begin(), answers.end(), [](const auto& answer) {
        return answer.has_value() && !answer->empty();
    }));
    EXPECT_EQ(rrdRequests(), plan.reads.size());
    const size_t batches = (plan.reads.size() + PVERRDReader::batchSize - 1) / PVERRDReader::batchSize;
    EXPECT_GE(checks, 2);
    EXPECT_LE(static_cast<size_t>(checks), 1 + batches + 1);
    EXPECT_FALSE(checkedOff);
    EXPECT_LE(reader.peakRequests(cluster), limit);
    EXPECT_GE(reader.peakRequests(cluster), 2);
    EXPECT_FALSE(plan.compose(answers).empty());
}

// What stops a read, and the error it ends with: the certificate pin as the
// client holds it, the checks of the caller's thread, the end of the
// client's session and the caller's stop. A read that was stopped sends no
// request past the ones already out.
TEST_F(PVERRDReaderAgainstFake, FailuresEndTheReadWithTheClientsErrors)
{
    const auto isValidation = [](Validation value) {
        return [value](const std::exception_ptr& failure) { return isPVEValidationError(failure, value); };
    };
    struct Case {
        const char* name;
        // Changes the target before the read, or acts once `checks` calls
        // of the caller's check were made (then throws what it returns).
        std::function<void(PVETransferTarget&)> prepare;
        std::function<std::exception_ptr(int checks, std::stop_source&)> atCheck;
        std::function<bool(const std::exception_ptr&)> expected;
        bool sendsAll;
    };
    const std::vector<Case> cases = {
        {"another certificate pinned",
         [](PVETransferTarget& target) { target.pin = QStringLiteral("00:11:22:33"); }, nullptr,
         isValidation(Validation::certificateChanged), false},
        {"no pin", [](PVETransferTarget& target) { target.pin.reset(); }, nullptr,
         isValidation(Validation::certificateConfirmationRequired), false},
        {"check refused after the first batch", nullptr,
         [](int made, std::stop_source&) {
             return made == 2 ? std::make_exception_ptr(PVEConnectionValidationError(Validation::targetChanged))
                              : nullptr;
         },
         isValidation(Validation::targetChanged), false},
        {"client's session ended", nullptr,
         [this](int made, std::stop_source&) -> std::exception_ptr {
             if (made == 2)
                 client->invalidate();
             return nullptr;
         },
         isValidation(Validation::targetChanged), false},
        {"caller stopped", nullptr,
         [](int made, std::stop_source& stop) -> std::exception_ptr {
             if (made == 2)
                 stop.request_stop();
             return nullptr;
         },
         [](const std::exception_ptr& failure) { return isCancellation(failure); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Slow enough that a stopped read leaves requests unsent.
        stallEachRead(0.05);
        PVERRDReader reader(limit);
        PVETransferTarget target = *client->transferTarget();
        if (c.prepare)
            c.prepare(target);
        std::stop_source stop;
        int made = 0;
        PVERRDReader::Check check = [&](std::stop_token) -> QCoro::Task<> {
            ++made;
            if (c.atCheck)
                if (std::exception_ptr failure = c.atCheck(made, stop))
                    std::rethrow_exception(failure);
            co_return;
        };
        const std::exception_ptr failure =
            failureOf(reader.read(QUuid::createUuid(), target, plan.reads, check, stop.get_token()));
        EXPECT_TRUE(c.expected(failure)) << describe(failure);
        EXPECT_LT(rrdRequests(), plan.reads.size());
    }
}

// The reader going while a read waits for the server ends the read as
// cancelled; its requests are let go.
TEST_F(PVERRDReaderAgainstFake, AReaderThatGoesEndsItsReadsAsCancelled)
{
    stallEachRead(2);
    auto reader = std::make_unique<PVERRDReader>(limit);
    QCoro::Task<PVERRDReader::Answers> reading =
        reader->read(QUuid::createUuid(), *client->transferTarget(), plan.reads, countedCheck());
    ASSERT_TRUE(test::waitUntil([&] { return rrdRequests() >= 1; }));
    reader.reset();
    const std::exception_ptr failure = failureOf(std::move(reading));
    EXPECT_TRUE(isCancellation(failure)) << describe(failure);
    EXPECT_LE(rrdRequests(), static_cast<size_t>(limit));
}
