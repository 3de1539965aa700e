// The writer thread: bounded queue, drop marker, FATAL_ERROR waits, save
// copies on SIGRTMIN+3/+4 and roll-over requested by a path outlet.
#include "logging/BlogConfig.h"
#include "logging/BlogThread.h"
#include "logging/blog.h"
#include "logging/tests/BlogTestSupport.h"

#include <atomic>
#include <csignal>

using namespace blogtest;

namespace {

// An asynchronous outlet that can hold the writer inside a write.
class GateOutlet : public CaptureOutlet {
public:
    GateOutlet() : CaptureOutlet(true) {}
    // Runs on the writer thread. A line equal to holdOn announces itself and blocks until release,
    // and is recorded only afterwards, so a snapshot taken meanwhile does not contain it.
    void write(int level, const BlogMessage& message) override
    {
        const std::string text(message.text(), static_cast<size_t>(message.textLength));
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            if (text == holdOn) {
                holding = true;
                changed.notify_all();
                // Waiting gives up gateMutex, which lets the test thread enter waitHolding and
                // release while the writer is stopped here.
                changed.wait(lock, [&] { return !holding; });
            }
        }
        CaptureOutlet::write(level, message);
    }
    // Returns at once if the writer is already held, so it does not matter which thread gets there
    // first.
    void waitHolding()
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        changed.wait(lock, [&] { return holding; });
    }
    // The next text to stop at is set under the same lock that frees the writer, so the writer
    // cannot run past that line before holdOn names it. An empty string matches none of the lines
    // used here, which all end in a newline.
    void release(const std::string& next)
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        holdOn = next;
        holding = false;
        // The test and the writer wait on the same condition variable for opposite states, so all
        // waiters are woken.
        changed.notify_all();
    }
    std::mutex gateMutex;
    std::condition_variable changed;
    std::string holdOn;
    bool holding = false;
};

TEST(BlogThread, QueuedCopiesAreSizedToTheLine)
{
    Line line("short\n");
    BlogMessage copy = BlogMessage::copyForQueue(line.message);
    // Four bytes of "PFX>" plus six of "short\n": the copy takes only what the line needs, not the
    // size of the source buffer.
    EXPECT_EQ(copy.size, 10);
    EXPECT_FALSE(copy.onStack);
    EXPECT_EQ(std::string(copy.line(), copy.lineLength()), "PFX>short\n");
    EXPECT_EQ(std::string(copy.text(), static_cast<size_t>(copy.textLength)), "short\n");
}

TEST(BlogThread, OverflowAddsOneMarkerAndFatalStillQueues)
{
    CBlogThread thread; // not started: everything stays queued
    Line line("x\n");
    // The loop runs kQueueBound + 1 times and every call succeeds: a line is refused only once the
    // queue is already over its bound. enqueue returns the line's running number, starting at 1,
    // and 0 for a refusal.
    for (size_t i = 0; i <= CBlogThread::kQueueBound; ++i)
        ASSERT_EQ(thread.enqueue(BC_NONE, BL_INFO, line.message), static_cast<int32_t>(i + 1));
    Line refused("refused\n", "REFUSED-PREFIX>");
    EXPECT_EQ(thread.enqueue(BC_NONE, BL_ERROR, refused.message), 0);
    // The refused line itself is not stored, but the first refusal adds one marker entry. The next
    // refusal below adds nothing.
    EXPECT_EQ(thread.queuedEntries(), CBlogThread::kQueueBound + 2);
    EXPECT_EQ(thread.enqueue(BC_NONE, BL_WARNING, line.message), 0);
    EXPECT_EQ(thread.queuedEntries(), CBlogThread::kQueueBound + 2);
    // BL_FATAL gets in despite the full queue. Its number follows the last accepted line, so the
    // marker takes up an entry but no number.
    EXPECT_EQ(thread.enqueue(BC_NONE, BL_FATAL, line.message), static_cast<int32_t>(CBlogThread::kQueueBound + 2));
    // Destroying it writes nothing of what is queued.
}

