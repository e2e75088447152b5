/*
 * Supplies the fixed values the envelope tests seal and open with, names thrown errors as text,
 * edits JSON documents and asks a second implementation in a child process. The fixed builders
 * rest on the same constants, so an envelope made from fixedContext() matches fixedRoot() and
 * fixedScope() at their defaults. The JSON builders turn those values into the form the peer
 * reads, and runEnvelopePeer() sends a whole batch of requests in one run.
 */
#include "cloud/vault/envelope/EnvelopeTestKit.h"

#include "cloud/CloudError.h"
#include "cloud/CloudReplicaError.h"
#include "cloud/vault/VaultErrors.h"
#include "foundation/Json.h"
#include "foundation/StrictJson.h"
#include "support/VaultPeerProcess.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>

namespace tw::test::envelope {

namespace {

// Python starts slowly on a loaded machine; a 16 MiB exchange takes a while.
constexpr int peerLimit = 120000;

// TW_SOURCE_DIR has to be a string literal, as it is joined to the path at compile time.
QString peerScript()
{
    return QStringLiteral(TW_SOURCE_DIR "/tests/support/vaultpeer/envelope.py");
}

} // namespace

VaultScope fixedScope()
{
    return VaultScope::validated(issuerText, subject, accountID, vaultID);
}

// The epoch changes only the label and the material stays the same, so a test can tell an epoch
// mismatch from a different key.
VaultRootKey fixedRoot(std::uint64_t epoch)
{
    QByteArray material(32, '\0');
    for (int i = 0; i < 32; ++i)
        material[i] = static_cast<char>(i);
    return VaultRootKey(epoch, material);
}

VaultSealContext fixedContext(VaultObjectKind kind)
{
    return VaultSealContext::make(fixedScope(), kind, objectID, 3, 7, mutationID);
}

// Twelve bytes, fixed so that sealing can be repeated byte for byte.
QByteArray fixedNonce()
{
    return QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaab");
}

// Members are sorted and unspaced. The id is inserted without escaping, so it must not contain
// quotes or backslashes.
QByteArray preferencesPayload(const QString& id)
{
    return QStringLiteral(R"({"appearance":"dark","id":"%1","language":"zh-Hans"})").arg(id).toUtf8();
}

// Handlers are tried in order, so the one for std::exception must stay last or it would catch
// typed errors derived from it. DecodingError and StrictJsonError are reported without a case.
std::string outcome(const std::function<void()>& call)
{
    try {
        call();
        return "ok";
    } catch (const VaultError& error) {
        return std::string("VaultError.") + error.caseName();
    } catch (const VaultKeyError& error) {
        return std::string("VaultKeyError.") + error.caseName();
    } catch (const CloudError& error) {
        return "CloudError." + error.caseName().toStdString();
    } catch (const CloudReplicaError& error) {
        return std::string("CloudReplicaError.") + error.caseName();
    } catch (const DecodingError&) {
        return "DecodingError";
    } catch (const StrictJsonError&) {
        return "StrictJsonError";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
}

// Members keep their order: kept ones are written canonically, replaced ones stay in place and new
// ones go to the end. The document must be a JSON object, and removing a name it lacks does
// nothing.
QByteArray editedDocument(const QByteArray& document,
                          const std::vector<std::pair<std::string, std::optional<std::string>>>& edits)
{
    // Rebuilt by hand so that a raw number text ("1e3", 2^64) reaches the
    // reader exactly as written.
    sjson::Value value = sjson::parse(document);
    QByteArray out = "{";
    bool first = true;
    auto append = [&](const std::string& name, const std::string& raw) {
        if (!first)
            out += ',';
        first = false;
        sjson::appendString(out, name, sjson::Slash::raw);
        out += ':';
        out += QByteArray::fromStdString(raw);
    };
    for (const sjson::Member& member : *value.asObject()) {
        const auto edit = std::find_if(edits.begin(), edits.end(), [&](const auto& e) { return e.first == member.first; });
        if (edit == edits.end())
            append(member.first, sjson::writeCanonical(member.second, sjson::Slash::raw).toStdString());
        else if (edit->second)
            append(member.first, *edit->second);
    }
    // Looks names up in the parsed original, which is not modified, so a member replaced above is
    // not added a second time.
    for (const auto& [name, raw] : edits)
        if (!value.member(name) && raw)
            append(name, *raw);
    out += '}';
    return out;
}

std::string jsonString(const QString& text)
{
    return Json(text.toStdString()).dump();
}

// Text and not a JSON number, because readers that hold numbers as doubles are exact only up to
// 2^53.
QString decimal(std::uint64_t value)
{
    return QString::number(value);
}

QJsonObject scopeJSON(const VaultScope& scope)
{
    return {{"issuer", scope.absoluteIssuerText()},
            {"subject", scope.subject},
            {"accountID", scope.accountID},
            {"vaultID", scope.vaultID}};
}

QJsonObject rootJSON(std::uint64_t epoch)
{
    QString material;
    // The key bytes are copied out as hex inside the callback, so nothing refers to them once it
    // returns.
    fixedRoot(epoch).withMaterialBytes([&](QByteArrayView bytes) { material = hex(bytes.toByteArray()); });
    return {{"keyEpoch", decimal(epoch)}, {"material", material}};
}

QJsonObject contextJSON(const VaultSealContext& context)
{
    return {{"kind", QString::fromLatin1(rawValue(context.kind()).data())},
            {"id", context.id()},
            {"keyEpoch", decimal(context.keyEpoch())},
            {"revision", decimal(context.revision())},
            {"mutationID", context.mutationID()}};
}

PeerRun runEnvelopePeer(const QJsonArray& requests)
{
    PeerRun run;
    // The assignment is intended: the reason is stored for the caller and tested at once.
    if ((run.missing = vaultPeerMissing()))
        return run;
    const std::optional<QByteArray> answer = runVaultPeerOnce(
        peerScript(), {}, QJsonDocument(QJsonObject{{"requests", requests}}).toJson(QJsonDocument::Compact), peerLimit,
        "envelope");
    // Here the results are empty while missing is unset, so a caller cannot take an unset missing
    // as proof of an answer.
    if (!answer)
        return run;
    run.results = QJsonDocument::fromJson(*answer).object().value("results").toArray();
    // An unreadable answer becomes an empty array and is caught by this count too. ADD_FAILURE
    // lets the test go on, so the results returned may be shorter than the requests.
    if (run.results.size() != requests.size())
        ADD_FAILURE() << "the envelope peer answered " << run.results.size() << " of " << requests.size();
    return run;
}

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

} // namespace tw::test::envelope
