#include "linux/HostPinReadCache.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

namespace tw {
namespace {

using Reading = HostPinReadCache::Reading;

const QString keyA = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKdOm1kWD6J59AtmhSxt9C2rKb4ibb7sM7NqSUaUL0W5");
const QString keyB = QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPsqKhMqtXdcszFRPBRyuL8IMKWgfcySXnJ2M1BWBRZn");

class PinCacheTest : public ::testing::Test {
protected:
    PinCacheTest()
        : cache(
              [this](const QString& host, qint64 port) -> std::optional<QString> {
                  const std::lock_guard<std::mutex> guard(lock);
                  ++reads;
                  readThread = QThread::currentThread();
                  lastEndpoint = host + QLatin1Char(':') + QString::number(port);
                  if (failing)
                      throw std::runtime_error("keyring locked");
                  return pin;
              },
              [this] { return now; })
    {
    }

    int readCount()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return reads;
    }
    void setPin(std::optional<QString> value)
    {
        const std::lock_guard<std::mutex> guard(lock);
        pin = std::move(value);
    }
    // Waits until `count` reads have started and none is still on its way
    // back to the cache.
    void settle(int count)
    {
        ASSERT_TRUE(test::waitUntil([&] {
            return readCount() >= count && !cache.isReading(QStringLiteral("web.example"), 22) &&
                   !cache.isReading(QStringLiteral("web.example"), 2222);
        }));
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    std::mutex lock;
    int reads = 0;
    bool failing = false;
    std::optional<QString> pin = keyA;
    QThread* readThread = nullptr;
    QString lastEndpoint;
    std::chrono::steady_clock::time_point now{};
    HostPinReadCache cache;
};

// A miss answers "unknown" at once and reads the store off this thread, one
// read per endpoint however often it is asked; afterwards the entry answers
// for 3 s without a read.
TEST_F(PinCacheTest, MissAnswersUnknownAndReadsOnceOffThisThread)
{
    QSignalSpy changed(&cache, &HostPinReadCache::pinsChanged);
    EXPECT_EQ(cache.reading(QStringLiteral("Web.Example"), 22), Reading{});
    EXPECT_EQ(cache.reading(QStringLiteral("web.example"), 22), Reading{});
    settle(1);
    EXPECT_EQ(readCount(), 1);
    EXPECT_NE(readThread, QThread::currentThread());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(cache.reading(QStringLiteral("WEB.example"), 22), (Reading{true, keyA}));

    now += std::chrono::milliseconds(2999);
    EXPECT_EQ(cache.reading(QStringLiteral("web.example"), 22), (Reading{true, keyA}));
    EXPECT_TRUE(test::holdsFor([&] { return readCount() == 1; }, 50));

    // Another port is another endpoint.
    EXPECT_EQ(cache.reading(QStringLiteral("web.example"), 2222), Reading{});
    settle(2);
}

// An expired entry still answers with its value while it is read again; the
// new value replaces it and signals only when it differs. A failed read
// counts as no pin.
TEST_F(PinCacheTest, ExpiredEntryAnswersWhileItIsReadAgain)
{
    cache.reading(QStringLiteral("web.example"), 22);
    settle(1);
    QSignalSpy changed(&cache, &HostPinReadCache::pinsChanged);

    now += HostPinReadCache::lifetime;
    EXPECT_EQ(cache.reading(QStringLiteral("web.example"), 22), (Reading{true, keyA}));
    settle(2);
    EXPECT_EQ(changed.count(), 0);

    setPin(keyB);
    now += HostPinReadCache::lifetime;
    EXPECT_EQ(cache.reading(QStringLiteral("web.example"), 22), (Reading{true, keyA}));
    settle(3);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(cache.reading(QStringLiteral("web.example"), 22), (Reading{true, keyB}));

    {
        const std::lock_guard<std::mutex> guard(lock);
        failing = true;
    }
    now += HostPinReadCache::lifetime;
    cache.reading(QStringLiteral("web.example"), 22);
    settle(4);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(cache.reading(QStringLiteral("web.example"), 22), (Reading{true, std::nullopt}));
}

// Asked from another thread, the read still starts and lands on the cache's.
TEST_F(PinCacheTest, AnswersCallersOnOtherThreads)
{
    std::atomic<bool> asked = false;
    QThread* caller = QThread::create([&] {
        cache.reading(QStringLiteral("web.example"), 22);
        asked = true;
    });
    caller->start();
    // The caller holds this frame: no time limit (a hang is the test's
    // time-out to report).
    caller->wait();
    delete caller;
    ASSERT_TRUE(asked);
    settle(1);
    EXPECT_EQ(cache.reading(QStringLiteral("web.example"), 22), (Reading{true, keyA}));
}

} // namespace
} // namespace tw
