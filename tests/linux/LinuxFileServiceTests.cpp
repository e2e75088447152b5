// Which listed names the file browser may show: only those that address the
// entry itself inside the listed folder.

#include "linux/files/LinuxFileService.h"

#include <gtest/gtest.h>

namespace tw::test {
namespace {

TEST(LinuxFileServiceNames, ListedNamesThatWouldLeadElsewhereAreSkipped)
{
    const struct {
        QByteArray raw;
        std::optional<QString> accepted;
    } cases[] = {
        {"report.txt", QStringLiteral("report.txt")},
        {"...", QStringLiteral("...")},
        {".hidden", QStringLiteral(".hidden")},
        {"a b", QStringLiteral("a b")},
        {"\xe6\x96\x87\xe4\xbb\xb6", QStringLiteral("文件")},
        {"", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"../etc", std::nullopt},
        {"a/b", std::nullopt},
        {"/", std::nullopt},
        {"name ", std::nullopt},
        {" name", QStringLiteral(" name")},
        {"line\n", std::nullopt},
        {"bad\xff", std::nullopt},
        {QByteArray("nul\0x", 5), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acceptedRemoteEntryName(c.raw), c.accepted) << c.raw.toStdString();
}

} // namespace
} // namespace tw::test
