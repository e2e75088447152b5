/*
 * Turns the guest's saved settings and history files into vault payloads plus a list of issues.
 * makeSnapshot takes the sources in a fixed order through one Build. For the settings lists,
 * recordList cuts the bytes into record texts, and addRecords parses and converts them, on several
 * threads when the list is long enough, then merges the outcomes in record order. A source that
 * cannot be read becomes one issue and a bad record another, while cancellation and migration
 * errors leave as exceptions. A RecordList holds the bytes its element views point into, so it
 * must outlive them.
 */
#include "sync/guest/DesktopCloudRepositoryAdapter.h"

#include "ai/models/AIModelConfiguration.h"
#include "foundation/Async.h"
#include "foundation/GuardedFile.h"
#include "foundation/SettingsStore.h"
#include "inventory/ManagedRDPConnection.h"
#include "inventory/ManagedServer.h"
#include "sync/guest/DesktopCloudGuestBuild.h"
#include "sync/records/AICloudExporter.h"

#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <numeric>

namespace tw::DesktopCloudRepositoryAdapter {

namespace detail {

namespace {

// The four blanks JSON allows. std::isspace would also take form feeds and vertical tabs, which
// the JSON grammar refuses between values.
bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

[[noreturn]] void notJson()
{
    throw DecodingError({}, "the data is not JSON");
}

[[noreturn]] void corrupt()
{
    throw FileReadError(FileReadError::Case::corruptFile);
}

// Reads the outline of a record list without parsing its records: the
// brackets, commas, member names and small values around them are checked
// here; every record text is parsed in full later, on its own. Together the
// two accept exactly the documents the JSON reader accepts whole, so a
// record list never reads where the whole document would not.
class Outline {
public:
    explicit Outline(std::string_view text) : text_(text) {}

    void skipSpace()
    {
        while (pos_ < text_.size() && isJsonSpace(text_[pos_]))
            ++pos_;
    }
    bool atEnd() const { return pos_ >= text_.size(); }
    // At the end this gives '\0', so comparing with a bracket or comma fails without a separate
    // bounds test. A NUL byte in the text looks the same here; atEnd() tells the two apart.
    char peek() const { return atEnd() ? '\0' : text_[pos_]; }
    void expect(char c)
    {
        if (peek() != c)
            notJson();
        ++pos_;
    }

    // The text of the value that starts here, up to the first comma,
    // closing bracket, colon or blank outside strings and brackets once its
    // own brackets are closed. Brackets are only counted, strings only
    // skipped: the text is parsed in full by whoever takes it.
    std::string_view value()
    {
        // On {"a":[1,2]},7 the depth runs 1, 2, 1, 0, the scan stops after the closing brace, and
        // the position is left on the comma for the caller.
        const size_t start = pos_;
        int depth = 0;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_) {
                    // Steps over the escaped character too, so an escaped quote does not end the
                    // string. A backslash as the last byte can push the position past the end,
                    // which is why the test below is >= and not ==.
                    if (text_[pos_] == '\\')
                        ++pos_;
                }
                if (pos_ >= text_.size())
                    notJson();
                ++pos_;
                // Outside brackets a string is a complete value, such as a member name before its
                // colon. Inside brackets the scan goes on.
                if (depth == 0)
                    break;
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                // This bracket belongs to the enclosing list and ends a bare value, like the 7 in
                // [7]. It stays unread so that array() or the member loop can expect it.
                if (depth == 0)
                    break;
                if (--depth == 0) {
                    ++pos_;
                    break;
                }
            } else if (depth == 0 && (c == ',' || c == ':' || isJsonSpace(c))) {
                break;
            }
            ++pos_;
        }
        // Nothing consumed means a value is missing, as in [1,,2] or [1,]. A depth above zero
        // means the text ended inside open brackets.
        if (pos_ == start || depth != 0)
            notJson();
        return text_.substr(start, pos_ - start);
    }

    // The element texts of the array that starts here (after its closing
    // bracket when done). More than maximumRecords elements: corruptFile,
    // once the whole document is known to be JSON (the caller checks).
    std::vector<std::string_view> array(bool& tooMany)
    {
        expect('[');
        std::vector<std::string_view> elements;
        skipSpace();
        if (peek() == ']') {
            ++pos_;
            return elements;
        }
        for (;;) {
            skipSpace();
            const std::string_view element = value();
            // Elements past the limit are walked but not kept: the list stays bounded, and the
            // position still reaches the closing bracket so the caller can read what follows.
            if (qsizetype(elements.size()) < maximumRecords)
                elements.push_back(element);
            else
                tooMany = true;
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            expect(']');
            return elements;
        }
    }

