#pragma once

// The identity of anything the assistant can read or act on: a kind and a
// stable identifier chosen by whoever lists the asset ("linux:<uuid>",
// "pve:<uuid>:node/pve1", ...), and that identity with the name shown for it.
// Identities key catalogs, selections, grants, tasks, receipts and
// associations; they exist only through make() or by reading their JSON form,
// so every value satisfies the stable identifier rule.
//
// Text measures are those of foundation/UnicodeText.h (user-perceived
// characters, Unicode white space, control or format characters, canonical
// equivalence).

#include "foundation/Json.h"

#include <QString>
#include <QStringView>

#include <array>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

enum class AIAssetKind {
    pveCluster,
    pveNode,
    pveVM,
    pveContainer,
    linuxHost,
    systemdUnit,
    dockerContainer,
    configuredEndpoint,
};

inline constexpr json::EnumTable<AIAssetKind, 8> aiAssetKindTable{{
    {AIAssetKind::pveCluster, "pveCluster"},
    {AIAssetKind::pveNode, "pveNode"},
    {AIAssetKind::pveVM, "pveVM"},
    {AIAssetKind::pveContainer, "pveContainer"},
    {AIAssetKind::linuxHost, "linuxHost"},
    {AIAssetKind::systemdUnit, "systemdUnit"},
    {AIAssetKind::dockerContainer, "dockerContainer"},
    {AIAssetKind::configuredEndpoint, "configuredEndpoint"},
}};

// The case name ("linuxHost").
QString rawValue(AIAssetKind kind);
// The case whose name is exactly `text` (letter case included).
std::optional<AIAssetKind> aiAssetKindFromRawValue(QStringView text);
// Proxmox clusters, nodes and guests and Linux hosts: the first five kinds.
bool isDeviceKind(AIAssetKind kind);

// The stable identifier rule: white space trimmed from both ends (inner white
// space stays), then 1 to 256 characters without a control or format
// character. Answers the trimmed text, or none.
std::optional<QString> normalizedStableIdentifier(QStringView text);

inline constexpr qsizetype kAIStableIdentifierMaximumCharacters = 256;
inline constexpr qsizetype kAIDisplayNameMaximumCharacters = 256;

class AIAssetID {
public:
    static std::optional<AIAssetID> make(AIAssetKind kind, QStringView stableID);
    // The same rule; a QString with nothing to trim is shared, not copied.
    static std::optional<AIAssetID> make(AIAssetKind kind, const QString& stableID);

    AIAssetKind kind() const { return kind_; }
    const QString& stableID() const { return stableID_; }

    // Same kind and canonically equal identifiers.
    friend bool operator==(const AIAssetID& a, const AIAssetID& b)
    {
        return a.kind_ == b.kind_ && a.canonical_ == b.canonical_;
    }
    // Kind first, then the canonical identifiers' code units: an order for
    // ordered containers, not a display order.
    friend std::strong_ordering operator<=>(const AIAssetID& a, const AIAssetID& b);
    // Fed by the kind and then the canonical identifier.
    size_t hash() const;

private:
    AIAssetID(AIAssetKind kind, QString stableID);

    AIAssetKind kind_;
    QString stableID_;
    QString canonical_; // NFC of stableID_, what equality and hashing use
};

size_t qHash(const AIAssetID& id, size_t seed = 0);

class AIAssetReference {
public:
    // The stable identifier rule; a display name that is blank once trimmed,
    // or that holds a control or format character anywhere (so one ending in
    // a line feed or tab), gives none. The name keeps its spaces and is cut to
    // its first 256 characters.
    static std::optional<AIAssetReference> make(AIAssetKind kind, QStringView stableID, QStringView displayName);
    // The same rules; QStrings that need no trim or cut are shared, not copied.
    static std::optional<AIAssetReference> make(AIAssetKind kind, const QString& stableID,
                                                const QString& displayName);

    AIAssetKind kind() const { return id_.kind(); }
    const QString& stableID() const { return id_.stableID(); }
    const QString& displayName() const { return displayName_; }
    const AIAssetID& assetID() const { return id_; }

    friend bool operator==(const AIAssetReference& a, const AIAssetReference& b);

private:
    AIAssetReference(AIAssetID id, QString displayName) : id_(std::move(id)), displayName_(std::move(displayName)) {}

    AIAssetID id_;
    QString displayName_;
};

// The asset a conversation is about, if any.
struct AIConversationContext {
    std::optional<AIAssetReference> asset;

    friend bool operator==(const AIConversationContext&, const AIConversationContext&) = default;
};

// The strict field check of the assistant's records: the first member of
// `object` (in the reader's key order) that is not allowed fails the read
// with "Unexpected AI tool field: <key>" at the object's own path, before any
// field is read. A value that is no object fails as a type mismatch.
void rejectUnexpectedFields(const Json& object, const std::string& path,
                            std::initializer_list<std::string_view> allowed);

namespace json {

template <>
struct Codec<AIAssetKind> : EnumCodec<AIAssetKind> {
    static constexpr const char* noun = "asset kind";
    static constexpr auto& cases = aiAssetKindTable;
};

// {"kind": ..., "stableID": ...}; read strictly, the identifier normalised
// ("Invalid stable asset ID" at the "stableID" key).
template <>
struct Codec<AIAssetID> {
    static AIAssetID decode(const Json& j, const std::string& path);
    static Json encode(const AIAssetID& id);
};

// {"kind", "stableID", "displayName"}; read strictly ("Invalid asset
// reference" at the object whichever rule failed).
template <>
struct Codec<AIAssetReference> {
    static AIAssetReference decode(const Json& j, const std::string& path);
    static Json encode(const AIAssetReference& reference);
};

} // namespace json
} // namespace tw

template <>
struct std::hash<tw::AIAssetID> {
    size_t operator()(const tw::AIAssetID& id) const noexcept { return id.hash(); }
};
