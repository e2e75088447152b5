#pragma once

#include "foundation/SettingsStore.h"

#include <QMap>
#include <QString>

#include <optional>

namespace tw::detail {

// A dictionary of texts kept under one settings key as the bytes of a JSON
// object. Entries whose value is not a text are left out when reading; a
// value that is missing or not a JSON object reads as an empty dictionary.
void writeStoredTextDictionary(SettingsStore& settings, const QString& key,
                               const QMap<QString, QString>& dictionary);

// The dictionary under one key, decoded again only when the stored bytes
// changed: a store asked before every request reads the settings' bytes and
// compares them instead of decoding the JSON each time. Not locked itself;
// the store that owns it serialises its use.
class StoredTextDictionaryCache {
public:
    explicit StoredTextDictionaryCache(QString key) : key_(std::move(key)) {}
    const QMap<QString, QString>& read(const SettingsStore& settings);
    void write(SettingsStore& settings, const QMap<QString, QString>& dictionary);

private:
    QString key_;
    bool valid_ = false;
    std::optional<QByteArray> bytes_;
    QMap<QString, QString> dictionary_;
};

} // namespace tw::detail
