#pragma once

// The line difference an overwrite preview shows between the remote
// original and the frozen local candidate: only changed lines, removals
// (numbered in the original) before insertions (numbered in the candidate),
// under fixed budgets. A display aid only: approval always covers the whole
// candidate's digest.

#include <QByteArray>
#include <QString>

#include <optional>

namespace tw {

struct LinuxTextDifference {
    QString difference;
    // Why the difference is empty or cut short; none when it is whole.
    std::optional<QString> explanation;

    friend bool operator==(const LinuxTextDifference&, const LinuxTextDifference&) = default;
};

// Budgets: texts of at most 2000 lines a side (an absent text was over the
// byte budget where it was read), at most 200 change lines and 65,536 bytes
// of output, header included.
inline constexpr int textDifferenceLineBudget = 2000;
inline constexpr int textDifferenceChangeBudget = 200;
inline constexpr int textDifferenceByteBudget = 65536;

// `original`: the remote text (empty data for a new file); `candidate`: the
// local one; either absent when it exceeded the text byte budget.
LinuxTextDifference buildTextDifference(const std::optional<QByteArray>& original,
                                        const std::optional<QByteArray>& candidate);

} // namespace tw
