#pragma once

// What the program says about itself: the version and build number it was
// built as, the release channel of a test build, and where users find the
// product and its support. All of it is configuration of the build (see the
// TARNWICK_* cache variables in src/shell/CMakeLists.txt); nothing here is
// fetched.

#include <QString>
#include <QUrl>

#include <optional>

namespace tw {

struct ApplicationInfo {
    // The version shown to the user ("0.1.0"); none when the build has none.
    std::optional<QString> version;
    // The build number; none when the build has none.
    std::optional<QString> buildNumber;
    // The release channel of a test build ("beta"); none for a release build.
    // A present but empty channel is still a test build.
    std::optional<QString> releaseChannel;
    // The product's web site and the support e-mail address.
    QUrl website;
    QString supportEmail;

    // The values this program was built with.
    static ApplicationInfo current();
};

} // namespace tw
