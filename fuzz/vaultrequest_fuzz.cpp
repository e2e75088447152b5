// The vault request classifier and the canonical request target on any
// text: the first line is the method, the rest the URL. Every refusal is a
// CloudError (anything else escapes and stops the run). What is accepted is
// a path under "/v1/vault/" without an escape, no longer than the URL, and
// canonical for good: classified again behind another origin it comes out
// the same. A canonical target is likewise its own canonical target.

#include "cloud/CloudDataProof.h"
#include "cloud/CloudError.h"
#include "cloud/CloudVaultProof.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace tw;

namespace {

template <class F>
std::optional<QString> accepted(F call)
{
    try {
        return call();
    } catch (const CloudError& error) {
        if (!(error == CloudError::invalidRequest()))
            std::abort();
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = text.indexOf(QLatin1Char('\n'));
    const QString method = newline < 0 ? QStringLiteral("GET") : text.first(newline);
    const QString url = newline < 0 ? text : text.sliced(newline + 1);
    const QString elsewhere = QLatin1StringView(CloudVaultProof::placeholderBaseURL);

    if (const auto request = accepted([&] { return CloudVaultProof::canonicalRequest(method, url); })) {
        if (!request->startsWith(QLatin1StringView("/v1/vault/")) || request->contains(QLatin1Char('%'))
            || request->size() > url.size())
            std::abort();
        if (accepted([&] { return CloudVaultProof::canonicalRequest(method, elsewhere + *request); }) != request)
            std::abort();
    }
    for (const bool allowingQuery : {false, true}) {
        if (const auto target = accepted([&] { return CloudDataProof::canonicalTarget(url, allowingQuery); })) {
            if (!target->startsWith(QLatin1Char('/')) || target->size() > url.size())
                std::abort();
            if (accepted([&] { return CloudDataProof::canonicalTarget(elsewhere + *target, allowingQuery); })
                != target)
                std::abort();
        }
    }
    return 0;
}
