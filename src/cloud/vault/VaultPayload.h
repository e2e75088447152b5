#pragma once

// The decoded plaintext of one sealed object: one of six records, matching
// the object kind of its envelope by name. Read only through validating()
// and written only through canonicalJSON(), so a payload that breaks its
// kind's rules is never opened into the program nor sealed out of it.

#include "cloud/vault/VaultObjectKind.h"
#include "cloud/vault/VaultPayloadRecords.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <utility>
#include <variant>

namespace tw {

class VaultPayload {
public:
    using Record = std::variant<VaultConversationPayload, VaultConnectionPayload, VaultModelProfilePayload,
                                VaultCredentialPayload, VaultTaskReceiptPayload, VaultPreferencesPayload>;

    explicit VaultPayload(VaultConversationPayload record) : record_(std::move(record)) {}
    explicit VaultPayload(VaultConnectionPayload record) : record_(std::move(record)) {}
    explicit VaultPayload(VaultModelProfilePayload record) : record_(std::move(record)) {}
    explicit VaultPayload(VaultCredentialPayload record) : record_(std::move(record)) {}
    explicit VaultPayload(VaultTaskReceiptPayload record) : record_(std::move(record)) {}
    explicit VaultPayload(VaultPreferencesPayload record) : record_(std::move(record)) {}

    // Moved out of, a payload is no longer one validating() made.
    VaultPayload(VaultPayload&& other) noexcept
        : record_(std::move(other.record_)), validated_(std::exchange(other.validated_, false))
    {
    }
    VaultPayload& operator=(VaultPayload&& other) noexcept
    {
        record_ = std::move(other.record_);
        validated_ = std::exchange(other.validated_, false);
        return *this;
    }

    // The strict decoder: more than the kind's largest plaintext gives
    // VaultError::oversized before anything is read; anything that is not
    // exactly a payload of `kind` gives VaultError::invalidPayload.
    static VaultPayload validating(QByteArrayView bytes, VaultObjectKind kind);

    // Compact JSON, members sorted by name at every level, "/" unescaped,
    // checked by decoding it again: the bytes that are sealed. Throws the
    // decoder's VaultError when the payload breaks its kind's rules.
    QByteArray canonicalJSON() const;
    // canonicalJSON() of a payload validating() made: the same bytes, the
    // size judged, without reading them back (the decoder has judged the
    // record's values and it cannot change since). Any other payload is
    // checked in full.
    QByteArray canonicalJSONOfValidated() const;
    // The bytes canonicalJSON() writes, without its size and rule checks:
    // for measuring and comparing records the vault has not judged yet.
    QByteArray encodedJSON() const;

    // The wrapped record's identifier, as written.
    QString id() const;
    VaultObjectKind kind() const;

    const Record& record() const { return record_; }
    // Moves the record out (a large conversation is not copied); what is
    // left is no longer a payload validating() made.
    Record takeRecord() &&
    {
        validated_ = false;
        return std::move(record_);
    }
    template <typename T> const T* get() const { return std::get_if<T>(&record_); }

private:
    Record record_;
    // Made by validating().
    bool validated_ = false;
};

// encodedJSON() of one record, without wrapping (and so copying) it.
QByteArray encodedVaultRecord(const VaultConversationPayload& record);
QByteArray encodedVaultRecord(const VaultConnectionPayload& record);
QByteArray encodedVaultRecord(const VaultModelProfilePayload& record);
QByteArray encodedVaultRecord(const VaultTaskReceiptPayload& record);
QByteArray encodedVaultRecord(const VaultPreferencesPayload& record);

} // namespace tw
