/*
 * Builds the temporary directory and the saved desktops that tests start from, and reaches a
 * sheet's inputs through their object names.
 */
#pragma once

// What the editor's and the hub's tests share: a directory over temporary
// settings, a saved desktop, and the editor's fields by name.

#include "foundation/SettingsStore.h"
#include "foundation/Uuid.h"
#include "inventory/ServerDirectoryStore.h"
#include "rdp/views/AddRDPConnectionSheet.h"
#include "support/TestSupport.h"

#include <QCheckBox>
#include <QLineEdit>

namespace tw::test {

inline ManagedRDPConnection savedDesktop(const QString& name, const QString& host)
{
    ManagedRDPConnection desktop;
    desktop.id = makeUuid();
    desktop.displayName = name;
    desktop.host = host;
    desktop.port = 3389;
    desktop.username = QStringLiteral("Administrator");
    desktop.initialResolution = {1920, 1080};
    desktop.qualityProfile = RemoteDesktopQualityProfile::balanced;
    // A fixed moment rather than the clock, so this value doesn't vary between runs.
    desktop.updatedAt = Date::fromReferenceSeconds(700000000);
    return desktop;
}

struct DirectoryFixture {
    std::shared_ptr<SettingsStore> settings = makeTemporarySettings();
    // The directory is built from `*settings`, so `settings` must stay declared before it: members
    // are constructed in order and destroyed in reverse.
    ServerDirectoryStore directory{*settings, nullptr, [](ManagedServer) -> QCoro::Task<bool> { co_return true; }};
};

// A name or type that doesn't match gives null, which fillEditor() and the tests dereference
// unchecked. Renaming a field's object in the sheet therefore means changing its users too.
template <class T>
T* sheetField(QWidget* sheet, const char* name)
{
    return sheet->findChild<T*>(QString::fromLatin1(name));
}

inline void fillEditor(QWidget* sheet, const QString& name, const QString& host, const QString& port,
                       const QString& user, const QString& password)
{
    sheetField<QLineEdit>(sheet, "name")->setText(name);
    sheetField<QLineEdit>(sheet, "host")->setText(host);
    sheetField<QLineEdit>(sheet, "port")->setText(port);
    sheetField<QLineEdit>(sheet, "username")->setText(user);
    sheetField<QLineEdit>(sheet, "password")->setText(password);
}

} // namespace tw::test
