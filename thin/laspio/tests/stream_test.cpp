// Streams and buffers without a loop: the read buffer's compaction, the
// write queue's partial writes and failures, the queued forms, the quota
// tracker, and end of stream over loopback.
#include "misc/util/tests/log_capture.h"
#include "thin/laspio/Connection.h"
#include "thin/laspio/Stream.h"
#include "thin/laspio/tests/loop_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using laspio::ReadBuffer;
using laspio::Stream;

// A stream over scripted reads and writes; no socket.
class ScriptedStream : public Stream {
public:
    ScriptedStream()
        : Stream(nullptr)
    {
    }
    int read(void* buffer, int length) override
    {
        requested.push_back(length);
        const int n = std::min(length, nextRead);
        std::memset(buffer, 'r', static_cast<size_t>(n));
        return n;
    }
    int write(const void* buffer, int length) override
    {
        if (failAfter >= 0 && static_cast<int>(written.size()) >= failAfter)
            return -1;
        const int n = std::min(length, accept);
        written.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
        return n;
    }

    int nextRead = 0;
    std::vector<int> requested;
    std::string written;
    int accept = 1 << 30;
    int failAfter = -1;
};

TEST(LaspioReadBuffer, CompactsOnlyWhenLittleSpaceIsLeftAtTheEnd)
{
    struct Case {
        int filled;
        int consumed;
        bool moves;
    };
    // Free space 2,384 is under 15 % (2,457.6); 2,458 is not.
    for (const Case c : {Case{14000, 100, true}, Case{13926, 100, false}, Case{14000, 0, false}}) {
        SCOPED_TRACE(c.filled);
        ScriptedStream s;
        ReadBuffer b;
        s.nextRead = c.filled;
        ASSERT_EQ(b.fill(s), c.filled);
        b.consume(static_cast<size_t>(c.consumed));
        s.nextRead = 0;
        b.fill(s);
        if (c.moves) {
            EXPECT_EQ(b.start(), 0u);
            EXPECT_EQ(b.end(), uint64_t(c.filled - c.consumed));
            EXPECT_EQ(s.requested.back(), int(ReadBuffer::kSize) - (c.filled - c.consumed));
        } else {
            EXPECT_EQ(b.start(), uint64_t(c.consumed));
            EXPECT_EQ(s.requested.back(), int(ReadBuffer::kSize) - c.filled);
        }
        EXPECT_EQ(b.available(), size_t(c.filled - c.consumed));
    }
}

TEST(LaspioReadBuffer, FullBufferAsksForNothingAndOverConsumeResets)
{
    ScriptedStream s;
    ReadBuffer b;
    s.nextRead = int(ReadBuffer::kSize);
    ASSERT_EQ(b.fill(s), int(ReadBuffer::kSize));
    EXPECT_EQ(b.fill(s), 0);
    EXPECT_EQ(s.requested.back(), 0);
    b.consume(ReadBuffer::kSize + 5);
    EXPECT_TRUE(b.isEmpty());
    EXPECT_EQ(b.start(), 0u);
    EXPECT_EQ(b.end(), 0u);
    EXPECT_EQ(b.data(), nullptr);
}

TEST(LaspioWriteBuffer, LimitedFlushesResumeAtTheFrontOffset)
{
    ScriptedStream s;
    laspio::WriteBuffer wb;
    wb.strings.push_back(std::make_shared<const std::string>(std::string(30, 'x')));
    wb.total = 30;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(wb.flush(s, 10), 10);
        EXPECT_EQ(wb.total, uint64_t(30 - 10 * i));
    }
    EXPECT_TRUE(wb.strings.empty());
    EXPECT_EQ(wb.frontOffset, 0u);
    EXPECT_EQ(s.written, std::string(30, 'x'));
    EXPECT_EQ(wb.flush(s, 10), 0);
}

