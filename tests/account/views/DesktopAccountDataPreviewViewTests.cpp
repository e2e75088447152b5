// The account data preview over a real store and coordinator, the account's
// data a scripted data session whose reads follow the reader's rules: what
// shows before a preview, in a catalogue, after a comparison, while one
// runs and with a notice beside a summary; what the buttons start; and
// pictures of the states in both appearances.
#include "account/DesktopPersonalAccountStore.h"
#include "account/kit/AccountTestKit.h"
#include "account/views/DesktopAccountDataPreviewView.h"
#include "cloud/CloudTestAwait.h"
#include "cloud/vault/VaultErrors.h"
#include "design/DesignTestSupport.h"
#include "design/SheetRenderSupport.h"
#include "design/views/SheetControls.h"
#include "design/views/TWSurfaces.h"
#include "foundation/AppLanguage.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"
#include "sync/guest/DesktopCloudGuestSnapshot.h"
#include "sync/preview/DesktopCloudDataCoordinator.h"
#include "sync/preview/PreviewTestKit.h"

#include <QTest>

#include <gtest/gtest.h>

namespace tw::test {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;

// Builds a signed-in account harness and a shown view for each test. Tests steer it through fill,
// guest, issues and excludedEvidence, which the two hooks read when they are called and not in
// SetUp, so a test may set them as late as just before the press that needs them.
class DataPreviewViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the view is built, since the tests compare its texts with Chinese literals.
        setAppLanguage(QStringLiteral("zh-Hans"));
        // Called when the preview needs a session. The catalogue and the comparison after it read
        // through the same one, so fill has to be set before the first press; data keeps a handle
        // on it for gates and read counts, and is null until then.
        harness.service->dataSessions = [this] {
            data = std::make_shared<ScriptedBusinessSession>();
            if (fill)
                fill(*data);
            return data;
        };
        // Runs the makers in guest afresh for each snapshot, so a repeated comparison gets newly
        // built payloads. The stop token is not looked at, as nothing here waits.
        harness.guestSnapshot = [this](std::stop_token) -> QCoro::Task<DesktopCloudGuestSnapshot> {
            DesktopCloudGuestSnapshot snapshot;
            for (const auto& make : guest)
                snapshot.payloads.push_back(make());
            snapshot.issues = issues;
            snapshot.excludedEvidenceCount = excludedEvidence;
            co_return snapshot;
        };
        harness.signIn();
        view = std::make_unique<DesktopAccountDataPreviewView>(harness.store());
        view->resize(560, view->sizeHint().height());
        view->show();
        processPendingEvents();
    }
    void TearDown() override
    {
        // The view goes first, while the store it was built over still lives, and the events it
        // leaves behind are run before the harness is destroyed.
        view.reset();
        processPendingEvents();
    }

    DesktopPersonalAccountStore& store() { return harness.store(); }
    // isVisibleTo asks whether the widget would show if the view did, so the answer does not
    // depend on the view itself being on screen.
    bool shows(QWidget* widget) const { return widget->isVisibleTo(view.get()); }
    void press(QAbstractButton* button)
    {
        // A mouse click on a disabled button does nothing, and the test would go on to read a
        // state that was not started. A failed assertion leaves press() and not the calling test.
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void waitIdle()
    {
        // Idle takes three conditions: the preview exists, it is not busy, and the store is not
        // comparing. The events run afterwards let the view take up the final state before its
        // widgets are read.
        ASSERT_TRUE(waitUntil(
            [this] { return store().dataPreview() && !store().dataPreview()->busy() && !store().isComparingData(); },
            30000));
        processPendingEvents();
    }

    std::function<void(ScriptedBusinessSession&)> fill;
    std::vector<std::function<VaultPayload()>> guest;
    std::vector<DesktopCloudMigrationIssue> issues;
    qint64 excludedEvidence = 0;
    std::shared_ptr<ScriptedBusinessSession> data;
    AccountHarness harness{true, {}, true};
    std::unique_ptr<DesktopAccountDataPreviewView> view;
};

