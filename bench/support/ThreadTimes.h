#pragma once

// Processor time and run-queue wait of a process's threads, read from the
// kernel's scheduler statistics (/proc/<pid>/task/<tid>/schedstat, in
// nanoseconds) and grouped by thread name, so that a figure can say which
// thread spent the time and how long runnable threads waited for a
// processor (what a loaded machine adds). A thread that ended between two
// samples is missing from the later one: its time counts up to the earlier
// sample only.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <map>
#include <string>
#include <utility>

#include <unistd.h>

namespace tw::bench {

struct ThreadTime {
    double cpuMs = 0;
    double waitMs = 0;
};

// Thread ID to its name and times, at one moment.
struct ThreadSample {
    std::map<int, std::pair<std::string, ThreadTime>> threads;

    static ThreadSample of(qint64 pid = ::getpid())
    {
        ThreadSample sample;
        const QString folder = QStringLiteral("/proc/%1/task").arg(pid);
        for (const QString& entry : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool isNumber = false;
            const int tid = entry.toInt(&isNumber);
            if (!isNumber)
                continue;
            QFile stat(folder + QLatin1Char('/') + entry + QStringLiteral("/schedstat"));
            QFile comm(folder + QLatin1Char('/') + entry + QStringLiteral("/comm"));
            if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> fields = stat.readAll().trimmed().split(' ');
            if (fields.size() < 2)
                continue;
            const ThreadTime time{fields[0].toDouble() / 1e6, fields[1].toDouble() / 1e6};
            sample.threads[tid] = {comm.readAll().trimmed().toStdString(), time};
        }
        return sample;
    }

    // Per thread name, what the threads did from `before` to this sample.
    std::map<std::string, ThreadTime> since(const ThreadSample& before) const
    {
        std::map<std::string, ThreadTime> spent;
        for (const auto& [tid, named] : threads) {
            ThreadTime time = named.second;
            if (const auto earlier = before.threads.find(tid); earlier != before.threads.end()) {
                time.cpuMs -= earlier->second.second.cpuMs;
                time.waitMs -= earlier->second.second.waitMs;
            }
            ThreadTime& sum = spent[named.first];
            sum.cpuMs += time.cpuMs;
            sum.waitMs += time.waitMs;
        }
        return spent;
    }
};

// User and system time of a whole process so far, threads that ended
// included (/proc/<pid>/stat, in clock ticks); milliseconds.
inline double processCPUMs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    // The fields after the command name, which may hold blanks.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields[11].toDouble() + fields[12].toDouble()) * 1e3 / double(::sysconf(_SC_CLK_TCK));
}

// The sum over every thread.
inline ThreadTime total(const std::map<std::string, ThreadTime>& spent)
{
    ThreadTime sum;
    for (const auto& [name, time] : spent) {
        sum.cpuMs += time.cpuMs;
        sum.waitMs += time.waitMs;
    }
    return sum;
}

} // namespace tw::bench
