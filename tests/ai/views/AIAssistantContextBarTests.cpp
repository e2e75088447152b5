// The device context bar and the attachment chip: what the bar shows with
// no, one and several devices, the status summary, tone and help, which
// button calls what, and the chip's tile, name, detail line and hit square.

#include "ai/views/AIAssistantContextBar.h"
#include "ai/views/AIAttachmentChip.h"
#include "design/TW.h"
#include "foundation/AppLanguage.h"
#include "support/RenderSupport.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

namespace tw {
namespace {

// The result of make is dereferenced without a check, so callers must pass a kind, id and name
// that make accepts.
AIAssetReference device(AIAssetKind kind, const QString& id, const QString& name)
{
    return *AIAssetReference::make(kind, id, name);
}

// Each test builds its own fixture, so recorded calls and states never leak between tests. The
// callbacks capture this, so a fixture must stay where it was built and must not be copied or
// moved.
struct BarFixture {
    AIAssistantContextBar bar;
    QStringList calls;
    std::map<QString, QString> states;

    BarFixture()
    {
        bar.setTitle([](const AIAssetReference& r) { return r.displayName(); });
        // The map is read at the time of the call, so a test can change states later and let the
        // bar ask again. A device without an entry gets an empty status, because operator[]
        // inserts one.
        bar.setStatus([this](const AIAssetReference& r) { return states[r.stableID()]; });
        bar.setOnSelect([this] { calls.append(QStringLiteral("select")); });
        // Select records no device while remove records the id, so the list shows both the order
        // of the calls and which device a cross belongs to.
        bar.setOnRemove([this](const AIAssetReference& r) { calls.append(QStringLiteral("remove ") + r.stableID()); });
        bar.resize(600, 40);
    }
};

TEST(AIAssistantContextBar, WithoutDevicesOffersTheChoiceAndTheHint)
{
    BarFixture f;
    f.bar.show();
    ASSERT_NE(f.bar.selectButton(), nullptr);
    ASSERT_NE(f.bar.hintLabel(), nullptr);
    // The cast is unchecked: the hint has to remain a QLabel for this line to be valid.
    EXPECT_EQ(static_cast<QLabel*>(f.bar.hintLabel())->text(), QStringLiteral("未关联设备时只回答知识问题"));
    EXPECT_EQ(f.bar.statusButton(), nullptr);
    EXPECT_EQ(f.bar.addButton(), nullptr);
    EXPECT_TRUE(f.bar.pillButtons().isEmpty());
    // click() runs its handlers before it returns, so the recorded call can be checked on the next
    // line without waiting.
    f.bar.selectButton()->click();
    EXPECT_EQ(f.calls, QStringList{QStringLiteral("select")});
}

TEST(AIAssistantContextBar, PillsCallSelectOrRemoveTheirOwnDevice)
{
    BarFixture f;
    const auto host = device(AIAssetKind::linuxHost, QStringLiteral("linux:1"), QStringLiteral("web-01"));
    const auto vm = device(AIAssetKind::pveVM, QStringLiteral("pve:1:qemu/100"), QStringLiteral("db"));
    // Buttons follow the order given here: index 0 is web-01 and index 1 is db, which the checks
    // on tooltips and names below depend on.
    f.bar.setResources({host, vm});
    f.bar.show();
    ASSERT_EQ(f.bar.pillButtons().size(), 2);
    ASSERT_EQ(f.bar.removeButtons().size(), 2);
    EXPECT_EQ(f.bar.selectButton(), nullptr);
    ASSERT_NE(f.bar.addButton(), nullptr);
    EXPECT_EQ(f.bar.pillButtons()[0]->toolTip(), QStringLiteral("更换设备：web-01"));
    EXPECT_EQ(f.bar.removeButtons()[1]->accessibleName(), QStringLiteral("移除设备：db"));
    EXPECT_EQ(f.bar.removeButtons()[1]->toolTip(), QStringLiteral("仅影响后续请求"));

    // The pointer stays usable for two clicks because the remove callback only records the id. It
    // does not take the device out of the bar, so nothing is rebuilt.
    QAbstractButton* cross = f.bar.removeButtons()[1];
    // A real mouse event is needed here, since click() carries no position and would skip the test
    // of the round hit area.
    QTest::mouseClick(cross, Qt::LeftButton, {}, cross->rect().center());
    EXPECT_EQ(f.calls, QStringList{QStringLiteral("remove pve:1:qemu/100")});
    // The cross answers inside its circle only.
    f.calls.clear();
    QTest::mouseClick(cross, Qt::LeftButton, {}, QPoint(1, 1)); // (0, 0) would mean the centre
    EXPECT_TRUE(f.calls.isEmpty());
    f.bar.pillButtons()[0]->click();
    f.bar.addButton()->click();
    EXPECT_EQ(f.calls, (QStringList{QStringLiteral("select"), QStringLiteral("select")}));
}

TEST(AIAssistantContextBar, StatusSummaryToneAndHelp)
{
    const auto a = device(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("a"));
    const auto b = device(AIAssetKind::pveNode, QStringLiteral("pve:1:node/b"), QStringLiteral("b"));
    const auto c = device(AIAssetKind::dockerContainer, QStringLiteral("docker:1:c"), QStringLiteral("c"));
    // The tone is held as a pointer and compared by address. statusTone therefore has to return
    // the very object that TW hands out; an equal colour in another object would fail.
    struct Case {
        const char* label;
        std::vector<AIAssetReference> devices;
        std::map<QString, QString> states;
        QString shown;
        const DynamicColor* tone;
    };
    // The label of one device is the part before " · ". In the third case 不可达 contains 可达, so
    // looking for the reachable word first would turn "SSH 不可达" positive. With three devices the
    // count replaces the text, and the tone is positive even though device a is unreachable.
    const std::vector<Case> cases{
        {"two parts: the first shows", {a}, {{"linux:a", "SSH 可达 · 访问权限未就绪"}}, QStringLiteral("SSH 可达"),
         &TW::positive()},
        {"no known word is neutral", {a}, {{"linux:a", "SSH 未验证"}}, QStringLiteral("SSH 未验证"), &TW::neutral()},
        {"unreachable wins over reachable", {a}, {{"linux:a", "SSH 不可达 · 可达"}}, QStringLiteral("SSH 不可达"),
         &TW::critical()},
        {"removed is danger", {a}, {{"linux:a", "设备已移除，工具不可用"}}, QStringLiteral("设备已移除，工具不可用"),
         &TW::critical()},
        {"three devices count and succeed", {a, b, c},
         {{"linux:a", "SSH 不可达"}, {"pve:1:node/b", "PVE API 未验证"}, {"docker:1:c", ""}},
         QStringLiteral("3 台设备"), &TW::positive()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        BarFixture f;
        // The states go in before setResources, so any status the bar reads while it builds its
        // button is already the one under test.
        f.states = k.states;
        f.bar.setResources(k.devices);
        const auto status = [&](const AIAssetReference& r) { return f.states[r.stableID()]; };
        const QString summary = AIAssistantContextBar::statusSummary(k.devices, status);
        // statusLabel sees only the summary, so "3 台设备" must be derivable from that string alone.
        // statusTone gets the number of devices as a second argument.
        EXPECT_EQ(AIAssistantContextBar::statusLabel(summary), k.shown);
        EXPECT_EQ(&AIAssistantContextBar::statusTone(summary, k.devices.size()), k.tone);
        ASSERT_NE(f.bar.statusButton(), nullptr);
        // The tooltip keeps the full status where the label is cut: one line per device in the
        // given order, such as "a：SSH 可达 · 访问权限未就绪". An empty status still gives a line, "c：".
        QStringList lines;
        for (const auto& r : k.devices)
            lines.append(r.displayName() + QStringLiteral("：") + f.states[r.stableID()]);
        EXPECT_EQ(f.bar.statusButton()->toolTip(), lines.join(u'\n'));
    }
}

TEST(AIAssistantContextBar, HelpSeparatorFollowsTheLanguage)
{
    const std::vector<AIAssetReference> devices{
        device(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("a"))};
    const auto title = [](const AIAssetReference& r) { return r.displayName(); };
    const auto status = [](const AIAssetReference&) { return QStringLiteral("x"); };
    struct Case {
        const char* language;
        const char* line;
    };
    // Traditional Chinese and Japanese take the full-width colon with no space; English and Korean
    // take an ASCII colon and a space.
    for (const Case& c : {Case{"zh-Hant", "a：x"}, Case{"ja", "a：x"}, Case{"en", "a: x"}, Case{"ko", "a: x"}}) {
        SCOPED_TRACE(c.language);
        setAppLanguage(QString::fromLatin1(c.language));
        EXPECT_EQ(AIAssistantContextBar::statusHelp(devices, title, status), QString::fromUtf8(c.line));
    }
    // The language outlives this test, and other tests here expect the full-width colon, so it is
    // set back. The checks in the loop are EXPECT, which do not return early, so this line is
    // reached even when one fails.
    setAppLanguage(QStringLiteral("zh-Hans"));
}

TEST(AIAssistantContextBar, SymbolsAndThePopover)
{
    // Of the kinds checked here, only linuxHost has a symbol of its own; the other seven share
    // one.
    for (const AIAssetKind kind : {AIAssetKind::pveCluster, AIAssetKind::pveNode, AIAssetKind::pveVM,
                                   AIAssetKind::pveContainer, AIAssetKind::systemdUnit, AIAssetKind::dockerContainer,
                                   AIAssetKind::configuredEndpoint})
        EXPECT_EQ(AIAssistantContextBar::deviceSymbol(kind), QStringLiteral("desktopcomputer"));
    EXPECT_EQ(AIAssistantContextBar::deviceSymbol(AIAssetKind::linuxHost), QStringLiteral("terminal"));

    BarFixture f;
    f.states = {{"linux:a", "SSH 可达 · 访问权限未就绪"}};
    f.bar.setResources({device(AIAssetKind::linuxHost, QStringLiteral("linux:a"), QStringLiteral("web-01"))});
    f.bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.bar));
    f.bar.statusButton()->click();
    ASSERT_TRUE(f.bar.showsStatus());
    // The popover holds the whole status text.
    QStringList texts;
    for (QLabel* label : f.bar.statusPopover()->findChildren<QLabel*>())
        texts.append(label->text());
    // Comparing whole lists also fixes the order and the number of labels: the name comes first,
    // and an extra label in the popover would fail.
    EXPECT_EQ(texts, (QStringList{QStringLiteral("web-01"), QStringLiteral("SSH 可达 · 访问权限未就绪")}));
    // The owner hands the same devices over on every redraw: nothing is
    // built anew and the popover stays open.
    QAbstractButton* status = f.bar.statusButton();
    f.bar.setResources(f.bar.resources());
    f.bar.refresh();
    EXPECT_EQ(f.bar.statusButton(), status);
    EXPECT_TRUE(f.bar.showsStatus());
    // A changed state is shown.
    f.states["linux:a"] = QStringLiteral("SSH 不可达");
    // Changing the map alone does not reach the bar; refresh makes it ask for the status again.
    // The button is then fetched anew, because the earlier pointer may no longer be valid once the
    // state differs.
    f.bar.refresh();
    ASSERT_NE(f.bar.statusButton(), nullptr);
    EXPECT_EQ(f.bar.statusButton()->toolTip(), QStringLiteral("web-01：SSH 不可达"));
    // A changed state closes the open popover, unlike the unchanged refresh above, so the next
    // click opens it rather than closing it.
    EXPECT_FALSE(f.bar.showsStatus());
    f.bar.statusButton()->click();
    ASSERT_TRUE(f.bar.showsStatus());
    f.bar.statusButton()->click();
    // Opening is checked at once, but closing is waited for, as it need not be finished when
    // click() returns.
    ASSERT_TRUE(test::waitUntil([&] { return !f.bar.showsStatus(); }));
}

TEST(AIAssistantContextBar, ManyDevicesScrollWhileTheStatusStaysAtTheEnd)
{
    BarFixture f;
    std::vector<AIAssetReference> devices;
    for (int i = 0; i < 12; ++i)
        devices.push_back(device(AIAssetKind::linuxHost, QStringLiteral("linux:%1").arg(i),
                                 QStringLiteral("server-%1").arg(i)));
    f.bar.setResources(devices);
    f.bar.resize(500, 40);
    f.bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.bar));
    QScrollArea* area = f.bar.pillArea();
    ASSERT_NE(area, nullptr);
    // This proves that the twelve pills really overflow at a width of 500; without it the checks
    // below would say nothing about scrolling.
    EXPECT_GT(area->widget()->width(), area->viewport()->width());
    EXPECT_EQ(area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // QRect::right() is left + width - 1, so a button flush with the end of a 500-wide bar has its
    // right edge at 499.
    EXPECT_EQ(f.bar.statusButton()->geometry().right(), f.bar.width() - 1);
    EXPECT_EQ(static_cast<QAbstractButton*>(f.bar.statusButton())->accessibleName(),
              QStringLiteral("查看设备连接与工具状态"));
}

