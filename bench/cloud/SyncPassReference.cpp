// What a user could write instead of the program's sync pass: one program,
// one thread, libcurl, sqlite3 and OpenSSL, no waits. It does the pass's
// work in the pass's order against the same service with the same signed
// requests: the control-state reads; each upload sent and its receipt
// committed in a transaction of its own before the next upload goes; the
// feed pages fetched and, for each change a page lists, the object read and
// its row applied (the record and the cursor) in a transaction of its own;
// the retry state reset. Each request is signed as it goes out, as the
// protocol asks of every client (a fresh nonce and time, the Ed25519
// signature of the cloud-data proof over the method, target and body with
// the device's key). One easy handle, so one kept connection; the database
// has the replica's pragmas (WAL, synchronous=FULL, secure_delete=ON) and
// holds the pending edits and their outbox rows before the clock starts.
//
// Usage: tw_sync_pass_reference PLAN. PLAN is a JSON document:
//   {"origin": "https://127.0.0.1:port", "authority": "ca.pem",
//    "token": "...", "database": "reference.sqlite",
//    "signing": {"key": "<hex of the raw Ed25519 private key>",
//                "account": "...", "device": "..."},
//    "requests": [{"method": "PUT", "path": "/v1/...", "body": "...",
//                  "headers": ["X-Tarnwick-Device: ...", ...],
//                  "then": "settle" | "apply" | "", "id": "..."}, ...]}
// ("body" is the request's body as text, "then" the transaction that
// follows the answer: "settle" an upload's receipt, "apply" a read object.)
// Without "signing" the requests carry the proof headers the plan lists,
// made before the clock starts (as this benchmark judged before). The key
// is the benchmark's own throwaway installation of the fake service.
// Prints "reference <milliseconds> <requests>" from the first request to
// the last commit; exits with status 1 on any failure or non-2xx answer.

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

struct Request {
    std::string method, path, body, then, id;
    std::vector<std::string> headers;
};

size_t collect(char* bytes, size_t size, size_t count, void* into)
{
    static_cast<std::string*>(into)->append(bytes, size * count);
    return size * count;
}