    size_t position() const { return pos_; }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

void checkSize(const QByteArray& data)
{
    // Exactly 32 MiB still passes; one byte more is refused.
    if (data.size() > maximumSourceBytes)
        throw FileReadError(FileReadError::Case::tooLarge);
}

// A value given as a whole by the outline: parsed by the reader.
Json parseWhole(std::string_view text)
{
    return json::parse(text);
}

// The data as one record (the single earlier model configuration).
RecordList singleRecord(QByteArray data)
{
    checkSize(data);
    // The view below is taken from list.data after the move, since the parameter no longer holds
    // the bytes. Returning or moving the list keeps its views valid, because a moved QByteArray
    // hands over its heap buffer instead of copying it.
    RecordList list{std::move(data), {}};
    const std::string_view text(list.data.constData(), size_t(list.data.size()));
    // Checks the syntax without building a value; the record is parsed later in addRecords, like
    // the elements of a longer list.
    if (!Json::accept(text.begin(), text.end()))
        notJson();
    list.elements.push_back(text);
    return list;
}

QThreadPool* snapshotPool()
{
    // Created on first use and shared by later snapshots. The lower bound of two holds even where
    // Qt reports a single core or cannot tell.
    static QThreadPool* pool = makeProcessPool(std::max(2, QThread::idealThreadCount()));
    return pool;
}

} // namespace

// Splits a document into record texts in one pass. Without a key, [{},{}] gives two elements; with
// the key "profiles", {"version":2,"profiles":[{}]} gives one. Shape and record count are judged
// last, so a fault found in the outline is reported as a DecodingError before a wrong shape is
// reported as corruptFile. The kept elements are not parsed here, so a broken one shows up when
// its text is parsed.
RecordList recordList(QByteArray data, const std::optional<QString>& key)
{
    checkSize(data);
    RecordList list{std::move(data), {}};
    const std::string_view text(list.data.constData(), size_t(list.data.size()));
    Outline outline(text);
    bool tooMany = false;
    bool shapeFits = true;
    outline.skipSpace();
    if (!key) {
        if (outline.peek() == '[')
            list.elements = outline.array(tooMany);
        else {
            // Parsed just for the error it may raise: text that is no JSON must fail as such, not
            // as a wrong shape. The same holds for the branch below.
            parseWhole(outline.value());
            shapeFits = false;
        }
    } else if (outline.peek() != '{') {
        parseWhole(outline.value());
        shapeFits = false;
    } else {
        // An object: every member read, the last of a name given twice
        // counting, as in the reader.
        const std::string wanted = key->toStdString();
        std::optional<Json> version;
        bool haveRecords = false;
        bool recordsAreArray = false;
        outline.expect('{');
        outline.skipSpace();
        if (outline.peek() == '}') {
            outline.expect('}');
        } else {
            for (;;) {
                outline.skipSpace();
                // The name goes through the real parser so that escapes are resolved before it is
                // compared with the key.
                const Json name = parseWhole(outline.value());
                // The outline alone would let {1:2} through, because the colon ends any bare
                // value.
                if (!name.is_string())
                    notJson();
                outline.skipSpace();
                outline.expect(':');
                outline.skipSpace();
                const std::string& member = name.get_ref<const std::string&>();
                if (member == wanted && outline.peek() == '[') {
                    // A fresh flag, because array() sets it but does not clear it: an oversized
                    // earlier list under the same name would otherwise still count against this
                    // one.
                    bool over = false;
                    list.elements = outline.array(over);
                    tooMany = over;
                    haveRecords = recordsAreArray = true;
                } else {
                    Json value = parseWhole(outline.value());
                    // A later member of the same name replaces an earlier array even when it is no
                    // array: {"profiles":[1],"profiles":0} loses its one element and ends as
                    // corruptFile.
                    if (member == wanted) {
                        haveRecords = true;
                        recordsAreArray = false;
                        list.elements.clear();
                        tooMany = false;
                    }
                    if (member == "version")
                        version = std::move(value);
                }
                outline.skipSpace();
                if (outline.peek() == ',') {
                    outline.expect(',');
                    continue;
                }
                outline.expect('}');
                break;
            }
        }
        // A version written as 2.0 or "2" does not pass, as it is no integer to the parser. An
        // empty object fails too, having neither member.
        shapeFits = haveRecords && recordsAreArray && version && version->is_number_integer() &&
                    version->get<std::int64_t>() == 2;
    }
    outline.skipSpace();
    if (!outline.atEnd())
        notJson();
    if (!shapeFits || tooMany)
        corrupt();
    return list;
}

