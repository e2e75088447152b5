// The vault object client over the account client with a scripted request
// signer: what each operation sends, the caps of the bodies it reads (the
// scripted signer caps nothing, so these are the client's own), the checks
// of each answer against its request, and the 409 codes.

#include "cloud/account/AccountClientTestKit.h"

#include "cloud/CloudSyncMutationError.h"
#include "cloud/CloudTestPrinting.h"
#include "cloud/vault/CloudVaultClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tw::test {
namespace {

// Lower-case UUID of 36 characters. Case matters in what follows: a lookup may be asked with the
// upper-case form and still puts this form in its path, while a receipt that carries the
// upper-case form is refused.
const QString kObjectID = QStringLiteral("0f8e2c4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
// Part of both the seal context of an upload and the deletion, so that building the same mutation
// twice gives the same ID.
const QString kMutationID = QStringLiteral("7d3c2b1a-0f9e-4d8c-b7a6-5e4d3c2b1a09");
const QString kVaultID = QStringLiteral("3a2b1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d");

CloudHTTPResponse answer(int status, QByteArray body)
{
    return CloudHTTPResponse{status, std::move(body)};
}

// "ok", or how the call failed: a CloudError's case name, a refusal of the
// vault ("CloudSyncMutationError.quota"), "cancelled" or "other".
std::string outcomeName(const std::exception_ptr& failure)
{
    // std::rethrow_exception on a null pointer is undefined behaviour, so the success case has to
    // leave before the try.
    if (!failure)
        return "ok";
    try {
        // Rethrowing is the only way to get at the type behind an exception_ptr. The handlers are
        // tried from top to bottom, so a vault refusal gets its prefix and catch (...) takes what
        // is left.
        std::rethrow_exception(failure);
    } catch (const CloudSyncMutationError& error) {
        return std::string("CloudSyncMutationError.") + error.what();
    } catch (const CloudError& error) {
        // The case name brings its own argument along, as in "httpStatus(409)", so the tables can
        // tell one status from another by text alone.
        return error.caseName().toStdString();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (...) {
        return "other";
    }
}

// Passes kind, ID, revision and epoch on unchecked, so that a row can build a receipt the client
// has to refuse. Without deletedAt it is the receipt of an upload, with it the receipt of a
// deletion.
CloudVaultReceipt receiptOf(VaultObjectKind kind, const QString& id, std::uint64_t revision, std::uint64_t epoch,
                            std::optional<QString> deletedAt = std::nullopt)
{
    return CloudVaultReceipt{kind, id, revision, epoch, 12, QStringLiteral("2026-12-28T18:00:00Z"),
                             std::move(deletedAt)};
}

class ObjectClient : public ::testing::Test {
protected:
    // The scope gets its vault before the client is built from it. The mutations below are made
    // from the same member, because one made for another scope ends in "sessionChanged" instead of
    // a request.
    void SetUp() override
    {
        h.signIn();
        // Drops whatever signing in may have recorded, so that a test counts its own requests from
        // zero.
        h.vaultSender->sent.clear();
        scope = h.vaultScope();
        scope.vaultID = kVaultID;
        client.emplace(h.client.get(), scope);
    }

    // Runs a call to its end and reduces it to a name, dropping the result. A task that does not
    // finish yields "still running", which no row expects, so it shows as a failed row; the
    // failure is read only once the task has finished.
    template <class T>
    std::string outcomeOf(QCoro::Task<T> task)
    {
        auto outcome = start(std::move(task));
        if (!finish(outcome))
            return "still running";
        return outcomeName(outcome->failure);
    }

    // For the checks that need the result itself, such as telling a missing object from a deleted
    // one, where outcomeOf says "ok" for both.
    template <class T>
    T value(QCoro::Task<T> task)
    {
        return run(std::move(task));
    }

    // Replaces the whole queue, so an answer left unread by one row cannot reach the next. The
    // record of sent requests is left alone.
    void script(std::deque<CloudHTTPResponse> responses) { h.vaultSender->responses = std::move(responses); }
    const std::vector<ScriptedVaultSender::Sent>& sent() const { return h.vaultSender->sent; }

    // The scope is a parameter so that a test can seal for another vault than the client's. Mind
    // the order: revision comes before epoch here and after it in VaultSealContext::make, and as
    // both are integers a swap would compile.
    VaultEnvelope envelope(VaultObjectKind kind, const QString& id, std::uint64_t revision, std::uint64_t epoch,
                           const VaultScope& of) const
    {
        return VaultEnvelope::make(VaultSealContext::make(of, kind, id, epoch, revision, kMutationID),
                                   QByteArray(12, '\x01'), QByteArray(32, '\x02'));
    }
    // The upload of revision 5 of preferences kObjectID under epoch 3.
    CloudPreparedMutation put() const
    {
        // The last argument is the revision the upload expects to replace: 4 expected, 5 written.
        // The receipt tests rest on this pair.
        return CloudPreparedMutation::put(scope, envelope(VaultObjectKind::preferences, kObjectID, 5, 3, scope), 4);
    }
    CloudPreparedMutation deletion() const
    {
        // The epoch 3 comes before the expected revision 4. A deletion takes a revision of its
        // own, so its receipt has to say 5, just like that of put().
        return CloudPreparedMutation::deletion(scope, VaultObjectKind::preferences, kObjectID, 3, 4, kMutationID);
    }
    QByteArray recordOf(VaultObjectKind kind, const QString& id, const VaultScope& of) const
    {
        // Receipt and envelope agree on kind, ID, revision 5 and epoch 3. The vault goes into the
        // envelope alone, since receiptOf takes no scope.
        return CloudVaultRecord::make(receiptOf(kind, id, 5, 3), envelope(kind, id, 5, 3, of)).storageEncoding();
    }

    // Declared before the client, which holds on to h.client by a raw pointer: members are
    // destroyed in reverse order, so the vault client goes first.
    AccountHarness h;
    VaultScope scope;
    std::optional<CloudVaultClient> client;
};

TEST_F(ObjectClient, EachOperationSendsOneRequestOfItsShape)
{
    // A deletion time with a fraction and an offset other than Z, which the client has to accept
    // as well.
    const CloudVaultReceipt deleted =
        receiptOf(VaultObjectKind::preferences, kObjectID, 5, 3, QStringLiteral("2026-12-28T18:00:01.250+02:00"));
    struct Row {
        const char* name;
        // A function and not a ready task: a QCoro::Task starts running as soon as it is created,
        // so tasks stored in the table would send their requests before the loop has scripted the
        // answers.
        std::function<QCoro::Task<void>()> call;
        QByteArray answer;
        QByteArray method;
        QString path;
        QByteArray body;
    };
    // Gives calls with different results the one type the table can hold. The task is taken by
    // value and so lives in the coroutine's frame, and a failure passes through co_await to
    // outcomeOf.
    const auto discard = [](auto task) -> QCoro::Task<void> { (void)co_await std::move(task); };
    // The late cursor is 2^63 - 2, one below the largest 64-bit signed value, and must reach the
    // path digit for digit; a detour through a double would round it. An empty page answers with
    // the cursor it was asked for. The expected bodies come from a second put() or deletion(), so
    // equal arguments must encode to equal bytes.
    const std::vector<Row> rows = {
        {"the first page", [&] { return discard(client->changes(0, 100)); },
         CloudVaultChangePage{{}, 0, false}.storageEncoding(), "GET", "/v1/vault/changes?cursor=0&limit=100", {}},
        {"a late page", [&] { return discard(client->changes(9223372036854775806, 1)); },
         CloudVaultChangePage{{}, 9223372036854775806, false}.storageEncoding(), "GET",
         "/v1/vault/changes?cursor=9223372036854775806&limit=1", {}},
        {"a lookup by an upper-case ID", [&] { return discard(client->lookup(VaultObjectKind::preferences,
                                                                              kObjectID.toUpper())); },
         recordOf(VaultObjectKind::preferences, kObjectID, scope), "GET",
         "/v1/vault/objects/preferences/" + kObjectID, {}},
        {"an upload", [&] { return discard(client->commit(put())); },
         receiptOf(VaultObjectKind::preferences, kObjectID, 5, 3).storageEncoding(), "PUT",
         "/v1/vault/objects/preferences/" + kObjectID, put().body()},
        {"a deletion", [&] { return discard(client->commit(deletion())); }, deleted.storageEncoding(), "DELETE",
         "/v1/vault/objects/preferences/" + kObjectID, deletion().body()},
        {"an upload without refusal codes", [&] { return discard(client->send(put())); },
         receiptOf(VaultObjectKind::preferences, kObjectID, 5, 3).storageEncoding(), "PUT",
         "/v1/vault/objects/preferences/" + kObjectID, put().body()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        h.vaultSender->sent.clear();
        script({answer(200, row.answer)});
        EXPECT_EQ(outcomeOf(row.call()), "ok");
        // An assertion and not an expectation, because the lines below index the first element. A
        // failure here ends the whole test, not just the row.
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].scope, std::optional<VaultScope>(scope));
        EXPECT_EQ(sent()[0].method, row.method);
        EXPECT_EQ(sent()[0].path, row.path);
        EXPECT_EQ(sent()[0].body, row.body);
    }
}

TEST_F(ObjectClient, AReceiptMustBeOfTheVersionTheMutationAskedFor)
{
    // Turns the flag into a deletion time or none and returns the encoded bytes, which the rows
    // below can then damage.
    const auto receipt = [](VaultObjectKind kind, const QString& id, std::uint64_t revision, std::uint64_t epoch,
                            bool deleted) {
        return receiptOf(kind, id, revision, epoch,
                         deleted ? std::optional(QStringLiteral("2026-12-28T18:00:01Z")) : std::nullopt)
            .storageEncoding();
    };
    const VaultObjectKind prefs = VaultObjectKind::preferences;
    struct Row {
        const char* name;
        bool deleting;
        QByteArray answer;
        std::string outcome;
    };
    // Both mutations ask for revision 5 of kObjectID under epoch 3, and each bad receipt departs
    // from that in one point. chopped(1) takes off the closing brace so that a further member can
    // be appended; even a second "revision" with the same value 5 is refused. Trailing spaces are
    // valid JSON, so in the padded rows the length alone decides: a receipt of n bytes plus
    // maximumAnswerBytes - n spaces just fits, and one more space is too many.
    const std::vector<Row> rows = {
        {"the upload's receipt", false, receipt(prefs, kObjectID, 5, 3, false), "ok"},
        {"a revision skipped", false, receipt(prefs, kObjectID, 6, 3, false), "invalidResponse"},
        {"the expected revision itself", false, receipt(prefs, kObjectID, 4, 3, false), "invalidResponse"},
        {"another kind", false, receipt(VaultObjectKind::credential, kObjectID, 5, 3, false), "invalidResponse"},
        {"another object", false,
         receipt(prefs, QStringLiteral("1f8e2c4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"), 5, 3, false), "invalidResponse"},
        {"the ID in upper case", false, receipt(prefs, kObjectID.toUpper(), 5, 3, false), "invalidResponse"},
        {"another epoch", false, receipt(prefs, kObjectID, 5, 4, false), "invalidResponse"},
        {"an upload answered as a deletion", false, receipt(prefs, kObjectID, 5, 3, true), "invalidResponse"},
        {"the deletion's receipt", true, receipt(prefs, kObjectID, 5, 3, true), "ok"},
        {"a deletion without its time", true, receipt(prefs, kObjectID, 5, 3, false), "invalidResponse"},
        {"a receipt with an extra member", false,
         receipt(prefs, kObjectID, 5, 3, false).chopped(1) + R"(,"envelope":{}})", "invalidResponse"},
        {"a member named twice", false, receipt(prefs, kObjectID, 5, 3, false).chopped(1) + R"(,"revision":5})",
         "invalidResponse"},
        {"no JSON", false, "receipt", "invalidResponse"},
        {"a receipt of exactly 128 KiB", false,
         receipt(prefs, kObjectID, 5, 3, false)
             + QByteArray(CloudVaultClient::maximumAnswerBytes - receipt(prefs, kObjectID, 5, 3, false).size(), ' '),
         "ok"},
        {"over 128 KiB", false,
         receipt(prefs, kObjectID, 5, 3, false)
             + QByteArray(CloudVaultClient::maximumAnswerBytes + 1 - receipt(prefs, kObjectID, 5, 3, false).size(),
                          ' '),
         "responseTooLarge"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script({answer(200, row.answer)});
        EXPECT_EQ(outcomeOf(client->commit(row.deleting ? deletion() : put())), row.outcome);
    }
}

TEST_F(ObjectClient, TheRefusalsOfTheVaultAndOtherStatuses)
{
    // Each answer is tried on both ways to send a mutation. commit() reads the body of a 409 to
    // name the refusal, while send() reports the bare status whatever the body holds.
    struct Row {
        const char* name;
        CloudHTTPResponse response;
        std::string commitOutcome;
        std::string sendOutcome;
    };
    // As long as the whole cap, so any text in front of it goes over.
    const QByteArray pad(CloudVaultClient::maximumAnswerBytes, ' ');
    // A 409 has three ends in commit(): a known code becomes the vault's refusal, a readable but
    // unknown one stays "httpStatus(409)", and a body without exactly one "error" string is
    // "invalidResponse". Codes are compared with their case, and a further member such as "limit"
    // does no harm. Other statuses keep their number, 201 included, because 200 alone counts as
    // success; a 410 is a plain status here, unlike in a lookup.
    const std::vector<Row> rows = {
        {"revision", answer(409, R"({"error":"revision_conflict"})"), "CloudSyncMutationError.revisionConflict",
         "httpStatus(409)"},
        {"mutation", answer(409, R"({"error":"mutation_conflict"})"), "CloudSyncMutationError.mutationConflict",
         "httpStatus(409)"},
        {"quota", answer(409, R"({"error":"account_quota","limit":100})"), "CloudSyncMutationError.quota",
         "httpStatus(409)"},
        {"epoch", answer(409, R"({"error":"vault_version_conflict"})"), "CloudSyncMutationError.epochConflict",
         "httpStatus(409)"},
        {"an unknown code", answer(409, R"({"error":"object_locked"})"), "httpStatus(409)", "httpStatus(409)"},
        {"a code in another case", answer(409, R"({"error":"ACCOUNT_QUOTA"})"), "httpStatus(409)",
         "httpStatus(409)"},
        {"no code", answer(409, R"({"detail":"revision_conflict"})"), "invalidResponse", "httpStatus(409)"},
        {"a code of another type", answer(409, R"({"error":["revision_conflict"]})"), "invalidResponse",
         "httpStatus(409)"},
        {"no JSON", answer(409, "conflict"), "invalidResponse", "httpStatus(409)"},
        {"an empty body", answer(409, {}), "invalidResponse", "httpStatus(409)"},
        {"a code named twice", answer(409, R"({"error":"quota","error":"account_quota"})"), "invalidResponse",
         "httpStatus(409)"},
        {"a refusal over 128 KiB", answer(409, R"({"error":"account_quota"})" + pad), "responseTooLarge",
         "httpStatus(409)"},
        {"gone", answer(410, R"({"error":"object_deleted"})"), "httpStatus(410)", "httpStatus(410)"},
        {"busy", answer(429, {}), "httpStatus(429)", "httpStatus(429)"},
        {"failing", answer(503, {}), "httpStatus(503)", "httpStatus(503)"},
        {"created", answer(201, R"({})"), "httpStatus(201)", "httpStatus(201)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script({row.response});
        EXPECT_EQ(outcomeOf(client->commit(put())), row.commitOutcome);
        // Scripted again so that the second call gets the same answer as the first.
        script({row.response});
        EXPECT_EQ(outcomeOf(client->send(put())), row.sendOutcome);
    }
}

TEST_F(ObjectClient, ALookupsAnswerMustBeTheObjectAskedFor)
{
    // Built by a lambda called on the spot, so that the changed copy can be const. The ID differs
    // from the client's in its first digit only.
    const VaultScope otherVault = [this] {
        VaultScope other = scope;
        other.vaultID = QStringLiteral("4a2b1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d");
        return other;
    }();
    const QByteArray good = recordOf(VaultObjectKind::preferences, kObjectID, scope);
    struct Row {
        const char* name;
        CloudHTTPResponse response;
        std::string outcome;
    };
    // In the row of another vault the receipt half equals the good one, so the envelope alone
    // gives the mismatch away. A deletion's receipt fails as it has no envelope. Records have a
    // cap of their own, 24 MiB, again tested at the limit and one byte over. 404 and 410 are
    // results and not failures, and a body that is not JSON shows that it is left unparsed.
    const std::vector<Row> rows = {
        {"the record", answer(200, good), "ok"},
        {"another kind", answer(200, recordOf(VaultObjectKind::connection, kObjectID, scope)), "invalidResponse"},
        {"another object",
         answer(200, recordOf(VaultObjectKind::preferences, QStringLiteral("1f8e2c4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b"),
                              scope)),
         "invalidResponse"},
        {"another vault", answer(200, recordOf(VaultObjectKind::preferences, kObjectID, otherVault)),
         "invalidResponse"},
        {"a deletion's receipt", answer(200, receiptOf(VaultObjectKind::preferences, kObjectID, 5, 3,
                                                       QStringLiteral("2026-12-28T18:00:00Z"))
                                                 .storageEncoding()),
         "invalidResponse"},
        {"not strict", answer(200, good.chopped(1) + R"(,"kind":"preferences"})"), "invalidResponse"},
        {"a record of exactly 24 MiB", answer(200, good + QByteArray(CloudVaultClient::maximumRecordBytes - good.size(), ' ')),
         "ok"},
        {"over 24 MiB", answer(200, good + QByteArray(CloudVaultClient::maximumRecordBytes + 1 - good.size(), ' ')),
         "responseTooLarge"},
        {"missing, the body unread", answer(404, "not json"), "ok"},
        {"deleted, the body unread", answer(410, "not json"), "ok"},
        {"failing", answer(500, {}), "httpStatus(500)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script({row.response});
        EXPECT_EQ(outcomeOf(client->lookup(VaultObjectKind::preferences, kObjectID)), row.outcome);
    }
    // The table sees "ok" for both statuses; these two checks make sure that they are not mixed
    // up.
    script({answer(404, {})});
    EXPECT_EQ(value(client->lookup(VaultObjectKind::preferences, kObjectID)), CloudVaultLookup::missing());
    script({answer(410, {})});
    EXPECT_EQ(value(client->lookup(VaultObjectKind::preferences, kObjectID)), CloudVaultLookup::deleted());
}

TEST_F(ObjectClient, APageMustAnswerItsRequest)
{
    // Makes one entry of a page. The cursor is its place in the vault's sequence of changes, the
    // revision its place in the history of its own object.
    const auto change = [](std::int64_t cursor, std::uint64_t revision, const QString& id = kObjectID) {
        CloudVaultReceipt receipt = receiptOf(VaultObjectKind::preferences, id, revision, 3);
        receipt.changeCursor = cursor;
        return receipt;
    };
    const QString other = QStringLiteral("1f8e2c4a-5b6d-4e7f-8a9b-0c1d2e3f4a5b");
    struct Row {
        const char* name;
        std::int64_t after;
        std::int64_t limit;
        CloudVaultChangePage page;
        std::string outcome;
    };
    // After cursor 10 the changes must be numbered 11, 12, 13 without a gap, and the next cursor
    // must be that of the last one. Revisions run per object: 1 at cursor 11 and 2 at cursor 13
    // are fine with another object in between, while 1 followed by 3 is not. An empty page has to
    // repeat the cursor 10 and must not claim more, or a caller following it would ask for the
    // same page again.
    const std::vector<Row> rows = {
        {"three consecutive changes", 10, 3, {{change(11, 1), change(12, 1, other), change(13, 2)}, 13, true}, "ok"},
        {"a gap", 10, 3, {{change(11, 1), change(13, 1, other)}, 13, false}, "invalidResponse"},
        {"not right after the cursor", 10, 3, {{change(12, 1)}, 12, false}, "invalidResponse"},
        {"a next cursor past the last change", 10, 3, {{change(11, 1)}, 12, false}, "invalidResponse"},
        {"more changes than asked for", 10, 1, {{change(11, 1), change(12, 1, other)}, 12, false},
         "invalidResponse"},
        {"an object's revision skipped", 10, 3, {{change(11, 1), change(12, 3)}, 12, false}, "invalidResponse"},
        {"an empty last page", 10, 3, {{}, 10, false}, "ok"},
        {"an empty page that claims more", 10, 3, {{}, 10, true}, "invalidResponse"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        script({answer(200, row.page.storageEncoding())});
        EXPECT_EQ(outcomeOf(client->changes(row.after, row.limit)), row.outcome);
    }
    const CloudVaultChangePage page{{change(1, 1)}, 1, false};
    const QByteArray body = page.storageEncoding();
    // Pages share the cap of the receipts, not the larger one of the records.
    script({answer(200, body + QByteArray(CloudVaultClient::maximumAnswerBytes + 1 - body.size(), ' '))});
    EXPECT_EQ(outcomeOf(client->changes(0, 100)), "responseTooLarge");
    script({answer(200, body + QByteArray(CloudVaultClient::maximumAnswerBytes - body.size(), ' '))});
    // Compares the page itself: the padding up to the cap must not change what is read.
    EXPECT_EQ(value(client->changes(0, 100)), page);
}

TEST_F(ObjectClient, NothingIsSentForARequestOutsideTheRules)
{
    VaultScope otherVault = scope;
    otherVault.vaultID = QStringLiteral("4a2b1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d");
    // Mutation and envelope agree with each other, both being of the other vault, so only the
    // comparison with the client's scope can refuse it. Revision 1 over an expected 0 is an
    // object's first upload.
    const CloudPreparedMutation foreign = CloudPreparedMutation::put(
        otherVault, envelope(VaultObjectKind::preferences, kObjectID, 1, 3, otherVault), 0);
    VaultScope otherSubject = scope;
    // Here the vault is the client's own and only the subject differs, which must be enough to
    // refuse.
    otherSubject.subject = QStringLiteral("someone-else");
    const CloudPreparedMutation otherAccount = CloudPreparedMutation::deletion(
        otherSubject, VaultObjectKind::preferences, kObjectID, 3, 4, kMutationID);
    // Cursors start at 0 and limits run from 1 to 100. The pair (0, 100) is accepted in the first
    // test, so these three calls each lie one step outside.
    EXPECT_EQ(outcomeOf(client->changes(-1, 10)), "invalidRequest");
    EXPECT_EQ(outcomeOf(client->changes(0, 0)), "invalidRequest");
    EXPECT_EQ(outcomeOf(client->changes(0, 101)), "invalidRequest");
    EXPECT_EQ(outcomeOf(client->lookup(VaultObjectKind::preferences, QStringLiteral("object-1"))), "invalidRequest");
    // One character short of a full ID.
    EXPECT_EQ(outcomeOf(client->lookup(VaultObjectKind::preferences, kObjectID.left(35))), "invalidRequest");
    EXPECT_EQ(outcomeOf(client->commit(foreign)), "sessionChanged");
    EXPECT_EQ(outcomeOf(client->send(otherAccount)), "sessionChanged");
    // Covers all seven calls above, as the record was last cleared in SetUp.
    EXPECT_TRUE(sent().empty());
}

} // namespace
} // namespace tw::test
