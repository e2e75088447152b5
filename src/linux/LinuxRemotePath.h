#pragma once

// The path rules of the remote file browser. Remote paths are always
// absolute and normalised before they reach the file service, and a name
// typed by the user is checked before it becomes part of a path, so that a
// name can never lead outside the directory it is meant for.

#include <QString>

namespace tw {

// Trims white space and line breaks, makes the path absolute, drops empty
// and "." components and lets ".." remove the component before it (nothing
// goes above the root). "/" when no component remains.
QString normalizeRemotePath(const QString& path);

// True when the name, trimmed of white space and line breaks, is not empty,
// is neither "." nor "..", and holds neither "/" nor a NUL character.
bool isValidRemoteFileName(const QString& name);

// The parent directory of a path (normalised first); "/" for the root.
QString parentRemotePath(const QString& path);

// The name appended to the directory with one "/" between them, normalised.
QString joinRemotePath(const QString& directory, const QString& name);

} // namespace tw
