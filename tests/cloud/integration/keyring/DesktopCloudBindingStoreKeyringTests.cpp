// The credential binding store against the private GNOME keyring
// (support/KeyringFixture): a publishing process killed right after each of
// its keyring writes (the journal, every staged item, the switch-over,
// every clean-up) and the scope recovered by the next start; a journal
// that does not match blocks and deletes nothing; a staged item is never
// overwritten; a locked collection.
//
// The publishing child is this executable again running
// CloudBindingChild.PublishesUntilItsStop on the parent's keyring (with the
// TW_CLOUD_VAULT_CHILD_* variables every child of this executable carries,
// so that it starts no keyring of its own).

#include "cloud/bindings/CloudBindingDigests.h"
#include "cloud/bindings/DesktopCloudBindingErrors.h"
#include "cloud/bindings/DesktopCloudBindingStore.h"
#include "cloud/bindings/publication/BindingStoreTestKit.h"
#include "cloud/bindings/publication/BindingTestKit.h"
#include "foundation/SecretServiceStore.h"
#include "foundation/Uuid.h"
#include "support/KeyringFixture.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

namespace tw {
namespace {

using namespace test::bindings;
using Store = DesktopCloudBindingStore;
using Publication = DesktopCloudPublicationError::Case;

constexpr const char* kModeVariable = "TW_CLOUD_VAULT_CHILD_MODE";
constexpr const char* kDeviceVariable = "TW_CLOUD_VAULT_CHILD_BINDING_DEVICE";
constexpr const char* kStopVariable = "TW_CLOUD_VAULT_CHILD_BINDING_STOP";
constexpr const char* kPublishMode = "binding-publish";

CloudBindingPlan oldPlan() { return planOf(2, 1); }
CloudBindingPlan newPlan() { return planOf(3, 0); }

const QString kService = QString::fromLatin1(Store::service);

// The keyring access of the child: dies right after its `stop`-th write
// (an add, update or removal the keyring carried out).
class StoppingAccess final : public KeychainItemAccess {
public:
    StoppingAccess(std::shared_ptr<SecretStore> store, int stop)
        : inner_(std::make_shared<SecretStoreKeychainAccess>(std::move(store))), stop_(stop)
    {
    }
    KeychainCopyResult copyMatching(const KeychainQuery& query) override { return inner_->copyMatching(query); }
    std::int32_t update(const KeychainQuery& query, const QByteArray& data) override
    {
        return counted(inner_->update(query, data));
    }
    std::int32_t add(const KeychainQuery& query, const QByteArray& data, const QString& label) override
    {
        return counted(inner_->add(query, data, label));
    }
    std::int32_t remove(const KeychainQuery& query) override { return counted(inner_->remove(query)); }

private:
    std::int32_t counted(std::int32_t status)
    {
        if (status == KeychainStatus::success && ++writes_ == stop_) {
            std::fputs("stopping\n", stdout);
            std::fflush(stdout);
            ::raise(SIGKILL);
        }
        return status;
    }
    std::shared_ptr<SecretStoreKeychainAccess> inner_;
    int stop_;
    int writes_ = 0;
};

// Runs `body` on a worker thread, as the program runs keyring calls, while
// this thread's event loop keeps turning (the keyring fixture's processes
// are read here).
void onWorker(const std::function<void()>& body)
{
    std::atomic<bool> done = false;
    std::thread worker([&] {
        try {
            body();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "unexpected exception: " << error.what();
        }
        done = true;
    });
    test::waitUntil([&] { return done.load(); }, 600000);
    worker.join();
}

std::optional<Publication> publicationFailure(const std::function<void()>& run)
{
    try {
        run();
    } catch (const DesktopCloudPublicationError& error) {
        return error.value();
    }
    return std::nullopt;
}

// Child: publishes the new plan over the scope of its device, printing its
// batch, and dies after its stop-th keyring write.
TEST(CloudBindingChild, PublishesUntilItsStop)
{
    if (qEnvironmentVariable(kModeVariable) != QLatin1StringView(kPublishMode))
        GTEST_SKIP() << "runs only as the publisher of the killed-publication test";
    const QString device = qEnvironmentVariable(kDeviceVariable);
    const int stop = qEnvironmentVariable(kStopVariable).toInt();
    onWorker([&] {
        Store store(std::make_shared<StoppingAccess>(std::make_shared<SecretServiceStore>(), stop));
        const auto batch = store.beginBatch(DesktopCloudPreparedBindings::make(newPlan(), device));
        std::fputs(("batch " + uuidText(batch->id()).toStdString() + "\n").c_str(), stdout);
        std::fflush(stdout);
        stageAll(store, *batch);
        store.commit(*batch, DesktopCloudPreparedBindings::make(newPlan(), device));
        store.abort(*batch);
    });
    std::fputs("finished\n", stdout);
    std::fflush(stdout);
}

class DesktopCloudBindingStoreKeyringTest : public test::KeyringTest {
protected:
    std::shared_ptr<SecretServiceStore> secrets = std::make_shared<SecretServiceStore>();
    Store store{std::make_shared<SecretStoreKeychainAccess>(secrets)};
    // A scope of its own for every test.
    QString device = QStringLiteral("device-") + uuidText(makeUuid()).toLower();

