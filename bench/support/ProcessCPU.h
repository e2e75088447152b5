#pragma once

// Processor time of both ends of a transfer, for figures of CPU per MB:
// this process's own (all its threads), that of the child processes it has
// waited for (an OpenSSH client and what it started), and that of the
// processes below a server's listener (those that serve its connections).
// Processor time, unlike wall time, is not inflated by waiting for a
// processor on a loaded machine.

#include <QDir>
#include <QFile>
#include <QList>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tw::bench {

inline double seconds(const struct rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the calling thread so far.
inline double threadCPUSeconds()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// User and system seconds of this process so far.
inline double ownCPUSeconds()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage);
}

// User and system seconds of the children waited for so far (with their
// own waited-for children).
inline double childrenCPUSeconds()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return seconds(usage);
}

// CPU seconds (user and system) of the processes below `listener`, sampled
// while a run goes on: a process's time counts from its first sample in the
// run (or from zero when it started during the run) to its last, so the
// time of a connection that ends with the run is counted up to its last
// sample, 20 ms before its end at worst. Sampling costs this process CPU
// time of its own (samplerSeconds()), which a figure of this process's time
// leaves out.
class ServerUsage {
public:
    explicit ServerUsage(int listener) : listener_(listener)
    {
        start_ = sample();
        sampler_ = std::thread([this] {
            while (!stopping_) {
                const std::map<int, double> now = sample();
                {
                    std::lock_guard guard(mutex_);
                    for (const auto& [pid, used] : now)
                        last_[pid] = used;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            samplerSeconds_ = threadCPUSeconds();
        });
    }
    ~ServerUsage() { stop(); }
    ServerUsage(const ServerUsage&) = delete;
    ServerUsage& operator=(const ServerUsage&) = delete;

    // CPU seconds spent since the start.
    double stop()
    {
        if (!stopping_.exchange(true)) {
            sampler_.join();
            const double before = threadCPUSeconds();
            for (const auto& [pid, used] : sample())
                last_[pid] = used;
            samplerSeconds_ += threadCPUSeconds() - before;
        }
        double total = 0;
        for (const auto& [pid, used] : last_) {
            const auto before = start_.find(pid);
            total += used - (before == start_.end() ? 0 : before->second);
        }
        return total;
    }

    // CPU seconds this process spent sampling, once stopped.
    double samplerSeconds() const { return samplerSeconds_; }

private:
    std::map<int, double> sample() const
    {
        std::map<int, std::pair<int, double>> processes;
        const double tick = double(::sysconf(_SC_CLK_TCK));
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool isNumber = false;
            const int pid = entry.toInt(&isNumber);
            if (!isNumber)
                continue;
            QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray stat = file.readAll();
            // The fields after the command name, which may hold blanks.
            const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            if (fields.size() < 13)
                continue;
            processes[pid] = {fields[1].toInt(), (fields[11].toDouble() + fields[12].toDouble()) / tick};
        }
        std::map<int, double> below;
        std::vector<int> parents{listener_};
        while (!parents.empty()) {
            const int parent = parents.back();
            parents.pop_back();
            for (const auto& [pid, process] : processes) {
                if (process.first == parent) {
                    below[pid] = process.second;
                    parents.push_back(pid);
                }
            }
        }
        return below;
    }

    int listener_;
    std::map<int, double> start_;
    std::map<int, double> last_;
    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    double samplerSeconds_ = 0;
    std::thread sampler_;
};

} // namespace tw::bench
