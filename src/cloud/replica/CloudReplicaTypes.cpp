/*
 * Builds a local edit as one of two variant alternatives, answers its kind, id and root from
 * whichever it holds, and forms the "<kind>/<id>" text key.
 */
#include "cloud/replica/CloudReplicaTypes.h"

namespace tw {

CloudLocalEdit CloudLocalEdit::put(VaultPayload payload, VaultRootKey root)
{
    return CloudLocalEdit(Put{std::move(payload), std::move(root)});
}

CloudLocalEdit CloudLocalEdit::remove(VaultObjectKind kind, QString id, VaultRootKey root)
{
    return CloudLocalEdit(Delete{kind, std::move(id), std::move(root)});
}

VaultObjectKind CloudLocalEdit::kind() const
{
    if (const Put* edit = asPut())
        return edit->payload.kind();
    // put and remove are the only ways to build an edit, so one that is not a Put holds a Delete
    // to dereference.
    return asDelete()->kind;
}

QString CloudLocalEdit::objectID() const
{
    if (const Put* edit = asPut())
        return edit->payload.id().toLower();
    return asDelete()->id.toLower();
}

const VaultRootKey& CloudLocalEdit::root() const
{
    if (const Put* edit = asPut())
        return edit->root;
    return asDelete()->root;
}

QString cloudObjectKey(VaultObjectKind kind, const QString& id)
{
    const std::string_view raw = rawValue(kind);
    return QString::fromLatin1(raw.data(), qsizetype(raw.size())) + u'/' + id;
}

} // namespace tw