TEST(BlogThread, QueuedBytesAreBoundedToo)
{
    CBlogThread thread; // not started
    // 3800 letters, a newline and the four-byte prefix make 3805 bytes, so about 4409 lines fit
    // into 16 MiB.
    Line big(std::string(3800, 'b') + "\n");
    size_t accepted = 0;
    while (thread.enqueue(BC_NONE, BL_INFO, big.message) != 0)
        ++accepted;
    // About 16 MiB of such lines, far fewer than the entry bound.
    EXPECT_NEAR(static_cast<double>(accepted), static_cast<double>(CBlogThread::kQueueByteBound / 3805), 2.0);
    EXPECT_EQ(thread.queuedEntries(), accepted + 1); // and one marker
}

TEST(BlogThread, MarkerCarriesThePrefixAndFatalWaiterSeesItsOwnLine)
{
    quietRegistry();
    auto* gate = installOnly(new GateOutlet, BC_TEST, BL_INFO);
    gate->holdOn = "first\n";
    {
        // The thread lives in an inner scope so that it is gone before the outlet is read for the
        // last time and the registry is cleared.
        CBlogThread thread(4);
        thread.start();
        ASSERT_EQ(thread.enqueue(BC_TEST, BL_INFO, Line("first\n").message), 1);
        // From here the first line has left the queue and the writer is stopped. Only then is it
        // certain that exactly five more fit a bound of 4.
        gate->waitHolding();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(thread.enqueue(BC_TEST, BL_ERROR, Line("more\n").message), i + 2);
        // The marker takes its prefix from this first dropped line; the second drop leaves no
        // trace.
        EXPECT_EQ(thread.enqueue(BC_TEST, BL_ERROR, Line("dropped\n", "DROP-PFX>").message), 0);
        EXPECT_EQ(thread.enqueue(BC_TEST, BL_ERROR, Line("dropped too\n").message), 0);
        const int32_t fatal = thread.enqueue(BC_TEST, BL_FATAL, Line("fatal\n").message);
        // One held line and five queued ones came before. The marker between them and this line is
        // not numbered.
        EXPECT_EQ(fatal, 7);

        gate->release("fatal\n");
        gate->waitHolding();
        // Held inside the FATAL_ERROR line's write: the marker must not count for it.
        EXPECT_LT(thread.writtenCount(), fatal);
        gate->release("");
        EXPECT_TRUE(eventually([&] { return thread.writtenCount() >= fatal; }));
    }
    const auto pieces = gate->snapshot();
    // The first line, five more, the marker and the fatal line.
    ASSERT_EQ(pieces.size(), 8u);
    EXPECT_EQ(pieces[6], std::string("DROP-PFX>") + CBlogThread::kDropNotice);
    EXPECT_EQ(pieces[7], "PFX>fatal\n");
    quietRegistry();
}

// The writer may need blogConfigLock for writing (the reload check) before it
// reaches a FATAL_ERROR line; the waiting caller must not hold the lock then,
// or it gives up before its line is out.
TEST(BlogThread, FatalWaiterDoesNotKeepTheWriterFromItsLine)
{
    struct CallWatch : CaptureOutlet {
        CallWatch() : CaptureOutlet(true) {}
        void write(int level, const BlogMessage& message) override
        {
            CaptureOutlet::write(level, message);
            // Checked after the line is recorded, so the flag means that the output was finished
            // while blogPrintf was still waiting.
            if (inCall.load())
                writtenDuringCall = true;
        }
        // Set by the test thread and read by the writer thread, hence atomic.
        std::atomic<bool> inCall{false};
        std::atomic<bool> writtenDuringCall{false};
    };
    TempDir dir;
    quietRegistry();
    writeFile(dir.file("blog.ini"), "[blog/a]\noutput=" + dir.file("a.log") + "\nannouncements=0\n");
    ASSERT_TRUE(blogReadConfig(dir.file("blog.ini"))); // starts the writer thread
    blogReadConfig("");                                // and stops watching the file
    auto* watch = installOnly(new CallWatch, BC_TEST, BL_FATAL);
    // A few tries, so one stalled writer under load cannot fail the test.
    for (int attempt = 0; attempt < 3 && !watch->writtenDuringCall; ++attempt) {
        const std::string text = "fatal " + std::to_string(attempt) + "\n";
        // Makes a reload check due, so the writer has to ask for the write lock around the time
        // the fatal line is queued.
        blogScheduleReloadCheckNow();
        watch->inCall = true;
        blogPrintf(BC_TEST, BL_FATAL, "%s", text.c_str());
        watch->inCall = false;
        // Waits for this attempt's line even if it came late; otherwise it could be written during
        // the next call and count as that attempt's success.
        ASSERT_TRUE(eventually([&] { return watch->all().find(text) != std::string::npos; }));
    }
    EXPECT_TRUE(watch->writtenDuringCall);
    quietRegistry();
}

