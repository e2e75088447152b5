/*
 * Supplies both ends of a journal test: bytes to put in a session's file, and notifications to
 * feed the journal. Rows from storedRow go through linesOf to become file content for
 * writeWholeFile at the path from journalFileOf. Replies and turn ends are both built by
 * eventNotification, while statuses have their own builder. Nothing here keeps state, so the
 * helpers can be called in any order.
 */
#pragma once

// Small helpers of the agent journal tests: a private folder per test, the
// file of a session, notifications as the runtime sends them, rows as lines.

#include "ai/agent/HarnessJournalValues.h"
#include "ai/agent/HarnessSDKProtocol.h"
#include "ai/agent/JSONValue.h"
#include "foundation/Uuid.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <QUuid>

#include <cstdint>
#include <optional>
#include <vector>

namespace tw::test {

// A file that can't be opened gives empty bytes, just like an empty file; a test that cares about
// the difference has to check existence itself.
inline QByteArray readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline void writeWholeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // ASSERT macros return from the function they stand in, so a failure here ends this helper
    // while the calling test runs on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

inline QString journalFileOf(const QString& directory, const QUuid& session)
{
    // The file name has the UUID in lower case although rows carry it in upper case; on a
    // case-sensitive file system the other case would be another file.
    return directory + u'/' + uuidText(session).toLower() + QStringLiteral(".jsonl");
}

inline HarnessStoredEvent storedRow(const QUuid& session, std::uint64_t cursor, HarnessVisibleEventKind kind,
                                    const QUuid& turn = QUuid(QStringLiteral("{00000000-0000-4000-8000-0000000000aa}")),
                                    std::optional<QString> text = std::nullopt,
                                    std::optional<std::int64_t> sequence = std::nullopt)
{
    return HarnessStoredEvent{1, session, cursor, turn, QStringLiteral("RUNTIME-1"), kind, std::move(text), sequence};
}

inline QByteArray linesOf(const std::vector<HarnessStoredEvent>& rows)
{
    QByteArray out;
    // The encoder ends a row with its own line feed, so no separator is added.
    for (const auto& row : rows)
        out += encodeHarnessStoredEvent(row);
    return out;
}

inline std::vector<std::uint64_t> cursorsOf(const std::vector<HarnessVisibleEvent>& events)
{
    std::vector<std::uint64_t> out;
    for (const auto& event : events)
        out.push_back(event.cursor);
    return out;
}

inline HarnessSDKNotification statusNotification(const QString& runtime, std::optional<QString> status)
{
    HarnessSDKNotification n;
    n.method = QStringLiteral("session.status");
    n.sessionID = runtime;
    n.status = std::move(status);
    return n;
}

inline JSONValue textBlock(const QString& text)
{
    return JSONValue::object({{QStringLiteral("type"), JSONValue::string(QStringLiteral("text"))},
                              {QStringLiteral("text"), JSONValue::string(text)}});
}

inline HarnessSDKNotification eventNotification(const QString& runtime, const QString& type, std::optional<JSONValue> seq,
                                                JSONValue::Array content = {})
{
    JSONValue::Object event{{QStringLiteral("type"), JSONValue::string(type)}};
    // Without a seq the key is left out, not set to null. Any JSON value is accepted, which lets
    // tests send a seq of the wrong type.
    if (seq)
        event[QStringLiteral("seq")] = *seq;
    // Empty content leaves out the whole data object, as for a turn end.
    if (!content.empty()) {
        const JSONValue message =
            JSONValue::object({{QStringLiteral("content"), JSONValue::array(std::move(content))}});
        event[QStringLiteral("data")] = JSONValue::object({{QStringLiteral("message"), message}});
    }
    HarnessSDKNotification n;
    n.method = QStringLiteral("session.event");
    n.sessionID = runtime;
    n.event = JSONValue::object(std::move(event));
    return n;
}

inline HarnessSDKNotification replyNotification(const QString& runtime, std::int64_t seq, const QString& text)
{
    return eventNotification(runtime, QStringLiteral("assistant/message"), JSONValue::integer(seq), {textBlock(text)});
}

inline HarnessSDKNotification turnEndNotification(const QString& runtime, std::int64_t seq)
{
    return eventNotification(runtime, QStringLiteral("turn/end"), JSONValue::integer(seq));
}

} // namespace tw::test
