#pragma once

// The rrddata reads of the series a store asks for, sent and decoded on a
// thread of the reader's own with a network manager of its own, so the UI
// thread handles none of the thousand answers a cluster's series takes.
// Each read runs over a copy of the signed-in client's session
// (PVEClient::transferTarget) under the same transfer rules as the client
// (PVETransfer: the certificate pin, the byte and time limits, the same
// origin), and a cluster's reads share one bound of concurrent requests
// however many series of it are read at once.
//
// The decoded answers reach the caller's thread in batches: the caller's
// check (the client's before-and-after checks: the server, its credential
// and the client still current) runs before the first request and after
// every batch, and a failed check stops the read with its error. The
// caller's stop, the end of the client's session and the reader's own end
// stop the read's requests at once.
//
// Created and called on the UI thread (any thread with a running event
// loop; the batches are handed over through the application's loop).

#include "pve/PVERRDReadPlan.h"
#include "pve/PVETransfer.h"

#include <QCoroTask>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

class QThread;

namespace tw {

class PVERRDReader {
public:
    // Answers the caller's thread takes at once.
    static constexpr size_t batchSize = 64;

    // `requestLimit`: concurrent requests of one cluster.
    explicit PVERRDReader(int requestLimit);
    // Stops every read (each ends with CancellationError) and ends the
    // thread once their requests are cancelled.
    ~PVERRDReader();
    PVERRDReader(const PVERRDReader&) = delete;
    PVERRDReader& operator=(const PVERRDReader&) = delete;

    using Check = std::function<QCoro::Task<>(std::stop_token)>;
    // The decoded answers, in the order of `reads`: a guest's that failed
    // or does not decode is left empty. A node's read that fails stops the
    // reads still to come and fails the whole with its error; an answer of
    // a node that does not decode fails it with parsingFailed. Also fails
    // with targetChanged when the client's session ended, with the check's
    // error, and with CancellationError when `stop` was requested.
    using Answers = std::vector<std::optional<std::vector<RRDDataPoint>>>;
    QCoro::Task<Answers> read(QUuid cluster, PVETransferTarget target, std::vector<PVERRDReadPlan::Read> reads,
                              Check check, std::stop_token stop = {});

    // The most requests of the cluster that were out at once.
    int peakRequests(const QUuid& cluster) const;

    struct Job;
    struct Worker;

private:
    void ensureThread();

    std::unique_ptr<QThread> thread_;
    std::shared_ptr<Worker> worker_;
};

} // namespace tw
