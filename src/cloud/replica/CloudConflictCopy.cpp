/*
 * Turns stored rows into conflict copies, and makes and compares the payloads a sync conflict
 * needs. The two text tables serve both directions, writing a reason or intent and parsing it
 * back. Renaming, copying and comparing payloads all go through rebuilt(), which puts a payload
 * under a lower-case ID and produces its canonical JSON. That JSON can contain a credential's
 * secret, so the functions wipe it once they are done with it.
 */
#include "cloud/replica/CloudConflictCopy.h"

#include "cloud/CloudReplicaError.h"
#include "cloud/CloudText.h"
#include "cloud/vault/VaultErrors.h"
#include "cloud/vault/VaultWireDecoding.h"

#include "foundation/WipeableSecret.h"
#include <QTextBoundaryFinder>

#include <openssl/crypto.h>

#include <array>
#include <utility>

namespace tw {

namespace {

// fromRow() accepts a stored reason only if it equals one of these texts exactly, so changing a
// text makes rows written with the old one read as corrupt.
constexpr std::array<std::pair<CloudConflictReason, std::string_view>, 3> reasonTexts{{
    {CloudConflictReason::concurrentChange, "concurrentChange"},
    {CloudConflictReason::permanentlyDeleted, "permanentlyDeleted"},
    {CloudConflictReason::idCollision, "idCollision"},
}};

constexpr std::array<std::pair<CloudConflictIntent, std::string_view>, 3> intentTexts{{
    {CloudConflictIntent::preservedValue, "preservedValue"},
    {CloudConflictIntent::pendingDeletion, "pendingDeletion"},
    {CloudConflictIntent::replacedValue, "replacedValue"},
}};

template <typename Enum, std::size_t N>
std::string_view textOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value)
{
    for (const auto& [candidate, text] : table)
        if (candidate == value)
            return text;
    // A value without a row in the table gives an empty text, not an error.
    return {};
}

template <typename Enum, std::size_t N>
std::optional<Enum> caseOf(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view raw)
{
    for (const auto& [candidate, text] : table)
        if (text == raw)
            return candidate;
    return std::nullopt;
}

// Counted in UTF-8 bytes and covering the suffix as well as the title.
constexpr std::size_t titleLimitBytes = 1024;

const QString* textValue(const SQLiteReplicaConnection::Value& value)
{
    return std::get_if<QString>(&value);
}

struct Rebuilt {
    VaultPayload payload;
    QByteArray canonicalJSON;
};

// The payload rebuilt under `newID` (a UUID text, either case), with or
// without the copy suffix, and its canonical JSON (which checks it).
Rebuilt rebuilt(const VaultPayload& payload, const QString& newID, bool withSuffix)
{
    // Refused before any part of the payload is rebuilt.
    if (!vaultwire::isUUIDText(newID))
        throw VaultError::invalidPayload();
    // Lower-casing here lets two payloads whose IDs differ only in case come out with the same
    // canonical JSON.
    const std::string id = newID.toLower().toStdString();

    VaultPayload result = std::visit(
        [&](const auto& record) -> VaultPayload {
            using Record = std::decay_t<decltype(record)>;
            // A credential is built anew through make() with its binding ID, type, fingerprint and
            // secret carried over, so it stays tied to the same binding. It has no title, and
            // withSuffix changes nothing for it.
            if constexpr (std::is_same_v<Record, VaultCredentialPayload>) {
                VaultCredentialPayload::Wire wire = record.wire();
                return VaultPayload(VaultCredentialPayload::make(id, std::move(wire.bindingID), wire.credentialType,
                                                                 std::move(wire.bindingFingerprint),
                                                                 std::move(wire.secret)));
            } else {
                Record copy = record;
                copy.id = id;
                if constexpr (std::is_same_v<Record, VaultConversationPayload>) {
                    if (withSuffix) {
                        copy.title = CloudSyncConflict::copyTitle(copy.title);
                        // Set along with the changed title, even if the original title was never
                        // edited by hand.
                        copy.titleManuallyEdited = true;
                    }
                } else if constexpr (std::is_same_v<Record, VaultConnectionPayload>) {
                    if (withSuffix)
                        copy.displayName = CloudSyncConflict::copyTitle(copy.displayName);
                } else if constexpr (std::is_same_v<Record, VaultModelProfilePayload>) {
                    if (withSuffix)
                        copy.name = CloudSyncConflict::copyTitle(copy.name);
                }
                // A record of a kind not named above gets only the new ID, with or without the
                // suffix.
                return VaultPayload(std::move(copy));
            }
        },
        payload.record());
    // Has to run before the payload is moved into the result. It also acts as the check on the
    // rebuilt record, so callers that discard the JSON still need this call.
    QByteArray json = result.canonicalJSON();
    return Rebuilt{std::move(result), std::move(json)};
}

} // namespace

std::string_view rawValue(CloudConflictReason reason)
{
    return textOf(reasonTexts, reason);
}

std::string_view rawValue(CloudConflictIntent intent)
{
    return textOf(intentTexts, intent);
}

std::optional<CloudConflictReason> cloudConflictReason(std::string_view raw)
{
    return caseOf(reasonTexts, raw);
}

