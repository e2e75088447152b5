#include "shell/views/MainWindow.h"

#include "design/views/DesktopChrome.h"
#include "design/views/TWSurfaces.h"
#include "design/views/TWTextControls.h"
#include "foundation/AppLanguage.h"
#include "shell/views/ServerDirectoryPage.h"
#include "terminal/views/TerminalWorkspaceView.h"

#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tw {

namespace {

QString pageTitle(const QVariant& option)
{
    return option.toInt() == int(MainWindow::Page::terminal) ? localized("终端") : localized("服务器");
}

} // namespace

MainWindow::MainWindow(ServerDirectoryStore& directory, TerminalWorkspaceStore& terminals,
                       TerminalWindowController& terminalWindows, const LinuxMonitoringStore* monitoring,
                       QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Tarnwick"));

    auto* root = new TWCanvas(this);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(32, 14, 32, 0);
    picker_ = new TWSegmented({int(Page::servers), int(Page::terminal)}, pageTitle, {}, root);
    picker_->setSelection(int(Page::servers));
    picker_->setFixedWidth(260);
    bar->addWidget(picker_);
    bar->addStretch(1);
    column->addLayout(bar);

    stack_ = new QStackedWidget(root);
    directoryPage_ = new ServerDirectoryPage(directory, monitoring, stack_);
    terminalPage_ = new TerminalWorkspaceView(terminals, &terminalWindows, stack_);
    stack_->addWidget(directoryPage_);
    stack_->addWidget(terminalPage_);
    column->addWidget(stack_, 1);
    setCentralWidget(root);

    connect(picker_, &TWSegmented::selectionChosen, this,
            [this](const QVariant& option) { showPage(Page(option.toInt())); });
    // On the terminal page the window is named after the page's title (the
    // selected session's, or "终端" on its home).
    connect(terminalPage_, &QWidget::windowTitleChanged, this, [this] { updateTitle(); });

    quitHandler_ = [] { QCoreApplication::quit(); };
    quit_ = new QAction(localized("退出"), this);
    quit_->setObjectName(QStringLiteral("quit"));
    quit_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Q), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Q)});
    quit_->setShortcutContext(Qt::WindowShortcut);
    quit_->setMenuRole(QAction::QuitRole);
    addAction(quit_);
    connect(quit_, &QAction::triggered, this, [this] {
        if (quitHandler_)
            quitHandler_();
    });

    resize(defaultSize);
    new DesktopWindowMinimumSize(this, minimumContentSize);
    new DesktopScrollAppearanceBridge(this);
}

void MainWindow::showPage(Page page)
{
    page_ = page;
    picker_->setSelection(int(page));
    stack_->setCurrentWidget(page == Page::terminal ? static_cast<QWidget*>(terminalPage_) : directoryPage_);
    updateTitle();
}

void MainWindow::updateTitle()
{
    const QString product = QStringLiteral("Tarnwick");
    const QString pageTitle = terminalPage_->windowTitle();
    setWindowTitle(page_ == Page::terminal && !pageTitle.isEmpty() ? pageTitle + QStringLiteral(" — ") + product
                                                                   : product);
}

} // namespace tw
