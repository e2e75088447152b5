#pragma once

// The state of the personal account as the rest of the program reads it:
// whether the local workspace is open, the sign-in phase and the one-line
// status headline. The program has no account service yet, so the store
// starts signed out with the workspace's storage ready, which is what it
// reports until the account subsystem drives it through the setters.
//
// The local workspace is open while currentAuthentication() holds and the
// storage access is ready; the settings window, the menus and the main
// window's credential probe all ask workspaceOpen().

#include <QObject>
#include <QString>

#include <optional>

namespace tw {

// The sign-in phase of the account.
enum class DesktopAccountPhase { guest, unavailable, authenticating, authenticatedLocked, cleaning, cleanupBlocked };

// The storage access of the account workspace.
enum class DesktopAccountStorageAccess { ready, switching, suspended, blocked };

// The signed-in session, when there is one.
struct DesktopAccountSession {
    QString accountID;
    // The identity's display name; none when no identity summary is known.
    std::optional<QString> displayName;

    bool operator==(const DesktopAccountSession&) const = default;
};

class DesktopPersonalAccountStore : public QObject {
    Q_OBJECT
public:
    explicit DesktopPersonalAccountStore(QObject* parent = nullptr);

    // False while an account deletion's outcome is unknown or a storage scope
    // is set; otherwise true when signed out (guest or unavailable), true
    // when locked in with a session, false in every other phase.
    bool currentAuthentication() const;
    DesktopAccountStorageAccess access() const { return access_; }
    // currentAuthentication() and the access being ready.
    bool workspaceOpen() const;

    DesktopAccountPhase phase() const { return phase_; }
    bool isRestoringSession() const { return restoring_; }
    const std::optional<DesktopAccountSession>& session() const { return session_; }
    bool deletionOutcomeUnknown() const { return deletionOutcomeUnknown_; }
    bool hasStorageScope() const { return storageScope_; }

    // The headline, in the application language: "账号需要处理",
    // "正在恢复登录" or "正在登录", "正在退出", the session's display name
    // (or "账号 " and the first 8 characters of the account identifier),
    // else "未登录".
    QString statusText() const;

    // Driven by the account subsystem (and tests); each emits changed() only
    // when the value differs.
    void setPhase(DesktopAccountPhase phase, bool restoringSession = false);
    void setSession(std::optional<DesktopAccountSession> session);
    void setAccess(DesktopAccountStorageAccess access);
    void setDeletionOutcomeUnknown(bool unknown);
    void setStorageScope(bool scoped);

Q_SIGNALS:
    // Any of the values above changed.
    void changed();

private:
    DesktopAccountPhase phase_ = DesktopAccountPhase::guest;
    bool restoring_ = false;
    std::optional<DesktopAccountSession> session_;
    DesktopAccountStorageAccess access_ = DesktopAccountStorageAccess::ready;
    bool deletionOutcomeUnknown_ = false;
    bool storageScope_ = false;
};

} // namespace tw
