/*
 * Checks the display state behind approving an AI action: the approval card, the sudo sheet, the
 * approval center's lists and the reminder above the composer. Records come from the shared
 * fixtures, and the clock is passed in as at(seconds), so a test can stand just before, on or past
 * a deadline without waiting. A record's stored state and that clock together decide what is
 * shown, so one stored record can give different results at two times. The card and the reminder's
 * presentation are snapshots built by make(), while the sheet, the center and the reminder state
 * are objects whose setters must run in the order a user would act. Expected texts are compared as
 * exact Chinese strings, so a change in wording or language fails here.
 */
#include "ai/approvals/AIActionApprovalCardModel.h"
#include "ai/approvals/AIActionElevationSheetState.h"
#include "ai/approvals/AIApprovalCenterState.h"
#include "ai/approvals/AIInlineApprovalPresentation.h"
#include "ai/approvals/ApprovalFixtures.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tw {
namespace {

using namespace test;
using State = AIActionState;
using Row = AIActionApprovalCardModel::ActionRow;
using Section = AIApprovalSection;

// ---- Approval card ----

TEST(AIActionApprovalCardModelTest, ActionRowByStatusFlagsAndAction)
{
    // The first five fields are the inputs to make(), the last four what the card must then show.
    struct Case {
        State state;
        AIAction action;
        double now; // expiresAt is 300
        bool approvalEnabled;
        bool reconciliationEnabled;
        Row row;
        bool primaryEnabled;
        bool changedNote;
        bool sudoNote;
    };
    const AIAction unit = AIAction::restartSystemdService;
    const AIAction ssh = AIAction::executeSSHCommand;
    // The deadline is weighed before the approval flag: a proposal at 10 with approval off keeps
    // its row and gains the changed note, while the same one at 300 turns into the expired row
    // without it. States past approval ignore the deadline, so an unknown outcome at 900 still
    // gets its recheck row.
    const Case cases[] = {
        {State::proposed, unit, 10, true, false, Row::approval, true, false, false},
        // Approve disabled with its note; reject stays.
        {State::proposed, unit, 10, false, false, Row::approval, false, true, false},
        {State::requiresLocalElevation, ssh, 10, true, false, Row::elevation, true, false, true},
        {State::requiresLocalElevation, ssh, 10, false, false, Row::elevation, false, true, true},
        // At the deadline: expired, no buttons, never the changed note; the
        // sudo note stays.
        {State::proposed, unit, 300, false, false, Row::expired, false, false, false},
        {State::approved, unit, 301, true, false, Row::expired, false, false, false},
        {State::requiresLocalElevation, ssh, 300, false, false, Row::expired, false, false, true},
        // Stored expired: an empty row, without the expiry text.
        {State::expired, unit, 10, false, false, Row::empty, false, false, false},
        {State::approved, unit, 10, false, false, Row::empty, false, false, false},
        {State::executing, unit, 10, false, false, Row::empty, false, false, false},
        // Unknown outcome: the recheck button only for restarts with the flag.
        {State::outcomeUnknown, unit, 900, true, true, Row::recheckButton, false, false, false},
        {State::outcomeUnknown, unit, 900, true, false, Row::recheckHint, false, false, false},
        {State::outcomeUnknown, ssh, 900, true, true, Row::recheckHint, false, false, false},
        {State::verified, unit, 900, false, true, Row::empty, false, false, false},
    };
    for (const Case& c : cases) {
        const auto model = AIActionApprovalCardModel::make(record({.state = c.state, .action = c.action}),
                                                           c.approvalEnabled, c.reconciliationEnabled, at(c.now));
        // State and time name the failing row, since a failed expectation does not stop the loop.
        // Rows that differ just in action or flags share a name.
        const std::string name = label(c.state).toStdString() + " at " + std::to_string(c.now);
        EXPECT_EQ(model.actionRow, c.row) << name;
        EXPECT_EQ(model.primaryEnabled, c.primaryEnabled) << name;
        EXPECT_EQ(model.showsChangedNote, c.changedNote) << name;
        EXPECT_EQ(model.showsSudoNote, c.sudoNote) << name;
    }
    // This record is not stored as expired; the label comes from the clock having reached 300, so
    // the status pill agrees with the expired row.
    const auto expired = AIActionApprovalCardModel::make(record({}), true, true, at(300));
    EXPECT_EQ(expired.status.label, QStringLiteral("已过期"));
    const auto pending = AIActionApprovalCardModel::make(record({}), true, true, at(0));
    EXPECT_TRUE(pending.validUntilText.startsWith(QStringLiteral("有效至 ")));
}

TEST(AIActionApprovalCardModelTest, TitleLineCommandBoxAndNotes)
{
    AIActionRecord same = record({.action = AIAction::executeSSHCommand});
    // With owner and target named alike, the card prints the name once. The sudo sheet prints both
    // for the same proposal, as NamesCommandAndHeights checks.
    same.proposal.targetName = same.proposal.ownerName;
    auto model = AIActionApprovalCardModel::make(same, true, false, t0);
    EXPECT_EQ(model.titleLine, QStringLiteral("web-1"));
    EXPECT_EQ(model.symbol, QStringLiteral("terminal"));
    EXPECT_EQ(model.title, QStringLiteral("执行 SSH 命令"));
    // The fixture sets no commandImpact, and the card then leaves the line out. The sheet and the
    // reminder fall back to the action's general impact text instead.
    EXPECT_FALSE(model.expectedImpact);
    EXPECT_TRUE(model.verification.startsWith(QStringLiteral("验证：保留真实退出码")));

    // The default fixture is a service restart on another name than its owner's, so both parts of
    // the title appear.
    const auto unit = AIActionApprovalCardModel::make(record({}), true, false, t0);
    EXPECT_EQ(unit.titleLine, QStringLiteral("web-1 / nginx.service"));
    EXPECT_EQ(unit.symbol, QStringLiteral("arrow.clockwise"));
    // A restart shows the exact command it sends too.
    EXPECT_EQ(unit.command, QStringLiteral("LC_ALL=C; export LC_ALL; systemctl restart 'nginx.service'"));
    // A command that does not pass its check shows an empty box.
    AIActionRecord broken = record({.action = AIAction::executeSSHCommand});
    broken.proposal.command.reset();
    EXPECT_EQ(AIActionApprovalCardModel::make(broken, true, false, t0).command, QString());
    EXPECT_TRUE(unit.identityText.contains(QStringLiteral("连接指纹：fp-1")));
    // The digest is taken from a second, freshly made record, so this holds only while the fixture
    // yields the same content on each call and the digest depends on content alone.
    EXPECT_TRUE(unit.identityText.contains(QStringLiteral("摘要：") + record({}).proposal.digest()));
}

// What the model wrote beside the command (its reason and impact) and the
// names around it reach every approval view with nothing drawn invisibly:
// a bidi override cannot turn the reason around, a zero-width run or a
// line feed in a name cannot hide a word or fake a row.
TEST(AIActionApprovalCardModelTest, ModelTextsAndNamesShowWhatHidesInThem)
{
    // The length is passed explicitly, so the text need not end in a null. The literals below
    // contain the invisible characters themselves; an editor that strips or normalizes them would
    // change the inputs.
    const auto ucs4 = [](std::u32string_view text) { return QString::fromUcs4(text.data(), qsizetype(text.size())); };
    struct Case {
        const char* name;
        QString reason;
        QString impact;
        QString targetName;
        QString shownReason;
        QString shownImpact;
        QString shownNames;
    };
    // Reasons and names treat a line feed differently: the reason may span lines and keeps it,
    // while a name has to stay on one row, so there it becomes a counted marker. In the last case
    // the target also differs from the owner, which is why the title lists both.
    const Case cases[] = {
        {"ordinary texts are shown as they are", QStringLiteral("nginx answers 502"),
         QStringLiteral("重新加载 nginx 配置"), QStringLiteral("web-1"), QStringLiteral("nginx answers 502"),
         QStringLiteral("重新加载 nginx 配置"), QStringLiteral("web-1")},
        {"a bidi override in the reason and a zero-width run in the impact",
         ucs4(U"read-only check ‮etelpmoc ,ffo denrut‬"), ucs4(U"none​​; deletes /var/www"),
         QStringLiteral("web-1"),
         QStringLiteral("read-only check [不可见 U+202E×1]etelpmoc ,ffo denrut[不可见 U+202C×1]"),
         QStringLiteral("none[不可见 U+200B×2]; deletes /var/www"), QStringLiteral("web-1")},
        {"a name that fakes a second row, a reason kept on its lines", QStringLiteral("line one\nline two"),
         ucs4(U"ok️"), QStringLiteral("web-1\nprod-db"), QStringLiteral("line one\nline two"),
         QStringLiteral("ok[不可见 U+FE0F×1]"), QStringLiteral("web-1 / web-1[不可见 U+000A×1]prod-db")},
    };
    for (const Case& c : cases) {
        // An SSH command waiting for elevation is a record that the card, the sheet and the
        // reminder can all present, so one proposal feeds the three.
        AIActionRecord hostile = record({.state = State::requiresLocalElevation, .action = AIAction::executeSSHCommand});
        hostile.proposal.reason = c.reason;
        hostile.proposal.commandImpact = c.impact;
        hostile.proposal.targetName = c.targetName;
        const auto model = AIActionApprovalCardModel::make(hostile, true, false, t0);
        EXPECT_EQ(model.reason, c.shownReason) << c.name;
        EXPECT_EQ(model.expectedImpact, QStringLiteral("预期影响：") + c.shownImpact) << c.name;
        EXPECT_EQ(model.titleLine, c.shownNames) << c.name;
        // The sudo sheet and the reminder above the composer show the same.
        const AIActionElevationSheetState sheet(hostile.proposal, false);
        EXPECT_EQ(sheet.impactText(), c.shownImpact) << c.name;
        // The sheet names owner and target even when they are equal, so the expectation is rebuilt
        // from the last part of the card's title. \"web-1\" gives \"web-1 / web-1\", and \"web-1 /
        // web-1[…]prod-db\" gives itself back.
        EXPECT_EQ(sheet.namesLine(), QStringLiteral("web-1 / ") + c.shownNames.split(QStringLiteral(" / ")).last())
            << c.name;
        EXPECT_EQ(AIInlineApprovalPresentation::impactLine(hostile.proposal), QStringLiteral("影响：") + c.shownImpact)
            << c.name;
        // Just the start is compared, because the host's identity follows the names; its full form
        // is checked in the last test.
        EXPECT_TRUE(AIInlineApprovalPresentation::targetLine(hostile.proposal)
                        .startsWith(c.shownNames + QStringLiteral(" · linux:")))
            << c.name;
    }
}

// One record is changed step by step and the card rebuilt after each change, since a model already
// made does not follow the record. Each stage relies on the fields left by the one before.
TEST(AIActionApprovalCardModelTest, ReceiptRows)
{
    AIActionRecord done = record({.state = State::commandFailed, .action = AIAction::executeSSHCommand});
    done.proposal.commandImpact = QStringLiteral("reloads nginx");
    done.receipt = AIActionReceipt{.proposalID = done.proposal.id, .state = State::commandFailed,
                                   .recordedAt = at(5), .detail = QStringLiteral("命令失败"), .verification = {},
                                   .exitCode = 2, .standardOutput = QStringLiteral("out"),
                                   .errorOutput = QString(), .outputTruncated = true};
    auto model = AIActionApprovalCardModel::make(done, false, false, at(10));
    EXPECT_EQ(model.expectedImpact, QStringLiteral("预期影响：reloads nginx"));
    // The exit line joins two receipt fields: the code 2, then the truncation remark because
    // outputTruncated is true.
    EXPECT_EQ(model.exitLine, QStringLiteral("退出码：2 · 输出被截断"));
    EXPECT_TRUE(model.showsOutput);
    // An empty error output shows no stderr block.
    EXPECT_FALSE(model.errorOutput);
    EXPECT_FALSE(model.notSentNote);

    // An unknown truncation state reads like no truncation: the remark goes and the code stays.
    done.receipt->outputTruncated = std::nullopt;
    done.receipt->errorOutput = QStringLiteral("denied");
    model = AIActionApprovalCardModel::make(done, false, false, at(10));
    EXPECT_EQ(model.exitLine, QStringLiteral("退出码：2"));
    EXPECT_EQ(model.errorOutput, QStringLiteral("denied"));

    // Failed before anything was sent (host key, credential): no exit
    // status, no output, and the card says the host never got it.
    done.receipt->exitCode.reset();
    done.receipt->standardOutput.reset();
    done.receipt->errorOutput.reset();
    // Since the previous call just the exit code and the two outputs have been removed, so the
    // not-sent note has to follow from their absence and not from the state, which is still
    // commandFailed.
    model = AIActionApprovalCardModel::make(done, false, false, at(10));
    EXPECT_FALSE(model.exitLine);
    EXPECT_FALSE(model.showsOutput);
    ASSERT_TRUE(model.notSentNote);
    // The stored state is unchanged.
    EXPECT_EQ(model.status.label, QStringLiteral("命令失败"));
}

// A character the view's fonts do not draw refuses the command on the card
// and in the sudo sheet alike, named where it first stands; what the fonts
// draw, or what is drawn as a marker, refuses nothing.
TEST(AIActionApprovalCardModelTest, ACharacterTheFontsDoNotDrawRefusesTheCommand)
{
    // The command is replaced after the record is built, so the same text can be put through the
    // card and the sheet in the state each one needs.
    const auto withCommand = [](const QString& command, State state) {
        AIActionRecord made = record({.state = state, .action = AIAction::executeSSHCommand});
        made.proposal.command = command;
        return made;
    };
    const auto lacking = [](char32_t missing) {
        return [missing](char32_t c) { return c != missing; };
    };
    const QString command = QStringLiteral("echo a\u0436\nls \u0436\u00A0x");
    const AIActionApprovalCardModel refused =
        AIActionApprovalCardModel::make(withCommand(command, State::proposed), true, false, at(1), lacking(0x0436));
    ASSERT_TRUE(refused.commandRefusal);
    EXPECT_TRUE(refused.commandRefusal->contains(QStringLiteral("U+0436 CYRILLIC SMALL LETTER ZHE")));
    EXPECT_TRUE(refused.commandRefusal->contains(QStringLiteral("第 1 行第 7 个字符")));
    // Both arguments are true and the button still stays off: a refusal cannot be lifted by
    // anything the user ticks or scrolls.
    EXPECT_FALSE(refused.primaryButtonEnabled(true, true));
    ASSERT_TRUE(refused.visibleCommand);
    EXPECT_EQ(refused.visibleCommand->undrawnCharacter()->reason(), AICommandTextRefusal::Reason::undrawable);
    // Remembered authentication is passed as true, so no password is missing. With the command
    // seen and the characters confirmed below, and the time well before the deadline, the refusal
    // is all that can still block confirming.
    AIActionElevationSheetState sheet(withCommand(command, State::requiresLocalElevation).proposal, true,
                                      lacking(0x0436));
    sheet.setCommandSeen();
    sheet.setCharactersConfirmed(true);
    EXPECT_TRUE(sheet.commandRefusal());
    EXPECT_FALSE(sheet.canConfirm(at(1)));
    // The no-break space is drawn as its marker, whatever the fonts hold.
    const AIActionApprovalCardModel drawn =
        AIActionApprovalCardModel::make(withCommand(command, State::proposed), true, false, at(1), lacking(0x00A0));
    EXPECT_FALSE(drawn.commandRefusal);
    EXPECT_TRUE(drawn.characterCheckRequired);
    // The second argument alone flips the result here, so a required character check holds the
    // button back until it is given.
    EXPECT_FALSE(drawn.primaryButtonEnabled(true, false));
    EXPECT_TRUE(drawn.primaryButtonEnabled(true, true));
}

// ---- Elevation sheet ----

TEST(AIActionElevationSheetStateTest, RememberedAuthenticationNeedsNoPassword)
{
    // The second constructor argument says whether a remembered authentication exists; it brings
    // up the switch and hides the password field.
    AIActionElevationSheetState state(record({.state = State::requiresLocalElevation}).proposal, true);
    EXPECT_TRUE(state.showsRememberedSwitch());
    EXPECT_FALSE(state.showsPasswordControls());
    // Nothing confirms before the whole command has been in view.
    EXPECT_FALSE(state.canConfirm(at(1)));
    // confirm() applies the same conditions as canConfirm() and returns nothing when they fail, so
    // a caller that skips the button's state gets no approval.
    EXPECT_FALSE(state.confirm(at(1)));
    state.setCommandSeen();
    EXPECT_TRUE(state.canConfirm(at(1)));
    auto approval = state.confirm(at(1));
    ASSERT_TRUE(approval);
    // No password in the approval together with remember set is how the sheet says that the
    // remembered authentication should be used.
    EXPECT_FALSE(approval->password);
    EXPECT_TRUE(approval->remember);

    // Switched off: the field shows and a password is needed.
    AIActionElevationSheetState typed(record({}).proposal, true);
    typed.setCommandSeen();
    typed.setUseRemembered(false);
    EXPECT_TRUE(typed.showsPasswordControls());
    EXPECT_FALSE(typed.canConfirm(at(1)));
    EXPECT_FALSE(typed.confirm(at(1)));
    typed.setPassword(QStringLiteral("s3cret"));
    approval = typed.confirm(at(1));
    // Both levels are checked before the dereference below; ASSERT leaves the test, where EXPECT
    // would go on into an empty optional.
    ASSERT_TRUE(approval && approval->password);
    EXPECT_STREQ(approval->password->c_str(), "s3cret");
    EXPECT_FALSE(typed.hasPassword());
}

TEST(AIActionElevationSheetStateTest, TypedPasswordRulesAndExpiry)
{
    AIActionElevationSheetState state(record({}).proposal, false);
    state.setCommandSeen();
    EXPECT_FALSE(state.showsRememberedSwitch());
    EXPECT_TRUE(state.showsPasswordControls());
    // Blanks count and go over unchanged.
    state.setPassword(QStringLiteral("  "));
    state.setRemember(false);
    // The deadline itself is excluded: with expiry at 300, 299 is still accepted and 300 is not.
    EXPECT_TRUE(state.canConfirm(at(299)));
    // At the deadline the button is disabled, password or not.
    EXPECT_FALSE(state.canConfirm(at(300)));
    EXPECT_FALSE(state.confirm(at(300)));
    // A refused confirm keeps the typed password. That is what lets the call at 299 below succeed
    // without typing it again; the clock is a plain argument, so the test may step back.
    EXPECT_TRUE(state.hasPassword());
    auto approval = state.confirm(at(299));
    ASSERT_TRUE(approval && approval->password);
    EXPECT_STREQ(approval->password->c_str(), "  ");
    EXPECT_FALSE(approval->remember);
    // Cleared after confirming; the cancel path clears too.
    EXPECT_FALSE(state.hasPassword());
    state.setPassword(QStringLiteral("x"));
    state.clearPassword();
    EXPECT_FALSE(state.hasPassword());
}

TEST(AIActionElevationSheetStateTest, NamesCommandAndHeights)
{
    AIActionRecord same = record({.action = AIAction::executeSSHCommand});
    same.proposal.targetName = same.proposal.ownerName;
    AIActionElevationSheetState state(same.proposal, false);
    EXPECT_EQ(state.namesLine(), QStringLiteral("web-1 / web-1"));
    EXPECT_EQ(state.commandText(), QStringLiteral("systemctl reload nginx"));
    // Without an impact of its own, the proposal shows the general text for its action; the broken
    // record below has its own text, which wins.
    EXPECT_EQ(state.impactText(), impactText(AIAction::executeSSHCommand));

    // A command that cannot be built leaves the view empty.
    AIActionRecord broken = record({.action = AIAction::executeSSHCommand});
    broken.proposal.command.reset();
    broken.proposal.commandImpact = QStringLiteral("own impact");
    AIActionElevationSheetState empty(broken.proposal, false);
    EXPECT_TRUE(empty.commandText().isEmpty());
    EXPECT_EQ(empty.impactText(), QStringLiteral("own impact"));
}

// ---- Approval center ----

TEST(AIApprovalCenterStateTest, SectionOfEachState)
{
    struct Case {
        State state;
        double now;
        Section section;
    };
    // Proposed, elevation and approved records move to history on reaching 300. Executing and
    // commandSucceeded ones stay in the running section even at 900, while commandCompleted
    // belongs to history at once.
    const Case cases[] = {
        {State::proposed, 299, Section::pending},         {State::proposed, 300, Section::history},
        {State::requiresLocalElevation, 1, Section::pending}, {State::requiresLocalElevation, 300, Section::history},
        {State::approved, 299, Section::running},         {State::approved, 300, Section::history},
        {State::executing, 900, Section::running},        {State::commandSucceeded, 900, Section::running},
        {State::outcomeUnknown, 1, Section::history},     {State::commandCompleted, 1, Section::history},
        {State::rejected, 1, Section::history},           {State::expired, 1, Section::history},
    };
    for (const Case& c : cases)
        EXPECT_EQ(approvalSection(record({.state = c.state}), at(c.now)), c.section)
            << label(c.state).toStdString() << " at " << c.now;
}

TEST(AIApprovalCenterStateTest, ShownRecordsCountsAndALapse)
{
    // Records 4 and 5 share a creation time to check the order of ties, and record 1 expires
    // earlier than the rest so that it can lapse alone.
    const QList<AIActionRecord> records{
        record({.id = 1, .state = State::proposed, .createdAt = 1, .expiresAt = 100}),
        record({.id = 2, .state = State::proposed, .createdAt = 5, .expiresAt = 300}),
        record({.id = 3, .state = State::executing, .createdAt = 2}),
        record({.id = 4, .state = State::verified, .createdAt = 3}),
        record({.id = 5, .state = State::rejected, .createdAt = 3}),
    };
    // No page provider and an archive size of 0, so this test sees the given records alone.
    AIApprovalCenterState state(records, {}, 0);
    // Turns records back into their fixture numbers. QUuid::toString() ends in a brace, so the
    // last three characters are, say, \"05}\", and dropping the brace leaves 5. toInt() reads
    // decimal, which suits the single digits used here.
    const auto ids = [](const QList<AIActionRecord>& list) {
        QList<int> out;
        for (const AIActionRecord& r : list)
            out.append(r.proposal.id.toString().right(3).chopped(1).toInt());
        return out;
    };
    // No section has been chosen yet, so this also fixes pending as the starting one. Record 2 was
    // created at 5 and comes before record 1, created at 1.
    EXPECT_EQ(ids(state.shownRecords(at(50))), (QList<int>{2, 1}));
    EXPECT_EQ(state.segmentTitle(Section::pending, at(50)), QStringLiteral("待审批 2"));
    EXPECT_EQ(state.count(Section::history, at(50)), 2);
    // The first proposal lapses at 100: it moves to history.
    EXPECT_EQ(ids(state.shownRecords(at(100))), (QList<int>{2}));
    state.setSection(Section::history);
    // Newest first; equal creation times keep their given order.
    EXPECT_EQ(ids(state.shownRecords(at(100))), (QList<int>{4, 5, 1}));
    EXPECT_EQ(state.count(Section::history, at(100)), 3);
    // The row's text follows the clock as the sections do: this record is still stored as
    // proposed.
    EXPECT_EQ(AIApprovalCenterState::rowStatus(records[0], at(100)), QStringLiteral("已过期"));
    EXPECT_EQ(AIApprovalCenterState::rowStatus(record({.state = State::approved}), at(1)), QStringLiteral("已批准"));
    state.setSection(Section::running);
    EXPECT_EQ(ids(state.shownRecords(at(100))), (QList<int>{3}));
    // All lapse: the pending section is empty.
    state.setSection(Section::pending);
    // Record 2, the last pending one, expires at exactly 300.
    EXPECT_TRUE(state.shownRecords(at(300)).isEmpty());
    EXPECT_EQ(state.emptyTitle(), QStringLiteral("暂无待审批"));
}

TEST(AIApprovalCenterStateTest, PagingOlderHistory)
{
    // This record also comes back in the first page below, so the list has to drop the repeat by
    // identifier.
    const QList<AIActionRecord> live{record({.id = 1, .state = State::verified, .createdAt = 50})};
    QList<int> asked;
    bool fail = false;
    QList<QList<AIActionRecord>> pages{
        {record({.id = 1, .state = State::verified, .createdAt = 50}),
         record({.id = 7, .state = State::rejected, .createdAt = 10})},
        {},
    };
    // The provider captures the locals by reference, so they must outlive the state. Changing fail
    // or pages later alters what the next load returns.
    AIApprovalCenterState state(
        live,
        [&](int offset) {
            // The offset is logged before a possible throw, so a failing request would be recorded
            // too.
            asked.append(offset);
            if (fail)
                throw std::runtime_error("unreadable page");
            // takeFirst() must not be called on an empty list, so a used-up source answers with an
            // empty page.
            return pages.isEmpty() ? QList<AIActionRecord>{} : pages.takeFirst();
        },
        300);
    // Not in the pending or running section.
    EXPECT_FALSE(state.showsLoadButton());
    state.setSection(Section::running);
    EXPECT_FALSE(state.showsLoadButton());
    state.setSection(Section::history);
    ASSERT_TRUE(state.showsLoadButton());
    state.loadOlderHistory();
    EXPECT_EQ(asked, (QList<int>{256}));
    // Paging begins at 256 and advances by the number of records received, the repeated one
    // included: 256 + 2 = 258. Counting just the new ones would make the next page overlap.
    EXPECT_EQ(state.historyOffset(), 258);
    // The record already among the caller's is listed once; paged-in
    // records change no count.
    EXPECT_EQ(state.shownRecords(at(60)).size(), 2);
    EXPECT_EQ(state.count(Section::history, at(60)), 1);
    // An empty page leaves the offset, so the button stays.
    state.loadOlderHistory();
    EXPECT_EQ(state.historyOffset(), 258);
    EXPECT_TRUE(state.showsLoadButton());
    // A failure: the message, nothing else changes; a later success clears it.
    fail = true;
    state.loadOlderHistory();
    EXPECT_EQ(state.historyError(), QStringLiteral("历史读取失败，原文件已保留。"));
    // Both records of the first page are kept, the repeat too; it is left out when the list is
    // shown, not when the page is stored.
    EXPECT_EQ(state.archived().size(), 2);
    EXPECT_EQ(state.historyOffset(), 258);
    fail = false;
    pages = {{record({.id = 9, .state = State::expired})}};
    state.loadOlderHistory();
    EXPECT_FALSE(state.historyError());
    // The successful page held one record, so 258 becomes 259.
    EXPECT_EQ(state.historyOffset(), 259);
    // Offset not below the archive's size: no button; no provider: none.
    state.setRecords(live, 259);
    EXPECT_FALSE(state.showsLoadButton());
    // A size of 1000 would leave plenty to load, so the button is missing here because there is no
    // provider.
    AIApprovalCenterState without(live, {}, 1000);
    without.setSection(Section::history);
    EXPECT_FALSE(without.showsLoadButton());
}

TEST(AIApprovalCenterStateTest, InitialSection)
{
    const auto now = [] { return at(50); };
    // Moving to history first makes the check meaningful: a call that reset the section to pending
    // would show. The executing record does not draw the choice to running either.
    AIApprovalCenterState pending({record({.id = 1, .state = State::executing}), record({.id = 2})}, {}, 0);
    pending.setSection(Section::history);
    pending.selectInitialSection(now);
    EXPECT_EQ(pending.section(), Section::history); // kept while a record is pending
    AIApprovalCenterState running({record({.id = 1, .state = State::approved}),
                                   record({.id = 2, .state = State::verified})},
                                  {}, 0);
    running.selectInitialSection(now);
    EXPECT_EQ(running.section(), Section::running);
    // Expired at 10 and looked at from 50, the one record counts as history, so neither pending
    // nor running has anything to open on.
    AIApprovalCenterState past({record({.id = 1, .expiresAt = 10})}, {}, 0);
    past.selectInitialSection(now);
    EXPECT_EQ(past.section(), Section::history);
}

// ---- Inline reminder ----

TEST(AIInlineApprovalPresentationTest, FilterCountsOrderAndSummary)
{
    // The input is deliberately out of display order. Record 4 has lapsed by 50, record 5 is
    // finished and record 1 belongs to the other session, so six of the nine remain.
    const QList<AIActionRecord> records{
        record({.id = 9, .state = State::outcomeUnknown, .createdAt = 0}),
        record({.id = 8, .state = State::approved, .createdAt = 1}),
        record({.id = 7, .state = State::proposed, .createdAt = 4}),
        record({.id = 3, .state = State::requiresLocalElevation, .createdAt = 2}),
        record({.id = 2, .state = State::proposed, .createdAt = 2}),
        record({.id = 6, .state = State::commandSucceeded, .createdAt = 0}),
        record({.id = 5, .state = State::verified}),
        record({.id = 4, .state = State::proposed, .createdAt = -5, .expiresAt = 10}),
        record({.id = 1, .state = State::proposed, .session = sessionB}),
    };
    // Without a current conversation nothing is shown, whatever the records are.
    EXPECT_TRUE(AIInlineApprovalPresentation::make(records, std::nullopt, at(50)).records.isEmpty());
    const auto p = AIInlineApprovalPresentation::make(records, sessionA, at(50));
    QList<QUuid> order;
    for (const AIActionRecord& r : p.records)
        order.append(r.proposal.id);
    // Pending (equal times by identifier text), running, unknown; the
    // lapsed proposal, the verified one and another conversation's are out.
    EXPECT_EQ(order, (QList<QUuid>{uuidNumber(2), uuidNumber(3), uuidNumber(7), uuidNumber(6), uuidNumber(8),
                                   uuidNumber(9)}));
    // The one waiting for elevation counts as pending beside the two proposals.
    EXPECT_EQ(p.pendingCount, 3);
    EXPECT_EQ(p.runningCount, 2);
    EXPECT_EQ(p.unknownCount, 1);
    EXPECT_EQ(p.summaryText(), QStringLiteral("待审批 3 · 进行中 2 · 结果未知 1"));

    // At 300 every proposal and the approved record lapse.
    const auto later = AIInlineApprovalPresentation::make(records, sessionA, at(300));
    EXPECT_EQ(later.pendingCount, 0);
    // Record 6, commandSucceeded, is not bound to the deadline and stays; the summary then leaves
    // out the zero pending part instead of printing it.
    EXPECT_EQ(later.runningCount, 1);
    EXPECT_EQ(later.summaryText(), QStringLiteral("进行中 1 · 结果未知 1"));
    // Index 7 is the record with identifier 4, which expires at 10; at exactly that time it is
    // already out.
    EXPECT_TRUE(AIInlineApprovalPresentation::make({records[7]}, sessionA, at(10)).records.isEmpty());
}

TEST(AIInlineApprovalPresentationTest, LinesAndTheDisclosureFollowingTheFirstRecord)
{
    AIActionRecord same = record({.action = AIAction::executeSSHCommand});
    same.proposal.targetName = same.proposal.ownerName;
    EXPECT_EQ(AIInlineApprovalPresentation::targetLine(same.proposal),
              QStringLiteral("web-1 · linux:11111111-2222-4333-8444-555555555555"));
    EXPECT_EQ(AIInlineApprovalPresentation::impactLine(same.proposal),
              QStringLiteral("影响：") + impactText(AIAction::executeSSHCommand));

    AIInlineApprovalReminderState state;
    const auto first = AIInlineApprovalPresentation::make({record({.id = 2, .createdAt = 5})}, sessionA, t0);
    state.show(first);
    state.setExpanded(uuidNumber(2), true);
    // Showing the same presentation again, as a refresh would, must not collapse what the user
    // opened.
    state.show(first);
    EXPECT_TRUE(state.isExpanded(uuidNumber(2)));
    // An older record arrives at the front: collapsed again.
    state.show(AIInlineApprovalPresentation::make({record({.id = 2, .createdAt = 5}), record({.id = 3})}, sessionA,
                                                  t0));
    // Record 2 is still listed, but it is no longer the first one, and the expansion is dropped
    // with that change. Otherwise the opened details could stay up under a different leading
    // request.
    EXPECT_FALSE(state.expandedProposalID());
}

} // namespace
} // namespace tw
