#include "foundation/SecretServiceStore.h"

#include "foundation/Error.h"
#include "foundation/Logging.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPair>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

// The item-path calls (secret-paths.h) ask the service for object paths and
// secrets without making an item proxy per result, which costs a round trip
// of its own; libsecret files them under its unstable API, unchanged since
// 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <mutex>
#include <optional>
#include <vector>

namespace tw {

namespace {

// Owning handles of the GLib objects used here.
struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const
    {
        if (error)
            g_error_free(error);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GHashTableUnref {
    void operator()(GHashTable* table) const
    {
        if (table)
            g_hash_table_unref(table);
    }
};

struct SecretValueUnref {
    void operator()(SecretValue* value) const
    {
        if (value)
            secret_value_unref(value);
    }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// A list of owned object references: items (or the collections to unlock).
class ItemList {
public:
    explicit ItemList(GList* list) : list_(list) {}
    ~ItemList() { g_list_free_full(list_, g_object_unref); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;

    bool empty() const { return list_ == nullptr; }
    SecretItem* first() const { return list_ ? SECRET_ITEM(list_->data) : nullptr; }
    GList* list() const { return list_; }

private:
    GList* list_;
};

const SecretSchema* itemSchema()
{
    static const SecretSchema schema = {
        SecretServiceStore::schemaName,
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// The attributes that address one item. The table borrows the texts, which
// live as long as the object.
class ItemAttributes {
public:
    ItemAttributes(const QString& service, const QString& account)
        : service_(service.toUtf8()), account_(account.toUtf8()),
          table_(g_hash_table_new(g_str_hash, g_str_equal))
    {
        g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table_.get(), const_cast<char*>("account"), account_.data());
    }
    GHashTable* table() const { return table_.get(); }

private:
    QByteArray service_;
    QByteArray account_;
    std::unique_ptr<GHashTable, GHashTableUnref> table_;
};

// A NULL-terminated list of owned texts (object paths).
class PathList {
public:
    PathList() = default;
    ~PathList() { g_strfreev(paths_); }
    PathList(const PathList&) = delete;
    PathList& operator=(const PathList&) = delete;

    gchar*** out() { return &paths_; }
    bool empty() const { return !paths_ || !paths_[0]; }
    const gchar* first() const { return empty() ? nullptr : paths_[0]; }
    gchar** all() const { return paths_; }

private:
    gchar** paths_ = nullptr;
};

// The paths of the items of (service, account) that are unlocked and that
// are locked, from one search that neither unlocks nor loads anything.
struct FoundPaths {
    PathList unlocked;
    PathList locked;
};

// A GCancellable that a stop request cancels.
class StopCancellable {
public:
    explicit StopCancellable(const std::stop_token& stop)
        : cancellable_(g_cancellable_new()),
          callback_(stop, [c = cancellable_.get()] { g_cancellable_cancel(c); })
    {
    }
    GCancellable* get() const { return cancellable_.get(); }

private:
    GObjectPtr<GCancellable> cancellable_;
    std::stop_callback<std::function<void()>> callback_;
};

bool isUnreachable(const GError* error)
{
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_NO_REPLY:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_FILE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_BROKEN_PIPE:
        case G_IO_ERROR_NOT_FOUND:
        case G_IO_ERROR_TIMED_OUT:
            return true;
        default:
            return false;
        }
    }
    return false;
}

// The status of a failed call. A cancelled call throws CancellationError.
std::int32_t statusForError(const GError* error)
{
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        throw CancellationError();
    if (isUnreachable(error))
        return SecretStatus::notAvailable;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
        case SECRET_ERROR_IS_LOCKED:
            return SecretStatus::interactionNotAllowed;
        case SECRET_ERROR_NO_SUCH_OBJECT:
            return SecretStatus::itemNotFound;
        default:
            return SecretStatus::ioFailure;
        }
    }
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
        return SecretStatus::itemNotFound;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)
        || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED))
        return SecretStatus::authFailed;
    return SecretStatus::ioFailure;
}

QByteArray defaultBusName()
{
    const QByteArray fromEnvironment = qgetenv("SECRET_SERVICE_BUS_NAME");
    return fromEnvironment.isEmpty() ? QByteArrayLiteral("org.freedesktop.secrets") : fromEnvironment;
}

// The unique name that owns a bus name now; empty when nobody does or the
// bus does not answer.
QByteArray currentOwner(GDBusConnection* connection, const QByteArray& busName)
{
    if (!connection || g_dbus_connection_is_closed(connection))
        return {};
    GError* rawError = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", busName.constData()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &rawError);
    GErrorPtr error(rawError);
    if (!reply)
        return {};
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    QByteArray result(owner);
    g_variant_unref(reply);
    return result;
}

// The account attribute of an item of the service `serviceText`; none for an
// item without one, or of another service.
std::optional<QString> accountOf(SecretItem* item, const QByteArray& serviceText)
{
    const std::unique_ptr<GHashTable, GHashTableUnref> attributes(secret_item_get_attributes(item));
    if (!attributes)
        return std::nullopt;
    const auto* itemService = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "service"));
    const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "account"));
    if (!itemService || !account || serviceText != itemService)
        return std::nullopt;
    return QString::fromUtf8(account);
}