TEST(LaspioWriteBuffer, FailuresBeforeAndAfterBytes)
{
    {
        ScriptedStream s;
        s.failAfter = 0;
        LogCapture log({{BC_LASPIO, BL_WARNING}});
        laspio::WriteBuffer wb;
        wb.strings.push_back(std::make_shared<const std::string>("abc"));
        wb.total = 3;
        EXPECT_EQ(wb.flush(s, 100), -1);
        EXPECT_EQ(wb.total, 3u);
        EXPECT_EQ(log.count(BC_LASPIO, BL_WARNING, "returning -1 to close socket"), 1u);
    }
    {
        ScriptedStream s;
        s.failAfter = 5;
        laspio::WriteBuffer wb;
        wb.strings.push_back(std::make_shared<const std::string>("abcde"));
        wb.strings.push_back(std::make_shared<const std::string>(""));
        wb.strings.push_back(std::make_shared<const std::string>("fgh"));
        wb.total = 8;
        EXPECT_EQ(wb.flush(s, 100), 5);
        EXPECT_EQ(wb.total, 3u);
        EXPECT_EQ(wb.strings.size(), 1u);
    }
}

TEST(LaspioStream, QueuedForms)
{
    ScriptedStream s;
    s.queueString("");
    EXPECT_TRUE(s.writeBufferEmpty());
    s.queueLine(std::make_shared<const std::string>("abc"));
    s.queueLengthPrefixed(std::make_shared<const std::string>(std::string(26, 'z')));
    s.queueLengthPrefixed(std::make_shared<const std::string>("abc"));
    ASSERT_EQ(s.writeBuffer().strings.size(), 6u);
    EXPECT_EQ(s.writeBuffer().strings[1].get(), laspio::sharedLineFeed().get());
    EXPECT_EQ(*s.writeBuffer().strings[2], "1a:");
    EXPECT_EQ(*s.writeBuffer().strings[4], "3:");
    EXPECT_EQ(s.writeBufferSize(), 4u + 3u + 26u + 2u + 3u);
}

TEST(LaspioStream, EndOfStreamClosesTheReadSide)
{
    looptest::Peer p;
    ASSERT_TRUE(p.open());
    laspio::TCPStream s(p.loopSide.release());
    p.send("hi");
    int got = 0;
    for (int i = 0; i < 1000 && got < 2; ++i) {
        got += s.fillReadBuffer();
        if (got < 2)
            ::poll(nullptr, 0, 5);
    }
    ASSERT_EQ(got, 2);
    const int64_t before = s.getLastReadTime();
    p.peer.shutdown(1);
    int n = 0;
    for (int i = 0; i < 1000 && !s.readClosed(); ++i) {
        n = s.fillReadBuffer();
        if (!s.readClosed())
            ::poll(nullptr, 0, 5);
    }
    EXPECT_TRUE(s.readClosed());
    EXPECT_EQ(n, 0);
    EXPECT_EQ(s.fillReadBuffer(), 0);
    EXPECT_GE(s.getLastReadTime(), before);
    EXPECT_EQ(s.readAvailable(), 2u);  // unread input stays readable
}

TEST(LaspioStream, FailedFirstWriteMarksTheWriteSide)
{
    looptest::Peer p;
    ASSERT_TRUE(p.open());
    laspio::TCPStream s(p.loopSide.release());
    p.peer.close();
    // The first sends may still be taken before the reset arrives.
    for (int i = 0; i < 1000 && !s.writeFailed(); ++i) {
        s.queueString("x");
        EXPECT_GE(s.flushWriteBuffer(100), 0);
        if (!s.writeFailed())
            ::poll(nullptr, 0, 5);
    }
    EXPECT_TRUE(s.writeFailed());
    EXPECT_FALSE(s.writeBufferEmpty());
}

TEST(LaspioBandwidth, TrackerAccounting)
{
    laspio::BandwidthTracker t;
    EXPECT_FALSE(t.isLimited());
    t.setQuota(100);
    t.consume(30);
    EXPECT_EQ(t.remaining(), 70u);
    t.consume(500);
    EXPECT_EQ(t.remaining(), 0u);
    EXPECT_EQ(t.refill(), 100u);
    EXPECT_EQ(t.remaining(), 100u);
}

} // namespace
