#pragma once

// The exact remote command of a proposal: what the approval card shows the
// user (monospaced, selectable; empty when it cannot be built) and what the
// executor sends, byte for byte.
//
// - systemd restart: "LC_ALL=C; export LC_ALL; systemctl restart " and the
//   unit name (the proposal's target name as stored, which must pass the
//   unit-name check) as one single-quoted word;
// - container restart: "LC_ALL=C docker restart -- " and the full container
//   identifier (the last non-empty ":"-separated part of the target's stable
//   identifier: exactly 64 characters of 0-9a-f) as one single-quoted word;
// - SSH command: the proposal's command exactly as stored (neither trimmed
//   nor quoted), which must pass the command check.
//
// Quoting is the program's one rule (shellQuoted).

#include "ai/actions/AIActionRecord.h"

#include <QString>

namespace tw {

// Throws AIDeviceScopeError (invalidSelection) when the unit name, the
// container identifier or the command fails its check, or the command is
// missing.
QString shellCommand(const AIActionProposal& proposal);

// shellCommand, or the empty text when it cannot be built (the card's text).
QString displayedShellCommand(const AIActionProposal& proposal);

} // namespace tw