// The account attribute in an item's attributes; none for an item without
// one, or of another service.
std::optional<QString> accountIn(GVariant* attributes, const QByteArray& serviceText)
{
    if (!attributes || !g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}")))
        return std::nullopt;
    const gchar* itemService = nullptr;
    const gchar* itemAccount = nullptr;
    g_variant_lookup(attributes, "service", "&s", &itemService);
    g_variant_lookup(attributes, "account", "&s", &itemAccount);
    if (!itemService || !itemAccount || serviceText != itemService)
        return std::nullopt;
    return QString::fromUtf8(itemAccount);
}

// The attributes of the items at `paths`, each asked of the item itself (a
// property read, no item proxy). The calls are all sent at once and their
// replies awaited together on a main context of this call's own, so the
// reads cost about one round trip, not one each. Each answer is the
// attributes, or the call's error.
struct AttributesRead {
    GVariant* attributes = nullptr;
    GError* error = nullptr;
};
class AttributeReads {
public:
    AttributeReads(GDBusConnection* connection, const gchar* busName, const std::vector<const gchar*>& paths,
                   GCancellable* cancellable)
        : reads_(paths.size())
    {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        for (std::size_t index = 0; index < paths.size(); ++index) {
            auto* pending = new Pending{this, index};
            g_dbus_connection_call(connection, busName, paths[index], "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                                   G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &AttributeReads::done,
                                   pending);
        }
        // Every call ends with a reply or an error (a cancelled one too).
        while (answered_ < reads_.size())
            g_main_context_iteration(context, TRUE);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    ~AttributeReads()
    {
        for (AttributesRead& read : reads_) {
            if (read.attributes)
                g_variant_unref(read.attributes);
            if (read.error)
                g_error_free(read.error);
        }
    }
    AttributeReads(const AttributeReads&) = delete;
    AttributeReads& operator=(const AttributeReads&) = delete;

    const AttributesRead& operator[](std::size_t index) const { return reads_[index]; }

private:
    struct Pending {
        AttributeReads* reads;
        std::size_t index;
    };
    static void done(GObject* source, GAsyncResult* result, gpointer data)
    {
        const std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        AttributesRead& read = pending->reads->reads_[pending->index];
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &read.error);
        if (reply) {
            g_variant_get(reply, "(v)", &read.attributes);
            g_variant_unref(reply);
        }
        ++pending->reads->answered_;
    }

    std::vector<AttributesRead> reads_;
    std::size_t answered_ = 0;
};

} // namespace

struct SecretServiceStore::Impl {
    // The name the open service was reached under.
    QByteArray busName;
    QMutex mutex;
    GObjectPtr<SecretService> service;
    QByteArray owner;
    // When the session bus last could not be reached. Without one every
    // attempt makes GLib try to launch a bus (a new process each time), so
    // such a failure is not retried for openRetryAfter. A bus that answers
    // without a keyring on it is asked again at once: one may start.
    QElapsedTimer lastOpenFailure;
    static constexpr qint64 openRetryAfter = 10000;

    // The object path an unlocked item of (service, account) was last
    // found at. A path names no secret; a read through it is trusted only
    // when the item there, asked alongside, still carries the attributes
    // of (service, account).
    QMutex pathsMutex;
    QHash<QPair<QString, QString>, QByteArray> paths;
    static constexpr qsizetype pathLimit = 512;
    void rememberPath(const QString& service, const QString& account, const QByteArray& path);
    std::optional<std::vector<QByteArray>> rememberedPaths(const QString& service, const QStringList& accounts);

    // The secrets of `accounts` through their remembered paths: one secret
    // call sent together with a read of each path's attributes, answered in
    // one wait. Nothing (every secret read wiped) unless each path still
    // holds an item of the account's attributes and the call answered each
    // (a locked item's secret is not answered); the caller then reads as
    // without remembered paths. With `recognizes` the attributes are not
    // asked: each secret must be one it accepts as its account's instead.
    std::optional<std::vector<QByteArray>> readThroughPaths(SecretService* service, const QString& serviceName,
                                                            const QStringList& accounts,
                                                            const std::vector<QByteArray>& remembered,
                                                            GCancellable* cancellable,
                                                            const SecretStore::ItemRecognizer& recognizes = {});

    // A reference to the open service, or none with the status why not.
    GObjectPtr<SecretService> acquire(GCancellable* cancellable, std::int32_t& status);
    // The open service as it is, its owner not asked again: enough for a
    // read through remembered paths, whose secret call names this
    // connection's session and so fails with any other keyring instance.
    GObjectPtr<SecretService> held();
    // Adds a new item of `attributes` to the default collection (which may
    // ask the user to unlock it).
    std::int32_t storeNew(SecretService* service, const ItemAttributes& attributes, const QString& label,
                          SecretValue* value);
    // Forgets the open service after a call found it gone.
    void drop(SecretService* failed);
    // The status of a failed call on the service; forgets the service when
    // it no longer answers.
    std::int32_t fail(SecretService* service, const GError* error, const char* operation);
};

