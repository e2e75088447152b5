#include "ssh/TerminalTransport.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Reading pauses above the upper mark and resumes only below the lower one;
// what is taken comes out whole and in order, in slices of at most the size
// asked for.
TEST(TerminalOutputBacklog, PausesAboveTheBoundAndResumesBelowTheLowerMark)
{
    TerminalOutputBacklog backlog;
    QByteArray expected;
    const QByteArray block(48 * 1024, 'x');
    int blocks = 0;
    while (!backlog.readingPaused()) {
        QByteArray piece = block;
        piece[0] = char('a' + blocks % 26);
        backlog.append(piece.constData(), piece.size());
        expected += piece;
        ++blocks;
    }
    EXPECT_GT(backlog.size(), TerminalOutputBacklog::pauseReadingAbove);
    EXPECT_LE(backlog.size(), TerminalOutputBacklog::pauseReadingAbove + block.size());

    QByteArray taken;
    int resumes = 0;
    while (!backlog.isEmpty()) {
        bool resumed = false;
        const QByteArray slice = backlog.take(TerminalOutputBacklog::deliverySlice, &resumed);
        ASSERT_FALSE(slice.isEmpty());
        EXPECT_LE(slice.size(), TerminalOutputBacklog::deliverySlice);
        taken += slice;
        if (resumed) {
            ++resumes;
            EXPECT_LT(backlog.size(), TerminalOutputBacklog::resumeReadingBelow);
            EXPECT_GE(backlog.size() + slice.size(), TerminalOutputBacklog::resumeReadingBelow);
        }
        // Between the marks the pause holds.
        EXPECT_EQ(backlog.readingPaused(), resumes == 0);
    }
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(taken, expected);
}

} // namespace
} // namespace tw