TEST(BlogThread, SaveSignalsMakeNumberedCopies)
{
    TempDir dir;
    quietRegistry();
    const std::string ini = dir.file("blog.ini");
    // A flush interval of 0 puts each line into the file at once, so the copies compared below are
    // complete.
    writeFile(ini, "[blog/a]\noutput=" + dir.file("app.log") + "\nfile_save_to_dir=" + dir.file("saved")
                       + "\nfile_save_to_retain_count=2\nannouncements=0\ninclude_prefix=0\nflush_interval=0\ncategory.USER=info\n");
    std::filesystem::create_directory(dir.file("saved"));
    ASSERT_TRUE(blogReadConfig(ini));
    const std::string copy1 = dir.file("saved/app.blogsave1.log");
    const std::string copy2 = dir.file("saved/app.blogsave2.log");

    blogPrintf(BC_USER, BL_INFO, "one\n");
    raise(SIGRTMIN + 3);
    // The copy is made some time after the signal, so the test polls for it. Waiting before the
    // next line is logged also keeps that line out of this copy.
    ASSERT_TRUE(eventually([&] { return readFile(copy1) == "one\n"; }))
        << readFile(dir.file("app.log")) << "|" << std::filesystem::exists(copy1) << "|" << readFile(copy1);
    blogPrintf(BC_USER, BL_INFO, "two\n");
    raise(SIGRTMIN + 4);
    // Saving copies the whole log and does not empty it, so the second copy contains the first
    // line as well.
    ASSERT_TRUE(eventually([&] { return readFile(copy2) == "one\ntwo\n"; }));
    blogPrintf(BC_USER, BL_INFO, "three\n");
    raise(SIGRTMIN + 3);
    // The third save goes to number 1 again and replaces the older copy, which keeps the total at
    // two.
    ASSERT_TRUE(eventually([&] { return readFile(copy1) == "one\ntwo\nthree\n"; }));
    EXPECT_FALSE(std::filesystem::exists(dir.file("saved/app.blogsave3.log")));
    struct stat st {};
    ASSERT_EQ(stat(copy1.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    blogReadConfig("");
    quietRegistry();
}

TEST(BlogThread, PathOutletPastItsLimitIsRolledByTheWriter)
{
    TempDir dir;
    quietRegistry();
    const std::string ini = dir.file("blog.ini");
    writeFile(ini, "[blog/a]\noutput=" + dir.file("big.log")
                       + "\nfile_size_limit=8192\nfile_size_limit_retain=2F\nflush_interval=0\ninclude_prefix=0\n"
                         "announcements=0\ncategory.USER=info\n");
    ASSERT_TRUE(blogReadConfig(ini));
    const std::string line(99, 'z');
    // Each line is 100 bytes with its newline, so the 82nd brings the file to 8200 bytes and past
    // the limit, and the rest of the 100 lines leave some margin.
    for (int i = 0; i < 100; ++i)
        blogPrintf(BC_USER, BL_INFO, "%s\n", line.c_str());
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.file("big.blog1.log")); }));
    // A lower bound only: the writer rolls the file in its own time, and more lines may be added
    // before it does.
    EXPECT_GE(std::filesystem::file_size(dir.file("big.blog1.log")), 8192u);
    blogReadConfig("");
    quietRegistry();
}

} // namespace