std::optional<CloudConflictIntent> cloudConflictIntent(std::string_view raw)
{
    return caseOf(intentTexts, raw);
}

CloudConflictCopy CloudConflictCopy::fromRow(const SQLiteReplicaConnection::Row& row)
{
    // The columns are read by position: kind, original ID, copy ID, local version, reason, intent.
    // A query feeding this must select them in that order.
    if (row.size() != 6)
        throw CloudReplicaError::corrupt();
    const QString* kind = textValue(row[0]);
    const QString* originalID = textValue(row[1]);
    const QString* copyID = textValue(row[2]);
    const auto* localVersion = std::get_if<std::int64_t>(&row[3]);
    const QString* reason = textValue(row[4]);
    const QString* intent = textValue(row[5]);
    // get_if gives null for a column of another type, a database NULL included, so this has to
    // come before the dereferences below.
    if (!kind || !originalID || !copyID || !localVersion || !reason || !intent)
        throw CloudReplicaError::corrupt();

    CloudConflictCopy copy;
    const auto parsedKind = vaultObjectKind(kind->toStdString());
    // Local versions start at 1 here; a stored 0 or negative number counts as corruption.
    if (!parsedKind || !vaultwire::isUUIDText(*originalID) || !vaultwire::isUUIDText(*copyID) || *localVersion <= 0)
        throw CloudReplicaError::corrupt();
    const auto parsedReason = cloudConflictReason(reason->toStdString());
    const auto parsedIntent = cloudConflictIntent(intent->toStdString());
    if (!parsedReason || !parsedIntent)
        throw CloudReplicaError::corrupt();
    copy.kind = *parsedKind;
    // Both IDs are kept in the case in which they were stored, unlike the IDs that rebuilt()
    // writes.
    copy.originalID = *originalID;
    copy.copyID = *copyID;
    copy.localVersion = *localVersion;
    copy.reason = *parsedReason;
    copy.intent = *parsedIntent;
    return copy;
}

namespace CloudSyncConflict {

VaultPayload payloadUnder(const VaultPayload& payload, const QString& id)
{
    Rebuilt copy = rebuilt(payload, id, false);
    // Only the payload is wanted here, but for a credential the JSON made along the way contains
    // the secret.
    wipeBytes(copy.canonicalJSON);
    // A member of a local is not moved implicitly on return; without std::move this would ask for
    // a copy of the payload.
    return std::move(copy.payload);
}

VaultPayload copyPayload(const VaultPayload& payload, const QString& copyID)
{
    Rebuilt copy = rebuilt(payload, copyID, true);
    wipeBytes(copy.canonicalJSON);
    return std::move(copy.payload);
}

std::string copyTitle(std::string_view title)
{
    const QByteArray suffix = cloudLocalized(TW_TEXT("（冲突副本）")).toUtf8();
    // The suffix is paid for first, so it is never cut. A suffix of 18 bytes leaves 1,006 for the
    // title: of 336 characters of three bytes each, 335 are kept (1,005 bytes), and the result has
    // 1,023.
    const qsizetype budget = qsizetype(titleLimitBytes) - suffix.size();

    const QString text = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
    // Cutting between grapheme clusters keeps an accent or a joined emoji whole, where a cut at a
    // fixed byte could split a character.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype keptChars = 0;
    qsizetype keptBytes = 0;
    qsizetype start = 0;
    // The finder returns -1 past the end, which ends the loop; an empty title therefore becomes
    // the suffix alone.
    for (qsizetype end = finder.toNextBoundary(); end > 0; end = finder.toNextBoundary()) {
        // Boundaries are positions in UTF-16 units while the budget is in bytes, so each cluster
        // is converted to be measured.
        const qsizetype bytes = QStringView(text).sliced(start, end - start).toUtf8().size();
        // Stops at the first cluster that does not fit, even if a shorter one follows, so what is
        // kept is an unbroken start of the title.
        if (keptBytes + bytes > budget)
            break;
        keptBytes += bytes;
        keptChars = end;
        start = end;
    }
    QByteArray result = QStringView(text).first(keptChars).toUtf8();
    result.append(suffix);
    return result.toStdString();
}

bool payloadsMatch(const VaultPayload& local, const VaultPayload& remote)
{
    if (local.kind() != remote.kind())
        return false;
    // Letter case in an ID does not make two payloads differ.
    if (local.id().toLower() != remote.id().toLower())
        return false;
    // Each side is rebuilt under its own ID without a suffix, so both are compared in the same
    // canonical form. An ID that is not a UUID throws invalidPayload instead of giving false.
    Rebuilt localForm = rebuilt(local, local.id(), false);
    Rebuilt remoteForm = rebuilt(remote, remote.id(), false);
    const QByteArray& a = localForm.canonicalJSON;
    const QByteArray& b = remoteForm.canonicalJSON;
    // The sizes are compared first because CRYPTO_memcmp takes a single length for both buffers.
    // Its running time does not depend on where the bytes differ, which matters when they contain
    // a secret.
    const bool same
        = a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<std::size_t>(a.size())) == 0;
    // A credential's canonical form holds its secret.
    wipeBytes(localForm.canonicalJSON);
    wipeBytes(remoteForm.canonicalJSON);
    return same;
}

} // namespace CloudSyncConflict

} // namespace tw
