// The AI model page as the settings window shows it: the models layer is the
// model settings form over the program's store (the placeholder only
// without one), laid into the page's grouped sections, and its pictures in
// both appearances, with the load error line in the amber of each.
#include "ai/models/AIModelCredentialStore.h"
#include "ai/models/AIModelSettingsStore.h"
#include "ai/views/AIModelSettingsSection.h"
#include "design/ColorScheme.h"
#include "design/SheetRenderSupport.h"
#include "design/TW.h"
#include "design/views/ContentUnavailableView.h"
#include "design/views/SheetControls.h"
#include "foundation/Async.h"
#include "foundation/MemorySecretStore.h"
#include "foundation/SettingsStore.h"
#include "account/kit/AccountTestKit.h"
#include "shell/SettingsRouter.h"
#include "shell/views/settings/ModelsSettingsPage.h"
#include "shell/views/settings/SettingsFormPage.h"
#include "shell/views/settings/SettingsPageContext.h"
#include "shell/views/settings/TarnwickSettingsView.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace tw;

namespace {

using D = DesktopSettingsDestination;

struct ModelStore {
    std::shared_ptr<SettingsStore> defaults = test::makeTemporarySettings();
    // Must stay declared after defaults: members are initialized in declaration order, and this
    // initializer reads defaults.
    AIModelSettingsStore store{defaults,
                               std::make_shared<AIModelCredentialStore>(std::make_shared<MemorySecretStore>()),
                               [](AIModelConfiguration configuration, QString) -> QCoro::Task<AIModelToolVerification> {
                                   // The result carries the fingerprint of the very configuration
                                   // it was handed, so it describes that configuration and not an
                                   // earlier one.
                                   co_return AIModelToolVerification{AIModelToolCapability::supported,
                                                                     configuration.fingerprint(), Date::now()};
                               },
                               [](AIModelConfiguration, QString) -> QCoro::Task<> { co_return; }};
};

// The share of the pixels in `area` close to `color`.
double shareOf(const QImage& picture, QRgb color, QRect area)
{
    // One known pixel format, whatever the platform's grab delivers.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    qint64 hits = 0;
    // QRect's bottom() and right() are inclusive, hence <=. A 10x4 area at (5, 2) visits x 5 to 14
    // and y 2 to 5, which is the 40 pixels the division below counts.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            hits += test::colorsClose(image.pixel(x, y), color, 24);
    // An empty area gives 0.0 / 0.0, which is NaN. Every > comparison with NaN is false, so a
    // label without size fails the checks instead of passing them.
    return double(hits) / double(qint64(area.width()) * area.height());
}

} // namespace

TEST(ModelsSettingsPage, TheModelsLayerIsTheFormOverTheProgramsStore)
{
    ModelStore models;
    for (const bool withStore : {true, false}) {
        SCOPED_TRACE(withStore ? "with the store" : "without");
        // The account, router and context settings are made before the view, so they are destroyed
        // after it; the view works with references and pointers to them.
        test::AccountHarness account;
        DesktopSettingsRouter router;
        SettingsPageContext context;
        context.defaults = test::makeTemporarySettings();
        context.account = &account.store();
        // In the second pass modelSettings keeps its default, and that alone selects the
        // placeholder.
        if (withStore)
            context.modelSettings = &models.store;
        TarnwickSettingsView view(std::move(context), router);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.select(D::models);
        QCoreApplication::processEvents();
        QWidget* layer = view.modelsLayer();
        ASSERT_NE(layer, nullptr);
        EXPECT_TRUE(layer->isVisible());
        // The cast yields null for a layer of another type, so the same pointer serves both
        // passes: null is expected without the store and required to be non-null with it.
        auto* page = qobject_cast<SettingsFormPage*>(layer);
        if (!withStore) {
            EXPECT_EQ(page, nullptr);
            EXPECT_NE(qobject_cast<ContentUnavailableView*>(layer), nullptr);
            continue;
        }
        ASSERT_NE(page, nullptr);
        QStringList headers;
        for (SettingsFormSection* section : page->sections())
            headers.append(section->header());
        // Comparing the whole list fixes the order as well as the titles; the at(2) check below
        // relies on the own-key section being third.
        EXPECT_EQ(headers, (QStringList{QStringLiteral("Tarnwick 官方 AI"), QStringLiteral("设备访问"),
                                        QStringLiteral("自带 API Key")}));
        auto* section = page->findChild<AIModelSettingsSection*>();
        ASSERT_NE(section, nullptr);
        EXPECT_TRUE(section->isLoaded()) << "filled when the page appeared";
        // The form's rows sit in the page's third card.
        EXPECT_TRUE(page->sections().at(2)->isAncestorOf(section->modelField()));
    }
}

