#pragma once

// The settings window: a sidebar 220 wide (account card, search field, the
// grouped list of sections) beside the detail area, which shows the page of
// the visible section.
//
// The chosen section lives in the program's settings router, not here: the
// list writes it, other windows select it through the router (whose request
// to show a page clears this window's search), and a search only narrows
// what is visible (DesktopSettingsDestination's search rules). Pages that
// need the local workspace show the paused notice while the account
// workspace is not open. The window hosts two sheets on behalf of its
// pages: a legal document and the credential recovery; the second closes
// when the workspace closes.

#include "shell/SettingsRouter.h"
#include "shell/views/settings/SettingsPageContext.h"

#include <QAbstractButton>
#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QAction;
class QDialog;
class QLabel;
class QMainWindow;
class QStackedLayout;
class QVBoxLayout;

namespace tw {

class ContentUnavailableView;
class DesktopScrollAppearanceBridge;
class SettingsFormPage;
class TWSearchField;

// Fills a page's sections (one builder per page).
using SettingsPageBuilder = std::function<void(SettingsFormPage&, const SettingsPageContext&)>;

// The builders of the pages the program has; none for a page whose builder
// is not part of the program (the page then shows its header alone).
SettingsPageBuilder standardSettingsPageBuilder(DesktopSettingsDestination destination);

// Adds "设置…" (Ctrl+, while the window is active) to a "Tarnwick" menu
// placed first in the window's menu bar; the caller opens the settings
// window when it triggers.
QAction* installSettingsMenuAction(QMainWindow& window);

// The round account picture: the first character of the name (upper case,
// semibold at 0.42 of the diameter) on the accent gradient, or the generic
// person symbol without a name.
class SettingsAccountAvatar : public QWidget {
    Q_OBJECT
public:
    SettingsAccountAvatar(double size, QWidget* parent = nullptr);
    void setName(std::optional<QString> name);
    const std::optional<QString>& name() const { return name_; }
    // The character drawn; empty when the person symbol is drawn.
    QString initial() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double size_;
    std::optional<QString> name_;
};

// The account card at the top of the sidebar; a click opens the account page.
class SettingsAccountCard : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr double avatarSize = 38;
    static constexpr double cornerRadius = 12;

    explicit SettingsAccountCard(QWidget* parent = nullptr);
    // The status headline, and whether the account is signed in and locked
    // (the avatar shows the headline's initial and the line below reads
    // "Tarnwick 账号"; otherwise "点击登录").
    void setAccount(const QString& statusText, bool authenticatedLocked);
    const QString& statusText() const { return statusText_; }
    QString detailText() const;
    SettingsAccountAvatar* avatar() const { return avatar_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SettingsAccountAvatar* avatar_;
    QString statusText_;
    bool locked_ = false;
};

// A section's row in the sidebar list: icon and title on the selection
// plate while selected.
class SettingsSectionRow : public QAbstractButton {
    Q_OBJECT
public:
    explicit SettingsSectionRow(DesktopSettingsDestination destination, QWidget* parent = nullptr);

