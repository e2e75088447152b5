// The vault's membership statements and its membership log on any bytes:
// the first byte picks a statement, one log entry, or a log (an array of
// entries), the rest is the document. Reading throws only its documented
// errors; what reads writes again to a document that reads back to the same
// value; each is verified under the anchor it names and under another one,
// and holds under both never: an entry that verifies under a wrong anchor
// would let a key other than the vault's speak for it.

#include "cloud/CloudCrypto.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultMemberLog.h"
#include "cloud/vault/VaultMemberStatement.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace tw;

namespace {

// Another key than `anchor` (one byte changed), of the same size.
QByteArray otherThan(const QByteArray& anchor)
{
    QByteArray other = anchor.size() == 32 ? anchor : QByteArray(32, '\x01');
    other[0] = char(other[0] ^ 0x5a);
    return other;
}

std::optional<sjson::Value> parsed(QByteArrayView document)
{
    try {
        return sjson::parse(document);
    } catch (const StrictJsonError&) {
        return std::nullopt;
    }
}

template <class Record>
std::optional<Record> decoded(const sjson::Value& value)
{
    try {
        return Record::fromJson(value);
    } catch (const DecodingError&) {
    } catch (const VaultError&) {
    }
    return std::nullopt;
}

template <class Record>
void roundTrips(const Record& record)
{
    const std::optional<sjson::Value> again = parsed(sjson::writeCanonical(record.toJson(), sjson::Slash::raw));
    if (!again)
        std::abort();
    const std::optional<Record> reread = decoded<Record>(*again);
    if (!reread || !(*reread == record))
        std::abort();
}

void statement(const sjson::Value& value)
{
    const std::optional<VaultMemberStatement> read = decoded<VaultMemberStatement>(value);
    if (!read)
        return;
    roundTrips(*read);
    const QByteArray& named = read->authorizationPublicKey;
    const bool right = read->holdsFor(read->scope, read->keyEpoch, named);
    const bool wrong = read->holdsFor(read->scope, read->keyEpoch, otherThan(named));
    if (right && wrong)
        std::abort();
}

// A verifier that knows `anchor` as the anchor of `epoch` and no other.
VaultMemberLog::Anchors knowing(std::uint64_t epoch, QByteArray anchor)
{
    return [epoch, anchor](std::uint64_t asked) {
        return asked == epoch ? std::optional<QByteArray>(anchor) : std::nullopt;
    };
}

// Whether the log takes all of `records` with `anchor` as every epoch's.
bool takes(const std::vector<VaultMemberRecord>& records, const QByteArray& anchor)
{
    VaultMemberLog log(records.front().scope);
    try {
        return log.extend(records, VaultMemberRecord::maximumCounter, knowing(records.front().keyEpoch, anchor))
            == records.size();
    } catch (const VaultKeyError&) {
        return false;
    }
}

void entries(const std::vector<VaultMemberRecord>& records)
{
    if (records.empty())
        return;
    for (const VaultMemberRecord& record : records) {
        roundTrips(record);
        if (record.signedMessage().isEmpty() || record.digest().size() != VaultMemberRecord::digestBytes)
            std::abort();
        (void)record.wellFormed();
    }
    const QByteArray& named = records.front().authorizationPublicKey;
    const bool right = takes(records, named);
    const bool wrong = takes(records, otherThan(named));
    if (right && wrong)
        std::abort();
    if (right) {
        // What a verified log says is consistent with itself.
        VaultMemberLog log(records.front().scope);
        log.extend(records, VaultMemberRecord::maximumCounter, knowing(records.front().keyEpoch, named));
        for (const auto& [id, member] : log.members())
            if (log.vouchesFor(id, member.installationPublicKey, member.wrappingPublicKey)
                && (log.isRevoked(id) || log.trust(id) != VaultMemberLog::Trust::vouched))
                std::abort();
        if (log.head() != records.back().digest())
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArrayView document(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    const std::optional<sjson::Value> value = parsed(document);
    if (!value)
        return 0;
    switch (data[0] % 3) {
    case 0:
        statement(*value);
        break;
    case 1:
        if (const std::optional<VaultMemberRecord> record = decoded<VaultMemberRecord>(*value))
            entries({*record});
        break;
    default: {
        const sjson::Array* items = value->asArray();
        if (!items || items->size() > 64)
            return 0;
        std::vector<VaultMemberRecord> records;
        for (const sjson::Value& item : *items) {
            std::optional<VaultMemberRecord> record = decoded<VaultMemberRecord>(item);
            if (!record)
                return 0;
            records.push_back(std::move(*record));
        }
        entries(records);
        break;
    }
    }
    return 0;
}