// Wraps whatever the check throws in EndingFailure, so the record steps, which turn ordinary
// exceptions into issues, can tell it apart and pass it on. addRecords then unwraps it.
void Build::checkRecord() const
{
    if (!input_.cancellationCheck)
        return;
    try {
        input_.cancellationCheck();
    } catch (...) {
        throw EndingFailure{std::current_exception()};
    }
}

// Adds one payload under the rules that span all sources, as the identity set and the conversation
// count belong to the Build. The identity is the kind's name, a slash and the lower-cased id: the
// same id under two kinds is no clash, but two ids of one kind differing in letter case are.
void Build::append(VaultPayload payload)
{
    if (input_.cancellationCheck)
        input_.cancellationCheck();
    const VaultObjectKind kind = payload.kind();
    std::string identity(rawValue(kind));
    identity += '/';
    identity += payload.id().toLower().toStdString();
    if (!identities_.insert(std::move(identity)).second)
        throw DesktopCloudMigrationError(DesktopCloudMigrationError::Case::duplicateIdentity);
    // The count rises for conversations alone. Number 1,000 is accepted and number 1,001 throws.
    if (kind == VaultObjectKind::conversation && ++conversations_ > maximumConversations)
        throw DesktopCloudMigrationError(DesktopCloudMigrationError::Case::tooManyConversations);
    result_.payloads.push_back(std::move(payload));
}

// Works in two phases: the record step fills one outcome per record, possibly on several threads
// at once, then the calling thread merges them in list order, so the result does not depend on
// thread timing. The step must therefore write to nothing shared except its own outcome.
void Build::addRecords(Source source, const RecordList& list, const RecordStep& record)
{
    const size_t count = list.elements.size();
    // Sized before the workers start: each index has its own slot, so no lock is needed and no
    // slot moves while another thread writes.
    std::vector<RecordOutcome> outcomes(count);
    const auto one = [&](size_t index) {
        RecordOutcome& outcome = outcomes[index];
        try {
            checkRecord();
            Json element;
            try {
                element = json::parse(list.elements[index]);
            } catch (const DecodingError&) {
                outcome.unparsable = true;
                return;
            }
            record(element, qsizetype(index), outcome);
        } catch (const EndingFailure& ending) {
            outcome.failure = ending.failure;
        } catch (...) {
            // Kept in the slot instead of leaving the worker, where Qt would replace a foreign
            // exception type with QUnhandledException. The merge below rethrows the original, and
            // the one with the lowest index wins.
            outcome.failure = std::current_exception();
        }
    };
    // Up to three records run on the calling thread; from four on they go to the pool. Both ways
    // fill the same slots.
    if (count < 4) {
        for (size_t index = 0; index < count; ++index)
            one(index);
    } else {
        // blockingMap works over a container, so the positions 0 to count - 1 are spelled out. It
        // returns once all calls are done, which keeps the references captured by the lambda
        // valid.
        std::vector<size_t> indices(count);
        std::iota(indices.begin(), indices.end(), size_t(0));
        QtConcurrent::blockingMap(snapshotPool(), indices, one);
    }

    // A list the reader cannot read whole is one issue, whatever its records.
    if (std::any_of(outcomes.begin(), outcomes.end(), [](const RecordOutcome& o) { return o.unparsable; })) {
        // Returns before the merge: with one unparsable text among five, the payloads and issues
        // of the other four are dropped as well.
        addIssue(source, std::nullopt, Reason::invalidContainer);
        return;
    }
    for (RecordOutcome& outcome : outcomes) {
        if (outcome.failure)
            std::rethrow_exception(outcome.failure);
        result_.issues.insert(result_.issues.end(), outcome.issues.begin(), outcome.issues.end());
        result_.excludedEvidenceCount += outcome.excludedEvidence;
        if (outcome.payload) {
            VaultPayload payload = std::move(*outcome.payload);
            outcome.payload.reset();
            append(std::move(payload));
        }
    }
}