GObjectPtr<SecretService> SecretServiceStore::Impl::acquire(GCancellable* cancellable, std::int32_t& status)
{
    QMutexLocker lock(&mutex);
    if (service) {
        // The session of a service that was restarted (or replaced by
        // another keyring) is gone: open a new one.
        const QByteArray now = currentOwner(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), busName);
        if (!now.isEmpty() && now == owner)
            return GObjectPtr<SecretService>(SECRET_SERVICE(g_object_ref(service.get())));
        service.reset();
        owner.clear();
    }

    if (lastOpenFailure.isValid() && !lastOpenFailure.hasExpired(openRetryAfter)) {
        status = SecretStatus::notAvailable;
        return {};
    }
    GError* rawError = nullptr;
    SecretService* opened = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                     SECRET_SERVICE_OPEN_SESSION, cancellable, &rawError);
    GErrorPtr error(rawError);
    if (!opened) {
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            throw CancellationError();
        // Whatever kept the service from opening (no session bus, nothing
        // owns the name, the session could not be negotiated), no Secret
        // Service answered.
        qCWarning(lcFoundation).noquote() << "Secret Service" << defaultBusName() << "unavailable:"
                                          << (error ? QString::fromUtf8(error->message) : QString());
        if (!error || error->domain != G_DBUS_ERROR)
            lastOpenFailure.start();
        status = SecretStatus::notAvailable;
        return {};
    }
    lastOpenFailure.invalidate();
    GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(opened));
    // GLib ends the process when the session bus goes away; the keyring
    // vanishing is an error to report, not a reason to quit.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    service.reset(opened);
    busName = QByteArray(g_dbus_proxy_get_name(G_DBUS_PROXY(opened)));
    owner = currentOwner(connection, busName);
    return GObjectPtr<SecretService>(SECRET_SERVICE(g_object_ref(opened)));
}

GObjectPtr<SecretService> SecretServiceStore::Impl::held()
{
    QMutexLocker lock(&mutex);
    if (!service)
        return {};
    return GObjectPtr<SecretService>(SECRET_SERVICE(g_object_ref(service.get())));
}

void SecretServiceStore::Impl::drop(SecretService* failed)
{
    QMutexLocker lock(&mutex);
    if (service.get() == failed) {
        service.reset();
        owner.clear();
    }
}

std::int32_t SecretServiceStore::Impl::fail(SecretService* failedService, const GError* error,
                                            const char* operation)
{
    const std::int32_t status = statusForError(error);
    if (status == SecretStatus::notAvailable)
        drop(failedService);
    if (status != SecretStatus::itemNotFound)
        qCWarning(lcFoundation).noquote() << "Secret Service" << operation << "failed:"
                                          << QString::fromUtf8(error->message) << "(" << secretStatusText(status) << ")";
    return status;
}

void SecretServiceStore::Impl::rememberPath(const QString& serviceName, const QString& account, const QByteArray& path)
{
    QMutexLocker lock(&pathsMutex);
    if (paths.size() >= pathLimit && !paths.contains({serviceName, account}))
        paths.clear();
    paths.insert({serviceName, account}, path);
}

std::optional<std::vector<QByteArray>> SecretServiceStore::Impl::rememberedPaths(const QString& serviceName,
                                                                                const QStringList& accounts)
{
    QMutexLocker lock(&pathsMutex);
    std::vector<QByteArray> found;
    found.reserve(static_cast<std::size_t>(accounts.size()));
    for (const QString& account : accounts) {
        const auto at = paths.constFind({serviceName, account});
        if (at == paths.constEnd())
            return std::nullopt;
        found.push_back(*at);
    }
    return found;
}

namespace {

// The calls of one read through remembered paths, answered on a main
// context of the reading thread's own.
struct PathRead {
    int waiting = 0;
    std::vector<AttributesRead> attributes;
    GObjectPtr<GAsyncResult> secrets;
};

struct PathAttributes {
    PathRead* read;
    std::size_t index;
};

void attributesAnswered(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* asked = static_cast<PathAttributes*>(data);
    AttributesRead& read = asked->read->attributes[asked->index];
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &read.error);
    if (reply) {
        g_variant_get(reply, "(v)", &read.attributes);
        g_variant_unref(reply);
    }
    --asked->read->waiting;
}

void secretsAnswered(GObject*, GAsyncResult* result, gpointer data)
{
    auto* read = static_cast<PathRead*>(data);
    read->secrets.reset(G_ASYNC_RESULT(g_object_ref(result)));
    --read->waiting;
}

// Whether `attributes` (an item's) name the item of (service, account) of
// the schema, as a search for it would match them.
bool namesItem(GVariant* attributes, const QByteArray& service, const QByteArray& account)
{
    if (!attributes || !g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}")))
        return false;
    const gchar* itemSchemaName = nullptr;
    const gchar* itemService = nullptr;
    const gchar* itemAccount = nullptr;
    g_variant_lookup(attributes, "xdg:schema", "&s", &itemSchemaName);
    g_variant_lookup(attributes, "service", "&s", &itemService);
    g_variant_lookup(attributes, "account", "&s", &itemAccount);
    return itemSchemaName && itemService && itemAccount && qstrcmp(itemSchemaName, SecretServiceStore::schemaName) == 0
        && service == itemService && account == itemAccount;
}

// The path searches of several accounts of one service, all sent at once on
// a main context of the calling thread's own and awaited together, so they
// cost about one round trip; take() hands out each search's answer as
// secret_service_search_for_dbus_paths_sync() would have given it.
class PathSearches {
public:
    PathSearches(SecretService* service, const QString& serviceName, const QStringList& accounts,
                 GCancellable* cancellable)
        : service_(service), answers_(static_cast<std::size_t>(accounts.size()))
    {
        std::vector<std::unique_ptr<ItemAttributes>> attributes;
        std::vector<Pending> pending(answers_.size());
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        for (std::size_t i = 0; i < answers_.size(); ++i) {
            attributes.push_back(std::make_unique<ItemAttributes>(serviceName, accounts[qsizetype(i)]));
            pending[i] = Pending{this, i};
            ++waiting_;
            secret_service_search_for_dbus_paths(service, itemSchema(), attributes.back()->table(), cancellable,
                                                 &PathSearches::answered, &pending[i]);
        }
        // Every call ends with an answer, a cancelled one too.
        while (waiting_ > 0)
            g_main_context_iteration(context, TRUE);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    PathSearches(const PathSearches&) = delete;
    PathSearches& operator=(const PathSearches&) = delete;

    bool take(std::size_t index, FoundPaths& found, GError** error)
    {
        return secret_service_search_for_dbus_paths_finish(service_, answers_[index].get(), found.unlocked.out(),
                                                           found.locked.out(), error);
    }

private:
    struct Pending {
        PathSearches* searches = nullptr;
        std::size_t index = 0;
    };
    static void answered(GObject*, GAsyncResult* result, gpointer data)
    {
        const auto* pending = static_cast<Pending*>(data);
        pending->searches->answers_[pending->index].reset(G_ASYNC_RESULT(g_object_ref(result)));
        --pending->searches->waiting_;
    }

    SecretService* service_;
    std::vector<GObjectPtr<GAsyncResult>> answers_;
    std::size_t waiting_ = 0;
};

} // namespace

