// The vault's control records on any bytes: the first byte picks the record
// (control state, create statement, recovery statement, epoch plan), the
// rest is the document. Reading throws only its documented errors; a
// record that reads writes again to a document that reads back to the same
// record; the checks and signed messages of what reads return or throw a
// key error, nothing else.

#include "cloud/vault/VaultControlState.h"
#include "cloud/vault/VaultControlStatements.h"
#include "cloud/vault/VaultEpochPlan.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace tw;

namespace {

template <class Record, class Check>
void exercise(QByteArrayView document, Check check)
{
    std::optional<Record> record;
    try {
        record = Record::decode(document);
    } catch (const VaultError&) {
    } catch (const DecodingError&) {
    }
    if (!record)
        return;
    if (!(Record::decode(record->encoded()) == *record))
        std::abort();
    try {
        check(*record);
    } catch (const VaultKeyError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView document(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    switch (data[0] % 4) {
    case 0:
        exercise<VaultControlState>(document, [](const VaultControlState& state) { state.validate(); });
        break;
    case 1:
        exercise<VaultCreateStatement>(document, [](const VaultCreateStatement& statement) {
            VaultRecoveryStatement{statement.expectedVersion, statement.selfApproval, {}}.signedMessage(
                statement.recovery);
        });
        break;
    case 2:
        exercise<VaultRecoveryStatement>(document, [](const VaultRecoveryStatement& statement) {
            if (statement.approval.memberSignatureMessage().isEmpty())
                std::abort();
        });
        break;
    default:
        exercise<VaultEpochPlan>(document, [](const VaultEpochPlan& plan) {
            if (plan.signedMessage().isEmpty())
                std::abort();
            plan.validate(std::nullopt);
            plan.validate(plan.packages.isEmpty() ? 0 : plan.packages.front().request.expiresAt - 1);
        });
        break;
    }
    return 0;
}
