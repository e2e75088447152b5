#pragma once

// What the elevation sheet shows and does, without widgets: the proposal's
// names, exact command and impact, which controls are shown, when the
// confirm button is enabled, and what confirming hands over. The typed
// password lives only here, as a WipeableSecret, until the sheet closes:
// every way out (confirm, cancel, Escape, the window closing) clears it.
// Main thread only.

#include "ai/actions/AIActionRecord.h"
#include "ai/approvals/AIVisibleCommandText.h"
#include "foundation/Date.h"
#include "foundation/WipeableSecret.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tw {

class AIActionElevationSheetState {
public:
    // What confirming hands to the sheet's creator: no password when the
    // remembered authentication is used, else the password as typed (never
    // empty); whether to remember it for this conversation and device.
    struct Approval {
        std::optional<WipeableSecret> password;
        bool remember = true;
    };

    // `coverage`: whether the sheet's command font draws a character, as
    // the card's model takes it.
    AIActionElevationSheetState(AIActionProposal proposal, bool hasRememberedAuthentication,
                                const AIVisibleCommandText::Coverage& coverage = {});

    const AIActionProposal& proposal() const { return proposal_; }
    bool hasRememberedAuthentication() const { return hasRemembered_; }

    // "<owner> / <target>", also when the two names are equal; each name on
    // one row, every character that draws nothing as its marker.
    QString namesLine() const;
    // The command the executor will run; empty when it cannot be built.
    const QString& commandText() const { return command_; }
    // The proposal's own impact as shown (nothing in it draws invisibly),
    // else the action's.
    QString impactText() const;

    // The switch "使用本会话已记住的 sudo 认证" (only with a remembered
    // authentication).
    bool showsRememberedSwitch() const { return hasRemembered_; }
    // The password field and the 15-minute switch.
    bool showsPasswordControls() const { return !usesRemembered(); }

    bool useRemembered() const { return useRemembered_; }
    void setUseRemembered(bool on) { useRemembered_ = on; }
    bool remember() const { return remember_; }
    void setRemember(bool on) { remember_ = on; }

    // The field's text, taken over as is (blanks count; nothing trimmed).
    void setPassword(const QString& text);
    bool hasPassword() const { return !password_.isEmpty(); }
    void clearPassword() { password_.wipe(); }

    // Remembered authentication in use, or a typed password.
    bool hasUsableAuthentication() const { return usesRemembered() || hasPassword(); }
    // Every row of the command has been in view on the sheet; the sheet
    // tells once it has (the command view wraps it and is rows × 20 + 16
    // points high, at least 40, at most 120, scrolling beyond).
    bool commandSeen() const { return commandSeen_; }
    void setCommandSeen() { commandSeen_ = true; }

    // Why the command is refused, as the card says it (a character no font
    // draws included); confirming is then never enabled.
    const std::optional<QString>& commandRefusal() const { return commandRefusal_; }
    // The command's suspect words, as the card names them; while there are
    // any, confirming also waits for the user's tick that they checked them.
    const QStringList& characterWarnings() const { return characterWarnings_; }
    // Confirming waits for the tick, as approving on the card does.
    bool characterCheckRequired() const { return characterCheckRequired_; }
    bool charactersConfirmed() const { return charactersConfirmed_; }
    void setCharactersConfirmed(bool on) { charactersConfirmed_ = on; }

    // Usable authentication, a command not refused and seen whole, its
    // characters confirmed when they must be and the proposal not lapsed
    // at `now`.
    bool canConfirm(const Date& now) const;
    // The confirm button: the approval to hand over, with the password
    // cleared from the state; none (and nothing cleared) when the button is
    // disabled at `now`.
    std::optional<Approval> confirm(const Date& now);

private:
    bool usesRemembered() const { return hasRemembered_ && useRemembered_; }

    AIActionProposal proposal_;
    bool hasRemembered_;
    QString command_;
    WipeableSecret password_;
    bool remember_ = true;
    bool useRemembered_ = true;
    bool commandSeen_ = false;
    QStringList characterWarnings_;
    bool characterCheckRequired_ = false;
    std::optional<QString> commandRefusal_;
    bool charactersConfirmed_ = false;
};

} // namespace tw
