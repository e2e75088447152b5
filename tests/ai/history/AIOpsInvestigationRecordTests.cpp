// Investigation records: the freshness of an evidence asset, the validity
// rules of assets and records (limits counted in items and UTF-8 bytes, the
// scope of evidence), and the file form (null and unknown keys, strict
// asset identities, unknown enumeration texts).

#include "ai/history/AIOpsInvestigationRecord.h"
#include "ai/history/HistoryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace tw;
using namespace tw::test;

namespace {

// Ages in the freshness cases are measured back from this fixed instant, so the 60-second edge can
// be hit exactly whatever the real clock says.
const Date kNow = Date::fromReferenceSeconds(10'000);

// Freshness depends on the collection result as well as the age. An observed sample aged 0 to 60
// seconds inclusive is fresh and an older one is stale; a sample from the future, a missing time
// or a collection that timed out gives unknown, never stale.
TEST(AIOpsEvidenceAssetFreshness, AgeClassesAtTheSixtySecondEdge)
{
    struct Case {
        const char* name;
        AICollectionResult collection;
        std::optional<Date> sampledAt;
        AIFreshness expected;
    };
    // The rows at 60 and 60.001 seconds pin the edge as inclusive and show that fractions of a
    // second count. A NaN time compares false with every bound, so a plain chain of age
    // comparisons would let it drop into whichever branch comes last; its row demands unknown.
    const Case cases[] = {
        {"just sampled", AICollectionResult::observed, kNow, AIFreshness::fresh},
        {"exactly 60 s", AICollectionResult::observed, kNow.addingSeconds(-60), AIFreshness::fresh},
        {"60.001 s", AICollectionResult::observed, kNow.addingSeconds(-60.001), AIFreshness::stale},
        {"clock skew", AICollectionResult::observed, kNow.addingSeconds(1), AIFreshness::unknown},
        {"no sample time", AICollectionResult::observed, std::nullopt, AIFreshness::unknown},
        {"timed out, recent", AICollectionResult::timedOut, kNow, AIFreshness::unknown},
        {"not a number", AICollectionResult::observed, Date::fromReferenceSeconds(std::nan("")), AIFreshness::unknown},
    };
    for (const Case& c : cases) {
        AIOpsEvidenceAsset asset = observedAsset(hostID(1), c.sampledAt);
        // Dropping the status leaves the collection and the sample time to decide the result. With
        // a status kept, the row without a sample time would be an asset that isValid refuses.
        asset.status = std::nullopt;
        asset.collection = c.collection;
        EXPECT_EQ(asset.freshness(kNow), c.expected) << c.name;
    }
}

// Status, collection and sample time must agree. An observed asset with a status needs a time, an
// unknown status for an unreachable host must have none, and an asset without a status may keep
// its time even when the collection failed.
TEST(AIOpsEvidenceAssetValidity, StatusCollectionAndByteLimits)
{
    using Change = std::function<void(AIOpsEvidenceAsset&)>;
    struct Case {
        const char* name;
        Change change;
        bool valid;
    };
    // U+4E2D takes three bytes in UTF-8, so 86 of them are two bytes over the 256-byte limit while
    // a count of characters would let them pass. 85 would still fit, at 255 bytes.
    const QString threeByte = QString(86, QChar(0x4E2D)); // 258 bytes, 86 characters
    // The two make calls in the last rows have to accept the long text: one result is
    // dereferenced, and an empty source would leave the asset valid. The 256-byte limit is
    // therefore enforced by the asset's own isValid and not when an identity or source is built.
    const Case cases[] = {
        {"observed with status and time", [](AIOpsEvidenceAsset&) {}, true},
        {"observed with status, no time", [](AIOpsEvidenceAsset& a) { a.sampledAt.reset(); }, false},
        {"failed status, unreachable",
         [](AIOpsEvidenceAsset& a) {
             // The time is removed as well, so the row differs from the accepted "unknown status,
             // unreachable, no time" row in its status alone: a host that was not reached cannot
             // be reported as failed.
             a.status = AIObservationStatus::failed;
             a.collection = AICollectionResult::unreachable;
             a.sampledAt.reset();
         },
         false},
        {"unknown status, unreachable, with time",
         [](AIOpsEvidenceAsset& a) {
             // The sample time set by the helper stays in place, and it alone separates this row
             // from the valid one that follows.
             a.status = AIObservationStatus::unknown;
             a.collection = AICollectionResult::unreachable;
         },
         false},
        {"unknown status, unreachable, no time",
         [](AIOpsEvidenceAsset& a) {
             a.status = AIObservationStatus::unknown;
             a.collection = AICollectionResult::unreachable;
             a.sampledAt.reset();
         },
         true},
        {"no status, unreachable, with time",
         [](AIOpsEvidenceAsset& a) {
             // This is the shape recordEvidence gives to listed assets when the read was denied:
             // no status, the failed collection, and the time from the listing.
             a.status.reset();
             a.collection = AICollectionResult::unreachable;
         },
         true},
        {"display name 256 bytes", [](AIOpsEvidenceAsset& a) { a.displayName = QString(256, u'a'); }, true},
        {"display name 258 bytes in 86 characters", [&](AIOpsEvidenceAsset& a) { a.displayName = threeByte; }, false},
        {"stable identifier over 256 bytes",
         [&](AIOpsEvidenceAsset& a) { a.assetID = *AIAssetID::make(AIAssetKind::linuxHost, threeByte); }, false},
        {"source key over 256 bytes",
         [&](AIOpsEvidenceAsset& a) { a.source = AIObservationSource::make(AIObservationSourceKind::linux, threeByte); },
         false},
    };
    for (const Case& c : cases) {
        // Each row changes its own new asset. The first row changes nothing and must be valid, so
        // a refusal further down comes from that row's change.
        AIOpsEvidenceAsset asset = observedAsset(hostID(1));
        c.change(asset);
        EXPECT_EQ(asset.isValid(), c.valid) << c.name;
    }
}

// Limits are inclusive and tested on both sides: 100 assets, 64 prompts, 64 evidence items and
// 4096 bytes of prompt text pass, and one more of each fails. The other rows cover repeated ids,
// the scope, and which fields an outcome allows.
TEST(AIOpsInvestigationRecordValidity, LimitsAndEvidenceScope)
{
    using Change = std::function<void(AIOpsInvestigationRecord&)>;
    struct Case {
        const char* name;
        Change change;
        bool valid;
    };
    const Case cases[] = {
        {"as made", [](AIOpsInvestigationRecord&) {}, true},
        {"version 2", [](AIOpsInvestigationRecord& r) { r.version = 2; }, false},
        {"100 assets",
         [](AIOpsInvestigationRecord& r) {
             // The helper's own assets are cleared first so that the count is exact, and each
             // index gives a different host because a repeated asset would be refused for another
             // reason.
             r.assets.clear();
             for (int i = 0; i < 100; ++i)
                 r.assets.push_back(observedAsset(hostID(i)));
         },
         true},
        {"101 assets",
         [](AIOpsInvestigationRecord& r) {
             r.assets.clear();
             for (int i = 0; i < 101; ++i)
                 r.assets.push_back(observedAsset(hostID(i)));
         },
         false},
        {"64 prompts",
         [](AIOpsInvestigationRecord& r) {
             // The record already holds at least one prompt, so the loop fills up to a total
             // instead of adding a fixed number. Each prompt needs a new id, since two with one id
             // are invalid.
             while (r.prompts.size() < 64)
                 r.prompts.push_back(AIOpsHistoryPrompt{makeUuid(), std::nullopt, QStringLiteral("p"), kNow});
         },
         true},
        {"65 prompts",
         [](AIOpsInvestigationRecord& r) {
             while (r.prompts.size() < 65)
                 r.prompts.push_back(AIOpsHistoryPrompt{makeUuid(), std::nullopt, QStringLiteral("p"), kNow});
         },
         false},
        {"two prompts with one id", [](AIOpsInvestigationRecord& r) { r.prompts.push_back(r.prompts.front()); }, false},
        {"prompt of exactly 4096 bytes", [](AIOpsInvestigationRecord& r) { r.prompts[0].text = QString(4096, u'x'); },
         true},
        {"prompt of 4097 bytes", [](AIOpsInvestigationRecord& r) { r.prompts[0].text = QString(4097, u'x'); }, false},
        {"64 evidence items",
         [](AIOpsInvestigationRecord& r) {
             while (r.evidence.size() < 64)
                 r.evidence.push_back(makeEvidence(r));
         },
         true},
        {"65 evidence items",
         [](AIOpsInvestigationRecord& r) {
             while (r.evidence.size() < 65)
                 r.evidence.push_back(makeEvidence(r));
         },
         false},
        {"two evidence items with one id",
         [](AIOpsInvestigationRecord& r) {
             // An item is added before front() is called, so there is certain to be one to repeat.
             r.evidence.push_back(makeEvidence(r));
             r.evidence.push_back(r.evidence.front());
         },
         false},
        {"server name of 86 three-byte characters",
         [](AIOpsInvestigationRecord& r) { r.serverName = QString(86, QChar(0x4E2D)); }, false},
        {"custom title of 257 bytes", [](AIOpsInvestigationRecord& r) { r.customTitle = QString(257, u't'); }, false},
        {"same asset twice, other display name",
         [](AIOpsInvestigationRecord& r) {
             // Assets are compared by identity when duplicates are sought: the copy differs in its
             // display name and is still refused.
             AIOpsEvidenceAsset copy = r.assets[0];
             copy.displayName = QStringLiteral("other");
             r.assets.push_back(copy);
         },
         false},
        {"invalid scope asset", [](AIOpsInvestigationRecord& r) { r.assets[0].sampledAt.reset(); }, false},
        {"evidence about an asset in scope",
         [](AIOpsInvestigationRecord& r) { r.evidence.push_back(makeEvidence(r, {observedAsset(hostID(1))})); }, true},
        {"evidence about an asset outside the scope",
         [](AIOpsInvestigationRecord& r) { r.evidence.push_back(makeEvidence(r, {observedAsset(hostID(7))})); }, false},
        {"evidence of another session",
         [](AIOpsInvestigationRecord& r) {
             // Evidence belongs to the record whose id it carries as sessionID. Only that field is
             // changed here, so nothing else can cause the refusal.
             AIOpsToolEvidence evidence = makeEvidence(r);
             evidence.sessionID = makeUuid();
             r.evidence.push_back(evidence);
         },
         false},
        {"rejected evidence with a collection",
         [](AIOpsInvestigationRecord& r) {
             // Only the outcome changes and the collection stays. A rejected call read nothing, so
             // it may not claim a collection result.
             AIOpsToolEvidence evidence = makeEvidence(r);
             evidence.outcome = AIOpsToolEvidence::Outcome::rejected;
             r.evidence.push_back(evidence);
         },
         false},
        {"rejected evidence without collection or assets",
         [](AIOpsInvestigationRecord& r) {
             // With the collection removed as well, the item has the form that recordEvidence
             // stores for a receipt without a result.
             AIOpsToolEvidence evidence = makeEvidence(r);
             evidence.outcome = AIOpsToolEvidence::Outcome::rejected;
             evidence.collection.reset();
             r.evidence.push_back(evidence);
         },
         true},
        {"evidence with 101 assets",
         [](AIOpsInvestigationRecord& r) {
             // All 101 entries name host 0, which lies within the record's scope, so the scope
             // rule is not what refuses this item.
             r.evidence.push_back(makeEvidence(r, std::vector<AIOpsEvidenceAsset>(101, observedAsset(hostID(0)))));
         },
         false},
    };
    for (const Case& c : cases) {
        AIOpsInvestigationRecord record = makeRecord(makeUuid());
        c.change(record);
        EXPECT_EQ(record.isValid(), c.valid) << c.name;
    }
}

// Reading is more lenient than writing: null counts as absent, an unknown top-level key is skipped
// and an id may be in lower case. Writing then leaves out both the absent title and the unknown
// key, so a key this code does not know is lost when a record is read and saved again.
TEST(AIOpsInvestigationRecordFile, RoundTripNullTitleAndUnknownKeys)
{
    AIOpsInvestigationRecord record = makeRecord(makeUuid());
    // Text outside ASCII makes the round trip cover the UTF-8 encoding, and the evidence added
    // next makes it cover nested assets.
    record.customTitle = QStringLiteral("磁盘告警");
    record.evidence.push_back(makeEvidence(record, {observedAsset(hostID(0))}));
    const QByteArray bytes = json::encodeBytes(record);
    EXPECT_EQ(json::decodeBytes<AIOpsInvestigationRecord>(bytes), record);
    // UUIDs upper case, a tool by its wire name, dates as numbers.
    EXPECT_TRUE(bytes.contains(uuidText(record.id).toUtf8()));
    EXPECT_TRUE(bytes.contains("\"get_asset_status\""));
    // The match has no space after the colon, so it also relies on the compact output of
    // encodeBytes.
    EXPECT_TRUE(bytes.contains("\"createdAt\":500"));

    Json j = json::parse(bytes);
    j["customTitle"] = nullptr;
    j["futureKey"] = "kept out";
    j["id"] = uuidText(record.id).toLower().toStdString();
    const auto read = json::decode<AIOpsInvestigationRecord>(j);
    EXPECT_FALSE(read.customTitle.has_value());
    EXPECT_EQ(read.id, record.id);
    const QByteArray written = json::encodeBytes(read);
    EXPECT_FALSE(written.contains("customTitle"));
    EXPECT_FALSE(written.contains("futureKey"));
}

// A damaged record must throw DecodingError instead of being filled with defaults. Extra keys,
// tolerated at the top level, are refused inside an asset identity or a source, and an identifier
// made only of spaces counts as blank.
TEST(AIOpsInvestigationRecordFile, UnreadableForms)
{
    AIOpsInvestigationRecord record = makeRecord(makeUuid());
    // Two of the rows edit evidence[0], so the record needs an item before it is encoded.
    record.evidence.push_back(makeEvidence(record, {observedAsset(hostID(0))}));
    const Json good = json::parse(json::encodeBytes(record));
    using Change = std::function<void(Json&)>;
    const std::pair<const char*, Change> cases[] = {
        {"missing evidenceTruncated", [](Json& j) { j.erase("evidenceTruncated"); }},
        {"version as text", [](Json& j) { j["version"] = "1"; }},
        {"unknown collection", [](Json& j) { j["assets"][0]["collection"] = "lost"; }},
        {"unknown tool", [](Json& j) { j["evidence"][0]["tool"] = "rm_rf"; }},
        {"unknown outcome", [](Json& j) { j["evidence"][0]["outcome"] = "maybe"; }},
        {"extra key in an asset identity", [](Json& j) { j["assets"][0]["assetID"]["extra"] = 1; }},
        {"blank stable identifier", [](Json& j) { j["assets"][0]["assetID"]["stableID"] = "   "; }},
        {"extra key in a source", [](Json& j) { j["assets"][0]["source"]["extra"] = 1; }},
        {"prompt without text", [](Json& j) { j["prompts"][0].erase("text"); }},
    };
    for (const auto& [name, change] : cases) {
        // The change edits the JSON in place, so each row damages its own copy and "good" stays
        // intact for the next.
        Json j = good;
        change(j);
        EXPECT_THROW(json::decode<AIOpsInvestigationRecord>(j), DecodingError) << name;
    }
}

} // namespace
