#pragma once

// The vault formats' second implementation (tests/support/vaultpeer/, Python
// on Debian's python3 with python3-cryptography) run as a child process that
// reads one request on its standard input and answers on its standard
// output.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace tw::test {

// Why the second implementation cannot run here (no /usr/bin/python3, or no
// python3-cryptography), or none.
std::optional<QString> vaultPeerMissing();

// Runs the script with its arguments, writes `input` and closes the input,
// and answers what it printed; none, after a test failure naming `name`,
// when it does not start, does not finish within `limitMs` (it is killed) or
// exits with a failure.
std::optional<QByteArray> runVaultPeerOnce(const QString& script, const QStringList& arguments,
                                           const QByteArray& input, int limitMs, const char* name);

} // namespace tw::test