// The text is just the letter x repeated, so its length is exactly the count that the detail line
// should report.
AIAttachment attachment(AIAttachment::Kind kind, const QString& name, int characters, bool truncated)
{
    return AIAttachment{QUuid::createUuid(), kind, name, QString(characters, u'x'), truncated};
}

TEST(AIAttachmentChip, TileNameDetailAndHitSquare)
{
    EXPECT_EQ(AIAttachmentChip::symbolName(AIAttachment::Kind::photo), QStringLiteral("text.viewfinder"));
    EXPECT_EQ(AIAttachmentChip::symbolName(AIAttachment::Kind::file), QStringLiteral("doc.text"));

    int removed = 0;
    const QString longName = QStringLiteral("nginx-access-") + QString(80, u'0') + QStringLiteral("-final.log");
    AIAttachmentChip chip(attachment(AIAttachment::Kind::file, longName, 3900, true), [&] { ++removed; });
    EXPECT_EQ(chip.objectName(), QStringLiteral("ai.native.attachment"));
    // No layout sizes the chip here, so it takes its own hint, which must respect the maximum
    // width even for a name of 103 characters.
    chip.resize(chip.sizeHint());
    chip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chip));
    EXPECT_LE(chip.width(), AIAttachmentChip::maximumWidth);
    EXPECT_EQ(chip.attachment().detailText(), QStringLiteral("3900 字 · 已截取末尾"));
    const QString shown = chip.shownName();
    // The name is shortened in the middle: its start and its file ending both survive around the
    // ellipsis, U+2026.
    EXPECT_TRUE(shown.startsWith(QStringLiteral("nginx-access-")));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("final.log")));
    EXPECT_TRUE(shown.contains(QChar(0x2026)));

    const QRect square = chip.removeRect();
    EXPECT_EQ(square.size(), QSize(44, 44));
    // A corner of the 44-point square still removes; the name does not.
    QTest::mouseClick(&chip, Qt::LeftButton, {}, square.topLeft() + QPoint(1, 1));
    EXPECT_EQ(removed, 1);
    // One click lands 30 pixels left of the square and one near the left edge. The count staying
    // at 1 shows that neither removes.
    QTest::mouseClick(&chip, Qt::LeftButton, {}, QPoint(square.left() - 30, chip.height() / 2));
    QTest::mouseClick(&chip, Qt::LeftButton, {}, QPoint(20, chip.height() / 2));
    EXPECT_EQ(removed, 1);

    // Painted: the tile's accent and the fill differ from the bare canvas.
    QPixmap pixmap(chip.size());
    // The canvas must be white because the share below is measured against white; a new QPixmap
    // has undefined content until it is filled.
    pixmap.fill(Qt::white);
    chip.render(&pixmap);
    EXPECT_GT(test::paintedShare(pixmap.toImage(), qRgb(255, 255, 255)), 0.3);
}

} // namespace
} // namespace tw