namespace {

// Both forms share one record step. The single earlier configuration counts as a list of one, so a
// fault in it is reported at index 0.
void appendModelProfiles(Build& build, QByteArray data, bool isProfileList)
{
    RecordList list;
    try {
        list = isProfileList ? recordList(std::move(data), QStringLiteral("profiles")) : singleRecord(std::move(data));
    } catch (const std::exception&) {
        build.addIssue(Source::models, std::nullopt, Reason::invalidContainer);
        return;
    }
    build.addRecords(Source::models, list, [](const Json& element, qsizetype index, RecordOutcome& outcome) {
        try {
            if (!element.is_object())
                throw DecodingError({}, "a model profile is an object");
            const auto configuration = json::decode<AIModelConfiguration>(element);
            outcome.payload.emplace(AICloudExporter::exportModelProfile(configuration, std::nullopt));
        } catch (const EndingFailure&) {
            // Passed through to addRecords, which unwraps it. The handler below turns other
            // standard exceptions into an issue for this record alone.
            throw;
        } catch (const std::exception&) {
            outcome.issues.push_back({Source::models, index, Reason::invalidRecord});
        }
    });
}

// A Linux server as the connection record it would be; VaultError when the
// record breaks the connection rules.
VaultConnectionPayload connectionPayload(const ManagedServer& server, const AIDataRedactor& redactor)
{
    // Host and port of the payload come from the parsed endpoint, not straight from the stored
    // fields.
    const ServerEndpoint endpoint = parseServerEndpoint(server.host, server.port);
    VaultConnectionPayload payload;
    payload.id = server.id.toString(QUuid::WithoutBraces).toLower().toStdString();
    payload.type = VaultConnectionType::ssh;
    payload.displayName = redactor.redact(server.name).toStdString();
    payload.host = endpoint.host.toStdString();
    payload.port = endpoint.port;
    payload.username = server.username.toStdString();
    payload.authMethod = VaultConnectionAuthMethod::password;
    // The fingerprint is not kept: computing it checks the record.
    payload.bindingFingerprint(VaultCredentialType::password);
    return payload;
}

// Serves both directories, as both are plain arrays. A remote desktop is decoded just to tell a
// valid record (credentialMetadataRequired) from a broken one (invalidRecord), and gives no
// payload either way. Servers give one unless their kind is pve.
void appendConnections(Build& build, QByteArray data, Source source)
{
    RecordList list;
    try {
        list = recordList(std::move(data), std::nullopt);
    } catch (const std::exception&) {
        build.addIssue(source, std::nullopt, Reason::invalidContainer);
        return;
    }
    const AIDataRedactor& redactor = build.input().redactor;
    // The redactor is shared by reference among the workers; it lives in the input, and addRecords
    // does not return before they finish.
    build.addRecords(source, list, [source, &redactor](const Json& element, qsizetype index, RecordOutcome& outcome) {
        try {
            if (!element.is_object())
                throw DecodingError({}, "a directory record is an object");
            if (source == Source::rdp) {
                json::decode<ManagedRDPConnection>(element);
                outcome.issues.push_back({source, index, Reason::credentialMetadataRequired});
                return;
            }
            const auto server = json::decode<ManagedServer>(element);
            if (server.kind == ServerKind::pve) {
                outcome.issues.push_back({source, index, Reason::credentialMetadataRequired});
                return;
            }
            outcome.payload.emplace(connectionPayload(server, redactor));
        } catch (const EndingFailure&) {
            throw;
        } catch (const std::exception&) {
            outcome.issues.push_back({source, index, Reason::invalidRecord});
        }
    });
}

void appendSavedRecords(Build& build, const SavedData& value, Source source)
{
    switch (value.state) {
    case SavedData::State::invalid: build.addIssue(source, std::nullopt, Reason::invalidContainer); return;
    // Nothing saved is an ordinary state, so it leaves no issue.
    case SavedData::State::absent: return;
    case SavedData::State::bytes: appendConnections(build, value.bytes, source); return;
    }
}

// A missing file adds nothing, a refused one adds a single issue whatever the reason. Other
// exceptions, such as a cancellation raised while the conversations are added, are not caught
// here.
void appendHistory(Build& build, const QString& path, Source source)
{
    std::optional<QByteArray> data;
    try {
        data = readLocalFile(path);
    } catch (const FileReadError&) {
        build.addIssue(source, std::nullopt, Reason::unreadableSource);
        return;
    }
    if (data)
        appendConversations(build, std::move(*data), source);
}

} // namespace
} // namespace detail

