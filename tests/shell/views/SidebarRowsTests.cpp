// The sidebar's painted rows: the rules they draw by (availability, chevron,
// label layout, texts) and pictures of every row and of the whole sidebar in
// both appearances, written to $TW_BUILD_DIR/render/shell/.

#include "design/DesignTestSupport.h"
#include "design/TW.h"
#include "design/views/Painting.h"
#include "shell/NavigationCoordinator.h"
#include "shell/views/ServerGroupRow.h"
#include "shell/views/ServerSidebar.h"
#include "shell/views/SidebarRows.h"
#include "support/RenderSupport.h"
#include "shell/views/SidebarTestSupport.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

using namespace tw;

namespace {

using Row = SidebarPresentation::Row;
using Status = SidebarPresentation::Status;

// The icon is the same for every row made here, so tests vary only the title, subtitle and status.
// The title is decoded as UTF-8 because several are Chinese.
Row row(const char* title, std::optional<QString> subtitle = std::nullopt, std::optional<Status> status = std::nullopt)
{
    return Row{QString::fromUtf8(title), std::move(subtitle), QStringLiteral("shippingbox"), status};
}

// Creates the directory with any missing parents, since QImage::save() does not do so and would
// simply fail. An existing directory is fine.
QString renderDirectory()
{
    const QString dir = qEnvironmentVariable("TW_BUILD_DIR", test::scratchDirectory()) + QStringLiteral("/render/shell");
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// The cases fix an order of precedence. A reachable or unreachable transport overrides the stored
// flag; with an unknown transport, available access or an offline issue decides; the stored flag
// counts only when the status says nothing. A refused certificate or login turns a reachable
// server into a blocked one.
TEST(SidebarRows, AvailabilityFollowsTheRuntimeStatusThenTheStoredReachability)
{
    using T = ServerTransportPhase;
    using A = ServerAccessPhase;
    using D = ServerDataPhase;
    // Only the transport is set; the other phases keep their defaults, so this status carries no
    // verdict of its own and the stored flag decides.
    ServerRuntimeStatus checking;
    checking.transport = T::checking;
    struct Case {
        const char* label;
        std::optional<ServerRuntimeStatus> status;
        std::optional<bool> legacy;
        ServerAvailability expected;
        const char* text;
    } cases[] = {
        {"nothing known", std::nullopt, std::nullopt, ServerAvailability::notYetProbed, "尚未检测"},
        {"no status, stored offline", std::nullopt, false, ServerAvailability::offline, "离线"},
        {"no status, stored online", std::nullopt, true, ServerAvailability::online, "在线"},
        {"checking without more falls back", checking, std::nullopt, ServerAvailability::notYetProbed, "尚未检测"},
        {"checking, stored online", checking, true, ServerAvailability::online, "在线"},
        {"reachable beats stored offline", test::runtimeStatus(D::unavailable, A::unknown, T::reachable), false,
         ServerAvailability::online, "在线"},
        {"unreachable beats current data", test::runtimeStatus(D::current, A::available, T::unreachable), true,
         ServerAvailability::offline, "离线"},
        {"access available while unknown", test::runtimeStatus(D::unavailable, A::available), false,
         ServerAvailability::online, "在线"},
        {"offline issue", test::runtimeStatus(D::unavailable, A::failed, T::unknown,
                                              ServerRuntimeIssue{ServerRuntimeIssueKind::offline, QStringLiteral("x")}),
         true, ServerAvailability::offline, "离线"},
        {"reachable, certificate refused", test::runtimeStatus(D::stale, A::tlsFailed, T::reachable), true,
         ServerAvailability::blocked, "访问受阻"},
        {"reachable, login refused", test::runtimeStatus(D::unavailable, A::authorizationRequired, T::reachable),
         std::nullopt, ServerAvailability::blocked, "访问受阻"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both arguments are optional: no status and no stored flag together must give "not yet
        // probed", not "offline".
        const ServerAvailability availability = serverAvailability(c.status, c.legacy);
        EXPECT_EQ(availability, c.expected);
        EXPECT_EQ(availabilityLabel(availability), QString::fromUtf8(c.text));
    }
}

TEST(SidebarRows, ChevronShowsWhileExpandedHoveredOrSelectedAndKeepsItsSlot)
{
    // Any one of the three conditions is enough to show the chevron, so each is tried alone next
    // to the case with none.
    struct Case {
        bool expanded, hovering, selected;
        double opacity;
    } cases[] = {
        {false, false, false, 0}, {true, false, false, 1}, {false, true, false, 1}, {false, false, true, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServerGroupRow::chevronOpacity(c.expanded, c.hovering, c.selected), c.opacity);
    // A quarter turn marks the expanded state; collapsed, the chevron is drawn unrotated.
    EXPECT_EQ(ServerGroupRow::chevronRotation(true), 90);
    EXPECT_EQ(ServerGroupRow::chevronRotation(false), 0);
    // The title does not move when the chevron shows.
    const QRectF rect(0, 0, 260, 32);
    EXPECT_EQ(ServerGroupRow::geometry(rect, false).title.left(), ServerGroupRow::geometry(rect, true).title.left());
    EXPECT_EQ(ServerGroupRow::geometry(rect, false).chevron.size(), QSizeF(16, 22));
    // The button that opens the server ends at or before the chevron's slot, so a point inside one
    // is never inside the other.
    EXPECT_LE(ServerGroupRow::geometry(rect, false).openButton.right(), ServerGroupRow::geometry(rect, false).chevron.left());
}

TEST(SidebarRows, ChildLabelLayout)
{
    const QRectF rect(0, 0, 260, 32);
    // The guide line sits max(indentation - 9, 0) in from the content's start.
    const double start = SidebarRows::childLabelGeometry(rect, row("a"), 0).guide.left();
    // An indentation of 9 gives 9 - 9 = 0, and 0 gives -9, which is clamped to 0, so both start at
    // the same place.
    EXPECT_EQ(SidebarRows::childLabelGeometry(rect, row("a"), 9).guide.left(), start);
    // 22 - 9 = 13.
    EXPECT_EQ(SidebarRows::childLabelGeometry(rect, row("a"), 22).guide.left(), start + 13);
    EXPECT_EQ(SidebarRows::childLabelGeometry(rect, row("a"), 22).guide.width(), 1);

    // A subtitle that only repeats the title is dropped, as if none had been given. The dot
    // depends on the status alone being present.
    struct Case {
        const char* label;
        Row presentation;
        bool subtitle;
        bool dot;
    } cases[] = {
        {"no subtitle", row("VM 101"), false, false},
        {"subtitle equal to the title", row("VM 101", QStringLiteral("VM 101")), false, false},
        {"subtitle", row("db", QStringLiteral("VM 101"), Status::running), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto g = SidebarRows::childLabelGeometry(rect, c.presentation, 22);
        // An empty rectangle is how the geometry says that a part is absent.
        EXPECT_EQ(!g.subtitle.isEmpty(), c.subtitle);
        EXPECT_EQ(!g.statusDot.isEmpty(), c.dot);
    }
    EXPECT_EQ(SidebarRows::statusDotLabel(Status::running), QStringLiteral("运行中"));
    EXPECT_EQ(SidebarRows::statusDotLabel(Status::stopped), QStringLiteral("已停止"));
    EXPECT_EQ(SidebarRows::statusDotLabel(Status::unknown), QStringLiteral("状态未知"));
}

TEST(SidebarRows, HeadersAndAccessibleTexts)
{
    const QRectF rect(0, 0, 260, 32);
    // Without an add button its rectangle is empty; with one it has a fixed size, whatever the
    // row's width.
    EXPECT_TRUE(SidebarRows::sectionHeaderGeometry(rect, QStringLiteral("Linux 服务器"), 0, false).addButton.isEmpty());
    EXPECT_EQ(SidebarRows::sectionHeaderGeometry(rect, QStringLiteral("Linux 服务器"), 0, true).addButton.size(),
              QSizeF(18, 18));
    // Only letters that have a case change; the Chinese characters pass through as they are.
    EXPECT_EQ(SidebarRows::eyebrowText(QStringLiteral("Linux 服务器")), QStringLiteral("LINUX 服务器"));
    EXPECT_EQ(SidebarRows::addServerText(), QStringLiteral("添加服务器"));
    EXPECT_EQ(SidebarRows::actionRowAccessibleText(QStringLiteral("终端")), QStringLiteral("执行操作“终端”"));
    // The group row names the server by its name, not by the shown title.
    EXPECT_EQ(ServerGroupRow::openAccessibleText(QStringLiteral("web-01")), QStringLiteral("打开 web-01 概览"));
    // The text names what a click will do, so an expanded group offers to collapse. The accessible
    // value below names the present state instead, which is why the same flag yields opposite
    // words.
    EXPECT_EQ(ServerGroupRow::expansionAccessibleText(QStringLiteral("web-01"), true), QStringLiteral("收起 web-01 子项"));
    EXPECT_EQ(ServerGroupRow::expansionAccessibleText(QStringLiteral("web-01"), false), QStringLiteral("展开 web-01 子项"));
    EXPECT_EQ(ServerGroupRow::expansionAccessibleValue(true), QStringLiteral("已展开"));
    EXPECT_EQ(ServerGroupRow::expansionTooltip(false), QStringLiteral("展开"));
}

// The focus ring is copied from a kept picture; it covers the pixels the
// ring stroked straight covers, by the same amounts, at every scale and
// wherever the row lies (at 1.25 and 1.5 a row starts inside a device
// pixel), the first time (the picture made) and the next (the kept one).
TEST(SidebarRows, FocusRingCopiedFromItsPictureLooksAsStrokedStraight)
{
    // Never shown; it only serves as the widget against which the accent colour is resolved, the
    // same one for both ways of painting.
    QWidget host;
    // At 1.25 a row at y 37 starts at device pixel 46.25, and at 1.5 at 55.5. The row at x 3, y 36
    // is fractional only across, 4.5 by 54, so both axes are covered. At ratios 1 and 2 each row
    // starts on a whole pixel.
    const struct {
        qreal ratio;
        QRectF row;
    } cases[] = {
        {1, {0, 0, 260, 36}},     {1, {0, 37, 260, 36}},    {1.25, {0, 37, 260, 36}},
        {1.5, {0, 37, 260, 36}},  {1.5, {3, 36, 241, 36}},  {2, {0, 73, 260, 36}},
    };
    const QColor background(236, 239, 244);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " row at " << c.row.y());
        // Both ways of painting go through this function, so they share size, scale and
        // background, and any difference comes from the ring itself.
        const auto picture = [&](const std::function<void(QPainter&)>& paint) {
            // The size is in device pixels, 375 by 150 at ratio 1.25. Setting the ratio on the
            // image then lets the painter work in logical coordinates.
            QImage image((QSizeF(300, 120) * c.ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(c.ratio);
            image.fill(background);
            QPainter painter(&image);
            paint(painter);
            // The painter must be finished before the image is handed out, since it is still
            // painting on it until then.
            painter.end();
            return image;
        };
        // The reference ring. Its radius 8, width 1.5 and opacity 0.7 must agree with what
        // paintFocusRing() draws; if the ring's look changes there, change it here too.
        const QImage straight = picture([&](QPainter& p) {
            p.setRenderHint(QPainter::Antialiasing);
            strokeInside(p, SidebarRows::selectionPlateRect(c.row), 8, 1.5,
                         withOpacity(TW::accent().resolve(&host), 0.7));
        });
        // Without this check a blank reference would match a blank copy and the comparison would
        // pass with nothing drawn.
        ASSERT_GT(test::paintedShare(straight, background.rgb()), 0.005) << "no ring to compare with";
        for (const char* turn : {"made", "kept"}) {
            SCOPED_TRACE(turn);
            const QImage copied = picture([&](QPainter& p) { SidebarRows::paintFocusRing(p, c.row, &host); });
            // Differing pixels are counted and checked once. At ratio 2 the picture has 600 x 240
            // = 144000 pixels, and a check for each could flood the log.
            int apart = 0;
            for (int y = 0; y < straight.height(); ++y)
                for (int x = 0; x < straight.width(); ++x)
                    apart += !test::colorsClose(straight.pixel(x, y), copied.pixel(x, y), 2);
            EXPECT_EQ(apart, 0);
        }
    }
}

class SidebarRender : public ::testing::TestWithParam<ColorScheme> {
protected:
    const char* schemeName() const { return GetParam() == ColorScheme::dark ? "dark" : "light"; }
    // A member, so the appearance is in place before the test body creates a widget and lasts
    // until after those widgets are gone.
    test::ScopedAppearance appearance_{GetParam(), /*applyApplicationPalette=*/true};
};

TEST_P(SidebarRender, RowsPaintTheirPartsAndThePlateOnlyWhenSelected)
{
    const int width = 260, height = ServerSidebar::lineHeight;
    QWidget host;
    // Stands in for the sidebar's background. It is opaque and known exactly, so a pixel that
    // differs from it was painted by the row.
    const QColor canvas = GetParam() == ColorScheme::dark ? QColor(30, 32, 38) : QColor(236, 239, 244);
    struct Specimen {
        const char* name;
        std::function<void(QPainter&, const QRectF&)> paint;
        bool plate;
    };
    // The group specimens capture this state by reference and paint only later in the loop, so it
    // must stay unchanged until then.
    ServerGroupRowState group;
    group.presentation = Row{QStringLiteral("web-01"), std::nullopt, QStringLiteral("terminal"), std::nullopt};
    group.serverName = QStringLiteral("web-01");
    group.subtitle = QStringLiteral("ops@very-long-host-name.example.internal:2222");
    group.lastReachable = true;
    const std::vector<Specimen> specimens{
        {"navigation", [&](QPainter& p, const QRectF& r) { SidebarRows::paintNavigationRow(p, r, row("概览"), false, &host); }, false},
        {"navigation-selected", [&](QPainter& p, const QRectF& r) { SidebarRows::paintNavigationRow(p, r, row("概览"), true, &host); }, true},
        {"destination-selected", [&](QPainter& p, const QRectF& r) { SidebarRows::paintDestinationRow(p, r, row("db", QStringLiteral("VM 101"), Status::running), true, 22, &host); }, true},
        {"action", [&](QPainter& p, const QRectF& r) { SidebarRows::paintActionRow(p, r, row("终端"), 22, &host); }, false},
        {"informational", [&](QPainter& p, const QRectF& r) { SidebarRows::paintInformationalRow(p, r, row("暂无实例"), &host); }, false},
        {"header", [&](QPainter& p, const QRectF& r) { SidebarRows::paintSectionHeader(p, r, QStringLiteral("Linux 服务器"), 0, true, false, &host); }, false},
        {"group", [&](QPainter& p, const QRectF& r) { ServerGroupRow::paint(p, r, group, &host); }, false},
        {"group-selected-expanded", [&](QPainter& p, const QRectF& r) {
             // Works on a copy, which keeps the plain group specimen unselected and collapsed.
             ServerGroupRowState s = group;
             s.isSelected = true;
             s.isExpanded = true;
             ServerGroupRow::paint(p, r, s, &host);
         }, true},
    };
    // Leaves a margin of 8 around and between the rows. Row i starts at 8 + i * (height + 8), so
    // the last one ends exactly 8 above the bottom edge.
    QImage sheet(width + 16, int(specimens.size()) * (height + 8) + 8, QImage::Format_ARGB32);
    sheet.fill(canvas);
    for (size_t i = 0; i < specimens.size(); ++i) {
        SCOPED_TRACE(specimens[i].name);
        // Each row gets a picture of its own, so the painted share and the plate pixel cannot be
        // affected by a neighbouring row.
        QImage picture(width, height, QImage::Format_ARGB32);
        picture.fill(canvas);
        {
            // The inner block ends the painter before the picture is read.
            QPainter painter(&picture);
            specimens[i].paint(painter, QRectF(0, 0, width, height));
        }
        EXPECT_GT(test::paintedShare(picture, canvas.rgb()), 0.01) << "the row painted almost nothing";
        // A point of the plate beside the row's content, left of the icon.
        const QRgb plate = picture.pixel(9, height / 2);
        if (specimens[i].plate) {
            // In the dark scheme the plate is white at 9 % over the canvas: red 30 becomes 30 *
            // 0.91 + 255 * 0.09, about 50, well outside the tolerance of the bare canvas. In the
            // light scheme it is plain white.
            const QColor expected = GetParam() == ColorScheme::dark
                                        ? QColor::fromRgbF(canvas.redF() * 0.91f + 0.09f, canvas.greenF() * 0.91f + 0.09f,
                                                           canvas.blueF() * 0.91f + 0.09f)
                                        : QColor(Qt::white);
            EXPECT_TRUE(test::colorsClose(plate, expected.rgb(), 4)) << std::hex << plate;
        } else {
            // Unselected rows must leave the canvas showing at this point, so a plate drawn by
            // mistake is caught.
            EXPECT_TRUE(test::colorsClose(plate, canvas.rgb(), 2)) << std::hex << plate;
        }
        // The temporary painter ends with this statement, so the sheet is free again for the next
        // row and for saving.
        QPainter(&sheet).drawImage(8, 8 + int(i) * (height + 8), picture);
    }
    // The scheme is part of the file name, so the light and dark runs do not overwrite each
    // other's picture.
    EXPECT_TRUE(sheet.save(QStringLiteral("%1/rows-%2.png").arg(renderDirectory(), QLatin1String(schemeName()))));
}

TEST_P(SidebarRender, WholeSidebar)
{
    // Settings, directory, expansion, navigation and sidebar are declared in order of dependence.
    // They are destroyed in reverse, so the sidebar goes before the objects it was built on.
    auto settings = test::makeTemporarySettings();
    auto directory = test::makeDirectory(*settings);
    test::MemoryExpansion expansion;
    const ManagedServer web = test::sidebarServer(QStringLiteral("web-01"), ServerKind::linux);
    const ManagedServer pve = test::sidebarServer(QStringLiteral("pve-lab"), ServerKind::pve);
    directory->updateServer(web);
    directory->updateServer(pve);
    // Recorded for one server only, so the picture shows a server known to be online beside one
    // without a recorded result.
    directory->recordReachability(true, web.id);
    // The route points at a page inside the Linux server instead of its overview, so the selection
    // concerns one of that server's destinations.
    NavigationCoordinator navigation(NavigationRoute::linuxProcesses(web.id), expansion);
    ServerSidebar sidebar(navigation, *directory);
    sidebar.resize(280, 560);
    sidebar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sidebar));
    // Changes made to the directory above may still be waiting in the sidebar. They are applied
    // first and posted events run next, so the grab shows the settled state.
    sidebar.flushPendingChanges();
    QCoreApplication::processEvents();
    const QImage picture = sidebar.grab().toImage();
    // A blank or flatly filled picture has just a few colours, while text and icons with smoothed
    // edges give many more.
    EXPECT_GT(test::distinctColors(picture), 20);
    EXPECT_TRUE(picture.save(QStringLiteral("%1/sidebar-%2.png").arg(renderDirectory(), QLatin1String(schemeName()))));

    // Separate settings and a separate directory make sure that none of the servers saved above
    // appear in the empty sidebar.
    auto emptySettings = test::makeTemporarySettings();
    auto emptyDirectory = test::makeDirectory(*emptySettings);
    NavigationCoordinator emptyNavigation(NavigationRoute::overview(), expansion);
    ServerSidebar empty(emptyNavigation, *emptyDirectory);
    empty.resize(280, 420);
    empty.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&empty));
    // Layout work is posted as events, so these run before the position of the call to action is
    // read.
    QCoreApplication::processEvents();
    // The call to action follows the destinations directly.
    EXPECT_LT(empty.firstServerCall()->geometry().top(), 6 * ServerSidebar::lineHeight + 8);
    EXPECT_TRUE(empty.grab().toImage().save(
        QStringLiteral("%1/sidebar-empty-%2.png").arg(renderDirectory(), QLatin1String(schemeName()))));
}

// Runs each SidebarRender test once per scheme. The name function gives the runs the endings
// "light" and "dark" in place of the default numbers; GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Appearances, SidebarRender, ::testing::Values(ColorScheme::light, ColorScheme::dark),
                         [](const auto& param) { return param.param == ColorScheme::dark ? "dark" : "light"; });