std::optional<std::vector<QByteArray>> SecretServiceStore::Impl::readThroughPaths(
    SecretService* service, const QString& serviceName, const QStringList& accounts,
    const std::vector<QByteArray>& remembered, GCancellable* cancellable,
    const SecretStore::ItemRecognizer& recognizes)
{
    // The calls go to the owner the service's session was opened with:
    // another instance would not know the session.
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    if (!owner)
        return std::nullopt;
    const QByteArray ownerName(owner);
    g_free(owner);
    GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);

    PathRead read;
    read.attributes.resize(remembered.size());
    std::vector<PathAttributes> asked(remembered.size());
    std::vector<const gchar*> wanted;
    for (const QByteArray& path : remembered)
        wanted.push_back(path.constData());
    wanted.push_back(nullptr);

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // Content that names its item proves the item as well as its
    // attributes would, without a call per item (the keyring answers the
    // calls one after another).
    const bool byAttributes = !recognizes;
    for (std::size_t i = 0; byAttributes && i < remembered.size(); ++i) {
        asked[i] = PathAttributes{&read, i};
        ++read.waiting;
        g_dbus_connection_call(connection, ownerName.constData(), remembered[i].constData(),
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, attributesAnswered,
                               &asked[i]);
    }
    ++read.waiting;
    secret_service_get_secrets_for_dbus_paths(service, wanted.data(), cancellable, secretsAnswered, &read);
    while (read.waiting > 0)
        g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    GError* rawError = nullptr;
    const std::unique_ptr<GHashTable, GHashTableUnref> values(
        secret_service_get_secrets_for_dbus_paths_finish(service, read.secrets.get(), &rawError));
    GErrorPtr secretsError(rawError);
    bool confirmed = values && !secretsError;
    // Each path must still hold the item it was remembered for: one that
    // was removed, or whose attributes no longer name (service, account),
    // sends the read the long way, which searches again.
    const QByteArray serviceText = serviceName.toUtf8();
    for (std::size_t i = 0; byAttributes && i < remembered.size(); ++i) {
        const AttributesRead& attributes = read.attributes[i];
        if (attributes.error && g_error_matches(attributes.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            secretsError.reset(g_error_copy(attributes.error));
        if (attributes.error || !namesItem(attributes.attributes, serviceText, accounts[qsizetype(i)].toUtf8()))
            confirmed = false;
    }
    for (AttributesRead& attributes : read.attributes) {
        if (attributes.attributes)
            g_variant_unref(attributes.attributes);
        if (attributes.error)
            g_error_free(attributes.error);
    }
    if (secretsError && g_error_matches(secretsError.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        throw CancellationError();
    if (!confirmed)
        return std::nullopt;
    std::vector<QByteArray> secrets;
    secrets.reserve(remembered.size());
    for (const QByteArray& path : remembered) {
        // A locked item's secret is not answered: the long way finds it
        // locked.
        auto* value = static_cast<SecretValue*>(g_hash_table_lookup(values.get(), path.constData()));
        if (!value) {
            for (QByteArray& secret : secrets)
                secret.fill('\0');
            return std::nullopt;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        secrets.emplace_back(bytes, static_cast<qsizetype>(length));
    }
    for (std::size_t i = 0; recognizes && i < secrets.size(); ++i) {
        if (!recognizes(i, secrets[i])) {
            // Another item at the path (the account's was removed and the
            // path given to a new one): searched for again.
            for (QByteArray& secret : secrets)
                secret.fill('\0');
            return std::nullopt;
        }
    }
    return secrets;
}

SecretServiceStore::SecretServiceStore() : impl_(std::make_unique<Impl>()) {}

SecretServiceStore::~SecretServiceStore() = default;

SecretReadResult SecretServiceStore::readItem(const QString& serviceName, const QString& account,
                                              bool allowsInteraction, std::stop_token stop)
{
    throwIfCancelled(stop);
    const StopCancellable cancellable(stop);
    if (const std::optional<std::vector<QByteArray>> remembered = impl_->rememberedPaths(serviceName, {account})) {
        if (const auto held = impl_->held()) {
            if (std::optional<std::vector<QByteArray>> secrets =
                    impl_->readThroughPaths(held.get(), serviceName, {account}, *remembered, cancellable.get()))
                return {SecretStatus::success, std::move(secrets->front())};
        }
    }
    std::int32_t status = SecretStatus::success;
    const auto service = impl_->acquire(cancellable.get(), status);
    if (!service)
        return {status, std::nullopt};

    const ItemAttributes attributes(serviceName, account);
    GError* rawError = nullptr;
    {
        // An unlocked item is read by its path: one search and one secret
        // call. A locked one takes the search below, which may unlock it.
        FoundPaths found;
        const bool searched = secret_service_search_for_dbus_paths_sync(
            service.get(), itemSchema(), attributes.table(), cancellable.get(), found.unlocked.out(),
            found.locked.out(), &rawError);
        GErrorPtr error(rawError);
        if (!searched || error)
            return {error ? impl_->fail(service.get(), error.get(), "search") : SecretStatus::ioFailure, std::nullopt};
        if (found.unlocked.empty() && found.locked.empty())
            return {SecretStatus::itemNotFound, std::nullopt};
        if (!found.unlocked.empty()) {
            impl_->rememberPath(serviceName, account, QByteArray(found.unlocked.first()));
            rawError = nullptr;
            SecretValuePtr value(secret_service_get_secret_for_dbus_path_sync(service.get(), found.unlocked.first(),
                                                                             cancellable.get(), &rawError));
            error.reset(rawError);
            if (error)
                return {impl_->fail(service.get(), error.get(), "load"), std::nullopt};
            if (!value)
                return {SecretStatus::success, std::nullopt};
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            return {SecretStatus::success, QByteArray(bytes, static_cast<qsizetype>(length))};
        }
    }

    // Without interaction the search must not unlock: locked items are still
    // found, and reported as needing the user.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS);
    if (allowsInteraction)
        flags = static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK);
    rawError = nullptr;
    const ItemList items(secret_service_search_sync(service.get(), itemSchema(), attributes.table(), flags,
                                                    cancellable.get(), &rawError));
    GErrorPtr error(rawError);
    if (error)
        return {impl_->fail(service.get(), error.get(), "search"), std::nullopt};
    if (items.empty())
        return {SecretStatus::itemNotFound, std::nullopt};

    SecretItem* item = items.first();
    if (secret_item_get_locked(item)) {
        // An interactive read asked to unlock; the item is still locked only
        // when the user declined or no prompt could be shown.
        throwIfCancelled(stop);
        return {allowsInteraction ? SecretStatus::authFailed : SecretStatus::interactionNotAllowed,
                std::nullopt};
    }
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) {
        rawError = nullptr;
        const bool loaded = secret_item_load_secret_sync(item, cancellable.get(), &rawError);
        error.reset(rawError);
        if (!loaded && error)
            return {impl_->fail(service.get(), error.get(), "load"), std::nullopt};
        value.reset(secret_item_get_secret(item));
    }
    if (!value)
        return {SecretStatus::success, std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return {SecretStatus::success, QByteArray(bytes, static_cast<qsizetype>(length))};
}

SecretReadList SecretServiceStore::readItems(const QString& serviceName, const QStringList& accounts,
                                            bool allowsInteraction, const ItemRecognizer& recognizes,
                                            std::stop_token stop)
{
    throwIfCancelled(stop);
    const StopCancellable cancellable(stop);
    const std::optional<std::vector<QByteArray>> remembered =
        accounts.isEmpty() ? std::nullopt : impl_->rememberedPaths(serviceName, accounts);
    if (remembered) {
        if (const auto held = impl_->held()) {
            if (std::optional<std::vector<QByteArray>> secrets =
                    impl_->readThroughPaths(held.get(), serviceName, accounts, *remembered, cancellable.get(),
                                            recognizes)) {
                SecretReadList list;
                for (QByteArray& secret : *secrets)
                    list.results.push_back({SecretStatus::success, std::move(secret)});
                return list;
            }
        }
    }
    std::int32_t status = SecretStatus::success;
    const auto service = impl_->acquire(cancellable.get(), status);
    if (!service)
        return {status, {}};

    // The unlocked item of each account, none where there is no item. The
    // searches go out together and are answered in one wait; their answers
    // are taken in the order of the accounts, as one search after the other
    // would be.
    std::vector<QByteArray> paths;
    paths.reserve(static_cast<std::size_t>(accounts.size()));
    PathSearches searches(service.get(), serviceName, accounts, cancellable.get());
    for (qsizetype i = 0; i < accounts.size(); ++i) {
        FoundPaths found;
        GError* rawError = nullptr;
        const bool searched = searches.take(static_cast<std::size_t>(i), found, &rawError);
        GErrorPtr error(rawError);
        if (!searched || error)
            return {error ? impl_->fail(service.get(), error.get(), "search") : SecretStatus::ioFailure, {}};
        if (found.unlocked.empty() && !found.locked.empty())
            return SecretStore::readItems(serviceName, accounts, allowsInteraction, recognizes, std::move(stop));
        paths.emplace_back(found.unlocked.empty() ? QByteArray() : QByteArray(found.unlocked.first()));
        if (!found.unlocked.empty())
            impl_->rememberPath(serviceName, accounts[i], paths.back());
    }

    std::vector<const gchar*> wanted;
    for (const QByteArray& path : paths)
        if (!path.isEmpty())
            wanted.push_back(path.constData());
    SecretReadList list;
    list.results.reserve(paths.size());
    if (wanted.empty()) {
        list.results.resize(paths.size(), SecretReadResult{SecretStatus::itemNotFound, std::nullopt});
        return list;
    }
    wanted.push_back(nullptr);
    GError* rawError = nullptr;
    const std::unique_ptr<GHashTable, GHashTableUnref> secrets(secret_service_get_secrets_for_dbus_paths_sync(
        service.get(), wanted.data(), cancellable.get(), &rawError));
    GErrorPtr error(rawError);
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        throw CancellationError();
    // A refused or failed call (an item removed meanwhile, a message over
    // the bus's size) is answered one item at a time, with its own status.
    if (!secrets || error)
        return SecretStore::readItems(serviceName, accounts, allowsInteraction, recognizes, std::move(stop));
    for (const QByteArray& path : paths) {
        if (path.isEmpty()) {
            list.results.push_back({SecretStatus::itemNotFound, std::nullopt});
            continue;
        }
        auto* value = static_cast<SecretValue*>(g_hash_table_lookup(secrets.get(), path.constData()));
        if (!value) {
            list.results.push_back({SecretStatus::success, std::nullopt});
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        list.results.push_back({SecretStatus::success, QByteArray(bytes, static_cast<qsizetype>(length))});
    }
    return list;
}

std::int32_t SecretServiceStore::itemLockState(const QString& serviceName, const QString& account,
                                               std::stop_token stop)
{
    throwIfCancelled(stop);
    const StopCancellable cancellable(stop);
    std::int32_t status = SecretStatus::success;
    const auto service = impl_->acquire(cancellable.get(), status);
    if (!service)
        return status;

    // Neither loading the secrets nor unlocking: the search answers the
    // paths of the unlocked and the locked items, and no prompt can appear.
    const ItemAttributes attributes(serviceName, account);
    GError* rawError = nullptr;
    FoundPaths found;
    const bool searched = secret_service_search_for_dbus_paths_sync(service.get(), itemSchema(), attributes.table(),
                                                                    cancellable.get(), found.unlocked.out(),
                                                                    found.locked.out(), &rawError);
    GErrorPtr error(rawError);
    if (!searched || error)
        return error ? impl_->fail(service.get(), error.get(), "search") : SecretStatus::ioFailure;
    if (!found.unlocked.empty())
        return SecretStatus::success;
    return found.locked.empty() ? SecretStatus::itemNotFound : SecretStatus::interactionNotAllowed;
}

std::int32_t SecretServiceStore::unlockItems(std::stop_token stop)
{
    throwIfCancelled(stop);
    const StopCancellable cancellable(stop);
    std::int32_t status = SecretStatus::success;
    const auto service = impl_->acquire(cancellable.get(), status);
    if (!service)
        return status;

    // Every item of the schema, locked ones included, without secrets and
    // without unlocking (an empty attribute table matches the schema name).
    const std::unique_ptr<GHashTable, GHashTableUnref> noAttributes(g_hash_table_new(g_str_hash, g_str_equal));
    GError* rawError = nullptr;
    const ItemList items(secret_service_search_sync(service.get(), itemSchema(), noAttributes.get(),
                                                    SECRET_SEARCH_ALL, cancellable.get(), &rawError));
    GErrorPtr error(rawError);
    if (error)
        return impl_->fail(service.get(), error.get(), "search");

    // One locked item per collection: unlocking an item unlocks the
    // collection that holds it, so the user sees one prompt per collection.
    GList* targets = nullptr;
    QSet<QByteArray> collections;
    for (GList* node = items.list(); node; node = node->next) {
        SecretItem* item = SECRET_ITEM(node->data);
        if (!secret_item_get_locked(item))
            continue;
        const QByteArray path(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
        const QByteArray collection = path.left(path.lastIndexOf('/'));
        if (collections.contains(collection))
            continue;
        collections.insert(collection);
        targets = g_list_prepend(targets, g_object_ref(item));
    }
    GObjectPtr<SecretCollection> defaultCollection;
    if (!targets) {
        // None of the items is locked (or there are none yet): the default
        // collection, where new items go.
        rawError = nullptr;
        defaultCollection.reset(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_NONE, cancellable.get(),
                                                                 &rawError));
        error.reset(rawError);
        if (error)
            return impl_->fail(service.get(), error.get(), "default collection");
        if (!defaultCollection || !secret_collection_get_locked(defaultCollection.get()))
            return SecretStatus::success;
        targets = g_list_prepend(targets, g_object_ref(defaultCollection.get()));
    }
    const ItemList requested(targets);

    GList* rawUnlocked = nullptr;
    rawError = nullptr;
    const gint count = secret_service_unlock_sync(service.get(), requested.list(), cancellable.get(), &rawUnlocked,
                                                  &rawError);
    const ItemList unlocked(rawUnlocked);
    error.reset(rawError);
    // A prompt the user dismissed may come back as a cancellation that no
    // stop request asked for.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) && !stop.stop_requested())
        return SecretStatus::authFailed;
    if (error)
        return impl_->fail(service.get(), error.get(), "unlock");
    // Nothing unlocked: the user dismissed the prompt, or none could be shown.
    throwIfCancelled(stop);
    return count > 0 ? SecretStatus::success : SecretStatus::authFailed;
}

std::int32_t SecretServiceStore::writeItem(const QString& serviceName, const QString& account,
                                           const QByteArray& data, const QString& label)
{
    std::int32_t status = SecretStatus::success;
    const auto service = impl_->acquire(nullptr, status);
    if (!service)
        return status;

    const ItemAttributes attributes(serviceName, account);
    SecretValuePtr value(secret_value_new(data.constData(), data.size(), "application/octet-stream"));

    // Update the existing item in place (its label and dates stay), else add
    // one to the default collection.
    GError* rawError = nullptr;
    const ItemList items(secret_service_search_sync(service.get(), itemSchema(), attributes.table(),
                                                    SECRET_SEARCH_UNLOCK, nullptr, &rawError));
    GErrorPtr error(rawError);
    if (error)
        return impl_->fail(service.get(), error.get(), "search");
    if (SecretItem* item = items.first()) {
        if (secret_item_get_locked(item))
            return SecretStatus::authFailed;
        rawError = nullptr;
        if (!secret_item_set_secret_sync(item, value.get(), nullptr, &rawError)) {
            error.reset(rawError);
            return error ? impl_->fail(service.get(), error.get(), "update") : SecretStatus::ioFailure;
        }
        return SecretStatus::success;
    }

    return impl_->storeNew(service.get(), attributes, label, value.get());
}

std::int32_t SecretServiceStore::Impl::storeNew(SecretService* service, const ItemAttributes& attributes,
                                                const QString& label, SecretValue* value)
{
    const QByteArray labelText = label.toUtf8();
    GError* rawError = nullptr;
    if (!secret_service_store_sync(service, itemSchema(), attributes.table(), SECRET_COLLECTION_DEFAULT,
                                   labelText.constData(), value, nullptr, &rawError)) {
        GErrorPtr error(rawError);
        if (!error)
            return SecretStatus::ioFailure;
        const std::int32_t failed = fail(service, error.get(), "store");
        // The default collection stayed locked: the user declined to unlock.
        return failed == SecretStatus::interactionNotAllowed ? SecretStatus::authFailed : failed;
    }
    return SecretStatus::success;
}

std::int32_t SecretServiceStore::addItem(const QString& serviceName, const QString& account, const QByteArray& data,
                                         const QString& label)
{
    std::int32_t status = SecretStatus::success;
    const auto service = impl_->acquire(nullptr, status);
    if (!service)
        return status;

    // The paths of the items there are, locked ones included: the search
    // neither unlocks nor creates item objects, and any item found means
    // the add changes nothing.
    const ItemAttributes attributes(serviceName, account);
    FoundPaths found;
    GError* rawError = nullptr;
    const bool searched = secret_service_search_for_dbus_paths_sync(service.get(), itemSchema(), attributes.table(),
                                                                    nullptr, found.unlocked.out(), found.locked.out(),
                                                                    &rawError);
    GErrorPtr error(rawError);
    if (!searched || error)
        return error ? impl_->fail(service.get(), error.get(), "search") : SecretStatus::ioFailure;
    if (!found.unlocked.empty() || !found.locked.empty())
        return SecretStatus::duplicateItem;

    SecretValuePtr value(secret_value_new(data.constData(), data.size(), "application/octet-stream"));
    return impl_->storeNew(service.get(), attributes, label, value.get());
}

std::int32_t SecretServiceStore::rewriteItem(const QString& serviceName, const QString& account,
                                            const ItemCheck& check, const QByteArray& data)
{
    std::int32_t status = SecretStatus::success;
    const auto service = impl_->acquire(nullptr, status);
    if (!service)
        return status;

    // The item the search finds is the one read, checked and updated: no
    // second search between the read and the write.
    const ItemAttributes attributes(serviceName, account);
    GError* rawError = nullptr;
    const ItemList items(secret_service_search_sync(
        service.get(), itemSchema(), attributes.table(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_LOAD_SECRETS | SECRET_SEARCH_UNLOCK), nullptr, &rawError));
    GErrorPtr error(rawError);
    if (error)
        return impl_->fail(service.get(), error.get(), "search");
    SecretItem* item = items.first();
    if (!item)
        return SecretStatus::itemNotFound;
    if (secret_item_get_locked(item))
        return SecretStatus::authFailed;
    SecretValuePtr current(secret_item_get_secret(item));
    if (!current) {
        rawError = nullptr;
        const bool loaded = secret_item_load_secret_sync(item, nullptr, &rawError);
        error.reset(rawError);
        if (!loaded && error)
            return impl_->fail(service.get(), error.get(), "load");
        current.reset(secret_item_get_secret(item));
    }
    if (!current)
        return SecretStatus::decode;
    {
        gsize length = 0;
        const gchar* bytes = secret_value_get(current.get(), &length);
        QByteArray existing(bytes, static_cast<qsizetype>(length));
        current.reset();
        struct Wipe {
            QByteArray& bytes;
            ~Wipe() { bytes.fill('\0'); }
        } wipe{existing};
        check(existing);
        // The item already holds exactly these bytes: nothing to write (the
        // keyring would store its whole collection again for nothing).
        if (existing == data)
            return SecretStatus::success;
    }

    SecretValuePtr value(secret_value_new(data.constData(), data.size(), "application/octet-stream"));
    rawError = nullptr;
    if (!secret_item_set_secret_sync(item, value.get(), nullptr, &rawError)) {
        error.reset(rawError);
        return error ? impl_->fail(service.get(), error.get(), "update") : SecretStatus::ioFailure;
    }
    return SecretStatus::success;
}

std::int32_t SecretServiceStore::removeItem(const QString& serviceName, const QString& account)
{
    std::int32_t status = SecretStatus::success;
    const auto service = impl_->acquire(nullptr, status);
    if (!service)
        return status;

    const ItemAttributes attributes(serviceName, account);
    GError* rawError = nullptr;
    const ItemList items(secret_service_search_sync(service.get(), itemSchema(), attributes.table(),
                                                    static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL
                                                                                   | SECRET_SEARCH_UNLOCK),
                                                    nullptr, &rawError));
    GErrorPtr error(rawError);
    if (error)
        return impl_->fail(service.get(), error.get(), "search");
    if (items.empty())
        return SecretStatus::itemNotFound;

    // Every copy goes (an item may exist in more than one collection).
    std::int32_t result = SecretStatus::success;
    for (GList* node = items.list(); node; node = node->next) {
        SecretItem* item = SECRET_ITEM(node->data);
        if (secret_item_get_locked(item)) {
            result = SecretStatus::authFailed;
            continue;
        }
        rawError = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &rawError)) {
            error.reset(rawError);
            const std::int32_t failed = error ? impl_->fail(service.get(), error.get(), "delete")
                                              : SecretStatus::ioFailure;
            if (failed != SecretStatus::itemNotFound && result == SecretStatus::success)
                result = failed;
        }
    }
    return result;
}

SecretAccountList SecretServiceStore::listAccounts(const QString& serviceName)
{
    std::int32_t status = SecretStatus::success;
    const auto service = impl_->acquire(nullptr, status);
    if (!service)
        return {status, {}};

    // Every item of the service, without secrets and without unlocking.
    const QByteArray serviceText = serviceName.toUtf8();
    const std::unique_ptr<GHashTable, GHashTableUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(serviceText.constData()));
    GError* rawError = nullptr;
    const ItemList items(secret_service_search_sync(service.get(), itemSchema(), attributes.get(), SECRET_SEARCH_ALL,
                                                    nullptr, &rawError));
    GErrorPtr error(rawError);
    if (error)
        return {impl_->fail(service.get(), error.get(), "search"), {}};

    SecretAccountList list;
    for (GList* node = items.list(); node; node = node->next) {
        SecretItem* item = SECRET_ITEM(node->data);
        if (secret_item_get_locked(item))
            continue;
        const std::optional<QString> accountText = accountOf(item, serviceText);
        if (accountText && !list.accounts.contains(*accountText))
            list.accounts.append(*accountText);
    }
    return list;
}

