#include "ai/scope/AIDeviceCatalogSnapshot.h"

#include "ai/scope/AIDeviceScopeError.h"
#include "foundation/AppLanguage.h"
#include "foundation/Sha256Hash.h"
#include "foundation/UnicodeText.h"
#include "foundation/Uuid.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <array>
#include <iterator>
#include <numeric>
#include <vector>

namespace tw {

namespace {

// A UTF-16 code unit moved so that comparing moved units orders texts by
// Unicode scalar values: surrogates (supplementary characters) go above
// U+E000 to U+FFFF.
inline char32_t scalarOrderUnit(char16_t unit)
{
    if (unit >= 0xE000)
        return unit - 0x800;
    if (unit >= 0xD800)
        return unit + 0x2000;
    return unit;
}

int compareScalars(QStringView a, QStringView b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t x = a[i].unicode();
        const char16_t y = b[i].unicode();
        if (x != y)
            return scalarOrderUnit(x) < scalarOrderUnit(y) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// NFC, skipped for texts that cannot change under it (all below U+0300,
// where the first combining marks begin).
QString canonicalKey(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x300)
            return canonicalForm(text);
    }
    return text;
}

constexpr std::size_t kindCount = std::size(aiAssetKindTable);

// The kind's raw value as bytes (all raw values are ASCII).
QByteArrayView kindRawValue(AIAssetKind kind)
{
    for (const auto& item : aiAssetKindTable) {
        if (item.first == kind)
            return QByteArrayView(item.second);
    }
    return {};
}

// Each kind's place when the kinds are ordered by their raw values.
std::array<int, kindCount> kindRanks()
{
    std::array<AIAssetKind, kindCount> kinds{};
    for (std::size_t i = 0; i < kindCount; ++i)
        kinds[i] = aiAssetKindTable[i].first;
    std::sort(kinds.begin(), kinds.end(),
              [](AIAssetKind a, AIAssetKind b) { return kindRawValue(a).compare(kindRawValue(b)) < 0; });
    std::array<int, kindCount> ranks{};
    for (std::size_t i = 0; i < kindCount; ++i)
        ranks[std::size_t(kinds[i])] = int(i);
    return ranks;
}

// Appends the text's UTF-8 bytes; ASCII directly, anything else through the
// library's encoder.
void appendUtf8(QByteArray& out, const QString& text)
{
    if (isAscii(text)) {
        const qsizetype at = out.size();
        out.resize(at + text.size());
        char* bytes = out.data() + at;
        for (const QChar c : text)
            *bytes++ = char(c.unicode());
    } else {
        out += text.toUtf8();
    }
}

int kindGroup(AIAssetKind kind)
{
    switch (kind) {
    case AIAssetKind::pveCluster:
        return 0;
    case AIAssetKind::pveNode:
        return 1;
    case AIAssetKind::pveVM:
        return 2;
    case AIAssetKind::pveContainer:
        return 3;
    case AIAssetKind::linuxHost:
        return 4;
    case AIAssetKind::systemdUnit:
    case AIAssetKind::dockerContainer:
    case AIAssetKind::configuredEndpoint:
        break;
    }
    return 5;
}

} // namespace

QString aiGuestNumber(const QString& stableID)
{
    const QStringList segments = stableID.split(u'/', Qt::SkipEmptyParts);
    return segments.isEmpty() ? QString() : segments.last();
}

QString subtitle(const AIDeviceCatalogEntry& entry)
{
    switch (entry.reference.kind()) {
    case AIAssetKind::pveCluster:
        return localized("PVE 集群 · 管理 API");
    case AIAssetKind::pveNode:
        return localized("PVE 节点");
    case AIAssetKind::pveVM:
        return localized("虚拟机 · VMID ") + aiGuestNumber(entry.reference.stableID());
    case AIAssetKind::pveContainer:
        return localized("LXC 容器实例 · VMID ") + aiGuestNumber(entry.reference.stableID());
    case AIAssetKind::linuxHost:
        return localized("Linux 服务器 · SSH");
    case AIAssetKind::systemdUnit:
    case AIAssetKind::dockerContainer:
    case AIAssetKind::configuredEndpoint:
        break;
    }
    return localized("服务器上的资源");
}

