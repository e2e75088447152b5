#include "docker/views/DockerLogsView.h"

#include "docker/DockerStore.h"

#include "design/SymbolImage.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "foundation/AppLanguage.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace tw {

const QList<int>& DockerLogsView::lineCountChoices()
{
    static const QList<int> choices{200, 500, 1000, 5000};
    return choices;
}

DockerLogsView::DockerLogsView(ManagedServer server, DockerContainer container, DockerStore& store, QWidget* parent)
    : SheetDialog(parent), server_(std::move(server)), container_(std::move(container)), store_(store)
{
    setWindowTitle(localized("%@ 日志", {container_.name}));
    setMinimumSize(760, 520);

    auto* toolbar = new QWidget;
    auto* row = new QHBoxLayout(toolbar);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    auto* symbol = new QLabel;
    symbol->setPixmap(SymbolImage::pixmap(QStringLiteral("doc.text.magnifyingglass"), 20,
                                          TW::accent().resolve(ColorScheme::light), devicePixelRatioF()));
    row->addWidget(symbol);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(new StyledLabel(localized("%@ 日志", {container_.name}), TextStyle::headline));
    titles->addWidget(new StyledLabel(container_.image, TextStyle::caption, TW::systemSecondary()));
    row->addLayout(titles);
    row->addStretch(1);
    row->addWidget(new QLabel(localized("行数")));
    picker_ = new QComboBox;
    for (int count : lineCountChoices())
        picker_->addItem(localized("%lld 行", {qint64(count)}), count);
    picker_->setCurrentIndex(int(lineCountChoices().indexOf(initialLineCount)));
    picker_->setFixedWidth(120);
    connect(picker_, &QComboBox::activated, this, [this](int index) { setLineCount(picker_->itemData(index).toInt()); });
    row->addWidget(picker_);
    auto* refresh = new QPushButton(QIcon(SymbolImage::pixmap(QStringLiteral("arrow.clockwise"), 14,
                                                              TW::ink().resolve(ColorScheme::light), devicePixelRatioF())),
                                    localized("刷新"));
    refresh->setAutoDefault(false);
    connect(refresh, &QPushButton::clicked, this, &DockerLogsView::reload);
    refresh_ = refresh;
    row->addWidget(refresh);
    auto* done = new QPushButton(localized("完成"));
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(done);
    setPrimaryButton(done);

    text_ = new QPlainTextEdit;
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setFont(TWFont::style(TextStyle::callout, QFont::Normal, FontDesign::monospaced));
    text_->setFrameShape(QFrame::NoFrame);
    text_->document()->setDocumentMargin(16);
    failure_ = new ContentUnavailableView(localized("无法读取日志"), QStringLiteral("exclamationmark.triangle"), QString());

    auto* body = new QWidget;
    content_ = new QStackedLayout(body);
    content_->addWidget(text_);
    content_->addWidget(failure_);

    auto* divider = new SheetDivider;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar);
    layout->addWidget(divider);
    layout->addWidget(body, 1);
    applyState();
}

void DockerLogsView::showEvent(QShowEvent* event)
{
    SheetDialog::showEvent(event);
    if (!started_) {
        started_ = true;
        reload();
    }
}

void DockerLogsView::setLineCount(int count)
{
    if (count == lineCount_)
        return;
    lineCount_ = count;
    picker_->setCurrentIndex(int(lineCountChoices().indexOf(count)));
    reload();
}

void DockerLogsView::reload()
{
    errorMessage_.reset();
    DockerStore* store = &store_;
    const ManagedServer server = server_;
    const QString containerID = container_.id;
    const int tail = lineCount_;
    work_.start(
        [store, server, containerID, tail](std::stop_token stop) -> QCoro::Task<QString> {
            const std::shared_ptr<DockerService> service = store->service();
            QCoro::Task<DockerConnection> asking = store->connection(server, stop);
            DockerConnection connection = co_await std::move(asking);
            QCoro::Task<QString> reading = service->logs(containerID, tail, std::move(connection), stop);
            co_return co_await std::move(reading);
        },
        [this](QString text) {
            output_ = std::move(text);
            applyState();
        },
        [this](const std::exception& error) {
            errorMessage_ = DockerError::classify(error).displayMessage();
            applyState();
        });
    applyState();
}

QString DockerLogsView::shownText() const
{
    if (!output_.isEmpty())
        return output_;
    return isLoading() ? localized("正在读取 Docker 日志…") : QString();
}

bool DockerLogsView::showsError() const
{
    return errorMessage_.has_value();
}

void DockerLogsView::applyState()
{
    refresh_->setEnabled(!isLoading());
    if (errorMessage_) {
        delete failure_;
        failure_ = new ContentUnavailableView(localized("无法读取日志"), QStringLiteral("exclamationmark.triangle"),
                                              *errorMessage_);
        content_->addWidget(failure_);
        content_->setCurrentWidget(failure_);
        return;
    }
    content_->setCurrentWidget(text_);
    const QString shown = shownText();
    if (text_->toPlainText() != shown)
        text_->setPlainText(shown);
}

} // namespace tw
