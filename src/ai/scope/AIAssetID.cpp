#include "ai/scope/AIAssetID.h"

#include "foundation/UnicodeText.h"

#include <QHashFunctions>

namespace tw {

QString rawValue(AIAssetKind kind)
{
    return json::enumText(aiAssetKindTable, kind);
}

std::optional<AIAssetKind> aiAssetKindFromRawValue(QStringView text)
{
    return json::enumFromText(aiAssetKindTable, text);
}

bool isDeviceKind(AIAssetKind kind)
{
    switch (kind) {
    case AIAssetKind::pveCluster:
    case AIAssetKind::pveNode:
    case AIAssetKind::pveVM:
    case AIAssetKind::pveContainer:
    case AIAssetKind::linuxHost:
        return true;
    case AIAssetKind::systemdUnit:
    case AIAssetKind::dockerContainer:
    case AIAssetKind::configuredEndpoint:
        return false;
    }
    return false;
}

namespace {

// The stable identifier rule over a view of `text`; with `whole` (the QString
// the view shows), a text with nothing to trim is shared instead of copied.
std::optional<QString> normalizedIdentifier(QStringView text, const QString* whole)
{
    const QStringView trimmed = trimmedUnicodeWhiteSpaceView(text);
    if (trimmed.isEmpty())
        return std::nullopt;
    // ASCII in one pass: a control character fails it, and without one (so
    // without CR) each code unit is one character.
    bool ascii = true;
    for (const QChar c : trimmed) {
        const char16_t unit = c.unicode();
        if (unit >= 0x80) {
            ascii = false;
            break;
        }
        if (unit < 0x20 || unit == 0x7F)
            return std::nullopt;
    }
    if (ascii) {
        if (trimmed.size() > kAIStableIdentifierMaximumCharacters)
            return std::nullopt;
    } else if (hasMoreGraphemesThan(trimmed, kAIStableIdentifierMaximumCharacters)
        || containsControlOrFormat(trimmed))
        return std::nullopt;
    if (whole && trimmed.size() == whole->size())
        return *whole;
    return trimmed.toString();
}

} // namespace

std::optional<QString> normalizedStableIdentifier(QStringView text)
{
    return normalizedIdentifier(text, nullptr);
}

AIAssetID::AIAssetID(AIAssetKind kind, QString stableID)
    : kind_(kind), stableID_(std::move(stableID)), canonical_(canonicalForm(stableID_))
{
}

std::optional<AIAssetID> AIAssetID::make(AIAssetKind kind, QStringView stableID)
{
    auto normalized = normalizedIdentifier(stableID, nullptr);
    if (!normalized)
        return std::nullopt;
    return AIAssetID(kind, std::move(*normalized));
}

std::optional<AIAssetID> AIAssetID::make(AIAssetKind kind, const QString& stableID)
{
    auto normalized = normalizedIdentifier(stableID, &stableID);
    if (!normalized)
        return std::nullopt;
    return AIAssetID(kind, std::move(*normalized));
}

std::strong_ordering operator<=>(const AIAssetID& a, const AIAssetID& b)
{
    if (a.kind_ != b.kind_)
        return a.kind_ <=> b.kind_;
    const int order = a.canonical_.compare(b.canonical_);
    return order < 0 ? std::strong_ordering::less
                     : order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

size_t AIAssetID::hash() const
{
    return ::qHash(canonical_, ::qHash(int(kind_)));
}

size_t qHash(const AIAssetID& id, size_t seed)
{
    return id.hash() ^ seed;
}

std::optional<AIAssetReference> AIAssetReference::make(AIAssetKind kind, QStringView stableID, QStringView displayName)
{
    auto id = AIAssetID::make(kind, stableID);
    if (!id)
        return std::nullopt;
    if (trimmedUnicodeWhiteSpaceView(displayName).isEmpty() || containsControlOrFormat(displayName))
        return std::nullopt;
    return AIAssetReference(std::move(*id), firstGraphemes(displayName, kAIDisplayNameMaximumCharacters));
}

std::optional<AIAssetReference> AIAssetReference::make(AIAssetKind kind, const QString& stableID,
                                                       const QString& displayName)
{
    auto id = AIAssetID::make(kind, stableID);
    if (!id)
        return std::nullopt;
    if (trimmedUnicodeWhiteSpaceView(displayName).isEmpty() || containsControlOrFormat(displayName))
        return std::nullopt;
    return AIAssetReference(std::move(*id), firstGraphemes(displayName, kAIDisplayNameMaximumCharacters));
}

bool operator==(const AIAssetReference& a, const AIAssetReference& b)
{
    return a.id_ == b.id_ && canonicallyEqual(a.displayName_, b.displayName_);
}

void rejectUnexpectedFields(const Json& object, const std::string& path,
                            std::initializer_list<std::string_view> allowed)
{
    if (!object.is_object())
        throw DecodingError(path, "expected an object, found " + json::typeName(object));
    if (const auto key = json::firstKeyOutside(object, allowed))
        throw DecodingError(path, "Unexpected AI tool field: " + *key);
}

namespace json {

AIAssetID Codec<AIAssetID>::decode(const Json& j, const std::string& path)
{
    rejectUnexpectedFields(j, path, {"kind", "stableID"});
    const ObjectReader reader(j, path);
    const auto kind = reader.required<AIAssetKind>("kind");
    const auto stableID = reader.required<QString>("stableID");
    auto id = AIAssetID::make(kind, stableID);
    if (!id)
        throw DecodingError(reader.pathOf("stableID"), "Invalid stable asset ID");
    return std::move(*id);
}

Json Codec<AIAssetID>::encode(const AIAssetID& id)
{
    return ObjectWriter().set("kind", id.kind()).set("stableID", id.stableID()).take();
}

AIAssetReference Codec<AIAssetReference>::decode(const Json& j, const std::string& path)
{
    rejectUnexpectedFields(j, path, {"kind", "stableID", "displayName"});
    const ObjectReader reader(j, path);
    const auto kind = reader.required<AIAssetKind>("kind");
    const auto stableID = reader.required<QString>("stableID");
    const auto displayName = reader.required<QString>("displayName");
    auto reference = AIAssetReference::make(kind, stableID, displayName);
    if (!reference)
        throw DecodingError(path, "Invalid asset reference");
    return std::move(*reference);
}

Json Codec<AIAssetReference>::encode(const AIAssetReference& reference)
{
    return ObjectWriter()
        .set("kind", reference.kind())
        .set("stableID", reference.stableID())
        .set("displayName", reference.displayName())
        .take();
}

} // namespace json
} // namespace tw
