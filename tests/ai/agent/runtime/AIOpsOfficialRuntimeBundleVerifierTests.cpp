/*
 * Writes a small runtime bundle to a temporary folder, spoils it in one way at a time and checks
 * which error the verifier reports. The changes come at two moments: before the bundle is written,
 * so that the manifest and its digest include them, or afterwards, so that the folder no longer
 * agrees with them. The fixture supplies pins that match its own bundle, and a separate test shows
 * that the built-in pins refuse that same bundle. Path rules are also checked directly, without a
 * folder.
 */
#include "ai/agent/AIOpsOfficialRuntimeBundleVerifier.h"
#include "ai/agent/runtime/RuntimeBundleTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tw {
namespace {

using Error = AIOpsRuntimeBundleError;
using Fixture = test::RuntimeBundleFixture;
using V = AIOpsOfficialRuntimeBundleVerifier;

// Turns a Qt string into the bytes the POSIX calls below expect. The temporary lives until the end
// of the full expression, so constData() stays valid for the call it is passed to.
QByteArray path(const QString& text) { return QFile::encodeName(text); }

struct Case {
    const char* name;
    // Changes what is written.
    std::function<void(Fixture&)> before;
    // Changes the folder once it is written.
    std::function<void(Fixture&)> after;
    // No value means the verifier must accept the folder.
    std::optional<Error> expected;
};

// Runs one case on a fresh fixture: change, write, change again, verify. A bundle failure becomes
// the returned error and success becomes an empty value; any other exception leaves the function
// and fails the test.
std::optional<Error> check(const Case& c, std::optional<AIOpsVerifiedOfficialRuntime>* verified = nullptr)
{
    Fixture fixture;
    // Cases leave out the step they don't need, and calling an empty std::function would throw.
    if (c.before)
        c.before(fixture);
    // The digest is taken here, so it covers what `before` changed and knows nothing of what
    // `after` does.
    QString digest = fixture.write();
    if (c.after)
        c.after(fixture);
    // This choice hangs on the case's name: "upper-case expected digest" triggers it, while "a row
    // digest in upper case" does not. Renaming a case can change what it tests.
    if (QString(c.name).contains(QLatin1String("upper-case expected")))
        digest = digest.toUpper();
    try {
        const auto result = V(Fixture::pins()).verify(fixture.root, digest);
        if (verified)
            *verified = result;
        return std::nullopt;
    } catch (const AIOpsRuntimeBundleFailure& failure) {
        return failure.error();
    }
}

TEST(AIOpsOfficialRuntimeBundleVerifier, AcceptsTheExactFolderAndNamesItsEntryPoints)
{
    std::optional<AIOpsVerifiedOfficialRuntime> verified;
    // Passes the expected digest in upper case, which is accepted; the check further down shows it
    // is reported back in lower case.
    ASSERT_EQ(check({"upper-case expected digest", {}, {}, {}}, &verified), std::nullopt);
    ASSERT_TRUE(verified);
    EXPECT_TRUE(verified->node.endsWith(QLatin1String("/ZeredodORA/x86_64/runtime/node_modules/node/bin/node")));
    EXPECT_TRUE(verified->live.endsWith(QLatin1String("/ZeredodORA/x86_64/restricted-live.mjs")));
    EXPECT_TRUE(verified->preflight.endsWith(QLatin1String("/ZeredodORA/x86_64/restricted-preflight.mjs")));
    EXPECT_EQ(verified->manifestSHA256, verified->manifestSHA256.toLower());

    // The folder given with dot components is reported in its plain form.
    Fixture dotted;
    const QString digest = dotted.write();
    // The path climbs out of x86_64, enters it again and ends in a dot. It names the same folder,
    // so the result must equal the cleaned root.
    const auto result = V(Fixture::pins()).verify(dotted.root + QStringLiteral("/../x86_64/."), digest);
    EXPECT_EQ(result.root, QDir::cleanPath(dotted.root));
}

TEST(AIOpsOfficialRuntimeBundleVerifier, TreeRules)
{
    const QString live = QString::fromLatin1(V::runtimeEntrypoint);
    const QString node = QString::fromLatin1(V::nodeExecutable);
    const QString boot = QString::fromLatin1(V::profileBootPath);
    // Each row gives the change before writing, the change after writing and the expected error.
    // Faults in what the manifest says, or in the manifest file itself, give invalidManifest; the
    // others depend on what is found on disk. A hard link made outside the folder adds nothing to
    // the folder's listing and shows only in the file's link count. The lambdas capture the three
    // paths above by reference, so those must outlive the loop below.
    const Case cases[] = {
        {"an empty subdirectory", {}, [](Fixture& f) { QDir().mkpath(f.root + QStringLiteral("/runtime/empty")); },
         std::nullopt},
        {"a row digest in upper case",
         [&](Fixture& f) { f.row(live)->listedSHA256 = sha256Hex(Sha256Hash::hash(f.row(live)->content)).toUpper(); }, {},
         Error::contentMismatch},
        {"the profile-boot digest in upper case",
         [&](Fixture& f) { f.row(boot)->listedSHA256 = Fixture::pins().profileBootSHA256.toUpper(); }, {},
         Error::invalidManifest},
        {"a path listed twice", [&](Fixture& f) { f.rows.push_back(*f.row(live)); }, {}, Error::invalidManifest},
        {"a hidden file deep inside", {},
         [](Fixture& f) {
             QFile file(f.root + QStringLiteral("/runtime/node_modules/.DS_Store"));
             // Opening for writing is enough to create the file, empty. Its leading dot hides it
             // from a default Qt listing, so the verifier has to look for hidden entries too.
             file.open(QIODevice::WriteOnly);
         },
         Error::unexpectedFile},
        {"a symbolic link", {},
         [](Fixture& f) {
             ::symlink("/etc/hostname", path(f.root + QStringLiteral("/runtime/link")).constData());
         },
         Error::symbolicOrHardLink},
        {"a symbolic link as manifest", {},
         [](Fixture& f) {
             const QString manifest = f.root + QStringLiteral("/manifest.json");
             // The real manifest moves out of the folder and a link takes its place. The bytes
             // read through the link are unchanged and would still match the digest, so the link
             // itself has to be the reason for refusal.
             QFile::rename(manifest, f.dir.path() + QStringLiteral("/real.json"));
             ::symlink(path(f.dir.path() + QStringLiteral("/real.json")).constData(), path(manifest).constData());
         },
         Error::invalidManifest},
        {"a hard link to the manifest", {},
         [](Fixture& f) {
             ::link(path(f.root + QStringLiteral("/manifest.json")).constData(),
                    path(f.dir.path() + QStringLiteral("/outside.json")).constData());
         },
         Error::invalidManifest},
        {"a hard link to a listed file", {},
         [&](Fixture& f) {
             ::link(path(f.root + QLatin1Char('/') + live).constData(), path(f.dir.path() + QStringLiteral("/l")).constData());
         },
         Error::symbolicOrHardLink},
        {"node listed as not executable", [&](Fixture& f) { f.row(node)->listedExecutable = false; }, {},
         Error::invalidManifest},
        {"node not executable on disk", {},
         [&](Fixture& f) { ::chmod(path(f.root + QLatin1Char('/') + node).constData(), 0600); }, Error::contentMismatch},
        {"another file executable on disk", {},
         [&](Fixture& f) { ::chmod(path(f.root + QLatin1Char('/') + live).constData(), 0700); }, Error::contentMismatch},
        {"a listed file missing", [&](Fixture& f) { f.row(live)->onDisk = false; }, {}, Error::unexpectedFile},
        {"an unlisted file", {},
         [](Fixture& f) {
             QFile file(f.root + QStringLiteral("/extra.js"));
             // Creates an empty file that no manifest row mentions; being empty does not excuse
             // it.
             file.open(QIODevice::WriteOnly);
         },
         Error::unexpectedFile},
        {"a pipe in the folder", {},
         [](Fixture& f) { ::mkfifo(path(f.root + QStringLiteral("/runtime/fifo")).constData(), 0600); },
         Error::unexpectedFile},
        {"changed content", {},
         [&](Fixture& f) {
             QFile file(f.root + QLatin1Char('/') + live);
             // Appending keeps the path and the permissions as listed, so only the content differs
             // from its row.
             file.open(QIODevice::Append);
             file.write("tampered");
         },
         Error::contentMismatch},
        {"a trailing slash", [](Fixture& f) { f.rows.push_back({QStringLiteral("runtime/x/"), "x"}); }, {},
         Error::invalidManifest},
        {"a dot component", [](Fixture& f) { f.rows.push_back({QStringLiteral("./runtime/x"), "x"}); }, {},
         Error::invalidManifest},
        {"two slashes in a row", [](Fixture& f) { f.rows.push_back({QStringLiteral("runtime//x"), "x"}); }, {},
         Error::invalidManifest},
        {"a parent component", [](Fixture& f) { f.rows.push_back({QStringLiteral("runtime/../x"), "x"}); }, {},
         Error::invalidManifest},
        {"the package's own patch file listed",
         [](Fixture& f) { f.rows.push_back({QString::fromLatin1(V::forbiddenPatchPath), "patch"}); }, {},
         Error::invalidManifest},
        {"a required profile file not listed",
         [](Fixture& f) {
             // Drops each row whose path ends in cordis.yml, so the manifest is consistent with
             // itself but lacks a file the verifier insists on.
             f.rows.erase(std::remove_if(f.rows.begin(), f.rows.end(),
                                         [](const auto& r) { return r.path.endsWith(QLatin1String("cordis.yml")); }),
                          f.rows.end());
         },
         {}, Error::invalidManifest},
        {"tools in another order",
         [](Fixture& f) {
             // The same tools remain and only the first two change places, so comparing them as a
             // set would miss this.
             f.editManifest = [](Json& m) { std::swap(m["expectedTools"][0], m["expectedTools"][1]); };
         },
         {}, Error::invalidManifest},
        {"schema version as text", [](Fixture& f) { f.editManifest = [](Json& m) { m["schemaVersion"] = "2"; }; }, {},
         Error::invalidManifest},
        {"another source lock",
         [](Fixture& f) { f.editManifest = [](Json& m) { m["sourceLockSHA256"] = std::string(64, 'c'); }; }, {},
         Error::invalidManifest},
        {"a member missing", [](Fixture& f) { f.editManifest = [](Json& m) { m.erase("runtimeToolTable"); }; }, {},
         Error::invalidManifest},
        {"the manifest changed after its digest was taken", {},
         [](Fixture& f) {
             QFile file(f.root + QStringLiteral("/manifest.json"));
             file.open(QIODevice::Append);
             // A trailing space leaves the JSON valid with the same meaning. Only the digest over
             // the exact bytes can notice it.
             file.write(" ");
         },
         Error::invalidManifest},
        {"a manifest over its size limit",
         [](Fixture& f) {
             // The padding alone is as long as the whole limit, so the rest of the manifest pushes
             // it over.
             f.editManifest = [](Json& m) { m["padding"] = std::string(V::maximumManifestBytes, 'p'); };
         },
         {}, Error::invalidManifest},
        {"no folder", {}, [](Fixture& f) { QDir(f.root).removeRecursively(); }, Error::invalidManifest},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c), c.expected) << c.name;
}

