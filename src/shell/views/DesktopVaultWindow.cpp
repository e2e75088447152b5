#include "shell/views/DesktopVaultWindow.h"

#include "account/DesktopPersonalAccountStore.h"
#include "account/DesktopVaultCoordinator.h"
#include "account/views/DesktopVaultUnlockView.h"
#include "design/views/ContentUnavailableView.h"
#include "foundation/AppLanguage.h"

#include <QVBoxLayout>

#include <utility>

namespace tw {

DesktopVaultWindow::DesktopVaultWindow(DesktopPersonalAccountStore& store, QWidget* parent)
    : QWidget(parent, Qt::Window), store_(store)
{
    setObjectName(QString::fromLatin1(windowID));
    setWindowTitle(localized("加密资料"));
    setAttribute(Qt::WA_QuitOnClose, false);
    setMinimumSize(500, 560);
    resize(620, 740);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(&store_, &DesktopPersonalAccountStore::changed, this, &DesktopVaultWindow::follow);
    connect(&store_, &DesktopPersonalAccountStore::vaultChanged, this, &DesktopVaultWindow::follow);
    connect(&store_, &DesktopPersonalAccountStore::authenticationChanged, this, &DesktopVaultWindow::follow);
    follow();
}

DesktopVaultWindow::~DesktopVaultWindow()
{
    disconnect(&store_, nullptr, this, nullptr);
}

namespace {

// Taken off the window at once, deleted from the event loop: the change
// that replaces it may come from inside one of its own callbacks.
void retire(QWidget* content)
{
    if (!content)
        return;
    content->hide();
    content->deleteLater();
}

} // namespace

void DesktopVaultWindow::follow()
{
    // A change that arrives while the content is being replaced (a new
    // content's first refresh may announce one) is followed after it, so
    // that the window never ends with two contents.
    if (following_) {
        followAgain_ = true;
        return;
    }
    following_ = true;
    do {
        followAgain_ = false;
        showCurrent();
    } while (followAgain_);
    following_ = false;
}

void DesktopVaultWindow::showCurrent()
{
    const DesktopAccountCoordinator& account = store_.authentication();
    const bool signedIn = account.phase() == DesktopAccountPhase::authenticatedLocked && account.session();
    // A session the open window has not shown yet gets its vault at once
    // (not only once the account page asks for it); once per session, so
    // that a sign-out that drops the vault first does not bring it back.
    if (!signedIn)
        askedFor_.reset();
    else if (askedFor_ != account.session()) {
        askedFor_ = account.session();
        if (!store_.vault() || store_.vaultBinding() != account.session())
            store_.prepareVault();
    }
    DesktopVaultCoordinator* vault = signedIn ? store_.vault() : nullptr;
    if (vault) {
        if (!unlock_ || shownFor_ != vault) {
            retire(std::exchange(placeholder_, nullptr));
            retire(std::exchange(unlock_, nullptr));
            shownFor_ = vault;
            auto* content = new DesktopVaultUnlockView(*vault, this);
            unlock_ = content;
            layout()->addWidget(content);
            if (isVisible())
                content->show();
        }
    } else if (!placeholder_) {
        retire(std::exchange(unlock_, nullptr));
        shownFor_ = nullptr;
        auto* content = new ContentUnavailableView(localized("请先登录账号"), QStringLiteral("person.crop.circle"),
                                                   localized("在个人账户中登录后，打开加密资料。"), this);
        content->setObjectName(QStringLiteral("vault.signedOut"));
        placeholder_ = content;
        layout()->addWidget(content);
        if (isVisible())
            content->show();
    }
    // One content at a time: anything else the window still holds goes.
    QWidget* current = unlock_ ? static_cast<QWidget*>(unlock_.data()) : placeholder_.data();
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const bool content = qobject_cast<ContentUnavailableView*>(child) || qobject_cast<DesktopVaultUnlockView*>(child);
        if (content && child != current && !child->isHidden())
            retire(child);
    }
}

} // namespace tw