const char* FileReadError::what() const noexcept
{
    switch (case_) {
    case Case::noPermission: return "fileReadNoPermission";
    case Case::corruptFile: return "fileReadCorruptFile";
    case Case::tooLarge: return "fileReadTooLarge";
    }
    return "fileRead";
}

SavedData savedData(const QString& key, const SettingsStore& store)
{
    // An empty result has two causes, so contains() is asked next: a key that exists without a
    // data value is invalid, a missing key is absent.
    if (auto bytes = store.data(key))
        return SavedData::data(std::move(*bytes));
    return store.contains(key) ? SavedData::invalidValue() : SavedData::absentValue();
}

std::optional<QByteArray> readLocalFile(const QString& path)
{
    try {
        return GuardedFile::readBounded(path, maximumSourceBytes);
    } catch (const FileSecurityError& error) {
        // Tested ahead of isRefusal, so an oversized file keeps its own case however that function
        // would class it.
        if (error.kind() == FileSecurityError::Kind::tooLarge)
            throw FileReadError(FileReadError::Case::tooLarge);
        if (GuardedFile::isRefusal(error))
            throw FileReadError(FileReadError::Case::corruptFile);
        throw FileReadError(FileReadError::Case::noPermission);
    }
}

std::vector<Json> records(const QByteArray& data, const std::optional<QString>& key)
{
    // Must stay alive through the loop, as the elements are views into it. The parsed values own
    // their content and may outlive it.
    const detail::RecordList list = detail::recordList(data, key);
    std::vector<Json> out;
    out.reserve(list.elements.size());
    for (const std::string_view element : list.elements)
        out.push_back(json::parse(element));
    return out;
}

DesktopCloudGuestSnapshot makeSnapshot(const Input& input, const std::stop_token& stop)
{
    using namespace detail;
    Build build(input, stop);
    // The redaction's shared expressions are compiled here, once, before
    // the records' workers use them side by side.
    AIDataRedactor::applyPatternRules(QString());

    // The order of the sources below is the order of payloads and issues in the result, and a
    // duplicate identity is raised by whichever source comes later.
    build.checkTask();
    switch (input.profiles.state) {
    case SavedData::State::invalid: build.addIssue(Source::models, std::nullopt, Reason::invalidContainer); break;
    // The bytes are passed by value but share the input's buffer, so no large copy is made and the
    // input stays unchanged.
    case SavedData::State::bytes: appendModelProfiles(build, input.profiles.bytes, true); break;
    case SavedData::State::absent:
        // The earlier single configuration counts only without a profile list.
        if (input.legacyModel.state == SavedData::State::invalid)
            build.addIssue(Source::models, std::nullopt, Reason::invalidContainer);
        else if (input.legacyModel.state == SavedData::State::bytes)
            appendModelProfiles(build, input.legacyModel.bytes, false);
        break;
    }

    build.checkTask();
    appendSavedRecords(build, input.servers, Source::servers);
    build.checkTask();
    appendSavedRecords(build, input.rdp, Source::rdp);
    build.checkTask();
    appendHistory(build, input.operations, Source::operations);
    build.checkTask();
    appendHistory(build, input.legacy, Source::legacy);
    // Catches a stop requested during the last source, which no later step would notice.
    build.checkTask();
    return build.take();
}

QCoro::Task<DesktopCloudGuestSnapshot> snapshot(Input input, std::stop_token stop)
{
    throwIfCancelled(stop);
    // The job owns the input and a copy of the stop token, so the worker depends on nothing that
    // belongs to the caller.
    auto job = [input = std::move(input), stop]() { return makeSnapshot(input, stop); };
    DesktopCloudGuestSnapshot result = co_await runOnWorker(std::move(job));
    // A stop requested while the result was on its way back still ends in cancellation, so the
    // caller does not receive a snapshot it gave up on.
    throwIfCancelled(stop);
    co_return std::move(result);
}

} // namespace tw::DesktopCloudRepositoryAdapter