TEST_F(DataPreviewViewTest, BeforeAnyPreviewOnlyTheCatalogueButtonAndTheFootnoteShow)
{
    EXPECT_TRUE(shows(view->catalogueButton()));
    EXPECT_TRUE(view->catalogueButton()->isEnabled());
    EXPECT_EQ(view->catalogueButton()->objectName(), QStringLiteral("account.dataPreview"));
    EXPECT_EQ(view->catalogueButton()->text(), QStringLiteral("查看资料目录"));
    EXPECT_FALSE(shows(view->readingRow()));
    EXPECT_FALSE(shows(view->summaryBlock()));
    EXPECT_FALSE(shows(view->noticeLine()));
    EXPECT_TRUE(shows(view->footnote()));
    EXPECT_EQ(view->footnote()->text(),
              QStringLiteral("预览只读取已保存的本机资料与此电脑的账户加密副本，不会上传或覆盖连接。保险库需先解锁。"));
}

TEST_F(DataPreviewViewTest, ACatalogueOfAnEmptyAccountShowsZerosAndOffersTheComparison)
{
    press(view->catalogueButton());
    waitIdle();
    ASSERT_TRUE(shows(view->summaryBlock()));
    EXPECT_EQ(view->resultLine()->text(), QStringLiteral("内容尚未比较"));
    EXPECT_EQ(view->countsLine()->text(), QStringLiteral("账户目录记录（含删除标记）：连接 0 · 模型 0 · 对话 0"));
    EXPECT_TRUE(shows(view->compareButton()));
    EXPECT_EQ(view->compareButton()->objectName(), QStringLiteral("account.compareDataContent"));
    EXPECT_TRUE(view->compareButton()->isEnabled());
    EXPECT_FALSE(shows(view->issueLine()));
    EXPECT_FALSE(shows(view->noticeLine()));
    EXPECT_EQ(harness.service->calls(QStringLiteral("dataSession")), 1);
}

TEST_F(DataPreviewViewTest, AComparisonShowsItsCountsTheIssueLineAndNoOtherKinds)
{
    fill = [](ScriptedBusinessSession& s) {
        s.add(DesktopCloudBusinessPayload(connectionRecord(objectID(4), "web-01")));
        s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(1), "same")));
        s.add(DesktopCloudBusinessPayload(modelProfileRecord(objectID(6), "main")));
        s.add(DesktopCloudBusinessPayload(taskReceiptRecord(objectID(7), "receipt")));
    };
    // Compared by object: 1 is equal on both sides (same 1), 2 is only here (new 1), and 4 differs
    // in its name (to choose 1). Model profile 6 exists only in the account, so it counts in
    // countsLine but not in resultLine.
    guest = {
        [] { return VaultPayload(conversationRecord(objectID(1), "same")); },
        [] { return VaultPayload(conversationRecord(objectID(2), "new")); },
        [] { return VaultPayload(connectionRecord(objectID(4), "web-01 (here)")); },
    };
    excludedEvidence = 2;
    press(view->catalogueButton());
    waitIdle();
    EXPECT_EQ(view->countsLine()->text(), QStringLiteral("账户目录记录（含删除标记）：连接 1 · 模型 1 · 对话 1"))
        << "task receipts appear nowhere";
    press(view->compareButton());
    waitIdle();
    ASSERT_TRUE(shows(view->summaryBlock())) << view->noticeLine()->text().toStdString();
    EXPECT_EQ(view->resultLine()->text(), QStringLiteral("本机新增 1 项 · 相同 1 项 · 需选择 1 项"));
    EXPECT_EQ(view->countsLine()->text(), QStringLiteral("账户有效记录：连接 1 · 模型 1 · 对话 1"));
    ASSERT_TRUE(shows(view->issueLine()));
    EXPECT_EQ(view->issueLine()->text(), QStringLiteral("0 项需要补充或核对，2 条本机执行证据保留在此电脑。"));
}

TEST_F(DataPreviewViewTest, WhileAComparisonRunsBothButtonsAreOffAndTheEarlierSummaryIsGone)
{
    press(view->catalogueButton());
    waitIdle();
    const auto gate = std::make_shared<CallGate>();
    // Set after the catalogue has finished, so its read, the first snapshot, went through and the
    // comparison's read, the second, is the one held. Waiting for snapshots == 2 makes sure that
    // read has begun before the widgets are checked.
    data->snapshotGate = gate;
    press(view->compareButton());
    ASSERT_TRUE(waitUntil([this] { return data->snapshots == 2; }, 30000));
    processPendingEvents();
    EXPECT_TRUE(shows(view->readingRow()));
    EXPECT_FALSE(shows(view->summaryBlock()));
    EXPECT_FALSE(view->catalogueButton()->isEnabled());
    EXPECT_FALSE(view->compareButton()->isEnabled());
    gate->open();
    waitIdle();
    EXPECT_FALSE(shows(view->readingRow()));
    EXPECT_TRUE(view->catalogueButton()->isEnabled());
}