    DesktopSettingsDestination destination() const { return destination_; }
    bool isSelected() const { return isChecked(); }
    void setSelected(bool selected);
    // The title shown (the page's title in the current language).
    QString title() const { return text(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DesktopSettingsDestination destination_;
};

// The caption over a group of rows.
class SettingsGroupCaption : public QWidget {
    Q_OBJECT
public:
    explicit SettingsGroupCaption(QString text, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    // The space above the caption: 2 over the first result, 12 otherwise.
    void setTopPadding(int padding);
    int topPadding() const { return top_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    int top_ = 2;
};

class TarnwickSettingsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int sidebarWidth = 220;

    // The sheets the window presents for its pages; a factory makes the
    // sheet's dialog with the window as its parent (none: the request is
    // logged and nothing opens).
    struct Sheets {
        std::function<QDialog*(DesktopLegalDocument, QWidget* parent)> legalDocument;
        std::function<QDialog*(QWidget* parent)> credentialRecovery;
    };

    // `context.account` and `router` are required; the builders default to
    // standardSettingsPageBuilder.
    TarnwickSettingsView(SettingsPageContext context, DesktopSettingsRouter& router, Sheets sheets = {},
                         QWidget* parent = nullptr);
    ~TarnwickSettingsView() override;

    // Replaces the builder of one page (tests, and pages assembled elsewhere).
    void setPageBuilder(DesktopSettingsDestination destination, SettingsPageBuilder builder);

    // The search text, exactly as typed.
    QString query() const;
    void setQuery(const QString& query);
    // Writes the router's selection (nothing when it already holds it).
    void select(DesktopSettingsDestination destination);
    // Clears the search, then selects the account page.
    void openAccountPage();

    // The section the detail shows; none while the search matches nothing.
    std::optional<DesktopSettingsDestination> visibleSection() const;
    // The account holds and its workspace storage is ready.
    bool workspaceOpen() const;

    // Presents a sheet over the window (the pages' requests).
    void presentLegalDocument(DesktopLegalDocument document);
    void presentCredentialRecovery();
    QDialog* legalDocumentSheet() const { return legalSheet_; }
    QDialog* credentialRecoverySheet() const { return recoverySheet_; }
    std::optional<DesktopLegalDocument> legalDocument() const { return legalDocument_; }
    bool showsCredentialRecovery() const { return recoverySheet_ != nullptr; }

    // Parts, for tests and the benchmark.
    SettingsAccountCard* accountCard() const { return accountCard_; }
    TWSearchField* searchField() const { return search_; }
    SettingsSectionRow* row(DesktopSettingsDestination destination) const;
    SettingsGroupCaption* groupCaption(DesktopSettingsDestination destination) const;
    // The sections listed now, in order.
    QList<DesktopSettingsDestination> listedSections() const;
    QLabel* emptyListLabel() const { return emptyList_; }
    // The page layer's current content: a SettingsFormPage, the paused
    // notice, the no-results view or a placeholder page.
    QWidget* currentPage() const { return page_; }
    // The models layer while the workspace is open; none otherwise.
    QWidget* modelsLayer() const { return modelsLayer_; }
    // Identifiers of the page layer's states.
    static QString pausedNoticeName() { return QStringLiteral("settings.pausedNotice"); }
    static QString noResultsName() { return QStringLiteral("settings.noResults"); }

private:
    QWidget* buildSidebar();
    void refresh();
    void refreshList();
    void refreshDetail();
    void refreshAccountCard();
    void onAccountChanged();
    void onShowSettingsPage(const QVariant& object);
    QWidget* makePage(std::optional<DesktopSettingsDestination> section);
    QWidget* makePlaceholderPage(DesktopSettingsDestination destination);
    void ensureModelsLayer(bool present);

    SettingsPageContext context_;
    DesktopSettingsRouter& router_;
    Sheets sheets_;
    QHash<int, SettingsPageBuilder> builders_;

    SettingsAccountCard* accountCard_ = nullptr;
    TWSearchField* search_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    QHash<int, SettingsSectionRow*> rows_;
    QHash<QString, SettingsGroupCaption*> captions_;
    QLabel* emptyList_ = nullptr;

    QWidget* detail_ = nullptr;
    QStackedLayout* layers_ = nullptr;
    QPointer<QWidget> modelsLayer_;
    QPointer<QWidget> page_;
    // What the page layer shows now: the section (none: no results) and
    // whether it was built with the workspace open.
    struct PageKey {
        std::optional<DesktopSettingsDestination> section;
        bool workspaceOpen = false;
        bool operator==(const PageKey&) const = default;
    };
    std::optional<PageKey> pageKey_;

    bool workspaceWasOpen_ = false;
    std::optional<DesktopLegalDocument> legalDocument_;
    QPointer<QDialog> legalSheet_;
    QPointer<QDialog> recoverySheet_;
    DesktopScrollAppearanceBridge* scrollBridge_ = nullptr;
};

} // namespace tw
