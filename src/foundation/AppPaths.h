#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace tw {

// Where the application keeps its files. Each folder is "Tarnwick" under the
// matching XDG base folder; the functions only name the folders, they create
// nothing (use SecureFile::ensurePrivateDirectory before writing into one).
class AppPaths {
public:
    // $XDG_DATA_HOME/Tarnwick (normally ~/.local/share/Tarnwick): the
    // application's stored files.
    static QString dataDirectory();
    // $XDG_CONFIG_HOME/Tarnwick (normally ~/.config/Tarnwick): the settings.
    static QString configDirectory();
    // $XDG_RUNTIME_DIR/Tarnwick: sockets and other files of one login session.
    static QString runtimeDirectory();

    // A file or folder inside the data directory ("linux-history-v1.json").
    static QString dataFile(const QString& name);
};

// Whether the process runs against isolated fixture data: the environment
// variable "TARNWICK_RC_BASELINE" is "1". Stores then keep their files in
// new temporary folders of their own. (Tests give stores their files.)
bool isFixtureRun(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

} // namespace tw
