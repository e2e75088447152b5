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
    DesktopVaultCoordinator* vault =
        store_.authentication().phase() == DesktopAccountPhase::authenticatedLocked ? store_.vault() : nullptr;
    if (vault) {
        if (unlock_ && shownFor_ == vault)
            return;
        retire(std::exchange(placeholder_, nullptr));
        retire(std::exchange(unlock_, nullptr));
        shownFor_ = vault;
        unlock_ = new DesktopVaultUnlockView(*vault, this);
        layout()->addWidget(unlock_);
        if (isVisible())
            unlock_->show();
        return;
    }
    if (placeholder_)
        return;
    retire(std::exchange(unlock_, nullptr));
    shownFor_ = nullptr;
    placeholder_ = new ContentUnavailableView(localized("请先登录账号"), QStringLiteral("person.crop.circle"),
                                              localized("在个人账户中登录后，打开加密资料。"), this);
    placeholder_->setObjectName(QStringLiteral("vault.signedOut"));
    layout()->addWidget(placeholder_);
    if (isVisible())
        placeholder_->show();
}

} // namespace tw
