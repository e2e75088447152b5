#pragma once

// The one rule for putting a value into a POSIX shell command, and the one
// form of a command run as root through sudo. The SSH layer's marker
// protocol, the Linux scripts, the Docker commands and every elevated run
// build their command texts from these two functions.

#include <QString>

namespace tw {

// The text as one single-quoted shell word: every apostrophe becomes '"'"'
// (close, a double-quoted apostrophe, reopen); nothing else is escaped; the
// empty text gives ''. Any text, control characters and invalid UTF-16
// included, reads back unchanged as one word.
QString shellQuoted(const QString& text);

// "sudo -S -p '' -- sh -c '<exec </dev/null, line feed, the script>'": sudo
// reads the password as one line on its standard input and prints no prompt;
// the inner shell reads from /dev/null, so nothing in the script can read
// the password line. The password never goes into this text.
QString sudoScript(const QString& script);

} // namespace tw
