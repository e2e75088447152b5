#pragma once

// The pages of the settings window and the one router through which any part
// of the program opens it on a chosen page.
//
// A search narrows the list of pages: a page matches when its title, one
// space and its keywords (both in the application language) contain the
// trimmed query, ignoring letter case and diacritics; descriptions and group
// titles are not searched. The visible page is the chosen one while it
// matches, else the first match, else none; searching never changes the
// router's selection, so clearing the search shows the chosen page again.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QVariant>

#include <array>
#include <optional>

namespace tw {

// The pages, in the order of the page list and of search results.
enum class DesktopSettingsDestination { account, general, notifications, models, terminal, security, about };

const std::array<DesktopSettingsDestination, 7>& allSettingsDestinations();
QString rawValue(DesktopSettingsDestination destination);
// The page whose raw text is exactly the text; any other text gives none.
std::optional<DesktopSettingsDestination> settingsDestination(QStringView rawValue);

// Looked up in the application language at every call.
QString title(DesktopSettingsDestination destination);
// The caption of the page's group in the settings sidebar.
QString groupTitle(DesktopSettingsDestination destination);
// The one-line description under the page's title.
QString subtitle(DesktopSettingsDestination destination);
// Words separated by single spaces.
QString searchKeywords(DesktopSettingsDestination destination);
// The symbol of the page's row.
QString symbolName(DesktopSettingsDestination destination);
// Notifications, models and terminal: shown only while the local workspace
// is open.
bool requiresLocalWorkspace(DesktopSettingsDestination destination);

// Whether the page matches a query that is already trimmed (an empty one
// matches every page).
bool matches(DesktopSettingsDestination destination, const QString& trimmedQuery);
// The pages matching the query trimmed of white space and line breaks, in
// page order; all of them for a blank query.
QList<DesktopSettingsDestination> search(const QString& query);
// The page to show for the stored selection and the raw query: none when
// nothing matches, the selection while it matches, else the first match.
std::optional<DesktopSettingsDestination> visibleSelection(std::optional<DesktopSettingsDestination> selection,
                                                           const QString& query);

// Whether `haystack` contains `needle`, ignoring letter case and diacritics
// (both are folded the same way first).
bool containsIgnoringCaseAndDiacritics(const QString& haystack, const QString& needle);

// The chosen settings page, one per program (the composition root makes it
// and hands it to every window that opens settings). It starts on the
// account page and lives as long as the program, so the choice survives
// closing and reopening the settings window but not a restart.
class DesktopSettingsRouter : public QObject {
    Q_OBJECT
public:
    explicit DesktopSettingsRouter(QObject* parent = nullptr);

    DesktopSettingsDestination selection() const { return selection_; }
    // Sets the selection (selectionChanged only when it differs), then, in
    // every case, posts the request to show the page with its raw text.
    void select(DesktopSettingsDestination destination);
    // Writes the selection alone (no request): the settings window's own
    // list and its request handler.
    void setSelection(DesktopSettingsDestination destination);

    // Posts "com.tarnwick.macos.show-settings-page" with an object; the
    // settings window shows the page whose raw text the object is and
    // ignores anything else (no object, no text, an unknown text).
    void postShowSettingsPage(const QVariant& object);

    // The name of the request, as the program has always called it.
    static constexpr const char* showSettingsPageNotification = "com.tarnwick.macos.show-settings-page";

Q_SIGNALS:
    void selectionChanged(tw::DesktopSettingsDestination selection);
    void showSettingsPageRequested(const QVariant& object);

private:
    DesktopSettingsDestination selection_ = DesktopSettingsDestination::account;
};

} // namespace tw