TEST_F(DataPreviewViewTest, ASummaryAndANoticeShowTogetherTheSummaryFirst)
{
    fill = [](ScriptedBusinessSession& s) {
        // The second argument gives the record a size of 20 MiB while the payload itself stays
        // small. That is over the comparison's budget, so the result line still says the content
        // is not compared.
        s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(1), "huge")), 20 * MiB);
    };
    press(view->catalogueButton());
    waitIdle();
    press(view->compareButton());
    waitIdle();
    ASSERT_TRUE(shows(view->summaryBlock()));
    ASSERT_TRUE(shows(view->noticeLine()));
    EXPECT_EQ(view->noticeLine()->text(),
              QStringLiteral("内容超过本次读取预算，差异尚未比较完整。下方仅显示目录记录，本机资料未改变。"));
    EXPECT_EQ(view->resultLine()->text(), QStringLiteral("内容尚未比较"));
    EXPECT_LT(view->summaryBlock()->geometry().top(), view->noticeLine()->geometry().top());
}

// --- pictures ------------------------------------------------------------------------------------

class DataPreviewViewRender : public DataPreviewViewTest, public ::testing::WithParamInterface<ColorScheme> {
protected:
    // Being a member, it puts the appearance in force before SetUp builds the view.
    ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

TEST_P(DataPreviewViewRender, EveryState)
{
    const QString scheme = GetParam() == ColorScheme::dark ? QStringLiteral("dark") : QStringLiteral("light");
    // States can differ in height, so the view is fitted again and laid out before it is drawn.
    // renderSheet gets a name such as data-preview-compared-dark; the returned grab is for
    // comparing states within the test.
    const auto picture = [&](const char* name) {
        view->resize(560, view->sizeHint().height());
        processPendingEvents();
        renderSheet(view.get(), QStringLiteral("account"),
                    QStringLiteral("data-preview-%1-%2").arg(QString::fromLatin1(name), scheme), GetParam());
        return view->grab().toImage();
    };
    const QImage empty = picture("not-loaded");

    fill = [](ScriptedBusinessSession& s) {
        s.add(DesktopCloudBusinessPayload(connectionRecord(objectID(4), "web-01")));
        s.add(DesktopCloudBusinessPayload(conversationRecord(objectID(1), "same")));
    };
    guest = {[] { return VaultPayload(conversationRecord(objectID(1), "same")); },
             [] { return VaultPayload(conversationRecord(objectID(2), "new")); }};
    issues = {{DesktopCloudMigrationIssue::Source::rdp, 0,
               DesktopCloudMigrationIssue::Reason::credentialMetadataRequired}};
    excludedEvidence = 3;
    press(view->catalogueButton());
    waitIdle();
    const QImage catalogue = picture("catalogue");
    EXPECT_NE(catalogue, empty);

    press(view->compareButton());
    waitIdle();
    const QImage compared = picture("compared");
    EXPECT_NE(compared, catalogue);

    const auto gate = std::make_shared<CallGate>();
    data->snapshotGate = gate;
    press(view->catalogueButton());
    // Catalogue, comparison and this second catalogue make three reads of the same session. The
    // picture is taken while the third is held, hence no waitIdle() before it.
    ASSERT_TRUE(waitUntil([this] { return data->snapshots == 3; }, 30000));
    const QImage reading = picture("reading");
    EXPECT_NE(reading, empty) << "the reading row shows";
    gate->open();
    waitIdle();

    // The notice, in the notice's colour on the canvas.
    harness.service->dataSessions = [] {
        auto session = std::make_shared<ScriptedBusinessSession>();
        session->snapshotFailure = std::make_exception_ptr(VaultKeyError::locked());
        return session;
    };
    // The preview still holds the earlier session; resetting it makes the next press go to the
    // replaced factory, whose session fails its read with the locked error.
    store().dataPreview()->reset();
    press(view->catalogueButton());
    waitIdle();
    ASSERT_TRUE(shows(view->noticeLine()));
    const QImage notice = picture("notice");
    EXPECT_NE(notice, empty);
}

INSTANTIATE_TEST_SUITE_P(Appearances, DataPreviewViewRender, ::testing::Values(ColorScheme::light, ColorScheme::dark));

} // namespace
} // namespace tw::test