SecretServiceItems SecretServiceStore::readAllItems(const QString& serviceName, std::stop_token stop)
{
    throwIfCancelled(stop);
    const StopCancellable cancellable(stop);
    std::int32_t status = SecretStatus::success;
    const auto service = impl_->acquire(cancellable.get(), status);
    if (!service)
        return {status, {}};

    // One search for the paths of the service's items (it never unlocks),
    // the account of each path asked of the item itself, and the secrets
    // of the unlocked ones in one call: no item proxy is made.
    const QByteArray serviceText = serviceName.toUtf8();
    const std::unique_ptr<GHashTable, GHashTableUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(serviceText.constData()));
    FoundPaths found;
    GError* rawError = nullptr;
    const bool searched = secret_service_search_for_dbus_paths_sync(service.get(), itemSchema(), attributes.get(),
                                                                    cancellable.get(), found.unlocked.out(),
                                                                    found.locked.out(), &rawError);
    GErrorPtr error(rawError);
    if (!searched || error)
        return {error ? impl_->fail(service.get(), error.get(), "search") : SecretStatus::ioFailure, {}};

    // Unlocked items first: a read of an account takes its unlocked item
    // where it has one.
    std::vector<const gchar*> paths;
    std::size_t unlockedCount = 0;
    for (gchar** path = found.unlocked.all(); path && *path; ++path, ++unlockedCount)
        paths.push_back(*path);
    for (gchar** path = found.locked.all(); path && *path; ++path)
        paths.push_back(*path);
    const AttributeReads reads(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())),
                               g_dbus_proxy_get_name(G_DBUS_PROXY(service.get())), paths, cancellable.get());
    struct Listed {
        const gchar* path;
        QString account;
        bool locked = false;
    };
    std::vector<Listed> listed;
    QSet<QString> seen;
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const AttributesRead& read = reads[index];
        if (read.error) {
            if (g_error_matches(read.error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                throw CancellationError();
            // Removed since the search: as if the search had not found it.
            if (g_error_matches(read.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)
                || g_error_matches(read.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT))
                continue;
            return {impl_->fail(service.get(), read.error, "attributes"), {}};
        }
        const std::optional<QString> account = accountIn(read.attributes, serviceText);
        if (!account || seen.contains(*account))
            continue;
        seen.insert(*account);
        listed.push_back({paths[index], *account, index >= unlockedCount});
    }

    std::vector<const gchar*> wanted;
    for (const Listed& item : listed)
        if (!item.locked)
            wanted.push_back(item.path);
    std::unique_ptr<GHashTable, GHashTableUnref> secrets;
    if (!wanted.empty()) {
        wanted.push_back(nullptr);
        rawError = nullptr;
        secrets.reset(secret_service_get_secrets_for_dbus_paths_sync(service.get(), wanted.data(), cancellable.get(),
                                                                     &rawError));
        error.reset(rawError);
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            throw CancellationError();
        if (error || !secrets)
            return {error ? impl_->fail(service.get(), error.get(), "load") : SecretStatus::ioFailure, {}};
    }

    SecretServiceItems items;
    items.items.reserve(listed.size());
    for (const Listed& item : listed) {
        if (item.locked) {
            items.items.emplace_back(item.account, SecretReadResult{SecretStatus::interactionNotAllowed, std::nullopt});
            continue;
        }
        auto* value = static_cast<SecretValue*>(g_hash_table_lookup(secrets.get(), item.path));
        if (!value) {
            items.items.emplace_back(item.account, SecretReadResult{SecretStatus::success, std::nullopt});
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        items.items.emplace_back(item.account,
                                 SecretReadResult{SecretStatus::success, QByteArray(bytes, static_cast<qsizetype>(length))});
    }
    return items;
}

} // namespace tw