class Database {
public:
    explicit Database(const std::string& path)
    {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
            throw std::runtime_error("sqlite3_open failed");
        for (const char* pragma : {"PRAGMA trusted_schema=OFF", "PRAGMA foreign_keys=ON", "PRAGMA temp_store=MEMORY",
                                   "PRAGMA secure_delete=ON", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"})
            exec(pragma);
        exec("CREATE TABLE meta(id INTEGER PRIMARY KEY,cursor INTEGER NOT NULL,retry_attempt INTEGER NOT NULL,"
             "retry_not_before INTEGER NOT NULL)");
        exec("INSERT INTO meta VALUES(1,0,0,0)");
        exec("CREATE TABLE objects(kind TEXT NOT NULL,id TEXT NOT NULL,server_revision INTEGER,server_record BLOB,"
             "local_version INTEGER NOT NULL DEFAULT 0,local_snapshot BLOB,PRIMARY KEY(kind,id))");
        exec("CREATE TABLE outbox(kind TEXT NOT NULL,id TEXT NOT NULL,body BLOB NOT NULL,local_version INTEGER NOT "
             "NULL,mutation_id TEXT NOT NULL UNIQUE,PRIMARY KEY(kind,id),FOREIGN KEY(kind,id) REFERENCES "
             "objects(kind,id))");
        settle_ = prepare("UPDATE objects SET server_revision=1,server_record=?,local_snapshot=NULL "
                          "WHERE kind='taskReceipt' AND id=?");
        drop_ = prepare("DELETE FROM outbox WHERE kind='taskReceipt' AND id=?");
        apply_ = prepare("INSERT INTO objects(kind,id,server_revision,server_record) VALUES('taskReceipt',?,1,?) "
                         "ON CONFLICT(kind,id) DO UPDATE SET server_revision=excluded.server_revision,"
                         "server_record=excluded.server_record");
        cursor_ = prepare("UPDATE meta SET cursor=cursor+1 WHERE id=1");
    }

    ~Database()
    {
        for (sqlite3_stmt* statement : {settle_, drop_, apply_, cursor_})
            sqlite3_finalize(statement);
        sqlite3_close(db_);
    }

    // The pending edits and their frozen uploads, as the outbox holds them.
    void pending(const std::vector<Request>& requests)
    {
        exec("BEGIN");
        sqlite3_stmt* object = prepare("INSERT INTO objects(kind,id,server_revision,local_version,local_snapshot) "
                                       "VALUES('taskReceipt',?,0,1,?)");
        sqlite3_stmt* row = prepare("INSERT INTO outbox VALUES('taskReceipt',?,?,1,?)");
        for (const Request& request : requests) {
            if (request.then != "settle")
                continue;
            bind(object, 1, request.id);
            bind(object, 2, request.body, true);
            step(object);
            bind(row, 1, request.id);
            bind(row, 2, request.body, true);
            bind(row, 3, request.id + "m");
            step(row);
        }
        sqlite3_finalize(object);
        sqlite3_finalize(row);
        exec("COMMIT");
    }

    void settle(const std::string& id, const std::string& receipt)
    {
        exec("BEGIN IMMEDIATE");
        bind(settle_, 1, receipt, true);
        bind(settle_, 2, id);
        step(settle_);
        bind(drop_, 1, id);
        step(drop_);
        exec("COMMIT");
    }

    void apply(const std::string& id, const std::string& record)
    {
        exec("BEGIN IMMEDIATE");
        bind(apply_, 1, id);
        bind(apply_, 2, record, true);
        step(apply_);
        step(cursor_);
        exec("COMMIT");
    }

    void resetRetries()
    {
        exec("BEGIN IMMEDIATE");
        exec("UPDATE meta SET retry_attempt=0,retry_not_before=0 WHERE id=1");
        exec("COMMIT");
    }

private:
    void exec(const char* sql)
    {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string text = message ? message : "?";
            sqlite3_free(message);
            throw std::runtime_error("sqlite: " + text);
        }
    }
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error("sqlite prepare failed");
        return statement;
    }
    static void bind(sqlite3_stmt* statement, int index, const std::string& value, bool blob = false)
    {
        if (blob)
            sqlite3_bind_blob(statement, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_text(statement, index, value.c_str(), int(value.size()), SQLITE_TRANSIENT);
    }
    static void step(sqlite3_stmt* statement)
    {
        if (sqlite3_step(statement) != SQLITE_DONE)
            throw std::runtime_error("sqlite step failed");
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* settle_ = nullptr;
    sqlite3_stmt* drop_ = nullptr;
    sqlite3_stmt* apply_ = nullptr;
    sqlite3_stmt* cursor_ = nullptr;
};

// The device's proof of one request, made as the request goes out.
class Signer {
public:
    Signer(const std::string& hexKey, std::string account, std::string device)
        : account_(std::move(account)), device_(std::move(device))
    {
        std::vector<unsigned char> raw;
        for (std::size_t i = 0; i + 1 < hexKey.size(); i += 2)
            raw.push_back(static_cast<unsigned char>(std::stoi(hexKey.substr(i, 2), nullptr, 16)));
        key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
        if (!key_)
            throw std::runtime_error("the device key did not load");
    }
    ~Signer() { EVP_PKEY_free(key_); }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // The four proof headers of the request.
    std::vector<std::string> proof(const std::string& method, const std::string& path, const std::string& body) const
    {
        unsigned char nonce[24];
        if (RAND_bytes(nonce, sizeof nonce) != 1)
            throw std::runtime_error("no random bytes");
        const auto sentAt = static_cast<std::uint64_t>(std::time(nullptr));
        std::string message = "tarnwick-cloud-data-proof-v1";
        message.push_back('\0');
        for (const std::string_view field :
             {std::string_view(account_), std::string_view(device_), std::string_view(method), std::string_view(path),
              std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce)}) {
            const auto size = static_cast<std::uint32_t>(field.size());
            for (int shift = 24; shift >= 0; shift -= 8)
                message.push_back(static_cast<char>((size >> shift) & 0xff));
            message.append(field);
        }
        for (int shift = 56; shift >= 0; shift -= 8)
            message.push_back(static_cast<char>((sentAt >> shift) & 0xff));
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
        message.append(reinterpret_cast<const char*>(digest), sizeof digest);

        unsigned char signature[64];
        std::size_t length = sizeof signature;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        const bool signed_ = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_) == 1
            && EVP_DigestSign(context, signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                              message.size())
                == 1;
        EVP_MD_CTX_free(context);
        if (!signed_ || length != sizeof signature)
            throw std::runtime_error("signing failed");
        return {"X-Tarnwick-Device: " + device_, "X-Tarnwick-Sent-At: " + std::to_string(sentAt),
                "X-Tarnwick-Nonce: " + base64URL(nonce, sizeof nonce),
                "X-Tarnwick-Signature: " + base64URL(signature, sizeof signature)};
    }

private:
    static std::string base64URL(const unsigned char* bytes, std::size_t size)
    {
        std::string text(4 * ((size + 2) / 3) + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, int(size));
        text.resize(std::size_t(written));
        while (!text.empty() && text.back() == '=')
            text.pop_back();
        for (char& c : text)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        return text;
    }

