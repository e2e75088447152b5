#pragma once

// The inside of one guest snapshot run, shared by its steps (the settings
// sources in DesktopCloudRepositoryAdapter.cpp, the conversations in
// DesktopCloudGuestConversations.cpp). Not for other callers.
//
// A source's records are independent until they are added to the result, so
// each record is parsed, decoded and turned into its payload and issues on
// its own (side by side on the snapshot's pool when there are many); the
// outcomes are then added strictly in record order, which gives the same
// payloads, issues and failure as one record after the other.

#include "sync/guest/DesktopCloudRepositoryAdapter.h"

#include <QByteArray>

#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tw::DesktopCloudRepositoryAdapter::detail {

using Issue = DesktopCloudMigrationIssue;
using Source = DesktopCloudMigrationIssue::Source;
using Reason = DesktopCloudMigrationIssue::Reason;

// A failure that ends the whole snapshot (the cancellation check's error, a
// cancellation), carried past the handlers that turn a record's own failures
// into issues.
struct EndingFailure {
    std::exception_ptr failure;
};

// What one record contributes, before it is added.
struct RecordOutcome {
    std::vector<Issue> issues; // in the order met
    std::optional<VaultPayload> payload;
    qint64 excludedEvidence = 0;
    // The record ended the snapshot.
    std::exception_ptr failure;
    // The element's text is no JSON: the list as a whole does not read.
    bool unparsable = false;
};

// A record list as the element texts of its array, in order, viewing `data`.
struct RecordList {
    QByteArray data;
    std::vector<std::string_view> elements;
};

// FileReadError (over 32 MiB, another shape, more than 20,000 elements) or
// DecodingError (no JSON).
RecordList recordList(QByteArray data, const std::optional<QString>& key);

class Build {
public:
    Build(const Input& input, const std::stop_token& stop) : input_(input), stop_(stop) {}

    const Input& input() const { return input_; }
    const std::stop_token& stop() const { return stop_; }

    // The task's own cancellation (between the sources and at the end).
    void checkTask() const { throwIfCancelled(stop_); }
    // The input's check before every record (and every message): its failure
    // is an EndingFailure.
    void checkRecord() const;

    void addIssue(Source source, std::optional<qsizetype> index, Reason reason)
    {
        result_.issues.push_back({source, index, reason});
    }

    // Adds one payload: the check, then its identity (kind and lower-cased
    // id) must be new and the conversations at most 1,000; otherwise
    // DesktopCloudMigrationError and nothing is added.
    void append(VaultPayload payload);

    // Runs `record(element, index, outcome)` for every record of the list
    // (parsed JSON element, its position, what it contributes), then adds
    // the outcomes in order; an element that is no JSON makes the whole list
    // (source, no index, invalidContainer). `record` may run on several
    // threads at once; it turns the record's own failures into issues and
    // throws only EndingFailure.
    using RecordStep = std::function<void(const Json& element, qsizetype index, RecordOutcome& outcome)>;
    void addRecords(Source source, const RecordList& list, const RecordStep& record);

    DesktopCloudGuestSnapshot take() { return std::move(result_); }

private:
    const Input& input_;
    std::stop_token stop_;
    DesktopCloudGuestSnapshot result_;
    std::unordered_set<std::string> identities_;
    qsizetype conversations_ = 0;
};

// The assistant's conversations (source operations, key "sessions") or the
// earlier ones (source legacy, a bare array) from a history file's bytes.
void appendConversations(Build& build, QByteArray data, Source source);

} // namespace tw::DesktopCloudRepositoryAdapter::detail
