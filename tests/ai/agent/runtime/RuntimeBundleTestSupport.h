/*
 * Builds a runtime folder and its matching manifest in a temporary directory for tests of the
 * bundle check. The constructor fills the rows with a consistent set of files, a test may then
 * change a row or install editManifest, and write() puts everything on disk. Changes made after
 * write() have no effect until it is called again. The manifest is derived from the rows, so a
 * mismatch appears just where a test asks for one.
 */
#pragma once

// A runtime folder written the way the bundle check expects it, which a test
// then spoils in one place.

#include "ai/agent/AIOpsOfficialRuntimeBundleVerifier.h"
#include "foundation/Json.h"
#include "foundation/Sha256Hash.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <vector>

namespace tw::test {

struct RuntimeBundleFixture {
    // The constructor fills rows by position, so path, content and executable must stay the first
    // three fields in this order.
    struct Row {
        QString path;
        QByteArray content;
        bool executable = false;
        // What the manifest says, when it differs from the file.
        std::optional<QString> listedSHA256;
        // When unset, the manifest repeats the executable flag above; setting it makes the
        // manifest disagree with the file's real permissions.
        std::optional<bool> listedExecutable;
        // False keeps the manifest entry but writes no file, which gives a listed file that is
        // missing.
        bool onDisk = true;
    };

    // Must be declared before root, whose initialiser calls dir.path(). The folder is removed
    // together with the fixture, so the fixture has to outlive any use of its paths.
    QTemporaryDir dir;
    QString root = dir.path() + QStringLiteral("/ZeredodORA/x86_64");
    std::vector<Row> rows;
    // Applied to the manifest object before it is written.
    std::function<void(Json&)> editManifest;
    // The exact bytes of the manifest as last written; empty until write() has run.
    QByteArray manifestBytes;

    static QByteArray profileBootContent() { return QByteArrayLiteral("export const boot = 'readonly';\n"); }

    // The boot digest comes from the same function that fills the boot row, so changing that row's
    // content breaks the match with the pin. The other value is a 64-character filler, which
    // write() repeats in the manifest.
    static AIOpsOfficialRuntimeBundleVerifier::Pins pins()
    {
        return {QString(32, QLatin1Char('a')) + QString(32, QLatin1Char('b')),
                sha256Hex(Sha256Hash::hash(profileBootContent()))};
    }

    RuntimeBundleFixture()
    {
        using V = AIOpsOfficialRuntimeBundleVerifier;
        rows = {
            {QString::fromLatin1(V::nodeExecutable), QByteArrayLiteral("#!/bin/sh\nexit 0\n"), true},
            {QString::fromLatin1(V::runtimeEntrypoint), QByteArrayLiteral("// live\n")},
            {QString::fromLatin1(V::preflightEntrypoint), QByteArrayLiteral("// preflight\n")},
            {QString::fromLatin1(V::profileBootPath), profileBootContent()},
        };
        // mid(1) skips the first required path, whose row has to come from the list above. The
        // other files contain their own path, so their contents and digests differ.
        for (const QString& path : V::requiredProfilePaths().mid(1))
            rows.push_back({path, path.toUtf8() + '\n'});
    }

    // Returns the first row with this path, or null if there is none. The pointer leads into the
    // vector, so adding or removing rows can invalidate it.
    Row* row(const QString& path)
    {
        for (Row& r : rows) {
            if (r.path == path)
                return &r;
        }
        return nullptr;
    }

    // Writes the folder and returns the manifest's digest.
    QString write()
    {
        using V = AIOpsOfficialRuntimeBundleVerifier;
        // Nothing is cleared first: if write() runs twice, files from the earlier run stay even
        // when their row has gone.
        QDir().mkpath(root);
        Json files = Json::array();
        for (const Row& r : rows) {
            // The digest is taken from the row's content unless listedSHA256 replaces it, so an
            // override spoils the manifest and leaves the file as it was.
            files.push_back({{"path", r.path.toStdString()},
                             {"sha256", r.listedSHA256.value_or(sha256Hex(Sha256Hash::hash(r.content))).toStdString()},
                             {"executable", r.listedExecutable.value_or(r.executable)}});
            // A path ending in a slash is listed in the manifest, but no file is created for it.
            if (!r.onDisk || r.path.endsWith(QLatin1Char('/')))
                continue;
            const QString file = root + QLatin1Char('/') + r.path;
            // QFile does not create missing parent folders, so they are made first.
            QDir().mkpath(QFileInfo(file).path());
            QFile out(file);
            out.open(QIODevice::WriteOnly);
            out.write(r.content);
            out.close();
            out.setPermissions(r.executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                            : QFile::ReadOwner | QFile::WriteOwner);
        }
        std::vector<std::string> tools;
        for (const QString& tool : V::expectedTools())
            tools.push_back(tool.toStdString());
        Json manifest = {{"schemaVersion", V::schemaVersion},
                         {"dshVersion", V::dshVersion},
                         {"nodeVersion", V::nodeVersion},
                         {"sourceLockSHA256", pins().sourceLockSHA256.toStdString()},
                         {"architecture", V::architecture},
                         {"profile", V::profile},
                         {"expectedTools", tools},
                         {"nodeExecutable", V::nodeExecutable},
                         {"runtimeEntrypoint", V::runtimeEntrypoint},
                         {"preflightEntrypoint", V::preflightEntrypoint},
                         {"sealedProfile", V::sealedProfile},
                         {"homeOverlayIsolation", V::homeOverlayIsolation},
                         {"runtimeToolTable", V::runtimeToolTable},
                         {"files", files}};
        // Runs after all fields are set, so a test can alter or remove any of them. An empty
        // function must be skipped, since calling it would throw.
        if (editManifest)
            editManifest(manifest);
        // These same bytes are kept, written and hashed, so the returned digest covers any edit
        // made just above.
        manifestBytes = QByteArray::fromStdString(manifest.dump());
        QFile out(root + QStringLiteral("/manifest.json"));
        out.open(QIODevice::WriteOnly);
        out.write(manifestBytes);
        out.close();
        return sha256Hex(Sha256Hash::hash(manifestBytes));
    }
};

} // namespace tw::test
