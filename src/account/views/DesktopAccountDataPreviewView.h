#pragma once

// The account data preview: the content of the sync section's "资料目录预览"
// group on the account page. It compares the data saved on this computer
// with the account's encrypted copy held on this computer and shows the
// result as counts; it only reads, and its footnote says so. Top to bottom
// (an element whose condition fails takes no space):
//
// 1. "查看资料目录" (always; starts the catalogue preview);
// 2. "正在读取已保存资料…" while the store's data preview reads;
// 3. while the data preview has a summary: the result line (the three
//    counts once contents were compared, else "内容尚未比较"), the account's
//    counts of connections, models and conversations, "比较内容差异…" (starts
//    the content comparison; offered only after a first summary) and, when
//    any, the line of records that need completing and evidence that stays
//    on this computer;
// 4. the data preview's notice, shown as the coordinator holds it;
// 5. the footnote.
//
// Both buttons are enabled by the store's canCompareData() and start the
// store's refreshDataPreview() in a task of their own that outlives the
// view. The view keeps no state: it follows the store's changed().

#include <QWidget>

class QAbstractButton;

namespace tw {

class DesktopPersonalAccountStore;
class StyledLabel;
class TWPillButton;

class DesktopAccountDataPreviewView : public QWidget {
    Q_OBJECT
public:
    explicit DesktopAccountDataPreviewView(DesktopPersonalAccountStore& store, QWidget* parent = nullptr);

    TWPillButton* catalogueButton() const { return catalogue_; }
    TWPillButton* compareButton() const { return compare_; }
    QWidget* readingRow() const { return reading_; }
    QWidget* summaryBlock() const { return summary_; }
    StyledLabel* resultLine() const { return result_; }
    StyledLabel* countsLine() const { return counts_; }
    StyledLabel* issueLine() const { return issues_; }
    StyledLabel* noticeLine() const { return notice_; }
    StyledLabel* footnote() const { return footnote_; }

private:
    void refresh();

    DesktopPersonalAccountStore& store_;
    TWPillButton* catalogue_ = nullptr;
    QWidget* reading_ = nullptr;
    QWidget* summary_ = nullptr;
    StyledLabel* result_ = nullptr;
    StyledLabel* counts_ = nullptr;
    TWPillButton* compare_ = nullptr;
    StyledLabel* issues_ = nullptr;
    StyledLabel* notice_ = nullptr;
    StyledLabel* footnote_ = nullptr;
};

} // namespace tw
