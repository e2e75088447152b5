/*
 * Turns two byte buffers into a short line-by-line preview, or into an explanation of why there is
 * none. buildTextDifference() turns input away step by step (absent, containing NUL, not UTF-8,
 * too many lines) before shortestEdit() compares the normalised lines. The edit script comes back
 * as two sorted lists of 0-based line indexes, which are then rendered from the lines as they were
 * until a budget is reached.
 */
#include "linux/files/LinuxTextDifference.h"

#include "foundation/AppLanguage.h"

#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tw {

namespace {

std::optional<QString> decodedText(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of a state kept for a next
    // call. The decoding happens when the result becomes a QString, so hasError() has to be asked
    // after that.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

struct Change {
    bool insertion;
    int line; // 1-based
    QString text;
};

// Myers' greedy shortest edit script over lines already normalised for
// comparison; `trace` keeps each step's furthest reaches (k from -d to d)
// for the walk back.
void shortestEdit(const QStringList& a, const QStringList& b, std::vector<int>& removed, std::vector<int>& inserted)
{
    const int n = int(a.size());
    const int m = int(b.size());
    const int max = n + m;
    // v[offset + k] is the furthest x reached on diagonal k = x - y. The spare slots keep k - 1
    // and k + 1 inside the vector, and the zero at k = 1 starts step 0 at x = 0.
    std::vector<int> v(std::size_t(2 * max + 3), 0);
    const int offset = max + 1;
    std::vector<std::vector<std::int16_t>> trace;
    int x = 0;
    int y = 0;
    int found = -1;
    for (int d = 0; d <= max && found < 0; ++d) {
        for (int k = -d; k <= d; k += 2) {
            if (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1]))
                x = v[offset + k + 1];
            else
                x = v[offset + k - 1] + 1;
            y = x - k;
            while (x < n && y < m && a.at(x) == b.at(y)) {
                ++x;
                ++y;
            }
            v[offset + k] = x;
            if (x >= n && y >= m) {
                found = d;
                break;
            }
        }
        // The 16-bit entries are wide enough only because the caller caps both sides at
        // textDifferenceLineBudget lines.
        trace.emplace_back(v.begin() + offset - d, v.begin() + offset + d + 1);
    }
    x = n;
    y = m;
    for (int d = found; d > 0; --d) {
        const std::vector<std::int16_t>& previous = trace[std::size_t(d - 1)];
        auto at = [&](int k) { return int(previous[std::size_t(k + d - 1)]); };
        const int k = x - y;
        // The same choice as on the way forward, made from step d - 1. For [a, b] against [a, c],
        // d is 2: the walk goes from (2, 2) to (2, 1), an insertion of index 1, then to (1, 1), a
        // removal of index 1.
        const bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
        const int previousK = down ? k + 1 : k - 1;
        const int previousX = at(previousK);
        const int previousY = previousX - previousK;
        while (x > previousX && y > previousY) {
            --x;
            --y;
        }
        if (down)
            inserted.push_back(previousY);
        else
            removed.push_back(previousX);
        x = previousX;
        y = previousY;
    }
    std::sort(removed.begin(), removed.end());
    std::sort(inserted.begin(), inserted.end());
}

} // namespace

LinuxTextDifference buildTextDifference(const std::optional<QByteArray>& original,
                                        const std::optional<QByteArray>& candidate)
{
    if (!original || !candidate)
        return {QString(), localized("文件超过 256 KiB，无法显示文本差异；将按完整内容 SHA256 核验。")};
    const QString notText = localized("文件不是无 NUL 的有效 UTF-8 文本，无法显示文本差异；将按完整内容 SHA256 核验。");
    // NUL is valid UTF-8, so the decoder would let it through.
    if (original->contains('\0') || candidate->contains('\0'))
        return {QString(), notText};
    const std::optional<QString> before = decodedText(*original);
    const std::optional<QString> after = decodedText(*candidate);
    if (!before || !after)
        return {QString(), notText};

    const QStringList oldLines = before->split(QLatin1Char('\n'));
    const QStringList newLines = after->split(QLatin1Char('\n'));
    if (oldLines.size() > textDifferenceLineBudget || newLines.size() > textDifferenceLineBudget)
        return {QString(), localized("文本行数超过预览预算，无法显示逐行差异；完整内容 SHA256 仍会核验。")};

    // Canonically equivalent lines count as equal.
    QStringList a;
    QStringList b;
    for (const QString& line : oldLines)
        a << line.normalized(QString::NormalizationForm_C);
    for (const QString& line : newLines)
        b << line.normalized(QString::NormalizationForm_C);
    std::vector<int> removed;
    std::vector<int> inserted;
    shortestEdit(a, b, removed, inserted);
    if (removed.empty() && inserted.empty())
        return {localized("文件内容相同。"), std::nullopt};

    std::vector<Change> changes;
    // Lines were normalised one by one, so an index from the script is also the index in oldLines
    // or newLines; the text shown is the one before normalisation.
    for (int index : removed)
        changes.push_back({false, index + 1, oldLines.at(index)});
    for (int index : inserted)
        changes.push_back({true, index + 1, newLines.at(index)});

    QByteArray output = (QStringLiteral("--- ") + localized("远程原文件") + QStringLiteral("\n+++ ")
                         + localized("本地冻结候选") + QStringLiteral("\n"))
                            .toUtf8();
    int appended = 0;
    bool truncated = false;
    for (const Change& change : changes) {
        const QByteArray line = (QString(change.insertion ? QLatin1Char('+') : QLatin1Char('-'))
                                 + QString::number(change.line) + QLatin1Char(' ') + change.text + QLatin1Char('\n'))
                                    .toUtf8();
        // The first line that does not fit ends the preview, even if a later one is shorter. With
        // 150 removals and 100 insertions, the budget of 200 leaves room for 50 insertions.
        if (appended >= textDifferenceChangeBudget || output.size() + line.size() > textDifferenceByteBudget) {
            truncated = true;
            break;
        }
        output += line;
        ++appended;
    }
    if (truncated)
        return {QString::fromUtf8(output), localized("差异预览已截断；批准适用于显示的完整内容摘要。")};
    return {QString::fromUtf8(output), std::nullopt};
}

} // namespace tw