AIDeviceCatalogSnapshot::AIDeviceCatalogSnapshot(QList<AIDeviceCatalogEntry> entries)
{
    // 1. Order by kind raw value + stable identifier, stably.
    const qsizetype n = entries.size();
    std::vector<qsizetype> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), qsizetype(0));
    // No kind's raw value is a prefix of another's, so the joined texts
    // compare as the raw values do and, for one kind, as the identifiers do;
    // and when every identifier lies below U+0300, NFC leaves the joined text
    // alone. Then each entry's key is its kind's place among the raw values
    // and its own identifier, shared rather than built.
    bool simple = true;
    for (const AIDeviceCatalogEntry& entry : std::as_const(entries)) {
        for (const QChar c : entry.reference.stableID()) {
            if (c.unicode() >= 0x300) {
                simple = false;
                break;
            }
        }
        if (!simple)
            break;
    }
    if (simple) {
        const std::array<int, kindCount> ranks = kindRanks();
        std::vector<int> rank;
        rank.reserve(std::size_t(n));
        for (const AIDeviceCatalogEntry& entry : std::as_const(entries))
            rank.push_back(ranks[std::size_t(entry.reference.kind())]);
        std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
            const int ra = rank[std::size_t(a)];
            const int rb = rank[std::size_t(b)];
            if (ra != rb)
                return ra < rb;
            return QStringView(entries.at(a).reference.stableID()).compare(
                       QStringView(entries.at(b).reference.stableID())) < 0;
        });
    } else {
        std::vector<QString> keys;
        keys.reserve(std::size_t(n));
        // Without surrogates, UTF-16 code-unit order is scalar order and the
        // library's comparison serves.
        bool surrogates = false;
        for (const AIDeviceCatalogEntry& entry : std::as_const(entries)) {
            keys.push_back(canonicalKey(rawValue(entry.reference.kind()) + entry.reference.stableID()));
            if (!surrogates) {
                for (const QChar c : keys.back())
                    surrogates = surrogates || c.isSurrogate();
            }
        }
        if (surrogates) {
            std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
                return compareScalars(keys[std::size_t(a)], keys[std::size_t(b)]) < 0;
            });
        } else {
            std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
                return QStringView(keys[std::size_t(a)]).compare(QStringView(keys[std::size_t(b)])) < 0;
            });
        }
    }
    entries_.reserve(n);
    for (const qsizetype index : order)
        entries_.append(std::move(entries[index]));

    // 2. The revision: kind|stableID|OWNER|fingerprint per entry, joined by
    // line feeds. The digest takes the UTF-8 bytes in chunks of whole lines
    // (a line feed cannot be part of a character, so the bytes are those of
    // the joined text) and never holds the whole text; an owner's text is
    // made once per run of entries of that owner.
    Sha256Hash digest;
    QByteArray chunk;
    constexpr qsizetype chunkBytes = 1 << 16;
    chunk.reserve(chunkBytes + 1024);
    QUuid lastOwner;
    QByteArray ownerText;
    bool first = true;
    for (const AIDeviceCatalogEntry& entry : std::as_const(entries_)) {
        if (first || entry.ownerServerID != lastOwner) {
            lastOwner = entry.ownerServerID;
            ownerText = uuidText(lastOwner).toLatin1();
        }
        if (!first)
            chunk += '\n';
        first = false;
        chunk += kindRawValue(entry.reference.kind());
        chunk += '|';
        appendUtf8(chunk, entry.reference.stableID());
        chunk += '|';
        chunk += ownerText;
        chunk += '|';
        appendUtf8(chunk, entry.connectionFingerprint);
        if (chunk.size() >= chunkBytes) {
            digest.addData(chunk);
            chunk.clear();
        }
    }
    digest.addData(chunk);
    revision_ = sha256Hex(digest.result());

    // 3. One random cursor per page of 25, at least one.
    const qsizetype pages = std::max<qsizetype>(1, (n + pageSize - 1) / pageSize);
    cursors_.reserve(pages);
    for (qsizetype i = 0; i < pages; ++i)
        cursors_.append(uuidText(makeUuid()));
}

AIDeviceCatalogPage AIDeviceCatalogSnapshot::page(const std::optional<QString>& cursor) const
{
    qsizetype index = 0;
    if (cursor) {
        index = cursors_.indexOf(*cursor);
        if (index < 0)
            throw AIDeviceScopeError(AIDeviceScopeError::Case::invalidCursor);
    }
    AIDeviceCatalogPage page;
    page.total = entries_.size();
    const qsizetype start = index * pageSize;
    if (start < entries_.size())
        page.entries = entries_.mid(start, pageSize);
    if (index + 1 < cursors_.size())
        page.nextCursor = cursors_.at(index + 1);
    return page;
}

QList<AIDeviceCatalogEntry> AIDeviceCatalogSnapshot::devices(const QString& query) const
{
    const QString q = trimmedUnicodeWhiteSpace(query);
    QList<AIDeviceCatalogEntry> matching;
    for (const AIDeviceCatalogEntry& entry : entries_) {
        if (!isDeviceKind(entry.reference.kind()))
            continue;
        if (!q.isEmpty()) {
            const QString text = entry.ownerName + u' ' + entry.reference.displayName() + u' ' + subtitle(entry) +
                                 u' ' + entry.reference.stableID();
            if (!text.contains(q, Qt::CaseInsensitive))
                continue;
        }
        matching.append(entry);
    }
    sortAIDevicesForListing(matching);
    return matching;
}

void sortAIDevicesForListing(QList<AIDeviceCatalogEntry>& entries)
{
    QCollator collator{QLocale(currentAppLanguageCode())};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    collator.setIgnorePunctuation(false);
    const auto less = [&](const AIDeviceCatalogEntry& a, const AIDeviceCatalogEntry& b) {
        if (a.ownerServerID == b.ownerServerID) {
            const int ga = kindGroup(a.reference.kind());
            const int gb = kindGroup(b.reference.kind());
            if (ga != gb)
                return ga < gb;
            const QString& na = a.reference.displayName();
            const QString& nb = b.reference.displayName();
            if (na != nb) {
                if (const int order = collator.compare(na, nb); order != 0)
                    return order < 0;
            }
            // Equal names, or names the collation cannot tell apart.
            return compareScalars(a.reference.stableID(), b.reference.stableID()) < 0;
        }
        if (a.ownerName != b.ownerName) {
            if (const int order = collator.compare(a.ownerName, b.ownerName); order != 0)
                return order < 0;
        }
        // Equal owner names (or ones the collation cannot tell apart): by
        // server, so that each server's devices stay together.
        return uuidText(a.ownerServerID) < uuidText(b.ownerServerID);
    };
    std::stable_sort(entries.begin(), entries.end(), less);
}

} // namespace tw