    QString scopeKey() const { return cloudBindingScopeKey(scope(), device); }
    DesktopCloudPreparedBindings prepared(const PlanMaker& makePlan) const
    {
        return DesktopCloudPreparedBindings::make(makePlan(), device);
    }

    // The scope's items with their bytes, read straight from the keyring.
    QMap<QString, QByteArray> items() const
    {
        QMap<QString, QByteArray> out;
        onWorker([&] {
            const SecretAccountList listed = secrets->accounts(kService);
            EXPECT_EQ(listed.status, SecretStatus::success);
            for (const QString& account : listed.accounts) {
                if (!account.startsWith(scopeKey()))
                    continue;
                const SecretReadResult read = secrets->read(kService, account, false);
                EXPECT_EQ(read.status, SecretStatus::success) << account.toStdString();
                out.insert(account, read.data.value_or(QByteArray()));
            }
        });
        return out;
    }
    std::optional<Store::Manifest> active() const
    {
        const auto all = items();
        const auto it = all.find(scopeKey() + ":active");
        if (it == all.end())
            return std::nullopt;
        return json::decode<Store::Manifest>(json::parseStrict(*it));
    }
    void put(const QString& account, const QByteArray& data)
    {
        onWorker([&] { ASSERT_EQ(secrets->write(kService, account, data, secretItemLabel(kService)), 0); });
    }
};

TEST_F(DesktopCloudBindingStoreKeyringTest, APublisherKilledAfterAnyWriteLeavesTheOldOrTheNewSet)
{
    const std::size_t staged = prepared(newPlan).credentials().size();
    const std::size_t retired = prepared(oldPlan).credentials().size();
    // The journal, the staged items, the switch-over, the retired items, the
    // journal's removal; one more: the child that finishes.
    const int writes = int(1 + staged + 1 + retired + 1);
    for (int stop = 1; stop <= writes + 1; ++stop) {
        SCOPED_TRACE(::testing::Message() << "stop after write " << stop);
        device = QStringLiteral("device-") + uuidText(makeUuid()).toLower();
        QUuid old;
        onWorker([&] { old = publish(store, oldPlan, device); });

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TW_CLOUD_VAULT_CHILD_ISSUER"), QStringLiteral("https://id.example/"));
        environment.insert(QString::fromLatin1(kModeVariable), QString::fromLatin1(kPublishMode));
        environment.insert(QString::fromLatin1(kDeviceVariable), device);
        environment.insert(QString::fromLatin1(kStopVariable), QString::number(stop));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=CloudBindingChild.PublishesUntilItsStop")});
        ASSERT_TRUE(child.waitForStarted(30000));
        ASSERT_TRUE(child.waitForFinished(120000)) << "the publisher did not end";
        const QByteArray output = child.readAllStandardOutput();
        const bool finishes = stop > writes;
        ASSERT_EQ(child.exitStatus(), finishes ? QProcess::NormalExit : QProcess::CrashExit)
            << output.toStdString() << child.readAllStandardError().toStdString();
        ASSERT_TRUE(output.contains(finishes ? "finished" : "stopping")) << output.toStdString();
        // The batch is known once its journal is written (a stop at the
        // journal ends the child before it can say).
        const qsizetype at = output.indexOf("batch ");
        ASSERT_EQ(at >= 0, stop > 1) << output.toStdString();
        const std::optional<QUuid> attempted =
            at >= 0 ? parseUuid(QString::fromLatin1(output.mid(at + 6, 36))) : std::nullopt;
        ASSERT_EQ(attempted.has_value(), stop > 1);

        // The next start of the program: a store of its own, and the
        // scope's next batch recovers it.
        onWorker([&] {
            Store restarted(std::make_shared<SecretStoreKeychainAccess>(std::make_shared<SecretServiceStore>()));
            const auto next = restarted.beginBatch(prepared([] { return planOf(1, 0); }));
            restarted.abort(*next);
        });
        const auto now = active();
        ASSERT_TRUE(now);
        const bool switched = stop >= int(1 + staged + 1);
        EXPECT_EQ(now->id, switched ? attempted.value_or(QUuid()) : old);
        QStringList expected = now->keys;
        expected << scopeKey() + ":active";
        expected.sort();
        EXPECT_EQ(items().keys(), expected);
        onWorker([&] {
            const auto again = prepared(switched ? newPlan : oldPlan);
            const std::lock_guard<std::mutex> locked(Store::bindingLock());
            EXPECT_EQ(store.activePublication(again), now->id);
        });
    }
}

TEST_F(DesktopCloudBindingStoreKeyringTest, AJournalThatDoesNotMatchBlocksAndDeletesNothing)
{
    onWorker([&] { publish(store, oldPlan, device); });
    Store::Journal forged{*active(), {}};
    forged.pending.digest = QString(64, u'0');
    put(scopeKey() + ":pending", json::serialize(json::encode(forged)));
    const auto before = items();
    onWorker([&] {
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(publicationFailure([&] { store.beginBatch(prepared(newPlan)); }),
                      Publication::storageUnavailable);
    });
    EXPECT_EQ(items(), before);
}

TEST_F(DesktopCloudBindingStoreKeyringTest, AStagedItemIsNeverOverwritten)
{
    const QString account = scopeKey() + ":stage:" + uuidText(makeUuid()).toLower() + ":" + QString(64, u'c');
    put(account, "kept");
    onWorker([&] {
        const std::lock_guard<std::mutex> locked(Store::bindingLock());
        EXPECT_EQ(publicationFailure([&] { store.addStaged("replacement", account); }),
                  Publication::storageUnavailable);
    });
    EXPECT_EQ(items().value(account), QByteArray("kept"));
    EXPECT_EQ(items().size(), 1);
}

TEST_F(DesktopCloudBindingStoreKeyringTest, ALockedCollectionRefusesUntilTheUserUnlocksIt)
{
    using Answer = test::KeyringPrompter::Answer;
    QUuid id;
    onWorker([&] { id = publish(store, oldPlan, device); });
    const auto idle = items();

    ASSERT_EQ(test::keyring().lockDefaultCollection(), std::nullopt);
    {
        test::KeyringPrompter prompter(Answer::dismiss);
        ASSERT_EQ(prompter.start(), std::nullopt);
        onWorker([&] {
            EXPECT_EQ(publicationFailure([&] { store.beginBatch(prepared(newPlan)); }),
                      Publication::storageUnavailable);
            const std::lock_guard<std::mutex> locked(Store::bindingLock());
            EXPECT_EQ(publicationFailure([&] { store.runtimeIndex(scopeKey(), id); }),
                      Publication::storageUnavailable);
        });
        EXPECT_FALSE(prompter.prompts().isEmpty());
    }
    EXPECT_EQ(test::keyring().isDefaultCollectionLocked(), std::optional<bool>(true));

    // The user types the password: the runtime read goes through.
    test::KeyringPrompter prompter(Answer::loginPassword);
    ASSERT_EQ(prompter.start(), std::nullopt);
    onWorker([&] {
        const std::lock_guard<std::mutex> locked(Store::bindingLock());
        const DesktopCloudRuntimeIndex index = store.runtimeIndex(scopeKey(), id);
        EXPECT_EQ(store.readCredential(index, index.entries[0]), secretOf(uuid(100001)));
    });
    EXPECT_EQ(items(), idle);
}

// Between two runtime reads of one credential, the keyring changes under
// the store: each read answers from what the keyring holds then, as the
// first read did, never from where an item used to be.
TEST_F(DesktopCloudBindingStoreKeyringTest, RuntimeReadsAfterAChangeOfTheItemsAnswerAsAFirstRead)
{
    using Runtime = DesktopCloudRuntimeError::Case;
    auto outcome = [&](const QUuid& id) {
        std::string result;
        onWorker([&] {
            const std::lock_guard<std::mutex> locked(Store::bindingLock());
            try {
                const DesktopCloudRuntimeIndex index = store.runtimeIndex(scopeKey(), id);
                const QByteArray secret = store.readCredential(index, index.entries[0]);
                result = secret == secretOf(uuid(100001)) ? "the secret" : "other bytes";
            } catch (const DesktopCloudRuntimeError& error) {
                result = error.value() == Runtime::publicationChanged ? "publicationChanged"
                    : error.value() == Runtime::storageUnavailable    ? "runtime storageUnavailable"
                                                                      : "other runtime error";
            } catch (const DesktopCloudPublicationError& error) {
                result = error.value() == Publication::storageUnavailable ? "storageUnavailable" : "other error";
            }
        });
        return result;
    };
    struct Case {
        const char* name;
        std::function<void(const QString& staged, const QString& manifest)> change;
        const char* expected;
    };
    const Case cases[] = {
        {"unchanged", [](const QString&, const QString&) {}, "the secret"},
        {"the item removed", [&](const QString& staged, const QString&) {
             onWorker([&] { ASSERT_EQ(secrets->remove(kService, staged), SecretStatus::success); });
         }, "runtime storageUnavailable"},
        {"the item removed and made again", [&](const QString& staged, const QString&) {
             onWorker([&] { ASSERT_EQ(secrets->remove(kService, staged), SecretStatus::success); });
             put(staged, secretOf(uuid(100001)));
         }, "the secret"},
        {"the item replaced by other bytes", [&](const QString& staged, const QString&) {
             onWorker([&] { ASSERT_EQ(secrets->remove(kService, staged), SecretStatus::success); });
             put(staged, "not the secret");
         }, "runtime storageUnavailable"},
        {"the manifest removed", [&](const QString&, const QString& manifest) {
             onWorker([&] { ASSERT_EQ(secrets->remove(kService, manifest), SecretStatus::success); });
         }, "publicationChanged"},
        // Written over in place: the item stays at the path it was found at,
        // and what it holds no longer tells it as the item read before.
        {"the item written over with other bytes", [&](const QString& staged, const QString&) {
             onWorker([&] {
                 ASSERT_EQ(secrets->write(kService, staged, "not the secret", QStringLiteral("label")),
                           SecretStatus::success);
             });
         }, "runtime storageUnavailable"},
        {"the manifest written over with bytes that are no manifest", [&](const QString&, const QString& manifest) {
             onWorker([&] {
                 ASSERT_EQ(secrets->write(kService, manifest, "{}", QStringLiteral("label")), SecretStatus::success);
             });
         }, "storageUnavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device = QStringLiteral("device-") + uuidText(makeUuid()).toLower();
        QUuid id;
        onWorker([&] { id = publish(store, oldPlan, device); });
        const std::optional<Store::Manifest> manifest = active();
        ASSERT_TRUE(manifest && manifest->runtimeIndex && !manifest->runtimeIndex->entries.empty());
        const QString staged = manifest->runtimeIndex->entries[0].credentials.at(0).itemKey;
        ASSERT_EQ(outcome(id), "the secret");
        ASSERT_EQ(outcome(id), "the secret");
        c.change(staged, scopeKey() + ":active");
        EXPECT_EQ(outcome(id), c.expected);
    }
}

} // namespace
} // namespace tw
