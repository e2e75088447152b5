/*
 * Builds the whole column once in the constructor; afterwards only visibility, enabled state and
 * texts change. A click starts a store refresh in a detached coroutine and gets nothing back from
 * it. Results arrive through the store's two signals, which both lead to refresh(), and that reads
 * everything anew from the store, so repeated signals do no harm. The store is held by reference
 * and has to outlive the view.
 */
#include "account/views/DesktopAccountDataPreviewView.h"

#include "account/DesktopPersonalAccountStore.h"
#include "design/TW.h"
#include "design/TWFont.h"
#include "design/views/SheetControls.h"
#include "design/views/TWProgressSpinner.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "sync/preview/DesktopCloudDataCoordinator.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace tw {

namespace {

// Plain text is set explicitly so that markup characters in a shown string, such as the
// coordinator's notice, appear literally instead of being taken for rich text.
StyledLabel* wrappedLabel(TextStyle style, std::optional<DynamicColor> color, QWidget* parent)
{
    auto* label = new StyledLabel(QString(), style, std::move(color), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// A preview outlives the page that started it: the store is the program's.
void startRefresh(DesktopPersonalAccountStore& store, bool comparingContent)
{
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // parameters into its frame, whereas captures would stay in the lambda object, which is gone
    // once startRefresh() returns.
    auto run = [](QPointer<DesktopPersonalAccountStore> target, bool comparing) -> QCoro::Task<void> {
        if (target)
            co_await target->refreshDataPreview(comparing);
    };
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // Task object, so the click handler returns as soon as the refresh first suspends.
    run(QPointer<DesktopPersonalAccountStore>(&store), comparingContent);
}

} // namespace

DesktopAccountDataPreviewView::DesktopAccountDataPreviewView(DesktopPersonalAccountStore& store, QWidget* parent)
    : QWidget(parent), store_(store)
{
    setObjectName(QStringLiteral("account.dataPreviewContent"));
    auto* layout = new QVBoxLayout(this);
    // The group that holds the preview gives the column its padding.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    catalogue_ = new TWPillButton(localized("查看资料目录"),
                                  {.role = TWPillRole::secondary, .compact = true, .symbol = QStringLiteral("doc.on.doc")},
                                  this);
    catalogue_->setObjectName(QStringLiteral("account.dataPreview"));
    layout->addWidget(catalogue_, 0, Qt::AlignLeft);
    connect(catalogue_, &QAbstractButton::clicked, this, [this] { startRefresh(store_, false); });

    reading_ = new QWidget(this);
    reading_->setObjectName(QStringLiteral("account.dataPreviewReading"));
    auto* readingLayout = new QHBoxLayout(reading_);
    readingLayout->setContentsMargins(0, 0, 0, 0);
    readingLayout->setSpacing(8);
    readingLayout->addWidget(new TWProgressSpinner(14, reading_));
    auto* readingText = wrappedLabel(TextStyle::callout, TW::inkSecondary(), reading_);
    readingText->setText(localized("正在读取已保存资料…"));
    readingLayout->addWidget(readingText, 1);
    layout->addWidget(reading_);

    summary_ = new QWidget(this);
    summary_->setObjectName(QStringLiteral("account.dataPreviewSummary"));
    auto* summaryLayout = new QVBoxLayout(summary_);
    summaryLayout->setContentsMargins(0, 0, 0, 0);
    summaryLayout->setSpacing(8);
    result_ = wrappedLabel(TextStyle::body, TW::ink(), summary_);
    result_->setObjectName(QStringLiteral("account.dataPreviewResult"));
    summaryLayout->addWidget(result_);
    counts_ = wrappedLabel(TextStyle::caption, TW::inkSecondary(), summary_);
    counts_->setObjectName(QStringLiteral("account.dataPreviewCounts"));
    summaryLayout->addWidget(counts_);
    // A child of summary_, so it appears and disappears with that block; refresh() has to set only
    // its enabled state.
    compare_ = new TWPillButton(localized("比较内容差异…"), {.role = TWPillRole::secondary, .compact = true}, summary_);
    compare_->setObjectName(QStringLiteral("account.compareDataContent"));
    summaryLayout->addWidget(compare_, 0, Qt::AlignLeft);
    connect(compare_, &QAbstractButton::clicked, this, [this] { startRefresh(store_, true); });
    issues_ = wrappedLabel(TextStyle::caption, TW::inkSecondary(), summary_);
    issues_->setObjectName(QStringLiteral("account.dataPreviewIssues"));
    summaryLayout->addWidget(issues_);
    layout->addWidget(summary_);

    notice_ = wrappedLabel(TextStyle::callout, TW::inkSecondary(), this);
    notice_->setObjectName(QStringLiteral("account.dataPreviewNotice"));
    layout->addWidget(notice_);

    footnote_ = wrappedLabel(TextStyle::caption, TW::inkSecondary(), this);
    footnote_->setObjectName(QStringLiteral("account.dataPreviewFootnote"));
    footnote_->setText(
        localized("预览只读取已保存的本机资料与此电脑的账户加密副本，不会上传或覆盖连接。保险库需先解锁。"));
    layout->addWidget(footnote_);

    // With `this` as the receiver both connections end with the view, while a refresh it started
    // may still be running in the store.
    connect(&store_, &DesktopPersonalAccountStore::changed, this, &DesktopAccountDataPreviewView::refresh);
    connect(&store_, &DesktopPersonalAccountStore::dataPreviewChanged, this, &DesktopAccountDataPreviewView::refresh);
    // Signals report only later changes, so the state the store already has is read here. Without
    // this call the reading row and the empty labels would show until the next signal.
    refresh();
}

void DesktopAccountDataPreviewView::refresh()
{
    const bool enabled = store_.canCompareData();
    catalogue_->setEnabled(enabled);
    compare_->setEnabled(enabled);

    // May be null. Each use below allows for that, and a null preview hides the reading row, the
    // summary block and the notice while the buttons still follow the store.
    const DesktopCloudDataCoordinator* preview = store_.dataPreview();
    reading_->setVisible(preview && preview->busy());

    const std::optional<DesktopCloudPreviewSummary> summary =
        preview ? preview->summary() : std::optional<DesktopCloudPreviewSummary>();
    summary_->setVisible(summary.has_value());
    // Without a summary the labels keep their old texts, which stay unseen inside the hidden block
    // and are written again before it is next painted.
    if (summary) {
        // The casts match the %lld placeholders, which are filled in order: 3 new, 12 identical
        // and 1 conflicting give "本机新增 3 项 · 相同 12 项 · 需选择 1 项".
        if (summary->contentCompared)
            result_->setText(localized("本机新增 %lld 项 · 相同 %lld 项 · 需选择 %lld 项",
                                       {(long long)summary->newCount, (long long)summary->identicalCount,
                                        (long long)summary->conflictCount}));
        else
            result_->setText(localized("内容尚未比较"));
        // The same accountCount() calls feed the line in both cases, so this label alone tells the
        // reader what is counted: valid records after a comparison, catalogue records including
        // deletion markers before it. It fills the %@ of the next text.
        const QString scope =
            summary->contentCompared ? localized("账户有效记录") : localized("账户目录记录（含删除标记）");
        counts_->setText(localized("%@：连接 %lld · 模型 %lld · 对话 %lld",
                                   {scope, (long long)summary->accountCount(VaultObjectKind::connection),
                                    (long long)summary->accountCount(VaultObjectKind::modelProfile),
                                    (long long)summary->accountCount(VaultObjectKind::conversation)}));
        // Either count is enough to show the line, and the other is then printed as zero: no
        // issues and 2 pieces of evidence read "0 项…，2 条…".
        const bool hasIssues = summary->issueCount > 0 || summary->excludedEvidenceCount > 0;
        issues_->setVisible(hasIssues);
        if (hasIssues)
            issues_->setText(localized("%lld 项需要补充或核对，%lld 条本机执行证据保留在此电脑。",
                                       {(long long)summary->issueCount, (long long)summary->excludedEvidenceCount}));
    }

    // The coordinator's notice is already in the current language.
    const std::optional<QString> notice = preview ? preview->notice() : std::optional<QString>();
    // Independent of the summary: the notice can stand alone when there is none, or below one that
    // is still shown.
    notice_->setVisible(notice.has_value());
    if (notice)
        notice_->setText(*notice);
}

} // namespace tw