TEST(ModelsSettingsPage, PaintsInBothAppearances)
{
    // Store, account and page are built anew for each appearance, so nothing set in the light pass
    // reaches the dark one.
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        ModelStore models;
        AIModelConfiguration profile;
        profile.id = QUuid::createUuid();
        profile.provider = QStringLiteral("openai");
        profile.endpoint = *AIModelEndpoint::fromText(QStringLiteral("https://api.openai.com/v1"));
        profile.model = QStringLiteral("gpt-4.1");
        profile.name = QStringLiteral("工作");
        // The save is waited for, so the profile is stored before the page is built over the
        // store.
        waitFor(models.store.saveVerified(profile, QStringLiteral("sk-render-0123456789")));
        models.store.ensureOfficialProfile();
        // No load has failed here; the text is set directly so that the error row has something to
        // show.
        models.store.setLoadError(QStringLiteral("模型配置数据无法读取；请恢复备份或重新配置。"));

        test::AccountHarness account;
        SettingsPageContext context;
        // The page shares the settings object the model store was built on, unlike the test above,
        // which gives the context its own.
        context.defaults = models.defaults;
        context.account = &account.store();
        context.modelSettings = &models.store;
        SettingsFormPage page(D::models);
        buildModelsPage(page, context);
        page.resize(760, 1400);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        auto* section = page.findChild<AIModelSettingsSection*>();
        ASSERT_NE(section, nullptr);
        section->advancedToggle()->click();
        test::processPendingEvents();
        // The colour check samples this row's label, so a hidden row has to stop the test here.
        ASSERT_TRUE(section->loadErrorRow()->isVisible());
        ASSERT_TRUE(section->statusRow()->isVisible());

        const QString name =
            QStringLiteral("settings-models-%1").arg(scheme == ColorScheme::light ? QStringLiteral("light") : QStringLiteral("dark"));
        test::renderSheet(&page, QStringLiteral("shell"), name, scheme);
        test::expectNoSqueezedLabels(&page);

        // The load error line is drawn in the appearance's amber.
        setForcedColorScheme(&page, scheme);
        page.setPalette(DesktopAppearance::palette(scheme));
        const QImage picture = page.grab().toImage();
        // The override is needed only while grab() paints, so it is lifted as soon as the picture
        // exists.
        setForcedColorScheme(&page, std::nullopt);
        StyledLabel* error = section->loadErrorLabel();
        // Widget geometry is in logical pixels, the grabbed image in device pixels. At a ratio of
        // 2, a label at (20, 30) sized 100x16 is sampled at (40, 60) sized 200x32.
        const QRect area(error->mapTo(&page, QPoint(0, 0)) * picture.devicePixelRatio(),
                         error->size() * picture.devicePixelRatio());
        const QColor amber = TW::warning().resolve(scheme);
        // Glyphs cover little of their rectangle, so the threshold is low: in a 300x16 area, 4800
        // pixels, more than 48 must be close to the amber.
        EXPECT_GT(shareOf(picture, amber.rgb(), area), 0.01) << "no amber text in the load error line";
        const QColor otherAmber =
            TW::warning().resolve(scheme == ColorScheme::light ? ColorScheme::dark : ColorScheme::light);
        // The tolerance of 24 could let some pixels match both ambers, so the right one must also
        // match strictly more of them; a tie fails.
        EXPECT_GT(shareOf(picture, amber.rgb(), area), shareOf(picture, otherAmber.rgb(), area))
            << "drawn in the other appearance's amber";
    }
}
