/*
 * Checks the design system's colours, metrics, byte counts, motion and appearance choice against
 * tables of inputs and expected results. The tests build their own inputs and can run in any
 * order, and those that store a choice do so in temporary settings. Two of them touch process-wide
 * state: the byte test replaces Qt's default locale, and one appearance test installs its object
 * as the current one. Both reset this on their last line and use only EXPECT checks before it,
 * because a failed ASSERT would return early and leave the state to later tests.
 */
#include "design/AppearanceMode.h"
#include "design/DesktopAppearance.h"
#include "design/TW.h"
#include "support/TestSupport.h"

#include <QDBusVariant>
#include <QLocale>
#include <QSignalSpy>
#include <QWidget>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tw;

namespace {

// NaN makes every ordered comparison false, while infinity passes any "at least" threshold, so the
// two reach the range checks in different ways.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

TEST(DynamicColorTest, ResolvesDarkOnlyForTheDarkAppearance)
{
    const DynamicColor c = TW::dynamicColor(srgb(0x16181C), srgb(0xF5F7FA));
    EXPECT_EQ(c.resolve(ColorScheme::light), srgb(0x16181C));
    EXPECT_EQ(c.resolve(ColorScheme::dark), srgb(0xF5F7FA));
    EXPECT_EQ(c.resolve(std::nullopt), srgb(0x16181C)) << "no appearance counts as light";
    // Opacity is part of the value.
    EXPECT_NEAR(TW::card().resolve(ColorScheme::dark).alphaF(), 0.84, 0.003);
    EXPECT_EQ(TW::inkFill(), TW::ink());
}

TEST(MetricTest, RawValuesAreExactAndCaseSensitive)
{
    EXPECT_EQ(TW::metric(u"networkDown"), TW::Metric::networkDown);
    EXPECT_FALSE(TW::metric(u"CPU").has_value());
    EXPECT_FALSE(TW::metric(u"").has_value());
    // The round trip covers each listed metric: a raw value that the lookup doesn't know gives an
    // empty optional, which is unequal to m.
    for (TW::Metric m : TW::allMetrics())
        EXPECT_EQ(TW::metric(TW::rawValue(m)), m);
    EXPECT_EQ(TW::allMetrics().front(), TW::Metric::cpu);
    EXPECT_EQ(TW::allMetrics().back(), TW::Metric::gpu);
    EXPECT_EQ(TW::color(TW::Metric::gpu), TW::color(TW::Metric::networkUp));
    EXPECT_EQ(TW::softTint(TW::Metric::gpu), TW::softTint(TW::Metric::networkUp));
}

TEST(MetricTest, GradientStopsChangeToneAtTheThresholds)
{
    // The soft tint comes first and the full colour second. The tint is a plain colour, so fixed()
    // wraps it to give both halves of the pair the same type.
    const auto own = std::make_pair(DynamicColor::fixed(TW::softTint(TW::Metric::disk)), TW::color(TW::Metric::disk));
    const auto amber = std::make_pair(DynamicColor::fixed(srgb(0xE9C78A)), TW::warning());
    const auto red = std::make_pair(DynamicColor::fixed(srgb(0xF0A1AA)), TW::critical());
    struct Case {
        std::optional<double> fraction;
        std::pair<DynamicColor, DynamicColor> expected;
    };
    // Both thresholds are inclusive and nothing is rounded first: 0.7999999 keeps the metric's own
    // colours, 0.8 turns amber, 0.92 turns red. Values above 1 stay red, yet +infinity gives the
    // metric's own colours, because a reading that isn't finite counts as no reading.
    const Case cases[] = {{std::nullopt, own}, {kNaN, own}, {kInf, own}, {-kInf, own}, {-0.1, own}, {0.79, own},
                          {0.7999999, own},   {0.8, amber}, {0.919, amber}, {0.92, red}, {1.5, red}};
    for (const Case& c : cases) {
        const auto stops = TW::gradientStops(TW::Metric::disk, c.fraction);
        // -999 only labels the empty case in a failure message.
        EXPECT_EQ(stops.first, c.expected.first) << (c.fraction ? *c.fraction : -999);
        EXPECT_EQ(stops.second, c.expected.second) << (c.fraction ? *c.fraction : -999);
    }
}

TEST(MetricTest, UsageStatusWordsAndTones)
{
    struct Case {
        std::optional<double> fraction;
        const char* text;
        DynamicColor tone;
    };
    // A negative fraction is still a reading and counts as normal; an absent one or NaN gives the
    // waiting text in the neutral tone.
    const Case cases[] = {{std::nullopt, "内存等待采样", TW::neutral()}, {kNaN, "内存等待采样", TW::neutral()},
                          {-0.1, "内存正常", TW::positive()},          {0.8, "内存偏高", TW::warning()},
                          {0.92, "内存接近上限", TW::critical()},       {3.0, "内存接近上限", TW::critical()}};
    for (const Case& c : cases) {
        const auto status = TW::usageStatus(QStringLiteral("内存"), c.fraction);
        EXPECT_EQ(status.text, QString::fromUtf8(c.text));
        EXPECT_EQ(status.tone, c.tone);
    }
}

TEST(FormatBytesTest, FollowsTheCountRules)
{
    // The expected texts use a point as decimal separator. Under a system locale with a decimal
    // comma, 1.5 MB could come out as "1,5 MB".
    QLocale::setDefault(QLocale::c());
    using S = TW::ByteCountStyle;
    struct Case {
        std::int64_t bytes;
        S style;
        const char* text;
    };
    // Kilo units show no decimals, mega one and giga two, with trailing zeros dropped: 1536 / 1024
    // = 1.5 becomes "2 KiB", but 1'572'864 / 1'048'576 stays "1.5 MiB". Rounding can move a value
    // to the next unit: 999'499 is "999 KB", while 999'500 would round to 1000 KB and becomes "1
    // MB". Binary units also start at 1000, not 1024, so 1000 bytes (0.98 KiB) read "1 KiB". The
    // smallest 64-bit value is included because negating it overflows.
    const Case cases[] = {
        {0, S::memory, "0 B"},
        {-5, S::memory, "0 B"},
        {std::numeric_limits<std::int64_t>::min(), S::file, "0 B"},
        {999, S::memory, "999 B"},
        {999, S::file, "999 B"},
        {1000, S::file, "1 KB"},
        {1000, S::memory, "1 KiB"},
        {1023, S::memory, "1 KiB"},
        {1536, S::memory, "2 KiB"},
        {1499, S::file, "1 KB"},
        {1500, S::file, "2 KB"},
        {999'499, S::file, "999 KB"},
        {999'500, S::file, "1 MB"},
        {1'000'000, S::file, "1 MB"},
        {1'500'000, S::file, "1.5 MB"},
        {1'048'576, S::memory, "1 MiB"},
        {1'040'000, S::memory, "1 MiB"},
        {1'234'567'890, S::file, "1.23 GB"},
        {1'073'741'824, S::memory, "1 GiB"},
        {5'368'709'120, S::memory, "5 GiB"},
        {1'099'511'627'776, S::memory, "1 TiB"},
        {std::numeric_limits<std::int64_t>::max(), S::memory, "8 EiB"},
        {std::numeric_limits<std::int64_t>::max(), S::file, "9.22 EB"},
        {1023, S::binary, "1 KiB"},
        {270'550'000'000, S::binary, "251.97 GiB"},
        {270'550'000'000, S::file, "270.55 GB"},
        {1'572'864, S::binary, "1.5 MiB"},
        {1'000'000, S::decimal, "1 MB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TW::formatBytes(c.bytes, c.style), QString::fromLatin1(c.text)) << c.bytes;
    QLocale::setDefault(QLocale::system());
}

TEST(SpringTest, SettlesAtOneAndCriticalDampingDoesNotOvershoot)
{
    // The two literal springs add damping of exactly 1 and above 1, where the equation of a damped
    // spring has a different solution than below 1.
    for (const Spring s : {TW::fillSpring, TW::valueSpring, TW::appearSpring, TW::pressSpring, TW::selectionSpring,
                           Spring{0.28, 1.0}, Spring{0.5, 1.4}}) {
        EXPECT_DOUBLE_EQ(s.progress(0), 0);
        EXPECT_NEAR(s.progress(s.settlingDuration()), 1, 0.002);
        EXPECT_GT(s.settlingDuration(), 0.1);
    }
    // The 1e-9 allows for floating-point rounding only.
    const Spring critical{0.28, 1.0};
    for (double t = 0; t < 1; t += 0.01)
        EXPECT_LE(critical.progress(t), 1.0 + 1e-9);
    // An under-damped spring overshoots a little.
    double peak = 0;
    for (double t = 0; t < 1.5; t += 0.005)
        peak = std::max(peak, TW::pressSpring.progress(t));
    EXPECT_GT(peak, 1.0);
    // 0.05 of 0.1 is half the way. No motion is complete at time 0, where a spring still stands at
    // 0.
    EXPECT_DOUBLE_EQ(Motion::linearly(0.1).progress(0.05), 0.5);
    EXPECT_DOUBLE_EQ(Motion::none().progress(0), 1);
}

TEST(AppearanceModeTest, RawValuesTitlesAndStoredChoice)
{
    EXPECT_EQ(appearanceMode(u"dark"), AppearanceMode::dark);
    // Matching neither folds case nor trims spaces.
    for (const char* bad : {"Dark", "SYSTEM", "", "auto", " light"})
        EXPECT_FALSE(appearanceMode(QString::fromLatin1(bad)).has_value()) << bad;
    EXPECT_EQ(title(AppearanceMode::system), QStringLiteral("跟随系统"));
    EXPECT_EQ(title(AppearanceMode::light), QStringLiteral("浅色"));
    EXPECT_EQ(title(AppearanceMode::dark), QStringLiteral("深色"));
    EXPECT_FALSE(preferredColorScheme(AppearanceMode::system).has_value());

    auto settings = test::makeTemporarySettings();
    EXPECT_EQ(storedAppearanceMode(*settings), AppearanceMode::system);
    // A stored value that doesn't parse, here for its capital letter, reads as system, just like
    // no value at all.
    settings->setString(QString::fromLatin1(kAppearanceModeKey), QStringLiteral("Light"));
    EXPECT_EQ(storedAppearanceMode(*settings), AppearanceMode::system);
    storeAppearanceMode(*settings, AppearanceMode::light);
    EXPECT_EQ(settings->string(QString::fromLatin1(kAppearanceModeKey)), QStringLiteral("light"));
    EXPECT_EQ(storedAppearanceMode(*settings), AppearanceMode::light);
}

TEST(DesktopAppearanceTest, FollowsTheStoredChoiceAndTheDesktop)
{
    auto settings = test::makeTemporarySettings();
    // With both options off, the outcome depends on the overrides below and not on the desktop
    // running the test. The settings are declared first so that they outlive this object, which
    // reacts to writes to them.
    DesktopAppearance appearance(*settings, {.usePortal = false, .applyApplicationPalette = false});
    // The static queries below answer from this instance.
    DesktopAppearance::setCurrent(&appearance);
    QSignalSpy changed(&appearance, &DesktopAppearance::changed);

    appearance.setSystemColorSchemeOverride(ColorScheme::dark);
    EXPECT_EQ(appearance.mode(), AppearanceMode::system);
    EXPECT_EQ(DesktopAppearance::effectiveColorScheme(), ColorScheme::dark);
    appearance.setSystemColorSchemeOverride(ColorScheme::light);
    EXPECT_EQ(DesktopAppearance::effectiveColorScheme(), ColorScheme::light);
    // One notification for dark and one for light, so the first override must already count as a
    // change.
    EXPECT_EQ(changed.count(), 2);

    // A write of the setting from elsewhere (the settings window) applies at once.
    settings->setString(QString::fromLatin1(kAppearanceModeKey), QStringLiteral("dark"));
    EXPECT_EQ(appearance.mode(), AppearanceMode::dark);
    EXPECT_EQ(appearance.colorScheme(), ColorScheme::dark);
    EXPECT_EQ(changed.count(), 3);
    // Choosing "system" removes the forced scheme: the desktop's one shows again.
    appearance.setMode(AppearanceMode::system);
    // The light override set earlier was kept while the stored choice forced dark.
    EXPECT_EQ(appearance.colorScheme(), ColorScheme::light);
    EXPECT_EQ(settings->string(QString::fromLatin1(kAppearanceModeKey)), QStringLiteral("system"));
    // An equal value notifies nothing.
    const int before = changed.count();
    appearance.setSystemColorSchemeOverride(ColorScheme::light);
    EXPECT_EQ(changed.count(), before);

    EXPECT_FALSE(DesktopAppearance::reduceMotionEnabled());
    appearance.setReduceMotionOverride(true);
    EXPECT_TRUE(DesktopAppearance::reduceMotionEnabled());
    appearance.setReduceTransparencyOverride(true);
    EXPECT_TRUE(DesktopAppearance::reduceTransparencyEnabled());

    // A widget forced to an appearance draws in it, and so do its children.
    QWidget parent;
    QWidget child(&parent);
    setForcedColorScheme(&parent, ColorScheme::dark);
    EXPECT_EQ(colorSchemeOf(&child), ColorScheme::dark);
    setForcedColorScheme(&parent, std::nullopt);
    // With the parent's scheme cleared, the lookup falls through to the current appearance, which
    // is light.
    EXPECT_EQ(colorSchemeOf(&child), ColorScheme::light);
    // The appearance is a local object, so the static pointer must be cleared before it is
    // destroyed.
    DesktopAppearance::setCurrent(nullptr);
}

TEST(DesktopAppearanceTest, ReadsThePortalsColorSchemeValue)
{
    EXPECT_EQ(DesktopAppearance::schemeFromPortalValue(QVariant(1u)), ColorScheme::dark);
    EXPECT_EQ(DesktopAppearance::schemeFromPortalValue(QVariant(2u)), ColorScheme::light);
    EXPECT_FALSE(DesktopAppearance::schemeFromPortalValue(QVariant(0u)).has_value());
    EXPECT_FALSE(DesktopAppearance::schemeFromPortalValue(QVariant(7u)).has_value());
    // Only the numbers count; the word is refused although appearanceMode() accepts it.
    EXPECT_FALSE(DesktopAppearance::schemeFromPortalValue(QVariant(QStringLiteral("dark"))).has_value());
    // Read answers a variant in a variant.
    const QVariant nested = QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(1u)))));
    // Two wrappers surround the number, so removing a single layer would not reach it.
    EXPECT_EQ(DesktopAppearance::schemeFromPortalValue(nested), ColorScheme::dark);
}

TEST(TimingCurveTest, RunsFromZeroToOneAlongItsControls)
{
    // The numbers are the control points (0.23, 1) and (0.32, 1). At s = 0.5 each weighs 0.375 and
    // the end point 0.125, so x = 0.375 × 0.55 + 0.125 = 0.33125 and y = 0.375 × 2 + 0.125 =
    // 0.875.
    const TimingCurve quickOut{0.23, 1, 0.32, 1};
    // Controls lying on the end points make x and y equal throughout, so progress equals its
    // input.
    const TimingCurve straight{0, 0, 1, 1};
    struct Case {
        double u;
        double straight;
    };
    double previous = 0;
    // Inputs outside 0 to 1 are held at the ends. The cases must stay in ascending order, since
    // each result is compared with the one before.
    for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{0.25, 0.25}, Case{0.5, 0.5}, Case{0.9, 0.9}, Case{1, 1},
                         Case{2, 1}}) {
        EXPECT_NEAR(straight.progress(c.u), c.straight, 1e-6) << c.u;
        const double p = quickOut.progress(c.u);
        EXPECT_GE(p, previous) << "never goes back, at " << c.u;
        previous = p;
    }
    // Halfway along the curve (s = 0.5): x = 0.33125, y = 0.875. Most of the
    // way is done early, and the end is exact.
    EXPECT_NEAR(quickOut.progress(0.33125), 0.875, 1e-9);
    EXPECT_LT(quickOut.progress(0.05), quickOut.progress(0.25));
    EXPECT_EQ(quickOut.progress(1), 1);

    const Motion timed = Motion::timed(quickOut, 0.45);
    EXPECT_DOUBLE_EQ(timed.totalDuration(), 0.45);
    EXPECT_EQ(timed.progress(0.45), 1);
    EXPECT_EQ(timed.progress(0), 0);
    // 0.225 of 0.45 is half the duration, so the curve is asked at 0.5.
    EXPECT_NEAR(timed.progress(0.225), quickOut.progress(0.5), 1e-9);
}