TEST(AIOpsOfficialRuntimeBundleVerifier, ShippedPinsMatchNoFolderWrittenForOtherPins)
{
    Fixture fixture;
    const QString digest = fixture.write();
    try {
        // The same folder and digest pass with the fixture's pins. A verifier built without
        // arguments uses its own pins and must refuse them.
        V().verify(fixture.root, digest);
        // Reached only if verify() returns without throwing.
        FAIL() << "accepted";
    } catch (const AIOpsRuntimeBundleFailure& failure) {
        EXPECT_EQ(failure.error(), Error::invalidManifest);
    }
}

TEST(AIOpsOfficialRuntimeBundleVerifier, SafePaths)
{
    // A name that begins with a dot is fine, as in ".hidden/a"; only whole components "." and ".."
    // are refused below.
    for (const char* good : {"a", "a/b.js", "runtime/node_modules/@x/y", ".hidden/a"})
        EXPECT_TRUE(V::isSafeRelativePath(QString::fromLatin1(good))) << good;
    // Covers the empty path, an absolute one, a backslash, a trailing slash, dot components at the
    // start, middle and alone, and an empty component between two slashes.
    for (const char* bad : {"", "/a", "a\\b", "a/", "./a", "a/./b", "a/../b", "..", "a//b"})
        EXPECT_FALSE(V::isSafeRelativePath(QString::fromLatin1(bad))) << bad;
}

} // namespace
} // namespace tw