    std::string account_, device_;
    EVP_PKEY* key_ = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PLAN\n", argv[0]);
        return 2;
    }
    try {
        std::ifstream file(argv[1]);
        const json plan = json::parse(std::string(std::istreambuf_iterator<char>(file), {}));
        const std::string origin = plan.at("origin");
        const std::string authority = plan.at("authority");
        const std::string bearer = "Authorization: Bearer " + plan.at("token").get<std::string>();
        std::vector<Request> requests;
        for (const json& item : plan.at("requests")) {
            Request request{item.at("method"), item.at("path"), item.value("body", ""), item.value("then", ""),
                            item.value("id", ""), {}};
            for (const json& header : item.at("headers"))
                request.headers.push_back(header);
            requests.push_back(std::move(request));
        }
        Database database(plan.at("database").get<std::string>());
        database.pending(requests);

        curl_global_init(CURL_GLOBAL_DEFAULT);
        CURL* easy = curl_easy_init();
        std::string answer;
        curl_easy_setopt(easy, CURLOPT_CAINFO, authority.c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
        // A signing plan signs each request in the loop; otherwise each
        // request's headers are made before the clock starts, as its proofs
        // were.
        std::unique_ptr<Signer> signer;
        if (plan.contains("signing")) {
            const json& signing = plan.at("signing");
            signer = std::make_unique<Signer>(signing.at("key").get<std::string>(),
                                              signing.at("account").get<std::string>(),
                                              signing.at("device").get<std::string>());
        }
        const auto headersOf = [&](const Request& request, const std::vector<std::string>& proof) {
            curl_slist* list = curl_slist_append(nullptr, bearer.c_str());
            list = curl_slist_append(list, "Accept: application/json");
            if (!request.body.empty())
                list = curl_slist_append(list, "Content-Type: application/json");
            for (const std::string& header : proof)
                list = curl_slist_append(list, header.c_str());
            return list;
        };
        std::vector<curl_slist*> headers;
        std::vector<std::string> urls;
        for (const Request& request : requests) {
            headers.push_back(signer ? nullptr : headersOf(request, request.headers));
            urls.push_back(origin + request.path);
        }

        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const Request& request = requests[i];
            answer.clear();
            if (signer)
                headers[i] = headersOf(request, signer->proof(request.method, request.path, request.body));
            curl_easy_setopt(easy, CURLOPT_URL, urls[i].c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers[i]);
            if (request.method == "GET") {
                curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
            } else {
                curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
                curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
                const char* method = request.method == "POST" ? nullptr : request.method.c_str();
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
            }
            if (curl_easy_perform(easy) != CURLE_OK)
                throw std::runtime_error("libcurl failed on " + request.path);
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (status / 100 != 2)
                throw std::runtime_error("status " + std::to_string(status) + " for " + request.path);
            if (request.then == "settle")
                database.settle(request.id, answer);
            else if (request.then == "apply")
                database.apply(request.id, answer);
        }
        database.resetRetries();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("reference %.3f %zu\n", ms, requests.size());
        for (curl_slist* list : headers)
            curl_slist_free_all(list);
        curl_easy_cleanup(easy);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "reference failed: %s\n", error.what());
        return 1;
    }
}
