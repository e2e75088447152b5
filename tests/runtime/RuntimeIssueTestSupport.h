#pragma once

// The table of an error family's runtime issues: each failure, the issue
// kind, the recovery, the message and the detail it must give.

#include "runtime/ServerRuntimeStatus.h"

#include <QString>

#include <exception>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tw::test {

struct RuntimeIssueCase {
    const char* name;
    std::exception_ptr error;
    ServerRuntimeIssueKind kind;
    ServerRuntimeRecovery recovery;
    QString message;
    std::optional<QString> detail;
};

template <class E>
std::exception_ptr thrown(E error)
{
    return std::make_exception_ptr(std::move(error));
}

// Each case through `mapping`.
template <class Mapping>
void expectRuntimeIssues(const std::vector<RuntimeIssueCase>& cases, Mapping mapping)
{
    for (const RuntimeIssueCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ServerRuntimeIssue issue = mapping(c.error);
        EXPECT_EQ(issue.kind, c.kind);
        EXPECT_EQ(issue.recovery, c.recovery);
        EXPECT_EQ(issue.message, c.message) << issue.message.toStdString();
        EXPECT_EQ(issue.technicalDetail, c.detail) << issue.technicalDetail.value_or("none").toStdString();
    }
}

} // namespace tw::test
