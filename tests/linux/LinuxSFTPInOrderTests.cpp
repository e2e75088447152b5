// The in-order hand-over of bytes that several threads read: waiting until
// everything is taken, and stopping it before what the sink writes into
// goes away, and a sink that keeps the very blocks it is handed.

#include "linux/LinuxManagementError.h"
#include "linux/files/LinuxSFTPChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(LinuxSFTPInOrder, WaitTakenEndsWhenEverythingOrTheShortenedFileIsTakenAndPassesOnAFailure)
{
    struct Case {
        const char* name;
        // Where a short answer ended the file (none: it did not).
        std::optional<std::uint64_t> endAt;
        bool fails;
    };
    const Case cases[] = {
        {"the whole length", std::nullopt, false},
        {"a file that ended early", 6, false},
        {"a failure on another thread", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray taken;
        LinuxSFTPInOrder merged(0, [&](const char* bytes, qsizetype count) { taken.append(bytes, count); }, 64);
        std::thread other([&] {
            std::this_thread::sleep_for(20ms);
            // A short answer: its bytes, then the end where it stopped.
            if (c.endAt) {
                merged.deliver(4, "45", 2);
                merged.endAt(*c.endAt);
                return;
            }
            merged.deliver(4, "4567", 4);
            if (c.fails)
                merged.fail(std::make_exception_ptr(LinuxManagementError::sftpFailed(QStringLiteral("lost"))));
            else
                merged.deliver(8, "89", 2);
        });
        merged.deliver(0, "0123", 4);
        if (c.fails) {
            EXPECT_THROW(merged.waitTaken(10), LinuxManagementError);
        } else {
            EXPECT_NO_THROW(merged.waitTaken(10));
            EXPECT_EQ(taken, c.endAt ? QByteArray("012345") : QByteArray("0123456789"));
        }
        other.join();
    }
}

TEST(LinuxSFTPInOrder, AKeepingSinkIsHandedTheDeliveredBlocksThemselvesInFileOrder)
{
    struct Taken {
        QByteArray bytes;
        const char* data;
    };
    std::vector<Taken> taken;
    LinuxSFTPInOrder merged(0, LinuxSFTPInOrder::KeepingSink([&](QByteArray bytes) {
                                const char* data = bytes.constData();
                                taken.push_back({std::move(bytes), data});
                            }),
                            64);
    QByteArray later("4567");
    QByteArray first("0123");
    QByteArray beyondTheEnd("ABCD");
    const char* laterData = later.constData();
    const char* firstData = first.constData();
    const char* beyondData = beyondTheEnd.constData();
    // Ahead of its turn: it waits, then follows the first block.
    merged.deliverBytes(4, std::move(later));
    EXPECT_TRUE(taken.empty());
    merged.deliverBytes(0, std::move(first));
    // Bytes given by pointer reach a keeping sink as a block of their own.
    merged.deliver(8, "89", 2);
    // A short answer elsewhere ended the file at 12: the rest is dropped.
    merged.endAt(12);
    merged.deliverBytes(10, std::move(beyondTheEnd));
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[0].bytes, "0123");
    EXPECT_EQ(taken[0].data, firstData);
    EXPECT_EQ(taken[1].bytes, "4567");
    EXPECT_EQ(taken[1].data, laterData);
    EXPECT_EQ(taken[2].bytes, "89");
    EXPECT_EQ(taken[3].bytes, "AB");
    EXPECT_EQ(taken[3].data, beyondData);
    EXPECT_EQ(merged.taken(), 12u);
    EXPECT_NO_THROW(merged.waitTaken(12));
}

TEST(LinuxSFTPInOrder, StopWaitsForTheSinkAndNothingReachesItAfterwards)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    LinuxSFTPInOrder merged(
        0,
        [&](const char*, qsizetype) {
            if (calls++ == 0) {
                entered.set_value();
                released.wait();
            }
        },
        4);
    std::thread sinking([&] { merged.deliver(0, "0123", 4); });
    entered.get_future().wait();
    std::atomic<bool> stopped{false};
    std::thread stopping([&] {
        merged.stop(nullptr);
        stopped = true;
    });
    std::this_thread::sleep_for(50ms);
    // The sink still runs: stop() has not returned.
    EXPECT_FALSE(stopped);
    release.set_value();
    stopping.join();
    sinking.join();
    EXPECT_TRUE(stopped);
    // Later bytes, even the next ones and those beyond the window, are
    // dropped without waiting.
    EXPECT_NO_THROW(merged.deliver(4, "4567", 4));
    EXPECT_NO_THROW(merged.deliver(100, "x", 1));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(merged.taken(), 4u);
}

} // namespace
} // namespace tw
